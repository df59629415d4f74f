#include "smoothing/smoother.h"

#include "frame/lapack.h"

namespace kalvorn {
namespace smoothing {

PenalizedSmoother::PenalizedSmoother(Index nbasis, Index npoints)
    : ipiv_(nbasis), a_(product(nbasis, nbasis)), x_(product(nbasis, npoints)) {}

void PenalizedSmoother::fit(ConstMatrixView y, ConstMatrixView phi, double lambda,
                            ConstMatrixView penalty, MatrixView coef) {
  const MatrixView x(x_.data(), phi.cols, phi.rows);
  for (Index i = 0; i < phi.rows; ++i)
    for (Index l = 0; l < phi.cols; ++l) x(l, i) = phi(i, l);
  solve(y, phi, lambda, penalty, coef);
}

void PenalizedSmoother::fit(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView phit,
                            double lambda, ConstMatrixView penalty, MatrixView coef) {
  const Index total = product(phi.cols, phi.rows);
  for (Index e = 0; e < total; ++e) x_[e] = phit.data[e];
  solve(y, phi, lambda, penalty, coef);
}

void PenalizedSmoother::solve(ConstMatrixView y, ConstMatrixView phi, double lambda,
                              ConstMatrixView penalty, MatrixView coef) {
  const Index m = phi.rows, k = phi.cols;
  const MatrixView a(a_.data(), k, k);
  const MatrixView x(x_.data(), k, m);

  for (Index j = 0; j < k; ++j)
    for (Index i = 0; i < k; ++i) a(i, j) = penalty(i, j);
  // The penalty weight is per sampling point, so a fit on fewer points (a
  // leave-one-out refit) is penalized by its own count.
  const double s = static_cast<double>(m) * lambda;
  // A = Phi'Phi + s R, the penalty entering as the beta term of the product.
  lapack::gemm('T', 'N', k, k, m, 1.0, phi.data, phi.ld, phi.data, phi.ld, s, a.data, k);
  // A singular A is not detected: the solve divides by the zero pivot and
  // the coefficients come out non-finite.
  lapack::getrf(k, k, a.data, k, ipiv_.data());

  // X = A^-1 Phi', the map from one sampled curve to its coefficients, is
  // formed explicitly and then applied to all curves at once; the rounding of
  // the coefficients is that of this order.
  lapack::getrs('N', k, m, a.data, k, ipiv_.data(), x.data, k);
  lapack::gemm('N', 'N', k, y.cols, m, 1.0, x.data, k, y.data, y.ld, 0.0, coef.data, coef.ld);
}

}  // namespace smoothing
}  // namespace kalvorn
