// The four smoothing-parameter searches through their exported routines, one
// typed test over the linear smoother's (lamgs_, lambrent_) and the
// positive-curve smoother's (nllamgs_, nllambrent_): how each hands the
// shared minimizers (frame/lambda_search.h) its criterion, its interval,
// limit and tolerance, and what it reports back. The minimizers' own rules
// are tested on scripted objectives in minimizers_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frame/lambda_search.h"
#include "frame/search.h"
#include "kalvorn.h"
#include "positive/fixtures.h"
#include "smoothing/fixture.h"

namespace {

namespace s = kalvorn::search;
using s::Method;

struct Outcome {
  double lower, upper;
  int notconv = -1, niter = -1;
  double lambdaopt = 0.0, cvopt = 0.0;
};

// The linear smoother's criterion on three noisy sine curves.
class Smoother {
 public:
  // An interval holding the criterion's minimum inside, and one far into
  // over-smoothing, where the criterion only grows.
  static constexpr double kLower = 0.0, kUpper = 0.01, kRisingLower = 5.0, kRisingUpper = 50.0;

  double criterion(double lambda) const {
    const int one = 1;
    double v;
    crval_(c_.y.data(), c_.phi.data(), &c_.n, &c_.k, &c_.m, &one, &lambda, c_.penalty.data(), &v);
    return v;
  }
  Outcome search(Method method, double lower, double upper, int maxit, double tol) const {
    Outcome o{lower, upper};
    routine(method)(c_.y.data(), c_.phi.data(), &c_.n, &c_.k, &c_.m, &o.lower, &o.upper,
                    c_.penalty.data(), &maxit, &tol, &o.notconv, &o.niter, &o.lambdaopt,
                    &o.cvopt);
    return o;
  }
  // The refits' reduced basis matrix, (m-1) x k, cannot be allocated (16 TB);
  // nothing is read before that, so small arrays stand in for the huge ones.
  Outcome unobtainable(Method method, double lower, double upper) const {
    const int n = 2, k = 1000, m = 2000000000, maxit = 100;
    const double y = 0.0, phi = 0.0, tol = 1e-3;
    const std::vector<double> penalty(static_cast<std::size_t>(k) * k, 0.0);
    Outcome o{lower, upper};
    routine(method)(&y, &phi, &n, &k, &m, &o.lower, &o.upper, penalty.data(), &maxit, &tol,
                    &o.notconv, &o.niter, &o.lambdaopt, &o.cvopt);
    return o;
  }

 private:
  static decltype(&lamgs_) routine(Method method) {
    return method == Method::golden ? &lamgs_ : &lambrent_;
  }
  smoothing_test::Curves c_ = smoothing_test::make_curves(25, 6, 3);
};

// The positive-curve criterion with four basis functions and six penalty
// components (second and first differences and one more), penfact sized
// exactly (k+1) x q, so that any read past it is caught by the address
// sanitizer.
class Positive {
 public:
  static constexpr double kLower = 0.01, kUpper = 2.0, kRisingLower = 50.0, kRisingUpper = 500.0;

  Positive() : p_(fixtures::smooth_problem(8, 4, 2, 0.3)) {
    const std::vector<std::vector<double>> extra = {
        {-1, 1, 0, 0}, {0, -1, 1, 0}, {0, 0, -1, 1}, {1, 0, 0, -1}};
    for (const auto& u : extra) {
      p_.penfact.push_back(0.1);
      p_.penfact.insert(p_.penfact.end(), u.begin(), u.end());
    }
    p_.q = static_cast<int>(p_.penfact.size()) / (p_.k + 1);
    p_.penalty = fixtures::unfactor(p_.penfact, p_.k, p_.q);
  }

  double criterion(double lambda) const {
    const int L = 1, B = 1;
    std::vector<int> status(static_cast<std::size_t>(kNleft) * p_.n);
    double cv = 0.0;
    nlcrval_(p_.y.data(), p_.phi.data(), &p_.n, &p_.k, &p_.q, &p_.m, &L, &B, &p_.k, &lambda,
             p_.penalty.data(), p_.penfact.data(), &kNewtonTol, &kNewtonMaxit, status.data(), &cv,
             &kRule, &kNleft, kLeftout);
    return cv;
  }
  Outcome search(Method method, double lower, double upper, int maxit, double tol) const {
    return run(method, p_.n, kNleft, lower, upper, maxit, tol);
  }
  // 2 * nleft * ncurves status values cannot be allocated.
  Outcome unobtainable(Method method, double lower, double upper) const {
    return run(method, 1 << 30, 1 << 30, lower, upper, 5, 1e-3);
  }

 private:
  static constexpr int kNleft = 2, kLeftout[kNleft] = {3, 6}, kNewtonMaxit = 30;
  static constexpr double kNewtonTol = 1e-7;
  static constexpr char kRule = 'b';

  Outcome run(Method method, int n, int nleft, double lower, double upper, int maxit,
              double tol) const {
    Outcome o{lower, upper};
    (method == Method::golden ? &nllamgs_ : &nllambrent_)(
        p_.y.data(), p_.phi.data(), &n, &p_.k, &p_.q, &p_.m, &o.lower, &o.upper,
        p_.penalty.data(), p_.penfact.data(), &kNewtonTol, &kNewtonMaxit, &maxit, &tol,
        &o.notconv, &o.niter, &o.lambdaopt, &o.cvopt, &kRule, &nleft, kLeftout);
    return o;
  }
  fixtures::Problem p_;
};

template <class Family, Method M>
struct Search {
  using family = Family;
  static constexpr Method method = M;
};

template <class T>
class LambdaSearch : public ::testing::Test {
 protected:
  typename T::family family;
  Outcome search(double lower, double upper, int maxit, double tol) const {
    return family.search(T::method, lower, upper, maxit, tol);
  }
};

using Searches = ::testing::Types<Search<Smoother, Method::golden>, Search<Smoother, Method::brent>,
                                  Search<Positive, Method::golden>, Search<Positive, Method::brent>>;
TYPED_TEST_SUITE(LambdaSearch, Searches);

TYPED_TEST(LambdaSearch, WithoutIterationsKeepsTheBetterOfThePair) {
  // Both methods compare the pair G a + H b, H a + G b once and keep the
  // better point, a tie going to the upper one; golden section evaluates one
  // more point that is never compared.
  const double a = this->family.kLower, b = 2.0 * this->family.kUpper;
  const double x1 = s::G * a + s::H * b, x2 = s::H * a + s::G * b;
  const double f1 = this->family.criterion(x1), f2 = this->family.criterion(x2);
  ASSERT_TRUE(std::isfinite(f1) && std::isfinite(f2));
  const Outcome o = this->search(a, b, 0, 1e-4);
  EXPECT_EQ(o.notconv, 1);
  EXPECT_EQ(o.niter, 1);
  if (f2 > f1) {
    EXPECT_EQ(o.lambdaopt, x1);
    EXPECT_EQ(o.lower, a);
    EXPECT_EQ(o.upper, x2);
  } else {
    EXPECT_EQ(o.lambdaopt, x2);
    EXPECT_EQ(o.lower, x1);
    EXPECT_EQ(o.upper, b);
  }
  EXPECT_EQ(o.cvopt, std::min(f1, f2));
}

TYPED_TEST(LambdaSearch, ZeroToleranceRunsToTheLimit) {
  const double a = this->family.kLower, b = this->family.kUpper;
  for (int maxit : {0, 2, 5}) {
    const Outcome o = this->search(a, b, maxit, 0.0);
    EXPECT_EQ(o.notconv, 1) << maxit;
    EXPECT_EQ(o.niter, maxit + 1) << maxit;
    EXPECT_LE(o.lower, o.lambdaopt) << maxit;
    EXPECT_GE(o.upper, o.lambdaopt) << maxit;
    EXPECT_EQ(o.cvopt, this->family.criterion(o.lambdaopt)) << maxit;
    // Golden section keeps G of the bracket at each of its maxit + 1
    // comparisons (up to the rounding of the single-precision G and H: G^2
    // is not exactly H).
    if (TypeParam::method == Method::golden) {
      EXPECT_NEAR(o.upper - o.lower, std::pow(s::G, maxit + 1) * (b - a), 1e-6 * (b - a));
    }
  }
}

TYPED_TEST(LambdaSearch, FindsTheCriterionMinimum) {
  const double a = this->family.kLower, b = this->family.kUpper;
  // The criterion on a fine grid, as an oracle for where the minimum is.
  double best = 0.0, fbest = std::numeric_limits<double>::infinity();
  for (int i = 0; i <= 200; ++i) {
    const double t = a + (b - a) * i / 200.0;
    const double f = this->family.criterion(t);
    if (f < fbest) {
      best = t;
      fbest = f;
    }
  }
  ASSERT_GT(best, a);
  ASSERT_LT(best, b);
  const double tol = 1e-6;
  const Outcome o = this->search(a, b, 100, tol);
  EXPECT_EQ(o.notconv, 0);
  EXPECT_GE(o.niter, 1);
  EXPECT_NEAR(o.lambdaopt, best, (b - a) / 100.0);
  EXPECT_LE(o.cvopt, fbest);
  EXPECT_EQ(o.cvopt, this->family.criterion(o.lambdaopt));
  // Golden section: the final bracket holds the result and meets the test.
  if (TypeParam::method == Method::golden) {
    EXPECT_LE(o.lower, o.lambdaopt);
    EXPECT_GE(o.upper, o.lambdaopt);
    EXPECT_GT(o.lambdaopt * tol, o.upper - o.lower);
  }
}

TYPED_TEST(LambdaSearch, KeepsTheLowerEndWhereTheCriterionOnlyGrows) {
  const double a = this->family.kRisingLower, b = this->family.kRisingUpper;
  for (int i = 0; i < 10; ++i)
    ASSERT_LT(this->family.criterion(a + (b - a) * i / 10.0),
              this->family.criterion(a + (b - a) * (i + 1) / 10.0));
  const int maxit = 15;
  const Outcome o = this->search(a, b, maxit, 0.0);
  EXPECT_EQ(o.lower, a);
  // Golden section moves the upper end at every comparison; Brent's method
  // only at the first, to H a + G b.
  if (TypeParam::method == Method::golden) {
    EXPECT_LT(o.upper, a + (b - a) * std::pow(s::G, maxit));
  } else {
    EXPECT_EQ(o.upper, s::H * a + s::G * b);
  }
  EXPECT_LT(o.lambdaopt, a + 1e-2 * (b - a));
}

TYPED_TEST(LambdaSearch, UnobtainableScratchFailsBeforeAnyEvaluation) {
  const double a = this->family.kLower, b = this->family.kUpper;
  const Outcome o = this->family.unobtainable(TypeParam::method, a, b);
  EXPECT_EQ(o.notconv, 1);
  EXPECT_EQ(o.niter, 0);
  EXPECT_TRUE(std::isnan(o.lambdaopt));
  EXPECT_TRUE(std::isnan(o.cvopt));
  EXPECT_EQ(o.lower, a);
  EXPECT_EQ(o.upper, b);
}

}  // namespace
