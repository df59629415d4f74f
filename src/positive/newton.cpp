#include "positive/newton.h"

#include <cmath>

#include "frame/interrupt.h"
#include "positive/linesearch.h"

namespace kalvorn {
namespace positive {
namespace {

// Brent's step rule searches t in [-4, 4] (single-precision constants, exact
// in double) with 50 iterations and the tolerance 1e-4 rounded to single
// precision.
constexpr double kStepLower = -4.0;
constexpr double kStepUpper = 4.0;
constexpr int kStepMaxit = 50;
constexpr double kStepTol = 9.999999747378752e-05;

// Euclidean norm, the squares summed in increasing index order.
double norm2(Index k, const double* v) {
  double s = 0.0;
  for (Index l = 0; l < k; ++l) s = s + v[l] * v[l];
  return std::sqrt(s);
}

}  // namespace

NewtonEstimator::NewtonEstimator(Index npoints, Index nbasis, Index ncomp, Index ncurves)
    : k_(nbasis),
      pen_(nbasis, ncomp),
      l_(product(nbasis, nbasis)),
      outer_(product(triangle(nbasis), npoints)),
      slice_(product(nbasis, nbasis)),
      start_(product(nbasis, ncurves)),
      h_(product(nbasis, nbasis)),
      g_(nbasis),
      dir_(nbasis),
      trial1_(nbasis),
      trial2_(nbasis),
      row_(nbasis),
      objective_(npoints, nbasis, ncomp),
      solver_(nbasis) {}

void NewtonEstimator::fit(ConstMatrixView y, ConstMatrixView phi, double lambda,
                          ConstMatrixView penalty, ConstMatrixView penfact,
                          const NewtonSettings& settings, int* status, MatrixView coef) {
  const Index k = k_;
  // Set-up shared by all curves: the weights and the penalty matrix carry
  // lambda, and the outer products and starting values are formed once.
  pen_.assign(penfact);
  pen_.scale(lambda);
  const MatrixView l(l_.data(), k, k);
  for (Index col = 0; col < k; ++col)
    for (Index r = 0; r < k; ++r) l(r, col) = penalty(r, col) * lambda;
  packed_outer_products(phi, slice_.data(), row_.data(), outer_.data());
  const MatrixView start(start_.data(), k, y.cols);
  start_values(y, phi, start);

  for (Index j = 0; j < y.cols; ++j) {
    poll_interrupt();
    status[j] = fit_curve(y.col(j), phi, settings, start.col(j), coef.col(j));
  }
}

int NewtonEstimator::fit_curve(const double* y, ConstMatrixView phi,
                               const NewtonSettings& settings, double* c, double* coef) {
  const Index k = k_;
  const ConstMatrixView l(l_.data(), k, k);
  const MatrixView h(h_.data(), k, k);
  double* const d = g_.data();
  double* const dir = dir_.data();
  const auto value = [&](const double* trial) { return objective_.value(phi, pen_, y, trial); };

  for (Index t = 1;; ++t) {
    if (t > 1) poll_interrupt();
    // Gradient and exact Hessian of S at c.
    objective_.packed_derivatives(phi, pen_, l, outer_.data(), y, c, h, d);

    // d = H^-1 g from the upper triangle. A singular H ends the curve with
    // no step taken: coef keeps the last update, or the caller's values.
    if (solver_.solve('U', h, d) > 0) return kSingular;

    // Search along -d, so that a positive step is a Newton step; H may be
    // indefinite, and then the better side can be the other one.
    for (Index r = 0; r < k; ++r) dir[r] = -d[r];
    double s;
    if (settings.grid) {
      s = grid_step(kNewtonGrid, k, c, dir, trial1_.data(), trial2_.data(), value);
    } else {
      double lower = kStepLower, upper = kStepUpper;
      s = brent_step(lower, upper, kStepMaxit, kStepTol, k, c, dir, trial1_.data(), value);
    }
    for (Index r = 0; r < k; ++r) coef[r] = c[r] - s * d[r];

    // The full correction relative to the iterate it was computed from,
    // tested after the update: a converged curve returns c - s d.
    const double rho = norm2(k, d) / (norm2(k, c) + 1.0);
    if (settings.tol > rho) return kConverged;
    if (t > settings.maxit) return kIterationLimit;
    for (Index r = 0; r < k; ++r) c[r] = coef[r];
  }
}

void fit_padded(const double* y, Index n, ConstMatrixView phi, double lambda,
                ConstMatrixView penalty, ConstMatrixView penfact, const NewtonSettings& settings,
                int* status, double* coef) {
  const Index m = n + 2;
  Buffer<double> padded(m);
  padded[0] = y[0];
  for (Index i = 0; i < n; ++i) padded[i + 1] = y[i];
  padded[m - 1] = y[n - 1];
  NewtonEstimator newton(m, phi.cols, penfact.cols, 1);
  newton.fit(ConstMatrixView(padded.data(), m, 1), phi, lambda, penalty, penfact, settings,
             status, MatrixView(coef, phi.cols, 1));
}

}  // namespace positive
}  // namespace kalvorn
