// Newton estimation: reaching the minimizer, the status values, the step
// rules and their letter, the padded single-curve entry point.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorn.h"
#include "positive/fixtures.h"

namespace {

using fixtures::Problem;

struct Fit {
  std::vector<int> status;
  std::vector<double> coef;
};

Fit fit(const Problem& p, double lambda, double tol, int maxit, char rule,
        std::vector<double> coef = {}) {
  Fit f;
  f.status.assign(p.n, 99);
  f.coef = coef.empty() ? std::vector<double>(static_cast<size_t>(p.k) * p.n, -7.0) : coef;
  nlcoefest_(p.y.data(), p.phi.data(), &p.n, &p.k, &p.q, &p.m, &lambda, p.penalty.data(),
             p.penfact.data(), &tol, &maxit, f.status.data(), f.coef.data(), &rule);
  return f;
}

// Gradient of lambda sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2 for
// curve j, through hesjac_ with the weights and the penalty matrix scaled.
std::vector<double> gradient(const Problem& p, double lambda, const double* c, int j) {
  Problem s = p;
  for (int col = 0; col < s.q; ++col) s.penfact[static_cast<size_t>(col) * (s.k + 1)] *= lambda;
  for (double& v : s.penalty) v *= lambda;
  std::vector<double> outer(static_cast<size_t>(s.k) * s.k * s.m), hess(s.k * s.k), g(s.k);
  prepopt_(s.phi.data(), &s.k, &s.m, outer.data());
  hesjac_(&s.y[static_cast<size_t>(j) * s.m], s.phi.data(), &s.k, &s.q, &s.m, c,
          s.penalty.data(), outer.data(), s.penfact.data(), hess.data(), g.data());
  return g;
}

TEST(PositiveNewton, ReachesTheMinimizerWithEitherStepRule) {
  const Problem p = fixtures::smooth_problem(10, 5, 2);
  const double lambda = 0.01;
  for (char rule : {'b', 'g'}) {
    const Fit f = fit(p, lambda, 1e-10, 50, rule);
    for (int j = 0; j < p.n; ++j) {
      EXPECT_EQ(f.status[j], 0) << rule;
      const std::vector<double> g = gradient(p, lambda, &f.coef[static_cast<size_t>(j) * p.k], j);
      for (double v : g) EXPECT_LT(std::fabs(v), 1e-8) << rule << " curve " << j;
    }
  }
}

TEST(PositiveNewton, ConstantCurveStartsAtTheMinimizer) {
  // Basis summing to one, penalty orthogonal to the ones: exp(c) = 2.5 with
  // equal coefficients has zero gradient, so one step converges.
  Problem p = fixtures::smooth_problem(8, 5, 1);
  for (double& v : p.y) v = 2.5;
  const Fit f = fit(p, 1.0, 1e-8, 0, 'b');
  EXPECT_EQ(f.status[0], 0);
  for (double v : f.coef) EXPECT_NEAR(v, std::log(2.5), 1e-12);
}

TEST(PositiveNewton, SingularFirstMatrixKeepsTheCallersColumn) {
  // Phi = I, no penalty. Curve 1 = (2, 0) starts at c = 0 with exp(c) = 1,
  // where the first diagonal term 2 mu (2 mu - y_1) is exactly 0. Curve 2 is
  // interpolated: exp(c) = y.
  const Problem p{2, 2, 2, 0, {2.0, 0.0, 1.5, 0.8}, {1.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, 0.0},
                  {0.0}};
  for (char rule : {'b', 'g'}) {
    const Fit f = fit(p, 0.0, 1e-12, 30, rule, {3.0, -4.0, 0.0, 0.0});
    EXPECT_EQ(f.status[0], 1);
    EXPECT_EQ(f.coef[0], 3.0);
    EXPECT_EQ(f.coef[1], -4.0);
    EXPECT_EQ(f.status[1], 0);
    EXPECT_NEAR(f.coef[2], std::log(1.5), 1e-9);
    EXPECT_NEAR(f.coef[3], std::log(0.8), 1e-9);
  }
}

TEST(PositiveNewton, StepRulesGoAgainstAnUphillNewtonDirection) {
  // One coefficient, phi = (1, 0), y = (1, 0.2): the start c0 = 2 log 0.6
  // lies where y_1 > 2 exp(c0), so H < 0 and the Newton step -g/H climbs.
  Problem p{2, 1, 1, 0, {1.0, 0.2}, {1.0, 0.0}, {0.0}, {0.0}};

  double c0 = 0.0;
  initialc_(p.y.data(), p.phi.data(), &p.n, &p.k, &p.m, &c0);
  std::vector<double> outer(2);
  double h = 0.0, g = 0.0;
  prepopt_(p.phi.data(), &p.k, &p.m, outer.data());
  hesjac_(p.y.data(), p.phi.data(), &p.k, &p.q, &p.m, &c0, p.penalty.data(), outer.data(),
          p.penfact.data(), &h, &g);
  ASSERT_LT(h, 0.0);
  const double d = g / h;
  auto S = [&](double c) {
    double s = 0.0;
    getpssr_(p.y.data(), p.phi.data(), &p.k, &p.q, &p.m, &c, p.penfact.data(), &s);
    return s;
  };

  const double grid[] = {0.4018774921705707, 0.48225300976769697, 0.5787036347168518,
                         0.6944443892549619, 0.8333333002196431,  1.0};
  for (char rule : {'g', 'b'}) {
    const Fit f = fit(p, 0.0, 1e-12, 0, rule);
    const double s = (c0 - f.coef[0]) / d;  // coef = c0 - s d
    EXPECT_LT(s, 0.0) << rule;
    EXPECT_LT(S(f.coef[0]), S(c0)) << rule;
    EXPECT_EQ(f.status[0], 2) << rule;
    if (rule == 'g') {
      bool on_grid = false;
      for (double t : grid) on_grid = on_grid || std::fabs(-s - t) < 1e-12;
      EXPECT_TRUE(on_grid) << s;
    } else {
      // Brent finds the minimum of the line, exp(c) = y_1 = 1.
      EXPECT_NEAR(f.coef[0], 0.0, 1e-3);
    }
  }
}

// One coefficient, phi = (1, 0) and y = (y1, 2 - y1), so that the mean is 1
// and the start is exactly c = 0; one component u = 1 with weight 1. At c = 0
// the gradient is g = -2 (y1 - 1) and the Newton matrix h = 2 lambda +
// 2 (2 - y1); each case makes h a power of two, so d = g/h and the first
// update c - s d = s (-d) are exact and give the step s back bit for bit.
Problem exact_line(double y1) {
  return Problem{2, 1, 1, 1, {y1, 2.0 - y1}, {1.0, 0.0}, {1.0}, {1.0, 1.0}};
}

// The Newton grid: 1.2f^-5 .. 1.2f^-1, 1, 1.3f .. 1.3f^5 rounded once, except
// that its first value lies one unit in the last place above 1.2f^-5.
std::vector<double> newton_grid() {
  const long double a = 1.2f, b = 1.3f;
  std::vector<double> grid;
  for (int n = 5; n >= 1; --n) grid.push_back(static_cast<double>(std::pow(a, -n)));
  for (int n = 0; n <= 5; ++n) grid.push_back(static_cast<double>(std::pow(b, n)));
  grid[0] = std::nextafter(grid[0], 1.0);
  return grid;
}

TEST(PositiveNewton, StepRulesUseTheirOwnConstants) {
  const std::vector<double> grid = newton_grid();
  struct Case {
    double y1, lambda;
    int n;  // index of the grid value the grid rule picks, negative side if < 0
  };
  // On each line the grid value named has the lowest S of the 22 (by a clear
  // margin), on the side named.
  const Case cases[] = {{1.5, 0.0, 0},      {3.0, 1.0625, -1},  {65.0, 71.0, 1},
                        {129.0, 143.0, 2},  {1.5, 0.5, 3},      {1.125, 0.125, 4},
                        {1.015625, 0.015625, 5},                {17.0, 23.0, 6},
                        {33.0, 47.0, 7},    {129.0, 191.0, 8},  {257.0, 383.0, 9},
                        {65.0, 127.0, 10}};
  for (const Case& c : cases) {
    const Problem p = exact_line(c.y1);
    const double scale = 2.0 * (c.y1 - 1.0) / (2.0 * c.lambda + 2.0 * (2.0 - c.y1));  // -d
    const double step = c.n < 0 ? -grid[0] : grid[c.n];
    const Fit g = fit(p, c.lambda, 0.0, 0, 'g');
    EXPECT_EQ(g.coef[0], step * scale) << "y1 " << c.y1;
    EXPECT_EQ(g.status[0], 2);

    // Brent's rule: pssrls_br_ along -d from c = 0 on [-4, 4], 50 iterations,
    // tolerance 1e-4 in single precision, with the weights carrying lambda.
    const Fit b = fit(p, c.lambda, 0.0, 0, 'b');
    const double zero = 0.0, tol = 9.999999747378752e-05;
    const int maxit = 50;
    const std::vector<double> weighted = {c.lambda, 1.0};
    double lower = -4.0, upper = 4.0, t = 0.0;
    pssrls_br_(p.y.data(), p.phi.data(), &p.k, &p.q, &p.m, &zero, &scale, weighted.data(),
               nullptr, &maxit, &tol, &lower, &upper, &t);
    EXPECT_EQ(b.coef[0], t * scale) << "y1 " << c.y1;
  }
}

TEST(PositiveNewton, ConvergenceAndLimitJudgeTheFullCorrection) {
  // d = -1 from c = 0: |d| / (|c| + 1) = 1 exactly, with c the iterate before
  // the update (after it, or with the step s d taken, the ratio is smaller),
  // so the curve converges only under a tolerance strictly above 1.
  const Problem p = exact_line(1.5);
  const double first = newton_grid()[0];
  EXPECT_EQ(fit(p, 0.0, 1.0, 0, 'g').status[0], 2);
  EXPECT_EQ(fit(p, 0.0, std::nextafter(1.0, 2.0), 0, 'g').status[0], 0);

  // max(newtonmaxit, 0) + 1 steps: one under a negative limit as under 0,
  // two under a limit of 1.
  EXPECT_EQ(fit(p, 0.0, 0.0, -3, 'g').coef[0], first);
  const Fit two = fit(p, 0.0, 0.0, 1, 'g');
  EXPECT_NE(two.coef[0], first);
  EXPECT_EQ(two.status[0], 2);
}

TEST(PositiveNewton, OnlyLowerCaseGSelectsTheGrid) {
  const Problem p = fixtures::smooth_problem(8, 4, 2);
  const Fit brent = fit(p, 0.1, 1e-7, 3, 'b');
  for (char rule : {'G', 'x', ' '}) {
    const Fit f = fit(p, 0.1, 1e-7, 3, rule);
    EXPECT_EQ(f.coef, brent.coef) << rule;
    EXPECT_EQ(f.status, brent.status) << rule;
  }
  EXPECT_NE(fit(p, 0.1, 1e-7, 3, 'g').coef, brent.coef);
}

TEST(PositiveNewton, LambdaScalesBothFormsOfThePenalty) {
  const Problem p = fixtures::smooth_problem(8, 4, 2, 1.0);
  Problem scaled = p;
  const double lambda = 0.37;
  for (int j = 0; j < p.q; ++j) scaled.penfact[static_cast<size_t>(j) * (p.k + 1)] *= lambda;
  for (double& v : scaled.penalty) v *= lambda;
  for (char rule : {'b', 'g'}) {
    const Fit a = fit(p, lambda, 1e-9, 20, rule);
    const Fit b = fit(scaled, 1.0, 1e-9, 20, rule);
    EXPECT_EQ(a.coef, b.coef);
    EXPECT_EQ(a.status, b.status);
  }
}

TEST(PositiveNewton, PaddedEntryPointFitsThePaddedCurve) {
  for (int n : {1, 6}) {
    // The padded problem: n + 2 points, both ends repeated.
    Problem padded = fixtures::smooth_problem(n + 2, 3, 1, 0.5);
    padded.Y(0, 0) = padded.Y(1, 0);
    padded.Y(n + 1, 0) = padded.Y(n, 0);
    const std::vector<double> y(padded.y.begin() + 1, padded.y.begin() + 1 + n);
    for (char rule : {'b', 'g'}) {
      const Fit expected = fit(padded, 0.5, 1e-9, 20, rule);
      int status = 99;
      std::vector<double> coef(padded.k, -7.0);
      const double lambda = 0.5, tol = 1e-9;
      const int maxit = 20;
      nlcoefestaug_(y.data(), padded.phi.data(), &padded.k, &padded.q, &n, &lambda,
                    padded.penalty.data(), padded.penfact.data(), &tol, &maxit, &status,
                    coef.data(), &rule);
      EXPECT_EQ(status, expected.status[0]);
      EXPECT_EQ(coef, expected.coef);
    }
  }
}

TEST(PositiveNewton, NoCurvesWritesNothing) {
  const Problem p = fixtures::smooth_problem(5, 3, 1);
  const int none = 0, maxit = 10;
  const double lambda = 1.0, tol = 1e-8;
  const char rule = 'b';
  int status = 99;
  double coef = 5.0;
  nlcoefest_(p.y.data(), p.phi.data(), &none, &p.k, &p.q, &p.m, &lambda, p.penalty.data(),
             p.penfact.data(), &tol, &maxit, &status, &coef, &rule);
  EXPECT_EQ(status, 99);
  EXPECT_EQ(coef, 5.0);
}

}  // namespace
