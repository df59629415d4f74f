// The objective S, its gradient and Hessian, the outer products and the
// starting values, against direct sums, differences and closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorn.h"
#include "positive/fixtures.h"

namespace {

using fixtures::Problem;

double pssr(const Problem& p, const std::vector<double>& c, const std::vector<double>& penfact,
            int q) {
  double s = 0.0;
  getpssr_(p.y.data(), p.phi.data(), &p.k, &q, &p.m, c.data(), penfact.data(), &s);
  return s;
}

std::vector<double> outer_of(const Problem& p) {
  std::vector<double> outer(static_cast<size_t>(p.k) * p.k * p.m);
  prepopt_(p.phi.data(), &p.k, &p.m, outer.data());
  return outer;
}

TEST(PositiveObjective, ValueIsPenaltyPlusResidualSum) {
  Problem p = fixtures::smooth_problem(7, 4, 1, 0.7);
  const std::vector<double> c = {0.2, -0.1, 0.4, 0.3};

  double expected = 0.0;
  for (int j = 0; j < p.q; ++j) {
    const double* col = &p.penfact[static_cast<size_t>(j) * (p.k + 1)];
    double uc = 0.0;
    for (int l = 0; l < p.k; ++l) uc += col[1 + l] * c[l];
    expected += col[0] * uc * uc;
  }
  double residual = 0.0;
  for (int i = 0; i < p.m; ++i) {
    double eta = 0.0;
    for (int l = 0; l < p.k; ++l) eta += p.Phi(i, l) * c[l];
    residual += (p.Y(i, 0) - std::exp(eta)) * (p.Y(i, 0) - std::exp(eta));
  }
  expected += residual;
  EXPECT_NEAR(pssr(p, c, p.penfact, p.q), expected, 1e-13 * expected);

  // No components: the residual sum alone.
  EXPECT_NEAR(pssr(p, c, p.penfact, 0), residual, 1e-13 * residual);

  // c = 0 fits the value 1 everywhere, and the penalty vanishes exactly.
  double at_zero = 0.0;
  for (int i = 0; i < p.m; ++i) at_zero = at_zero + (p.Y(i, 0) - 1.0) * (p.Y(i, 0) - 1.0);
  EXPECT_EQ(pssr(p, std::vector<double>(p.k, 0.0), p.penfact, p.q), at_zero);
}

TEST(PositiveObjective, DerivativesAgreeWithCentralDifferences) {
  // Weights other than one, and a curve lying partly above 2 exp(eta), so
  // that the exact Hessian differs from its Gauss-Newton part.
  Problem p = fixtures::smooth_problem(9, 5, 1, 0.3);
  p.Y(2, 0) = 6.0;
  const std::vector<double> outer = outer_of(p);
  const std::vector<double> c0 = {0.1, 0.35, -0.2, 0.5, 0.25};
  const int k = p.k;

  auto derivatives = [&](const std::vector<double>& c, std::vector<double>& hess,
                         std::vector<double>& grad) {
    hesjac_(p.y.data(), p.phi.data(), &p.k, &p.q, &p.m, c.data(), p.penalty.data(), outer.data(),
            p.penfact.data(), hess.data(), grad.data());
  };
  std::vector<double> hess(static_cast<size_t>(k) * k), grad(k);
  derivatives(c0, hess, grad);

  const double h = 1e-5;
  for (int l = 0; l < k; ++l) {
    std::vector<double> cp = c0, cm = c0;
    cp[l] += h;
    cm[l] -= h;
    const double fd = (pssr(p, cp, p.penfact, p.q) - pssr(p, cm, p.penfact, p.q)) / (2 * h);
    EXPECT_NEAR(grad[l], fd, 1e-7 * (1.0 + std::fabs(fd))) << "gradient " << l;

    std::vector<double> hp(hess.size()), hm(hess.size()), gp(k), gm(k);
    derivatives(cp, hp, gp);
    derivatives(cm, hm, gm);
    for (int r = 0; r <= l; ++r) {
      const double fdh = (gp[r] - gm[r]) / (2 * h);
      EXPECT_NEAR(hess[r + l * k], fdh, 1e-6 * (1.0 + std::fabs(fdh))) << r << "," << l;
    }
  }
  // Below the diagonal only twice the penalty matrix.
  for (int t = 0; t < k; ++t)
    for (int r = t + 1; r < k; ++r) EXPECT_EQ(hess[r + t * k], 2.0 * p.penalty[r + t * k]);
}

TEST(PositiveObjective, DerivativesAtZeroHaveClosedForm) {
  Problem p = fixtures::smooth_problem(6, 3, 1);
  const std::vector<double> outer = outer_of(p);
  const int k = p.k, none = 0;
  const std::vector<double> zero(k, 0.0), nopen(static_cast<size_t>(k) * k, 0.0);
  std::vector<double> hess(static_cast<size_t>(k) * k), grad(k);
  hesjac_(p.y.data(), p.phi.data(), &p.k, &none, &p.m, zero.data(), nopen.data(), outer.data(),
          p.penfact.data(), hess.data(), grad.data());
  for (int l = 0; l < k; ++l) {
    double g = 0.0;
    for (int i = 0; i < p.m; ++i) g += -2.0 * (p.Y(i, 0) - 1.0) * p.Phi(i, l);
    EXPECT_NEAR(grad[l], g, 1e-14 * (1.0 + std::fabs(g)));
    for (int r = 0; r <= l; ++r) {
      double hrl = 0.0;
      for (int i = 0; i < p.m; ++i) hrl += 2.0 * (2.0 - p.Y(i, 0)) * p.Phi(i, r) * p.Phi(i, l);
      EXPECT_NEAR(hess[r + l * k], hrl, 1e-14 * (1.0 + std::fabs(hrl)));
    }
  }
}

TEST(PositiveObjective, SumsRunInTheirFixedOrder) {
  // A 0/1 basis, dyadic coefficients and small integer components: Phi c and
  // U'c are exact whatever the BLAS does inside, so the only roundings left
  // are those of the sums, and these must follow their fixed order: penalty
  // terms first, then the points in increasing order.
  Problem p{12, 4, 1, 3, {}, {}, {}, {}};
  const int m = p.m, k = p.k, q = p.q;
  p.phi.resize(static_cast<size_t>(m) * k);
  p.y.resize(m);
  for (int i = 0; i < m; ++i) {
    for (int l = 0; l < k; ++l) p.Phi(i, l) = (i * (l + 2) + l) % 3 != 0 ? 1.0 : 0.0;
    p.Y(i, 0) = 1.0 + 0.37 * ((5 * i) % 7) + 0.01 * i;
  }
  const double w[] = {1.7, 0.3, 7.3};
  const double u[][4] = {{1, -2, 1, 0}, {0, 1, -2, 1}, {1, 1, 1, 1}};
  for (int j = 0; j < q; ++j) {
    p.penfact.push_back(w[j]);
    p.penfact.insert(p.penfact.end(), u[j], u[j] + k);
  }
  p.penalty = fixtures::unfactor(p.penfact, k, q);
  const std::vector<double> c = {0.375, -0.25, 0.125, 0.625};

  std::vector<double> eta(m, 0.0), proj(q, 0.0);
  for (int i = 0; i < m; ++i)
    for (int l = 0; l < k; ++l) eta[i] += p.Phi(i, l) * c[l];
  for (int j = 0; j < q; ++j)
    for (int l = 0; l < k; ++l) proj[j] += u[j][l] * c[l];

  double s = 0.0;
  for (int j = 0; j < q; ++j) s = s + (proj[j] * proj[j]) * w[j];
  for (int i = 0; i < m; ++i) {
    const double r = p.Y(i, 0) - std::exp(eta[i]);
    s = s + r * r;
  }
  EXPECT_EQ(pssr(p, c, p.penfact, q), s);

  std::vector<double> grad(k, 0.0), hess(static_cast<size_t>(k) * k);
  for (size_t e = 0; e < hess.size(); ++e) hess[e] = p.penalty[e] + p.penalty[e];
  for (int j = 0; j < q; ++j)
    for (int l = 0; l < k; ++l) grad[l] = u[j][l] * ((w[j] + w[j]) * proj[j]) + grad[l];
  for (int i = 0; i < m; ++i) {
    const double mu = std::exp(eta[i]);
    const double a = -(2.0 * (p.Y(i, 0) - mu) * mu), b = -(2.0 * (p.Y(i, 0) - 2.0 * mu) * mu);
    for (int l = 0; l < k; ++l) grad[l] = p.Phi(i, l) * a + grad[l];
    for (int t = 0; t < k; ++t)
      for (int r = 0; r <= t; ++r)
        hess[r + t * k] = (p.Phi(i, r) * p.Phi(i, t)) * b + hess[r + t * k];
  }
  const std::vector<double> outer = outer_of(p);
  std::vector<double> h(hess.size()), g(k);
  hesjac_(p.y.data(), p.phi.data(), &p.k, &p.q, &p.m, c.data(), p.penalty.data(), outer.data(),
          p.penfact.data(), h.data(), g.data());
  EXPECT_EQ(g, grad);
  EXPECT_EQ(h, hess);
}

TEST(PositiveObjective, OuterProductsFillUpperTrianglesOnly) {
  Problem p = fixtures::smooth_problem(5, 4, 1);
  std::vector<double> outer(static_cast<size_t>(p.k) * p.k * p.m, 7.0);
  prepopt_(p.phi.data(), &p.k, &p.m, outer.data());
  for (int i = 0; i < p.m; ++i)
    for (int c = 0; c < p.k; ++c)
      for (int r = 0; r < p.k; ++r) {
        const double v = outer[r + c * p.k + static_cast<size_t>(i) * p.k * p.k];
        if (r <= c)
          EXPECT_EQ(v, p.Phi(i, r) * p.Phi(i, c));
        else
          EXPECT_EQ(v, 0.0);
      }

  // No points: nothing written.
  const int none = 0;
  std::vector<double> untouched(4, 7.0);
  prepopt_(p.phi.data(), &p.k, &none, untouched.data());
  EXPECT_EQ(untouched, std::vector<double>(4, 7.0));
}

TEST(PositiveObjective, StartValuesMatchTheMeanLevel) {
  // A basis with unequal row sums: log(mean y_j) / (mean row sum), in every row.
  const int m = 3, k = 2, n = 2;
  const std::vector<double> phi = {1.0, 0.5, 2.0, 0.0, 1.0, 1.5};
  const std::vector<double> y = {1.0, 2.0, 4.5, 0.3, 0.6, 0.9};
  std::vector<double> coef(k * n);
  initialc_(y.data(), phi.data(), &n, &k, &m, coef.data());
  const double mean_rowsum = (1.0 + 0.5 + 2.0 + 0.0 + 1.0 + 1.5) / 3.0;
  const double r0 = std::log(7.5 / 3.0) / mean_rowsum, r1 = std::log(1.8 / 3.0) / mean_rowsum;
  EXPECT_NEAR(coef[0], r0, 1e-15);
  EXPECT_EQ(coef[1], coef[0]);
  EXPECT_NEAR(coef[2], r1, 1e-15);
  EXPECT_EQ(coef[3], coef[2]);

  // y = e with a basis summing to one: coefficients 1.
  Problem p = fixtures::smooth_problem(6, 4, 1);
  for (double& v : p.y) v = std::exp(1.0);
  std::vector<double> c(p.k);
  initialc_(p.y.data(), p.phi.data(), &p.n, &p.k, &p.m, c.data());
  for (double v : c) EXPECT_NEAR(v, 1.0, 1e-14);

  // Bit for bit: Phi summed column by column, each curve over the points in
  // increasing order (values for which other orders round differently).
  const int m2 = 7, k2 = 3, n2 = 2;
  std::vector<double> phi2(m2 * k2), y2(m2 * n2), c2(k2 * n2);
  double total = 0.0;
  for (int l = 0; l < k2; ++l)
    for (int i = 0; i < m2; ++i) {
      phi2[i + l * m2] = 0.1 * (1 + (3 * i + 5 * l) % 7) + 0.013 * l * i;
      total = total + phi2[i + l * m2];
    }
  for (int j = 0; j < n2; ++j)
    for (int i = 0; i < m2; ++i) y2[i + j * m2] = 0.3 + 0.17 * ((2 * i + 3 * j) % 5) + 0.011 * i;
  initialc_(y2.data(), phi2.data(), &n2, &k2, &m2, c2.data());
  for (int j = 0; j < n2; ++j) {
    double sum = 0.0;
    for (int i = 0; i < m2; ++i) sum = sum + y2[i + j * m2];
    const double r = std::log(sum / m2) / (total / m2);
    for (int l = 0; l < k2; ++l) EXPECT_EQ(c2[l + j * k2], r);
  }
}

TEST(PositiveObjective, UnmeetableScratchGivesNaN) {
  // k * q doubles for the component vectors cannot be allocated.
  const int k = 1 << 23, q = 1 << 23, m = 1;
  const double y = 1.0, phi = 1.0, c = 0.0, w = 0.0;
  double s = 0.0;
  getpssr_(&y, &phi, &k, &q, &m, &c, &w, &s);
  EXPECT_TRUE(std::isnan(s));
}

}  // namespace
