// Whether a call's scratch memory can be had (see scratch.cpp).
#ifndef KALVORN_R_SCRATCH_H
#define KALVORN_R_SCRATCH_H

#define R_NO_REMAP
#include <Rinternals.h>

// For .Call with one double, a count of bytes: TRUE when a block of that
// many bytes can be allocated now, FALSE otherwise.
extern "C" SEXP kalvorn_scratch_available(SEXP bytes);

#endif
