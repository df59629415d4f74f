// Smoothing-parameter searches on the cross-validation criterion: counts,
// status, the reported criterion, and more components than basis functions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorn.h"
#include "positive/fixtures.h"

namespace {

using fixtures::Problem;

// Four basis functions and six penalty components (second and first
// differences and one more), penfact sized exactly (k+1) x q, so that any
// read past it is caught by the address sanitizer.
Problem wide_penalty_problem() {
  Problem p = fixtures::smooth_problem(8, 4, 2, 0.3);
  const int k = p.k;
  const std::vector<std::vector<double>> extra = {
      {-1, 1, 0, 0}, {0, -1, 1, 0}, {0, 0, -1, 1}, {1, 0, 0, -1}};
  for (const auto& u : extra) {
    // A column is the weight followed by the k coefficients, the same order that smooth_problem
    // uses.
    p.penfact.push_back(0.1);
    p.penfact.insert(p.penfact.end(), u.begin(), u.end());
  }
  // The two original columns and the four added ones give 30 / 5 = 6 components.
  p.q = static_cast<int>(p.penfact.size()) / (k + 1);
  // The full penalty must be rebuilt from the extended factors, otherwise the two forms passed to
  // the routines would describe different penalties.
  p.penalty = fixtures::unfactor(p.penfact, k, p.q);
  return p;
}

// The points left out (counted from 1) and the Newton settings are shared by search and
// criterion_at. The exact comparisons of cvopt depend on both using the same values.
const std::vector<int> kLeftout = {3, 6};
const double kNewtonTol = 1e-7;
const int kNewtonMaxit = 30;
const char kRule = 'b';

// Evaluates the criterion at one lambda as a grid of one lambda and one set. Passing p.k as the
// maximum basis size too means the arrays need no padding.
double criterion_at(const Problem& p, double lambda) {
  const int L = 1, B = 1, nleft = static_cast<int>(kLeftout.size());
  std::vector<int> status(static_cast<size_t>(nleft) * p.n);
  double cv = 0.0;
  nlcrval_(p.y.data(), p.phi.data(), &p.n, &p.k, &p.q, &p.m, &L, &B, &p.k, &lambda,
           p.penalty.data(), p.penfact.data(), &kNewtonTol, &kNewtonMaxit, status.data(), &cv,
           &kRule, &nleft, kLeftout.data());
  return cv;
}

// The bracket ends are both input and output: the search narrows them in place. The -1 starting
// values cannot be mistaken for a flag or an iteration count.
struct Outcome {
  double lower, upper;
  int notconv = -1, niter = -1;
  double lambdaopt = 0.0, cvopt = 0.0;
};

using SearchRoutine = decltype(&nllamgs_);

Outcome search(SearchRoutine routine, const Problem& p, double lower, double upper, int maxit,
               double tol) {
  Outcome o;
  o.lower = lower;
  o.upper = upper;
  const int nleft = static_cast<int>(kLeftout.size());
  routine(p.y.data(), p.phi.data(), &p.n, &p.k, &p.q, &p.m, &o.lower, &o.upper, p.penalty.data(),
          p.penfact.data(), &kNewtonTol, &kNewtonMaxit, &maxit, &tol, &o.notconv, &o.niter,
          &o.lambdaopt, &o.cvopt, &kRule, &nleft, kLeftout.data());
  return o;
}

TEST(PositiveLambdaSearch, BrentWithoutIterationsKeepsTheBetterInteriorPoint) {
  const Problem p = wide_penalty_problem();
  const double a = 0.01, b = 2.0;
  // These are single-precision constants widened to double; the exact comparisons below need these
  // digits. The interior points come to about x1 = 0.770 and x2 = 1.240.
  const double G = 0.6180340051651001, H = 0.3819659948348999;
  const double x1 = G * a + H * b, x2 = H * a + G * b;
  const double f1 = criterion_at(p, x1), f2 = criterion_at(p, x2);
  ASSERT_TRUE(std::isfinite(f1) && std::isfinite(f2));

  const Outcome o = search(nllambrent_, p, a, b, 0, 1e-3);
  EXPECT_EQ(o.notconv, 1);
  EXPECT_EQ(o.niter, 1);
  // The better point stays and the other one becomes the new end of the bracket on its side. A tie
  // goes to x2.
  if (f2 > f1) {
    EXPECT_EQ(o.lambdaopt, x1);
    EXPECT_EQ(o.cvopt, f1);
    EXPECT_EQ(o.upper, x2);
    EXPECT_EQ(o.lower, a);
  } else {
    EXPECT_EQ(o.lambdaopt, x2);
    EXPECT_EQ(o.cvopt, f2);
    EXPECT_EQ(o.lower, x1);
    EXPECT_EQ(o.upper, b);
  }
}

TEST(PositiveLambdaSearch, GoldenSectionWithZeroToleranceRunsToTheLimit) {
  const Problem p = wide_penalty_problem();
  const double a = 0.01, b = 2.0;
  const Outcome o = search(nllamgs_, p, a, b, 2, 0.0);
  EXPECT_EQ(o.notconv, 1);
  // The count ends one above the limit of 2, just as a limit of 0 gives 1 in the Brent test.
  EXPECT_EQ(o.niter, 3);
  EXPECT_EQ(o.cvopt, criterion_at(p, o.lambdaopt));
  // Three comparisons, each keeping G of the bracket (up to the rounding of
  // the single-precision G and H: G^2 is not exactly H).
  const double G = 0.6180340051651001;
  // The bracket shrinks from 1.99 to about 0.236 * 1.99 = 0.470.
  EXPECT_NEAR(o.upper - o.lower, G * G * G * (b - a), 1e-6 * (b - a));
}

TEST(PositiveLambdaSearch, ConvergedSearchesReportTheirCriterion) {
  const Problem p = wide_penalty_problem();
  for (SearchRoutine routine : {&nllamgs_, &nllambrent_}) {
    const Outcome o = search(routine, p, 0.01, 2.0, 40, 1e-2);
    EXPECT_EQ(o.notconv, 0);
    EXPECT_GE(o.niter, 1);
    EXPECT_LE(o.niter, 40);
    EXPECT_GT(o.lambdaopt, 0.01);
    EXPECT_LT(o.lambdaopt, 2.0);
    // The reported criterion must belong to the reported lambda, not to a neighbouring trial
    // point.
    EXPECT_EQ(o.cvopt, criterion_at(p, o.lambdaopt));
  }
}

TEST(PositiveLambdaSearch, UnmeetableScratchGivesNaNAndNotConverged) {
  // 2 * nleft * ncurves status values cannot be allocated.
  Problem p = wide_penalty_problem();
  // With nleft also 2^30 the count is 2^61. The arrays keep their small sizes, so the test relies
  // on the search giving up before it reads them.
  p.n = 1 << 30;
  for (SearchRoutine routine : {&nllamgs_, &nllambrent_}) {
    // The routine is called directly because search takes nleft from kLeftout.
    Outcome o;
    o.lower = 0.01;
    o.upper = 2.0;
    const int nleft = 1 << 30, maxit = 5;
    const double tol = 1e-3;
    routine(p.y.data(), p.phi.data(), &p.n, &p.k, &p.q, &p.m, &o.lower, &o.upper,
            p.penalty.data(), p.penfact.data(), &kNewtonTol, &kNewtonMaxit, &maxit, &tol,
            &o.notconv, &o.niter, &o.lambdaopt, &o.cvopt, &kRule, &nleft, kLeftout.data());
    EXPECT_EQ(o.notconv, 1);
    // Zero differs from the initial -1, which shows that the count was written, while the bracket
    // must come back unchanged.
    EXPECT_EQ(o.niter, 0);
    EXPECT_TRUE(std::isnan(o.lambdaopt));
    EXPECT_TRUE(std::isnan(o.cvopt));
    EXPECT_EQ(o.lower, 0.01);
    EXPECT_EQ(o.upper, 2.0);
  }
}

}  // namespace
