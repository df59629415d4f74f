// Step lengths along a search direction d from coefficients c: the fixed grid
// of signed multipliers and Brent's method on t -> S(c + t d). Both take S as
// a callable on a trial coefficient vector and form the trial vectors in
// caller-owned scratch, so a search allocates nothing.
#ifndef KALVORN_POSITIVE_LINESEARCH_H
#define KALVORN_POSITIVE_LINESEARCH_H

#include "frame/brent.h"
#include "frame/matrix.h"

namespace kalvorn {
namespace positive {

constexpr int kGridSize = 11;
using StepGrid = double[kGridSize];

// The two grids of signed multipliers: the powers 1.2^-5 .. 1.2^-1, 1,
// 1.3 .. 1.3^5 of the single-precision numbers 1.2f and 1.3f. Both exist
// because they differ in their first entry by one unit in the last place and
// every output bit of the routines using them depends on it: the exported
// step search (pssrls_gr_) takes the double nearest to 1.2f^-5, the Newton
// fits' grid rule the double one ulp above it. Neither may be replaced by the
// other.
constexpr StepGrid kLineGrid = {
    0.40187749217057067, 0.48225300976769697, 0.5787036347168518, 0.6944443892549619,
    0.8333333002196431,  1.0,                 1.2999999523162842, 1.6899998760223411,
    2.1969997582435696,  2.8560995809555285,  3.7129293190527464};
constexpr StepGrid kNewtonGrid = {
    0.4018774921705707,  0.48225300976769697, 0.5787036347168518, 0.6944443892549619,
    0.8333333002196431,  1.0,                 1.2999999523162842, 1.6899998760223411,
    2.1969997582435696,  2.8560995809555285,  3.7129293190527464};

// trial := d*t + c, element by element.
inline void advance(Index k, const double* c, const double* d, double t, double* trial) {
  for (Index l = 0; l < k; ++l) trial[l] = d[l] * t + c[l];
}

// Compares S at c + g d and c - g d for each multiplier g of the table in
// turn (22 evaluations whatever the values). Per multiplier the positive side
// is kept unless the negative one is strictly lower; a later multiplier
// replaces the best only if strictly lower, so ties go to the positive side
// and to the shorter step, and a NaN never replaces anything (a NaN taken at
// the first multiplier stays). Returns the signed multiplier kept.
template <class Value>
double grid_step(const StepGrid& table, Index k, const double* c, const double* d,
                 double* plus, double* minus, Value&& value) {
  double best_step = 0.0, best_value = 0.0;
  for (int n = 0; n < kGridSize; ++n) {
    const double g = table[n];
    advance(k, c, d, g, plus);
    for (Index l = 0; l < k; ++l) minus[l] = c[l] - d[l] * g;
    const double fplus = value(plus);
    const double fminus = value(minus);
    const bool negative = fplus > fminus;
    const double step = negative ? -g : g;
    const double f = negative ? fminus : fplus;
    if (n == 0 || best_value > f) {
      best_step = step;
      best_value = f;
    }
  }
  return best_step;
}

// Brent's method on f(t) = S(c + t d) over [lower, upper] (which the first
// comparison narrows in place), every trial vector formed in trial. Returns
// the best t found; reaching maxit is silent.
template <class Value>
double brent_step(double& lower, double& upper, int maxit, double tol, Index k, const double* c,
                  const double* d, double* trial, Value&& value) {
  const search::Result r = search::brent(lower, upper, tol, maxit, [&](double t) {
    advance(k, c, d, t, trial);
    return value(trial);
  });
  return r.x;
}

// The exported step searches: S of the curve y (phi.rows values) with the
// factored penalty penfact ((k+1) x q, weights as they stand) along c + t d,
// each in scratch of its own for the call. The Brent search narrows
// [lower, upper] as brent_step does; the grid search uses kLineGrid.
double line_brent_step(ConstMatrixView phi, const double* y, ConstMatrixView penfact,
                       const double* c, const double* d, int maxit, double tol, double& lower,
                       double& upper);
double line_grid_step(ConstMatrixView phi, const double* y, ConstMatrixView penfact,
                      const double* c, const double* d);

}  // namespace positive
}  // namespace kalvorn

#endif
