// The linear penalized smoother, C = (Phi'Phi + (m*lambda) R)^-1 Phi'Y, its
// leave-one-out refits and their criterion. The scratch is held by the
// objects so that a routine refitting many times allocates once per call.
#ifndef KALVORN_SMOOTHING_SMOOTHER_H
#define KALVORN_SMOOTHING_SMOOTHER_H

#include "frame/leaveout.h"
#include "frame/matrix.h"

namespace kalvorn {
namespace smoothing {

class PenalizedSmoother {
 public:
  // Scratch for nbasis basis functions and at most npoints sampling points.
  PenalizedSmoother(Index nbasis, Index npoints);

  // coef = (phi'phi + (npoints*lambda) R)^-1 phi'y, where npoints is the
  // caller's integer point count (phi.rows) and R is read in full.
  void fit(ConstMatrixView y, ConstMatrixView phi, double lambda, ConstMatrixView penalty,
           MatrixView coef);
  // The same fit with phit = phi' (nbasis x npoints, contiguous) supplied by
  // the caller, who keeps it from one refit to the next.
  void fit(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView phit, double lambda,
           ConstMatrixView penalty, MatrixView coef);

 private:
  // The fit once x_ holds phi'.
  void solve(ConstMatrixView y, ConstMatrixView phi, double lambda, ConstMatrixView penalty,
             MatrixView coef);

  Buffer<int> ipiv_;
  Buffer<double> a_;
  Buffer<double> x_;
};

// Refits without one sampling point at a time, on the retained rows of y
// and phi kept by the leave-out component. For many refits the component
// keeps phi's reduced transpose as well, which each refit then copies whole
// instead of transposing.
class LeaveOneOut {
 public:
  LeaveOneOut(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty, bool many);

  // Coefficients fitted without point j (0-based) at lambda, into coef
  // (nbasis x ncurves), and the predictions there into yhat (ncurves).
  void predict(Index j, double lambda, MatrixView coef, double* yhat);

 private:
  ConstMatrixView penalty_;
  bool many_;
  LeaveOut y_, phi_;
  PenalizedSmoother smoother_;
};

// The leave-one-out criterion at one smoothing parameter: the squared errors
// of the predictions of every curve at every left-out point, summed over the
// curves at each point and then over the points in increasing order. The
// refits' scratch is obtained once and serves every evaluation.
class Criterion {
 public:
  Criterion(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty);

  double operator()(double lambda);

 private:
  ConstMatrixView y_;
  Index nbasis_;
  LeaveOneOut loo_;
  Buffer<double> coef_;
  Buffer<double> yhat_;
};

}  // namespace smoothing
}  // namespace kalvorn

#endif
