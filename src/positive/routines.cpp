// The exported routines of the positive-curve smoother: the objective and
// its derivatives (getpssr_, hesjac_, prepopt_, initialc_), the step-length
// searches (pssrls_br_, pssrls_gr_), the Newton fits (nlcoefest_,
// nlcoefestaug_), the leave-out prediction and criterion (nlyhati_,
// nlcrval_) and the smoothing-parameter searches (nllamgs_, nllambrent_).
#include <cmath>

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

// 1.2^-5 .. 1.2^-1, 1, 1.3 .. 1.3^5 for the single-precision numbers 1.2f and
// 1.3f, each the double nearest to the exact power.
constexpr StepGrid kLineGrid = {
    0.40187749217057067, 0.48225300976769697, 0.5787036347168518, 0.6944443892549619,
    0.8333333002196431,  1.0,                 1.2999999523162842, 1.6899998760223411,
    2.1969997582435696,  2.8560995809555285,  3.7129293190527464};

// S along one line, for one curve and one factored penalty, in scratch held
// for the call: the objective's projections and two trial vectors.
class LineObjective {
 public:
  LineObjective(Index npoints, Index nbasis, Index ncomp, const double* penfact)
      : pen_(nbasis, ncomp), objective_(npoints, 0, ncomp), trial1_(nbasis), trial2_(nbasis) {
    pen_.assign(ConstMatrixView(penfact, nbasis + 1, ncomp));
  }

  double* trial1() { return trial1_.data(); }
  double* trial2() { return trial2_.data(); }
  double operator()(ConstMatrixView phi, const double* y, const double* c) {
    return objective_.value(phi, pen_, y, c);
  }

 private:
  Components pen_;
  Objective objective_;
  Buffer<double> trial1_;
  Buffer<double> trial2_;
};



// The candidate bases of nlcrval_: slice b of arrays whose per-set extents
// are padded to maxbasis, of which set b uses the leading blocks only.
struct CandidateSets {
  const double* phis;       // m x K x B
  const double* penalties;  // K x K x B
  const double* penfacts;   // (K+1) x K x B
  const int* nbases;
  const int* ncomps;
  Index m, K;

  ConstMatrixView phi(Index b) const {
    return ConstMatrixView(phis + product(m, K, b), m, extent(nbases[b]), m);
  }
  ConstMatrixView penalty(Index b) const {
    const Index k = extent(nbases[b]);
    return ConstMatrixView(penalties + product(K, K, b), k, k, K);
  }
  ConstMatrixView penfact(Index b) const {
    return ConstMatrixView(penfacts + product(K + 1, K, b), extent(nbases[b]) + 1,
                           extent(ncomps[b]), K + 1);
  }
};

// cv(l, b) for every smoothing parameter l and set b; status(s, j, l, b)
// receives the outcome of every fit.
void crossvalidate(ConstMatrixView y, const CandidateSets& sets, Index nsets, const double* lambdas,
                   Index nlambda, const NewtonSettings& settings, const int* leftout, Index nleft,
                   int* status, double* cv) {
  const Index slab = product(nleft, y.cols);
  for (Index b = 0; b < nsets; ++b) {
    Criterion criterion(y, sets.phi(b), sets.penalty(b), sets.penfact(b), settings, leftout,
                           nleft);
    for (Index l = 0; l < nlambda; ++l)
      cv[l + b * nlambda] = criterion(lambdas[l], status + slab * (l + nlambda * b));
  }
}


}  // namespace
}  // namespace positive
}  // namespace kalvorn

using namespace kalvorn;
using namespace kalvorn::positive;

void getpssr_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
              const int* npoints, const double* coef, const double* penfact,
              double* pssr) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        Components pen(k, q);
        Objective objective(m, 0, q);
        pen.assign(ConstMatrixView(penfact, k + 1, q));
        *pssr = objective.value(ConstMatrixView(phi, m, k), pen, y, coef);
      },
      [&] { poison(pssr, 1); });
}

void hesjac_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
             const int* npoints, const double* coef, const double* penmat, const double* outer,
             const double* penfact, double* hess, double* grad) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        Components pen(k, q);
        Objective objective(m, 0, q);
        pen.assign(ConstMatrixView(penfact, k + 1, q));
        const ConstMatrixView p(penmat, k, k);
        const MatrixView h(hess, k, k);
        for (Index t = 0; t < k; ++t)
          for (Index r = 0; r < k; ++r) h(r, t) = p(r, t) + p(r, t);
        objective.derivatives(ConstMatrixView(phi, m, k), pen, outer, y, coef, h, grad);
      },
      [&] {
        poison(hess, product(k, k));
        poison(grad, k);
      });
}

void prepopt_(const double* phi, const int* nbasis, const int* npoints, double* outer) noexcept {
  const Index k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        if (m == 0) return;
        Buffer<double> row(k);
        outer_products(ConstMatrixView(phi, m, k), outer, row.data());
      },
      [&] { poison(outer, product(k, k, m)); });
}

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

namespace {

// A step-length search on the line objective of the caller's curve: rule
// (line, S) returns the step, S the objective on a trial vector.
template <class Rule>
void search_step(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                 const int* npoints, const double* penfact, double* step, Rule&& rule) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        LineObjective line(m, k, q, penfact);
        const ConstMatrixView ph(phi, m, k);
        *step = rule(line, [&](const double* c) { return line(ph, y, c); });
      },
      [&] { poison(step, 1); });
}

}  // namespace

void pssrls_br_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                const int* npoints, const double* coef, const double* dir, const double* penfact,
                const double* /* outer: accepted, never read */, const int* maxit,
                const double* tol, double* lower, double* upper, double* step) noexcept {
  search_step(y, phi, nbasis, ncomp, npoints, penfact, step, [&](LineObjective& line, auto&& s) {
    return brent_step(*lower, *upper, *maxit, *tol, extent(*nbasis), coef, dir, line.trial1(), s);
  });
}

void pssrls_gr_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                const int* npoints, const double* coef, const double* dir, const double* penfact,
                const double* /* outer: accepted, never read */, double* step) noexcept {
  search_step(y, phi, nbasis, ncomp, npoints, penfact, step, [&](LineObjective& line, auto&& s) {
    return grid_step(kLineGrid, extent(*nbasis), coef, dir, line.trial1(), line.trial2(), s);
  });
}

void nlcoefest_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
                const int* ncomp, const int* npoints, const double* lambda, const double* penalty,
                const double* penfact, const double* newtontol, const int* newtonmaxit,
                int* status, double* coef, const char* steprule) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), q = extent(*ncomp),
              m = extent(*npoints);
  guarded(
      [&] {
        NewtonEstimator newton(m, k, q, n);
        const NewtonSettings settings{*newtontol, *newtonmaxit, grid_rule(steprule)};
        newton.fit(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k), *lambda,
                   ConstMatrixView(penalty, k, k), ConstMatrixView(penfact, k + 1, q), settings,
                   status, MatrixView(coef, k, n));
      },
      [&] {
        poison(coef, product(k, n));
        for (Index j = 0; j < n; ++j) status[j] = 1;
      });
}

void nlcoefestaug_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                   const int* npoints, const double* lambda, const double* penalty,
                   const double* penfact, const double* newtontol, const int* newtonmaxit,
                   int* status, double* coef, const char* steprule) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), n = extent(*npoints);
  guarded(
      [&] {
        // y_1, y_1 .. y_n, y_n: each end observation twice.
        const Index m = n + 2;
        Buffer<double> padded(m);
        padded[0] = y[0];
        for (Index i = 0; i < n; ++i) padded[i + 1] = y[i];
        padded[m - 1] = y[n - 1];
        NewtonEstimator newton(m, k, q, 1);
        const NewtonSettings settings{*newtontol, *newtonmaxit, grid_rule(steprule)};
        newton.fit(ConstMatrixView(padded.data(), m, 1), ConstMatrixView(phi, m, k), *lambda,
                   ConstMatrixView(penalty, k, k), ConstMatrixView(penfact, k + 1, q), settings,
                   status, MatrixView(coef, k, 1));
      },
      [&] {
        poison(coef, k);
        *status = 1;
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
        const NewtonSettings settings{*newtontol, *newtonmaxit, grid_rule(steprule)};
        predictor.predict(static_cast<Index>(*ileft) - 1, *lambda, settings, status, yhat);
      },
      [&] {
        poison(yhat, n);
        for (Index j = 0; j < n; ++j) status[j] = 1;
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
        const CandidateSets sets{phis, penalties, penfacts, nbases, ncomps, m, K};
        const NewtonSettings settings{*newtontol, *newtonmaxit, grid_rule(steprule)};
        crossvalidate(ConstMatrixView(y, m, n), sets, nb, lambdas, nl, settings, leftout, ns,
                      status, cv);
      },
      [&] {
        poison(cv, product(nl, nb));
        const Index total = product(ns, n, nl, nb);
        for (Index e = 0; e < total; ++e) status[e] = 1;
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
  search::lambda_search(method, lower, upper, tol, maxit, notconv, niter, lambdaopt, cvopt, [&] {
    const Index n = extent(*ncurves), k = extent(*nbasis), q = extent(*ncomp),
                m = extent(*npoints);
    const NewtonSettings settings{*newtontol, *newtonmaxit, grid_rule(steprule)};
    return Criterion(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                     ConstMatrixView(penalty, k, k), ConstMatrixView(penfact, k + 1, q), settings,
                     leftout, extent(*nleft));
  });
}

}  // namespace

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
  search_lambda(search::Method::brent, y, phi, ncurves, nbasis, ncomp, npoints, lower, upper,
                penalty, penfact, newtontol, newtonmaxit, maxit, tol, notconv, niter, lambdaopt,
                cvopt, steprule, nleft, leftout);
}
