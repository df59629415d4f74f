// The smoothing-parameter search of both smoothing families (the linear and
// the positive-curve smoother): golden section or Brent's method on the
// family's criterion, run on lambda itself rather than its logarithm, with
// the results and the failure outputs of their exported routines.
#ifndef KALVORN_FRAME_LAMBDA_SEARCH_H
#define KALVORN_FRAME_LAMBDA_SEARCH_H

#include <climits>

#include "frame/boundary.h"
#include "frame/brent.h"
#include "frame/golden.h"

namespace kalvorn {
namespace search {

enum class Method { golden, brent };

// A count as the int output it is reported in: the golden-section count can
// reach maxit + 1, which for maxit = INT_MAX is reported as INT_MAX.
inline int reported(Index count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// setup() builds the criterion, a callable double(double lambda) that holds
// its refits' scratch; it runs under the failure guard, so a search that
// cannot have its scratch fails before any evaluation, with the interval ends
// untouched. On failure notconv is 1, niter 0 and the doubles NaN.
template <class Setup>
void lambda_search(Method method, double* lower, double* upper, const double* tol,
                   const int* maxit, int* notconv, int* niter, double* lambdaopt, double* cvopt,
                   Setup&& setup) noexcept {
  guarded(
      [&] {
        auto criterion = setup();
        const Result r = method == Method::golden
                             ? golden_section(*lower, *upper, *tol, *maxit, criterion)
                             : brent(*lower, *upper, *tol, *maxit, criterion);
        *notconv = r.status;
        *niter = reported(r.count);
        *lambdaopt = r.x;
        *cvopt = r.fx;
      },
      [&] {
        *notconv = 1;
        *niter = 0;
        poison(lambdaopt, 1);
        poison(cvopt, 1);
      });
}

}  // namespace search
}  // namespace kalvorn

#endif
