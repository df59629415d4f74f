// Golden-section search for a minimum of a function of one variable.
//
//   a, b        in-out: the interval ends (a < b expected, not checked);
//               they shrink in place and hold the final bracket on return.
//   tol         relative tolerance: the search has converged once
//               x*tol > |b - a|, x the interior point kept last.
//   maxit       iteration limit, any value of a signed integer type: at most
//               max(maxit, 0) + 1 single points are evaluated after the pair.
//   f           callable (t) -> double: the objective at one point, called
//               first at the two starting interior points, x1 first.
//
// Returns the interior point kept by the last comparison and its value, the
// status (0 converged, 1 limit reached) and the count: the number of single
// points evaluated after the pair (the iterations), so at most
// max(maxit, 0) + 1. The point evaluated at the end of the last iteration is
// never compared with the result.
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

template <class Limit, class Objective>
Result golden_section(double& a, double& b, double tol, Limit maxit, Objective&& f) {
  static_assert(is_limit<Limit>, "the iteration limit is a signed integer");
  Result r;
  r.status = 0;
  double x1 = lower_point(a, b);
  double x2 = upper_point(a, b);
  double f1 = f(x1);
  double f2 = f(x2);

  // done counts the iterations before this one. It is incremented only below
  // maxit, so it cannot overflow whatever the limit.
  for (Limit done = 0;; ++done) {
    r.count = static_cast<Index>(done) + 1;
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
    if (done >= maxit) {
      r.status = 1;
      return r;
    }
  }
}

}  // namespace search
}  // namespace kalvorn

#endif
