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
// comparison narrows in place). The first pair is formed in trial1 and
// trial2, every later point in trial1. Returns the best t found; reaching
// maxit is silent.
template <class Value>
double brent_step(double& lower, double& upper, int maxit, double tol, Index k, const double* c,
                  const double* d, double* trial1, double* trial2, Value&& value) {
  const search::Result r = search::brent(
      lower, upper, tol, maxit,
      [&](double x1, double x2, double& f1, double& f2) {
        advance(k, c, d, x1, trial1);
        f1 = value(trial1);
        advance(k, c, d, x2, trial2);
        f2 = value(trial2);
      },
      [&](double u) {
        advance(k, c, d, u, trial1);
        return value(trial1);
      });
  return r.x;
}

}  // namespace positive
}  // namespace kalvorn

#endif
