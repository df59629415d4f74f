// The fit (kalvorn_) and the fit that also returns its systems (kalvornwv_).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorn.h"
#include "regression/curves.h"

namespace {

using curves::Problem;

struct WithViews {
  std::vector<double> coef, amat, rhs0, amat0;
  int flag = 1;
};

WithViews kalvornwv(const Problem& p, double marker) {
  const std::size_t NN = static_cast<std::size_t>(p.nunk) * p.nunk;
  WithViews out;
  out.coef.assign(p.nunk, 0.0);
  out.amat.assign(NN, marker);
  out.rhs0.assign(p.nunk, 0.0);
  out.amat0.assign(NN, marker);
  kalvornwv_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
             p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
             p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), &p.ridge,
             out.coef.data(), &out.flag, out.amat.data(), out.rhs0.data(), out.amat0.data());
  return out;
}

TEST(Kalvorn, RecoversTheKnownSurfacesFromCurvesWithLittleNoise) {
  for (const int m : {3, 0}) {
    SCOPED_TRACE(testing::Message() << "m " << m);
    Problem p = curves::make(12, 2, m, 1e-7);
    p.lamphi = 0.0;
    p.lam.assign(4, 0.0);
    p.ridge = 0.0;
    const curves::Solution fit = curves::kalvorn(p);
    EXPECT_EQ(fit.flag, 0);
    for (int j = 0; j < p.nunk; ++j) EXPECT_NEAR(fit.coef[j], p.truth[j], 1e-5) << "at " << j;
  }
}

TEST(Kalvorn, SolvesThePenalizedSystemAndResetsItsFlag) {
  for (const int n : {12, 1}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    const Problem p = curves::make(n, 2, 3, 0.1);
    const curves::Solution fit = curves::kalvorn(p, 1);
    EXPECT_EQ(fit.flag, 0);
    // A x = b with the full symmetric oracle, written independently.
    const std::vector<double> a = curves::penalized(p, p.lamphi, p.lam, p.ridge);
    const std::vector<double> b = curves::moments(p);
    const int N = p.nunk;
    for (int r = 0; r < N; ++r) {
      double ax = 0.0;
      for (int c = 0; c < N; ++c) ax += a[r + c * N] * fit.coef[c];
      EXPECT_NEAR(ax, b[r], 1e-10) << "row " << r;
    }
  }
}

TEST(Kalvorn, SingularSystemLeavesTheRightHandSideAndRaisesTheFlag) {
  // No predictors, a zero Gram matrix, no penalty and no ridge: A = 0.
  Problem p = curves::make(4, 0, 2, 0.1);
  p.gphi.assign(4, 0.0);
  p.lamphi = 0.0;
  p.ridge = 0.0;
  const curves::Solution fit = curves::kalvorn(p, 0);
  EXPECT_EQ(fit.flag, 1);
  const WithViews wv = kalvornwv(p, 0.0);
  EXPECT_EQ(wv.flag, 1);
  for (int a = 0; a < p.m; ++a) {
    double s = 0.0;
    for (int i = 0; i < p.n; ++i) s = s + p.yphi[i + a * p.n];
    EXPECT_EQ(fit.coef[a], s);
    EXPECT_EQ(wv.coef[a], s);
  }
  // The unpenalized system is still assembled after the singular solve.
  const curves::System zero = curves::prepfr(p, 0.0, std::vector<double>(1, 0.0), 0.0);
  EXPECT_EQ(wv.rhs0, zero.b);
  EXPECT_EQ(wv.amat0, zero.a);
}

TEST(Kalvornwv, ReturnsTheFitTheFactorAndTheUnpenalizedSystem) {
  constexpr double kMarker = 777.0;
  const Problem p = curves::make(12, 2, 3, 0.1);
  const int N = p.nunk;
  const WithViews wv = kalvornwv(p, kMarker);
  const curves::Solution fit = curves::kalvorn(p);
  EXPECT_EQ(wv.flag, 0);
  EXPECT_EQ(wv.coef, fit.coef);

  // The unpenalized system is prepfr_'s at zero weights, whatever the
  // weights of the call.
  const std::vector<double> none(4, 0.0);
  const curves::System zero = curves::prepfr(p, 0.0, none, 0.0, kMarker);
  EXPECT_EQ(wv.rhs0, zero.b);
  EXPECT_EQ(wv.amat0, zero.a);
  Problem heavier = p;
  heavier.lamphi = 5.0;
  heavier.lam.assign(4, 3.0);
  heavier.ridge = 2.0;
  EXPECT_EQ(kalvornwv(heavier, kMarker).amat0, zero.a);

  // amat: the solver changed only the lower triangle; above the diagonal it
  // keeps the assembled diagonal blocks and the caller's marker elsewhere.
  const curves::System full = curves::prepfr(p, p.lamphi, p.lam, p.ridge, kMarker);
  bool factored = false;
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < N; ++r) {
      if (r < c) {
        EXPECT_EQ(wv.amat[r + c * N], full.a[r + c * N]) << "at (" << r << ", " << c << ")";
        if (p.block(r) < p.block(c)) {
          EXPECT_EQ(wv.amat[r + c * N], kMarker);
        }
      } else if (wv.amat[r + c * N] != full.a[r + c * N]) {
        factored = true;
      }
    }
  EXPECT_TRUE(factored);
}

}  // namespace
