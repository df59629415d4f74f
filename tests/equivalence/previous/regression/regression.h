// Penalized functional linear regression. The response curve of observation
// i is modelled as
//
//   y_i(t) = sum_a c_a phi_a(t) + sum_k sum_{u,v} B_k(u,v) theta_ku(t) z_ik(v),
//
// z_ik the scores of predictor k on its basis psi_k. The unknowns are the m
// intercept coefficients followed by vec(B_1), ..., vec(B_q), B_k being
// r_k x s_k; the normal equations of the penalized least-squares fit are
// assembled block by block from Kronecker products of the host's inner-product
// arrays and solved by the symmetric indefinite solver on their lower triangle.
//
// The objects below hold the scratch of one exported call, so that a routine
// that refits many times (leave-one-out, the searches) allocates once.
#ifndef KALVORN_REGRESSION_REGRESSION_H
#define KALVORN_REGRESSION_REGRESSION_H

#include "frame/kernels.h"
#include "frame/matrix.h"
#include "frame/symsolve.h"

namespace kalvorn {
namespace regression {

// Sizes and block layout of the system. Block k (0-based) holds vec(B_k) at
// positions offset(k) .. offset(k) + size(k) - 1; the first block starts
// right after the m intercept coefficients, at 0 in a model without
// intercept. The order N of the system is the caller's count, which fixes
// the extent of the matrix and of the ridge on its diagonal.
class Layout {
 public:
  Layout(int q, int m, const int* dims, int maxr, int maxs, int nunk);

  Index predictors() const { return q_; }
  Index intercepts() const { return m_; }
  Index maxr() const { return maxr_; }
  Index maxs() const { return maxs_; }
  Index order() const { return order_; }
  Index rows(Index k) const { return r_[k]; }
  Index cols(Index k) const { return s_[k]; }
  Index size(Index k) const { return product(r_[k], s_[k]); }
  Index offset(Index k) const { return offset_[k]; }
  // Largest r_k and s_k in use (0 without predictors).
  Index widest_rows() const { return widest_r_; }
  Index widest_cols() const { return widest_s_; }

 private:
  Index q_, m_, maxr_, maxs_, order_;
  Index widest_r_ = 0, widest_s_ = 0;
  Buffer<Index> r_, s_, offset_;
};

// What describes the bases and penalties, the same for every fit.
struct Bases {
  const double* rphi;    // m x m intercept penalty R_phi
  const double* pen1;    // (maxr*maxs)^2 x q first block penalties
  const double* pen2;    // second block penalties, same extents
  const double* gphi;    // m x m Gram matrix of the intercept basis
  const double* gphith;  // m x maxr x q, intercept basis against theta_k
  const double* gthth;   // maxr x maxr x q(q+1)/2, theta_l against theta_k
};

// The observation-indexed arrays of n observations (their first extent).
struct Observations {
  const double* ytheta;  // n x maxr x q
  const double* xpsi;    // n x maxs x q
  const double* yphi;    // n x m
  Index n;
};

// Penalty weights and the ridge.
struct Weights {
  double lamphi;
  const double* lam;  // q x 2
  double ridge;
};

// Writes normal equations into the lower block triangle of a caller's
// matrix. The scratch holds the contiguous operands the Kronecker kernels
// need (column sums, a transposed intercept cross slice, one pair slice).
class Assembler {
 public:
  explicit Assembler(const Layout& layout);

  // The penalized system of n observations:
  //   A_phiphi = n G_phi + lamphi R_phi,  A_k,phi = zbar_k (x) G_phi,theta_k',
  //   A_lk = (Z_l'Z_k) (x) G_theta_l,theta_k (l >= k),
  //   A_kk += lam_k1 P_k1 + lam_k2 P_k2,  then ridge on the whole diagonal;
  //   b_phi = Yphi' 1,  b_k = vec(Ytheta_k' Z_k).
  void full(const Bases& bases, const Observations& obs, const Weights& w, MatrixView a,
            double* b);

  // One observation's share, unpenalized, with the ridge on the diagonal:
  //   A_phiphi = G_phi,  A_k,phi = z_k (x) G_phi,theta_k',
  //   A_lk = (z_l z_k') (x) G_theta_l,theta_k,  b = (yphi_i, vec(ytheta_ik z_ik')).
  // ythetai is maxr x q, xpsii maxs x q, yphii of length m.
  void single(const Bases& bases, const double* ythetai, const double* xpsii,
              const double* yphii, double ridge, MatrixView a, double* b);

 private:
  void add_ridge(double ridge, MatrixView a) const;
  // G_phi,theta_k' (r_k x m), copied out of slice k of gphith.
  ConstMatrixView intercept_cross(const double* gphith, Index k);
  // The leading r_l x r_k part of slice p of gthth, copied contiguous.
  ConstMatrixView pair_slice(const double* gthth, Index p, Index l, Index k);

  const Layout& layout_;
  Buffer<double> zbar_;
  Buffer<double> cross_;
  Buffer<double> pair_;
  KernelScratch kernel_;
};

// The fit: assembly, then the solve on the lower triangle.
class Fit {
 public:
  explicit Fit(const Layout& layout);

  // coef := the solution of A x = b for these observations. Returns the
  // flag: 1 when the factor has an exactly singular diagonal block (coef
  // then holds b), 0 otherwise.
  int solve(const Bases& bases, const Observations& obs, const Weights& w, double* coef);

 private:
  const Layout& layout_;
  Assembler assembler_;
  Buffer<double> a_;
  SymmetricSolver solver_;
};

// The residual product of one observation, <y_i, y_i> - 2 x'b_i + x'A_i x,
// from its share of the normal equations.
class Residual {
 public:
  explicit Residual(const Layout& layout);

  double rss(const Bases& bases, const double* ythetai, const double* xpsii,
             const double* yphii, double ridge, const double* coef, double yyi);

 private:
  const Layout& layout_;
  Assembler assembler_;
  Buffer<double> a_;
  Buffer<double> b_;
};

// Leave-one-out refits over the n observations of `all`: the retained rows,
// whole declared extents, are copied in increasing order into reduced arrays
// held here, the model is refitted on them from scratch and the left-out
// observation's residual product is taken under that fit.
class LeaveOneOut {
 public:
  LeaveOneOut(const Layout& layout, const Observations& all);

  // Fit without observation i (0-based) into coef (N), its residual product
  // into rssi; returns the flag of that fit.
  int refit(Index i, const Bases& bases, const Weights& w, double yyi, double* coef,
            double& rssi);

  // The criterion: the residual products of all n left-out fits, summed in
  // increasing i; flags(i) receives the flag of fit i. 0 without
  // observations, flags then untouched.
  double criterion(const Bases& bases, const Weights& w, const double* yy, int* flags);

 private:
  void leave_out(Index i);

  const Layout& layout_;
  Observations all_;
  Index kept_;
  Buffer<double> ytheta_, xpsi_, yphi_;
  Buffer<double> ythetai_, xpsii_, yphii_;
  Buffer<double> coef_;
  Fit fit_;
  Residual residual_;
};

}  // namespace regression
}  // namespace kalvorn

#endif
