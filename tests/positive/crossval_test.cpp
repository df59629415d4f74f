// Leave-out predictions and the cross-validation criterion: agreement with
// the reduced fits, the padded per-set layout, the count rules, threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "kalvorn.h"
#include "positive/fixtures.h"
#include "support/blas_threads.h"

namespace {

using fixtures::Problem;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both wrappers below take the same defaults, so a prediction and a criterion computed without
// explicit settings stop under identical Newton rules and can be compared exactly.
struct Settings {
  double tol = 1e-9;
  int maxit = 30;
  char rule = 'b';
};

struct Prediction {
  std::vector<int> status;
  std::vector<double> yhat;
};

// Predicts the n curves at sampling point t, counted from 1, from a fit without that point. The
// outputs start at 99 and -1.0, and since a prediction is an exponential, a leftover -1.0 cannot
// pass for one.
Prediction nlyhat(const Problem& p, double lambda, int t, const Settings& s = {}) {
  Prediction r{std::vector<int>(p.n, 99), std::vector<double>(p.n, -1.0)};
  nlyhati_(p.y.data(), p.phi.data(), &p.n, &p.k, &p.q, &p.m, &lambda, p.penalty.data(), &t,
           p.penfact.data(), &s.tol, &s.maxit, r.status.data(), r.yhat.data(), &s.rule);
  return r;
}

// nlcrval_ over candidate sets that share y, packed into arrays padded to
// maxbasis with NaN, so that any element read outside a set's own blocks
// would show in the results.
struct Criterion {
  std::vector<int> status;
  std::vector<double> cv;
};

// Takes y, m and n from the first set, so the sets must agree on them and there must be at least
// one. Both p.k and p.q may be at most maxbasis, because a set's block has room for maxbasis basis
// functions and maxbasis components.
Criterion nlcrval(const std::vector<Problem>& sets, int maxbasis, const std::vector<double>& lambdas,
                  const std::vector<int>& leftout, const Settings& s = {}) {
  const Problem& p0 = sets.front();
  const int m = p0.m, n = p0.n, K = maxbasis, B = static_cast<int>(sets.size());
  const int L = static_cast<int>(lambdas.size()), nleft = static_cast<int>(leftout.size());
  std::vector<double> phis(static_cast<size_t>(m) * K * B, kNaN);
  std::vector<double> penalties(static_cast<size_t>(K) * K * B, kNaN);
  std::vector<double> penfacts(static_cast<size_t>(K + 1) * K * B, kNaN);
  std::vector<int> nbases, ncomps;
  for (int b = 0; b < B; ++b) {
    const Problem& p = sets[b];
    nbases.push_back(p.k);
    ncomps.push_back(p.q);
    // Rows are not padded, so only the set offset depends on K. With m = 8 and K = 6, set 1 starts
    // at 48, and a first set with 4 functions leaves 32 to 47 as NaN.
    for (int l = 0; l < p.k; ++l)
      for (int i = 0; i < m; ++i) phis[i + l * m + static_cast<size_t>(b) * m * K] = p.phi[i + l * m];
    // The leading dimension changes from p.k to K: with p.k = 4 and K = 6, element (1, 2) moves
    // from index 9 to 13.
    for (int c = 0; c < p.k; ++c)
      for (int r = 0; r < p.k; ++r)
        penalties[r + c * K + static_cast<size_t>(b) * K * K] = p.penalty[r + c * p.k];
    // The row loop includes p.k because row 0 holds the component's weight and the p.k
    // coefficients follow it.
    for (int c = 0; c < p.q; ++c)
      for (int r = 0; r <= p.k; ++r)
        penfacts[r + c * (K + 1) + static_cast<size_t>(b) * (K + 1) * K] =
            p.penfact[r + c * (p.k + 1)];
  }
  // Statuses run fastest over left-out points, then curves, lambdas and sets. The fill values 99
  // and 12345.0 expose entries the routine did not write.
  Criterion r{std::vector<int>(static_cast<size_t>(nleft) * n * L * B, 99),
              std::vector<double>(static_cast<size_t>(L) * B, 12345.0)};
  nlcrval_(p0.y.data(), phis.data(), &n, nbases.data(), ncomps.data(), &m, &L, &B, &K,
           lambdas.data(), penalties.data(), penfacts.data(), &s.tol, &s.maxit, r.status.data(),
           r.cv.data(), &s.rule, &nleft, leftout.data());
  return r;
}

// Deletes row t by hand, fits the remaining points with nlcoefest_ and evaluates that fit at the
// deleted row. The three values of t cover the first, a middle and the last of the 9 points.
TEST(PositiveLeaveOut, PredictionIsTheReducedFitAtThePointLeftOut) {
  const Problem p = fixtures::smooth_problem(9, 4, 2, 0.5);
  const double lambda = 0.2;
  for (int t : {1, 5, 9}) {
    Problem reduced = p;
    reduced.m = p.m - 1;
    reduced.y.clear();
    reduced.phi.clear();
    // Appending curve by curve keeps the columns contiguous with the shortened length m - 1, which
    // is the stride nlcoefest_ is given. The penalty does not depend on the points and stays as
    // copied.
    for (int j = 0; j < p.n; ++j)
      for (int i = 0; i < p.m; ++i)
        if (i != t - 1) reduced.y.push_back(p.y[i + j * p.m]);
    for (int l = 0; l < p.k; ++l)
      for (int i = 0; i < p.m; ++i)
        if (i != t - 1) reduced.phi.push_back(p.phi[i + l * p.m]);
    std::vector<int> status(p.n, 99);
    std::vector<double> coef(static_cast<size_t>(p.k) * p.n);
    const Settings s;
    nlcoefest_(reduced.y.data(), reduced.phi.data(), &reduced.n, &reduced.k, &reduced.q,
               &reduced.m, &lambda, reduced.penalty.data(), reduced.penfact.data(), &s.tol,
               &s.maxit, status.data(), coef.data(), &s.rule);

    const Prediction r = nlyhat(p, lambda, t);
    EXPECT_EQ(r.status, status);
    for (int j = 0; j < p.n; ++j) {
      double eta = 0.0;
      for (int l = 0; l < p.k; ++l) eta += p.phi[(t - 1) + l * p.m] * coef[l + j * p.k];
      // The tolerance scales with the prediction, so it bounds the relative error at about 1e-14
      // whatever the size of the curve.
      EXPECT_NEAR(r.yhat[j], std::exp(eta), 1e-14 * std::exp(eta)) << "t " << t;
    }
  }
}

// Phi = (1, 0), (0, 1), (0, 1), (0.5, 0.5), no penalty. Without point 4,
// curve A = (2, 0.25, 0.75) starts at c = 0 (mean 1, exp(c) = 1) where the
// first diagonal term 2 mu (2 mu - 2) of the Newton matrix is exactly 0.
// Curve B fits regularly everywhere.
Problem singular_problem(bool b_like_a) {
  Problem p{4, 2, 2, 0, {2.0, 0.25, 0.75, 1.2, 1.0, 1.1, 0.9, 1.05},
            {1.0, 0.0, 0.0, 0.5, 0.0, 1.0, 1.0, 0.5}, {}, {}};
  if (b_like_a)
    for (int i = 0; i < 4; ++i) p.y[4 + i] = p.y[i];
  p.penalty.assign(4, 0.0);
  // With q = 0 there are no components; one column of k + 1 = 3 zeros merely gives the routines a
  // non-null array.
  p.penfact.assign(3, 0.0);
  return p;
}

// One curve's singular fit must not spoil its neighbour: A reports 1 and NaN while B, fitted in
// the same call, reports 0.
TEST(PositiveLeaveOut, CurveNeverFittedPredictsNaN) {
  const Problem p = singular_problem(false);
  for (char rule : {'b', 'g'}) {
    Settings s;
    s.rule = rule;
    const Prediction r = nlyhat(p, 0.0, 4, s);
    EXPECT_EQ(r.status[0], 1);
    EXPECT_TRUE(std::isnan(r.yhat[0]));
    // B interpolates exp(c_1) = 1 and fits exp(c_2) = mean(1.1, 0.9) = 1.
    EXPECT_EQ(r.status[1], 0);
    // Both coefficients of B are 0, so at point 4, where the basis row is (0.5, 0.5), the
    // prediction is exp(0) = 1.
    EXPECT_NEAR(r.yhat[1], 1.0, 1e-9);
  }
}

TEST(PositiveCriterion, MatchesTheLeaveOutPredictionsForEverySetAndLambda) {
  // Two bases of different sizes in arrays padded to 6; a repeated point.
  const std::vector<Problem> sets = {fixtures::smooth_problem(8, 4, 2, 0.6),
                                     fixtures::smooth_problem(8, 5, 2, 0.6)};
  const std::vector<double> lambdas = {0.05, 0.5};
  // Point 5 counts twice, in the sum of squared errors as well as in the divisor nleft = 5.
  const std::vector<int> leftout = {2, 5, 5, 7, 8};
  const int nleft = 5, n = 2, L = 2;
  const Criterion r = nlcrval(sets, 6, lambdas, leftout);

  for (int b = 0; b < 2; ++b)
    for (int l = 0; l < L; ++l) {
      double sum = 0.0;
      for (int j = 0; j < n; ++j) {
        double e = 0.0;
        for (int s = 0; s < nleft; ++s) {
          const Prediction pr = nlyhat(sets[b], lambdas[l], leftout[s]);
          ASSERT_EQ(pr.status[j], 0);
          // For s = 1, j = 1, l = 0, b = 1 the index is 1 + 5 * (1 + 2 * (0 + 2 * 1)) = 26.
          EXPECT_EQ(r.status[s + nleft * (j + n * (l + L * b))], 0);
          const double err = pr.yhat[j] - sets[b].y[(leftout[s] - 1) + j * sets[b].m];
          e += err * err;
        }
        sum += e / nleft;
      }
      // Exact equality holds only if the sums are rounded in the same order: average over the
      // left-out points within a curve first, then over the curves.
      EXPECT_EQ(r.cv[l + L * b], sum / n) << "set " << b << " lambda " << l;
    }
  // Index 1 is the other lambda and index 2 the other set. Differing values rule out a criterion
  // that ignores either one.
  EXPECT_NE(r.cv[0], r.cv[1]);
  EXPECT_NE(r.cv[0], r.cv[2]);
}

TEST(PositiveCriterion, CurvesWithAFailedFitDoNotEnter) {
  struct Case {
    std::vector<int> leftout;
    bool b_like_a;
  };
  // In the first case A fails at just one of its two left-out points and must still drop out
  // entirely. In the last case both curves fail, so no curve is left to average and the criterion
  // is NaN.
  for (const Case& c : {Case{{1, 4}, false}, Case{{4}, false}, Case{{4}, true}}) {
    const Problem p = singular_problem(c.b_like_a);
    const Criterion r = nlcrval({p}, 2, {0.0}, c.leftout);
    const int nleft = static_cast<int>(c.leftout.size());
    // A's fit without point 4 is singular (the last left-out point).
    ASSERT_EQ(r.status[nleft - 1], 1);
    if (nleft == 2) {
      ASSERT_EQ(r.status[0], 0);  // A converges without point 1
    }
    if (c.b_like_a) {
      EXPECT_TRUE(std::isnan(r.cv[0]));
      continue;
    }
    // Only B enters: its mean squared error over the left-out points.
    double e = 0.0;
    // Offset nleft skips A's statuses, and p.m skips A's column of y, so both lookups concern
    // curve B.
    for (int s = 0; s < nleft; ++s) {
      EXPECT_EQ(r.status[s + nleft], 0);
      const Prediction pr = nlyhat(p, 0.0, c.leftout[s]);
      const double err = pr.yhat[1] - p.y[(c.leftout[s] - 1) + p.m];
      e += err * err;
    }
    // There is no division by the two curves: the average runs over the curves that entered, here
    // one.
    EXPECT_EQ(r.cv[0], e / nleft) << nleft;
  }
}

TEST(PositiveCriterion, NoLambdaOrNoSetWritesNothing) {
  const Problem p = fixtures::smooth_problem(6, 3, 1);
  const int n = 1, m = 6, K = 3, q = 1, nleft = 1, leftout = 2, maxit = 5;
  const std::vector<double> penalties(K * K, 0.0), penfacts((K + 1) * K, 0.0);
  const double lambda = 1.0, tol = 1e-8;
  const char rule = 'b';
  // A zero count on either side must leave both outputs at their starting values, even though
  // valid arrays are passed.
  const int cases[2][2] = {{0, 1}, {1, 0}};  // nlambda, nsets
  for (const auto& sizes : cases) {
    int status = 99;
    double cv = 12345.0;
    nlcrval_(p.y.data(), p.phi.data(), &n, &K, &q, &m, &sizes[0], &sizes[1], &K, &lambda,
             penalties.data(), penfacts.data(), &tol, &maxit, &status, &cv, &rule, &nleft,
             &leftout);
    EXPECT_EQ(status, 99);
    EXPECT_EQ(cv, 12345.0);
  }
}

TEST(PositiveCriterion, ConcurrentCallsAgreeWithASingleOne) {
  if (const auto why = blas_threads::unsafe_reason(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<Problem> sets = {fixtures::smooth_problem(8, 4, 2, 0.5)};
  const std::vector<double> lambdas = {0.1, 1.0};
  const std::vector<int> leftout = {2, 7};
  // The result of a lone call is the reference. Each thread then packs its own arrays inside
  // nlcrval and writes its own Criterion, so the threads share just the constant inputs, and both
  // are joined before the results are read.
  const Criterion alone = nlcrval(sets, 4, lambdas, leftout);
  Criterion first, second;
  std::thread a([&] { first = nlcrval(sets, 4, lambdas, leftout); });
  std::thread b([&] { second = nlcrval(sets, 4, lambdas, leftout); });
  a.join();
  b.join();
  // Vector equality is exact, so even a last-digit difference caused by shared scratch would fail.
  EXPECT_EQ(first.cv, alone.cv);
  EXPECT_EQ(second.cv, alone.cv);
  EXPECT_EQ(first.status, alone.status);
  EXPECT_EQ(second.status, alone.status);
}

}  // namespace
