// The exported routines of the positive-curve smoother: the objective and
// its derivatives (getpssr_, hesjac_, prepopt_, initialc_), the step-length
// searches (pssrls_br_, pssrls_gr_), the Newton fits (nlcoefest_,
// nlcoefestaug_), the leave-out prediction and criterion (nlyhati_,
// nlcrval_) and the smoothing-parameter searches (nllamgs_, nllambrent_).
#include "frame/boundary.h"
#include "frame/lambda_search.h"
#include "kalvorn.h"
#include "positive/criterion.h"
#include "positive/linesearch.h"
#include "positive/newton.h"
#include "positive/objective.h"

namespace kalvorn {
namespace positive {
namespace {

// Gathers the three by-reference arguments into one value. Only the first character of steprule is
// read, so it needs no terminator. A newtonmaxit of 3 permits four Newton steps, because the fit
// tests the limit after updating; zero or a negative value still permits one.
NewtonSettings newton_settings(const double* newtontol, const int* newtonmaxit,
                               const char* steprule) {
  return NewtonSettings{*newtontol, *newtonmaxit, grid_rule(steprule)};
}

}  // namespace
}  // namespace positive
}  // namespace kalvorn

using namespace kalvorn;
using namespace kalvorn::positive;

// Evaluates S at coef with the weights exactly as penfact holds them. No lambda is applied here,
// so a caller comparing with a fit must first multiply the first row of penfact by lambda.
void getpssr_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
              const int* npoints, const double* coef, const double* penfact,
              double* pssr) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        // Each column is one weight followed by k vector elements, hence k + 1 rows: with k = 4,
        // penfact[0] is the first weight, penfact[1] to penfact[4] its vector and penfact[5] the
        // second weight.
        const Components pen(ConstMatrixView(penfact, k + 1, q));
        // The zero leaves the packed Hessian scratch empty; value() needs just the m projections
        // and the q penalty products.
        Objective objective(m, 0, q);
        *pssr = objective.value(ConstMatrixView(phi, m, k), pen, y, coef);
      },
      [&] { poison(pssr, 1); });
}

// The penalty comes in twice: the gradient uses penfact and the Hessian penmat, so both must
// describe the same penalty with the same scaling or the two results belong to different
// objectives. Likewise outer must hold the products of this same phi, as prepopt_ forms them. A
// point with y = 5 and mu = 2 adds its product times -4, one with y = 1 and mu = 2 adds it times
// 12.
void hesjac_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
             const int* npoints, const double* coef, const double* penmat, const double* outer,
             const double* penfact, double* hess, double* grad) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        const Components pen(ConstMatrixView(penfact, k + 1, q));
        // Zero basis functions suffice because derivatives() sums directly in hess.
        // packed_derivatives() would write into the packed scratch, so changing to it requires
        // passing k here.
        Objective objective(m, 0, q);
        objective.derivatives(ConstMatrixView(phi, m, k), pen, ConstMatrixView(penmat, k, k),
                              outer, y, coef, MatrixView(hess, k, k), grad);
      },
      [&] {
        poison(hess, product(k, k));
        poison(grad, k);
      });
}

// Prepares the outer argument of hesjac_, which depends on phi alone and so can be reused for
// every curve and iterate on the same points. The caller supplies k * k * m doubles, for example
// 90 for k = 3 and m = 10.
void prepopt_(const double* phi, const int* nbasis, const int* npoints, double* outer) noexcept {
  const Index k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        outer_products(ConstMatrixView(phi, m, k), outer);
      },
      [&] { poison(outer, product(k, k, m)); });
}

// Writes one repeated value per column of coef. With a curve mean of 2 and row sums of 1, each
// coefficient is log 2, about 0.693. The curve mean must be positive for the logarithm to be
// finite.
void initialc_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
               const int* npoints, double* coef) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        start_values(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                     MatrixView(coef, k, n));
      },
      [&] { poison(coef, product(k, n)); });
}

// The step is measured along dir as given, with no sign change, so a positive result means coef +
// step * dir. lower and upper are both input and output: the search narrows them, and a caller
// repeating it over the full interval has to set them again.
void pssrls_br_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                const int* npoints, const double* coef, const double* dir, const double* penfact,
                const double* /* outer: accepted, never read */, const int* maxit,
                const double* tol, double* lower, double* upper, double* step) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        *step = line_brent_step(ConstMatrixView(phi, m, k), y, ConstMatrixView(penfact, k + 1, q),
                                coef, dir, *maxit, *tol, *lower, *upper);
      },
      [&] { poison(step, 1); });
}

// The result is one of 22 signed multipliers and therefore not zero, even if every trial raises S;
// the smallest move is about 0.4019 times dir. A caller needing descent must compare S itself.
void pssrls_gr_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                const int* npoints, const double* coef, const double* dir, const double* penfact,
                const double* /* outer: accepted, never read */, double* step) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        *step = line_grid_step(ConstMatrixView(phi, m, k), y, ConstMatrixView(penfact, k + 1, q),
                               coef, dir);
      },
      [&] { poison(step, 1); });
}

// Pass penalty and penfact without lambda, since the fit scales both itself. coef is not a
// starting guess: iteration starts from the values initialc_ would give. Its contents on entry
// still matter, because a curve with status 1 at its first step keeps them.
void nlcoefest_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
                const int* ncomp, const int* npoints, const double* lambda, const double* penalty,
                const double* penfact, const double* newtontol, const int* newtonmaxit,
                int* status, double* coef, const char* steprule) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), q = extent(*ncomp),
              m = extent(*npoints);
  guarded(
      [&] {
        NewtonEstimator newton(m, k, q, n);
        newton.fit(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k), *lambda,
                   ConstMatrixView(penalty, k, k), ConstMatrixView(penfact, k + 1, q),
                   newton_settings(newtontol, newtonmaxit, steprule), status,
                   MatrixView(coef, k, n));
      },
      [&] {
        // Coefficients and statuses are both overwritten for all n curves, so no curve of a failed
        // call can pass for a finished fit.
        poison(coef, product(k, n));
        for (Index j = 0; j < n; ++j) status[j] = kNoScratch;
      });
}

// Here npoints counts the observations before padding, while phi has two more rows. Observations
// 3, 5, 7 are fitted as 3, 3, 5, 7, 7 against a phi of five rows. At least one observation is
// required, as the first and last are read unconditionally.
void nlcoefestaug_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                   const int* npoints, const double* lambda, const double* penalty,
                   const double* penfact, const double* newtontol, const int* newtonmaxit,
                   int* status, double* coef, const char* steprule) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), n = extent(*npoints);
  guarded(
      [&] {
        fit_padded(y, n, ConstMatrixView(phi, n + 2, k), *lambda, ConstMatrixView(penalty, k, k),
                   ConstMatrixView(penfact, k + 1, q),
                   newton_settings(newtontol, newtonmaxit, steprule), status, coef);
      },
      [&] {
        poison(coef, k);
        *status = kNoScratch;
      });
}

void nlyhati_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
              const int* ncomp, const int* npoints, const double* lambda, const double* penalty,
              const int* ileft, const double* penfact, const double* newtontol,
              const int* newtonmaxit, int* status, double* yhat, const char* steprule) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), q = extent(*ncomp),
              m = extent(*npoints);
  guarded(
      [&] {
        LeaveOneOut predictor(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                              ConstMatrixView(penalty, k, k), ConstMatrixView(penfact, k + 1, q));
        // ileft counts from 1 and the predictor from 0, so ileft = 1 leaves out the first point.
        // The curves share this point, and yhat and status get one element per curve.
        predictor.predict(static_cast<Index>(*ileft) - 1, *lambda,
                          newton_settings(newtontol, newtonmaxit, steprule), status, yhat);
      },
      [&] {
        poison(yhat, n);
        for (Index j = 0; j < n; ++j) status[j] = kNoScratch;
      });
}

void nlcrval_(const double* y, const double* phis, const int* ncurves, const int* nbases,
              const int* ncomps, const int* npoints, const int* nlambda, const int* nsets,
              const int* maxbasis, const double* lambdas, const double* penalties,
              const double* penfacts, const double* newtontol, const int* newtonmaxit,
              int* status, double* cv, const char* steprule, const int* nleft,
              const int* leftout) noexcept {
  const Index n = extent(*ncurves), m = extent(*npoints), nl = extent(*nlambda),
              nb = extent(*nsets), K = extent(*maxbasis), ns = extent(*nleft);
  guarded(
      [&] {
        // The initializer is positional. nbases and ncomps go in as arrays, one entry per
        // candidate set, while m and K are common to the sets.
        const CandidateSets sets{phis, penalties, penfacts, nbases, ncomps, m, K};
        crossvalidate(ConstMatrixView(y, m, n), sets, nb, lambdas, nl,
                      newton_settings(newtontol, newtonmaxit, steprule), leftout, ns, status, cv);
      },
      [&] {
        poison(cv, product(nl, nb));
        // There is one status per left-out point, curve, lambda and candidate set, but one cv per
        // lambda and set: 10 points, 2 curves, 5 lambdas and 3 sets need 300 statuses and 15
        // criterion values.
        const Index total = product(ns, n, nl, nb);
        for (Index e = 0; e < total; ++e) status[e] = kNoScratch;
      });
}

namespace {

// The searches minimize nlcrval_'s criterion with the caller's basis as the
// only candidate set, so only the leading (nbasis+1) x ncomp block of penfact
// is read; the fits' statuses are dropped.
void search_lambda(search::Method method, const double* y, const double* phi, const int* ncurves,
                   const int* nbasis, const int* ncomp, const int* npoints, double* lower,
                   double* upper, const double* penalty, const double* penfact,
                   const double* newtontol, const int* newtonmaxit, const int* maxit,
                   const double* tol, int* notconv, int* niter, double* lambdaopt, double* cvopt,
                   const char* steprule, const int* nleft, const int* leftout) noexcept {
  // The criterion is built inside the callable, so its sizes and storage are obtained under
  // lambda_search's control. This function is noexcept and has no guarded call of its own; an
  // exception leaving lambda_search would end the program.
  search::lambda_search(method, lower, upper, tol, maxit, notconv, niter, lambdaopt, cvopt, [&] {
    const Index n = extent(*ncurves), k = extent(*nbasis), q = extent(*ncomp),
                m = extent(*npoints);
    return Criterion(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                     ConstMatrixView(penalty, k, k), ConstMatrixView(penfact, k + 1, q),
                     newton_settings(newtontol, newtonmaxit, steprule), leftout, extent(*nleft));
  });
}

}  // namespace

// Two limits apply: newtonmaxit and newtontol end each inner fit, maxit and tol the search over
// lambda. The pairs have identical types, so exchanging them in the call below would still
// compile.
void nllamgs_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
              const int* ncomp, const int* npoints, double* lower, double* upper,
              const double* penalty, const double* penfact, const double* newtontol,
              const int* newtonmaxit, const int* maxit, const double* tol, int* notconv,
              int* niter, double* lambdaopt, double* cvopt, const char* steprule,
              const int* nleft, const int* leftout) noexcept {
  search_lambda(search::Method::golden, y, phi, ncurves, nbasis, ncomp, npoints, lower, upper,
                penalty, penfact, newtontol, newtonmaxit, maxit, tol, notconv, niter, lambdaopt,
                cvopt, steprule, nleft, leftout);
}

void nllambrent_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
                 const int* ncomp, const int* npoints, double* lower, double* upper,
                 const double* penalty, const double* penfact, const double* newtontol,
                 const int* newtonmaxit, const int* maxit, const double* tol, int* notconv,
                 int* niter, double* lambdaopt, double* cvopt, const char* steprule,
                 const int* nleft, const int* leftout) noexcept {
  // Differs from nllamgs_ only in the method passed; keep the two argument lists in step.
  search_lambda(search::Method::brent, y, phi, ncurves, nbasis, ncomp, npoints, lower, upper,
                penalty, penfact, newtontol, newtonmaxit, maxit, tol, notconv, niter, lambdaopt,
                cvopt, steprule, nleft, leftout);
}
