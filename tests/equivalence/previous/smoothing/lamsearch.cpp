// Smoothing-parameter searches of the linear smoother on its leave-one-out
// criterion: lamgs_ (golden section) and lambrent_ (Brent's method). The
// search runs on lambda itself, not its logarithm.
#include "frame/boundary.h"
#include "frame/brent.h"
#include "frame/golden.h"
#include "kalvorn.h"
#include "smoothing/smoother.h"

namespace {

using namespace kalvorn;

// The criterion of crval_ as the searches see it: the first pair as two
// values, x1 first, every later trial value on its own. The refits' scratch
// is obtained once per search, so a search that cannot have it fails before
// any evaluation, with the interval ends untouched.
template <class Search>
void run(const double* y, const double* phi, const int* ncurves, const int* nbasis,
         const int* npoints, const double* penalty, int* notconv, int* niter, double* lambdaopt,
         double* cvopt, Search&& minimize) {
  guarded(
      [&] {
        const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
        LeaveOneOutCriterion cv(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                                ConstMatrixView(penalty, k, k));
        const search::Result r = minimize(
            [&](double x1, double x2, double& f1, double& f2) {
              f1 = cv(x1);
              f2 = cv(x2);
            },
            [&](double lambda) { return cv(lambda); });
        *notconv = r.status;
        *niter = r.count;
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

}  // namespace

void lamgs_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
            const int* npoints, double* lower, double* upper, const double* penalty,
            const int* maxit, const double* tol, int* notconv, int* niter, double* lambdaopt,
            double* cvopt) noexcept {
  run(y, phi, ncurves, nbasis, npoints, penalty, notconv, niter, lambdaopt, cvopt,
      [&](auto&& pair, auto&& cv) {
        return search::golden_section(*lower, *upper, *tol, *maxit, pair, cv);
      });
}

void lambrent_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
               const int* npoints, double* lower, double* upper, const double* penalty,
               const int* maxit, const double* tol, int* notconv, int* niter,
               double* lambdaopt, double* cvopt) noexcept {
  run(y, phi, ncurves, nbasis, npoints, penalty, notconv, niter, lambdaopt, cvopt,
      [&](auto&& pair, auto&& cv) {
        return search::brent(*lower, *upper, *tol, *maxit, pair, cv);
      });
}
