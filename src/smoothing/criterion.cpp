/*
 * Withholds one sampling point at a time, refits the penalized smoother on the rest and sums the
 * squared errors of the predictions at the withheld points. Each refit reduces y and phi by the
 * same row, fits the remainder and applies the coefficients to the withheld row of phi. The
 * criterion repeats this for every row, with coefficient and prediction buffers that each refit
 * overwrites.
 */
#include "frame/interrupt.h"
#include "frame/lapack.h"
#include "smoothing/smoother.h"

namespace kalvorn {
namespace smoothing {

LeaveOneOut::LeaveOneOut(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
                         bool many)
    : penalty_(penalty),
      many_(many),
      y_(y),
      phi_(phi, many),
      smoother_(phi.cols, LeaveOut::retained(phi.rows)) {}

void LeaveOneOut::predict(Index j, double lambda, MatrixView coef, double* yhat) {
  poll_interrupt();
  // Both reductions must name the same j, or the rows of y and phi would no longer pair up.
  y_.leave_out(j);
  phi_.leave_out(j);
  const ConstMatrixView phir = phi_.reduced();
  if (many_)
    smoother_.fit(y_.reduced(), phir, phi_.reduced_transposed(), lambda, penalty_, coef);
  else
    smoother_.fit(y_.reduced(), phir, lambda, penalty_, coef);

  // yhat(c) = sum_l coef(l,c) phi(j,l).
  lapack::gemv('T', phir.cols, coef.cols, 1.0, coef.data, coef.ld, phi_.row(), 1, 0.0, yhat, 1);
}

Criterion::Criterion(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty)
    : y_(y),
      nbasis_(phi.cols),
      loo_(y, phi, penalty, true),
      coef_(product(phi.cols, y.cols)),
      yhat_(y.cols) {}

double Criterion::operator()(double lambda) {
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

}  // namespace smoothing
}  // namespace kalvorn
