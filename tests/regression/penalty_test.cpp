// The ridge search (optalpha_), the search followed by the fit
// (kalvornopt_) and the derivatives of the criterion in the penalty weights
// (dkalvorncv_).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorn.h"
#include "regression/curves.h"

namespace {

using curves::Problem;

// Golden-section fractions, 0.618034 and 0.381966 in single precision.
constexpr double G = 0.6180340051651001;
constexpr double H = 0.3819659948348999;

struct Search {
  double lower = 0.0, upper = 0.0, ridgeopt = -1.0;
  int notconv = 7;
  std::vector<double> coef;
  int flag = 7;
};

Search optalpha(const Problem& p, int maxit, double tol, double lower, double upper) {
  Search s;
  s.lower = lower;
  s.upper = upper;
  s.notconv = 1;
  optalpha_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
            p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
            p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), p.yy.data(), &maxit,
            &tol, &s.lower, &s.upper, &s.ridgeopt, &s.notconv);
  return s;
}

Search kalvornopt(const Problem& p, int maxit, double tol, double lower, double upper) {
  Search s;
  s.lower = lower;
  s.upper = upper;
  s.notconv = 1;
  s.flag = 1;
  s.coef.assign(p.nunk, 0.0);
  kalvornopt_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
              p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
              p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), p.yy.data(),
              &maxit, &tol, &s.lower, &s.upper, &s.ridgeopt, &s.notconv, s.coef.data(), &s.flag);
  return s;
}

// Unpenalized but for the ridge, and noisy enough that the criterion has an
// interior minimum in the ridge near 0.003.
Problem search_problem() {
  Problem p = curves::make(10, 2, 3, 1.0);
  p.lamphi = 0.0;
  p.lam.assign(4, 0.0);
  return p;
}

double cv_at(const Problem& p, double ridge) {
  return curves::kalvorncv(p, p.lamphi, p.lam, ridge);
}

TEST(Optalpha, WithoutIterationsKeepsTheBetterOfTheFirstPair) {
  const Problem p = search_problem();
  // Around the minimum, left of it (the upper point is better) and right of
  // it (the lower point is better).
  const double ends[3][2] = {{0.0005, 0.05}, {0.0001, 0.002}, {0.01, 0.1}};
  bool lower_won = false, upper_won = false;
  for (const auto& end : ends) {
    const double a = end[0], b = end[1];
    SCOPED_TRACE(testing::Message() << "[" << a << ", " << b << "]");
    const double x1 = G * a + H * b, x2 = H * a + G * b;
    const double f1 = cv_at(p, x1), f2 = cv_at(p, x2);
    const Search s = optalpha(p, 0, 1e-6, a, b);
    EXPECT_EQ(s.notconv, 1);
    if (f2 > f1) {
      lower_won = true;
      EXPECT_EQ(s.ridgeopt, x1);
      EXPECT_EQ(s.lower, a);
      EXPECT_EQ(s.upper, x2);
    } else {
      upper_won = true;
      EXPECT_EQ(s.ridgeopt, x2);
      EXPECT_EQ(s.lower, x1);
      EXPECT_EQ(s.upper, b);
    }
  }
  EXPECT_TRUE(lower_won);
  EXPECT_TRUE(upper_won);
}

TEST(Optalpha, OneIterationTakesOneGoldenSectionStep) {
  const Problem p = search_problem();
  const double lower = 0.0005, upper = 0.05, tol = 1e-8;
  double a = lower, b = upper;
  const double x1 = G * a + H * b, x2 = H * a + G * b;
  const double f1 = cv_at(p, x1), f2 = cv_at(p, x2);
  double x, fx;
  if (f2 > f1) {
    b = x2;
    x = x1;
    fx = f1;
  } else {
    a = x1;
    x = x2;
    fx = f2;
  }
  // No step before it, so the step is a golden section into the larger part.
  const double xm = 0.5 * (a + b);
  const double u = x + H * (x >= xm ? a - x : b - x);
  const double want = cv_at(p, u) <= fx ? u : x;

  const Search s = optalpha(p, 1, tol, lower, upper);
  EXPECT_EQ(s.notconv, 1);
  EXPECT_EQ(s.ridgeopt, want);
}

TEST(Kalvornopt, SelectsTheRidgeLikeOptalphaAndFitsThere) {
  Problem p = search_problem();
  const Search s = optalpha(p, 100, 1e-4, 0.0005, 0.05);
  EXPECT_EQ(s.notconv, 0);
  // A minimum: the criterion rises a little way off on either side.
  const double best = cv_at(p, s.ridgeopt);
  EXPECT_LE(best, cv_at(p, s.ridgeopt * 0.95));
  EXPECT_LE(best, cv_at(p, s.ridgeopt * 1.05));

  for (const int maxit : {100, 0}) {
    SCOPED_TRACE(testing::Message() << "maxit " << maxit);
    const Search alone = optalpha(p, maxit, 1e-4, 0.0005, 0.05);
    const Search opt = kalvornopt(p, maxit, 1e-4, 0.0005, 0.05);
    EXPECT_EQ(opt.ridgeopt, alone.ridgeopt);
    EXPECT_EQ(opt.notconv, alone.notconv);
    EXPECT_EQ(opt.lower, alone.lower);
    EXPECT_EQ(opt.upper, alone.upper);
    p.ridge = alone.ridgeopt;
    const curves::Solution fit = curves::kalvorn(p);
    EXPECT_EQ(opt.flag, 0);
    EXPECT_EQ(opt.coef, fit.coef);
  }
}

// The difference step: h0 = c max(x, c) with c = 6.1e-6 in single precision,
// then h = (x + h0) - x.
double step(double x) {
  const double c = 6.100000064179767e-06;
  const double h0 = x > c ? c * x : 3.721000078299316e-11;
  return (x + h0) - x;
}

std::vector<double> dkalvorncv(const Problem& p, double sentinel) {
  std::vector<double> grad(2 + 2 * p.q, sentinel);
  dkalvorncv_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
              p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
              p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), &p.ridge,
              p.yy.data(), grad.data());
  return grad;
}

TEST(Dkalvorncv, IsTheCentralDifferenceOfTheCriterionAtItsSteps) {
  EXPECT_EQ(step(0.0), 3.721000078299316e-11);
  EXPECT_EQ(step(1.0), 6.100000064179767e-06);
  for (const int q : {2, 0}) {
    SCOPED_TRACE(testing::Message() << "q " << q);
    Problem p = curves::make(8, q, 3, 0.1);
    // Weights at zero and below c take the fixed step, 1 the exact one.
    p.lamphi = 0.0;
    if (q == 2) p.lam = {1.0, 1e-6, 0.3, 2.5};
    const std::vector<double> grad = dkalvorncv(p, -99.0);

    // Parameter 0 is lamphi, parameter 1 + j is lam(j) in storage order.
    auto cv_with = [&](int j, double value) {
      double lamphi = p.lamphi;
      std::vector<double> lam = p.lam;
      (j == 0 ? lamphi : lam[j - 1]) = value;
      return curves::kalvorncv(p, lamphi, lam, p.ridge);
    };
    for (int j = 0; j <= 2 * q; ++j) {
      SCOPED_TRACE(testing::Message() << "parameter " << j);
      const double x = j == 0 ? p.lamphi : p.lam[j - 1];
      const double h = step(x);
      EXPECT_EQ(grad[j], (cv_with(j, x + h) - cv_with(j, x - h)) / (2.0 * h));
      // And a derivative: close to a difference over a much wider step.
      const double wide = 1e-4 * (1.0 + std::fabs(x));
      const double coarse = (cv_with(j, x + wide) - cv_with(j, x - wide)) / (2.0 * wide);
      EXPECT_NEAR(grad[j], coarse, 1e-3 * (1e-3 + std::fabs(coarse)));
    }
    // Nothing beyond the 1 + 2q entries is written.
    EXPECT_EQ(grad[1 + 2 * q], -99.0);
  }
}

}  // namespace
