// The leave-out component against fresh copies of the retained rows, over
// sequences of left-out rows that move forward, backward, jump and repeat.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "frame/leaveout.h"

namespace {

using kalvorn::ConstMatrixView;
using kalvorn::Index;
using kalvorn::LeaveOut;

TEST(LeaveOut, EveryMoveLeavesTheArraysOfAFreshCopy) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (Index n : {1, 2, 3, 8}) {
    const Index cols = 3, ld = n + 2;  // a block of a taller array
    std::vector<double> storage(ld * cols);
    for (double& x : storage) x = u(rng);
    const ConstMatrixView full(storage.data(), n, cols, ld);
    LeaveOut plain(full), both(full, true);
    std::vector<Index> sequence = {0, n - 1, n / 2, n / 2, 0};
    for (int s = 0; s < 20; ++s) sequence.push_back(static_cast<Index>(rng() % n));
    for (Index i : sequence) {
      plain.leave_out(i);
      both.leave_out(i);
      const ConstMatrixView r = plain.reduced(), t = both.reduced_transposed();
      ASSERT_EQ(r.rows, n - 1);
      for (Index c = 0; c < cols; ++c) {
        EXPECT_EQ(plain.row()[c], full(i, c)) << "n " << n << " row " << i;
        for (Index k = 0; k < n - 1; ++k) {
          const double want = full(k < i ? k : k + 1, c);
          EXPECT_EQ(r(k, c), want) << "n " << n << " row " << i;
          EXPECT_EQ(both.reduced()(k, c), want) << "n " << n << " row " << i;
          EXPECT_EQ(t(c, k), want) << "n " << n << " row " << i;
        }
      }
    }
  }
}

}  // namespace
