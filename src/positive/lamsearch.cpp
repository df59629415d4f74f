// Smoothing-parameter searches of the positive-curve smoother on its
// cross-validation criterion: nllamgs_ (golden section) and nllambrent_
// (Brent's method). The search runs on lambda itself, not its logarithm.
#include "frame/boundary.h"
#include "frame/brent.h"
#include "frame/golden.h"
#include "kalvorn.h"

namespace {

using kalvorn::Buffer;
using kalvorn::Index;
using kalvorn::search::Result;

// The criterion of nlcrval_ for the caller's basis as the only candidate set
// (maxbasis = nbasis, so the arrays are their own one-set slices, and only
// the leading (nbasis+1) x ncomp block of penfact is read whatever ncomp is).
// The first pair is one call with two values, every later trial value a call
// of its own; the per-fit status values land in scratch and are dropped.
struct Criterion {
  const double* y;
  const double* phi;
  const int* ncurves;
  int nbasis;
  int ncomp;
  const int* npoints;
  const double* penalty;
  const double* penfact;
  const double* newtontol;
  const int* newtonmaxit;
  const char* steprule;
  const int* nleft;
  const int* leftout;
  int* status;  // 2 * nleft * ncurves

  void evaluate(int nlambda, const double* lambdas, double* cv) const {
    const int nsets = 1;
    nlcrval_(y, phi, ncurves, &nbasis, &ncomp, npoints, &nlambda, &nsets, &nbasis, lambdas,
             penalty, penfact, newtontol, newtonmaxit, status, cv, steprule, nleft, leftout);
  }
  void pair(double x1, double x2, double& f1, double& f2) const {
    const double lambdas[2] = {x1, x2};
    double cv[2];
    evaluate(2, lambdas, cv);
    f1 = cv[0];
    f2 = cv[1];
  }
  double operator()(double lambda) const {
    double cv;
    evaluate(1, &lambda, &cv);
    return cv;
  }
};

template <class Search>
void run(const double* y, const double* phi, const int* ncurves, const int* nbasis,
         const int* ncomp, const int* npoints, const double* penalty, const double* penfact,
         const double* newtontol, const int* newtonmaxit, int* notconv, int* niter,
         double* lambdaopt, double* cvopt, const char* steprule, const int* nleft,
         const int* leftout, Search&& search) {
  kalvorn::guarded(
      [&] {
        Buffer<int> status(
            kalvorn::product(2, kalvorn::extent(*nleft), kalvorn::extent(*ncurves)));
        const Criterion cv{y,           phi,     ncurves,  *nbasis, *ncomp,
                           npoints,     penalty, penfact,  newtontol, newtonmaxit,
                           steprule,    nleft,   leftout,  status.data()};
        const Result r = search(
            [&](double x1, double x2, double& f1, double& f2) { cv.pair(x1, x2, f1, f2); }, cv);
        *notconv = r.status;
        *niter = r.count;
        *lambdaopt = r.x;
        *cvopt = r.fx;
      },
      [&] {
        // Only the scratch can fail, before any evaluation.
        *notconv = 1;
        *niter = 0;
        kalvorn::poison(lambdaopt, 1);
        kalvorn::poison(cvopt, 1);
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
      niter, lambdaopt, cvopt, steprule, nleft, leftout, [&](auto&& pair, const Criterion& cv) {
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
      niter, lambdaopt, cvopt, steprule, nleft, leftout, [&](auto&& pair, const Criterion& cv) {
        return kalvorn::search::brent(*lower, *upper, *tol, *maxit, pair, cv);
      });
}
