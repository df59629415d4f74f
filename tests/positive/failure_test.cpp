// Fits whose scratch cannot be obtained: every fit of the call reports its
// own status 3, never the singular Newton system's 1, and every double output
// is NaN. Nothing is read before the allocations fail, so small arrays stand
// in for the huge ones the sizes describe.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kalvorn.h"

namespace {

constexpr int kNoScratch = 3;

struct Case {
  std::string routine;
  std::size_t nstatus, ndouble;
  // Calls the routine with these outputs.
  std::function<void(int*, double*)> call;
};

TEST(PositiveFailure, UnobtainableScratchIsNotASingularSystem) {
  // The k x k x m outer products of the Newton fits (k = 256, m = 2^30: 280
  // TB), the refits' (m-1) x k reduced basis (2 TB) and, for the padded fit,
  // whose m is small, the k x q component vectors (k = q = 2^23: 512 TB).
  static const int n = 2, k = 256, q = 0, m = 1 << 30, maxit = 10, one = 1, two = 2;
  static const int wide = 1 << 23, npad = 3, ileft = 1, leftout[2] = {1, 2};
  static const double lambda = 1.0, lambdas[2] = {0.5, 1.0}, tol = 1e-8, small[3] = {1, 2, 3};
  static const char rule = 'b';
  const std::vector<Case> cases = {
      {"nlcoefest_", n, static_cast<std::size_t>(k) * n,
       [](int* status, double* coef) {
         nlcoefest_(small, small, &n, &k, &q, &m, &lambda, small, small, &tol, &maxit, status,
                    coef, &rule);
       }},
      {"nlcoefestaug_", 1, static_cast<std::size_t>(wide),
       [](int* status, double* coef) {
         nlcoefestaug_(small, small, &wide, &wide, &npad, &lambda, small, small, &tol, &maxit,
                       status, coef, &rule);
       }},
      {"nlyhati_", n, n,
       [](int* status, double* yhat) {
         nlyhati_(small, small, &n, &k, &q, &m, &lambda, small, &ileft, small, &tol, &maxit,
                  status, yhat, &rule);
       }},
      {"nlcrval_", 2 * n * 2, 2,
       [](int* status, double* cv) {
         nlcrval_(small, small, &n, &k, &q, &m, &two, &one, &k, lambdas, small, small, &tol,
                  &maxit, status, cv, &rule, &two, leftout);
       }},
  };
  for (const Case& c : cases) {
    std::vector<int> status(c.nstatus, -1);
    std::vector<double> out(c.ndouble, 0.0);
    c.call(status.data(), out.data());
    for (int s : status) EXPECT_EQ(s, kNoScratch) << c.routine;
    for (double v : out) ASSERT_TRUE(std::isnan(v)) << c.routine;
  }
}

}  // namespace
