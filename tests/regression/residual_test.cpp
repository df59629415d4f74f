// The residual product of one observation (inprodresi_) against the
// quadrature of its residual curve.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorn.h"
#include "regression/curves.h"

namespace {

using curves::Problem;

double squared_norm(const std::vector<double>& x) {
  double s = 0.0;
  for (const double e : x) s += e * e;
  return s;
}

TEST(Inprodresi, IsTheQuadratureOfTheSquaredResidualCurve) {
  // q = 0 with m = 0 is a system of order 0: the product is yyi itself.
  struct Case {
    int q, m;
  };
  for (const Case c : {Case{2, 3}, Case{2, 0}, Case{0, 3}, Case{1, 2}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message() << "q " << c.q << " m " << c.m);
    const Problem p = curves::make(6, c.q, c.m, 0.1);
    // Under the fitted coefficients and under an arbitrary vector.
    std::vector<double> other(p.nunk);
    for (int j = 0; j < p.nunk; ++j) other[j] = 0.5 - 0.1 * j;
    const std::vector<double> fitted = curves::kalvorn(p).coef;
    const std::vector<double>* const vectors[] = {&fitted, &other};
    for (const std::vector<double>* x : vectors)
      for (int i = 0; i < p.n; ++i) {
        const double curve = curves::residual_norm(p, i, *x);
        EXPECT_NEAR(curves::inprodresi(p, i, *x, 0.0), curve, 1e-12 * (1.0 + curve));
        // The ridge contributes ridge * ||x||^2.
        EXPECT_NEAR(curves::inprodresi(p, i, *x, 0.4), curve + 0.4 * squared_norm(*x),
                    1e-12 * (1.0 + curve));
      }
    const std::vector<double> zero(p.nunk + 1, 0.0);
    EXPECT_EQ(curves::inprodresi(p, 1, zero, 0.3), p.yy[1]);
  }
}

TEST(Inprodresi, IsTheProductOfItsShareInItsFixedOrder) {
  // (yyi - 2 lin) + quad, with lin = sum_k x(k) b(k) in increasing k and
  // quad the lower-triangle quadratic form taken column by column, each
  // off-diagonal term doubled after its product, all exact.
  const Problem p = curves::make(6, 3, 3, 0.1);
  const int N = p.nunk;
  const double ridge = 0.02;
  std::vector<double> x(N);
  for (int j = 0; j < N; ++j) x[j] = std::sin(1.0 + 0.7 * j) / (1.0 + 0.1 * j);
  for (const double scale : {1.0, 0.3})
    for (int i = 0; i < p.n; ++i) {
      std::vector<double> xs(x);
      for (double& e : xs) e *= scale;
      const curves::System share = curves::prepfri(p, i, ridge);
      double quad = 0.0, lin = 0.0;
      for (int k = 0; k < N; ++k) {
        quad = quad + (share.a[k + k * N] * xs[k]) * xs[k];
        for (int l = k + 1; l < N; ++l)
          quad = quad + 2.0 * ((share.a[l + k * N] * xs[k]) * xs[l]);
      }
      for (int k = 0; k < N; ++k) lin = lin + xs[k] * share.b[k];
      EXPECT_EQ(curves::inprodresi(p, i, xs, ridge), (p.yy[i] - 2.0 * lin) + quad)
          << "observation " << i << ", scale " << scale;
    }
}

TEST(Inprodresi, VanishesForAnObservationInTheModelSpace) {
  // Without noise the known coefficients reproduce every curve exactly.
  const Problem p = curves::make(5, 2, 3, 0.0);
  for (int i = 0; i < p.n; ++i)
    EXPECT_NEAR(curves::inprodresi(p, i, p.truth, 0.0), 0.0, 1e-12 * p.yy[i]);
}

}  // namespace
