// Smoothing-parameter searches of the linear smoother on its leave-one-out
// criterion: lamgs_ (golden section) and lambrent_ (Brent's method). The
// search runs on lambda itself, not its logarithm.
#include "frame/boundary.h"
#include "frame/brent.h"
#include "frame/golden.h"
#include "kalvorn.h"

namespace {

using kalvorn::search::Result;

// The criterion of crval_ as the searches see it: the first pair in one call
// with two values, every later trial value in a call of its own.
struct Criterion {
  const double* y;
  const double* phi;
  const int* ncurves;
  const int* nbasis;
  const int* npoints;
  const double* penalty;

  void pair(double x1, double x2, double& f1, double& f2) const {
    const int two = 2;
    const double lambdas[2] = {x1, x2};
    double cv[2];
    crval_(y, phi, ncurves, nbasis, npoints, &two, lambdas, penalty, cv);
    f1 = cv[0];
    f2 = cv[1];
  }
  double operator()(double lambda) const {
    const int one = 1;
    double cv;
    crval_(y, phi, ncurves, nbasis, npoints, &one, &lambda, penalty, &cv);
    return cv;
  }
};

void report(const Result& r, int* notconv, int* niter, double* lambdaopt, double* cvopt) {
  *notconv = r.status;
  *niter = r.count;
  *lambdaopt = r.x;
  *cvopt = r.fx;
}

}  // namespace

void lamgs_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
            const int* npoints, double* lower, double* upper, const double* penalty,
            const int* maxit, const double* tol, int* notconv, int* niter, double* lambdaopt,
            double* cvopt) noexcept {
  const Criterion cv{y, phi, ncurves, nbasis, npoints, penalty};
  const Result r = kalvorn::search::golden_section(
      *lower, *upper, *tol, *maxit,
      [&](double x1, double x2, double& f1, double& f2) { cv.pair(x1, x2, f1, f2); }, cv);
  report(r, notconv, niter, lambdaopt, cvopt);
}

void lambrent_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
               const int* npoints, double* lower, double* upper, const double* penalty,
               const int* maxit, const double* tol, int* notconv, int* niter,
               double* lambdaopt, double* cvopt) noexcept {
  const Criterion cv{y, phi, ncurves, nbasis, npoints, penalty};
  const Result r = kalvorn::search::brent(
      *lower, *upper, *tol, *maxit,
      [&](double x1, double x2, double& f1, double& f2) { cv.pair(x1, x2, f1, f2); }, cv);
  report(r, notconv, niter, lambdaopt, cvopt);
}
