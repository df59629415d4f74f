// The linear penalized smoother, C = (Phi'Phi + (m*lambda) R)^-1 Phi'Y, and
// its leave-one-out refits. The scratch is held by the objects so that a
// routine refitting many times allocates once per call.
#ifndef KALVORN_SMOOTHING_SMOOTHER_H
#define KALVORN_SMOOTHING_SMOOTHER_H

#include "frame/matrix.h"

namespace kalvorn {

class PenalizedSmoother {
 public:
  // Scratch for nbasis basis functions and at most npoints sampling points.
  PenalizedSmoother(Index nbasis, Index npoints);

  // coef = (phi'phi + (npoints*lambda) R)^-1 phi'y, where npoints is the
  // caller's integer point count (phi.rows) and R is read in full.
  void fit(ConstMatrixView y, ConstMatrixView phi, double lambda, ConstMatrixView penalty,
           MatrixView coef);

 private:
  Buffer<int> ipiv_;
  Buffer<double> a_;
  Buffer<double> x_;
};

// Refits without one sampling point at a time: the retained rows are copied,
// in increasing order, into reduced arrays held here for the whole call.
class LeaveOneOut {
 public:
  LeaveOneOut(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty);

  // Coefficients fitted without point j (0-based) at lambda, into coef
  // (nbasis x ncurves), and the predictions there into yhat (ncurves).
  void predict(Index j, double lambda, MatrixView coef, double* yhat);

 private:
  ConstMatrixView y_, phi_, penalty_;
  Buffer<double> y_reduced_;
  Buffer<double> phi_reduced_;
  Buffer<double> phi_row_;
  PenalizedSmoother smoother_;
};

// The leave-one-out criterion at one smoothing parameter: the squared errors
// of the predictions of every curve at every left-out point, summed over the
// curves at each point and then over the points in increasing order. The
// refits' scratch is obtained once and serves every evaluation.
class LeaveOneOutCriterion {
 public:
  LeaveOneOutCriterion(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty);

  double operator()(double lambda);

 private:
  ConstMatrixView y_;
  Index nbasis_;
  LeaveOneOut loo_;
  Buffer<double> coef_;
  Buffer<double> yhat_;
};

}  // namespace kalvorn

#endif
