// The C boundary. An exported routine runs its body under `guarded`: nothing
// may escape into a host that cannot catch it. The only things the bodies can
// throw are a failed scratch allocation and an extent that does not fit the
// BLAS integers; since the interfaces have no channel for that, the routine
// must at least not leave a plausible-looking result behind. Its `fail`
// handler writes NaN into the double outputs and 1 into the 0/1 flags (whose
// other conditions leave finite outputs, or, in the searches, a count of at
// least 1); the positive-curve fits' statuses, where 1 means a singular
// Newton system, receive a value of their own instead (positive/newton.h).
#ifndef KALVORN_FRAME_BOUNDARY_H
#define KALVORN_FRAME_BOUNDARY_H

#include <limits>

#include "frame/matrix.h"


namespace kalvorn {

template <class Body, class Fail>
void guarded(Body&& body, Fail&& fail) noexcept {
  try {
    body();
  } catch (...) {
    try {
      fail();
    } catch (...) {
      // An output whose extent cannot even be represented cannot be written.
    }
  }
}

// Marks n doubles as invalid.
inline void poison(double* p, Index n) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Index i = 0; i < n; ++i) p[i] = nan;
}

}  // namespace kalvorn

#endif
