// Normal-equation assembly (prepfr_) and one observation's share (prepfri_),
// checked against the quadrature of the regressors behind the fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorn.h"
#include "regression/curves.h"

namespace {

using curves::Problem;

constexpr double kMarker = -12345.0;

// Compares the lower block triangle of a with the full oracle and checks
// that every entry above the block diagonal still holds the marker.
void expect_lower_blocks(const Problem& p, const std::vector<double>& a,
                         const std::vector<double>& oracle, double tol) {
  const int N = p.nunk;
  for (int c = 0; c < N; ++c)
    for (int r = 0; r < N; ++r) {
      const double got = a[r + c * N];
      if (p.block(r) < p.block(c)) {
        EXPECT_EQ(got, kMarker) << "above the block diagonal at (" << r << ", " << c << ")";
      } else {
        EXPECT_NEAR(got, oracle[r + c * N], tol) << "at (" << r << ", " << c << ")";
      }
    }
}

void expect_vector_near(const std::vector<double>& got, const std::vector<double>& want,
                        double tol) {
  ASSERT_GE(got.size(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], tol) << "at " << j;
}

TEST(Prepfr, IsThePenalizedLeastSquaresSystemOfTheCurves) {
  // n = 1 takes the outer-product path of the cross products; q = 0 leaves
  // the intercept alone; m = 0 is a model without intercept, whose blocks
  // and right-hand sides start at position 1. q = 3 is the smallest count
  // whose pair slices (1,3) and (2,2) tell the order (1,1), (1,2), (1,3),
  // (2,2), ... from a column-by-column one, and whose dims read by rows give
  // other sizes.
  struct Case {
    int n, q, m;
  };
  for (const Case c : {Case{12, 2, 3}, Case{1, 2, 3}, Case{12, 0, 3}, Case{12, 2, 0},
                       Case{5, 1, 1}, Case{12, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " q " << c.q << " m " << c.m);
    const Problem p = curves::make(c.n, c.q, c.m, 0.1);
    const curves::System sys = curves::prepfr(p, p.lamphi, p.lam, p.ridge, kMarker);
    expect_lower_blocks(p, sys.a, curves::penalized(p, p.lamphi, p.lam, p.ridge), 1e-12);
    expect_vector_near(sys.b, curves::moments(p), 1e-12);
  }
}

TEST(Prepfr, ElementsWithoutCrossProductsFollowTheirFormulaExactly) {
  const Problem p = curves::make(12, 2, 3, 0.1);
  const curves::System sys = curves::prepfr(p, p.lamphi, p.lam, p.ridge);
  const int N = p.nunk, n = p.n, m = p.m;
  for (int a = 0; a < m; ++a) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + p.yphi[i + a * n];
    EXPECT_EQ(sys.b[a], s);
    for (int a2 = 0; a2 < m; ++a2) {
      double want = static_cast<double>(n) * p.gphi[a + a2 * m] + p.lamphi * p.rphi[a + a2 * m];
      if (a == a2) want = want + p.ridge;
      EXPECT_EQ(sys.a[a + a2 * N], want);
    }
  }
  // Cross blocks: zbar_k(v) gphith(a, u, k), a single product of a sum in
  // increasing i.
  for (int k = 0; k < p.q; ++k)
    for (int v = 0; v < p.s(k); ++v) {
      double zbar = 0.0;
      for (int i = 0; i < n; ++i) zbar = zbar + p.xpsi[i + v * n + k * n * p.maxs];
      for (int u = 0; u < p.r(k); ++u)
        for (int a = 0; a < m; ++a)
          EXPECT_EQ(sys.a[(p.offset(k) + v * p.r(k) + u) + a * N],
                    zbar * p.gphith[a + u * m + k * m * p.maxr]);
    }
}

TEST(Prepfr, OneObservationGivesEveryCoefficientElementByItsFormula) {
  // With a single row every cross product is one product, so each element of
  // a coefficient block is (z_l(v) z_k(v')) gthth(u, u', p), then on the
  // diagonal blocks (. + lam_k1 pen1) + lam_k2 pen2, then the ridge on the
  // diagonal: all of it exact.
  const Problem p = curves::make(1, 3, 3, 0.1);
  const curves::System sys = curves::prepfr(p, p.lamphi, p.lam, p.ridge);
  const int N = p.nunk, q = p.q, ld = p.maxr * p.maxs;
  for (int k = 0, pair = 0; k < q; ++k)
    for (int l = k; l < q; ++l, ++pair)
      for (int c = 0; c < p.r(k) * p.s(k); ++c)
        for (int r = 0; r < p.r(l) * p.s(l); ++r) {
          const int u = r % p.r(l), v = r / p.r(l), u2 = c % p.r(k), v2 = c / p.r(k);
          double want = (p.xpsi[v + l * p.maxs] * p.xpsi[v2 + k * p.maxs]) *
                        p.gthth[u + u2 * p.maxr + pair * p.maxr * p.maxr];
          if (l == k) {
            const std::size_t at = r + static_cast<std::size_t>(c) * ld +
                                   static_cast<std::size_t>(ld) * ld * k;
            want = (want + p.lam[k] * p.pen1[at]) + p.lam[q + k] * p.pen2[at];
            if (r == c) want = want + p.ridge;
          }
          const int row = p.offset(l) + r, col = p.offset(k) + c;
          EXPECT_EQ(sys.a[row + col * N], want) << "at (" << row << ", " << col << ")";
        }
}

TEST(Prepfr, RidgeAndWeightsEnterOnlyWhereTheyBelong) {
  // The difference of two assemblies is exactly the weighted penalties plus
  // the ridge on the diagonal, and nothing else.
  const Problem p = curves::make(12, 2, 3, 0.1);
  const std::vector<double> none(4, 0.0);
  const curves::System base = curves::prepfr(p, 0.0, none, 0.0);
  const curves::System pen = curves::prepfr(p, p.lamphi, p.lam, p.ridge);
  const std::vector<double> want = curves::penalized(p, p.lamphi, p.lam, p.ridge);
  const std::vector<double> unpen = curves::gram(p);
  const int N = p.nunk;
  for (int c = 0; c < N; ++c)
    for (int r = c; r < N; ++r)
      EXPECT_NEAR(pen.a[r + c * N] - base.a[r + c * N], want[r + c * N] - unpen[r + c * N],
                  1e-13);
  EXPECT_EQ(pen.b, base.b);
}

TEST(Prepfri, SharesSumToTheUnpenalizedSystem) {
  struct Case {
    int q, m;
  };
  for (const Case shape : {Case{2, 3}, Case{2, 0}, Case{3, 3}}) {
    SCOPED_TRACE(testing::Message() << "q " << shape.q << " m " << shape.m);
    const Problem p = curves::make(7, shape.q, shape.m, 0.1);
    const int N = p.nunk;
    std::vector<double> sum_a(static_cast<std::size_t>(N) * N, 0.0), sum_b(N, 0.0);
    for (int i = 0; i < p.n; ++i) {
      const curves::System share = curves::prepfri(p, i, 0.0, kMarker);
      expect_lower_blocks(p, share.a, curves::gram(p, i), 1e-13);
      expect_vector_near(share.b, curves::moments(p, i), 1e-13);
      for (int c = 0; c < N; ++c)
        for (int r = 0; r < N; ++r)
          if (p.block(r) >= p.block(c)) sum_a[r + c * N] += share.a[r + c * N];
      for (int j = 0; j < N; ++j) sum_b[j] += share.b[j];
    }
    const std::vector<double> none(2 * p.q, 0.0);
    const curves::System whole = curves::prepfr(p, 0.0, none, 0.0);
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < N; ++r)
        if (p.block(r) >= p.block(c)) {
          EXPECT_NEAR(sum_a[r + c * N], whole.a[r + c * N], 1e-12);
        }
    expect_vector_near(sum_b, whole.b, 1e-12);

    // The ridge lands once on each diagonal element and nowhere else.
    const curves::System plain = curves::prepfri(p, 2, 0.0);
    const curves::System ridged = curves::prepfri(p, 2, 0.25);
    for (int c = 0; c < N; ++c)
      for (int r = c; r < N; ++r)
        EXPECT_EQ(ridged.a[r + c * N],
                  r == c ? plain.a[r + c * N] + 0.25 : plain.a[r + c * N]);
  }
}

}  // namespace
