// The golden-section and Brent searches on objectives whose values are
// scripted, recording every point evaluated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "frame/brent.h"
#include "frame/golden.h"

namespace {

namespace s = kalvorn::search;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An objective that records its trial points; the first pair is recorded as
// two ordinary evaluations, x1 first.
struct Recorder {
  std::function<double(double)> f;
  std::vector<double> points;
  double operator()(double t) {
    points.push_back(t);
    return f(t);
  }
  auto pair() {
    return [this](double x1, double x2, double& f1, double& f2) {
      f1 = (*this)(x1);
      f2 = (*this)(x2);
    };
  }
};

TEST(SearchConstants, AreWidenedSinglePrecisionValues) {
  EXPECT_EQ(s::G, static_cast<double>(0.618034f));
  EXPECT_EQ(s::H, static_cast<double>(0.381966f));
  EXPECT_EQ(s::eps, static_cast<double>(2.220446049250313e-19f));
  EXPECT_EQ(s::G + s::H, 1.0);
}

TEST(SearchSign, TakesTheSignBit) {
  EXPECT_EQ(s::sign(2.0, 1.0), 2.0);
  EXPECT_EQ(s::sign(2.0, -1.0), -2.0);
  EXPECT_EQ(s::sign(-2.0, 0.0), 2.0);
  EXPECT_EQ(s::sign(2.0, -0.0), -2.0);
  EXPECT_EQ(s::sign(2.0, -kNaN), -2.0);
  EXPECT_EQ(s::sign(2.0, std::copysign(kNaN, 1.0)), 2.0);
}

TEST(GoldenSection, MaxitZeroEvaluatesOneMorePoint) {
  Recorder r{[](double t) { return (t - 0.7) * (t - 0.7); }, {}};
  double a = 0.0, b = 1.0;
  const s::Result res = s::golden_section(a, b, 1e-3, 0, r.pair(), r);
  ASSERT_EQ(r.points.size(), 3u);
  EXPECT_EQ(r.points[0], s::G * 0.0 + s::H * 1.0);
  EXPECT_EQ(r.points[1], s::H * 0.0 + s::G * 1.0);
  EXPECT_EQ(res.count, 1);
  EXPECT_EQ(res.status, 1);
  // f(x1) > f(x2): the lower end moved to x1 and x2 is the kept point.
  EXPECT_EQ(a, r.points[0]);
  EXPECT_EQ(b, 1.0);
  EXPECT_EQ(res.x, r.points[1]);
  EXPECT_EQ(r.points[2], s::H * a + s::G * b);
}

TEST(GoldenSection, ZeroToleranceRunsToTheLimitAndShrinksByG) {
  for (int maxit : {0, 1, 5, 20}) {
    // Strictly increasing: every comparison moves the upper end down.
    Recorder r{[](double t) { return t; }, {}};
    double a = 1.0, b = 3.0;
    const s::Result res = s::golden_section(a, b, 0.0, maxit, r.pair(), r);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.count, maxit + 1);
    EXPECT_EQ(r.points.size(), static_cast<std::size_t>(maxit + 3));
    EXPECT_EQ(a, 1.0);
    // G is not exactly the golden ratio, so reused points drift slightly
    // from the exact fractions of the bracket.
    EXPECT_NEAR((b - a) / (2.0 * std::pow(s::G, maxit + 1)), 1.0, 1e-6);
    // The result is the interior point kept by the last comparison; the new
    // lower point evaluated after it is never compared with it.
    EXPECT_GT(res.x, r.points.back());
    EXPECT_NE(std::find(r.points.begin(), r.points.end(), res.x), r.points.end());
    EXPECT_EQ(res.fx, res.x);
  }
}

TEST(GoldenSection, ConvergesToTheMinimum) {
  Recorder r{[](double t) { return (t - 2.0) * (t - 2.0); }, {}};
  double a = 0.5, b = 5.0;
  const s::Result res = s::golden_section(a, b, 1e-6, 200, r.pair(), r);
  EXPECT_EQ(res.status, 0);
  EXPECT_NEAR(res.x, 2.0, 1e-5);
  EXPECT_LT(std::fabs(b - a), res.x * 1e-6);
  EXPECT_EQ(r.points.size(), static_cast<std::size_t>(res.count + 2));
}

TEST(GoldenSection, EqualOrNaNValuesMoveTheLowerEnd) {
  for (double v : {1.0, kNaN}) {
    int calls = 0;
    Recorder r{[&](double) { return ++calls == 2 ? v : 1.0; }, {}};
    double a = 0.0, b = 1.0;
    s::golden_section(a, b, 0.0, 0, r.pair(), r);
    EXPECT_EQ(a, r.points[0]) << v;
    EXPECT_EQ(b, 1.0) << v;
  }
}

TEST(Brent, MaxitZeroEvaluatesOnlyThePair) {
  Recorder r{[](double t) { return (t - 0.2) * (t - 0.2); }, {}};
  double lower = 0.0, upper = 1.0;
  const s::Result res = s::brent(lower, upper, 1e-6, 0, r.pair(), r);
  ASSERT_EQ(r.points.size(), 2u);
  EXPECT_EQ(res.count, 1);
  EXPECT_EQ(res.status, 1);
  // f(x2) > f(x1): the upper end moved to x2 and x1 is returned.
  EXPECT_EQ(res.x, r.points[0]);
  EXPECT_EQ(upper, r.points[1]);
  EXPECT_EQ(lower, 0.0);
}

TEST(Brent, EqualOrNaNFirstValuesMoveTheLowerEnd) {
  for (double v : {5.0, kNaN}) {
    int calls = 0;
    Recorder r{[&](double) { return ++calls == 1 ? v : 5.0; }, {}};
    double lower = 0.0, upper = 1.0;
    const s::Result res = s::brent(lower, upper, 1e-6, 0, r.pair(), r);
    EXPECT_EQ(lower, r.points[0]) << v;
    EXPECT_EQ(upper, 1.0) << v;
    EXPECT_EQ(res.x, r.points[1]) << v;
  }
}

TEST(Brent, ConvergesOnSmoothFunctionsAndCountsEvaluations) {
  struct Case {
    std::function<double(double)> f;
    double lo, hi, xmin;
  };
  const std::vector<Case> cases = {
      {[](double t) { return (t - 0.3) * (t - 0.3); }, 0.0, 1.0, 0.3},
      {[](double t) { return std::cosh(t - 1.5) + 0.1 * t * t; }, -2.0, 6.0, 1.2521219},
      {[](double t) { return -std::sin(t); }, 0.0, 3.0, M_PI / 2.0},
  };
  for (const Case& c : cases) {
    Recorder r{c.f, {}};
    double lower = c.lo, upper = c.hi;
    const s::Result res = s::brent(lower, upper, 1e-8, 100, r.pair(), r);
    EXPECT_EQ(res.status, 0);
    EXPECT_NEAR(res.x, c.xmin, 1e-3);
    // The pair counts as one evaluation.
    EXPECT_EQ(r.points.size(), static_cast<std::size_t>(res.count + 1));
    // The best point is the one with the lowest value evaluated.
    for (double t : r.points) EXPECT_LE(res.fx, c.f(t));
    EXPECT_EQ(res.fx, c.f(res.x));
  }
}

TEST(Brent, EqualTrialValueIsAnImprovement) {
  Recorder r{[](double) { return 1.0; }, {}};
  double lower = 0.0, upper = 1.0;
  for (int maxit : {1, 2, 3, 6}) {
    r.points.clear();
    lower = 0.0;
    upper = 1.0;
    const s::Result res = s::brent(lower, upper, 1e-3, maxit, r.pair(), r);
    // Every trial value ties with fx, so x follows the last trial point.
    EXPECT_EQ(res.x, r.points.back());
    EXPECT_LE(r.points.size(), static_cast<std::size_t>(maxit + 2));
  }
}

TEST(Brent, NaNTrialNeverImprovesAndTheSearchGoesOn) {
  // NaN right of 0.8: trial points there only shrink the bracket.
  Recorder r{[](double t) { return t > 0.8 ? kNaN : (t - 0.75) * (t - 0.75); }, {}};
  double lower = 0.0, upper = 1.0;
  const s::Result res = s::brent(lower, upper, 1e-6, 60, r.pair(), r);
  EXPECT_EQ(res.status, 0);
  EXPECT_NEAR(res.x, 0.75, 1e-4);
  EXPECT_FALSE(std::isnan(res.fx));
  bool saw_nan = false;
  for (double t : r.points) saw_nan = saw_nan || t > 0.8;
  EXPECT_TRUE(saw_nan);
}

TEST(Brent, NaNAtTheUpperPointIsKeptAsTheBest) {
  // The first comparison with a NaN takes the second branch: x2 becomes the
  // best point, and no later value can beat a NaN.
  Recorder r{[](double t) { return t > 0.5 ? kNaN : 0.0; }, {}};
  double lower = 0.0, upper = 1.0;
  const s::Result res = s::brent(lower, upper, 1e-6, 10, r.pair(), r);
  EXPECT_EQ(lower, r.points[0]);
  EXPECT_EQ(res.x, r.points[1]);
  EXPECT_TRUE(std::isnan(res.fx));
}

}  // namespace
