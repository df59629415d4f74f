// The R package's side of interrupting a long call: what the registration
// (init.cpp) hooks up. See interrupt.cpp.
#ifndef KALVORN_R_INTERRUPT_H
#define KALVORN_R_INTERRUPT_H

#define R_NO_REMAP
#include <Rinternals.h>

// Makes the calling thread, R's, the only one whose polls ask R, and keeps
// the continuation a stopped call resumes; called once when the package's
// library is loaded.
void kalvorn_interrupt_attach();

// Around every call into the library from R, whether through .C or through
// R_GetCCallable: the first restarts the polls' timing, the second, once the
// routine has returned with no C++ frame of the library left, resumes the
// jump R began inside the call (an interrupt, an error such as a time limit)
// and then does not return. Both do nothing on any other thread than R's.
void kalvorn_call_begin();
void kalvorn_call_end();

// What R registers in place of each routine: the routine between
// kalvorn_call_begin() and kalvorn_call_end(), with its signature.
template <class Routine, Routine routine>
struct KalvornEntry;
template <class... Args, void (*routine)(Args...) noexcept>
struct KalvornEntry<void (*)(Args...) noexcept, routine> {
  static void call(Args... args) noexcept {
    kalvorn_call_begin();
    routine(args...);
    kalvorn_call_end();
  }
};

// Whether R has begun a jump inside the current call: for the package's own
// compiled code that calls several of the library's routines in one .Call
// (smooth_update.cpp), which stops at the first one interrupted and returns;
// .native() (R/native.R) then resumes the jump.
bool kalvorn_interrupt_pending();

// For .Call, without arguments, around such a .Call: kalvorn_call_begin()
// and kalvorn_call_end() (which does not return when a jump is pending).
extern "C" SEXP kalvorn_interrupt_begin();
extern "C" SEXP kalvorn_interrupt_resume();

#endif
