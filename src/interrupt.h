// The R package's side of interrupting a long call: what the registration
// (init.cpp) hooks up. See interrupt.cpp.
#ifndef KALVORN_R_INTERRUPT_H
#define KALVORN_R_INTERRUPT_H

#define R_NO_REMAP
#include <Rinternals.h>

// Makes the calling thread, R's, the only one whose polls ask R; called once
// when the package's library is loaded.
void kalvorn_interrupt_attach();

// Whether an interrupt has stopped the current call: for the package's own
// compiled code that calls several of the library's routines in one .Call
// (smooth_update.cpp), which stops at the first one interrupted.
bool kalvorn_interrupt_pending();

// For .Call, without arguments: TRUE when an interrupt stopped the last call
// into the library, FALSE otherwise; clears that and restarts the polls'
// timing for the next call.
extern "C" SEXP kalvorn_interrupt_take();

#endif
