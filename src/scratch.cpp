// The scratch memory of a call into the library, tried from R.
//
// A routine that cannot obtain its scratch writes NaN into its outputs and
// returns; several routines have no other channel to say so. R/native.R
// knows from the sizes of a call how many bytes its routine obtains, and
// when the outputs came back as NaN asks here whether that much can be had.
// One block of the whole size is tried: the routine obtains its arrays
// together for the call, so it fails where the block fails (under an address
// space limit, ulimit -v, or when the system refuses the commitment). The
// block is released at once and never touched, so the try costs a mapping,
// not the memory itself.
#include "scratch.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>

extern "C" SEXP kalvorn_scratch_available(SEXP bytes) {
  const double wanted = Rf_asReal(bytes);
  if (!(wanted >= 0)) return Rf_ScalarLogical(FALSE);
  if (wanted >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
    return Rf_ScalarLogical(FALSE);
  void* block = std::malloc(static_cast<std::size_t>(std::ceil(wanted)) + 1);
  const bool ok = block != nullptr;
  std::free(block);
  return Rf_ScalarLogical(ok ? TRUE : FALSE);
}
