// The population model of curves, fitted exactly through its block
// structure. This is the R package's own compiled code beside the library
// (R/population.R calls it); it calls none of the library's routines.
//
// Model. Curve c of N has m_c points, values y_c and basis rows Phi_c (both
// scaled by the square roots of the weights); every curve shares the basis
// and the penalty R (k x k):
//   y_c = Phi_c (beta + b_c) + e_c,   e_c ~ N(0, sigma^2 I),
// the mean's coefficients beta penalized by lambda_mu R (its null space,
// nulldim functions, fixed effects), each curve's deviation b_c Gaussian
// with precision P / sigma^2, P = lambda_d R_d + sum_j lambda_j N_j (R_d
// the deviations' penalty, R itself or another, and N_j = v_j v_j' for an
// orthonormal basis v_j of R_d's null space): lambda_d penalizes the
// deviation's roughness, the lambda_j shrink its unpenalized part (a level
// and a slope for a second-derivative penalty) as random effects with
// their own variances. The fit
// minimizes
//   sum_c ||y_c - Phi_c (beta + b_c)||^2 + lambda_mu beta'R beta + sum_c b_c'P b_c.
//
// Block elimination. With S_c = Phi_c'Phi_c, r_c = Phi_c'y_c and
// A_c = S_c + P (positive definite when lambda_d, lambda_0 > 0, whatever
// the curve's number of points, so curves with one or two points are
// fitted), the deviations given beta are b_c = A_c^-1 (r_c - S_c beta), and
// beta solves the Schur complement system
//   (M + lambda_mu R) beta = sum_c (I - S_c A_c^-1) r_c,
//   M = sum_c (S_c - S_c A_c^-1 S_c) = sum_c S_c A_c^-1 P,
// k x k whatever N: O(N k^3) in all, no (N k) x (N k) matrix. Curves that
// share their points (a group) share S, A and their factorization.
//
// REML. The full system H = X'X + S_lambda has |H| = prod_c |A_c| |M +
// lambda_mu R| (the same elimination), S_lambda = blockdiag(lambda_mu R, P,
// ..., P) has |S_lambda|_+ = lambda_mu^(k - nulldim) |R|_+ |P|^N, and with
// the penalized deviance D (the minimized sum above) and n observations,
// sigma^2 profiled out, -2 times the restricted log-likelihood is, up to a
// constant,
//   (n - nulldim) (1 + log(2 pi D / (n - nulldim))) + log|H| - log|S_lambda|_+.
//
// Covariance. With K = (M + lambda_mu R)^-1 and G_c = A_c^-1 P = I - A_c^-1 S_c,
// the posterior covariance of beta is sigma^2 K and of the curve beta + b_c
// sigma^2 (A_c^-1 + G_c K G_c'); a new curve's is sigma^2 (K + P^-1). The
// degrees of freedom tr(H^-1 X'X) = k (N + 1) - tr(H^-1 S_lambda) follow
// from the same blocks.
// groups.h first: it sets the R headers' options (R_NO_REMAP, USE_FC_LEN_T).
#include "groups.h"

#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "population.h"

namespace {

using kalvorn_r::gemm;
using kalvorn_r::Group;
using kalvorn_r::guarded;
using kalvorn_r::interrupted;
using kalvorn_r::named;
using kalvorn_r::read_groups;






// Cholesky in place (upper); the log-determinant, or NaN when not positive
// definite.
double cholesky(int k, double* a) {
  int info = 0;
  F77_CALL(dpotrf)("U", &k, a, &k, &info FCONE);
  if (info != 0) return NAN;
  double ld = 0.0;
  for (int i = 0; i < k; ++i) ld += 2.0 * std::log(a[i + static_cast<size_t>(i) * k]);
  return ld;
}

void chol_solve(int k, const double* u, int nrhs, double* b) {
  int info = 0;
  F77_CALL(dpotrs)("U", &k, &nrhs, u, &k, b, &k, &info FCONE);
}

// The inverse from the Cholesky factor, full (both triangles).
void chol_inverse(int k, const double* u, double* inv) {
  std::copy(u, u + static_cast<size_t>(k) * k, inv);
  int info = 0;
  F77_CALL(dpotri)("U", &k, inv, &k, &info FCONE);
  for (int a = 0; a < k; ++a)
    for (int b = a + 1; b < k; ++b) inv[b + static_cast<size_t>(a) * k] = inv[a + static_cast<size_t>(b) * k];
}


// tr(A B) for k x k matrices, sum_ab A[a,b] B[b,a].
double trace_product(int k, const double* A, const double* B) {
  double t = 0.0;
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) t += A[a + static_cast<size_t>(b) * k] * B[b + static_cast<size_t>(a) * k];
  return t;
}

// x'Q x.
double quadratic(int k, const double* Q, const double* x) {
  double t = 0.0;
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) t += x[a] * Q[a + static_cast<size_t>(b) * k] * x[b];
  return t;
}

const double* square(SEXP x, int k, const char* what) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x) || Rf_nrows(x) != k || Rf_ncols(x) != k)
    throw std::invalid_argument(std::string(what) + " must be a k x k double matrix");
  return REAL(x);
}

}  // namespace

extern "C" SEXP kalvorn_population(SEXP groups_in, SEXP penalty, SEXP curve_penalty,
                                   SEXP null_projector, SEXP lambda, SEXP fixed_in, SEXP logdet_r,
                                   SEXP ml_in, SEXP what_in) {
  return guarded([&]() -> SEXP {
    if (!Rf_isReal(penalty) || !Rf_isMatrix(penalty)) throw std::invalid_argument("penalty must be a matrix");
    const int k = Rf_nrows(penalty);
    const double* R = square(penalty, k, "the penalty");
    const double* Rd = square(curve_penalty, k, "the deviations' penalty");
    // The null-space parts: a k x k x q array, one weight each after the
    // mean's and the roughness's.
    if (!Rf_isReal(null_projector) || Rf_xlength(null_projector) % (static_cast<R_xlen_t>(k) * k) != 0)
      throw std::invalid_argument("the null-space parts must be a k x k x q double array");
    const int q = static_cast<int>(Rf_xlength(null_projector) / (static_cast<R_xlen_t>(k) * k));
    const double* N0 = REAL(null_projector);
    if (!Rf_isReal(lambda) || Rf_xlength(lambda) != 2 + q)
      throw std::invalid_argument("one penalty weight per part (mean, roughness, null-space parts)");
    const double lmu = REAL(lambda)[0], ld = REAL(lambda)[1];
    // The mean's null space, orthonormal columns (k x nulldim).
    if (!Rf_isReal(fixed_in) || !Rf_isMatrix(fixed_in) || Rf_nrows(fixed_in) != k)
      throw std::invalid_argument("the mean's null space must be a k-row double matrix");
    const int nulldim = Rf_ncols(fixed_in);
    const double* U0 = REAL(fixed_in);
    const double ldR = Rf_asReal(logdet_r);
    const bool ml = Rf_asLogical(ml_in) == TRUE;
    const int what = Rf_asInteger(what_in);
    if (what < 0 || what > 2) throw std::invalid_argument("what must be 0, 1 or 2");
    const bool full = what == 2, gradient = what == 1;
    const std::vector<Group> groups = read_groups(groups_in, k);
    const size_t G = groups.size();
    const size_t kk = static_cast<size_t>(k) * k;
    R_xlen_t N = 0;
    double nobs = 0.0;
    int mmax = 1, nmax = 1;
    for (const Group& gr : groups) {
      N += gr.n;
      nobs += static_cast<double>(gr.m) * gr.n;
      mmax = std::max(mmax, gr.m);
      nmax = std::max(nmax, gr.n);
    }

    // P and its determinant.
    std::vector<double> P(kk), PU(kk);
    for (size_t i = 0; i < kk; ++i) {
      P[i] = ld * Rd[i];
      for (int j = 0; j < q; ++j) P[i] += REAL(lambda)[2 + j] * N0[i + j * kk];
    }
    PU = P;
    const double logdetP = cholesky(k, PU.data());

    // Per group: A = S + P (its factor kept), r = Phi'Y, and the Schur
    // complement's terms.
    std::vector<double> AU(G * kk), Sg(G * kk), Rhs(static_cast<size_t>(k) * N);
    std::vector<R_xlen_t> first(G + 1, 0);
    for (size_t g = 0; g < G; ++g) first[g + 1] = first[g] + groups[g].n;
    std::vector<double> M(kk, 0.0), rhs(k, 0.0), W(kk), rsum(k), tmp(k);
    double logdetA = 0.0;
    bool ok = std::isfinite(logdetP);
    for (size_t g = 0; g < G && ok; ++g) {
      if (interrupted()) break;
      const Group& gr = groups[g];
      double* S = Sg.data() + g * kk;
      double* A = AU.data() + g * kk;
      gemm("T", "N", k, k, gr.m, 1.0, gr.phi, gr.m, gr.phi, gr.m, 0.0, S, k);
      for (size_t i = 0; i < kk; ++i) A[i] = S[i] + P[i];
      const double la = cholesky(k, A);
      if (!std::isfinite(la)) {
        ok = false;
        break;
      }
      logdetA += gr.n * la;
      double* r = Rhs.data() + first[g] * k;
      gemm("T", "N", k, gr.n, gr.m, 1.0, gr.phi, gr.m, gr.y, gr.m, 0.0, r, k);
      // W = A^-1 S; M += n (S - S W).
      W.assign(S, S + kk);
      chol_solve(k, A, k, W.data());
      gemm("N", "N", k, k, k, -static_cast<double>(gr.n), S, k, W.data(), k, 1.0, M.data(), k);
      for (size_t i = 0; i < kk; ++i) M[i] += gr.n * S[i];
      // rhs += (I - S A^-1) sum_c r_c = sum_c r_c - W' sum_c r_c.
      std::fill(rsum.begin(), rsum.end(), 0.0);
      for (int c = 0; c < gr.n; ++c)
        for (int a = 0; a < k; ++a) rsum[a] += r[a + static_cast<size_t>(c) * k];
      gemm("T", "N", k, 1, k, 1.0, W.data(), k, rsum.data(), k, 0.0, tmp.data(), k);
      for (int a = 0; a < k; ++a) rhs[a] += rsum[a] - tmp[a];
    }
    // The mean's system, symmetrized.
    std::vector<double> KU(kk), beta(k);
    double logdetK = NAN;
    if (ok) {
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
          KU[a + static_cast<size_t>(b) * k] =
              (M[a + static_cast<size_t>(b) * k] + M[b + static_cast<size_t>(a) * k]) / 2 +
              lmu * R[a + static_cast<size_t>(b) * k];
      logdetK = cholesky(k, KU.data());
      ok = std::isfinite(logdetK);
    }
    if (ok) {
      beta = rhs;
      chol_solve(k, KU.data(), 1, beta.data());
    }

    // The deviations, the residuals and the penalized deviance.
    std::vector<double> B(full ? static_cast<size_t>(k) * N : static_cast<size_t>(k) * nmax);
    std::vector<double> F(static_cast<size_t>(mmax) * nmax), Sb(k), rssv(full ? N : 0);
    double D = 0.0;
    // b_c'R_d b_c and b_c'N_j b_c summed over the curves (the gradient's).
    std::vector<double> quad(1 + q, 0.0);
    if (ok) {
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) D += beta[a] * lmu * R[a + static_cast<size_t>(b) * k] * beta[b];
      for (size_t g = 0; g < G; ++g) {
        const Group& gr = groups[g];
        const double* S = Sg.data() + g * kk;
        const double* A = AU.data() + g * kk;
        const double* r = Rhs.data() + first[g] * k;
        double* b = full ? B.data() + first[g] * k : B.data();
        gemm("N", "N", k, 1, k, 1.0, S, k, beta.data(), k, 0.0, Sb.data(), k);
        for (int c = 0; c < gr.n; ++c)
          for (int a = 0; a < k; ++a) b[a + static_cast<size_t>(c) * k] = r[a + static_cast<size_t>(c) * k] - Sb[a];
        chol_solve(k, A, gr.n, b);
        // Fitted values Phi (beta + b_c), residuals, b_c'P b_c.
        for (int c = 0; c < gr.n; ++c) {
          const double* bc = b + static_cast<size_t>(c) * k;
          for (int a = 0; a < k; ++a) tmp[a] = beta[a] + bc[a];
          gemm("N", "N", gr.m, 1, k, 1.0, gr.phi, gr.m, tmp.data(), k, 0.0, F.data(), gr.m);
          double rss = 0.0;
          for (int j = 0; j < gr.m; ++j) {
            const double e = gr.y[j + static_cast<size_t>(c) * gr.m] - F[j];
            rss += e * e;
          }
          double pen = 0.0;
          for (int a = 0; a < k; ++a)
            for (int e = 0; e < k; ++e) pen += bc[a] * P[a + static_cast<size_t>(e) * k] * bc[e];
          D += rss + pen;
          if (full) rssv[first[g] + c] = rss;
          if (gradient) {
            quad[0] += quadratic(k, Rd, bc);
            for (int j = 0; j < q; ++j) quad[1 + j] += quadratic(k, N0 + j * kk, bc);
          }
        }
      }
    }
    const double p = nobs - nulldim;
    const double logdetH = logdetA + logdetK;
    const double logdetS = (k - nulldim) * std::log(lmu) + ldR + static_cast<double>(N) * logdetP;
    const double reml = ok && p > 0 && D > 0
                            ? p * (1.0 + std::log(2.0 * M_PI * D / p)) + logdetH - logdetS
                            : NA_REAL;
    // ML integrates the deviations and the mean's penalized part only, the
    // mean's null space held at its estimate: its system is H with the
    // null-space rows and columns struck out, whose determinant is
    // |H| |U0'K U0| (the fixed block of H^-1 is U0'K U0, K = (M +
    // lambda_mu R)^-1 the mean's block), and sigma^2 is profiled over all n.
    std::vector<double> K(kk), Z(static_cast<size_t>(k) * std::max(nulldim, 1)),
        CU(static_cast<size_t>(std::max(nulldim, 1)) * std::max(nulldim, 1));
    double logdetC = 0.0;
    if (ok && (ml || full || gradient)) {
      chol_inverse(k, KU.data(), K.data());
      if (nulldim > 0) {
        // Z = K U0, C = U0'K U0.
        gemm("N", "N", k, nulldim, k, 1.0, K.data(), k, U0, k, 0.0, Z.data(), k);
        gemm("T", "N", nulldim, nulldim, k, 1.0, U0, k, Z.data(), k, 0.0, CU.data(), nulldim);
        logdetC = cholesky(nulldim, CU.data());
        if (!std::isfinite(logdetC)) ok = false;
      }
    }
    const double mlv = ok && nobs > 0 && D > 0
                           ? nobs * (1.0 + std::log(2.0 * M_PI * D / nobs)) + logdetH + logdetC - logdetS
                           : NA_REAL;
    const double value = ml ? mlv : reml;
    if (what == 0) return Rf_ScalarReal(ok ? value : NA_REAL);

    if (gradient) {
      // The derivatives in rho_j = log lambda_j. D is minimized over the
      // coefficients, so dD/drho_j = lambda_j theta'S_j theta (S_j the part
      // of S_lambda that lambda_j multiplies); d log|H|/drho_j = lambda_j
      // tr(H^-1 S_j), with the mean's block of H^-1 K and curve c's
      // A_c^-1 + W_c K W_c' (W_c = A_c^-1 S_c); d log|S_lambda|_+/drho_j is
      // k - nulldim for the mean and N lambda_j tr(P^-1 S_j) for the
      // deviations' parts. For ML, |H| |U0'K U0| = |H_rr| has derivative
      // lambda_j tr(H_rr^-1 S_j), H_rr^-1 = (H^-1)_rr - E C^-1 E' with E the
      // columns of H^-1 on the mean's null space: K U0 on the mean's block,
      // -W_c K U0 on curve c's.
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
      SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(names, 0, Rf_mkChar("value"));
      SET_STRING_ELT(names, 1, Rf_mkChar("gradient"));
      Rf_setAttrib(out, R_NamesSymbol, names);
      SET_VECTOR_ELT(out, 0, Rf_ScalarReal(ok ? value : NA_REAL));
      SEXP sg = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, 2 + q));
      double* gr = REAL(sg);
      if (!ok || !(D > 0)) {
        for (int j = 0; j < 2 + q; ++j) gr[j] = NA_REAL;
        UNPROTECT(2);
        return out;
      }
      const double scale = (ml ? nobs : p) / D;
      // tr(H^-1 S_j) / lambda_j for each part, and the ML correction.
      std::vector<double> tr(2 + q, 0.0), corr(2 + q, 0.0);
      tr[0] = trace_product(k, K.data(), R);
      std::vector<double> Pinv(kk), Ainv(kk), WK(kk), Sig(kk), Zc, ZC, tmpc;
      chol_inverse(k, PU.data(), Pinv.data());
      if (ml && nulldim > 0) {
        Zc.resize(static_cast<size_t>(k) * nulldim);
        ZC.resize(static_cast<size_t>(k) * nulldim);
        tmpc.resize(static_cast<size_t>(k) * nulldim);
        // ZC = Z C^-1; the mean's correction tr(C^-1 Z'R Z) = tr(R Z C^-1 Z').
        for (int a = 0; a < k; ++a)
          for (int f = 0; f < nulldim; ++f) ZC[f + static_cast<size_t>(a) * nulldim] = Z[a + static_cast<size_t>(f) * k];
        chol_solve(nulldim, CU.data(), k, ZC.data());  // C^-1 Z', nulldim x k
        std::vector<double> ZCZ(kk);
        gemm("N", "N", k, k, nulldim, 1.0, Z.data(), k, ZC.data(), nulldim, 0.0, ZCZ.data(), k);
        corr[0] = trace_product(k, ZCZ.data(), R);
      }
      for (size_t g = 0; g < G; ++g) {
        if (interrupted()) break;
        const Group& grp = groups[g];
        const double* S = Sg.data() + g * kk;
        chol_inverse(k, AU.data() + g * kk, Ainv.data());
        gemm("N", "N", k, k, k, 1.0, Ainv.data(), k, S, k, 0.0, W.data(), k);
        gemm("N", "N", k, k, k, 1.0, W.data(), k, K.data(), k, 0.0, WK.data(), k);
        Sig = Ainv;
        gemm("N", "T", k, k, k, 1.0, WK.data(), k, W.data(), k, 1.0, Sig.data(), k);
        tr[1] += grp.n * trace_product(k, Sig.data(), Rd);
        for (int j = 0; j < q; ++j) tr[2 + j] += grp.n * trace_product(k, Sig.data(), N0 + j * kk);
        if (ml && nulldim > 0) {
          // Zc = W Z (the sign drops out of E C^-1 E'); Zc C^-1 Zc'.
          gemm("N", "N", k, nulldim, k, 1.0, W.data(), k, Z.data(), k, 0.0, Zc.data(), k);
          for (int a = 0; a < k; ++a)
            for (int f = 0; f < nulldim; ++f) tmpc[f + static_cast<size_t>(a) * nulldim] = Zc[a + static_cast<size_t>(f) * k];
          chol_solve(nulldim, CU.data(), k, tmpc.data());
          std::vector<double> E(kk);
          gemm("N", "N", k, k, nulldim, 1.0, Zc.data(), k, tmpc.data(), nulldim, 0.0, E.data(), k);
          corr[1] += grp.n * trace_product(k, E.data(), Rd);
          for (int j = 0; j < q; ++j) corr[2 + j] += grp.n * trace_product(k, E.data(), N0 + j * kk);
        }
      }
      double betaRbeta = 0.0;
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) betaRbeta += beta[a] * R[a + static_cast<size_t>(b) * k] * beta[b];
      gr[0] = lmu * (scale * betaRbeta + tr[0] - corr[0]) - (k - nulldim);
      const double Nd = static_cast<double>(N);
      gr[1] = ld * (scale * quad[0] + tr[1] - corr[1] - Nd * trace_product(k, Pinv.data(), Rd));
      for (int j = 0; j < q; ++j) {
        const double lj = REAL(lambda)[2 + j];
        gr[2 + j] = lj * (scale * quad[1 + j] + tr[2 + j] - corr[2 + j] -
                          Nd * trace_product(k, Pinv.data(), N0 + j * kk));
      }
      UNPROTECT(2);
      return out;
    }

    const char* names[] = {"reml", "ok", "deviance", "nobs", "beta", "b", "rss", "K", "Ainv",
                           "G", "Pinv", "df", "df_mean", "ml", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(reml));
    SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(ok));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(ok ? D : NA_REAL));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(nobs));
    SET_VECTOR_ELT(out, 13, Rf_ScalarReal(mlv));
    if (!ok) {
      UNPROTECT(1);
      return out;
    }
    SEXP sb = SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, k));
    std::copy(beta.begin(), beta.end(), REAL(sb));
    SEXP sB = SET_VECTOR_ELT(out, 5, Rf_allocMatrix(REALSXP, k, static_cast<int>(N)));
    std::copy(B.begin(), B.end(), REAL(sB));
    SEXP sr = SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, N));
    std::copy(rssv.begin(), rssv.end(), REAL(sr));
    SEXP sK = SET_VECTOR_ELT(out, 7, Rf_allocMatrix(REALSXP, k, k));
    std::copy(K.begin(), K.end(), REAL(sK));
    const double* Kp = REAL(sK);
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dims)[0] = k;
    INTEGER(dims)[1] = k;
    INTEGER(dims)[2] = static_cast<int>(G);
    SEXP sA = SET_VECTOR_ELT(out, 8, Rf_allocArray(REALSXP, dims));
    SEXP sG = SET_VECTOR_ELT(out, 9, Rf_allocArray(REALSXP, dims));
    SEXP sP = SET_VECTOR_ELT(out, 10, Rf_allocMatrix(REALSXP, k, k));
    chol_inverse(k, PU.data(), REAL(sP));
    // tr(H^-1 S_lambda) = lambda_mu tr(K R) + sum_c [tr(A_c^-1 P) + tr(K S A^-1 P A^-1 S)]:
    // the posterior covariance of b_c is A^-1 + W K W' (W = A^-1 S), in
    // units of sigma^2.
    double trKR = 0.0;
    for (size_t i = 0; i < kk; ++i) trKR += Kp[i] * R[i];  // both symmetric
    double penalized = lmu * trKR;
    std::vector<double> WK(kk), WKW(kk);
    for (size_t g = 0; g < G; ++g) {
      const Group& gr = groups[g];
      const double* S = Sg.data() + g * kk;
      double* Ainv = REAL(sA) + g * kk;
      double* Gg = REAL(sG) + g * kk;
      chol_inverse(k, AU.data() + g * kk, Ainv);
      // G = A^-1 P; W = A^-1 S = I - G.
      gemm("N", "N", k, k, k, 1.0, Ainv, k, P.data(), k, 0.0, Gg, k);
      gemm("N", "N", k, k, k, 1.0, Ainv, k, S, k, 0.0, W.data(), k);
      gemm("N", "N", k, k, k, 1.0, W.data(), k, Kp, k, 0.0, WK.data(), k);
      gemm("N", "T", k, k, k, 1.0, WK.data(), k, W.data(), k, 0.0, WKW.data(), k);
      double t = 0.0;
      for (int a = 0; a < k; ++a) t += Gg[a + static_cast<size_t>(a) * k];
      for (size_t i = 0; i < kk; ++i) t += WKW[i] * P[i];
      penalized += gr.n * t;
    }
    SET_VECTOR_ELT(out, 11, Rf_ScalarReal(static_cast<double>(k) * (N + 1) - penalized));
    SET_VECTOR_ELT(out, 12, Rf_ScalarReal(k - lmu * trKR));
    UNPROTECT(2);
    return out;
  }, "the population model");
}
