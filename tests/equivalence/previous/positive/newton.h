// Newton's method for the positive-curve smoother, and its refits without one
// sampling point. Each curve's coefficients minimize
//
//   S(c) = lambda sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2
//
// (lambda unscaled by the number of points). The scratch is held by the
// objects, so that a routine fitting many times allocates once per call and
// no evaluation of S inside a step search allocates at all.
#ifndef KALVORN_POSITIVE_NEWTON_H
#define KALVORN_POSITIVE_NEWTON_H

#include "frame/matrix.h"
#include "frame/symsolve.h"
#include "positive/objective.h"

namespace kalvorn {
namespace positive {

// How each curve's iteration runs and ends.
struct NewtonSettings {
  double tol;   // converged once tol > |d| / (|c| + 1), d the full correction
  Index maxit;  // at most max(maxit, 0) + 1 Newton steps per curve
  bool grid;    // the grid step rule; otherwise Brent's
};

// The step rule letter: only a lower-case 'g' selects the grid.
inline bool grid_rule(const char* steprule) { return *steprule == 'g'; }

// Per-curve outcome of the iteration.
enum NewtonStatus : int { kConverged = 0, kSingular = 1, kIterationLimit = 2 };

class NewtonEstimator {
 public:
  // Scratch for npoints sampling points, nbasis basis functions, ncomp
  // penalty components and ncurves curves.
  NewtonEstimator(Index npoints, Index nbasis, Index ncomp, Index ncurves);

  // Fits every column of y. phi has the estimator's sizes and y.cols curves;
  // penalty (k x k, read in full) enters the Hessian, penfact ((k+1) x q,
  // only that block read) the objective and the gradient. status(j) and
  // column j of coef receive curve j's outcome; a curve whose first Newton
  // matrix is singular leaves its column of coef untouched.
  void fit(ConstMatrixView y, ConstMatrixView phi, double lambda, ConstMatrixView penalty,
           ConstMatrixView penfact, const NewtonSettings& settings, int* status,
           MatrixView coef);

 private:
  int fit_curve(const double* y, ConstMatrixView phi, const NewtonSettings& settings,
                double* c, double* coef);

  Index k_;
  Components pen_;        // W with its weights times lambda
  Buffer<double> l_;      // lambda R
  Buffer<double> outer_;  // phi_i phi_i', upper triangles
  Buffer<double> start_;  // starting values, then the current iterates
  Buffer<double> h_;      // the Newton matrix
  Buffer<double> g_;      // gradient, then the correction d
  Buffer<double> dir_;    // -d, the direction handed to the step rule
  Buffer<double> trial1_;
  Buffer<double> trial2_;
  Buffer<double> row_;
  Objective objective_;
  SymmetricSolver solver_;
};

// Fits without one sampling point for one basis and predicts there: the
// retained rows of y and phi, in increasing order, are copied into reduced
// arrays held for the whole call and fitted from scratch.
class LeaveOutPredictor {
 public:
  // y is m x N, phi m x k (a block of a larger array is fine), penalty k x k,
  // penfact (k+1) x q; all four must outlive the object.
  LeaveOutPredictor(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
                    ConstMatrixView penfact);

  // Fits the curves without point t (0-based) and writes each curve's status
  // and exp(phi_t'c) to status and yhat (N each). A curve that was never
  // fitted (singular first Newton matrix) predicts NaN.
  void predict(Index t, double lambda, const NewtonSettings& settings, int* status,
               double* yhat);

 private:
  ConstMatrixView y_, phi_, penalty_, penfact_;
  Buffer<double> y_reduced_;
  Buffer<double> phi_reduced_;
  Buffer<double> coef_;
  Buffer<double> phi_row_;
  NewtonEstimator newton_;
};

// The leave-out criterion of one candidate basis at one smoothing parameter:
// the mean, over the curves whose fits at every left-out point converged, of
// each curve's mean squared prediction error there (NaN when no curve
// qualifies). The refits' scratch is held for the whole call, so a search
// evaluating many smoothing parameters allocates once.
class SetCriterion {
 public:
  // Arrays as for LeaveOutPredictor; leftout holds nleft 1-based points and
  // must outlive the object.
  SetCriterion(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
               ConstMatrixView penfact, const NewtonSettings& settings, const int* leftout,
               Index nleft);

  // The criterion at lambda; status (nleft x N) receives every fit's outcome.
  double operator()(double lambda, int* status);

 private:
  ConstMatrixView y_;
  NewtonSettings settings_;
  const int* leftout_;
  Index nleft_;
  LeaveOutPredictor predictor_;
  Buffer<Index> count_;
  Buffer<double> err_;
  Buffer<double> yhat_;
  Buffer<int> fit_status_;
};

}  // namespace positive
}  // namespace kalvorn

#endif
