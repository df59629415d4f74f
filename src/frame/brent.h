// Brent's method for a minimum of a function of one variable: golden-section
// steps combined with successive parabolic interpolation, without derivatives.
//
//   lower, upper  in-out: the interval ends (lower < upper expected, not
//                 checked). After the first pair the end that moves is
//                 written back once; later bracket updates stay internal.
//   tol           relative tolerance; the absolute part is eps.
//   maxit         iteration limit, any value of a signed integer type: at most
//                 maxit trial points after the pair.
//   f             callable (t) -> double: the objective at one point. It is
//                 called first at the two golden-section interior points, x1
//                 first, then once per trial point.
//
// Returns the best point found and its value (also when the limit ends the
// search), the status (0 converged, 1 limit reached) and the count: the
// number of evaluation rounds, 1 for the pair plus one per trial point, so at
// most maxit + 1.
//
// State: bracket [a, b]; x the best point, w the second best, v the previous
// w; d the last step and e the one before it. A NaN value never counts as an
// improvement, since every comparison with it is false.
#ifndef KALVORN_FRAME_BRENT_H
#define KALVORN_FRAME_BRENT_H

#include <cmath>

#include "frame/search.h"

namespace kalvorn {
namespace search {

template <class Limit, class Objective>
Result brent(double& lower, double& upper, double tol, Limit maxit, Objective&& f) {
  static_assert(is_limit<Limit>, "the iteration limit is a signed integer");
  double a = lower, b = upper;
  const double x1 = lower_point(a, b);
  const double x2 = upper_point(a, b);
  const double f1 = f(x1);
  const double f2 = f(x2);

  // Keep the better interior point; equal or NaN values keep x2.
  double x, fx;
  if (f2 > f1) {
    b = x2;
    upper = x2;
    x = x1;
    fx = f1;
  } else {
    a = x1;
    lower = x1;
    x = x2;
    fx = f2;
  }

  Result r;
  r.x = x;
  r.fx = fx;
  r.status = 0;
  r.count = 1;
  if (maxit <= 0) {
    r.status = 1;
    return r;
  }

  double v = x, w = x, fv = fx, fw = fx;
  double d = 0.0, e = 0.0;
  // Trial points evaluated so far. It is incremented only below maxit, so it
  // cannot overflow whatever the limit.
  Limit trials = 0;
  for (;;) {
    const double xm = half * (a + b);
    const double tol1 = tol * std::fabs(x) + eps;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - half * (b - a)) return r;

    bool golden = true;
    if (std::fabs(e) > tol1) {
      // Fit a parabola through (x, fx), (w, fw), (v, fv); its vertex is x + p/q.
      const double rr = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * rr;
      q = 2.0 * (q - rr);
      if (q > 0.0) p = -p;
      q = std::fabs(q);
      // Accept the parabolic step only if it is less than half the step
      // before last and stays inside the bracket.
      const bool rejected =
          std::fabs(p) >= std::fabs(half * q * e) || p <= q * (a - x) || p >= q * (b - x);
      if (!rejected) {
        e = d;
        d = p / q;
        const double u = x + d;
        // Never evaluate too close to an end of the bracket.
        if (u - a < tol2 || b - u < tol2) d = sign(tol1, xm - x);
        golden = false;
      }
    }
    if (golden) {
      // A golden-section step into the larger of the two segments.
      e = x >= xm ? a - x : b - x;
      d = H * e;
    }

    // Never step by less than tol1.
    const double u = std::fabs(d) >= tol1 ? x + d : x + sign(tol1, d);
    const double fu = f(u);

    // Update a, b, v, w and x.
    if (fu <= fx) {
      if (u >= x)
        a = x;
      else
        b = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
      r.x = x;
      r.fx = fx;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x) {
        v = u;
        fv = fu;
      }
    }

    ++trials;
    r.count = static_cast<Index>(trials) + 1;
    if (trials >= maxit) {
      r.status = 1;
      return r;
    }
  }
}

}  // namespace search
}  // namespace kalvorn

#endif
