/*
 * Scores a smoothing parameter by refitting the curves without one sampling point at a time and
 * comparing the exponentiated prediction there with the observed value. For each candidate basis
 * crossvalidate builds one Criterion and calls it at every lambda; each call runs LeaveOneOut over
 * the left-out points. The scratch is overwritten by the next refit, so results are added up right
 * after each predict.
 */
#include "positive/criterion.h"

#include <cmath>
#include <limits>

#include "frame/lapack.h"

namespace kalvorn {
namespace positive {

// The estimator is sized for one row fewer than phi has, as each refit sees.
LeaveOneOut::LeaveOneOut(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
                         ConstMatrixView penfact)
    : penalty_(penalty),
      penfact_(penfact),
      y_(y),
      phi_(phi),
      coef_(product(phi.cols, y.cols)),
      newton_(LeaveOut::retained(phi.rows), phi.cols, penfact.cols, y.cols) {}

void LeaveOneOut::predict(Index t, double lambda, const NewtonSettings& settings, int* status,
                          double* yhat) {
  // Both arrays must drop the same row, or observations and basis rows would no longer pair up.
  y_.leave_out(t);
  phi_.leave_out(t);
  const ConstMatrixView yr = y_.reduced(), phir = phi_.reduced();
  const Index k = phir.cols, n = yr.cols;

  // A curve whose first Newton matrix is singular gets no coefficients: the
  // NaN left in its column makes its prediction NaN, never a plausible
  // value, and nothing stale or uninitialised is read.
  coef_.fill(std::numeric_limits<double>::quiet_NaN());
  const MatrixView coef(coef_.data(), k, n);
  newton_.fit(yr, phir, lambda, penalty_, penfact_, settings, status, coef);

  // yhat(j) = exp(sum_l coef(l,j) phi(t,l)).
  lapack::gemv('T', k, n, 1.0, coef.data, k, phi_.row(), 1, 0.0, yhat, 1);
  for (Index j = 0; j < n; ++j) yhat[j] = std::exp(yhat[j]);
}

Criterion::Criterion(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
                     ConstMatrixView penfact, const NewtonSettings& settings, const int* leftout,
                     Index nleft)
    : y_(y),
      settings_(settings),
      leftout_(leftout),
      nleft_(nleft),
      loo_(y, phi, penalty, penfact),
      count_(y.cols),
      err_(y.cols),
      yhat_(y.cols),
      fit_status_(y.cols),
      status_(product(nleft, y.cols)) {}

double Criterion::operator()(double lambda, int* status) {
  const Index n = y_.cols;
  double value = 0.0;
  // The tallies restart because one object serves many lambdas.
  count_.fill(0);
  err_.fill(0.0);
  for (Index s = 0; s < nleft_; ++s) {
    const Index t = static_cast<Index>(leftout_[s]) - 1;
    loo_.predict(t, lambda, settings_, fit_status_.data(), yhat_.data());
    for (Index j = 0; j < n; ++j) {
      status[s + nleft_ * j] = fit_status_[j];
      // A failed fit leaves the count short of nleft_, which excludes the whole curve below.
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
    // With two left-out points, a curve with errors 1 and 3 adds (1 + 9) / 2 = 5; one with a
    // single converged fit adds nothing, and the mean is 5 / 1.
    if (count_[j] != nleft_) continue;
    value = value + err_[j] / static_cast<double>(nleft_);
    ++entered;
  }
  // When no curve entered this is 0 / 0, hence NaN.
  return value / static_cast<double>(entered);
}

ConstMatrixView CandidateSets::phi(Index b) const {
  return ConstMatrixView(phis + product(m, K, b), m, extent(nbases[b]), m);
}

// The leading dimension stays K, since columns are padded to K even when the basis is smaller.
ConstMatrixView CandidateSets::penalty(Index b) const {
  const Index k = extent(nbases[b]);
  return ConstMatrixView(penalties + product(K, K, b), k, k, K);
}

// Slices hold (K + 1) K elements: for K = 4, set 1 starts at element 20.
ConstMatrixView CandidateSets::penfact(Index b) const {
  return ConstMatrixView(penfacts + product(K + 1, K, b), extent(nbases[b]) + 1,
                         extent(ncomps[b]), K + 1);
}

void crossvalidate(ConstMatrixView y, const CandidateSets& sets, Index nsets,
                   const double* lambdas, Index nlambda, const NewtonSettings& settings,
                   const int* leftout, Index nleft, int* status, double* cv) {
  // Outcomes per criterion call; with nlambda = 3, l = 1 and b = 2 write slab 7.
  const Index slab = product(nleft, y.cols);
  for (Index b = 0; b < nsets; ++b) {
    Criterion criterion(y, sets.phi(b), sets.penalty(b), sets.penfact(b), settings, leftout,
                        nleft);
    for (Index l = 0; l < nlambda; ++l)
      cv[l + b * nlambda] = criterion(lambdas[l], status + slab * (l + nlambda * b));
  }
}

}  // namespace positive
}  // namespace kalvorn
