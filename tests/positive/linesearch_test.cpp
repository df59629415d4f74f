// Step-length searches: the grid's multipliers and tie rules, Brent's method
// on a line along which S is an exact quadratic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kalvorn.h"

namespace {

// One point, one basis function equal to 1, no penalty, c = 0 and d = 1:
// S(c + t d) = (y - exp(t))^2, lowest at t = log(y).
double grid_step_for(double y) {
  const int k = 1, q = 0, m = 1;
  const double phi = 1.0, c = 0.0, d = 1.0, unused = 0.0;
  double step = 0.0;
  pssrls_gr_(&y, &phi, &k, &q, &m, &c, &d, &unused, &unused, &step);
  return step;
}

// 1.2f^-5 .. 1.2f^-1, 1, 1.3f .. 1.3f^5 rounded once from extended precision.
std::vector<double> multipliers() {
  std::vector<double> t;
  const long double a = 1.2f, b = 1.3f;
  for (int n = 5; n >= 1; --n) t.push_back(static_cast<double>(std::pow(a, -n)));
  for (int n = 0; n <= 5; ++n) t.push_back(static_cast<double>(std::pow(b, n)));
  return t;
}

TEST(PositiveGridStep, PicksTheMultiplierWhereSIsLowest) {
  for (double t : multipliers()) {
    EXPECT_EQ(grid_step_for(std::exp(t)), t);
    EXPECT_EQ(grid_step_for(std::exp(-t)), -t);
  }
  // Beyond the grid the end multipliers are the nearest it can do.
  EXPECT_EQ(grid_step_for(std::exp(10.0)), multipliers().back());
  EXPECT_EQ(grid_step_for(std::exp(-0.01)), -multipliers().front());
}

TEST(PositiveGridStep, TiesAndNaNKeepTheShortestPositiveStep) {
  const double first = multipliers().front();
  // d = 0: all 22 values equal.
  const int k = 2, q = 1, m = 3;
  const std::vector<double> y = {1.0, 2.0, 3.0}, phi = {1, 0, 1, 0, 1, 1};
  const std::vector<double> c = {0.1, 0.2}, d = {0.0, 0.0}, penfact = {0.5, 1.0, -1.0};
  double step = 0.0;
  pssrls_gr_(y.data(), phi.data(), &k, &q, &m, c.data(), d.data(), penfact.data(), nullptr,
             &step);
  EXPECT_EQ(step, first);
  EXPECT_EQ(first, 0.40187749217057067);
  // Every value NaN: the first candidate stays.
  EXPECT_EQ(grid_step_for(std::numeric_limits<double>::quiet_NaN()), first);
}

// Phi d = 0, so the residual part is constant along the line and the penalty
// (c_1 + t)^2 makes S a quadratic in t with its minimum at t = -c_1 = 1.3.
struct QuadraticLine {
  int k = 2, q = 1, m = 2;
  std::vector<double> y = {2.0, 3.0}, phi = {1.0, 0.5, -1.0, -0.5};
  std::vector<double> c = {-1.3, 0.4}, d = {1.0, 1.0}, penfact = {1.0, 1.0, 0.0};

  double brent(int maxit, double tol, double& lower, double& upper) const {
    double step = 0.0;
    pssrls_br_(y.data(), phi.data(), &k, &q, &m, c.data(), d.data(), penfact.data(), nullptr,
               &maxit, &tol, &lower, &upper, &step);
    return step;
  }
};

TEST(PositiveBrentStep, FindsTheMinimumOfAQuadraticLine) {
  const QuadraticLine line;
  double lower = -4.0, upper = 4.0;
  EXPECT_NEAR(line.brent(100, 1e-8, lower, upper), 1.3, 1e-7);
}

TEST(PositiveBrentStep, NoIterationsReturnsTheBetterInteriorPoint) {
  const QuadraticLine line;
  const double G = 0.6180340051651001, H = 0.3819659948348999;
  double lower = -4.0, upper = 4.0;
  const double x1 = G * lower + H * upper, x2 = H * lower + G * upper;
  // S(x2) < S(x1): x2 is kept and the lower end moves to x1.
  EXPECT_EQ(line.brent(0, 1e-8, lower, upper), x2);
  EXPECT_EQ(lower, x1);
  EXPECT_EQ(upper, 4.0);
}

}  // namespace
