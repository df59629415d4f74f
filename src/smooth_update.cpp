// The linear smoother on groups of curves: the fit, its degrees of freedom
// and the leave-one-out and GCV criteria by the exact update identity, for
// every group of curves that share their sampling points (and weights) in
// one call. This is the R package's own compiled code beside the library
// (R/loo-smooth.R calls it); the fits and the guard's recomputations are the
// library's own routines, coefest_, yhati_ and crval_.
//
// A group g has m points, n curves Y (m x n, rows scaled by the square roots
// of the weights) and basis rows Phi (m x k, scaled likewise); every group
// shares the penalty R (k x k, symmetric). The library fits a group with
// penalty weight m lambda and leaves point j out with (m - 1) lambda.
//
// Diagonalization, once per group. With S = Phi'Phi, c0 = tr(S) / tr(R)
// (any positive scale works; this one keeps B0 = S + c0 R well balanced),
// B0 = U'U (Cholesky) and U^-T S U^-1 = V diag(g) V' (0 <= g <= 1), the same
// V diagonalizes U^-T R U^-1 = V diag((1 - g) / c0) V', so that
//   S + mu R = U' V diag(delta) V' U,   delta = g + mu (1 - g) / c0.
// With T = U^-1 V, Q = Phi T (Q'Q = diag(g)) and Z = Q'Y, the fit and the
// leverages at scale mu are
//   f = Q diag(1/delta) Z,   h_j = sum_l Q_jl^2 / delta_l,
// O(m k) per curve and value. Directions the data do not see (g = 0) have a
// zero column of Q and add nothing; at mu = 0 they are dropped (their 0/0 is
// the singular system's, which the library's refits cannot give a finite
// answer for either). B0 is positive definite whenever some lambda > 0
// gives a solvable fit; a group whose B0 is not is computed by the library.
//
// Leave-one-out (Sherman-Morrison). The library's fit without point j is
// one rank-one term away from the full data's system at the left-out scale,
// A = S + (m - 1) lambda R, A_-j = A - phi_j phi_j', so with f and h of A
//   y_j - yhat_-j = (y_j - f_j) / (1 - h_j),
// exactly, for every curve at once. The guard: 1 - h_j is formed with an
// absolute rounding error of about k eps, so where it falls below the
// caller's threshold the point is recomputed by the library's yhati_.
//
// Many curves, one lambda. The criterion summed over a group's curves costs
// O(m k^2) whatever n, from products made once per group: with s_l = 1/g_l
// where the data see direction l well (g_l > kSeen) and 0 elsewhere, write
// Y = Yp + Q diag(s) Z; the residual at mu is r = Yp + Q diag(a) Z with
// a = s - 1/delta, exactly, and row j's sum of squares over the curves is
//   ||r_j||^2 = ||Yp_j||^2 + 2 (Q_j. a) . (Yp Z')_j. + (Q_j. a) (Z Z') (Q_j. a)',
// every term of the size of the residual itself (Yp is the data's part
// outside the fitted directions), so little cancels. Per curve the
// residual's sum of squares is O(k):
//   ||r_c||^2 = ||Yp_c||^2 + sum_l (2 a_l (1 - g_l s_l) + a_l^2 g_l) Z_lc^2,
// since Q'Yp = diag(1 - g s) Z. A group with no more curves than basis
// functions takes its residuals directly, which is cheaper there.
//
// GCV replaces each 1 - h_jj by its mean 1 - df/m, with df = sum_l g_l /
// delta_l at the full fit's scale m lambda: per curve rss_c / (1 - df/m)^2.
//
// REML and ML. The penalized fit is the posterior mode of the mixed model
// in which the penalty's null space (nulldim functions) is fixed and the
// rest of the coefficients are Gaussian with precision mu R / sigma^2,
// mu = m lambda. With A = S + mu R, the penalized deviance
//   D = min_b ||y - Phi b||^2 + mu b'R b = ||y||^2 - z'diag(1/delta) z
// and sigma^2 profiled out, -2 times the restricted (REML, p = m - nulldim)
// or the marginal (ML, p = m) log-likelihood is, up to a constant that does
// not depend on lambda,
//   p (1 + log(2 pi D / p)) + log|A| - log|mu R|_+.
// For ML the log-determinant is that of the random effects alone, the
// penalty's range space in the penalty's own eigenvectors P (R = P E P' on
// its range): log|P'S P + mu E| - log|mu E|. In the frame T, A = diag(delta)
// and mu R = diag(mu (1 - g) / c0) (both up to the same |T|^2). The null
// space is the nulldim directions with g = 1 (the largest g, last in
// dsyevr's ascending order); the others give, for REML,
//   log|A| - log|mu R|_+ = sum_l log(1 + g_l c0 / (mu (1 - g_l)))
// (a pseudo-determinant when R is rank-deficient: the null space is left
// out of both), >= 0 and tending to 0 as mu grows; for ML, with h the
// eigenvalues of E^-1/2 P'S P E^-1/2 (kalvorn_smooth_ml_setup),
//   log|P'S P + mu E| - log|mu E| = sum_l log(1 + h_l / mu).
// The two differ because the data need not be orthogonal to the null
// space in P's coordinates: REML's determinant is the random effects' after
// the fixed ones are fitted. The deviance is
//   D = ||Yp||^2 + sum_l z_l^2 (mu (1 - g_l) / c0) / (g_l delta_l),
// every term positive (the seen directions; ||y||^2 = ||Yp||^2 + sum z^2/g).
// Both cost O(k) per curve and value. Pooled over curves (one lambda, one
// sigma^2) the deviances and the p's add before the logarithm.
//
// Every function here is a .Call entry registered in init.cpp; each checks
// the shapes it is given (the R layer has validated the values) and turns
// any failure into an R error after its scratch is released.
// groups.h first: it sets the R headers' options (R_NO_REMAP, USE_FC_LEN_T).
#include "groups.h"

#include <R_ext/Lapack.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvorn.h"
#include "smooth_update.h"

namespace {

using kalvorn_r::gemm;
using kalvorn_r::Group;
using kalvorn_r::guarded;
using kalvorn_r::interrupted;
using kalvorn_r::named;
using kalvorn_r::read_groups;


// Directions seen less than this are kept out of Yp: 1/g would amplify the
// rounding of their columns of Q beyond 1e4.
constexpr double kSeen = 1e-8;




int basis_size(SEXP penalty) {
  if (!Rf_isReal(penalty) || !Rf_isMatrix(penalty) || Rf_nrows(penalty) != Rf_ncols(penalty))
    throw std::invalid_argument("the penalty must be a square double matrix");
  return Rf_nrows(penalty);
}


void trsm(const char* side, const char* uplo, const char* trans, int m, int n, const double* a,
          double* b) {
  const double one = 1.0;
  const char diag = 'N';
  F77_CALL(dtrsm)(side, uplo, trans, &diag, &m, &n, &one, a, &m, b, &m FCONE FCONE FCONE FCONE);
}

// Where a group's diagonalization lives in the setup's flat arrays.
struct Offsets {
  std::vector<R_xlen_t> rows;    // first row of group g among all groups' points
  std::vector<R_xlen_t> curves;  // first curve (slot) of group g
};

Offsets offsets_of(const std::vector<Group>& groups) {
  Offsets o;
  o.rows.resize(groups.size() + 1);
  o.curves.resize(groups.size() + 1);
  o.rows[0] = o.curves[0] = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    o.rows[g + 1] = o.rows[g] + groups[g].m;
    o.curves[g + 1] = o.curves[g] + groups[g].n;
  }
  return o;
}

// The setup's arrays, read back.
struct Setup {
  const int* ok;      // G: the group was diagonalized
  const int* pooled;  // G: the group keeps the products of the many-curves form
  const double* g;    // G x k
  const double* c0;   // G
  const double* T;    // G x k x k
  const double* Q;    // (sum m) x k, group by group
  const double* Z;    // k x (sum n)
  const double* s;    // G x k
  const double* pc;   // sum n
  const double* Pp;   // (sum m) x k
  const double* C;    // G x k x k
  const double* p;    // sum m
};


Setup read_setup(SEXP setup, const std::vector<Group>& groups, int k) {
  const Offsets o = offsets_of(groups);
  const R_xlen_t G = static_cast<R_xlen_t>(groups.size());
  const R_xlen_t M = o.rows.back();
  const R_xlen_t N = o.curves.back();
  auto real = [&](const char* name, R_xlen_t len) {
    SEXP x = named(setup, name);
    if (!Rf_isReal(x) || Rf_xlength(x) != len)
      throw std::invalid_argument(std::string("the setup's ") + name + " does not match the groups");
    return static_cast<const double*>(REAL(x));
  };
  auto logical = [&](const char* name) {
    SEXP x = named(setup, name);
    if (!Rf_isLogical(x) || Rf_xlength(x) != G)
      throw std::invalid_argument(std::string("the setup's ") + name + " does not match the groups");
    return static_cast<const int*>(LOGICAL(x));
  };
  const R_xlen_t kk = static_cast<R_xlen_t>(k) * k;
  return Setup{logical("ok"), logical("pooled"), real("g", G * k), real("c0", G),
               real("T", G * kk), real("Q", M * k), real("Z", N * k), real("s", G * k),
               real("pc", N), real("Pp", M * k), real("C", G * kk), real("p", M)};
}

// 1/delta at scale mu for group g, the directions unseen at mu = 0 set to 0.
void inverse_delta(const double* g, double c0, double mu, int k, double* inv) {
  for (int l = 0; l < k; ++l) {
    const double v = 1.0 / (g[l] + (1.0 - g[l]) * (mu / c0));
    inv[l] = std::isfinite(v) ? v : 0.0;
  }
}

// Scratch for one call, sized once for the largest group.
struct Scratch {
  std::vector<double> inv, D, rss, A, AC, F, coef, yhat, ycol, Zs;
  // The group and lambda that inv and D were last computed for by
  // curve_loo() (every other user of them resets the group).
  size_t cached_group = static_cast<size_t>(-1);
  double cached_lambda = 0.0;
  Scratch(const std::vector<Group>& groups, int k) {
    int mmax = 1, nmax = 1;
    for (const Group& gr : groups) {
      mmax = std::max(mmax, gr.m);
      nmax = std::max(nmax, gr.n);
    }
    const size_t mk = static_cast<size_t>(mmax) * k;
    inv.resize(k);
    D.resize(mmax);
    rss.resize(mmax);
    A.resize(mk);
    AC.resize(mk);
    F.resize(static_cast<size_t>(mmax) * nmax);
    coef.resize(static_cast<size_t>(k) * nmax);
    yhat.resize(nmax);
    ycol.resize(mmax);
    Zs.resize(static_cast<size_t>(k) * nmax);
  }
};


int scalar_int(SEXP x, const char* what) {
  if (!(Rf_isInteger(x) || Rf_isLogical(x)) || Rf_xlength(x) != 1)
    throw std::invalid_argument(std::string(what) + " must be one integer");
  return INTEGER(x)[0];
}

double scalar_real(SEXP x, const char* what) {
  if (!Rf_isReal(x) || Rf_xlength(x) != 1)
    throw std::invalid_argument(std::string(what) + " must be one number");
  return REAL(x)[0];
}

// The pooled leave-one-out criterion of group gi at lambda (summed over its
// curves and points), adding the points recomputed by the library to rec.
double group_loo(const Setup& st, const Group& gr, size_t gi, R_xlen_t row0, R_xlen_t slot0, int k,
                 const double* R, double lambda, double threshold, Scratch& w, int& rec) {
  const int m = gr.m;
  const int n = gr.n;
  if (!st.ok[gi]) {
    // No diagonalization: every point is the library's.
    int one = 1;
    double cv = NA_REAL;
    crval_(gr.y, gr.phi, &n, &k, &m, &one, &lambda, R, &cv);
    rec += m;
    return cv;
  }
  const double* g = st.g + gi * k;
  const double* Q = st.Q + row0 * k;
  const double* Z = st.Z + slot0 * k;
  w.cached_group = static_cast<size_t>(-1);
  inverse_delta(g, st.c0[gi], (m - 1) * lambda, k, w.inv.data());
  for (int j = 0; j < m; ++j) {
    double h = 0.0;
    for (int l = 0; l < k; ++l) h += Q[j + static_cast<R_xlen_t>(l) * m] * Q[j + static_cast<R_xlen_t>(l) * m] * w.inv[l];
    w.D[j] = 1.0 - h;
  }
  if (st.pooled[gi]) {
    const double* s = st.s + gi * k;
    const double* Pp = st.Pp + row0 * k;
    const double* C = st.C + gi * static_cast<R_xlen_t>(k) * k;
    const double* p = st.p + row0;
    for (int l = 0; l < k; ++l)
      for (int j = 0; j < m; ++j)
        w.A[j + static_cast<size_t>(l) * m] = Q[j + static_cast<R_xlen_t>(l) * m] * (s[l] - w.inv[l]);
    gemm("N", "N", m, k, k, 1.0, w.A.data(), m, C, k, 0.0, w.AC.data(), m);
    for (int j = 0; j < m; ++j) {
      double cross = 0.0, quad = 0.0;
      for (int l = 0; l < k; ++l) {
        const size_t at = j + static_cast<size_t>(l) * m;
        cross += w.A[at] * Pp[at];
        quad += w.AC[at] * w.A[at];
      }
      w.rss[j] = std::max(p[j] + 2.0 * cross + quad, 0.0);
    }
  } else {
    // F = Q diag(inv) Z, the residuals taken directly (no more curves than
    // basis functions: plain loops cost less than a product's call here).
    std::fill(w.rss.begin(), w.rss.begin() + m, 0.0);
    for (int c = 0; c < n; ++c) {
      for (int l = 0; l < k; ++l) w.A[l] = w.inv[l] * Z[l + static_cast<R_xlen_t>(c) * k];
      const double* y = gr.y + static_cast<R_xlen_t>(c) * m;
      for (int j = 0; j < m; ++j) {
        double f = 0.0;
        for (int l = 0; l < k; ++l) f += Q[j + static_cast<R_xlen_t>(l) * m] * w.A[l];
        const double r = y[j] - f;
        w.rss[j] += r * r;
      }
    }
  }
  double cv = 0.0;
  for (int j = 0; j < m; ++j) {
    if (w.D[j] >= threshold) {
      cv += w.rss[j] / (w.D[j] * w.D[j]);
      continue;
    }
    const int ileft = j + 1;
    yhati_(gr.y, gr.phi, &n, &k, &m, &lambda, R, &ileft, w.coef.data(), w.yhat.data());
    double t = 0.0;
    for (int c = 0; c < n; ++c) {
      const double e = gr.y[j + static_cast<R_xlen_t>(c) * m] - w.yhat[c];
      t += e * e;
    }
    cv += t;
    ++rec;
  }
  return cv;
}

// GCV of curve c (slot) of group gi at lambda, O(k) from the setup.
double curve_gcv(const Setup& st, const Group& gr, size_t gi, R_xlen_t slot, int k, double lambda,
                 Scratch& w) {
  if (!st.ok[gi]) return NA_REAL;
  const double* g = st.g + gi * k;
  const double* s = st.s + gi * k;
  const double* Z = st.Z + slot * k;
  w.cached_group = static_cast<size_t>(-1);
  inverse_delta(g, st.c0[gi], gr.m * lambda, k, w.inv.data());
  double df = 0.0, rss = st.pc[slot];
  for (int l = 0; l < k; ++l) {
    df += g[l] * w.inv[l];
    const double a = s[l] - w.inv[l];
    rss += (2.0 * a * (1.0 - g[l] * s[l]) + a * a * g[l]) * Z[l] * Z[l];
  }
  const double shrink = 1.0 - df / gr.m;
  return std::max(rss, 0.0) / (shrink * shrink);
}

// The leave-one-out criterion of curve c (slot, column col of group gi) at
// lambda; flagged counts the points the guard would recompute.
// 1/delta and 1 - h at the left-out scale (m - 1) lambda of group gi, into
// w.inv and w.D. They depend on the group and lambda only: kept for the next
// curve of the same group at the same lambda (a grid evaluates every curve
// at one value).
void left_out_leverages(const Setup& st, const Group& gr, size_t gi, R_xlen_t row0, int k,
                        double lambda, Scratch& w) {
  if (w.cached_group == gi && w.cached_lambda == lambda) return;
  const int m = gr.m;
  const double* Q = st.Q + row0 * k;
  inverse_delta(st.g + gi * k, st.c0[gi], (m - 1) * lambda, k, w.inv.data());
  for (int j = 0; j < m; ++j) {
    double h = 0.0;
    for (int l = 0; l < k; ++l) {
      const double q = Q[j + static_cast<R_xlen_t>(l) * m];
      h += q * q * w.inv[l];
    }
    w.D[j] = 1.0 - h;
  }
  w.cached_group = gi;
  w.cached_lambda = lambda;
}

// The leave-one-out criteria of the r curves of group gi from column col on,
// all at lambda, into value and flagged: their fits at the left-out scale
// as one product Q diag(1/delta) Z (m x r).
void run_loo(const Setup& st, const Group& gr, size_t gi, R_xlen_t row0, R_xlen_t slot, int col,
             int r, int k, double lambda, double threshold, Scratch& w, double* value,
             int* flagged) {
  const int m = gr.m;
  left_out_leverages(st, gr, gi, row0, k, lambda, w);
  const double* Z = st.Z + slot * k;
  for (int c = 0; c < r; ++c)
    for (int l = 0; l < k; ++l)
      w.Zs[l + static_cast<size_t>(c) * k] = w.inv[l] * Z[l + static_cast<R_xlen_t>(c) * k];
  gemm("N", "N", m, r, k, 1.0, st.Q + row0 * k, m, w.Zs.data(), k, 0.0, w.F.data(), m);
  int low = 0;
  for (int j = 0; j < m; ++j)
    if (!(w.D[j] >= threshold)) ++low;
  for (int c = 0; c < r; ++c) {
    const double* y = gr.y + static_cast<R_xlen_t>(col + c) * m;
    const double* f = w.F.data() + static_cast<size_t>(c) * m;
    double cv = 0.0;
    for (int j = 0; j < m; ++j) {
      const double e = (y[j] - f[j]) / w.D[j];
      cv += e * e;
    }
    value[c] = cv;
    flagged[c] = low;
  }
}

double curve_loo(const Setup& st, const Group& gr, size_t gi, R_xlen_t row0, R_xlen_t slot, int col,
                 int k, double lambda, double threshold, Scratch& w, int& flagged) {
  const int m = gr.m;
  flagged = 0;
  if (!st.ok[gi]) {
    flagged = m;
    return NA_REAL;
  }
  const double* Q = st.Q + row0 * k;
  const double* Z = st.Z + slot * k;
  const double* y = gr.y + static_cast<R_xlen_t>(col) * m;
  left_out_leverages(st, gr, gi, row0, k, lambda, w);
  for (int l = 0; l < k; ++l) w.A[l] = w.inv[l] * Z[l];
  double cv = 0.0;
  for (int j = 0; j < m; ++j) {
    double f = 0.0;
    for (int l = 0; l < k; ++l) f += Q[j + static_cast<R_xlen_t>(l) * m] * w.A[l];
    const double D = w.D[j];
    if (!(D >= threshold)) ++flagged;
    const double e = (y[j] - f) / D;
    cv += e * e;
  }
  return cv;
}

// The library's criterion of one curve of a group alone.
double curve_library_loo(const Group& gr, int col, int k, const double* R, double lambda,
                         Scratch& w) {
  const int m = gr.m;
  const int one = 1;
  std::copy(gr.y + static_cast<R_xlen_t>(col) * m, gr.y + static_cast<R_xlen_t>(col + 1) * m,
            w.ycol.begin());
  double cv = NA_REAL;
  crval_(w.ycol.data(), gr.phi, &one, &k, &m, &one, &lambda, R, &cv);
  return cv;
}

// The REML/ML terms of one group at scale mu = m lambda: the log-determinant
// ratio, the same for every curve of the group, and the coefficients of
// the deviance D_c = pc_c + sum_l dcoef_l Z_lc^2. The penalized directions
// are the first k - nulldim.
// h (k - nulldim values) is the group's ML eigenvalues, or NULL for REML.
double likelihood_terms(const Setup& st, size_t gi, int k, int nulldim, double mu,
                        const double* h, double* dcoef) {
  const double* g = st.g + gi * k;
  const double c0 = st.c0[gi];
  double logdet = 0.0;
  bool infinite = false;
  for (int l = 0; l < k; ++l) dcoef[l] = 0.0;
  for (int l = 0; l < k - nulldim; ++l) {
    const double r = mu * (1.0 - g[l]) / c0;  // mu r_l, the penalty's eigenvalue at mu
    if (!(r > 0)) {
      // mu = 0 on a direction the data see: the determinant ratio is
      // infinite (no penalty, no prior on that direction).
      if (g[l] > 0) infinite = true;
      continue;
    }
    if (!h) logdet += std::log1p(g[l] / r);
    if (g[l] > kSeen) dcoef[l] = r / (g[l] * (g[l] + r));
  }
  if (h) {
    for (int l = 0; l < k - nulldim; ++l) {
      if (!(h[l] > 0)) continue;
      if (!(mu > 0)) return std::numeric_limits<double>::infinity();
      logdet += std::log1p(h[l] / mu);
    }
  }
  return infinite ? std::numeric_limits<double>::infinity() : logdet;
}

// The penalized deviance of curve slot with the group's coefficients.
double curve_deviance(const Setup& st, R_xlen_t slot, int k, const double* dcoef) {
  const double* Z = st.Z + slot * k;
  double D = st.pc[slot];
  for (int l = 0; l < k; ++l) D += dcoef[l] * Z[l] * Z[l];
  return D;
}

// -2 log-likelihood (up to the constant) from the summed deviance, the
// summed p and the summed log-determinants.
double likelihood_value(double D, double p, double logdet) {
  if (!(p > 0)) return NA_REAL;
  if (!(D > 0)) return -std::numeric_limits<double>::infinity();
  return p * (1.0 + std::log(2.0 * M_PI * D / p)) + logdet;
}

// The slot's group: the last group whose first slot is <= slot.
size_t group_of(const Offsets& o, R_xlen_t slot) {
  auto it = std::upper_bound(o.curves.begin(), o.curves.end(), slot);
  return static_cast<size_t>(it - o.curves.begin()) - 1;
}

}  // namespace

extern "C" SEXP kalvorn_smooth_setup(SEXP groups_in, SEXP penalty) {
  return guarded([&]() -> SEXP {
    const int k = basis_size(penalty);
    const std::vector<Group> groups = read_groups(groups_in, k);
    const Offsets o = offsets_of(groups);
    const R_xlen_t G = static_cast<R_xlen_t>(groups.size());
    const R_xlen_t M = o.rows.back();
    const R_xlen_t N = o.curves.back();
    const R_xlen_t kk = static_cast<R_xlen_t>(k) * k;
    const char* names[] = {"ok", "pooled", "g", "c0", "T", "Q", "Z", "s", "pc", "Pp", "C", "p", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(LGLSXP, G));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(LGLSXP, G));
    const R_xlen_t sizes[] = {G * k, G, G * kk, M * k, N * k, G * k, N, M * k, G * kk, M};
    for (int i = 0; i < 10; ++i) {
      SET_VECTOR_ELT(out, i + 2, Rf_allocVector(REALSXP, sizes[i]));
      std::fill(REAL(VECTOR_ELT(out, i + 2)), REAL(VECTOR_ELT(out, i + 2)) + sizes[i], 0.0);
    }
    int* ok = LOGICAL(VECTOR_ELT(out, 0));
    int* pooled = LOGICAL(VECTOR_ELT(out, 1));
    double* gv = REAL(VECTOR_ELT(out, 2));
    double* c0v = REAL(VECTOR_ELT(out, 3));
    double* Tv = REAL(VECTOR_ELT(out, 4));
    double* Qv = REAL(VECTOR_ELT(out, 5));
    double* Zv = REAL(VECTOR_ELT(out, 6));
    double* sv = REAL(VECTOR_ELT(out, 7));
    double* pcv = REAL(VECTOR_ELT(out, 8));
    double* Ppv = REAL(VECTOR_ELT(out, 9));
    double* Cv = REAL(VECTOR_ELT(out, 10));
    double* pv = REAL(VECTOR_ELT(out, 11));

    // The penalty's symmetric part (the R layer has checked that the penalty
    // is symmetric to rounding) and its trace.
    const double* Rin = REAL(penalty);
    std::vector<double> Rs(static_cast<size_t>(kk));
    double trR = 0.0;
    for (int a = 0; a < k; ++a)
      for (int b = 0; b < k; ++b) Rs[a + static_cast<size_t>(b) * k] = (Rin[a + b * k] + Rin[b + a * k]) / 2;
    for (int a = 0; a < k; ++a) trR += Rs[a + static_cast<size_t>(a) * k];

    int mmax = 1, nmax = 1;
    for (const Group& gr : groups) {
      mmax = std::max(mmax, gr.m);
      nmax = std::max(nmax, gr.n);
    }
    std::vector<double> S(kk), B(kk), X(kk), Mx(kk), V(kk), w(k),
        Yp(static_cast<size_t>(mmax) * nmax), QS(static_cast<size_t>(mmax) * k);
    // The eigendecomposition by the relatively robust representations
    // (dsyevr, all eigenpairs), as R's eigen() computes it.
    int lwork = -1, liwork = -1, info = 0, found = 0, iquery = 0;
    double query = 0.0, vl = 0.0, vu = 0.0, abstol = 0.0;
    int il = 0, iu = 0;
    std::vector<int> support(2 * static_cast<size_t>(k));
    F77_CALL(dsyevr)("V", "A", "L", &k, Mx.data(), &k, &vl, &vu, &il, &iu, &abstol, &found, w.data(),
                     V.data(), &k, support.data(), &query, &lwork, &iquery, &liwork, &info
                     FCONE FCONE FCONE);
    lwork = std::max(1, static_cast<int>(query));
    liwork = std::max(1, iquery);
    std::vector<double> work(static_cast<size_t>(lwork));
    std::vector<int> iwork(static_cast<size_t>(liwork));

    for (R_xlen_t gi = 0; gi < G; ++gi) {
      if (interrupted()) break;
      const Group& gr = groups[static_cast<size_t>(gi)];
      const int m = gr.m;
      const int n = gr.n;
      gemm("T", "N", k, k, m, 1.0, gr.phi, m, gr.phi, m, 0.0, S.data(), k);
      double trS = 0.0;
      for (int a = 0; a < k; ++a) trS += S[a + static_cast<size_t>(a) * k];
      const double c0 = trR > 0 ? trS / trR : 1.0;
      c0v[gi] = c0;
      for (R_xlen_t i = 0; i < kk; ++i) B[i] = S[i] + c0 * Rs[i];
      F77_CALL(dpotrf)("U", &k, B.data(), &k, &info FCONE);
      ok[gi] = info == 0 && std::isfinite(c0);
      pooled[gi] = n > k;
      if (!ok[gi]) continue;
      // U^-T S U^-1, symmetrized.
      X = S;
      trsm("L", "U", "T", k, k, B.data(), X.data());
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) Mx[a + static_cast<size_t>(b) * k] = X[b + static_cast<size_t>(a) * k];
      trsm("L", "U", "T", k, k, B.data(), Mx.data());
      for (int a = 0; a < k; ++a)
        for (int b = a + 1; b < k; ++b) {
          const double v = (Mx[a + static_cast<size_t>(b) * k] + Mx[b + static_cast<size_t>(a) * k]) / 2;
          Mx[a + static_cast<size_t>(b) * k] = Mx[b + static_cast<size_t>(a) * k] = v;
        }
      F77_CALL(dsyevr)("V", "A", "L", &k, Mx.data(), &k, &vl, &vu, &il, &iu, &abstol, &found,
                       w.data(), V.data(), &k, support.data(), work.data(), &lwork, iwork.data(),
                       &liwork, &info FCONE FCONE FCONE);
      if (info != 0 || found != k) {
        ok[gi] = 0;
        continue;
      }
      double* g = gv + gi * k;
      double* s = sv + gi * k;
      for (int l = 0; l < k; ++l) {
        g[l] = std::min(std::max(w[l], 0.0), 1.0);
        s[l] = g[l] > kSeen ? 1.0 / g[l] : 0.0;
      }
      // T = U^-1 V, Q = Phi T, Z = Q'Y.
      double* T = Tv + gi * kk;
      std::copy(V.begin(), V.end(), T);
      trsm("L", "U", "N", k, k, B.data(), T);
      double* Q = Qv + o.rows[gi] * k;
      gemm("N", "N", m, k, k, 1.0, gr.phi, m, T, k, 0.0, Q, m);
      double* Z = Zv + o.curves[gi] * k;
      gemm("T", "N", k, n, m, 1.0, Q, m, gr.y, m, 0.0, Z, k);
      // Yp = Y - Q diag(s) Z and what the criteria need of it.
      for (int l = 0; l < k; ++l)
        for (int j = 0; j < m; ++j) QS[j + static_cast<size_t>(l) * m] = Q[j + static_cast<R_xlen_t>(l) * m] * s[l];
      std::copy(gr.y, gr.y + static_cast<R_xlen_t>(m) * n, Yp.begin());
      gemm("N", "N", m, n, k, -1.0, QS.data(), m, Z, k, 1.0, Yp.data(), m);
      double* pc = pcv + o.curves[gi];
      for (int c = 0; c < n; ++c) {
        double v = 0.0;
        for (int j = 0; j < m; ++j) v += Yp[j + static_cast<size_t>(c) * m] * Yp[j + static_cast<size_t>(c) * m];
        pc[c] = v;
      }
      if (pooled[gi]) {
        gemm("N", "T", m, k, n, 1.0, Yp.data(), m, Z, k, 0.0, Ppv + o.rows[gi] * k, m);
        gemm("N", "T", k, k, n, 1.0, Z, k, Z, k, 0.0, Cv + gi * kk, k);
        double* p = pv + o.rows[gi];
        for (int j = 0; j < m; ++j) {
          double v = 0.0;
          for (int c = 0; c < n; ++c) v += Yp[j + static_cast<size_t>(c) * m] * Yp[j + static_cast<size_t>(c) * m];
          p[j] = v;
        }
      }
    }
    UNPROTECT(1);
    return out;
  }, "the smoother's update");
}

extern "C" SEXP kalvorn_smooth_pooled(SEXP setup, SEXP groups_in, SEXP penalty, SEXP lambda, SEXP gcv,
                                      SEXP threshold) {
  return guarded([&]() -> SEXP {
    const int k = basis_size(penalty);
    const std::vector<Group> groups = read_groups(groups_in, k);
    const Setup st = read_setup(setup, groups, k);
    const Offsets o = offsets_of(groups);
    const bool want_gcv = scalar_int(gcv, "gcv") != 0;
    const double thr = scalar_real(threshold, "threshold");
    if (!Rf_isReal(lambda)) throw std::invalid_argument("lambda must be double");
    const R_xlen_t L = Rf_xlength(lambda);
    const char* names[] = {"cv", "recomputed", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, L));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, L));
    double* cv = REAL(VECTOR_ELT(out, 0));
    int* rec = INTEGER(VECTOR_ELT(out, 1));
    Scratch w(groups, k);
    for (R_xlen_t li = 0; li < L; ++li) {
      const double lam = REAL(lambda)[li];
      double total = 0.0;
      int recomputed = 0;
      for (size_t gi = 0; gi < groups.size(); ++gi) {
        if (interrupted()) break;
        const Group& gr = groups[gi];
        if (want_gcv) {
          for (int c = 0; c < gr.n; ++c) total += curve_gcv(st, gr, gi, o.curves[gi] + c, k, lam, w);
        } else {
          total += group_loo(st, gr, gi, o.rows[gi], o.curves[gi], k, REAL(penalty), lam, thr, w,
                             recomputed);
        }
      }
      cv[li] = total;
      rec[li] = recomputed;
    }
    UNPROTECT(1);
    return out;
  }, "the smoother's update");
}

extern "C" SEXP kalvorn_smooth_curves(SEXP setup, SEXP groups_in, SEXP penalty, SEXP lambda, SEXP slots,
                                      SEXP what, SEXP threshold) {
  return guarded([&]() -> SEXP {
    const int k = basis_size(penalty);
    const std::vector<Group> groups = read_groups(groups_in, k);
    const Setup st = read_setup(setup, groups, k);
    const Offsets o = offsets_of(groups);
    const int mode = scalar_int(what, "what");  // 0 loo, 1 loo with the library's guard, 2 gcv, 3 df, 4 coef
    const double thr = scalar_real(threshold, "threshold");
    if (!Rf_isReal(lambda) || !Rf_isInteger(slots) || Rf_xlength(lambda) != Rf_xlength(slots))
      throw std::invalid_argument("one double lambda per integer slot");
    const R_xlen_t L = Rf_xlength(slots);
    const R_xlen_t N = o.curves.back();
    for (R_xlen_t i = 0; i < L; ++i)
      if (INTEGER(slots)[i] < 0 || INTEGER(slots)[i] >= N)
        throw std::invalid_argument("a slot is outside the curves");
    SEXP out;
    if (mode == 4) {
      out = PROTECT(Rf_allocMatrix(REALSXP, k, static_cast<int>(L)));
    } else {
      const char* names[] = {"value", "flagged", ""};
      out = PROTECT(Rf_mkNamed(VECSXP, names));
      SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, L));
      SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, L));
    }
    Scratch w(groups, k);
    for (R_xlen_t i = 0; i < L; ++i) {
      if (interrupted()) break;
      const R_xlen_t slot = INTEGER(slots)[i];
      const size_t gi = group_of(o, slot);
      const Group& gr = groups[gi];
      const int col = static_cast<int>(slot - o.curves[gi]);
      const double lam = REAL(lambda)[i];
      if (mode == 4) {
        double* coef = REAL(out) + i * k;
        if (!st.ok[gi]) {
          std::fill(coef, coef + k, NA_REAL);
          continue;
        }
        const double* T = st.T + gi * static_cast<R_xlen_t>(k) * k;
        const double* Z = st.Z + slot * k;
        w.cached_group = static_cast<size_t>(-1);
        inverse_delta(st.g + gi * k, st.c0[gi], gr.m * lam, k, w.inv.data());
        std::fill(coef, coef + k, 0.0);
        for (int l = 0; l < k; ++l) {
          const double zl = Z[l] * w.inv[l];
          for (int a = 0; a < k; ++a) coef[a] += T[a + static_cast<R_xlen_t>(l) * k] * zl;
        }
        continue;
      }
      double* value = REAL(VECTOR_ELT(out, 0));
      int* flagged = INTEGER(VECTOR_ELT(out, 1));
      flagged[i] = 0;
      if (mode == 2) {
        value[i] = curve_gcv(st, gr, gi, slot, k, lam, w);
      } else if (mode == 3) {
        if (!st.ok[gi]) {
          value[i] = NA_REAL;
          continue;
        }
        const double* g = st.g + gi * k;
        w.cached_group = static_cast<size_t>(-1);
        inverse_delta(g, st.c0[gi], gr.m * lam, k, w.inv.data());
        double df = 0.0;
        for (int l = 0; l < k; ++l) df += g[l] * w.inv[l];
        value[i] = df;
      } else {
        // A run of the group's next curves at the same lambda (every grid
        // value): one product for all of them.
        int run = 1;
        while (i + run < L && run < gr.n - col && INTEGER(slots)[i + run] == slot + run &&
               REAL(lambda)[i + run] == lam)
          ++run;
        if (run > 1 && st.ok[gi]) {
          run_loo(st, gr, gi, o.rows[gi], slot, col, run, k, lam, thr, w, value + i, flagged + i);
          for (int c = 0; c < run; ++c) {
            if (mode == 1 && (flagged[i + c] > 0 || !std::isfinite(value[i + c]))) {
              value[i + c] = curve_library_loo(gr, col + c, k, REAL(penalty), lam, w);
              flagged[i + c] = 1;
            } else if (mode == 1) {
              flagged[i + c] = 0;
            }
          }
          i += run - 1;
          continue;
        }
        int f = 0;
        double v = curve_loo(st, gr, gi, o.rows[gi], slot, col, k, lam, thr, w, f);
        if (mode == 1 && (f > 0 || !std::isfinite(v))) {
          v = curve_library_loo(gr, col, k, REAL(penalty), lam, w);
          f = 1;
        } else if (mode == 1) {
          f = 0;
        }
        value[i] = v;
        flagged[i] = f;
      }
    }
    UNPROTECT(1);
    return out;
  }, "the smoother's update");
}

extern "C" SEXP kalvorn_smooth_fit(SEXP groups_in, SEXP penalty, SEXP lambda, SEXP with_coef) {
  return guarded([&]() -> SEXP {
    const int k = basis_size(penalty);
    const std::vector<Group> groups = read_groups(groups_in, k);
    const Offsets o = offsets_of(groups);
    const double lam = scalar_real(lambda, "lambda");
    const bool want_coef = scalar_int(with_coef, "with_coef") != 0;
    const R_xlen_t G = static_cast<R_xlen_t>(groups.size());
    const R_xlen_t N = o.curves.back();
    const R_xlen_t kk = static_cast<R_xlen_t>(k) * k;
    const char* names[] = {"coef", "df", "rcond", "gram", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, want_coef ? Rf_allocMatrix(REALSXP, k, static_cast<int>(N)) : R_NilValue);
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, G));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, G));
    SET_VECTOR_ELT(out, 3, Rf_allocMatrix(REALSXP, k, k));
    double* df = REAL(VECTOR_ELT(out, 1));
    double* rc = REAL(VECTOR_ELT(out, 2));
    // The mean over curves of each curve's cross-product per point,
    // sum_g n_g S_g / m_g / N: the scale of the data's Gram matrix that the
    // default range of lambda reads when the groups differ.
    double* gram = REAL(VECTOR_ELT(out, 3));
    std::fill(gram, gram + kk, 0.0);
    const double* R = REAL(penalty);
    std::vector<double> S(kk), A(kk), X(kk), work(4 * static_cast<size_t>(k));
    std::vector<int> ipiv(k), iwork(k);
    const double one = 1.0, zero = 0.0;
    for (R_xlen_t gi = 0; gi < G; ++gi) {
      if (interrupted()) break;
      const Group& gr = groups[static_cast<size_t>(gi)];
      const int m = gr.m;
      const int n = gr.n;
      // The library's coefficients.
      if (want_coef) coefest_(gr.y, gr.phi, &n, &k, &m, &lam, R, REAL(VECTOR_ELT(out, 0)) + o.curves[gi] * k);
      // The degrees of freedom tr(A^-1 S), A = S + m lambda R, S = Phi'Phi,
      // and A's reciprocal condition, computed as R computes
      // sum(diag(solve(A, S))) and rcond(A): S by dsyrk with its upper
      // triangle mirrored, an LU factorization with the 1-norm estimate, and
      // the trace summed in extended precision, so that a complete matrix
      // keeps the numbers of the R computation bit for bit. A system whose
      // reciprocal condition is below the machine epsilon has no degrees of
      // freedom (solve() refuses it as computationally singular).
      F77_CALL(dsyrk)("U", "T", &k, &m, &one, gr.phi, &m, &zero, S.data(), &k FCONE FCONE);
      for (int i = 1; i < k; ++i)
        for (int j = 0; j < i; ++j) S[i + static_cast<size_t>(j) * k] = S[j + static_cast<size_t>(i) * k];
      const double share = static_cast<double>(n) / (static_cast<double>(m) * static_cast<double>(N));
      for (R_xlen_t i = 0; i < kk; ++i) gram[i] += share * S[i];
      const double weight = m * lam;
      for (R_xlen_t i = 0; i < kk; ++i) A[i] = S[i] + weight * R[i];
      double anorm = F77_CALL(dlange)("O", &k, &k, A.data(), &k, work.data() FCONE);
      int info = 0;
      F77_CALL(dgetrf)(&k, &k, A.data(), &k, ipiv.data(), &info);
      if (info != 0) {
        df[gi] = NA_REAL;
        rc[gi] = 0.0;
        continue;
      }
      double rcond = 0.0;
      F77_CALL(dgecon)("O", &k, A.data(), &k, &anorm, &rcond, work.data(), iwork.data(), &info FCONE);
      rc[gi] = rcond;
      if (!(rcond >= DBL_EPSILON)) {
        df[gi] = NA_REAL;
        continue;
      }
      X = S;
      F77_CALL(dgetrs)("N", &k, &k, A.data(), &k, ipiv.data(), X.data(), &k, &info FCONE);
      long double tr = 0.0L;
      for (int a = 0; a < k; ++a) tr += X[a + static_cast<size_t>(a) * k];
      df[gi] = static_cast<double>(tr);
    }
    UNPROTECT(1);
    return out;
  }, "the smoother's update");
}

extern "C" SEXP kalvorn_smooth_likelihood(SEXP setup, SEXP groups_in, SEXP penalty, SEXP lambda,
                                          SEXP slots, SEXP ml, SEXP nulldim_in) {
  return guarded([&]() -> SEXP {
    const int k = basis_size(penalty);
    const std::vector<Group> groups = read_groups(groups_in, k);
    const Setup st = read_setup(setup, groups, k);
    const Offsets o = offsets_of(groups);
    const bool want_ml = !Rf_isNull(ml);
    const int nulldim = scalar_int(nulldim_in, "nulldim");
    if (nulldim < 0 || nulldim > k) throw std::invalid_argument("nulldim must be in 0..k");
    const R_xlen_t r = k - nulldim;
    if (want_ml && (!Rf_isReal(ml) || Rf_xlength(ml) != r * static_cast<R_xlen_t>(groups.size())))
      throw std::invalid_argument("ml must be the groups' eigenvalues, k - nulldim per group");
    auto h_of = [&](size_t gi) -> const double* { return want_ml ? REAL(ml) + gi * r : nullptr; };
    if (!Rf_isReal(lambda)) throw std::invalid_argument("lambda must be double");
    std::vector<double> dcoef(static_cast<size_t>(k));
    if (Rf_isNull(slots)) {
      // Pooled: at each lambda, every curve of every group, one sigma^2.
      const R_xlen_t L = Rf_xlength(lambda);
      SEXP out = PROTECT(Rf_allocVector(REALSXP, L));
      for (R_xlen_t li = 0; li < L; ++li) {
        const double lam = REAL(lambda)[li];
        double D = 0.0, p = 0.0, logdet = 0.0;
        bool ok = true;
        for (size_t gi = 0; gi < groups.size() && ok; ++gi) {
          if (interrupted()) break;
          const Group& gr = groups[gi];
          if (!st.ok[gi]) {
            ok = false;
            break;
          }
          const double ld = likelihood_terms(st, gi, k, nulldim, gr.m * lam, h_of(gi), dcoef.data());
          logdet += gr.n * ld;
          p += static_cast<double>(gr.n) * (want_ml ? gr.m : gr.m - nulldim);
          for (int c = 0; c < gr.n; ++c) D += curve_deviance(st, o.curves[gi] + c, k, dcoef.data());
        }
        REAL(out)[li] = !ok ? NA_REAL : std::isinf(logdet) ? logdet : likelihood_value(D, p, logdet);
      }
      UNPROTECT(1);
      return out;
    }
    // Per curve (0-based slots) at its own lambda, its own sigma^2.
    if (!Rf_isInteger(slots) || Rf_xlength(lambda) != Rf_xlength(slots))
      throw std::invalid_argument("one double lambda per integer slot");
    const R_xlen_t L = Rf_xlength(slots);
    const R_xlen_t N = o.curves.back();
    SEXP out = PROTECT(Rf_allocVector(REALSXP, L));
    for (R_xlen_t i = 0; i < L; ++i) {
      if (interrupted()) break;
      const R_xlen_t slot = INTEGER(slots)[i];
      if (slot < 0 || slot >= N) throw std::invalid_argument("a slot is outside the curves");
      const size_t gi = group_of(o, slot);
      const Group& gr = groups[gi];
      if (!st.ok[gi]) {
        REAL(out)[i] = NA_REAL;
        continue;
      }
      const double ld = likelihood_terms(st, gi, k, nulldim, gr.m * REAL(lambda)[i], h_of(gi),
                                        dcoef.data());
      REAL(out)[i] = std::isinf(ld) ? ld
                                    : likelihood_value(curve_deviance(st, slot, k, dcoef.data()),
                                                       want_ml ? gr.m : gr.m - nulldim, ld);
    }
    UNPROTECT(1);
    return out;
  }, "the smoother's update");
}

extern "C" SEXP kalvorn_smooth_ml_setup(SEXP groups_in, SEXP P) {
  return guarded([&]() -> SEXP {
    if (!Rf_isReal(P) || !Rf_isMatrix(P)) throw std::invalid_argument("P must be a double matrix");
    const int k = Rf_nrows(P);
    const int r = Rf_ncols(P);
    const std::vector<Group> groups = read_groups(groups_in, k);
    const R_xlen_t G = static_cast<R_xlen_t>(groups.size());
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, r, static_cast<int>(G)));
    if (r == 0) {
      UNPROTECT(1);
      return out;
    }
    int mmax = 1;
    for (const Group& gr : groups) mmax = std::max(mmax, gr.m);
    std::vector<double> PhiP(static_cast<size_t>(mmax) * r), M(static_cast<size_t>(r) * r), w(r);
    int lwork = -1, info = 0;
    double query = 0.0;
    F77_CALL(dsyev)("N", "L", &r, M.data(), &r, w.data(), &query, &lwork, &info FCONE FCONE);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    for (R_xlen_t gi = 0; gi < G; ++gi) {
      if (interrupted()) break;
      const Group& gr = groups[static_cast<size_t>(gi)];
      gemm("N", "N", gr.m, r, k, 1.0, gr.phi, gr.m, REAL(P), k, 0.0, PhiP.data(), gr.m);
      gemm("T", "N", r, r, gr.m, 1.0, PhiP.data(), gr.m, PhiP.data(), gr.m, 0.0, M.data(), r);
      F77_CALL(dsyev)("N", "L", &r, M.data(), &r, w.data(), work.data(), &lwork, &info FCONE FCONE);
      double* h = REAL(out) + gi * r;
      for (int l = 0; l < r; ++l) h[l] = info == 0 ? std::max(w[l], 0.0) : NA_REAL;
    }
    UNPROTECT(1);
    return out;
  }, "the smoother's update");
}
