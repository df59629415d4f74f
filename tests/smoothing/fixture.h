// Sampled noisy curves with a polynomial basis and a roughness penalty, and
// the smoother's closed form computed by the reference linear algebra.
#ifndef KALVORN_TESTS_SMOOTHING_FIXTURE_H
#define KALVORN_TESTS_SMOOTHING_FIXTURE_H

#include <cmath>
#include <random>
#include <vector>

#include "support/reference.h"

namespace smoothing_test {

struct Curves {
  int m, k, n;
  ref::Mat y, phi, penalty;
};

// n curves sin(2 pi (t + shift)) + noise at m points of [0, 1], a basis of k
// Legendre-like polynomials, and the penalty R = D'D with D the second
// differences of the coefficients (symmetric positive semidefinite).
inline Curves make_curves(int m, int k, int n, unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.1);
  Curves c{m, k, n, ref::Mat(m, n), ref::Mat(m, k), ref::Mat(k, k)};
  for (int i = 0; i < m; ++i) {
    const double t = (i + 0.5) / m;
    const double x = 2.0 * t - 1.0;
    for (int l = 0; l < k; ++l) c.phi(i, l) = std::pow(x, l);
    for (int j = 0; j < n; ++j) c.y(i, j) = std::sin(2.0 * M_PI * (t + 0.1 * j)) + noise(rng);
  }
  for (int r = 0; r + 2 < k; ++r) {
    const double d[3] = {1.0, -2.0, 1.0};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) c.penalty(r + a, r + b) += d[a] * d[b];
  }
  return c;
}

// (Phi'Phi + s R)^-1 Phi'Y.
inline ref::Mat closed_form(const ref::Mat& y, const ref::Mat& phi, const ref::Mat& penalty,
                            double s) {
  const ref::Mat pt = ref::transpose(phi);
  return ref::solve(ref::add(ref::matmul(pt, phi), penalty, s), ref::matmul(pt, y));
}

inline std::vector<std::ptrdiff_t> all_but(int m, int j) {
  std::vector<std::ptrdiff_t> idx;
  for (int i = 0; i < m; ++i)
    if (i != j) idx.push_back(i);
  return idx;
}

}  // namespace smoothing_test

#endif
