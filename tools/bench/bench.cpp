// Benchmark of the heaviest routines, run by hand (never by CI):
//
//   kalvorn_bench [--only TEXT] [LIBRARY ...]
//
// loads each library given (by default the one built beside this program),
// and in every round times each workload once per library, one after the
// other, together with the bare BLAS/LAPACK calls the routine is required to
// make on the same shapes. It prints the fastest time per call over the rounds
// and, where the required calls are the bulk of the work, their share: the
// time of the bare calls divided by the routine's time.
//
// --only keeps the workloads whose name contains TEXT (for profiling one).
// To compare with an earlier revision, build its library apart, e.g.
//   git archive REV | tar -x -C /tmp/old
//   cmake -S /tmp/old -B /tmp/old/build -DKALVORN_BUILD_TESTS=OFF
//   cmake --build /tmp/old/build
// and pass /tmp/old/build/libkalvorn.so before this build's library. Pin the
// run to one core with a single-threaded BLAS (OPENBLAS_NUM_THREADS=1
// taskset -c N ...): the figures are per core.
//
// Workloads:
//   kalvorncv_  n = 30 observations, 70 unknowns; n = 12, 402 unknowns
//   crval_      100 points, 20 basis functions, 50 curves, one lambda
//   nlcoefest_  40 points, 10 basis functions, 20 curves
//   nlcrval_    the same, 10 left-out points, one lambda, one set
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kalvorn.h"

extern "C" {
void dsysv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, int* ipiv,
            double* b, const int* ldb, double* work, const int* lwork, int* info, std::size_t);
void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
void dgemv_(const char* t, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* t, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t);
}

namespace {

constexpr int kRounds = 21;

struct Library {
  std::string path;
  void* handle;
  template <class F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle, name));
  }
};

std::mt19937_64 rng(20261222);
std::vector<double> reals(std::size_t n, double lo = -1.0, double hi = 1.0) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}
std::vector<double> spd(int k) {
  const std::vector<double> b = reals(static_cast<std::size_t>(k) * k);
  std::vector<double> a(static_cast<std::size_t>(k) * k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      double s = i == j ? 1.0 : 0.0;
      for (int l = 0; l < k; ++l) s += b[l + i * k] * b[l + j * k] / k;
      a[i + j * k] = s;
    }
  return a;
}

// Seconds per call of f, over enough calls to last about 20 ms.
double per_call(const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  int calls = 1;
  for (;;) {
    const auto t0 = clock::now();
    for (int c = 0; c < calls; ++c) f();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 0.02 || calls >= 1 << 20) return s / calls;
    calls *= s > 0.002 ? 2 : 10;
  }
}

// The fastest round: on a machine shared with other work, the round that
// other work disturbed least.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Regression {
  int n, q, m, maxr, maxs, nunk;
  std::vector<int> dims;
  std::vector<double> ytheta, xpsi, rphi, pen1, pen2, gphi, gphith, gthth, yphi, lam, yy, cv;
  std::vector<double> amat, rhs;
  std::vector<int> flags;
  double lamphi = 0.1, ridge = 0.05;

  Regression(int n_, int q_, int m_, int r, int s) : n(n_), q(q_), m(m_), maxr(r), maxs(s) {
    dims.assign(2 * q, r);
    for (int k = 0; k < q; ++k) dims[q + k] = s;
    nunk = m + q * r * s;
    ytheta = reals(n * maxr * q);
    xpsi = reals(n * maxs * q);
    rphi = spd(m);
    for (int k = 0; k < q; ++k) {
      const std::vector<double> a = spd(r * s), b = spd(r * s);
      pen1.insert(pen1.end(), a.begin(), a.end());
      pen2.insert(pen2.end(), b.begin(), b.end());
    }
    gphi = spd(m);
    gphith = reals(m * maxr * q);
    for (int k = 0; k < q; ++k)
      for (int l = k; l < q; ++l) {
        const std::vector<double> g = l == k ? spd(r) : reals(r * r);
        gthth.insert(gthth.end(), g.begin(), g.end());
      }
    yphi = reals(n * m);
    lam = reals(2 * q, 0.0, 1.0);
    yy = reals(n, 1.0, 3.0);
    cv.resize(1);
    flags.resize(n);
  }
  void assemble(const Library& lib) {
    amat.resize(static_cast<std::size_t>(nunk) * nunk);
    rhs.resize(nunk);
    lib.get<decltype(::prepfr_)>("prepfr_")(
        ytheta.data(), xpsi.data(), rphi.data(), pen1.data(), pen2.data(), gphi.data(),
        gphith.data(), gthth.data(), yphi.data(), &ridge, &n, &q, &m, dims.data(), &maxr, &maxs,
        &nunk, amat.data(), rhs.data(), &lamphi, lam.data());
  }
  void run(const Library& lib) {
    lib.get<decltype(::kalvorncv_)>("kalvorncv_")(
        ytheta.data(), xpsi.data(), rphi.data(), pen1.data(), pen2.data(), gphi.data(),
        gphith.data(), gthth.data(), yphi.data(), &n, &q, &m, dims.data(), &maxr, &maxs, &nunk,
        &lamphi, lam.data(), &ridge, yy.data(), cv.data(), flags.data());
  }
};

// The n symmetric solves kalvorncv_ must make: each a workspace query and a
// solve capped at 5000 doubles, on a fresh copy of an order-N system; or, to
// show what the cap costs, with the optimal workspace.
struct BareSolves {
  int n, order;
  bool capped;
  std::vector<double> a0, a, b0, b, work;
  std::vector<int> ipiv;
  BareSolves(int n_, int order_, bool capped_ = true)
      : n(n_), order(order_), capped(capped_), b0(reals(order_)), work(64 * order_ + 5000),
        ipiv(order_) {
    a0 = spd(order);
    a.resize(a0.size());
    b.resize(b0.size());
  }
  void run() {
    const char uplo = 'L';
    const int one = 1, query = -1;
    int info = 0;
    for (int i = 0; i < n; ++i) {
      std::memcpy(a.data(), a0.data(), a0.size() * sizeof(double));
      std::memcpy(b.data(), b0.data(), b0.size() * sizeof(double));
      dsysv_(&uplo, &order, &one, a.data(), &order, ipiv.data(), b.data(), &order, work.data(),
             &query, &info, 1);
      const int optimal = std::max(1, static_cast<int>(work[0]));
      const int lwork = capped ? std::min(5000, optimal) : optimal;
      dsysv_(&uplo, &order, &one, a.data(), &order, ipiv.data(), b.data(), &order, work.data(),
             &lwork, &info, 1);
    }
  }
};

struct Smoothing {
  int m, k, n, nl = 1;
  std::vector<double> y, phi, penalty, lambdas, cv, coef, yhat;
  Smoothing(int m_, int k_, int n_)
      : m(m_), k(k_), n(n_), y(reals(m_ * n_)), phi(reals(m_ * k_)), penalty(spd(k_)),
        lambdas{0.01}, cv(1), coef(k_ * n_), yhat(n_) {}
  void fit(const Library& lib) {
    lib.get<decltype(::coefest_)>("coefest_")(y.data(), phi.data(), &n, &k, &m, lambdas.data(),
                                              penalty.data(), coef.data());
  }
  void loo(const Library& lib) {
    const int ileft = m / 2;
    lib.get<decltype(::yhati_)>("yhati_")(y.data(), phi.data(), &n, &k, &m, lambdas.data(),
                                          penalty.data(), &ileft, coef.data(), yhat.data());
  }
  void run(const Library& lib) {
    lib.get<decltype(::crval_)>("crval_")(y.data(), phi.data(), &n, &k, &m, &nl, lambdas.data(),
                                          penalty.data(), cv.data());
  }
};

// The m refits' required calls of crval_ on shapes of m - 1 points: the
// cross product, the LU factorization and solve, the product with the data
// and the predictions.
struct BareRefits {
  int m, k, n;
  std::vector<double> phi, y, a, xt, x, coef, row, yhat;
  std::vector<int> ipiv;
  BareRefits(int m_, int k_, int n_)
      : m(m_), k(k_), n(n_), phi(reals((m_ - 1) * k_)), y(reals((m_ - 1) * n_)), a(k_ * k_),
        xt(k_ * (m_ - 1)), x(k_ * (m_ - 1)), coef(k_ * n_), row(reals(k_)), yhat(n_),
        ipiv(k_) {
    for (int i = 0; i < m - 1; ++i)
      for (int l = 0; l < k; ++l) xt[l + k * i] = phi[i + (m - 1) * l];
  }
  void run() {
    const int mr = m - 1;
    const double one = 1.0, zero = 0.0, s = 0.01 * mr;
    const int inc = 1;
    int info = 0;
    for (int j = 0; j < m; ++j) {
      for (int e = 0; e < k; ++e)
        for (int f = 0; f < k; ++f) a[e + k * f] = e == f ? 1.0 : 0.0;
      dgemm_("T", "N", &k, &k, &mr, &one, phi.data(), &mr, phi.data(), &mr, &s, a.data(), &k, 1,
             1);
      dgetrf_(&k, &k, a.data(), &k, ipiv.data(), &info);
      std::memcpy(x.data(), xt.data(), xt.size() * sizeof(double));
      dgetrs_("N", &k, &mr, a.data(), &k, ipiv.data(), x.data(), &k, &info, 1);
      dgemm_("N", "N", &k, &n, &mr, &one, x.data(), &k, y.data(), &mr, &zero, coef.data(), &k, 1,
             1);
      dgemv_("T", &k, &n, &one, coef.data(), &k, row.data(), &inc, &zero, yhat.data(), &inc, 1);
    }
  }
};

struct Positive {
  int m, k, q, n, nleft, nl = 1, nsets = 1, newtonmaxit = 20;
  double lambda = 0.01, newtontol = 1e-8;
  char rule = 'g';
  std::vector<double> y, phi, penalty, penfact, coef, cv, outer, hess, grad;
  std::vector<int> status, leftout;
  Positive(int m_, int k_, int n_, int nleft_) : m(m_), k(k_), q(k_), n(n_), nleft(nleft_) {
    phi = reals(m * k, 0.0, 1.0);
    const std::vector<double> c0 = reals(k);
    std::uniform_real_distribution<double> noise(0.8, 1.2);
    y.resize(m * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) {
        double eta = 0.0;
        for (int l = 0; l < k; ++l) eta += phi[i + m * l] * c0[l];
        y[i + m * j] = std::exp(eta) * noise(rng);
      }
    penalty = spd(k);
    penfact = reals((k + 1) * q);
    for (int j = 0; j < q; ++j) penfact[(k + 1) * j] = 0.5;
    coef.resize(k * n);
    status.resize(nleft * n);
    cv.resize(1);
    for (int s = 0; s < nleft; ++s) leftout.push_back(1 + s * (m / nleft));
    outer.resize(k * k * m);
    hess.resize(k * k);
    grad.resize(k);
  }
  void derivatives(const Library& lib) {
    lib.get<decltype(::prepopt_)>("prepopt_")(phi.data(), &k, &m, outer.data());
    lib.get<decltype(::hesjac_)>("hesjac_")(y.data(), phi.data(), &k, &q, &m, coef.data(),
                                            penalty.data(), outer.data(), penfact.data(),
                                            hess.data(), grad.data());
  }
  void fit(const Library& lib) {
    lib.get<decltype(::nlcoefest_)>("nlcoefest_")(
        y.data(), phi.data(), &n, &k, &q, &m, &lambda, penalty.data(), penfact.data(), &newtontol,
        &newtonmaxit, status.data(), coef.data(), &rule);
  }
  void crossvalidate(const Library& lib) {
    lib.get<decltype(::nlcrval_)>("nlcrval_")(
        y.data(), phi.data(), &n, &k, &q, &m, &nl, &nsets, &k, &lambda, penalty.data(),
        penfact.data(), &newtontol, &newtonmaxit, status.data(), cv.data(), &rule, &nleft,
        leftout.data());
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Library> libs;
  std::vector<std::string> paths(argv + 1, argv + argc);
  std::string only;
  if (paths.size() >= 2 && paths[0] == "--only") {
    only = paths[1];
    paths.erase(paths.begin(), paths.begin() + 2);
  }
  if (paths.empty()) paths.push_back(KALVORN_DEFAULT_LIBRARY);
  for (const std::string& p : paths) {
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    libs.push_back(Library{p, h});
  }

  Regression small(30, 2, 10, 5, 6), large(12, 4, 2, 10, 10);
  BareSolves small_solves(small.n, small.nunk), large_solves(large.n, large.nunk),
      uncapped_solves(large.n, large.nunk, false);
  Smoothing smooth(100, 20, 50);
  BareRefits smooth_bare(100, 20, 50);
  Positive positive(40, 10, 20, 10);

  struct Row {
    std::string name;
    std::function<void(const Library&)> run;  // a routine, or bare calls when lib is unused
    bool bare;
    std::vector<std::vector<double>> times;
  };
  std::vector<Row> rows = {
      {"kalvorncv_ n=30 N=70", [&](const Library& l) { small.run(l); }, false, {}},
      {"  bare dsysv_ x30 N=70", [&](const Library&) { small_solves.run(); }, true, {}},
      {"kalvorncv_ n=12 N=402", [&](const Library& l) { large.run(l); }, false, {}},
      {"  bare dsysv_ x12 N=402", [&](const Library&) { large_solves.run(); }, true, {}},
      {"  bare dsysv_ x12 N=402 uncapped", [&](const Library&) { uncapped_solves.run(); }, true, {}},
      {"crval_ 100x20x50", [&](const Library& l) { smooth.run(l); }, false, {}},
      {"  bare dgemm_/dgetrf_/dgetrs_/dgemv_", [&](const Library&) { smooth_bare.run(); }, true, {}},
      {"nlcoefest_ 40x10x20", [&](const Library& l) { positive.fit(l); }, false, {}},
      {"nlcrval_ 40x10x20, 10 left out", [&](const Library& l) { positive.crossvalidate(l); },
       false, {}},
      {"prepfr_ N=402", [&](const Library& l) { large.assemble(l); }, false, {}},
      {"coefest_ 100x20x50", [&](const Library& l) { smooth.fit(l); }, false, {}},
      {"yhati_ 100x20x50", [&](const Library& l) { smooth.loo(l); }, false, {}},
      {"prepopt_+hesjac_ 40x10", [&](const Library& l) { positive.derivatives(l); }, false, {}},
  };
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const Row& r) { return r.name.find(only) == std::string::npos; }),
             rows.end());
  for (Row& r : rows) r.times.resize(r.bare ? 1 : libs.size());

  for (int round = 0; round < kRounds; ++round)
    for (Row& r : rows)
      for (std::size_t l = 0; l < r.times.size(); ++l)
        r.times[l].push_back(per_call([&] { r.run(libs[l]); }));

  std::printf("fastest of %d interleaved rounds, milliseconds per call\n", kRounds);
  for (std::size_t l = 0; l < libs.size(); ++l)
    std::printf("  [%zu] %s\n", l, libs[l].path.c_str());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::printf("%-36s", r.name.c_str());
    for (const auto& t : r.times) std::printf(" %10.4f", 1e3 * best(t));
    if (r.bare && i > 0 && !rows[i - 1].bare) {
      // The bare calls' share of the routine above, per library.
      std::printf("   share:");
      for (const auto& t : rows[i - 1].times) std::printf(" %5.1f%%", 100.0 * best(r.times[0]) / best(t));
    }
    if (!r.bare && libs.size() > 1)
      std::printf("   speed-up of the last over the first: %.3fx",
                  best(r.times.front()) / best(r.times.back()));
    std::printf("\n");
  }
  return 0;
}
