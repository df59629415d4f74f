// The golden-section and Brent searches on objectives whose values are
// scripted, recording every point evaluated.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "frame/brent.h"
#include "frame/golden.h"
#include "frame/lambda_search.h"

namespace {

namespace s = kalvorn::search;
using kalvorn::Index;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// An objective that records its trial points, the first pair included.
struct Recorder {
  std::function<double(double)> f;
  std::vector<double> points;
  double operator()(double t) {
    points.push_back(t);
    return f(t);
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
  // On this interval G a + H b differs in its last bit from a + H (b - a),
  // and H a + G b from both a + G (b - a) and b - H (b - a).
  Recorder r{[](double t) { return (t - 0.7) * (t - 0.7); }, {}};
  double a = -2.19, b = 2.06;
  const s::Result res = s::golden_section(a, b, 1e-3, 0, r);
  ASSERT_EQ(r.points.size(), 3u);
  EXPECT_EQ(r.points[0], s::G * -2.19 + s::H * 2.06);
  EXPECT_EQ(r.points[1], s::H * -2.19 + s::G * 2.06);
  EXPECT_EQ(res.count, 1);
  EXPECT_EQ(res.status, 1);
  // f(x1) > f(x2): the lower end moved to x1 and x2 is the kept point.
  EXPECT_EQ(a, r.points[0]);
  EXPECT_EQ(b, 2.06);
  EXPECT_EQ(res.x, r.points[1]);
  EXPECT_EQ(r.points[2], s::H * a + s::G * b);
}

TEST(GoldenSection, ZeroToleranceRunsToTheLimitAndShrinksByG) {
  for (int maxit : {0, 1, 5, 20}) {
    // Strictly increasing: every comparison moves the upper end down.
    Recorder r{[](double t) { return t; }, {}};
    double a = 1.0, b = 3.0;
    const s::Result res = s::golden_section(a, b, 0.0, maxit, r);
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
  const s::Result res = s::golden_section(a, b, 1e-6, 200, r);
  EXPECT_EQ(res.status, 0);
  EXPECT_NEAR(res.x, 2.0, 1e-5);
  // The test is relative to the kept point, and it ends the search the
  // first time it holds: the bracket before the last step, 1/G times wider,
  // did not yet meet it.
  EXPECT_LT(std::fabs(b - a), res.x * 1e-6);
  EXPECT_GT(std::fabs(b - a) / s::G, 0.99 * res.x * 1e-6);
  EXPECT_EQ(r.points.size(), static_cast<std::size_t>(res.count + 2));
}

TEST(GoldenSection, EqualOrNaNValuesMoveTheLowerEnd) {
  for (double v : {1.0, kNaN}) {
    int calls = 0;
    Recorder r{[&](double) { return ++calls == 2 ? v : 1.0; }, {}};
    double a = 0.0, b = 1.0;
    s::golden_section(a, b, 0.0, 0, r);
    EXPECT_EQ(a, r.points[0]) << v;
    EXPECT_EQ(b, 1.0) << v;
  }
}

TEST(Brent, MaxitZeroEvaluatesOnlyThePair) {
  Recorder r{[](double t) { return (t - 0.2) * (t - 0.2); }, {}};
  double lower = 0.0, upper = 1.0;
  const s::Result res = s::brent(lower, upper, 1e-6, 0, r);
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
    const s::Result res = s::brent(lower, upper, 1e-6, 0, r);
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
    const s::Result res = s::brent(lower, upper, 1e-8, 100, r);
    EXPECT_EQ(res.status, 0);
    EXPECT_NEAR(res.x, c.xmin, 1e-3);
    // The pair counts as one evaluation.
    EXPECT_EQ(r.points.size(), static_cast<std::size_t>(res.count + 1));
    // The best point is the one with the lowest value evaluated.
    for (double t : r.points) EXPECT_LE(res.fx, c.f(t));
    EXPECT_EQ(res.fx, c.f(res.x));
  }
}

TEST(Brent, GoldenStepsUntilThreePointsThenTheParabolaVertex) {
  // On (t - 0.3)^2 over [0, 1]: x1 is the better of the pair, so [0, x2]
  // remains. No parabola can be fitted until x, w and v are three distinct
  // points, so the first three trial points are golden-section steps of H
  // times the larger segment; the third trial value is worse than x, w and
  // v, so v stays equal to w until then. A parabola through three points of
  // a quadratic is the quadratic: the fourth trial point is its vertex.
  Recorder r{[](double t) { return (t - 0.3) * (t - 0.3); }, {}};
  double lower = 0.0, upper = 1.0;
  s::brent(lower, upper, 1e-10, 4, r);
  ASSERT_EQ(r.points.size(), 6u);
  const double x1 = r.points[0];
  EXPECT_EQ(upper, r.points[1]);
  const double u1 = x1 + s::H * (0.0 - x1);  // x >= midpoint: toward a
  const double u2 = u1 + s::H * (0.0 - u1);
  const double u3 = u1 + s::H * (x1 - u1);   // x < midpoint of [u2, x1]: toward b
  EXPECT_EQ(r.points[2], u1);
  EXPECT_EQ(r.points[3], u2);
  EXPECT_EQ(r.points[4], u3);
  EXPECT_NEAR(r.points[5], 0.3, 1e-15);
}

TEST(Brent, LimitAllowsMaxitTrialPoints) {
  // |t - 0.3| needs about 25 trial points at this tolerance.
  for (int maxit : {1, 2, 3, 7, 12}) {
    Recorder r{[](double t) { return std::fabs(t - 0.3); }, {}};
    double lower = 0.0, upper = 1.0;
    const s::Result res = s::brent(lower, upper, 1e-8, maxit, r);
    EXPECT_EQ(r.points.size(), static_cast<std::size_t>(maxit + 2)) << maxit;
    EXPECT_EQ(res.count, maxit + 1) << maxit;
    EXPECT_EQ(res.status, 1) << maxit;
    // The best point found is returned at the limit.
    double best = r.points[1];
    for (double t : r.points) best = std::fabs(t - 0.3) <= std::fabs(best - 0.3) ? t : best;
    EXPECT_EQ(res.x, best) << maxit;
  }
}

// Replays a search from its recorded points: after the pair, x is the best
// point so far (a later point wins a tie), and the bracket [a, b] is formed
// by the nearest recorded points (or original ends) on either side of x.
// Checks that every trial point lies inside the bracket, at least about
// tol*|x| + eps from x, and that the search stops as soon as
// |x - (a+b)/2| <= 2 tol1 - (b-a)/2, and only then.
void check_brent_invariants(const std::function<double(double)>& f, double lo, double hi,
                            double tol) {
  Recorder r{f, {}};
  double lower = lo, upper = hi;
  const s::Result res = s::brent(lower, upper, tol, 500, r);
  ASSERT_EQ(res.status, 0);
  ASSERT_EQ(r.points.size(), static_cast<std::size_t>(res.count + 1));
  std::vector<double> known = {lo, hi, r.points[0], r.points[1]};
  double x = f(r.points[1]) > f(r.points[0]) ? r.points[0] : r.points[1];
  auto bracket = [&](double& a, double& b) {
    a = -kInf;
    b = kInf;
    for (double t : known) {
      if (t < x) a = std::max(a, t);
      if (t > x) b = std::min(b, t);
    }
  };
  auto converged = [&] {
    double a, b;
    bracket(a, b);
    const double tol1 = tol * std::fabs(x) + s::eps;
    return std::fabs(x - 0.5 * (a + b)) <= 2.0 * tol1 - 0.5 * (b - a);
  };
  for (std::size_t k = 2; k < r.points.size(); ++k) {
    ASSERT_FALSE(converged()) << "trial " << k;
    const double u = r.points[k];
    double a, b;
    bracket(a, b);
    EXPECT_GT(u, a) << "trial " << k;
    EXPECT_LT(u, b) << "trial " << k;
    EXPECT_GE(std::fabs(u - x), 0.999 * (tol * std::fabs(x) + s::eps)) << "trial " << k;
    known.push_back(u);
    if (f(u) <= f(x)) x = u;
  }
  EXPECT_TRUE(converged());
  EXPECT_EQ(res.x, x);
}

TEST(Brent, TrialPointsStayInTheBracketAndTheTestEndsTheSearch) {
  // A quadratic, a kink, a smooth asymmetric valley, and a minimum at the
  // lower end 0, reached only through the absolute tolerance eps.
  check_brent_invariants([](double t) { return (t - 0.3) * (t - 0.3); }, 0.0, 1.0, 1e-10);
  check_brent_invariants([](double t) { return std::fabs(t - 0.3); }, 0.0, 1.0, 1e-8);
  check_brent_invariants([](double t) { return std::cosh(t - 1.5) + 0.1 * t * t; }, -2.0, 6.0,
                         1e-9);
  check_brent_invariants([](double t) { return t; }, 0.0, 1.0, 1e-8);
}

TEST(Brent, EvaluatesTheWorkedSequences) {
  // Trial sequences worked out from the method's rules step by step, apart
  // from this code (g golden section, p parabola). The staircase has ties
  // between trial values and w, v and puts x on the bracket midpoint; the
  // kink rejects a parabolic step for being larger than half the step before
  // last.
  struct Case {
    std::function<double(double)> f;
    double tol;
    int maxit;
    std::vector<double> points;
    double x;
  };
  const std::vector<Case> cases = {
      {[](double t) { return std::fabs(std::floor(16.0 * t) - 5.0); }, 1e-6, 8,
       {0.3819659948348999, 0.6180340051651001,                           // pair
        0.23606797362468512, 0.47213594724937025, 0.35410196043702769,    // g g p
        0.30901699123992182, 0.34549149303741084, 0.34979672673721929,    // g p p
        0.34815227386407521, 0.34713594606858073},                        // g g
       0.34713594606858073},
      {[](double t) { return std::fabs(t - 0.3); }, 1e-8, 10,
       {0.3819659948348999, 0.6180340051651001,                           // pair
        0.23606797362468512, 0.14589803523047334, 0.29179605644068812,    // g g g
        0.30405723894676584, 0.31529876970908322, 0.30089652458320104,    // p p p
        0.2990766115175289, 0.30002279307268781, 0.29999344980340592,     // p p p
        0.29964324875543819},                                             // g
       0.29999344980340592},
  };
  for (const Case& c : cases) {
    Recorder r{c.f, {}};
    double lower = 0.0, upper = 1.0;
    const s::Result res = s::brent(lower, upper, c.tol, c.maxit, r);
    EXPECT_EQ(r.points, c.points);
    EXPECT_EQ(res.x, c.x);
    EXPECT_EQ(res.status, 1);
  }
}

TEST(Brent, EqualTrialValueIsAnImprovement) {
  Recorder r{[](double) { return 1.0; }, {}};
  double lower = 0.0, upper = 1.0;
  for (int maxit : {1, 2, 3, 6}) {
    r.points.clear();
    lower = 0.0;
    upper = 1.0;
    const s::Result res = s::brent(lower, upper, 1e-3, maxit, r);
    // Every trial value ties with fx, so x follows the last trial point.
    EXPECT_EQ(res.x, r.points.back());
    EXPECT_LE(r.points.size(), static_cast<std::size_t>(maxit + 2));
  }
}

TEST(Brent, NaNTrialNeverImprovesAndTheSearchGoesOn) {
  // NaN right of 0.8: trial points there only shrink the bracket.
  Recorder r{[](double t) { return t > 0.8 ? kNaN : (t - 0.75) * (t - 0.75); }, {}};
  double lower = 0.0, upper = 1.0;
  const s::Result res = s::brent(lower, upper, 1e-6, 60, r);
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
  const s::Result res = s::brent(lower, upper, 1e-6, 10, r);
  EXPECT_EQ(lower, r.points[0]);
  EXPECT_EQ(res.x, r.points[1]);
  EXPECT_TRUE(std::isnan(res.fx));
}

// A limit at the largest value of its type, with a criterion that never
// meets its tolerance, ends the search after exactly the limit's iterations:
// the iteration counter never steps past the limit, whatever its type. The
// library's limit is an int, whose largest value would take 2^31 iterations;
// the narrow types run the same template at their own largest value.
template <class Limit>
void check_limit_at_type_maximum() {
  const Limit maxit = std::numeric_limits<Limit>::max();
  const Index expected = static_cast<Index>(maxit) + 1;
  {
    // tol = 0: x*tol > |b - a| can never hold.
    Index calls = 0;
    double a = 1.0, b = 3.0;
    const s::Result res =
        s::golden_section(a, b, 0.0, maxit, [&](double t) { return ++calls, t; });
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.count, expected);
    EXPECT_EQ(calls, expected + 2);
  }
  {
    // A minimum at 1 with tol = 0: the absolute tolerance 2.2e-19 is far
    // below the spacing of the doubles there, so the test never holds and
    // the trial points pile up at the best point.
    Index calls = 0;
    double lower = 0.5, upper = 2.0;
    const s::Result res = s::brent(lower, upper, 0.0, maxit, [&](double t) {
      ++calls;
      return (t - 1.0) * (t - 1.0);
    });
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.count, expected);
    EXPECT_EQ(calls, expected + 1);
    EXPECT_NEAR(res.x, 1.0, 1e-7);
  }
}

TEST(SearchLimit, EndsAtTheLargestLimitOfItsType) {
  check_limit_at_type_maximum<std::int8_t>();
  check_limit_at_type_maximum<std::int16_t>();
}

TEST(SearchLimit, CountsAboveIntAreReportedAsIntMax) {
  EXPECT_EQ(s::reported(0), 0);
  EXPECT_EQ(s::reported(INT_MAX), INT_MAX);
  EXPECT_EQ(s::reported(static_cast<Index>(INT_MAX) + 1), INT_MAX);
}

}  // namespace
