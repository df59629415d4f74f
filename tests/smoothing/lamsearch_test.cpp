// The smoothing-parameter searches through the exported routines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frame/search.h"
#include "kalvorn.h"
#include "smoothing/fixture.h"

namespace {

namespace s = kalvorn::search;

// lower and upper go in as the starting bracket and come back as the bracket the search ended
// with, because run passes their addresses. notconv starts at -1, which is neither of the values
// the tests expect, so a routine that never sets it fails the comparison.
struct Search {
  double lower, upper;
  int notconv = -1, niter = -1;
  double lambdaopt = 0.0, cvopt = 0.0;
};

using Routine = void (*)(const double*, const double*, const int*, const int*, const int*,
                         double*, double*, const double*, const int*, const double*, int*, int*,
                         double*, double*);

class SearchTest : public ::testing::Test {
 protected:
  smoothing_test::Curves c = smoothing_test::make_curves(25, 6, 3);

  // One lambda per call, through the exported criterion. The tests compare its value with cvopt by
  // EXPECT_EQ, so a search must report exactly what crval_ gives at lambdaopt.
  double cv(double lambda) const {
    const int one = 1;
    double v;
    crval_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &one, &lambda, c.penalty.data(), &v);
    return v;
  }
  Search run(Routine routine, double lower, double upper, int maxit, double tol) const {
    Search r{lower, upper};
    routine(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &r.lower, &r.upper, c.penalty.data(),
            &maxit, &tol, &r.notconv, &r.niter, &r.lambdaopt, &r.cvopt);
    return r;
  }
};

TEST_F(SearchTest, BrentWithoutIterationsReturnsTheBetterOfThePair) {
  const double a = 0.0, b = 0.02;
  // The trial points are compared exactly with the returned bracket, so these expressions must
  // round as the routine's own do; rearranging them could break the test.
  const double x1 = s::G * a + s::H * b, x2 = s::H * a + s::G * b;
  const double f1 = cv(x1), f2 = cv(x2);
  const Search r = run(lambrent_, a, b, 0, 1e-4);
  EXPECT_EQ(r.notconv, 1);
  EXPECT_EQ(r.niter, 1);
  // The side beyond the worse point is dropped: f2 > f1 leaves [a, x2] around x1, otherwise [x1,
  // b] around x2. A tie takes the second branch.
  if (f2 > f1) {
    EXPECT_EQ(r.lambdaopt, x1);
    EXPECT_EQ(r.upper, x2);
    EXPECT_EQ(r.lower, a);
  } else {
    EXPECT_EQ(r.lambdaopt, x2);
    EXPECT_EQ(r.lower, x1);
    EXPECT_EQ(r.upper, b);
  }
  EXPECT_EQ(r.cvopt, std::min(f1, f2));
}

TEST_F(SearchTest, GoldenWithoutIterationsComparesOnce) {
  const Search r = run(lamgs_, 0.0, 0.02, 0, 1e-4);
  EXPECT_EQ(r.notconv, 1);
  EXPECT_EQ(r.niter, 1);
  EXPECT_TRUE(r.lower < r.lambdaopt && r.lambdaopt < r.upper);
  EXPECT_EQ(r.cvopt, cv(r.lambdaopt));
}

TEST_F(SearchTest, GoldenWithZeroToleranceRunsToTheLimit) {
  // With tol 0 the width test below, lambdaopt * tol > upper - lower, asks for a negative width,
  // so only maxit ends the search: maxit 10 gives niter 11.
  for (int maxit : {0, 3, 10}) {
    const Search r = run(lamgs_, 0.0, 0.02, maxit, 0.0);
    EXPECT_EQ(r.notconv, 1);
    EXPECT_EQ(r.niter, maxit + 1);
  }
}

TEST_F(SearchTest, BothSearchesFindTheCriterionMinimum) {
  const double a = 0.0, b = 0.01;
  // The criterion on a fine grid, as an oracle for where the minimum is.
  double best = 0.0, fbest = std::numeric_limits<double>::infinity();
  for (int i = 0; i <= 200; ++i) {
    const double t = a + (b - a) * i / 200.0;
    const double f = cv(t);
    if (f < fbest) {
      best = t;
      fbest = f;
    }
  }
  // A minimum at an end of the grid would not be bracketed, and the comparisons below would lose
  // their meaning.
  ASSERT_GT(best, a);
  ASSERT_LT(best, b);
  const Search br = run(lambrent_, a, b, 100, 1e-6);
  const Search gs = run(lamgs_, a, b, 100, 1e-6);
  for (const Search& r : {br, gs}) {
    EXPECT_EQ(r.notconv, 0);
    // The allowance is 1e-4, two steps of the grid, whose spacing is 0.01 / 200 = 5e-5.
    EXPECT_NEAR(r.lambdaopt, best, (b - a) / 100.0);
    EXPECT_LE(r.cvopt, fbest);
    EXPECT_EQ(r.cvopt, cv(r.lambdaopt));
  }
  // Golden section: the final bracket holds the result and meets the test.
  EXPECT_LE(gs.lower, gs.lambdaopt);
  EXPECT_GE(gs.upper, gs.lambdaopt);
  EXPECT_GT(gs.lambdaopt * 1e-6, gs.upper - gs.lower);
  EXPECT_LT(br.niter, gs.niter);
}

TEST_F(SearchTest, GoldenKeepsTheLowerEndOnAnIncreasingCriterion) {
  // Far into over-smoothing the criterion only grows with lambda.
  ASSERT_LT(cv(5.0), cv(6.0));
  const Search r = run(lamgs_, 5.0, 50.0, 15, 0.0);
  EXPECT_EQ(r.lower, 5.0);
  // The start width is 50 - 5 = 45, and the bound allows for 15 cuts by the factor G.
  EXPECT_LT(r.upper, 5.0 + 45.0 * std::pow(s::G, 15));
}

TEST(SearchFailure, UnobtainableScratchIsReportedBeforeAnyEvaluation) {
  // The refits' reduced basis matrix, (m-1) x k, cannot be allocated (16 TB);
  // nothing is read before that, so small arrays stand in for the huge ones.
  const int n = 2, k = 1000, m = 2000000000, maxit = 100;
  const double y = 0.0, phi = 0.0, tol = 1e-3;
  const std::vector<double> penalty(static_cast<std::size_t>(k) * k, 0.0);
  for (Routine routine : {&lamgs_, &lambrent_}) {
    double lower = 0.0, upper = 1.0, lambdaopt = 0.0, cvopt = 0.0;
    // Both start at values other than the expected 1 and 0, so the routine has to write them.
    int notconv = 0, niter = -1;
    routine(&y, &phi, &n, &k, &m, &lower, &upper, penalty.data(), &maxit, &tol, &notconv, &niter,
            &lambdaopt, &cvopt);
    EXPECT_EQ(notconv, 1);
    EXPECT_EQ(niter, 0);
    EXPECT_TRUE(std::isnan(lambdaopt));
    EXPECT_TRUE(std::isnan(cvopt));
    EXPECT_EQ(lower, 0.0);
    EXPECT_EQ(upper, 1.0);
  }
}

}  // namespace
