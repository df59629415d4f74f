// Interrupting a long call from R (the host side of frame/interrupt.h).
//
// Ctrl-C only sets a flag in R; R_CheckUserInterrupt() acts on it by
// signalling R's interrupt condition and then jumping (longjmp) to the top
// level. A jump over C++ frames would skip their destructors, so the check
// runs under R_ToplevelExec, which stops the jump in a top-level context of
// its own and returns FALSE. poll_interrupt() then throws, the library
// unwinds to the routine's boundary, which writes the failure outputs, and
// once the .C call has returned, .native() (R/native.R) learns from
// kalvorn_interrupt_take() that the call was interrupted and signals the
// interrupt in R, with no C++ frame left on the stack. The user's handlers
// are out of sight inside R_ToplevelExec, so they see only that second
// signal: the interrupt reaches them once.
//
// Cost: a poll on R's thread is a decrement and a test. Only every `stride`
// polls is the clock read (about 30 ns), and only every kCheckEvery is R
// asked. The stride adapts so that the clock is read about every kReadEveryNs
// whatever one pass of the polling loop costs; each call into the library
// starts again from 1, so a call whose passes are long is not held back by
// a stride learnt from a call whose passes were short.
#include "interrupt.h"

#include <R_ext/Utils.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "frame/interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often R is asked at most: far below what a person notices, and rarely
// enough that the check (a context and R's event processing) costs nothing
// against the work between two checks.
constexpr Clock::duration kCheckEvery = std::chrono::milliseconds(5);
// The spacing of clock readings the stride aims at, 0.5 ms.
constexpr std::int64_t kReadEveryNs = 500000;
// A bound far above any stride reached (a poll costs at least a few ns), so
// that doubling can never overflow.
constexpr std::int64_t kMaxStride = std::int64_t{1} << 30;

// What unwinds the library's frames; only the routine's boundary catches it.
struct Interrupted {};

// Touched only on R's thread (std::thread::id() matches no thread until the
// package is loaded).
struct State {
  std::thread::id r_thread;
  std::int64_t stride = 1;     // polls between two clock readings
  std::int64_t countdown = 1;  // polls left until the next reading
  Clock::time_point last_read;
  Clock::time_point last_check;
  bool taken = false;  // an interrupt has stopped the current call
};
State state;

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// The clock reading due after `stride` polls: adapts the stride, and asks R
// when kCheckEvery has passed since it was last asked.
void read_clock() {
  const Clock::time_point now = Clock::now();
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.last_read).count();
  state.last_read = now;
  // The stride that would have taken kReadEveryNs, at most twice the last one:
  // a few cheap passes must not set a stride that the dearer passes after
  // them would take far longer to count down.
  std::int64_t next = since > 0 ? state.stride * kReadEveryNs / since : 2 * state.stride;
  if (next > 2 * state.stride) next = 2 * state.stride;
  if (next > kMaxStride) next = kMaxStride;
  state.stride = next > 1 ? next : 1;
  state.countdown = state.stride;

  if (now - state.last_check < kCheckEvery) return;
  state.last_check = now;
  if (R_ToplevelExec(check_user_interrupt, nullptr)) return;
  state.taken = true;
  throw Interrupted();
}

}  // namespace

void kalvorn::poll_interrupt() {
  if (std::this_thread::get_id() != state.r_thread) return;
  if (--state.countdown > 0) return;
  read_clock();
}

void kalvorn_interrupt_attach() { state.r_thread = std::this_thread::get_id(); }

bool kalvorn_interrupt_pending() { return state.taken; }

extern "C" SEXP kalvorn_interrupt_take() {
  const bool taken = state.taken;
  state.taken = false;
  state.stride = 1;
  state.countdown = 1;
  state.last_read = Clock::now();
  return Rf_ScalarLogical(taken ? TRUE : FALSE);
}
