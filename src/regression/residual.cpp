// One observation's residual product under a fit.
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

Residual::Residual(const Layout& layout)
    : layout_(layout), assembler_(layout), b_(layout.order(), 0.0) {}

double Residual::rss(const Bases& bases, const double* ythetai, const double* xpsii,
                     const double* yphii, double ridge, const double* coef, double yyi) {
  const Index order = layout_.order();
  assembler_.single_rhs(ythetai, xpsii, yphii, b_.data());
  const double quad = quadratic(bases, xpsii, ridge, coef);
  double lin = 0.0;
  for (Index k = 0; k < order; ++k) lin = lin + coef[k] * b_[k];
  return (yyi - 2.0 * lin) + quad;
}

// The elements of A_i, each as the assembly leaves it: the Kronecker and
// outer products are single products added to a zero (so a -0 comes out +0),
// the ridge is added to the diagonal last, and the blocks are those of
// Assembler::single:
//   intercept column c:  G_phi(j, c) in the intercept rows, then in block k
//                        row (v, u): 0 + z_k(v) G_phi,theta_k(c, u);
//   block k column (v', u'), in block l >= k row (v, u):
//                        0 + (0 + z_l(v) z_k(v')) G_theta_l,theta_k(u, u').
// Within a column the rows run in increasing order, as sysquadra reads them.
double Residual::quadratic(const Bases& bases, const double* xpsii, double ridge,
                           const double* x) const {
  const Index q = layout_.predictors(), m = layout_.intercepts();
  const Index maxr = layout_.maxr(), maxs = layout_.maxs();
  const ConstMatrixView gphi(bases.gphi, m, m);
  auto score = [&](Index k) { return xpsii + product(k, maxs); };
  double val = 0.0;

  for (Index c = 0; c < m; ++c) {
    const double xc = x[c];
    val = val + ((gphi(c, c) + ridge) * xc) * xc;
    for (Index j = c + 1; j < m; ++j) val = val + 2.0 * ((gphi(j, c) * xc) * x[j]);
    for (Index k = 0; k < q; ++k) {
      const Index r = layout_.rows(k), s = layout_.cols(k);
      const double* z = score(k);
      const double* g = bases.gphith + product(m, maxr, k) + c;  // g[u*m] = G(c, u)
      const double* xb = x + layout_.offset(k);
      for (Index v = 0; v < s; ++v)
        for (Index u = 0; u < r; ++u) {
          const double a = 0.0 + z[v] * g[u * m];
          val = val + 2.0 * ((a * xc) * xb[v * r + u]);
        }
    }
  }

  // The pair slices run (1,1), (1,2), ..., (1,q), (2,2), ..., (q,q): the
  // first of column block k is number k q - k (k - 1) / 2, 0-based.
  const Index pair = product(maxr, maxr);
  Index first = 0;
  for (Index k = 0; k < q; first += q - k, ++k) {
    const Index rk = layout_.rows(k), sk = layout_.cols(k), ok = layout_.offset(k);
    const double* zk = score(k);
    for (Index v1 = 0; v1 < sk; ++v1)
      for (Index u1 = 0; u1 < rk; ++u1) {
        const Index cc = v1 * rk + u1;
        const double xc = x[ok + cc];
        for (Index l = k; l < q; ++l) {
          const Index rl = layout_.rows(l), sl = layout_.cols(l);
          const double* zl = score(l);
          // Column u1 of the leading r_l x r_k part of the pair slice.
          const double* g = bases.gthth + product(pair, first + (l - k)) + u1 * maxr;
          const double* xb = x + layout_.offset(l);
          Index v = 0, u = 0;
          if (l == k) {
            // The diagonal element, then the rest of the column inside the block.
            const double w = 0.0 + zk[v1] * zk[v1];
            val = val + (((0.0 + w * g[u1]) + ridge) * xc) * xc;
            v = v1;
            u = u1 + 1;
          }
          for (; v < sl; ++v, u = 0) {
            const double w = 0.0 + zl[v] * zk[v1];
            for (; u < rl; ++u) {
              const double a = 0.0 + w * g[u];
              val = val + 2.0 * ((a * xc) * xb[v * rl + u]);
            }
          }
        }
      }
  }
  return val;
}

}  // namespace regression
}  // namespace kalvorn
