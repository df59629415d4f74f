// Every routine of the library against the previous code path, kept under
// previous/ and built as a library of its own: both are loaded side by side
// (each binds its own symbols), called on the same randomized inputs with the
// same output contents on entry, and every output byte must agree. Both use
// the same BLAS and LAPACK, so any difference is the code's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kalvorn.h"

namespace {

// Holds one dlopen handle that is never closed, so function pointers taken from it stay valid for
// the whole run. RTLD_LOCAL keeps the symbols out of the global scope, which matters because both
// libraries export the same names; RTLD_NOW makes an unresolved symbol fail at load rather than in
// the middle of a test.
class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) ADD_FAILURE() << dlerror();
  }
  template <class F>
  F* get(const char* name) const {
    // A null handle must not reach dlsym: with glibc it equals RTLD_DEFAULT, and the lookup would
    // search the global scope instead of this library.
    void* f = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    if (f == nullptr) ADD_FAILURE() << "no " << name;
    return reinterpret_cast<F*>(f);
  }

 private:
  void* handle_;
};

// The static local loads the library on first use and keeps that one instance for every later
// test.
const Library& current() {
  static const Library lib(KALVORN_CURRENT);
  return lib;
}
const Library& previous() {
  static const Library lib(KALVORN_PREVIOUS);
  return lib;
}

// The signature comes from the declaration in kalvorn.h for both libraries, so the previous one
// must keep the same prototypes. decltype does not evaluate its operand, so the macro itself needs
// no link-time reference to the routine.
#define CALL(lib, name, ...) (lib).get<decltype(::name)>(#name)(__VA_ARGS__)

// The outputs of one call, each starting from the same contents, so that
// elements a routine leaves alone compare equal too.
struct Outputs {
  std::vector<std::vector<double>> doubles;
  std::vector<std::vector<int>> ints;
  // Returns a buffer that stays valid while more outputs are added: growing the outer vector moves
  // the inner ones, which keep their heap storage. Several d() calls in one argument list are
  // therefore fine. A request for 0 elements still yields one, so the pointer can be dereferenced
  // and a stray write to it is compared.
  double* d(std::size_t n, double fill = 7.25) {
    doubles.emplace_back(n == 0 ? 1 : n, fill);
    return doubles.back().data();
  }
  int* i(std::size_t n) {
    ints.emplace_back(n == 0 ? 1 : n, -7);
    return ints.back().data();
  }
};

// Runs the call on both libraries and compares what they wrote, byte by byte.
template <class Run>
void same_bytes(const std::string& what, Run&& run) {
  // Each library gets its own fresh Outputs, so neither sees what the other wrote. Inputs captured
  // by the callable are shared between the two runs and must not be modified by it.
  Outputs now, before;
  run(current(), now);
  run(previous(), before);
  ASSERT_EQ(now.doubles.size(), before.doubles.size());
  // memcmp tells -0.0 from 0.0 and accepts NaNs with equal bits, where == would do the opposite in
  // both cases. The first mismatch leaves this function, but the calling test goes on to its next
  // routine. Buffers are numbered in the order they were requested, which for several in one
  // argument list is the compiler's choice and need not follow the parameters.
  for (std::size_t a = 0; a < now.doubles.size(); ++a)
    for (std::size_t e = 0; e < now.doubles[a].size(); ++e)
      ASSERT_EQ(std::memcmp(&now.doubles[a][e], &before.doubles[a][e], sizeof(double)), 0)
          << what << ": double output " << a << " element " << e << ": " << now.doubles[a][e]
          << " against " << before.doubles[a][e];
  for (std::size_t a = 0; a < now.ints.size(); ++a)
    EXPECT_EQ(now.ints[a], before.ints[a]) << what << ": int output " << a;
}

// All random input of a trial comes from this one engine, so the seed fixes the trial. Values
// depend on the order of the draws: inserting one changes everything drawn after it.
struct Draw {
  std::mt19937_64 rng;
  explicit Draw(unsigned seed) : rng(seed) {}
  // Both ends are included, unlike real(), which excludes hi.
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  double real(double lo = -1.0, double hi = 1.0) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  std::vector<double> reals(std::size_t n, double lo = -1.0, double hi = 1.0) {
    std::vector<double> v(n);
    for (double& x : v) x = real(lo, hi);
    return v;
  }
  // A symmetric positive definite k x k matrix, B'B/k + I.
  std::vector<double> spd(int k) {
    const std::vector<double> b = reals(static_cast<std::size_t>(k) * k);
    std::vector<double> a(static_cast<std::size_t>(k) * k, 0.0);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) {
        double s = i == j ? 1.0 : 0.0;
        for (int l = 0; l < k; ++l) s += b[l + i * k] * b[l + j * k] / k;
        a[i + j * k] = s;
      }
    return a;
  }
  // n distinct 1-based points of 1..m in random order.
  std::vector<int> points(int n, int m) {
    // Needs n <= m: a larger n would make resize append zeros, which are not valid 1-based points.
    std::vector<int> all(m);
    for (int i = 0; i < m; ++i) all[i] = i + 1;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(n);
    return all;
  }
};

// Trial t of a test is seeded with the test's base plus t. The bases 100, 200, 300 and 400 lie far
// enough apart that no two tests share a seed, as long as this stays at 100 or less.
constexpr int kTrials = 12;

TEST(Equivalence, Kernels) {
  for (int t = 0; t < kTrials; ++t) {
    Draw d(100 + t);
    // The matrix sizes start at 1 because a[0] and the last element of b are overwritten below.
    // nrow may be 0, which covers a cross product over no rows, and 1, which the previous kernels
    // handle by a separate outer-product branch.
    const int ma = d.integer(1, 4), na = d.integer(1, 4), mb = d.integer(1, 4),
              nb = d.integer(1, 4), nrow = d.integer(0, 5);
    std::vector<double> a = d.reals(ma * na), b = d.reals(mb * nb);
    // Zeros of both signs, whose products the kernels must sign as before.
    a[0] = -0.0;
    b[b.size() - 1] = 0.0;
    const std::vector<double> x = d.reals(nrow * ma), y = d.reals(nrow * na), v = d.reals(ma);
    const std::string at = " trial " + std::to_string(t);
    same_bytes("kron_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, kron_, a.data(), &ma, &na, b.data(), &mb, &nb, o.d(ma * mb * na * nb));
    });
    same_bytes("cpkron_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, cpkron_, x.data(), &nrow, &ma, y.data(), &na, b.data(), &mb, &nb,
           o.d(ma * mb * na * nb));
    });
    same_bytes("vdprod_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, vdprod_, x.data(), &nrow, &ma, y.data(), &na, o.d(ma * na));
    });
    // sq is deliberately general, not symmetric: the previous routine reads only the diagonal and
    // the elements below it, doubling the latter, so reading the other triangle would change the
    // value.
    const std::vector<double> sq = d.reals(ma * ma);
    same_bytes("sysquadra_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, sysquadra_, sq.data(), &ma, v.data(), o.d(1));
    });
  }
}

// A regression problem of random sizes: the sizes consistent with each
// other, the Gram matrices positive definite, the penalties symmetric.
struct Regression {
  int n, q, m, maxr, maxs, nunk;
  // The first q entries pair with the last q: component k has dims[k] * dims[q + k] unknowns. With
  // q = 2, m = 1 and dims = {2, 1, 3, 2}, nunk = 1 + 2*3 + 1*2 = 9.
  std::vector<int> dims;
  std::vector<double> ytheta, xpsi, rphi, pen1, pen2, gphi, gphith, gthth, yphi, lam, yy;
  double lamphi, ridge;

  explicit Regression(Draw& d) {
    n = d.integer(1, 7);
    q = d.integer(1, 3);
    // m = 0 is a valid draw; it leaves rphi, gphi, gphith and yphi empty and nunk made up of the
    // components alone.
    m = d.integer(0, 3);
    maxr = d.integer(1, 3);
    maxs = d.integer(1, 3);
    dims.resize(2 * q);
    nunk = m;
    for (int k = 0; k < q; ++k) {
      dims[k] = d.integer(1, maxr);
      dims[q + k] = d.integer(1, maxs);
      nunk += dims[k] * dims[q + k];
    }
    // Storage is sized by maxr and maxs, not by dims, so a component with smaller dims has surplus
    // columns filled with random values. A routine that read them by mistake would show it in its
    // output.
    ytheta = d.reals(n * maxr * q);
    xpsi = d.reals(n * maxs * q);
    rphi = d.spd(m);
    const int p = maxr * maxs;
    for (int k = 0; k < q; ++k) {
      const std::vector<double> a = d.spd(p), b = d.spd(p);
      pen1.insert(pen1.end(), a.begin(), a.end());
      pen2.insert(pen2.end(), b.begin(), b.end());
    }
    gphi = d.spd(m);
    gphith = d.reals(m * maxr * q);
    // Only blocks with k <= l are stored, row by row of the block triangle: for q = 3 the order is
    // (0,0), (0,1), (0,2), (1,1), (1,2), (2,2). Diagonal blocks must be symmetric positive
    // definite, the others are general.
    for (int k = 0; k < q; ++k)
      for (int l = k; l < q; ++l) {
        const std::vector<double> g = l == k ? d.spd(maxr) : d.reals(maxr * maxr);
        gthth.insert(gthth.end(), g.begin(), g.end());
      }
    yphi = d.reals(n * m);
    lam = d.reals(2 * q, 0.0, 1.0);
    yy = d.reals(n, 1.0, 3.0);
    lamphi = d.real(0.0, 1.0);
    ridge = d.real(0.01, 0.5);
  }
};

TEST(Equivalence, Regression) {
  for (int t = 0; t < kTrials; ++t) {
    Draw d(200 + t);
    const Regression r(d);
    const std::string at = " trial " + std::to_string(t);
    const int N = r.nunk, n = r.n;
    const std::vector<double> coef = d.reals(N);
    const int ileft = d.integer(1, n), maxit = d.integer(1, 12);
    const double tol = 1e-3, yyi = 2.0;
    // One observation's rows: slices of the first observation.
    std::vector<double> ythetai(r.maxr * r.q), xpsii(r.maxs * r.q), yphii(r.m);
    // Arrays are stored by column with n rows, so the first observation is every n-th element.
    // With n = 5, maxr = 2, k = 1 and c = 1, ythetai[3] takes ytheta[15].
    for (int k = 0; k < r.q; ++k) {
      for (int c = 0; c < r.maxr; ++c) ythetai[c + r.maxr * k] = r.ytheta[n * (c + r.maxr * k)];
      for (int c = 0; c < r.maxs; ++c) xpsii[c + r.maxs * k] = r.xpsi[n * (c + r.maxs * k)];
    }
    for (int c = 0; c < r.m; ++c) yphii[c] = r.yphi[n * c];

#define SYSTEM                                                                               \
  r.ytheta.data(), r.xpsi.data(), r.rphi.data(), r.pen1.data(), r.pen2.data(), r.gphi.data(), \
      r.gphith.data(), r.gthth.data(), r.yphi.data()
// SYSTEM and SIZES each expand to a run of arguments, so their order must match the prototypes.
// They are separate because prepfr_ takes the ridge between them.
#define SIZES &r.n, &r.q, &r.m, r.dims.data(), &r.maxr, &r.maxs, &r.nunk
    same_bytes("prepfr_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, prepfr_, SYSTEM, &r.ridge, SIZES, o.d(N * N), o.d(N), &r.lamphi, r.lam.data());
    });
    same_bytes("kalvorn_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, kalvorn_, SYSTEM, SIZES, &r.lamphi, r.lam.data(), &r.ridge, o.d(N), o.i(1));
    });
    same_bytes("kalvornwv_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, kalvornwv_, SYSTEM, SIZES, &r.lamphi, r.lam.data(), &r.ridge, o.d(N), o.i(1),
           o.d(N * N), o.d(N), o.d(N * N));
    });
    same_bytes("prepfri_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, prepfri_, ythetai.data(), xpsii.data(), r.gphi.data(), r.gphith.data(),
           r.gthth.data(), yphii.data(), &r.ridge, &r.q, &r.m, r.dims.data(), &r.maxr, &r.maxs,
           &r.nunk, o.d(N * N), o.d(N));
    });
    same_bytes("inprodresi_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, inprodresi_, ythetai.data(), xpsii.data(), r.gphi.data(), r.gphith.data(),
           r.gthth.data(), yphii.data(), &r.ridge, &r.q, &r.m, r.dims.data(), &r.maxr, &r.maxs,
           &r.nunk, coef.data(), &yyi, o.d(1));
    });
    same_bytes("kalvorni_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, kalvorni_, r.ytheta.data(), r.xpsi.data(), &ileft, r.rphi.data(), r.pen1.data(),
           r.pen2.data(), r.gphi.data(), r.gphith.data(), r.gthth.data(), r.yphi.data(), SIZES,
           &r.lamphi, r.lam.data(), &r.ridge, &yyi, o.d(N), o.d(1), o.i(1));
    });
    same_bytes("kalvorncv_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, kalvorncv_, SYSTEM, SIZES, &r.lamphi, r.lam.data(), &r.ridge, r.yy.data(),
           o.d(1), o.i(n));
    });
    same_bytes("dkalvorncv_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, dkalvorncv_, SYSTEM, SIZES, &r.lamphi, r.lam.data(), &r.ridge, r.yy.data(),
           o.d(1 + 2 * r.q));
    });
    same_bytes("optalpha_" + at, [&](const Library& lib, Outputs& o) {
      // The interval ends live in Outputs so that each library starts from the same pair and
      // whatever it leaves there is compared as well.
      double* ends = o.d(2);
      ends[0] = 1e-3;
      ends[1] = 2.0;
      CALL(lib, optalpha_, SYSTEM, SIZES, &r.lamphi, r.lam.data(), r.yy.data(), &maxit, &tol,
           &ends[0], &ends[1], o.d(1), o.i(1));
    });
    same_bytes("kalvornopt_" + at, [&](const Library& lib, Outputs& o) {
      double* ends = o.d(2);
      ends[0] = 1e-3;
      ends[1] = 2.0;
      CALL(lib, kalvornopt_, SYSTEM, SIZES, &r.lamphi, r.lam.data(), r.yy.data(), &maxit, &tol,
           &ends[0], &ends[1], o.d(1), o.i(1), o.d(N), o.i(1));
    });
#undef SYSTEM
#undef SIZES
  }
}

TEST(Equivalence, Smoothing) {
  for (int t = 0; t < kTrials; ++t) {
    Draw d(300 + t);
    // The sizes are drawn independently, so there may be more basis functions than points, such as
    // m = 2 with k = 5.
    const int m = d.integer(2, 14), k = d.integer(1, 5), n = d.integer(1, 4);
    const std::vector<double> y = d.reals(m * n), phi = d.reals(m * k), penalty = d.spd(k);
    const double lambda = d.real(1e-4, 0.5), tol = 1e-3;
    // maxit can be 0, which covers a search that is allowed no iterations.
    const int ileft = d.integer(1, m), maxit = d.integer(0, 15), nl = 3;
    const std::vector<double> lambdas = d.reals(nl, 1e-4, 1.0);
    const std::string at = " trial " + std::to_string(t);
    same_bytes("coefest_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, coefest_, y.data(), phi.data(), &n, &k, &m, &lambda, penalty.data(), o.d(k * n));
    });
    same_bytes("yhati_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, yhati_, y.data(), phi.data(), &n, &k, &m, &lambda, penalty.data(), &ileft,
           o.d(k * n), o.d(n));
    });
    same_bytes("crval_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, crval_, y.data(), phi.data(), &n, &k, &m, &nl, lambdas.data(), penalty.data(),
           o.d(nl));
    });
    for (bool golden : {true, false})
      same_bytes((golden ? "lamgs_" : "lambrent_") + at, [&](const Library& lib, Outputs& o) {
        double* ends = o.d(2);
        ends[0] = 1e-4;
        ends[1] = 1.0;
        // The routine is chosen at run time, so CALL, which needs a literal name, does not fit.
        // The conditional compiles only while both routines have the same signature.
        auto f = golden ? lib.get<decltype(::lamgs_)>("lamgs_")
                        : lib.get<decltype(::lambrent_)>("lambrent_");
        f(y.data(), phi.data(), &n, &k, &m, &ends[0], &ends[1], penalty.data(), &maxit, &tol,
          o.i(1), o.i(1), o.d(1), o.d(1));
      });
  }
}

// Positive curves: y = exp(phi c) times noise, a factored penalty of random
// weights and components.
TEST(Equivalence, Positive) {
  for (int t = 0; t < kTrials; ++t) {
    Draw d(400 + t);
    // q never exceeds k and may be 0, which leaves penfact empty. m starts at 4 so that the padded
    // fit below still has at least two points of its own.
    const int m = d.integer(4, 12), k = d.integer(1, 4), q = d.integer(0, k), n = d.integer(1, 3);
    const std::vector<double> phi = d.reals(m * k, 0.0, 1.0), c0 = d.reals(k);
    std::vector<double> y(m * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) {
        // Every curve shares the coefficients c0 and differs only in its noise. The exponential
        // times a factor of at least 0.8 keeps y above zero.
        double eta = 0.0;
        for (int l = 0; l < k; ++l) eta += phi[i + m * l] * c0[l];
        y[i + m * j] = std::exp(eta) * d.real(0.8, 1.2);
      }
    const std::vector<double> penalty = d.spd(k);
    std::vector<double> penfact = d.reals((k + 1) * q);
    // Each of the q columns of penfact has k + 1 elements: a weight first, then a component of
    // length k. Only the weight is redrawn, to make it positive.
    for (int j = 0; j < q; ++j) penfact[(k + 1) * j] = d.real(0.1, 1.0);
    const std::vector<double> coef = d.reals(k), dir = d.reals(k);
    std::vector<double> outer(k * k * m, 0.0);
    // Both libraries receive the outer products computed by the current one, so a change in
    // prepopt_ shows up in its own comparison below and not in every routine that uses them.
    CALL(current(), prepopt_, phi.data(), &k, &m, outer.data());
    const double lambda = d.real(1e-3, 0.5), newtontol = 1e-8, tol = 1e-3;
    const int newtonmaxit = d.integer(1, 8), maxit = d.integer(1, 10);
    const char rule = d.integer(0, 1) ? 'g' : 'b';
    // ileft and the leftout points are 1-based. Capping nleft at m keeps the request to points()
    // within its range.
    const int ileft = d.integer(1, m), nleft = d.integer(1, std::min(m, 4));
    const std::vector<int> leftout = d.points(nleft, m);
    const std::string at = " trial " + std::to_string(t) + " rule " + rule;

    same_bytes("getpssr_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, getpssr_, y.data(), phi.data(), &k, &q, &m, coef.data(), penfact.data(), o.d(1));
    });
    same_bytes("hesjac_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, hesjac_, y.data(), phi.data(), &k, &q, &m, coef.data(), penalty.data(),
           outer.data(), penfact.data(), o.d(k * k), o.d(k));
    });
    same_bytes("prepopt_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, prepopt_, phi.data(), &k, &m, o.d(k * k * m));
    });
    same_bytes("initialc_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, initialc_, y.data(), phi.data(), &n, &k, &m, o.d(k * n));
    });
    same_bytes("pssrls_br_" + at, [&](const Library& lib, Outputs& o) {
      double* ends = o.d(2);
      ends[0] = -4.0;
      ends[1] = 4.0;
      CALL(lib, pssrls_br_, y.data(), phi.data(), &k, &q, &m, coef.data(), dir.data(),
           penfact.data(), outer.data(), &maxit, &tol, &ends[0], &ends[1], o.d(1));
    });
    same_bytes("pssrls_gr_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, pssrls_gr_, y.data(), phi.data(), &k, &q, &m, coef.data(), dir.data(),
           penfact.data(), outer.data(), o.d(1));
    });
    same_bytes("nlcoefest_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, nlcoefest_, y.data(), phi.data(), &n, &k, &q, &m, &lambda, penalty.data(),
           penfact.data(), &newtontol, &newtonmaxit, o.i(n), o.d(k * n), &rule);
    });
    // The padded fit reads phi with two more rows than y has points.
    const int inner = m - 2;
    same_bytes("nlcoefestaug_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, nlcoefestaug_, y.data(), phi.data(), &k, &q, &inner, &lambda, penalty.data(),
           penfact.data(), &newtontol, &newtonmaxit, o.i(1), o.d(k), &rule);
    });
    same_bytes("nlyhati_" + at, [&](const Library& lib, Outputs& o) {
      CALL(lib, nlyhati_, y.data(), phi.data(), &n, &k, &q, &m, &lambda, penalty.data(), &ileft,
           penfact.data(), &newtontol, &newtonmaxit, o.i(n), o.d(n), &rule);
    });
    {
      // Two candidate sets padded to K = k: the caller's basis and its
      // leading k - 1 functions (or the same again when k = 1).
      const int nsets = 2, K = k, nl = 2;
      // With k = 4 and q = 4 this gives nbases = {4, 3} and ncomps = {4, 3}. Since phi is stored
      // by column, its leading k - 1 functions are simply its first columns, so the second set can
      // reuse the same array.
      const std::vector<int> nbases = {k, std::max(1, k - 1)}, ncomps = {q, std::min(q, nbases[1])};
      std::vector<double> phis = phi, penalties = penalty, penfacts((K + 1) * K * nsets, 0.0);
      phis.insert(phis.end(), phi.begin(), phi.end());
      penalties.insert(penalties.end(), penalty.begin(), penalty.end());
      // Each set owns K columns of K + 1 elements, of which q are filled and the rest stay zero.
      // With K = 3, the weight of column j = 1 in set b = 1 lands at 4 * (1 + 3) = 16.
      for (int b = 0; b < nsets; ++b)
        for (int j = 0; j < q; ++j)
          for (int l = 0; l <= k; ++l)
            penfacts[l + (K + 1) * (j + K * b)] = penfact[l + (k + 1) * j];
      const std::vector<double> lambdas = d.reals(nl, 1e-3, 0.5);
      same_bytes("nlcrval_" + at, [&](const Library& lib, Outputs& o) {
        // The int buffer has one element per left-out point, curve, lambda and set, the double
        // buffer one per lambda and set; both must grow with any of these sizes.
        CALL(lib, nlcrval_, y.data(), phis.data(), &n, nbases.data(), ncomps.data(), &m, &nl,
             &nsets, &K, lambdas.data(), penalties.data(), penfacts.data(), &newtontol,
             &newtonmaxit, o.i(nleft * n * nl * nsets), o.d(nl * nsets), &rule, &nleft,
             leftout.data());
      });
    }
    for (bool golden : {true, false})
      same_bytes((golden ? "nllamgs_" : "nllambrent_") + at, [&](const Library& lib, Outputs& o) {
        double* ends = o.d(2);
        ends[0] = 1e-3;
        ends[1] = 1.0;
        auto f = golden ? lib.get<decltype(::nllamgs_)>("nllamgs_")
                        : lib.get<decltype(::nllambrent_)>("nllambrent_");
        f(y.data(), phi.data(), &n, &k, &q, &m, &ends[0], &ends[1], penalty.data(),
          penfact.data(), &newtontol, &newtonmaxit, &maxit, &tol, o.i(1), o.i(1), o.d(1), o.d(1),
          &rule, &nleft, leftout.data());
      });
  }
}

}  // namespace
