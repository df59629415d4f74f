// The linear smoother, its leave-one-out predictions and criterion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "kalvorn.h"
#include "smoothing/fixture.h"
#include "support/blas_threads.h"

namespace {

using smoothing_test::closed_form;
using smoothing_test::make_curves;
// Prefilled into output buffers. NaN compares unequal to everything, itself included, so EXPECT_EQ
// or EXPECT_NEAR fails on an element the routine never wrote.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the dimensions from the matrices: curves from y's columns, basis functions from phi's
// columns, points from phi's rows. y must therefore have as many rows as phi. Column j of the k x
// n result belongs to curve j.
ref::Mat coefest(const ref::Mat& y, const ref::Mat& phi, const ref::Mat& pen, double lambda) {
  const int n = static_cast<int>(y.cols), k = static_cast<int>(phi.cols);
  const int m = static_cast<int>(phi.rows);
  ref::Mat coef(k, n, kNaN);
  coefest_(y.data(), phi.data(), &n, &k, &m, &lambda, pen.data(), coef.data());
  return coef;
}

TEST(Coefest, MatchesClosedForm) {
  const auto c = make_curves(30, 6, 3);
  for (double lambda : {0.0, 1e-4, 0.3}) {
    // closed_form takes the full penalty weight, so lambda is multiplied by the number of points:
    // 30 * 0.3 = 9 for the last value. With lambda 0 the fit is plain least squares.
    const ref::Mat expect = closed_form(c.y, c.phi, c.penalty, c.m * lambda);
    EXPECT_LT(ref::rel_diff(coefest(c.y, c.phi, c.penalty, lambda), expect), 1e-10) << lambda;
  }
  // One curve alone gives that curve's column.
  ref::Mat y1(c.m, 1);
  for (int i = 0; i < c.m; ++i) y1(i, 0) = c.y(i, 2);
  const ref::Mat all = coefest(c.y, c.phi, c.penalty, 0.01);
  const ref::Mat one = coefest(y1, c.phi, c.penalty, 0.01);
  // Exact equality: a curve's coefficients may not depend, even in the last bit, on how many other
  // curves are solved with it.
  for (int l = 0; l < c.k; ++l) EXPECT_EQ(one(l, 0), all(l, 2));
}

TEST(Coefest, PenaltyIsPerSamplingPoint) {
  // Every point twice doubles both Phi'Phi and the weight m*lambda.
  const auto c = make_curves(20, 5, 2);
  std::vector<std::ptrdiff_t> twice;
  // The indices become 0, 0, 1, 1, and so on, 40 rows in place of 20. The penalty weight goes from
  // 20 * 0.05 = 1 to 2 while Phi'Phi and Phi'Y double as well, so the factor 2 cancels and the
  // coefficients stay the same up to rounding.
  for (int i = 0; i < c.m; ++i) twice.insert(twice.end(), {i, i});
  const ref::Mat once = coefest(c.y, c.phi, c.penalty, 0.05);
  const ref::Mat doubled =
      coefest(ref::rows_of(c.y, twice), ref::rows_of(c.phi, twice), c.penalty, 0.05);
  EXPECT_LT(ref::rel_diff(doubled, once), 1e-11);
}

TEST(Coefest, ReadsThePenaltyInFullAndLeavesInputsAlone) {
  // A non-symmetric penalty is used as given, not symmetrized.
  auto c = make_curves(25, 5, 2);
  // Only (0, 3) changes, not (3, 0). Averaging the two, or reading a single triangle and mirroring
  // it, would solve a different system from the closed form.
  c.penalty(0, 3) += 2.0;
  const auto y0 = c.y, phi0 = c.phi, pen0 = c.penalty;
  const ref::Mat got = coefest(c.y, c.phi, c.penalty, 0.1);
  EXPECT_LT(ref::rel_diff(got, closed_form(c.y, c.phi, c.penalty, c.m * 0.1)), 1e-10);
  EXPECT_EQ(c.y.v, y0.v);
  EXPECT_EQ(c.phi.v, phi0.v);
  EXPECT_EQ(c.penalty.v, pen0.v);
}

TEST(Coefest, NoCurvesWritesNothing) {
  const auto c = make_curves(10, 3, 1);
  const int n = 0, k = c.k, m = c.m;
  const double lambda = 0.1;
  double sentinel = 42.0;
  // With n = 0 the coefficient block has no elements, so a single double is enough as the output
  // and any change to it is a stray write.
  coefest_(c.y.data(), c.phi.data(), &n, &k, &m, &lambda, c.penalty.data(), &sentinel);
  EXPECT_EQ(sentinel, 42.0);
}

TEST(Coefest, UnobtainableScratchGivesNaN) {
  // The k x m solved block cannot be allocated (16 TB); nothing is read
  // before that, so small arrays stand in for the huge ones.
  const int n = 2, k = 1000, m = 2000000000;
  const double lambda = 0.1, y = 0.0, phi = 0.0;
  std::vector<double> penalty(static_cast<std::size_t>(k) * k, 0.0);
  // Starts at 1.0 so that the NaNs checked below can only come from the routine.
  std::vector<double> coef(static_cast<std::size_t>(k) * n, 1.0);
  coefest_(&y, &phi, &n, &k, &m, &lambda, penalty.data(), coef.data());
  // ASSERT stops at the first wrong element instead of reporting up to 2000 of them.
  for (double v : coef) ASSERT_TRUE(std::isnan(v));
}

TEST(LeaveOneOut, UnobtainableScratchGivesNaN) {
  // The reduced basis matrix, (m-1) x k, cannot be allocated (16 TB); as for
  // coefest_, nothing is read before that.
  const int n = 2, k = 1000, m = 2000000000, ileft = 1, nl = 2;
  const double lambda = 0.1, lambdas[2] = {0.1, 0.2}, y = 0.0, phi = 0.0;
  std::vector<double> penalty(static_cast<std::size_t>(k) * k, 0.0);
  std::vector<double> coef(static_cast<std::size_t>(k) * n, 1.0), yhat(n, 1.0), cv(nl, 1.0);
  yhati_(&y, &phi, &n, &k, &m, &lambda, penalty.data(), &ileft, coef.data(), yhat.data());
  for (double v : coef) ASSERT_TRUE(std::isnan(v));
  for (double v : yhat) EXPECT_TRUE(std::isnan(v));
  crval_(&y, &phi, &n, &k, &m, &nl, lambdas, penalty.data(), cv.data());
  for (double v : cv) EXPECT_TRUE(std::isnan(v));
}

TEST(LeaveOneOut, YhatiRefitsWithoutThePoint) {
  const auto c = make_curves(15, 4, 3);
  const double lambda = 0.02;
  // ileft counts from 1, so these are the first, a middle and the last of the 15 points. Leaving
  // out an end point keeps one contiguous run of rows, a middle one two. The C++ side uses ileft -
  // 1 for the same row.
  for (int ileft : {1, 8, 15}) {
    const auto idx = smoothing_test::all_but(c.m, ileft - 1);
    // The refit has 14 points, so its penalty weight is 14 * 0.02 = 0.28, not 15 * 0.02.
    const ref::Mat expect = closed_form(ref::rows_of(c.y, idx), ref::rows_of(c.phi, idx),
                                        c.penalty, (c.m - 1) * lambda);
    ref::Mat coef(c.k, c.n, kNaN);
    std::vector<double> yhat(c.n, kNaN);
    yhati_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &lambda, c.penalty.data(), &ileft,
           coef.data(), yhat.data());
    EXPECT_LT(ref::rel_diff(coef, expect), 1e-10) << ileft;
    for (int j = 0; j < c.n; ++j) {
      double pred = 0.0;
      // The prediction at the omitted point is its own basis row times the coefficients fitted
      // without it.
      for (int l = 0; l < c.k; ++l) pred += c.phi(ileft - 1, l) * expect(l, j);
      EXPECT_NEAR(yhat[j], pred, 1e-10) << ileft;
    }
  }
}

TEST(LeaveOneOut, CriterionIsTheSumOfSquaredPredictionErrors) {
  const auto c = make_curves(12, 4, 2);
  const std::vector<double> lambdas = {0.0, 0.01, 1.0};
  const int nl = static_cast<int>(lambdas.size());
  std::vector<double> cv(nl, kNaN);
  crval_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &nl, lambdas.data(), c.penalty.data(),
         cv.data());
  for (int l = 0; l < nl; ++l) {
    // The same sum from yhati_, in the criterion's order: exact.
    double from_yhati = 0.0;
    // And from the closed form of each reduced fit: to rounding.
    double from_closed = 0.0;
    for (int j = 1; j <= c.m; ++j) {
      ref::Mat coef(c.k, c.n);
      std::vector<double> yhat(c.n);
      yhati_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &lambdas[l], c.penalty.data(), &j,
             coef.data(), yhat.data());
      double s = 0.0;
      // The squares are summed over the curves for one point first, and only then added to the
      // running total. Adding them straight to the total would round differently and could break
      // the exact comparison with crval_.
      for (int i = 0; i < c.n; ++i) s = s + (yhat[i] - c.y(j - 1, i)) * (yhat[i] - c.y(j - 1, i));
      from_yhati = s + from_yhati;

      const auto idx = smoothing_test::all_but(c.m, j - 1);
      const ref::Mat b = closed_form(ref::rows_of(c.y, idx), ref::rows_of(c.phi, idx),
                                     c.penalty, (c.m - 1) * lambdas[l]);
      for (int i = 0; i < c.n; ++i) {
        double pred = 0.0;
        for (int q = 0; q < c.k; ++q) pred += c.phi(j - 1, q) * b(q, i);
        from_closed += (pred - c.y(j - 1, i)) * (pred - c.y(j - 1, i));
      }
    }
    EXPECT_EQ(cv[l], from_yhati) << lambdas[l];
    // The tolerance is relative to the sum, because the reference solves in long double and cannot
    // match bit for bit.
    EXPECT_NEAR(cv[l], from_closed, 1e-9 * from_closed) << lambdas[l];
  }

  // Two values at once are the two single-value calls.
  const int one = 1;
  for (int l = 0; l < nl; ++l) {
    double single = kNaN;
    crval_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &one, &lambdas[l], c.penalty.data(),
           &single);
    // Exact again: the result for one lambda may not depend on the others passed in the same call.
    EXPECT_EQ(single, cv[l]);
  }
}

TEST(LeaveOneOut, NoCurvesGiveZeroAndNoValuesWriteNothing) {
  const auto c = make_curves(8, 3, 1);
  const int zero = 0, two = 2;
  const double lambdas[2] = {0.1, 0.2};
  double cv[2] = {kNaN, kNaN};
  // No curves makes each criterion an empty sum, which must still be written as 0 over the NaN. No
  // lambdas, in the second call, leaves no output to write at all.
  crval_(c.y.data(), c.phi.data(), &zero, &c.k, &c.m, &two, lambdas, c.penalty.data(), cv);
  EXPECT_EQ(cv[0], 0.0);
  EXPECT_EQ(cv[1], 0.0);
  double sentinel = 42.0;
  crval_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &zero, lambdas, c.penalty.data(),
         &sentinel);
  EXPECT_EQ(sentinel, 42.0);
}

TEST(LeaveOneOut, ConcurrentCallsAgreeWithOne) {
  if (const auto why = blas_threads::unsafe_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto c = make_curves(40, 7, 4);
  const std::vector<double> lambdas = {1e-5, 1e-3, 0.1};
  const int nl = 3;
  // Each call writes only to the cv and coef it is given. The curves and lambdas are shared
  // between the threads but only read, so the calls have no output in common.
  auto run = [&](std::vector<double>& cv, ref::Mat& coef) {
    cv.assign(nl, kNaN);
    crval_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &nl, lambdas.data(), c.penalty.data(),
           cv.data());
    coef = ref::Mat(c.k, c.n);
    coefest_(c.y.data(), c.phi.data(), &c.n, &c.k, &c.m, &lambdas[1], c.penalty.data(),
             coef.data());
  };
  std::vector<double> cv0, cv1, cv2;
  ref::Mat b0, b1, b2;
  // The baseline is finished before either thread starts, so it is a purely sequential result.
  run(cv0, b0);
  std::thread t1([&] { run(cv1, b1); });
  std::thread t2([&] { run(cv2, b2); });
  // Both joins must come before the comparisons, which read what the threads write.
  t1.join();
  t2.join();
  EXPECT_EQ(cv1, cv0);
  EXPECT_EQ(cv2, cv0);
  EXPECT_EQ(b1.v, b0.v);
  EXPECT_EQ(b2.v, b0.v);
}

}  // namespace
