// Newton's method for the positive-curve smoother. Each curve's coefficients minimize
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

// Per-curve outcome of the iteration. kNoScratch is not an outcome of the
// iteration but of the call: the routines report it for every fit of a call
// whose scratch could not be obtained (boundary.h), so that a caller never
// takes a failed allocation for a singular Newton system.
enum NewtonStatus : int { kConverged = 0, kSingular = 1, kIterationLimit = 2, kNoScratch = 3 };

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
  Buffer<double> outer_;  // phi_i phi_i', packed upper triangles
  Buffer<double> slice_;  // one phi_i phi_i' as it is formed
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

// One curve of n >= 1 observations padded to y_1, y_1, y_2 .. y_n, y_n (each
// end observation twice) and fitted as NewtonEstimator::fit fits it; phi is
// (n+2) x k at the padded curve's positions, coef receives k coefficients.
void fit_padded(const double* y, Index n, ConstMatrixView phi, double lambda,
                ConstMatrixView penalty, ConstMatrixView penfact, const NewtonSettings& settings,
                int* status, double* coef);

}  // namespace positive
}  // namespace kalvorn

#endif
