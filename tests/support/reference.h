// Independent reference linear algebra for the tests: plain loops in long
// double, sharing nothing with the library's BLAS/LAPACK path.
#ifndef KALVORN_TESTS_SUPPORT_REFERENCE_H
#define KALVORN_TESTS_SUPPORT_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ref {

// A column-major matrix that owns its elements.
struct Mat {
  std::ptrdiff_t rows = 0, cols = 0;
  // Element (i, j) sits at i + j * rows: with 3 rows, (1, 2) is v[7]. The columns are contiguous,
  // so data() can go straight to the Fortran-style routines with rows as the leading dimension.
  std::vector<double> v;
  Mat() = default;
  // The zero default matters to callers that accumulate into a new matrix with +=, as make_curves
  // does for the penalty.
  Mat(std::ptrdiff_t r, std::ptrdiff_t c, double fill = 0.0)
      : rows(r), cols(c), v(static_cast<std::size_t>(r * c), fill) {}
  // Indices count from 0 and are not checked against the shape.
  double& operator()(std::ptrdiff_t i, std::ptrdiff_t j) { return v[i + j * rows]; }
  double operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return v[i + j * rows]; }
  double* data() { return v.data(); }
  const double* data() const { return v.data(); }
};

// Draws in storage order and advances the caller's generator, so the values depend on its seed and
// on all earlier draws.
inline Mat random(std::ptrdiff_t r, std::ptrdiff_t c, std::mt19937_64& rng, double lo = -1.0,
                  double hi = 1.0) {
  std::uniform_real_distribution<double> u(lo, hi);
  Mat m(r, c);
  for (auto& x : m.v) x = u(rng);
  return m;
}

inline Mat transpose(const Mat& a) {
  Mat t(a.cols, a.rows);
  for (std::ptrdiff_t j = 0; j < a.cols; ++j)
    for (std::ptrdiff_t i = 0; i < a.rows; ++i) t(j, i) = a(i, j);
  return t;
}

// Needs a.cols == b.rows, which is not checked. Casting one factor makes the product and the sum
// long double, so each element is rounded to double once, at the end.
inline Mat matmul(const Mat& a, const Mat& b) {
  Mat c(a.rows, b.cols);
  for (std::ptrdiff_t i = 0; i < a.rows; ++i)
    for (std::ptrdiff_t j = 0; j < b.cols; ++j) {
      long double s = 0.0L;
      for (std::ptrdiff_t l = 0; l < a.cols; ++l) s += static_cast<long double>(a(i, l)) * b(l, j);
      c(i, j) = static_cast<double>(s);
    }
  return c;
}

// a + s*b
inline Mat add(const Mat& a, const Mat& b, double s = 1.0) {
  // Works on the stored elements in order, so a and b must have the same shape.
  Mat c = a;
  for (std::size_t i = 0; i < c.v.size(); ++i) c.v[i] += s * b.v[i];
  return c;
}

// Rows of a in the given order.
inline Mat rows_of(const Mat& a, const std::vector<std::ptrdiff_t>& idx) {
  // idx counts from 0 and may skip or repeat rows: {0, 0, 1} gives three rows, the first two
  // equal.
  Mat r(static_cast<std::ptrdiff_t>(idx.size()), a.cols);
  for (std::ptrdiff_t j = 0; j < a.cols; ++j)
    for (std::size_t i = 0; i < idx.size(); ++i) r(static_cast<std::ptrdiff_t>(i), j) = a(idx[i], j);
  return r;
}

// Solution of a x = b (many right-hand sides) by Gaussian elimination with
// partial pivoting in long double.
inline Mat solve(const Mat& a, const Mat& b) {
  const std::ptrdiff_t n = a.rows, m = b.cols;
  // Elimination overwrites these long double copies, leaving a and b intact.
  std::vector<long double> A(a.v.begin(), a.v.end()), B(b.v.begin(), b.v.end());
  auto at = [&](std::ptrdiff_t i, std::ptrdiff_t j) -> long double& { return A[i + j * n]; };
  auto bt = [&](std::ptrdiff_t i, std::ptrdiff_t j) -> long double& { return B[i + j * n]; };
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    std::ptrdiff_t p = k;
    for (std::ptrdiff_t i = k + 1; i < n; ++i)
      if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
    if (at(p, k) == 0.0L) throw std::runtime_error("singular reference system");
    for (std::ptrdiff_t j = 0; j < n; ++j) std::swap(at(k, j), at(p, j));
    for (std::ptrdiff_t j = 0; j < m; ++j) std::swap(bt(k, j), bt(p, j));
    for (std::ptrdiff_t i = k + 1; i < n; ++i) {
      const long double f = at(i, k) / at(k, k);
      // Columns before k are already eliminated in row i, so the update starts at k.
      for (std::ptrdiff_t j = k; j < n; ++j) at(i, j) -= f * at(k, j);
      for (std::ptrdiff_t j = 0; j < m; ++j) bt(i, j) -= f * bt(k, j);
    }
  }
  Mat x(n, m);
  for (std::ptrdiff_t j = 0; j < m; ++j)
    for (std::ptrdiff_t i = n - 1; i >= 0; --i) {
      long double s = bt(i, j);
      for (std::ptrdiff_t l = i + 1; l < n; ++l) s -= at(i, l) * x(l, j);
      x(i, j) = static_cast<double>(s / at(i, i));
    }
  return x;
}

// Largest |a - b| relative to the largest |b| (or 1 when b is tiny).
inline double rel_diff(const Mat& a, const Mat& b) {
  // The two maxima are independent, so an error in a small element is measured against the largest
  // element of b. Both matrices need the same shape.
  double d = 0.0, s = 0.0;
  for (std::size_t i = 0; i < a.v.size(); ++i) {
    d = std::max(d, std::fabs(a.v[i] - b.v[i]));
    s = std::max(s, std::fabs(b.v[i]));
  }
  return d / std::max(s, 1.0);
}

}  // namespace ref

#endif
