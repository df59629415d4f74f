// Golden-section search for a minimum of a function of one variable.
//
//   a, b        in-out: the interval ends (a < b expected, not checked);
//               they shrink in place and hold the final bracket on return.
//   tol         relative tolerance: the search has converged once
//               x*tol > |b - a|, x the interior point kept last.
//   maxit       iteration limit: at most maxit + 1 single points are
//               evaluated after the first pair.
//   first_pair  callable (x1, x2, double& f1, double& f2): the objective at
//               the two starting interior points, x1 first.
//   f           callable (t) -> double: the objective at one point.
//
// Returns the interior point kept by the last comparison and its value, the
// iteration count (the number of single points evaluated) and the status
// (0 converged, 1 limit reached). The point evaluated at the end of the last
// iteration is never compared with the result.
//
// Method: each iteration keeps the sub-bracket on the side of the lower of the
// two interior values and places one new point by the golden ratio, so the
// bracket shrinks by G per step. A comparison with a NaN is false, so a NaN
// value moves the lower end up, as equal values do.
#ifndef KALVORN_FRAME_GOLDEN_H
#define KALVORN_FRAME_GOLDEN_H

#include <cmath>

#include "frame/search.h"

namespace kalvorn {
namespace search {

template <class Pair, class Objective>
Result golden_section(double& a, double& b, double tol, int maxit, Pair&& first_pair,
                      Objective&& f) {
  Result r;
  r.status = 0;
  double x1 = lower_point(a, b);
  double x2 = upper_point(a, b);
  double f1 = 0.0, f2 = 0.0;
  first_pair(x1, x2, f1, f2);

  for (int it = 1;; ++it) {
    r.count = it;
    if (f2 > f1) {
      // The minimum lies left of x2: drop [x2, b], reuse x1 as the upper point.
      b = x2;
      x2 = x1;
      f2 = f1;
      r.x = x1;
      r.fx = f1;
      x1 = lower_point(a, b);
      f1 = f(x1);
    } else {
      // Equal, NaN or f1 > f2: drop [a, x1], reuse x2 as the lower point.
      a = x1;
      x1 = x2;
      f1 = f2;
      r.x = x2;
      r.fx = f2;
      x2 = upper_point(a, b);
      f2 = f(x2);
    }
    if (r.x * tol > std::fabs(b - a)) return r;
    if (it > maxit) {
      r.status = 1;
      return r;
    }
  }
}

}  // namespace search
}  // namespace kalvorn

#endif
