// One observation's share of the normal equations and its residual product:
// prepfri_, inprodresi_.
#include "frame/boundary.h"
#include "frame/kernels.h"
#include "kalvorn.h"
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

void Assembler::single(const Bases& bases, const double* ythetai, const double* xpsii,
                       const double* yphii, double ridge, MatrixView a, double* b) {
  const Index q = layout_.predictors(), m = layout_.intercepts();
  const Index maxr = layout_.maxr(), maxs = layout_.maxs();
  // The observation's rows of ytheta and xpsi, column k of each, as a 1 x r_k
  // and a 1 x s_k matrix; their cross products are outer products.
  auto theta_row = [&](Index k) {
    return ConstMatrixView(ythetai + product(k, maxr), 1, layout_.rows(k), 1);
  };
  auto score_row = [&](Index k) {
    return ConstMatrixView(xpsii + product(k, maxs), 1, layout_.cols(k), 1);
  };

  for (Index c = 0; c < m; ++c) b[c] = yphii[c];
  const ConstMatrixView gphi(bases.gphi, m, m);
  for (Index c = 0; c < m; ++c)
    for (Index r = 0; r < m; ++r) a(r, c) = gphi(r, c);

  for (Index k = 0; k < q; ++k) {
    const Index r = layout_.rows(k), s = layout_.cols(k), o = layout_.offset(k);
    // b_k = vec(ytheta_ik z_ik').
    crossprod(theta_row(k), score_row(k), MatrixView(b + o, r, s));
    // Cross block z_ik (x) G_phi,theta_k'.
    kron(ConstMatrixView(xpsii + product(k, maxs), s, 1), intercept_cross(bases.gphith, k),
         a.block(o, 0, layout_.size(k), m), kernel_);
  }

  // Coefficient blocks (z_il z_ik') (x) G_theta_l,theta_k, pair slices in the
  // order (1,1), (1,2), ..., (q,q).
  Index p = 0;
  for (Index k = 0; k < q; ++k)
    for (Index l = k; l < q; ++l, ++p)
      cpkron(score_row(l), score_row(k), pair_slice(bases.gthth, p, l, k),
             a.block(layout_.offset(l), layout_.offset(k), layout_.size(l), layout_.size(k)),
             kernel_);

  add_ridge(ridge, a);
}

// Zeroed once for the reason given at Fit.
Residual::Residual(const Layout& layout)
    : layout_(layout),
      assembler_(layout),
      a_(product(layout.order(), layout.order()), 0.0),
      b_(layout.order(), 0.0) {}

double Residual::rss(const Bases& bases, const double* ythetai, const double* xpsii,
                     const double* yphii, double ridge, const double* coef, double yyi) {
  const Index order = layout_.order();
  const MatrixView a = a_.matrix(order, order);
  assembler_.single(bases, ythetai, xpsii, yphii, ridge, a, b_.data());
  // x'A_i x from the lower triangle, column by column.
  const double quad = sysquadra(a, coef);
  double lin = 0.0;
  for (Index k = 0; k < order; ++k) lin = lin + coef[k] * b_[k];
  return (yyi - 2.0 * lin) + quad;
}

}  // namespace regression
}  // namespace kalvorn

using namespace kalvorn;
using namespace kalvorn::regression;

void prepfri_(const double* ythetai, const double* xpsii, const double* gphi,
              const double* gphith, const double* gthth, const double* yphii, const double* ridge,
              const int* q, const int* m, const int* dims, const int* maxr, const int* maxs,
              const int* nunk, double* amat, double* rhs) noexcept {
  const Index order = extent(*nunk);
  guarded(
      [&] {
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        Assembler assembler(layout);
        assembler.single(Bases{nullptr, nullptr, nullptr, gphi, gphith, gthth}, ythetai, xpsii,
                         yphii, *ridge, MatrixView(amat, order, order), rhs);
      },
      [&] {
        poison(amat, product(order, order));
        poison(rhs, order);
      });
}

void inprodresi_(const double* ythetai, const double* xpsii, const double* gphi,
                 const double* gphith, const double* gthth, const double* yphii,
                 const double* ridge, const int* q, const int* m, const int* dims,
                 const int* maxr, const int* maxs, const int* nunk, const double* coef,
                 const double* yyi, double* rssi) noexcept {
  guarded(
      [&] {
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        Residual residual(layout);
        *rssi = residual.rss(Bases{nullptr, nullptr, nullptr, gphi, gphith, gthth}, ythetai,
                                 xpsii, yphii, *ridge, coef, *yyi);
      },
      [&] { poison(rssi, 1); });
}
