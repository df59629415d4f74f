// The layout of the normal equations and their two assemblies: the
// penalized system of n observations and one observation's share.
#include <stdexcept>

#include "kernels/kernels.h"
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

namespace {

Index checked_sum(Index a, Index b) {
  Index r;
  if (__builtin_add_overflow(a, b, &r)) throw std::length_error("kalvorn: extent overflow");
  return r;
}

}  // namespace

Layout::Layout(Index q, Index m, const int* dims, Index maxr, Index maxs, Index nunk)
    : q_(q),
      m_(m),
      maxr_(maxr),
      maxs_(maxs),
      order_(nunk),
      r_(q_),
      s_(q_),
      offset_(q_) {
  // dims is q x 2: r_k in the first column, s_k in the second.
  Index o = m_;
  for (Index k = 0; k < q_; ++k) {
    r_[k] = extent(dims[k]);
    s_[k] = extent(dims[q_ + k]);
    offset_[k] = o;
    o = checked_sum(o, product(r_[k], s_[k]));
    if (r_[k] > widest_r_) widest_r_ = r_[k];
    if (s_[k] > widest_s_) widest_s_ = s_[k];
  }
}

Assembler::Assembler(const Layout& layout)
    : layout_(layout),
      zbar_(layout.widest_cols()),
      cross_(product(layout.widest_rows(), layout.intercepts())),
      pair_(product(layout.widest_rows(), layout.widest_rows())) {}

ConstMatrixView Assembler::intercept_cross(const double* gphith, Index k) {
  const Index m = layout_.intercepts(), r = layout_.rows(k);
  const ConstMatrixView g(gphith + product(m, layout_.maxr(), k), m, r);
  const MatrixView t(cross_.data(), r, m);
  for (Index a = 0; a < m; ++a)
    for (Index u = 0; u < r; ++u) t(u, a) = g(a, u);
  return t;
}

ConstMatrixView Assembler::pair_slice(const double* gthth, Index p, Index l, Index k) {
  const Index maxr = layout_.maxr(), rl = layout_.rows(l), rk = layout_.rows(k);
  const ConstMatrixView g(gthth + product(maxr, maxr, p), rl, rk, maxr);
  const MatrixView t(pair_.data(), rl, rk);
  for (Index j = 0; j < rk; ++j)
    for (Index i = 0; i < rl; ++i) t(i, j) = g(i, j);
  return t;
}

void Assembler::add_ridge(double ridge, MatrixView a) const {
  for (Index j = 0; j < layout_.order(); ++j) a(j, j) = a(j, j) + ridge;
}

void Assembler::full(const Bases& bases, const Observations& obs, const Weights& w,
                     MatrixView a, double* b) {
  const Index n = obs.n, q = layout_.predictors(), m = layout_.intercepts();
  const Index maxr = layout_.maxr(), maxs = layout_.maxs();
  const double count = static_cast<double>(n);

  // Intercept right-hand side: the column sums of yphi, in increasing i.
  const ConstMatrixView yphi(obs.yphi, n, m);
  for (Index c = 0; c < m; ++c) {
    double s = 0.0;
    for (Index i = 0; i < n; ++i) s = s + yphi(i, c);
    b[c] = s;
  }

  // Intercept block n G_phi + lamphi R_phi.
  const ConstMatrixView gphi(bases.gphi, m, m), rphi(bases.rphi, m, m);
  for (Index c = 0; c < m; ++c)
    for (Index r = 0; r < m; ++r) a(r, c) = count * gphi(r, c) + w.lamphi * rphi(r, c);

  for (Index k = 0; k < q; ++k) {
    const Index r = layout_.rows(k), s = layout_.cols(k), o = layout_.offset(k);
    const ConstMatrixView ytheta(obs.ytheta + product(n, maxr, k), n, r);
    const ConstMatrixView z(obs.xpsi + product(n, maxs, k), n, s);

    // b_k = vec(Ytheta_k' Z_k), written in place.
    crossprod(ytheta, z, MatrixView(b + o, r, s));

    // Column sums zbar_k of the scores, in increasing i.
    for (Index v = 0; v < s; ++v) {
      double t = 0.0;
      for (Index i = 0; i < n; ++i) t = t + z(i, v);
      zbar_[v] = t;
    }

    // Cross block zbar_k (x) G_phi,theta_k' below the intercept block.
    kron(ConstMatrixView(zbar_.data(), s, 1), intercept_cross(bases.gphith, k),
         a.block(o, 0, layout_.size(k), m));
  }

  // Coefficient blocks (Z_l'Z_k) (x) G_theta_l,theta_k for l >= k. The pair
  // slices of gthth run (1,1), (1,2), ..., (1,q), (2,2), ..., (q,q), so the
  // slice number advances with this loop.
  const Index pen_ld = product(maxr, maxs);
  const Index pen_slice = product(pen_ld, pen_ld);
  Index p = 0;
  for (Index k = 0; k < q; ++k) {
    const Index ok = layout_.offset(k), kk = layout_.size(k);
    const ConstMatrixView zk(obs.xpsi + product(n, maxs, k), n, layout_.cols(k));
    for (Index l = k; l < q; ++l, ++p) {
      const ConstMatrixView zl(obs.xpsi + product(n, maxs, l), n, layout_.cols(l));
      const MatrixView block = a.block(layout_.offset(l), ok, layout_.size(l), kk);
      cpkron(zl, zk, pair_slice(bases.gthth, p, l, k), block, kernel_);
      if (l != k) continue;
      // Both roughness penalties of surface k on its whole diagonal block,
      // each element receiving its two products in this order.
      const double lam1 = w.lam[k], lam2 = w.lam[q + k];
      const ConstMatrixView p1(bases.pen1 + product(pen_slice, k), kk, kk, pen_ld);
      const ConstMatrixView p2(bases.pen2 + product(pen_slice, k), kk, kk, pen_ld);
      for (Index c = 0; c < kk; ++c)
        for (Index r = 0; r < kk; ++r)
          block(r, c) = (block(r, c) + lam1 * p1(r, c)) + lam2 * p2(r, c);
    }
  }

  add_ridge(w.ridge, a);
}

void Assembler::single_rhs(const double* ythetai, const double* xpsii, const double* yphii,
                           double* b) const {
  const Index maxr = layout_.maxr(), maxs = layout_.maxs();
  for (Index c = 0; c < layout_.intercepts(); ++c) b[c] = yphii[c];
  // b_k = vec(ytheta_ik z_ik'), the cross product of two single rows.
  for (Index k = 0; k < layout_.predictors(); ++k) {
    const Index r = layout_.rows(k), s = layout_.cols(k);
    crossprod(ConstMatrixView(ythetai + product(k, maxr), 1, r, 1),
              ConstMatrixView(xpsii + product(k, maxs), 1, s, 1),
              MatrixView(b + layout_.offset(k), r, s));
  }
}

void Assembler::single(const Bases& bases, const double* ythetai, const double* xpsii,
                       const double* yphii, double ridge, MatrixView a, double* b) {
  const Index q = layout_.predictors(), m = layout_.intercepts();
  const Index maxs = layout_.maxs();
  // The observation's row of xpsi, column k, as a 1 x s_k matrix; the cross
  // products of two such rows are outer products.
  auto score_row = [&](Index k) {
    return ConstMatrixView(xpsii + product(k, maxs), 1, layout_.cols(k), 1);
  };

  single_rhs(ythetai, xpsii, yphii, b);
  const ConstMatrixView gphi(bases.gphi, m, m);
  for (Index c = 0; c < m; ++c)
    for (Index r = 0; r < m; ++r) a(r, c) = gphi(r, c);

  for (Index k = 0; k < q; ++k) {
    const Index s = layout_.cols(k), o = layout_.offset(k);
    // Cross block z_ik (x) G_phi,theta_k'.
    kron(ConstMatrixView(xpsii + product(k, maxs), s, 1), intercept_cross(bases.gphith, k),
         a.block(o, 0, layout_.size(k), m));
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

}  // namespace regression
}  // namespace kalvorn
