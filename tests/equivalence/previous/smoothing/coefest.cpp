// Penalized least-squares coefficients of sampled curves: coefest_.
#include "frame/boundary.h"
#include "frame/lapack.h"
#include "kalvorn.h"
#include "smoothing/smoother.h"

namespace kalvorn {

PenalizedSmoother::PenalizedSmoother(Index nbasis, Index npoints)
    : ipiv_(nbasis), a_(product(nbasis, nbasis)), x_(product(nbasis, npoints)) {}

void PenalizedSmoother::fit(ConstMatrixView y, ConstMatrixView phi, double lambda,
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
  for (Index i = 0; i < m; ++i)
    for (Index l = 0; l < k; ++l) x(l, i) = phi(i, l);
  lapack::getrs('N', k, m, a.data, k, ipiv_.data(), x.data, k);
  lapack::gemm('N', 'N', k, y.cols, m, 1.0, x.data, k, y.data, y.ld, 0.0, coef.data, coef.ld);
}

}  // namespace kalvorn

using namespace kalvorn;

void coefest_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
              const int* npoints, const double* lambda, const double* penalty, double* coef) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        PenalizedSmoother smoother(k, m);
        smoother.fit(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k), *lambda,
                     ConstMatrixView(penalty, k, k), MatrixView(coef, k, n));
      },
      [&] { poison(coef, product(k, n)); });
}
