// Demo: smoothing noisy sampled curves with a cubic B-spline basis and a
// second-difference penalty, the smoothing parameter chosen by leave-one-out
// cross-validation with both searches.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "kalvorn.h"

namespace {

// Simulates six noisy curves at 50 equally spaced points of [0, 1], evaluates a spline basis there
// and passes both to the library as column-major arrays. Each search picks one lambda shared by
// all curves; the coefficients are then refitted at that lambda and compared with the noise-free
// curves. A table of the criterion over fixed lambdas follows, from the same data and penalty.
constexpr double kPi = 3.14159265358979323846;
constexpr int kPoints = 50;
constexpr int kCurves = 6;
constexpr int kIntervals = 12;  // knot intervals on [0, 1]
constexpr int kOrder = 4;       // cubic
// 12 + 4 - 1 = 15, which matches the knot vector: 3 + 13 + 3 = 19 knots, less the order 4.
constexpr int kBasis = kIntervals + kOrder - 1;
constexpr double kNoise = 0.25;

double truth(int curve, double t) {
  return std::sin(2.0 * kPi * (t + 0.08 * curve)) + 0.4 * curve * t * t;
}

// Values at t of the cubic B-splines on equally spaced knots over [0, 1]
// (boundary knots repeated), by the Cox-de Boor recursion.
std::vector<double> bspline_row(double t) {
  std::vector<double> knots;
  for (int i = 0; i < kOrder - 1; ++i) knots.push_back(0.0);
  for (int i = 0; i <= kIntervals; ++i) knots.push_back(static_cast<double>(i) / kIntervals);
  for (int i = 0; i < kOrder - 1; ++i) knots.push_back(1.0);
  const int nk = static_cast<int>(knots.size());
  std::vector<double> b(nk - 1, 0.0);
  for (int i = 0; i + 1 < nk; ++i) {
    // The intervals are half-open, so t = 1 would fall in none and give a zero row; it is assigned
    // to [11/12, 1], the last interval of nonzero length.
    const bool last = (t == 1.0 && knots[i] < 1.0 && knots[i + 1] == 1.0);
    b[i] = ((knots[i] <= t && t < knots[i + 1]) || last) ? 1.0 : 0.0;
  }
  for (int k = 2; k <= kOrder; ++k)
    for (int i = 0; i + k < nk; ++i) {
      double v = 0.0;
      // Repeated boundary knots make some spans zero; skipping those terms avoids 0/0.
      if (knots[i + k - 1] > knots[i]) v += (t - knots[i]) / (knots[i + k - 1] - knots[i]) * b[i];
      if (knots[i + k] > knots[i + 1])
        v += (knots[i + k] - t) / (knots[i + k] - knots[i + 1]) * b[i + 1];
      // Overwriting in place works because i ascends: b[i + 1] still holds its order k - 1 value
      // when b[i] needs it.
      b[i] = v;
    }
  // Only the first 15 entries reached order 4; the tail holds lower-order leftovers.
  b.resize(kBasis);
  return b;
}

}  // namespace

int main() {
  std::mt19937 rng(20261222);
  std::normal_distribution<double> noise(0.0, kNoise);

  std::vector<double> t(kPoints), y(kPoints * kCurves), phi(kPoints * kBasis);
  for (int i = 0; i < kPoints; ++i) {
    t[i] = static_cast<double>(i) / (kPoints - 1);
    const std::vector<double> row = bspline_row(t[i]);
    for (int l = 0; l < kBasis; ++l) phi[i + l * kPoints] = row[l];
    // Noise is drawn point by point across the curves, so swapping the loops would change the
    // simulated data.
    for (int c = 0; c < kCurves; ++c) y[i + c * kPoints] = truth(c, t[i]) + noise(rng);
  }
  // R = D'D, D the second differences of adjacent coefficients.
  std::vector<double> penalty(kBasis * kBasis, 0.0);
  const double d[3] = {1.0, -2.0, 1.0};
  // Overlapping rows accumulate: the diagonal runs 1, 5, 6, ..., 6, 5, 1. Coefficients linear in
  // their index cost nothing.
  for (int r = 0; r + 2 < kBasis; ++r)
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) penalty[(r + a) + (r + b) * kBasis] += d[a] * d[b];

  const int n = kCurves, k = kBasis, m = kPoints, maxit = 60;
  const double tol = 1e-5;
  std::printf("kalvorn demo: %d noisy curves at %d points, cubic B-splines (%d), "
              "second-difference penalty\n\n", kCurves, kPoints, kBasis);

  std::printf("%-16s %12s %16s %7s %8s %14s\n", "search", "lambda", "criterion", "iters",
              "notconv", "rms error");
  struct Method {
    const char* name;
    decltype(&lambrent_) routine;
  };
  for (const Method& method : {Method{"Brent", lambrent_}, Method{"golden section", lamgs_}}) {
    // Reset for each method, because the searches overwrite lower and upper.
    double lower = 0.0, upper = 0.05, lambda = 0.0, cv = 0.0;
    int notconv = 0, niter = 0;
    method.routine(y.data(), phi.data(), &n, &k, &m, &lower, &upper, penalty.data(), &maxit,
                   &tol, &notconv, &niter, &lambda, &cv);

    // The fit at the chosen lambda against the true curves on a fine grid.
    std::vector<double> coef(k * n);
    coefest_(y.data(), phi.data(), &n, &k, &m, &lambda, penalty.data(), coef.data());
    double sq = 0.0;
    int count = 0;
    for (int g = 0; g <= 500; ++g) {
      const double s = g / 500.0;
      const std::vector<double> row = bspline_row(s);
      for (int c = 0; c < n; ++c) {
        double fit = 0.0;
        for (int l = 0; l < k; ++l) fit += row[l] * coef[l + c * k];
        sq += (fit - truth(c, s)) * (fit - truth(c, s));
        ++count;
      }
    }
    std::printf("%-16s %12.6g %16.8g %7d %8d %14.6g\n", method.name, lambda, cv, niter,
                notconv, std::sqrt(sq / count));
  }

  std::printf("\ncriterion over lambda:\n");
  // The last two values lie beyond the searches' upper end of 0.05.
  const std::vector<double> grid = {0.0, 1e-5, 1e-4, 1e-3, 1e-2, 5e-2, 1e-1, 1.0};
  std::vector<double> cvs(grid.size());
  const int ng = static_cast<int>(grid.size());
  crval_(y.data(), phi.data(), &n, &k, &m, &ng, grid.data(), penalty.data(), cvs.data());
  for (int i = 0; i < ng; ++i) std::printf("  lambda = %-8g  cv = %.8g\n", grid[i], cvs[i]);
  double raw = 0.0;
  for (int i = 0; i < m; ++i)
    for (int c = 0; c < n; ++c) raw += std::pow(y[i + c * m] - truth(c, t[i]), 2);
  std::printf("\nrms error of the raw samples: %.6g\n", std::sqrt(raw / (m * n)));
  // 0.0625 x 50 x 6 = 18.75, unaveraged because the criterion is a sum.
  std::printf("noise variance x points x curves = %.6g (the criterion's floor)\n",
              kNoise * kNoise * kPoints * kCurves);
  return 0;
}
