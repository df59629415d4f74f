// The positive-curve smoother from one fit per lambda: the R package's own
// compiled code beside the library (R/positive.R calls it). For every group
// of curves that share their sampling points, every curve and every lambda it
// computes the full fit, the pieces of the Laplace REML criterion and, from
// the full fit alone, the approximate leave-one-out predictions.
//
// Every family here minimizes, per curve with basis rows Phi (m x k) and
// penalty R (k x k),
//   Q(c) = sum_i l_i(eta_i) + (lambda / 2) c'Rc,   eta = Phi c,  mu = exp(eta),
// with the point terms
//   least squares (family 0):  l_i = (y_i - mu_i)^2 / 2,
//   Poisson (family 1):        l_i = mu_i - y_i eta_i + log(y_i!),
//   Gamma (family 2):          l_i = y_i / mu_i + eta_i - log y_i.
// Least squares is half the library's objective S(c) = lambda c'Rc +
// sum (y - mu)^2, and its fits are the library's own (nlcoefest_); the
// Poisson and Gamma terms are half the deviance (up to terms free of c), so
// Q is the penalized deviance D + lambda c'Rc halved, and those fits are
// penalized iteratively reweighted least squares, here in its full Newton
// form. With a_i = dl_i/deta and b_i = d2l_i/deta2,
//   gradient  g = Phi'a + lambda R c,   Hessian  H = Phi' diag(b) Phi + lambda R,
//   least squares: a = -(y - mu) mu,  b = mu (2 mu - y),
//   Poisson:       a = mu - y,        b = mu,
//   Gamma:         a = 1 - y / mu,    b = y / mu.
// The Poisson and Gamma terms are convex in eta, so Q is convex and Newton's
// method with step halving on Q reaches its minimum from any start.
//
// Approximate leave-one-out. At the full fit g = 0. Without point i the
// objective's gradient there is -a_i phi_i and its Hessian H - b_i phi_i
// phi_i', a rank-one change, so one Newton step from the full fit gives
//   eta_-i = eta_i + a_i h_i / (1 - b_i h_i),   h_i = phi_i' H^-1 phi_i
// (Sherman-Morrison): every left-out prediction of a curve from the one
// Cholesky factor of H. The reduced Hessian is positive definite exactly when
// b_i h_i < 1. The guard: where 1 - b_i h_i < kPivot, or the step moves eta
// by more than the caller's limit (the one step is then not to be trusted),
// the point is refitted: by the library's nlyhati_ for least squares, by the
// Newton iteration below (from the full fit) for the other families. The
// error at a left-out point is the squared error (y_i - exp(eta_-i))^2 for
// least squares and the deviance 2 (l_i(eta_-i) - l_i(log y_i)) otherwise.
//
// Least squares where the library's Newton iteration fails (a singular
// system on its way) gets the same minimum by the Newton iteration here,
// from the log-linear start (counted as rescued), and so does a left-out
// refit the library could not make.
//
// Laplace REML. The caller forms the criterion from, per curve, the minimum
// sum_i l_i, the penalty c'Rc and log det H at the fit (see R/positive.R).
//
// Interrupts are polled between curves; a failure becomes an R error once
// the scratch is released.
// groups.h first: it sets the R headers' options (R_NO_REMAP, USE_FC_LEN_T).
#include "groups.h"

#include <Rmath.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvorn.h"
#include "positive_update.h"

namespace {

using kalvorn_r::guarded;
using kalvorn_r::interrupted;
using kalvorn_r::named;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The reduced Hessian is treated as singular below this pivot of the
// rank-one update (relative to 1).
constexpr double kPivot = 1e-6;
// The largest |eta| a Newton iterate may reach: exp of more overflows.
constexpr double kEtaMax = 700.0;

// Cholesky factor L (lower, column-major k x k) of A in place; false when A
// is not numerically positive definite.
bool cholesky(double* a, int k) {
  for (int j = 0; j < k; ++j) {
    double d = a[j + j * k];
    for (int l = 0; l < j; ++l) d -= a[j + l * k] * a[j + l * k];
    if (!(d > 0) || !std::isfinite(d)) return false;
    d = std::sqrt(d);
    a[j + j * k] = d;
    for (int i = j + 1; i < k; ++i) {
      double s = a[i + j * k];
      for (int l = 0; l < j; ++l) s -= a[i + l * k] * a[j + l * k];
      a[i + j * k] = s / d;
    }
  }
  return true;
}

// Solves L L' x = b in place.
void chol_solve(const double* L, int k, double* b) {
  for (int i = 0; i < k; ++i) {
    double s = b[i];
    for (int l = 0; l < i; ++l) s -= L[i + l * k] * b[l];
    b[i] = s / L[i + i * k];
  }
  for (int i = k - 1; i >= 0; --i) {
    double s = b[i];
    for (int l = i + 1; l < k; ++l) s -= L[l + i * k] * b[l];
    b[i] = s / L[i + i * k];
  }
}

// ||L^-1 v||^2 = v' (L L')^-1 v, with scratch w.
double chol_quad(const double* L, int k, const double* v, double* w) {
  double q = 0;
  for (int i = 0; i < k; ++i) {
    double s = v[i];
    for (int l = 0; l < i; ++l) s -= L[i + l * k] * w[l];
    w[i] = s / L[i + i * k];
    q += w[i] * w[i];
  }
  return q;
}

// One point's term l, and its derivatives a and b in eta.
struct Term {
  double l, a, b;
};

Term term(int family, double y, double eta) {
  const double mu = std::exp(eta);
  switch (family) {
    case 0: {
      const double r = y - mu;
      return Term{0.5 * r * r, -r * mu, mu * (2 * mu - y)};
    }
    case 1:
      return Term{mu - y * eta + std::lgamma(y + 1), mu - y, mu};
    default: {
      const double q = y / mu;
      return Term{q + eta - std::log(y), 1 - q, q};
    }
  }
}

// The error at a left-out point with prediction eta.
double left_out_error(int family, double y, double eta) {
  const double mu = std::exp(eta);
  switch (family) {
    case 0:
      return (y - mu) * (y - mu);
    case 1:
      return 2 * ((y > 0 ? y * std::log(y / mu) : 0) - (y - mu));
    default:
      return 2 * (-std::log(y / mu) + (y - mu) / mu);
  }
}

struct Curve {
  int m = 0, k = 0;
  const double* y = nullptr;    // m values
  const double* phi = nullptr;  // m x k basis rows
  int skip = -1;                // a point left out of the objective, or -1
};

struct Scratch {
  std::vector<double> H, g, d, c, eta, trial, w;
  explicit Scratch(int m, int k)
      : H(static_cast<size_t>(k) * k), g(k), d(k), c(k), eta(m), trial(m), w(k) {}
};

void linear(const Curve& cv, const double* c, double* eta) {
  for (int i = 0; i < cv.m; ++i) {
    double s = 0;
    for (int l = 0; l < cv.k; ++l) s += cv.phi[i + l * cv.m] * c[l];
    eta[i] = s;
  }
}

// Q(c) with eta = Phi c already formed; +Inf when some eta leaves the range.
double objective(const Curve& cv, int family, const double* R, double lambda, const double* c,
                 const double* eta) {
  double q = 0;
  for (int i = 0; i < cv.m; ++i) {
    if (i == cv.skip) continue;
    if (!(std::fabs(eta[i]) <= kEtaMax)) return HUGE_VAL;
    q += term(family, cv.y[i], eta[i]).l;
  }
  double p = 0;
  for (int j = 0; j < cv.k; ++j)
    for (int l = 0; l < cv.k; ++l) p += c[j] * R[j + l * cv.k] * c[l];
  return q + 0.5 * lambda * p;
}

// Gradient and Hessian of Q at c (eta = Phi c); the Hessian's Cholesky
// factor is left in H when factor is true (returns false if it fails).
bool derivatives(const Curve& cv, int family, const double* R, double lambda, const double* c,
                 const double* eta, Scratch& s, bool factor, bool gauss_newton = false) {
  const int k = cv.k, m = cv.m;
  for (int j = 0; j < k; ++j) {
    double r = 0;
    for (int l = 0; l < k; ++l) r += R[j + l * k] * c[l];
    s.g[j] = lambda * r;
  }
  for (int j = 0; j < k * k; ++j) s.H[j] = lambda * R[j];
  for (int i = 0; i < m; ++i) {
    if (i == cv.skip) continue;
    Term t = term(family, cv.y[i], eta[i]);
    if (gauss_newton) {
      const double mu = std::exp(eta[i]);
      t.b = mu * mu;
    }
    for (int j = 0; j < k; ++j) {
      const double pj = cv.phi[i + j * m];
      s.g[j] += t.a * pj;
      const double bp = t.b * pj;
      for (int l = j; l < k; ++l) s.H[l + j * k] += bp * cv.phi[i + l * m];
    }
  }
  for (int j = 0; j < k; ++j)
    for (int l = j + 1; l < k; ++l) s.H[j + l * k] = s.H[l + j * k];
  return !factor || cholesky(s.H.data(), k);
}

// Newton's method with step halving on Q, from c (overwritten with the
// minimum). Status 0 converged (||d|| / (||c|| + 1) < tol), 1 singular
// Hessian or no descent, 2 iteration limit.
int newton(const Curve& cv, int family, const double* R, double lambda, double tol, int maxit,
           double* c, Scratch& s) {
  const int k = cv.k;
  linear(cv, c, s.eta.data());
  double q = objective(cv, family, R, lambda, c, s.eta.data());
  if (!std::isfinite(q)) return 1;
  for (int it = 0; it <= maxit; ++it) {
    // Least squares away from its minimum can have an indefinite Hessian:
    // then the Gauss-Newton matrix (b = mu^2), positive definite, gives a
    // descent direction instead.
    if (!derivatives(cv, family, R, lambda, c, s.eta.data(), s, true) &&
        (family != 0 || !derivatives(cv, family, R, lambda, c, s.eta.data(), s, true, true)))
      return 1;
    for (int j = 0; j < k; ++j) s.d[j] = -s.g[j];
    chol_solve(s.H.data(), k, s.d.data());
    double dn = 0, cn = 0;
    for (int j = 0; j < k; ++j) {
      dn += s.d[j] * s.d[j];
      cn += c[j] * c[j];
    }
    // Step halving, the trial's eta in its own scratch.
    std::vector<double>& trial = s.trial;
    double t = 1;
    double qn = HUGE_VAL;
    for (int half = 0; half < 40; ++half, t *= 0.5) {
      for (int j = 0; j < k; ++j) s.c[j] = c[j] + t * s.d[j];
      linear(cv, s.c.data(), trial.data());
      qn = objective(cv, family, R, lambda, s.c.data(), trial.data());
      if (qn <= q + 1e-12 * std::fabs(q)) break;
    }
    if (!(qn <= q + 1e-12 * std::fabs(q))) {
      // No step lowers Q: at the minimum to rounding, if the step is tiny.
      return std::sqrt(dn) / (std::sqrt(cn) + 1) < 1e3 * tol ? 0 : 1;
    }
    std::memcpy(c, s.c.data(), sizeof(double) * k);
    std::memcpy(s.eta.data(), trial.data(), sizeof(double) * cv.m);
    q = qn;
    if (t * std::sqrt(dn) / (std::sqrt(cn) + 1) < tol) return 0;
  }
  return 2;
}

// The starting coefficients of a Poisson or Gamma fit: one penalized least
// squares step on the working response z = log(max(y, y_floor)), the start
// of iteratively reweighted least squares, with weights 1.
bool glm_start(const Curve& cv, const double* R, double lambda, double* c, Scratch& s) {
  const int k = cv.k, m = cv.m;
  double mean = 0;
  int n = 0;
  for (int i = 0; i < m; ++i)
    if (i != cv.skip) {
      mean += cv.y[i];
      ++n;
    }
  mean /= n;
  const double floor = mean / 10;
  for (int j = 0; j < k * k; ++j) s.H[j] = lambda * R[j];
  for (int j = 0; j < k; ++j) s.d[j] = 0;
  for (int i = 0; i < m; ++i) {
    if (i == cv.skip) continue;
    const double z = std::log(cv.y[i] > floor ? cv.y[i] : floor);
    for (int j = 0; j < k; ++j) {
      const double pj = cv.phi[i + j * m];
      s.d[j] += pj * z;
      for (int l = 0; l < k; ++l) s.H[l + j * k] += pj * cv.phi[i + l * m];
    }
  }
  // A small ridge keeps the start defined where the basis rows leave a
  // direction unseen at lambda = 0; Newton's method then takes over.
  double tr = 0;
  for (int j = 0; j < k; ++j) tr += s.H[j + j * k];
  for (int j = 0; j < k; ++j) s.H[j + j * k] += 1e-8 * tr / k;
  if (!cholesky(s.H.data(), k)) return false;
  chol_solve(s.H.data(), k, s.d.data());
  std::memcpy(c, s.d.data(), sizeof(double) * k);
  return true;
}

int scalar_int(SEXP list, const char* name) {
  SEXP x = named(list, name);
  if (!(Rf_isInteger(x) || Rf_isLogical(x)) || Rf_xlength(x) != 1)
    throw std::invalid_argument(std::string(name) + " must be one integer");
  return INTEGER(x)[0];
}

double scalar_real(SEXP list, const char* name) {
  SEXP x = named(list, name);
  if (!Rf_isReal(x) || Rf_xlength(x) != 1)
    throw std::invalid_argument(std::string(name) + " must be one number");
  return REAL(x)[0];
}

}  // namespace

extern "C" SEXP kalvorn_positive_update(SEXP groups, SEXP penalty, SEXP penfact, SEXP lambda,
                                        SEXP settings) {
  return guarded([&]() -> SEXP {
    if (!Rf_isReal(penalty) || !Rf_isMatrix(penalty) || Rf_nrows(penalty) != Rf_ncols(penalty))
      throw std::invalid_argument("the penalty must be a square double matrix");
    const int k = Rf_nrows(penalty);
    const double* R = REAL(penalty);
    if (!Rf_isReal(penfact) || !Rf_isMatrix(penfact) || Rf_nrows(penfact) != k + 1)
      throw std::invalid_argument("the factored penalty must be a (k + 1)-row double matrix");
    const int q = Rf_ncols(penfact);
    if (!Rf_isReal(lambda)) throw std::invalid_argument("lambda must be double");
    const int nl = static_cast<int>(Rf_xlength(lambda));
    const int family = scalar_int(settings, "family");
    const int loo = scalar_int(settings, "loo");
    const int with_coef = scalar_int(settings, "coef");
    const int maxit = scalar_int(settings, "maxit");
    const double tol = scalar_real(settings, "tol");
    const double limit = scalar_real(settings, "limit");
    SEXP step = named(settings, "step");
    if (TYPEOF(step) != RAWSXP || Rf_xlength(step) < 1)
      throw std::invalid_argument("step must be a raw letter");
    const char letter = static_cast<char>(RAW(step)[0]);
    if (family < 0 || family > 2) throw std::invalid_argument("unknown family");
    if (!Rf_isNewList(groups)) throw std::invalid_argument("the groups must be a list");
    const R_xlen_t G = Rf_xlength(groups);

    const char* part_names[] = {"status", "loo", "guarded", "failed", "nll", "pen",
                                "logdet", "df", "coef", "rescued", ""};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, G));
    bool stop = false;
    for (R_xlen_t gi = 0; gi < G && !stop; ++gi) {
      SEXP el = VECTOR_ELT(groups, gi);
      SEXP ys = named(el, "y");
      SEXP ps = named(el, "phi");
      if (!Rf_isReal(ys) || !Rf_isReal(ps) || !Rf_isMatrix(ys) || !Rf_isMatrix(ps))
        throw std::invalid_argument("each group's curves and basis rows must be double matrices");
      const int m = Rf_nrows(ps);
      const int n = Rf_ncols(ys);
      if (Rf_ncols(ps) != k || Rf_nrows(ys) != m)
        throw std::invalid_argument("a group's basis rows must be m x k and its curves m x n");
      std::vector<int> lo;
      if (loo) {
        SEXP los = named(el, "lo");
        if (!Rf_isInteger(los)) throw std::invalid_argument("lo must be integer");
        for (R_xlen_t i = 0; i < Rf_xlength(los); ++i) {
          const int p = INTEGER(los)[i];
          if (p < 1 || p > m) throw std::invalid_argument("lo out of range");
          lo.push_back(p - 1);
        }
      }
      const double* Y = REAL(ys);
      const double* P = REAL(ps);
      SEXP res = PROTECT(Rf_mkNamed(VECSXP, part_names));
      SET_VECTOR_ELT(out, gi, res);
      UNPROTECT(1);
      auto mat = [&](int idx, SEXPTYPE type, R_xlen_t rows, R_xlen_t cols) {
        SEXP x = Rf_allocMatrix(type, static_cast<int>(rows), static_cast<int>(cols));
        SET_VECTOR_ELT(res, idx, x);
        return x;
      };
      int* status = INTEGER(mat(0, INTSXP, n, nl));
      double* loov = REAL(mat(1, REALSXP, n, nl));
      int* guard = INTEGER(mat(2, INTSXP, n, nl));
      int* lofail = INTEGER(mat(3, INTSXP, n, nl));
      double* nll = REAL(mat(4, REALSXP, n, nl));
      double* pen = REAL(mat(5, REALSXP, n, nl));
      double* logdet = REAL(mat(6, REALSXP, n, nl));
      double* df = REAL(mat(7, REALSXP, n, nl));
      int* rescued = INTEGER(mat(9, INTSXP, n, nl));
      double* coefs = with_coef ? REAL(mat(8, REALSXP, static_cast<R_xlen_t>(k) * n, nl)) : nullptr;
      const R_xlen_t cells = static_cast<R_xlen_t>(n) * nl;
      for (R_xlen_t x = 0; x < cells; ++x) {
        status[x] = NA_INTEGER;
        guard[x] = 0;
        lofail[x] = 0;
        rescued[x] = 0;
        loov[x] = nll[x] = pen[x] = logdet[x] = df[x] = kNaN;
      }
      if (coefs)
        for (R_xlen_t x = 0; x < cells * k; ++x) coefs[x] = kNaN;

      Scratch s(m, k);
      Scratch s2(m, k);
      std::vector<double> lib_coef(static_cast<size_t>(k) * n);
      std::vector<int> lib_status(n);
      std::vector<double> c(k), c2(k), v(k), hinvr(static_cast<size_t>(k) * k);
      for (int li = 0; li < nl && !stop; ++li) {
        const double lam = REAL(lambda)[li];
        if (family == 0) {
          // The library's fits of the group's curves at lambda.
          nlcoefest_(Y, P, &n, &k, &q, &m, &lam, R, REAL(penfact), &tol, &maxit,
                     lib_status.data(), lib_coef.data(), &letter);
          if (interrupted()) {
            stop = true;
            break;
          }
        }
        for (int j = 0; j < n; ++j) {
          if (interrupted()) {
            stop = true;
            break;
          }
          const R_xlen_t cell = j + static_cast<R_xlen_t>(li) * n;
          Curve cv{m, k, Y + static_cast<R_xlen_t>(j) * m, P, -1};
          int st;
          if (family == 0) {
            st = lib_status[j];
            std::memcpy(c.data(), lib_coef.data() + static_cast<size_t>(j) * k, sizeof(double) * k);
            if (st != 0) {
              // Where the library's Newton iteration fails (a singular system
              // on the way), the same minimum by Newton's method with step
              // halving from the log-linear start; counted as rescued.
              std::vector<double> keep(c);
              const int st2 = glm_start(cv, R, lam, c.data(), s)
                                  ? newton(cv, 0, R, lam, tol, maxit, c.data(), s) : 1;
              if (st2 == 0) {
                st = 0;
                rescued[cell] = 1;
              } else {
                c = keep;
              }
            }
          } else {
            st = glm_start(cv, R, lam, c.data(), s) ? newton(cv, family, R, lam, tol, maxit, c.data(), s)
                                                    : 1;
          }
          status[cell] = st;
          if (coefs)
            std::memcpy(coefs + cell * k, c.data(), sizeof(double) * k);
          if (st != 0) continue;
          // The fit's pieces: sum of point terms, c'Rc, log det H, df.
          linear(cv, c.data(), s.eta.data());
          double l = 0;
          for (int i = 0; i < m; ++i) l += term(family, cv.y[i], s.eta[i]).l;
          double p = 0;
          for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b) p += c[a] * R[a + b * k] * c[b];
          nll[cell] = l;
          pen[cell] = p;
          if (!derivatives(cv, family, R, lam, c.data(), s.eta.data(), s, true)) {
            // A fit the library calls converged whose exact Hessian is not
            // positive definite: no Laplace approximation, no one-step
            // left-out fits (every point goes to the guard).
            logdet[cell] = kNaN;
          } else {
            double ld = 0;
            for (int a = 0; a < k; ++a) ld += std::log(s.H[a + a * k]);
            logdet[cell] = 2 * ld;
            // df = k - lambda tr(F^-1 R), F = Phi' diag(w) Phi + lambda R with
            // the Fisher weights w (mu for Poisson, where F = H; 1 for Gamma),
            // from the columns of F^-1 R.
            const double* F = s.H.data();
            if (family == 2) {
              for (int a = 0; a < k * k; ++a) s2.H[a] = lam * R[a];
              for (int i = 0; i < m; ++i)
                for (int a = 0; a < k; ++a)
                  for (int b = a; b < k; ++b) s2.H[b + a * k] += P[i + a * m] * P[i + b * m];
              for (int a = 0; a < k; ++a)
                for (int b = a + 1; b < k; ++b) s2.H[a + b * k] = s2.H[b + a * k];
              F = cholesky(s2.H.data(), k) ? s2.H.data() : nullptr;
            }
            if (F) {
              std::memcpy(hinvr.data(), R, sizeof(double) * k * k);
              double tr = 0;
              for (int b = 0; b < k; ++b) {
                chol_solve(F, k, hinvr.data() + static_cast<size_t>(b) * k);
                tr += hinvr[b + static_cast<size_t>(b) * k];
              }
              df[cell] = k - lam * tr;
            }
          }
          const bool factored = std::isfinite(logdet[cell]);
          if (!loo || lo.empty()) continue;
          double err = 0;
          int bad = 0;
          for (int i : lo) {
            const Term t = term(family, cv.y[i], s.eta[i]);
            double eta_i = kNaN;
            bool trust = false;
            if (factored) {
              for (int a = 0; a < k; ++a) v[a] = P[i + a * m];
              const double h = chol_quad(s.H.data(), k, v.data(), s.w.data());
              const double piv = 1 - t.b * h;
              if (piv >= kPivot) {
                const double move = t.a * h / piv;
                if (std::fabs(move) <= limit) {
                  eta_i = s.eta[i] + move;
                  trust = true;
                }
              }
            }
            if (!trust) {
              ++guard[cell];
              if (family == 0) {
                // The library's left-out Newton refit of this curve.
                int one = 1, ileft = i + 1, st2 = 0;
                double yhat = kNaN;
                nlyhati_(cv.y, P, &one, &k, &q, &m, &lam, R, &ileft, REAL(penfact), &tol, &maxit,
                         &st2, &yhat, &letter);
                if (st2 == 0 && yhat > 0 && std::isfinite(yhat)) eta_i = std::log(yhat);
                else if (st2 == 0 && std::isfinite(yhat)) {
                  // A prediction the library makes is exp of something:
                  // a zero is an underflow; its error is y^2.
                  err += cv.y[i] * cv.y[i];
                  continue;
                } else {
                  // The library's refit failed: Newton's method with step
                  // halving from the full fit, on the points kept.
                  Curve red = cv;
                  red.skip = i;
                  std::memcpy(c2.data(), c.data(), sizeof(double) * k);
                  if (newton(red, 0, R, lam, tol, maxit, c2.data(), s2) == 0) {
                    double e = 0;
                    for (int a = 0; a < k; ++a) e += P[i + a * m] * c2[a];
                    eta_i = e;
                  }
                }
              } else {
                Curve red = cv;
                red.skip = i;
                std::memcpy(c2.data(), c.data(), sizeof(double) * k);
                const int st2 = newton(red, family, R, lam, tol, maxit, c2.data(), s2);
                if (st2 == 0) {
                  double e = 0;
                  for (int a = 0; a < k; ++a) e += P[i + a * m] * c2[a];
                  eta_i = e;
                }
              }
            }
            if (!std::isfinite(eta_i)) {
              ++bad;
              continue;
            }
            err += left_out_error(family, cv.y[i], eta_i);
          }
          lofail[cell] = bad;
          if (bad == 0) loov[cell] = err / static_cast<double>(lo.size());
        }
        if (interrupted()) stop = true;
      }
    }
    UNPROTECT(1);
    return out;
  }, "the positive-curve update");
}
