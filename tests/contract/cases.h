// One case table per exported routine: what it draws, how each argument is
// marked, and the check of its results through other routines.
#ifndef KALVORN_TESTS_CONTRACT_CASES_H
#define KALVORN_TESTS_CONTRACT_CASES_H

#include <vector>

#include "harness.h"

namespace contract {

struct Routine {
  const char* name;
  Case (*make)(Draw&);
};

// All 31 routines, in the order of kalvorn.h.
const std::vector<Routine>& routines();

}  // namespace contract

#endif
