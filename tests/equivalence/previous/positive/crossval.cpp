// Leave-out prediction and cross-validation of the positive-curve smoother:
// nlyhati_, nlcrval_.
#include <cmath>
#include <limits>

#include "frame/boundary.h"
#include "frame/lapack.h"
#include "kalvorn.h"
#include "positive/newton.h"

namespace kalvorn {
namespace positive {

LeaveOutPredictor::LeaveOutPredictor(ConstMatrixView y, ConstMatrixView phi,
                                     ConstMatrixView penalty, ConstMatrixView penfact)
    : y_(y),
      phi_(phi),
      penalty_(penalty),
      penfact_(penfact),
      y_reduced_(product(phi.rows > 0 ? phi.rows - 1 : 0, y.cols)),
      phi_reduced_(product(phi.rows > 0 ? phi.rows - 1 : 0, phi.cols)),
      coef_(product(phi.cols, y.cols)),
      phi_row_(phi.cols),
      newton_(phi.rows > 0 ? phi.rows - 1 : 0, phi.cols, penfact.cols, y.cols) {}

void LeaveOutPredictor::predict(Index t, double lambda, const NewtonSettings& settings,
                                int* status, double* yhat) {
  const Index m = phi_.rows, k = phi_.cols, n = y_.cols;
  const Index mr = m - 1;
  const MatrixView yr(y_reduced_.data(), mr, n);
  const MatrixView phir(phi_reduced_.data(), mr, k);
  copy_rows_without(y_, t, yr);
  copy_rows_without(phi_, t, phir);

  // A curve whose first Newton matrix is singular gets no coefficients: the
  // NaN left in its column makes its prediction NaN, never a plausible
  // value, and nothing stale or uninitialised is read.
  coef_.fill(std::numeric_limits<double>::quiet_NaN());
  const MatrixView coef(coef_.data(), k, n);
  newton_.fit(yr, phir, lambda, penalty_, penfact_, settings, status, coef);

  // yhat(j) = exp(sum_l coef(l,j) phi(t,l)).
  for (Index l = 0; l < k; ++l) phi_row_[l] = phi_(t, l);
  lapack::gemv('T', k, n, 1.0, coef.data, k, phi_row_.data(), 1, 0.0, yhat, 1);
  for (Index j = 0; j < n; ++j) yhat[j] = std::exp(yhat[j]);
}

SetCriterion::SetCriterion(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
                           ConstMatrixView penfact, const NewtonSettings& settings,
                           const int* leftout, Index nleft)
    : y_(y),
      settings_(settings),
      leftout_(leftout),
      nleft_(nleft),
      predictor_(y, phi, penalty, penfact),
      count_(y.cols),
      err_(y.cols),
      yhat_(y.cols),
      fit_status_(y.cols) {}

double SetCriterion::operator()(double lambda, int* status) {
  const Index n = y_.cols;
  double value = 0.0;
  count_.fill(0);
  err_.fill(0.0);
  for (Index s = 0; s < nleft_; ++s) {
    const Index t = static_cast<Index>(leftout_[s]) - 1;
    predictor_.predict(t, lambda, settings_, fit_status_.data(), yhat_.data());
    for (Index j = 0; j < n; ++j) {
      status[s + nleft_ * j] = fit_status_[j];
      if (fit_status_[j] != kConverged) continue;
      count_[j] = count_[j] + 1;
      const double e = yhat_[j] - y_(t, j);
      err_[j] = err_[j] + e * e;
    }
  }
  // Only curves with every fit converged enter. A count of 0 is not raised:
  // a curve whose only fit failed has no error to contribute.
  Index entered = 0;
  for (Index j = 0; j < n; ++j) {
    if (count_[j] != nleft_) continue;
    value = value + err_[j] / static_cast<double>(nleft_);
    ++entered;
  }
  return value / static_cast<double>(entered);
}

namespace {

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
    SetCriterion criterion(y, sets.phi(b), sets.penalty(b), sets.penfact(b), settings, leftout,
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

void nlyhati_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
              const int* ncomp, const int* npoints, const double* lambda, const double* penalty,
              const int* ileft, const double* penfact, const double* newtontol,
              const int* newtonmaxit, int* status, double* yhat, const char* steprule) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), q = extent(*ncomp),
              m = extent(*npoints);
  guarded(
      [&] {
        LeaveOutPredictor predictor(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                                    ConstMatrixView(penalty, k, k),
                                    ConstMatrixView(penfact, k + 1, q));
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
