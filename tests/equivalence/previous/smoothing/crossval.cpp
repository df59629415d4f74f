// Leave-one-out prediction and cross-validation of the linear smoother:
// yhati_, crval_.
#include "frame/boundary.h"
#include "frame/lapack.h"
#include "kalvorn.h"
#include "smoothing/smoother.h"

namespace kalvorn {

// Leave-one-out prediction works by refitting the smoother on copies of the data with one row
// removed, then evaluating the fitted curves at the removed point. The criterion repeats this for
// each row and accumulates squared errors, overwriting the same coefficient and prediction scratch
// each time. Both exported routines wrap their raw arrays in views and run inside guarded, with a
// handler that poisons their outputs.
LeaveOneOut::LeaveOneOut(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty)
    : y_(y),
      phi_(phi),
      penalty_(penalty),
      y_reduced_(product(phi.rows > 0 ? phi.rows - 1 : 0, y.cols)),
      phi_reduced_(product(phi.rows > 0 ? phi.rows - 1 : 0, phi.cols)),
      phi_row_(phi.cols),
      smoother_(phi.cols, phi.rows > 0 ? phi.rows - 1 : 0) {}

void LeaveOneOut::predict(Index j, double lambda, MatrixView coef, double* yhat) {
  const Index m = phi_.rows, k = phi_.cols, n = y_.cols;
  // The refit sees m - 1 rows, so fit weights the penalty by that count: with m = 25 it is 24 *
  // lambda.
  const Index mr = m - 1;
  const MatrixView yr(y_reduced_.data(), mr, n);
  const MatrixView phir(phi_reduced_.data(), mr, k);
  copy_rows_without(y_, j, yr);
  copy_rows_without(phi_, j, phir);

  smoother_.fit(yr, phir, lambda, penalty_, coef);

  // yhat(c) = sum_l coef(l,c) phi(j,l).
  for (Index l = 0; l < k; ++l) phi_row_[l] = phi_(j, l);
  // Transposing the k x n coefficients gives one dot product per curve, so yhat receives n values;
  // beta 0 discards its old contents.
  lapack::gemv('T', k, n, 1.0, coef.data, coef.ld, phi_row_.data(), 1, 0.0, yhat, 1);
}

LeaveOneOutCriterion::LeaveOneOutCriterion(ConstMatrixView y, ConstMatrixView phi,
                                           ConstMatrixView penalty)
    : y_(y),
      nbasis_(phi.cols),
      loo_(y, phi, penalty),
      coef_(product(phi.cols, y.cols)),
      yhat_(y.cols) {}

// Not reentrant, because each call overwrites coef_, yhat_ and the scratch inside loo_. With no
// sampling points the loop is skipped and the result is 0.
double LeaveOneOutCriterion::operator()(double lambda) {
  const Index m = y_.rows, n = y_.cols;
  const MatrixView coef = coef_.matrix(nbasis_, n);
  double cv = 0.0;
  for (Index j = 0; j < m; ++j) {
    loo_.predict(j, lambda, coef, yhat_.data());
    // Squared errors of the curves at point j, summed in curve order, then
    // added to the running criterion.
    double s = 0.0;
    for (Index c = 0; c < n; ++c) s = s + (yhat_[c] - y_(j, c)) * (yhat_[c] - y_(j, c));
    cv = s + cv;
  }
  return cv;
}

}  // namespace kalvorn

using namespace kalvorn;

void yhati_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
            const int* npoints, const double* lambda, const double* penalty, const int* ileft,
            double* coef, double* yhat) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        LeaveOneOut loo(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                        ConstMatrixView(penalty, k, k));
        // The caller counts points from 1 and predict from 0, so *ileft = 1 leaves out row 0. It
        // must lie in 1..m; there is no check here.
        loo.predict(static_cast<Index>(*ileft) - 1, *lambda, MatrixView(coef, k, n), yhat);
      },
      [&] {
        // Both outputs are poisoned, since a failure may leave either one unwritten.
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
        // Built once outside the loop, so all nl values of lambda share one set of scratch arrays.
        LeaveOneOutCriterion criterion(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                                       ConstMatrixView(penalty, k, k));
        for (Index l = 0; l < nl; ++l) cv[l] = criterion(lambdas[l]);
      },
      [&] { poison(cv, nl); });
}
