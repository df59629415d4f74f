// The symmetric indefinite solver against the reference elimination, with its
// LAPACK calls observed: this program defines dsysv_ itself, records every
// call and forwards it to the LAPACK library loaded after it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "frame/lapack.h"
#include "frame/symsolve.h"
#include "support/reference.h"

namespace {

struct SysvCall {
  char uplo;
  int n, lwork, info;
  double work0;  // what the routine left in work(1)
};
std::vector<SysvCall> sysv_calls;

}  // namespace

extern "C" void dsysv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda,
                       int* ipiv, double* b, const int* ldb, double* work, const int* lwork,
                       int* info, std::size_t uplo_len) {
  using Sysv = void (*)(const char*, const int*, const int*, double*, const int*, int*, double*,
                        const int*, double*, const int*, int*, std::size_t);
  static const Sysv lapack_sysv = reinterpret_cast<Sysv>(dlsym(RTLD_NEXT, "dsysv_"));
  lapack_sysv(uplo, n, nrhs, a, lda, ipiv, b, ldb, work, lwork, info, uplo_len);
  sysv_calls.push_back({*uplo, *n, *lwork, *info, work[0]});
}

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A symmetric indefinite matrix: random, with diagonal entries of both signs.
ref::Mat indefinite(int n, std::mt19937_64& rng) {
  ref::Mat a = ref::random(n, n, rng);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) a(i, j) = a(j, i);
    a(j, j) += (j % 2 == 0 ? 1.0 : -1.0) * n;
  }
  return a;
}

TEST(SymmetricSolver, QueriesThenSolvesWithTheWorkspaceCapped) {
  std::mt19937_64 rng(11);
  // Order 150 asks for more than the 5000 doubles of workspace (n times the
  // block size); order 7 for less. Each solve reads only its own triangle.
  for (int n : {7, 150})
    for (char uplo : {'L', 'U'}) {
      const ref::Mat a = indefinite(n, rng), b = ref::random(n, 1, rng);
      ref::Mat work = a;
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          if (uplo == 'L' ? i < j : i > j) work(i, j) = kNaN;
      ref::Mat x = b;
      kalvorn::SymmetricSolver solver(n);
      sysv_calls.clear();
      EXPECT_EQ(solver.solve(uplo, kalvorn::MatrixView(work.data(), n, n), x.data()), 0);
      ASSERT_EQ(sysv_calls.size(), 2u);
      EXPECT_EQ(sysv_calls[0].lwork, -1);
      const double optimal = sysv_calls[0].work0;
      ASSERT_EQ(optimal > 5000.0, n == 150) << optimal;
      EXPECT_EQ(sysv_calls[1].lwork, optimal > 5000.0 ? 5000 : static_cast<int>(optimal));
      EXPECT_EQ(sysv_calls[1].uplo, uplo);
      EXPECT_EQ(sysv_calls[1].n, n);
      EXPECT_LT(ref::rel_diff(x, ref::solve(a, b)), 1e-10) << n << uplo;
    }
}

TEST(SymmetricSolver, SingularFactorLeavesTheRightHandSide) {
  // The zero matrix has an exactly zero first pivot.
  const int n = 3;
  std::vector<double> a(n * n, 0.0), b = {1.0, -2.0, 3.0};
  const std::vector<double> b0 = b;
  kalvorn::SymmetricSolver solver(n);
  EXPECT_GT(solver.solve('L', kalvorn::MatrixView(a.data(), n, n), b.data()), 0);
  EXPECT_EQ(b, b0);
}

TEST(SymmetricSolver, OneObjectServesRepeatedSolves) {
  // Every solve queries afresh; the workspace left by the previous solve
  // does not matter.
  std::mt19937_64 rng(12);
  const int n = 40;
  kalvorn::SymmetricSolver solver(n);
  sysv_calls.clear();
  for (int rep = 0; rep < 3; ++rep) {
    const ref::Mat a = indefinite(n, rng), b = ref::random(n, 1, rng);
    ref::Mat work = a, x = b;
    EXPECT_EQ(solver.solve('U', kalvorn::MatrixView(work.data(), n, n), x.data()), 0);
    EXPECT_LT(ref::rel_diff(x, ref::solve(a, b)), 1e-10) << rep;
  }
  ASSERT_EQ(sysv_calls.size(), 6u);
  for (int c = 0; c < 6; c += 2) EXPECT_EQ(sysv_calls[c].lwork, -1);
}

TEST(SymmetricSolver, EmptySystemIsAccepted) {
  kalvorn::SymmetricSolver solver(0);
  sysv_calls.clear();
  EXPECT_EQ(solver.solve('L', kalvorn::MatrixView(nullptr, 0, 0), nullptr), 0);
  ASSERT_EQ(sysv_calls.size(), 2u);
  EXPECT_EQ(sysv_calls[1].info, 0);
  EXPECT_GE(sysv_calls[1].lwork, 1);
}

}  // namespace
