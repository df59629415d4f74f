// Small positive-curve problems shared by the tests: hat functions on [0, 1]
// (a basis whose functions sum to one at every point), a second-difference
// penalty in factored and in full form (its component vectors are orthogonal
// to the vector of ones), and smooth positive curves.
#ifndef KALVORN_TESTS_POSITIVE_FIXTURES_H
#define KALVORN_TESTS_POSITIVE_FIXTURES_H

#include <algorithm>
#include <cmath>
#include <vector>

namespace fixtures {

// Aggregate order: m, k, n, q, y, phi, penalty, penfact.
struct Problem {
  int m = 0;  // sampling points
  int k = 0;  // basis functions
  int n = 0;  // curves
  int q = 0;  // penalty components
  std::vector<double> y;        // m x n
  std::vector<double> phi;      // m x k
  std::vector<double> penalty;  // k x k, sum_j w_j u_j u_j'
  std::vector<double> penfact;  // (k+1) x q

  double& Y(int i, int j) { return y[i + j * m]; }
  double& Phi(int i, int l) { return phi[i + l * m]; }
};

// P = sum_j w_j u_j u_j' from a factored penalty.
inline std::vector<double> unfactor(const std::vector<double>& penfact, int k, int q) {
  std::vector<double> p(static_cast<size_t>(k) * k, 0.0);
  for (int j = 0; j < q; ++j) {
    const double* col = &penfact[static_cast<size_t>(j) * (k + 1)];
    for (int c = 0; c < k; ++c)
      for (int r = 0; r < k; ++r) p[r + c * k] += col[0] * col[1 + r] * col[1 + c];
  }
  return p;
}

// m points spread over [0, 1], k >= 3 hat functions, second differences
// with weight w, n curves exp(0.3 + 0.5 sin(2 pi x + j)) with a small ripple.
inline Problem smooth_problem(int m, int k, int n, double w = 1.0) {
  Problem p;
  p.m = m;
  p.k = k;
  p.n = n;
  p.q = k - 2;
  p.phi.assign(static_cast<size_t>(m) * k, 0.0);
  p.y.assign(static_cast<size_t>(m) * n, 0.0);
  const double h = 1.0 / (k - 1);
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < m; ++i) {
    const double x = static_cast<double>(i) / (m - 1);
    for (int l = 0; l < k; ++l) p.Phi(i, l) = std::max(0.0, 1.0 - std::fabs(x - l * h) / h);
    for (int j = 0; j < n; ++j)
      p.Y(i, j) = std::exp(0.3 + 0.5 * std::sin(2.0 * pi * x + j)) + 0.05 * std::sin(7.0 * i + 3.0 * j);
  }
  p.penfact.assign(static_cast<size_t>(k + 1) * p.q, 0.0);
  for (int j = 0; j < p.q; ++j) {
    double* col = &p.penfact[static_cast<size_t>(j) * (k + 1)];
    col[0] = w;
    col[1 + j] = 1.0;
    col[2 + j] = -2.0;
    col[3 + j] = 1.0;
  }
  p.penalty = unfactor(p.penfact, k, p.q);
  return p;
}

}  // namespace fixtures

#endif
