// The exported routines of the linear smoother: coefest_, yhati_, crval_,
// lamgs_ and lambrent_.
#include "frame/boundary.h"
#include "frame/lambda_search.h"
#include "kalvorn.h"
#include "smoothing/smoother.h"

using namespace kalvorn;
using namespace kalvorn::smoothing;

// The fit writes straight into the caller's coef, seen as a k x n matrix, so that array must hold
// nbasis*ncurves doubles. With npoints = 5 and lambda = 0.2 the penalty matrix enters with weight
// 5*0.2 = 1.
void coefest_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
              const int* npoints, const double* lambda, const double* penalty, double* coef) noexcept {
  // The extents are taken ahead of the guarded block because its second callable needs them as
  // well, to size the results it overwrites.
  const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        PenalizedSmoother smoother(k, m);
        smoother.fit(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k), *lambda,
                     ConstMatrixView(penalty, k, k), MatrixView(coef, k, n));
      },
      [&] { poison(coef, product(k, n)); });
}

void yhati_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
            const int* npoints, const double* lambda, const double* penalty, const int* ileft,
            double* coef, double* yhat) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        // The last argument is false since one call makes one refit: the smoother then transposes
        // the reduced phi itself.
        LeaveOneOut loo(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                        ConstMatrixView(penalty, k, k), false);
        // ileft counts from 1 and predict from 0, so ileft = 1 withholds row 0.
        loo.predict(static_cast<Index>(*ileft) - 1, *lambda, MatrixView(coef, k, n), yhat);
      },
      [&] {
        poison(coef, product(k, n));
        poison(yhat, n);
      });
}

void crval_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
            const int* npoints, const int* nlambda, const double* lambdas, const double* penalty,
            double* cv) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
  const Index nl = extent(*nlambda);
  guarded(
      [&] {
        // One criterion serves all nl parameters, so its scratch is obtained once. Each evaluation
        // makes m refits: 6 points and 3 parameters give 18.
        Criterion criterion(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                            ConstMatrixView(penalty, k, k));
        // Values are stored as they are obtained. The second callable covers the whole of cv,
        // including entries that earlier iterations had already filled.
        for (Index l = 0; l < nl; ++l) cv[l] = criterion(lambdas[l]);
      },
      [&] { poison(cv, nl); });
}

namespace {

// The searches minimize crval_'s criterion.
void search_lambda(search::Method method, const double* y, const double* phi, const int* ncurves,
                   const int* nbasis, const int* npoints, double* lower, double* upper,
                   const double* penalty, const int* maxit, const double* tol, int* notconv,
                   int* niter, double* lambdaopt, double* cvopt) noexcept {
  // The criterion is built inside the callable rather than before the call, so that the extents
  // and the scratch are obtained under the control of lambda_search.
  search::lambda_search(method, lower, upper, tol, maxit, notconv, niter, lambdaopt, cvopt, [&] {
    const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
    return Criterion(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                     ConstMatrixView(penalty, k, k));
  });
}

}  // namespace

// Both searches go through search_lambda and differ only in the method they name, so a change to
// the criterion reaches both.
void lamgs_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
            const int* npoints, double* lower, double* upper, const double* penalty,
            const int* maxit, const double* tol, int* notconv, int* niter, double* lambdaopt,
            double* cvopt) noexcept {
  search_lambda(search::Method::golden, y, phi, ncurves, nbasis, npoints, lower, upper, penalty,
                maxit, tol, notconv, niter, lambdaopt, cvopt);
}

void lambrent_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
               const int* npoints, double* lower, double* upper, const double* penalty,
               const int* maxit, const double* tol, int* notconv, int* niter,
               double* lambdaopt, double* cvopt) noexcept {
  search_lambda(search::Method::brent, y, phi, ncurves, nbasis, npoints, lower, upper, penalty,
                maxit, tol, notconv, niter, lambdaopt, cvopt);
}
