// Kronecker kernels against their definitions written out as loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "kalvorn.h"
#include "support/reference.h"

namespace {

// Each test runs an exported kernel on small random or hand-picked matrices and compares the
// result with a plain reference computation. Outputs are mostly prefilled with NaN, which compares
// unequal to everything, so an element the kernel fails to write makes the test fail. Comparisons
// are exact where an element is a single product or the same computation is repeated, and use a
// tolerance where sums may be rounded in a different order.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

ref::Mat cross(const ref::Mat& x, const ref::Mat& y) { return ref::matmul(ref::transpose(x), y); }

// c((k)mb + r, (i)nb + s) = a(k,i) b(r,s): every element one product, so the
// comparison is exact.
ref::Mat kron_def(const ref::Mat& a, const ref::Mat& b) {
  // For a 2 x 2 b, element a(1,0) b(0,1) lands at row 1*2 + 0 = 2, column 0*2 + 1 = 1.
  ref::Mat c(a.rows * b.rows, a.cols * b.cols);
  for (std::ptrdiff_t k = 0; k < a.rows; ++k)
    for (std::ptrdiff_t i = 0; i < a.cols; ++i)
      for (std::ptrdiff_t r = 0; r < b.rows; ++r)
        for (std::ptrdiff_t s = 0; s < b.cols; ++s)
          c(k * b.rows + r, i * b.cols + s) = a(k, i) * b(r, s);
  return c;
}

TEST(Sysquadra, MatchesQuadraticFormAndIgnoresUpperTriangle) {
  std::mt19937_64 rng(1);
  const int n = 7;
  ref::Mat a = ref::random(n, n, rng);
  // Mirrors the lower triangle into the upper one, so the full product below is the quadratic form
  // of the same symmetric matrix that the lower triangle describes.
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a(i, j) = a(j, i);
  const ref::Mat x = ref::random(n, 1, rng);
  double val = kNaN;
  sysquadra_(a.data(), &n, x.data(), &val);
  const ref::Mat ax = ref::matmul(a, x);
  double expect = 0.0;
  for (int i = 0; i < n; ++i) expect += x(i, 0) * ax(i, 0);
  EXPECT_NEAR(val, expect, 1e-13);

  // With NaN strictly above the diagonal, a single read from there would turn the sum into NaN and
  // break the exact comparison with val.
  ref::Mat garbage = a;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) garbage(i, j) = kNaN;
  double val2 = 0.0;
  sysquadra_(garbage.data(), &n, x.data(), &val2);
  EXPECT_EQ(val, val2);

  const int zero = 0;
  // Order zero must still store a result: the NaN has to be replaced by 0, and the null arrays
  // must not be read.
  double empty = kNaN;
  sysquadra_(nullptr, &zero, nullptr, &empty);
  EXPECT_EQ(empty, 0.0);
}

TEST(Kron, MatchesDefinitionForShapes) {
  std::mt19937_64 rng(2);
  // (ma, na, mb, nb): a scalar, a column vector, a row vector, general.
  const std::vector<std::tuple<int, int, int, int>> shapes = {
      {1, 1, 3, 2}, {4, 1, 2, 3}, {1, 3, 2, 2}, {3, 2, 4, 3}, {2, 3, 1, 1}};
  for (const auto& [ma, na, mb, nb] : shapes) {
    const ref::Mat a = ref::random(ma, na, rng), b = ref::random(mb, nb, rng);
    ref::Mat c(ma * mb, na * nb, kNaN);
    kron_(a.data(), &ma, &na, b.data(), &mb, &nb, c.data());
    EXPECT_EQ(c.v, kron_def(a, b).v) << ma << "x" << na << " (x) " << mb << "x" << nb;
  }
}

TEST(Kron, EmptyFactorWritesNothing) {
  // With mb = 0 the product has 0 rows and 6 columns, hence no elements, and the output location
  // must keep its sentinel.
  const int ma = 2, na = 2, mb = 0, nb = 3;
  const double a[4] = {1, 2, 3, 4};
  double sentinel = 42.0;
  kron_(a, &ma, &na, nullptr, &mb, &nb, &sentinel);
  EXPECT_EQ(sentinel, 42.0);
}

TEST(CrossProducts, MatchDefinitionForEveryRowCount) {
  std::mt19937_64 rng(3);
  const int nx = 3, ny = 2, mb = 2, nb = 3;
  const ref::Mat b = ref::random(mb, nb, rng);
  // Zero rows is the edge case where the cross product is an empty sum, so every element must come
  // out as 0 rather than stay NaN.
  for (int nrow : {0, 1, 2, 5}) {
    const ref::Mat x = ref::random(nrow, nx, rng), y = ref::random(nrow, ny, rng);
    const ref::Mat xy = cross(x, y);

    ref::Mat c(nx, ny, kNaN);  // every element must be overwritten
    vdprod_(x.data(), &nrow, &nx, y.data(), &ny, c.data());
    EXPECT_LT(ref::rel_diff(c, xy), 1e-14) << "vdprod_, nrow = " << nrow;

    ref::Mat ck(nx * mb, ny * nb, kNaN);
    cpkron_(x.data(), &nrow, &nx, y.data(), &ny, b.data(), &mb, &nb, ck.data());
    // The reference is built from c, the output of vdprod_, rather than from xy, so rounding in
    // the cross product is the same on both sides.
    EXPECT_LT(ref::rel_diff(ck, kron_def(c, b)), 1e-14) << "cpkron_, nrow = " << nrow;
    // The Kronecker step multiplies the cross product computed as vdprod_
    // computes it, element by element.
    EXPECT_EQ(ck.v, kron_def(c, b).v) << "cpkron_, nrow = " << nrow;
  }
}

// With one row each element is a single product with nothing to sum, so equality is exact. Storage
// is by column: x[1] * y[1] = 0.75 is expected at c[1 + 1*3] = c[4].
TEST(CrossProducts, SingleRowIsExactOuterProduct) {
  const int nrow = 1, nx = 3, ny = 2;
  const double x[3] = {0.1, -2.5, 3.0}, y[2] = {7.25, -0.3};
  double c[6];
  vdprod_(x, &nrow, &nx, y, &ny, c);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) EXPECT_EQ(c[i + j * nx], x[i] * y[j]);
}

}  // namespace
