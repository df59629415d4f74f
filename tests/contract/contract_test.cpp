// The contract of every exported routine on seeded cases, and every routine
// from several threads at once against its serial result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "support/blas_threads.h"

namespace {

using contract::Case;
using contract::Draw;
using contract::Outputs;
using contract::Report;
using contract::Routine;

// The fixed budget: so many seeded cases per routine, about 20 s of CPU in
// all under the sanitizers. KALVORN_CONTRACT_CASES raises it for a run by hand.
constexpr int kCasesPerRoutine = 200;
constexpr std::uint64_t kSeed = 0x6b616c766f726eULL;

int cases_per_routine() {
  const char* env = std::getenv("KALVORN_CONTRACT_CASES");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : kCasesPerRoutine;
}

std::uint64_t seed_of(std::size_t routine, int i) {
  return kSeed + 1000003ULL * routine + static_cast<std::uint64_t>(i);
}

class SeededCases : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SeededCases, KeepTheContract) {
  contract::install_fault_reporter();
  const Routine& routine = contract::routines()[GetParam()];
  const int n = cases_per_routine();
  for (int i = 0; i < n; ++i) {
    const std::uint64_t seed = seed_of(GetParam(), i);
    Draw draw(seed);
    const Case c = routine.make(draw);
    Report report(c.routine + " case " + std::to_string(i) + ", seed " + std::to_string(seed) +
                  " (" + c.sizes + ")");
    contract::check_case(c, report);
    if (!report.ok()) ADD_FAILURE() << report.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Contract, SeededCases,
                         ::testing::Range<std::size_t>(0, contract::routines().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = contract::routines()[info.param].name;
                           name.pop_back();  // the trailing underscore
                           return name;
                         });

TEST(Contract, EveryRoutineHasATable) { EXPECT_EQ(contract::routines().size(), 31u); }

// Every routine from 8 threads at once, each thread on its own copies of
// the inputs (fresh guarded arrays per call), in an order of its own, must
// reproduce the serial result bit for bit.
TEST(Contract, ConcurrentCallsMatchSerial) {
  if (const auto why = blas_threads::unsafe_reason(); !why.empty()) GTEST_SKIP() << why;
  contract::install_fault_reporter();
  constexpr int kThreads = 8, kRounds = 2, kCasesEach = 2;

  std::vector<Case> cases;
  std::vector<Outputs> serial;
  const auto& all = contract::routines();
  for (std::size_t r = 0; r < all.size(); ++r)
    for (int i = 0; i < kCasesEach; ++i) {
      Draw draw(seed_of(r, 1000 + i));
      cases.push_back(all[r].make(draw));
      serial.push_back(contract::run_plain(cases.back()));
    }

  std::vector<std::vector<std::string>> problems(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t k = 0; k < cases.size(); ++k) {
          const std::size_t idx = (k + 7 * static_cast<std::size_t>(t)) % cases.size();
          const Outputs got = contract::run_plain(cases[idx]);
          const Outputs& want = serial[idx];
          const std::string d = contract::first_difference(cases[idx], got, want);
          if (!d.empty())
            problems[t].push_back(cases[idx].routine + " (" + cases[idx].sizes + "): " + d +
                                  " differs from the serial call");
        }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (const std::string& p : problems[t]) ADD_FAILURE() << "thread " << t << ": " << p;
}

}  // namespace
