// libFuzzer entry: the first byte picks the routine, the rest of the input
// drives every choice of its case table. Any contract violation aborts, so
// that libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = (contract::install_fault_reporter(), true);
  (void)installed;
  if (size < 1) return 0;
  const auto& all = contract::routines();
  const contract::Routine& routine = all[data[0] % all.size()];
  contract::Draw draw(data + 1, size - 1);
  const contract::Case c = routine.make(draw);
  contract::Report report(c.routine + " (" + c.sizes + ")");
  contract::check_case(c, report);
  if (!report.ok()) {
    std::fprintf(stderr, "%s\n", report.text().c_str());
    std::abort();
  }
  return 0;
}
