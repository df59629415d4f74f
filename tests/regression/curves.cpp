/*
 * Builds small function-on-function regression problems with known coefficients, computes
 * reference answers straight from the curves, and wraps the routines under test so that a problem
 * can be passed in one argument. make draws everything from one seeded generator and fills both
 * the curves (design, y) and the inner-product arrays. gram, moments and residual_norm read only
 * the curves and their weights, while the wrappers at the end pass only the inner-product arrays,
 * penalties and weights, so agreement between the two sides is a real check. Arrays are
 * column-major with the observation or row index running fastest, except that design and y keep
 * one contiguous slice per observation.
 */
#include "regression/curves.h"

#include <cmath>
#include <limits>

#include "kalvorn.h"

namespace curves {

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kUnused = std::numeric_limits<double>::quiet_NaN();
// Both grid sizes must stay odd: Simpson's rule needs an even number of intervals, here 60 and 40.
constexpr int kResponsePoints = 61;
constexpr int kPredictorPoints = 41;
// Three entries in each table, so q may not exceed 3. The products r * s are 6, 12 and 2 unknowns
// per surface.
const int kRows[3] = {2, 3, 1};
const int kCols[3] = {3, 4, 2};

// Deterministic numbers in [-1, 1), the same on every platform.
class Random {
 public:
  // Unsigned arithmetic wraps modulo 2^64, which is what keeps the sequence identical everywhere.
  // Seed 0 is usable and starts from state 1.
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits fit a double exactly. Scaling by 2^-52 gives [0, 2), and the shift by 1
    // gives [-1, 1) with 1 itself unreachable.
    return static_cast<double>(state_ >> 11) * 0x1.0p-52 - 1.0;
  }

 private:
  std::uint64_t state_;
};

// Composite Simpson weights on [0, 1]. For npts = 5, h is 0.25 and the weights are 1/12, 4/12,
// 2/12, 4/12, 1/12, which sum to 1. npts must be odd and at least 3.
std::vector<double> simpson(int npts) {
  const double h = 1.0 / (npts - 1);
  std::vector<double> w(npts);
  for (int j = 0; j < npts; ++j)
    w[j] = h / 3.0 * (j == 0 || j == npts - 1 ? 1.0 : (j % 2 == 1 ? 4.0 : 2.0));
  return w;
}

double grid(int j, int npts) { return static_cast<double>(j) / (npts - 1); }

double phi(int a, double t) { return std::cos(a * kPi * t); }
// Response-side basis of surface k: sines for k = 0, bumps centred at 0.15, 0.5 and 0.85 for k =
// 1, and a single parabola for k = 2, which ignores u because that surface has one row.
double theta(int k, int u, double t) {
  if (k == 0) return std::sin((u + 1) * kPi * t);
  if (k == 2) return 1.0 + t * t;
  const double c = 0.15 + 0.35 * u;
  return std::exp(-(t - c) * (t - c) / 0.08);
}
// Predictor-side basis: cosines, powers of 2s - 1, or sines. For v = 0 the power is 1 even at s =
// 0.5, where the base is zero.
double psi(int k, int v, double s) {
  if (k == 2) return std::sin((v + 1) * kPi * s);
  return k == 0 ? std::cos(v * kPi * s) : std::pow(2.0 * s - 1.0, v);
}

// A symmetric positive definite d x d matrix in the leading part of a
// ld x ld slice.
void spd(Random& rng, int d, int ld, double* slice) {
  // The slice receives G G' / d + 0.1 I, so no eigenvalue falls below 0.1 apart from rounding.
  // Each call takes d * d draws from the generator, and entries outside the leading d x d part
  // keep what they held.
  std::vector<double> g(static_cast<std::size_t>(d) * d);
  for (double& e : g) e = rng.next();
  for (int c = 0; c < d; ++c)
    for (int r = 0; r < d; ++r) {
      double s = r == c ? 0.1 : 0.0;
      for (int j = 0; j < d; ++j) s += g[r + j * d] * g[c + j * d] / d;
      slice[r + c * ld] = s;
    }
}

// Never empty, so that every argument is a valid address.
template <class T>
std::vector<T> sized(std::size_t n, T value) {
  return std::vector<T>(n > 0 ? n : 1, value);
}

}  // namespace

// First unknown of surface k; the intercept takes the first m places. With m = 3 and q = 2 the
// offsets are 3 and 9, and offset(2) = 21 is the total count. Needs dims to be filled in.
int Problem::offset(int k) const {
  int o = m;
  for (int j = 0; j < k; ++j) o += r(j) * s(j);
  return o;
}

int Problem::block(int j) const {
  if (j < m) return 0;
  // Surfaces are tried in order, so the first end beyond j decides. With m = 3, unknown 8 is in
  // block 1 and unknown 9 in block 2. A j past the last unknown yields q + 1.
  for (int k = 0; k < q; ++k)
    if (j < offset(k) + r(k) * s(k)) return k + 1;
  return q + 1;
}

// Gathers entries that lie n apart in ytheta into a maxr x q array. The padding rows are copied
// too, NaN included.
std::vector<double> Problem::ythetai(int i) const {
  std::vector<double> v = sized<double>(static_cast<std::size_t>(maxr) * q, 0.0);
  for (int k = 0; k < q; ++k)
    for (int u = 0; u < maxr; ++u) v[u + k * maxr] = ytheta[i + u * n + k * n * maxr];
  return v;
}

std::vector<double> Problem::xpsii(int i) const {
  std::vector<double> v = sized<double>(static_cast<std::size_t>(maxs) * q, 0.0);
  for (int k = 0; k < q; ++k)
    for (int u = 0; u < maxs; ++u) v[u + k * maxs] = xpsi[i + u * n + k * n * maxs];
  return v;
}

std::vector<double> Problem::yphii(int i) const {
  std::vector<double> v = sized<double>(m, 0.0);
  for (int a = 0; a < m; ++a) v[a] = yphi[i + a * n];
  return v;
}

// The order of the draws is part of the result: predictor coefficients, truth, noise, then
// penalties. Moving or adding a draw changes all data that follows for the same seed.
Problem make(int n, int q, int m, double noise, std::uint64_t seed) {
  Random rng(seed);
  Problem p;
  p.n = n;
  p.q = q;
  p.m = m;
  // Both extents exceed the largest counts in use, 3 rows and 4 columns, so every surface has
  // padding and a routine that confuses extent with count is exposed.
  p.maxr = 4;
  p.maxs = 5;
  // The extra entry keeps the array non-empty when q = 0.
  p.dims.assign(2 * q + 1, 0);
  for (int k = 0; k < q; ++k) {
    p.dims[k] = kRows[k];
    p.dims[q + k] = kCols[k];
  }
  // offset reads m and dims, so both must be set before this.
  p.nunk = p.offset(q);
  const int N = p.nunk, T = kResponsePoints, S = kPredictorPoints;
  const int maxr = p.maxr, maxs = p.maxs;
  p.npts = T;
  p.weights = simpson(T);
  const std::vector<double> ws = simpson(S);

  // Scores of the predictor curves x_ik(s) = sum_j g_j cos(j pi s) / (1 + j).
  std::vector<double> z(static_cast<std::size_t>(n) * maxs * (q > 0 ? q : 1), 0.0);  // z(i, v, k)
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < q; ++k) {
      double g[6];
      for (double& e : g) e = rng.next();
      // Each score is the integral of x_ik(s) psi_kv(s) by Simpson's rule on the predictor grid.
      // These scores serve both as xpsi and inside design, so the two cannot drift apart.
      for (int v = 0; v < p.s(k); ++v) {
        double sum = 0.0;
        for (int j = 0; j < S; ++j) {
          const double s = grid(j, S);
          double x = 0.0;
          for (int l = 0; l < 6; ++l) x += g[l] * std::cos(l * kPi * s) / (1 + l);
          sum += ws[j] * x * psi(k, v, s);
        }
        z[i + v * n + k * n * maxs] = sum;
      }
    }

  // Regressors and the response curves made from known coefficients.
  p.truth.resize(N);
  for (double& e : p.truth) e = rng.next();
  p.design.assign(static_cast<std::size_t>(T) * N * n, 0.0);
  p.y.assign(static_cast<std::size_t>(T) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < T; ++t) {
      const double tt = grid(t, T);
      const std::size_t base = t + static_cast<std::size_t>(T) * N * i;
      // Within a surface u runs fastest, then v, so the coefficient of (u, v) sits at offset(k) +
      // v * r(k) + u. The penalties and the solution share this numbering.
      auto row = [&](int j) -> double& { return p.design[base + static_cast<std::size_t>(T) * j]; };
      for (int a = 0; a < m; ++a) row(a) = phi(a, tt);
      for (int k = 0; k < q; ++k)
        for (int v = 0; v < p.s(k); ++v)
          for (int u = 0; u < p.r(k); ++u)
            row(p.offset(k) + v * p.r(k) + u) = theta(k, u, tt) * z[i + v * n + k * n * maxs];
      // Drawn even when noise is 0, so the noise level does not shift the penalties drawn later.
      double yt = noise * rng.next();
      for (int j = 0; j < N; ++j) yt += row(j) * p.truth[j];
      p.y[t + T * i] = yt;
    }

  // Inner products by the same quadrature.
  auto integral = [&](auto f) {
    double s = 0.0;
    for (int t = 0; t < T; ++t) s += p.weights[t] * f(t, grid(t, T));
    return s;
  };
  auto yv = [&](int i, int t) { return p.y[t + T * i]; };

  p.ytheta = sized<double>(static_cast<std::size_t>(n) * maxr * q, kUnused);
  p.xpsi = sized<double>(static_cast<std::size_t>(n) * maxs * q, kUnused);
  p.yphi = sized<double>(static_cast<std::size_t>(n) * m, 0.0);
  p.yy = sized<double>(n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < q; ++k) {
      for (int u = 0; u < p.r(k); ++u)
        p.ytheta[i + u * n + k * n * maxr] =
            integral([&](int t, double tt) { return yv(i, t) * theta(k, u, tt); });
      for (int v = 0; v < p.s(k); ++v)
        p.xpsi[i + v * n + k * n * maxs] = z[i + v * n + k * n * maxs];
    }
    for (int a = 0; a < m; ++a)
      p.yphi[i + a * n] = integral([&](int t, double tt) { return yv(i, t) * phi(a, tt); });
    p.yy[i] = integral([&](int t, double) { return yv(i, t) * yv(i, t); });
  }

  p.gphi = sized<double>(static_cast<std::size_t>(m) * m, 0.0);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b)
      p.gphi[a + b * m] = integral([&](int, double tt) { return phi(a, tt) * phi(b, tt); });
  p.gphith = sized<double>(static_cast<std::size_t>(m) * maxr * q, kUnused);
  for (int k = 0; k < q; ++k)
    for (int u = 0; u < p.r(k); ++u)
      for (int a = 0; a < m; ++a)
        p.gphith[a + u * m + k * m * maxr] =
            integral([&](int, double tt) { return phi(a, tt) * theta(k, u, tt); });
  p.gthth = sized<double>(static_cast<std::size_t>(maxr) * maxr * q * (q + 1) / 2, kUnused);
  // Only pairs k <= l are stored, numbered row by row: for q = 2 the slices 0, 1, 2 hold (0,0),
  // (0,1), (1,1). Rows of a slice belong to l and columns to k, so swapping them transposes the
  // off-diagonal pairs.
  for (int k = 0, slice = 0; k < q; ++k)
    for (int l = k; l < q; ++l, ++slice)
      for (int u2 = 0; u2 < p.r(k); ++u2)
        for (int u = 0; u < p.r(l); ++u)
          p.gthth[u + u2 * maxr + slice * maxr * maxr] =
              integral([&](int, double tt) { return theta(l, u, tt) * theta(k, u2, tt); });

  // Penalties.
  p.rphi = sized<double>(static_cast<std::size_t>(m) * m, 0.0);
  if (m > 0) spd(rng, m, m, p.rphi.data());
  // Penalty slices are declared 20 x 20 whatever the surface uses; surface 0 fills just the
  // leading 6 x 6.
  const int ld = maxr * maxs;
  p.pen1 = sized<double>(static_cast<std::size_t>(ld) * ld * q, kUnused);
  p.pen2 = sized<double>(static_cast<std::size_t>(ld) * ld * q, kUnused);
  for (int k = 0; k < q; ++k) {
    spd(rng, p.r(k) * p.s(k), ld, &p.pen1[static_cast<std::size_t>(ld) * ld * k]);
    spd(rng, p.r(k) * p.s(k), ld, &p.pen2[static_cast<std::size_t>(ld) * ld * k]);
  }
  p.lamphi = 0.3;
  const double lam1[3] = {0.2, 0.5, 0.4}, lam2[3] = {0.7, 0.1, 0.9};
  p.lam = sized<double>(2 * q, 0.0);
  for (int k = 0; k < q; ++k) {
    p.lam[k] = lam1[k];
    p.lam[q + k] = lam2[k];
  }
  p.ridge = 0.01;
  return p;
}

Problem without(const Problem& p, int i) {
  // The copy carries over what does not depend on the observations: basis products, penalties,
  // weights and truth. The per-observation arrays are replaced below.
  Problem r = p;
  const int n = p.n, k1 = n - 1, T = p.npts;
  auto reduce = [&](const std::vector<double>& full, int cols, int slices) {
    std::vector<double> out = sized<double>(static_cast<std::size_t>(k1) * cols * slices, 0.0);
    // Rows from i onward come from one further down: with i = 1, new rows 0, 1, 2 are old rows 0,
    // 2, 3. The stride changes from n to n - 1, so every column has to be moved.
    for (int k = 0; k < slices; ++k)
      for (int c = 0; c < cols; ++c)
        for (int u = 0; u < k1; ++u)
          out[u + c * k1 + k * k1 * cols] = full[(u < i ? u : u + 1) + c * n + k * n * cols];
    return out;
  };
  r.n = k1;
  r.ytheta = reduce(p.ytheta, p.maxr, p.q);
  r.xpsi = reduce(p.xpsi, p.maxs, p.q);
  r.yphi = reduce(p.yphi, p.m, 1);
  r.yy = reduce(p.yy, 1, 1);
  r.y.clear();
  r.design.clear();
  for (int u = 0; u < n; ++u) {
    if (u == i) continue;
    r.y.insert(r.y.end(), p.y.begin() + static_cast<std::ptrdiff_t>(T) * u,
               p.y.begin() + static_cast<std::ptrdiff_t>(T) * (u + 1));
    const std::ptrdiff_t slice = static_cast<std::ptrdiff_t>(T) * p.nunk;
    r.design.insert(r.design.end(), p.design.begin() + slice * u,
                    p.design.begin() + slice * (u + 1));
  }
  return r;
}

std::vector<double> gram(const Problem& p, int only) {
  const int N = p.nunk;
  std::vector<double> a(static_cast<std::size_t>(N) * N, 0.0);
  for (int i = 0; i < p.n; ++i) {
    // A negative value selects all observations, so the full matrix is the sum of the
    // single-observation ones.
    if (only >= 0 && i != only) continue;
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < N; ++r) {
        double s = 0.0;
        for (int t = 0; t < p.npts; ++t) s += p.weights[t] * p.x(i, t, r) * p.x(i, t, c);
        a[r + c * N] += s;
      }
  }
  return a;
}

std::vector<double> moments(const Problem& p, int only) {
  std::vector<double> b(p.nunk, 0.0);
  for (int i = 0; i < p.n; ++i) {
    if (only >= 0 && i != only) continue;
    for (int j = 0; j < p.nunk; ++j)
      for (int t = 0; t < p.npts; ++t) b[j] += p.weights[t] * p.x(i, t, j) * p.y[t + p.npts * i];
  }
  return b;
}

std::vector<double> penalized(const Problem& p, double lamphi, const std::vector<double>& lam,
                              double ridge) {
  const int N = p.nunk, ld = p.maxr * p.maxs;
  std::vector<double> a = gram(p);
  // rphi has leading dimension m, whereas the surface penalties below are read with stride ld.
  for (int c = 0; c < p.m; ++c)
    for (int r = 0; r < p.m; ++r) a[r + c * N] += lamphi * p.rphi[r + c * p.m];
  // Penalties touch only the diagonal blocks. lam[k] scales pen1 and lam[q + k] scales pen2 of the
  // same surface.
  for (int k = 0; k < p.q; ++k) {
    const int o = p.offset(k), kk = p.r(k) * p.s(k);
    const double* p1 = &p.pen1[static_cast<std::size_t>(ld) * ld * k];
    const double* p2 = &p.pen2[static_cast<std::size_t>(ld) * ld * k];
    for (int c = 0; c < kk; ++c)
      for (int r = 0; r < kk; ++r)
        a[(o + r) + (o + c) * N] += lam[k] * p1[r + c * ld] + lam[p.q + k] * p2[r + c * ld];
  }
  // The ridge applies to every unknown, the intercept included.
  for (int j = 0; j < N; ++j) a[j + j * N] += ridge;
  return a;
}

double residual_norm(const Problem& p, int i, const std::vector<double>& x) {
  double s = 0.0;
  for (int t = 0; t < p.npts; ++t) {
    double e = p.y[t + p.npts * i];
    for (int j = 0; j < p.nunk; ++j) e -= p.x(i, t, j) * x[j];
    s += p.weights[t] * e * e;
  }
  return s;
}

System prepfr(const Problem& p, double lamphi, const std::vector<double>& lam, double ridge,
              double marker) {
  System sys;
  // Filling the outputs with the marker lets a test tell entries the routine wrote from those it
  // left alone.
  sys.a = sized<double>(static_cast<std::size_t>(p.nunk) * p.nunk, marker);
  sys.b = sized<double>(p.nunk, marker);
  // The weights come from the arguments, not from p, so one problem can be assembled at several
  // weights, such as all zero.
  prepfr_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
          p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &ridge, &p.n, &p.q, &p.m,
          p.dims.data(), &p.maxr, &p.maxs, &p.nunk, sys.a.data(), sys.b.data(), &lamphi,
          lam.data());
  return sys;
}

System prepfri(const Problem& p, int i, double ridge, double marker) {
  System sys;
  sys.a = sized<double>(static_cast<std::size_t>(p.nunk) * p.nunk, marker);
  sys.b = sized<double>(p.nunk, marker);
  // The routine takes one observation's values without the stride n, hence the gathered copies,
  // which live until the call returns.
  const std::vector<double> yt = p.ythetai(i), xp = p.xpsii(i), yp = p.yphii(i);
  prepfri_(yt.data(), xp.data(), p.gphi.data(), p.gphith.data(), p.gthth.data(), yp.data(),
           &ridge, &p.q, &p.m, p.dims.data(), &p.maxr, &p.maxs, &p.nunk, sys.a.data(),
           sys.b.data());
  return sys;
}

Solution kalvorn(const Problem& p, int flag_on_entry) {
  Solution s;
  s.coef = sized<double>(p.nunk, 0.0);
  // The flag is preset by the caller, so a test can start from the opposite of the expected value
  // and see that the routine sets it.
  s.flag = flag_on_entry;
  kalvorn_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
           p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
           p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), &p.ridge,
           s.coef.data(), &s.flag);
  return s;
}

double inprodresi(const Problem& p, int i, const std::vector<double>& coef, double ridge) {
  const std::vector<double> yt = p.ythetai(i), xp = p.xpsii(i), yp = p.yphii(i);
  double rssi = 0.0;
  inprodresi_(yt.data(), xp.data(), p.gphi.data(), p.gphith.data(), p.gthth.data(), yp.data(),
              &ridge, &p.q, &p.m, p.dims.data(), &p.maxr, &p.maxs, &p.nunk, coef.data(),
              &p.yy[i], &rssi);
  return rssi;
}

// flags needs room for p.n entries, one per left-out fit.
double kalvorncv(const Problem& p, std::vector<int>& flags) {
  double cv = 0.0;
  kalvorncv_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
             p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
             p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), &p.ridge,
             p.yy.data(), &cv, flags.data());
  return cv;
}

double kalvorncv(const Problem& p, double lamphi, const std::vector<double>& lam, double ridge) {
  // Works on a copy, so p keeps its own weights while the criterion is evaluated elsewhere. The
  // flags are dropped; use the other overload to see them.
  Problem at = p;
  at.lamphi = lamphi;
  at.lam = lam;
  at.ridge = ridge;
  std::vector<int> flags = sized<int>(p.n, 0);
  return kalvorncv(at, flags);
}

}  // namespace curves
