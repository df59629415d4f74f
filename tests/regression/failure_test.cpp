// Scratch that cannot be obtained: every routine returns NaN in its double
// outputs and 1 in its flags instead of a plausible result. The sizes ask
// for far more memory than any address space holds, before any input is
// read, so the inputs here are placeholders.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kalvorn.h"

namespace {

// Sizes whose scratch cannot exist: one block of INT_MAX x 1 coefficients
// (its pair slice alone is INT_MAX^2 doubles), or 65536 predictors declared
// INT_MAX rows wide (the reduced ytheta of a left-out fit is 2^47 doubles).
struct Sizes {
  int n, q, m, maxr, maxs, nunk;
  std::vector<int> dims;
};

Sizes wide_block() { return Sizes{2, 1, 0, INT_MAX, 1, 1, {INT_MAX, 1}}; }
Sizes many_predictors() {
  const int q = 65536;
  return Sizes{2, q, 1, INT_MAX, 1, 1, std::vector<int>(2 * q, 1)};
}

TEST(Regression, UnobtainableScratchGivesNaNAndRaisedFlags) {
  const std::vector<double> in(16, 0.0);
  const double* d = in.data();
  const double lamphi = 0.1, ridge = 0.1, tol = 1e-3, yyi = 1.0;
  const int ileft = 1, maxit = 5;

  struct Case {
    std::string name;
    Sizes sizes;
    // Runs the routine with every output finite and every flag 0 on entry,
    // and returns the outputs: doubles that must be NaN, flags that must be 1.
    std::function<void(const Sizes&, std::vector<double>&, std::vector<int>&)> run;
  };
  const std::vector<Case> cases = {
      {"prepfr_", wide_block(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>&) {
         out.assign(2, 0.0);
         prepfr_(d, d, d, d, d, d, d, d, d, &ridge, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr,
                 &s.maxs, &s.nunk, &out[0], &out[1], &lamphi, d);
       }},
      {"kalvorn_", wide_block(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>& flags) {
         out.assign(1, 0.0);
         flags.assign(1, 0);
         kalvorn_(d, d, d, d, d, d, d, d, d, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr, &s.maxs,
                  &s.nunk, &lamphi, d, &ridge, &out[0], &flags[0]);
       }},
      {"kalvornwv_", wide_block(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>& flags) {
         out.assign(4, 0.0);
         flags.assign(1, 0);
         kalvornwv_(d, d, d, d, d, d, d, d, d, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr,
                    &s.maxs, &s.nunk, &lamphi, d, &ridge, &out[0], &flags[0], &out[1], &out[2],
                    &out[3]);
       }},
      {"prepfri_", wide_block(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>&) {
         out.assign(2, 0.0);
         prepfri_(d, d, d, d, d, d, &ridge, &s.q, &s.m, s.dims.data(), &s.maxr, &s.maxs, &s.nunk,
                  &out[0], &out[1]);
       }},
      {"inprodresi_", wide_block(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>&) {
         out.assign(1, 0.0);
         inprodresi_(d, d, d, d, d, d, &ridge, &s.q, &s.m, s.dims.data(), &s.maxr, &s.maxs,
                     &s.nunk, d, &yyi, &out[0]);
       }},
      {"kalvorni_", many_predictors(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>& flags) {
         out.assign(2, 0.0);
         flags.assign(1, 0);
         kalvorni_(d, d, &ileft, d, d, d, d, d, d, d, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr,
                   &s.maxs, &s.nunk, &lamphi, d, &ridge, &yyi, &out[0], &out[1], &flags[0]);
       }},
      {"kalvorncv_", many_predictors(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>& flags) {
         out.assign(1, 0.0);
         flags.assign(s.n, 0);
         kalvorncv_(d, d, d, d, d, d, d, d, d, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr,
                    &s.maxs, &s.nunk, &lamphi, d, &ridge, d, &out[0], flags.data());
       }},
      {"optalpha_", many_predictors(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>& flags) {
         out.assign(1, 0.0);
         flags.assign(1, 0);
         double lower = 0.0, upper = 1.0;
         optalpha_(d, d, d, d, d, d, d, d, d, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr, &s.maxs,
                   &s.nunk, &lamphi, d, d, &maxit, &tol, &lower, &upper, &out[0], &flags[0]);
       }},
      {"dkalvorncv_", many_predictors(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>&) {
         out.assign(1 + 2 * s.q, 0.0);
         dkalvorncv_(d, d, d, d, d, d, d, d, d, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr,
                     &s.maxs, &s.nunk, &lamphi, d, &ridge, d, out.data());
       }},
      {"kalvornopt_", many_predictors(),
       [&](const Sizes& s, std::vector<double>& out, std::vector<int>& flags) {
         out.assign(2, 0.0);
         flags.assign(2, 0);
         double lower = 0.0, upper = 1.0;
         kalvornopt_(d, d, d, d, d, d, d, d, d, &s.n, &s.q, &s.m, s.dims.data(), &s.maxr,
                     &s.maxs, &s.nunk, &lamphi, d, d, &maxit, &tol, &lower, &upper, &out[0],
                     &flags[0], &out[1], &flags[1]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out;
    std::vector<int> flags;
    c.run(c.sizes, out, flags);
    for (std::size_t j = 0; j < out.size(); ++j) EXPECT_TRUE(std::isnan(out[j])) << "output " << j;
    for (std::size_t j = 0; j < flags.size(); ++j) EXPECT_EQ(flags[j], 1) << "flag " << j;
  }
}

}  // namespace
