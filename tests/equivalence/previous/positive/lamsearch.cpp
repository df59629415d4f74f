// Smoothing-parameter searches of the positive-curve smoother on its
// cross-validation criterion: nllamgs_ (golden section) and nllambrent_
// (Brent's method). The search runs on lambda itself, not its logarithm.
#include "frame/boundary.h"
#include "frame/brent.h"
#include "frame/golden.h"
#include "kalvorn.h"
#include "positive/newton.h"

namespace {

using namespace kalvorn;
using kalvorn::positive::NewtonSettings;
using kalvorn::positive::SetCriterion;

// The criterion of nlcrval_ with the caller's basis as the only candidate
// set, so only the leading (nbasis+1) x ncomp block of penfact is read. The
// first pair is evaluated as one call with two values (its statuses in the
// two halves of the scratch), every later trial value as a call of its own;
// the statuses are dropped. The refits' scratch is obtained once per search.
template <class Search>
void run(const double* y, const double* phi, const int* ncurves, const int* nbasis,
         const int* ncomp, const int* npoints, const double* penalty, const double* penfact,
         const double* newtontol, const int* newtonmaxit, int* notconv, int* niter,
         double* lambdaopt, double* cvopt, const char* steprule, const int* nleft,
         const int* leftout, Search&& minimize) {
  guarded(
      [&] {
        const Index n = extent(*ncurves), k = extent(*nbasis), q = extent(*ncomp),
                    m = extent(*npoints), nl = extent(*nleft);
        const Index slab = product(nl, n);
        Buffer<int> status(product(2, slab));
        const NewtonSettings settings{*newtontol, *newtonmaxit, positive::grid_rule(steprule)};
        SetCriterion cv(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                        ConstMatrixView(penalty, k, k), ConstMatrixView(penfact, k + 1, q),
                        settings, leftout, nl);
        const search::Result r = minimize(
            [&](double x1, double x2, double& f1, double& f2) {
              f1 = cv(x1, status.data());
              f2 = cv(x2, status.data() + slab);
            },
            [&](double lambda) { return cv(lambda, status.data()); });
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

void nllamgs_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
              const int* ncomp, const int* npoints, double* lower, double* upper,
              const double* penalty, const double* penfact, const double* newtontol,
              const int* newtonmaxit, const int* maxit, const double* tol, int* notconv,
              int* niter, double* lambdaopt, double* cvopt, const char* steprule,
              const int* nleft, const int* leftout) noexcept {
  run(y, phi, ncurves, nbasis, ncomp, npoints, penalty, penfact, newtontol, newtonmaxit, notconv,
      niter, lambdaopt, cvopt, steprule, nleft, leftout, [&](auto&& pair, auto&& cv) {
        return kalvorn::search::golden_section(*lower, *upper, *tol, *maxit, pair, cv);
      });
}

void nllambrent_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
                 const int* ncomp, const int* npoints, double* lower, double* upper,
                 const double* penalty, const double* penfact, const double* newtontol,
                 const int* newtonmaxit, const int* maxit, const double* tol, int* notconv,
                 int* niter, double* lambdaopt, double* cvopt, const char* steprule,
                 const int* nleft, const int* leftout) noexcept {
  run(y, phi, ncurves, nbasis, ncomp, npoints, penalty, penfact, newtontol, newtonmaxit, notconv,
      niter, lambdaopt, cvopt, steprule, nleft, leftout, [&](auto&& pair, auto&& cv) {
        return kalvorn::search::brent(*lower, *upper, *tol, *maxit, pair, cv);
      });
}
