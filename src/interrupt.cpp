// Interrupting a long call from R (the host side of frame/interrupt.h).
//
// Ctrl-C only sets a flag in R; R_CheckUserInterrupt() acts on it by
// signalling R's interrupt condition, and it also enforces setTimeLimit():
// past the limit it signals the ordinary error "reached elapsed time limit"
// (or CPU time limit). Either condition goes to the handlers the user has
// established (tryCatch(), try(), withCallingHandlers()) and then R jumps
// (longjmp) to wherever they say, or to the top level. A jump over C++
// frames would skip their destructors, so the check runs under
// R_UnwindProtect: R stops the jump in a context of its own, hands us a
// continuation of it, and returns into our frame. poll_interrupt() then
// throws, the library unwinds to the routine's boundary, which writes the
// failure outputs, and when the routine has returned to the entry R called
// (KalvornEntry in interrupt.h, registered both for .C and for
// R_GetCCallable) that entry resumes the jump with R_ContinueUnwind; the
// package's own compiled code that calls the routines directly in one .Call
// stops at the first one stopped (kalvorn_interrupt_pending()), and .native()
// resumes the jump once that .Call has returned. So the
// user's handlers see the one condition R raised, of its own class and with
// its own message, exactly once: a time limit is an error that try()
// catches, an interrupt an interrupt, and a caller from another package's
// compiled code is left by the same jump, as by any R API call that signals.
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
#include <csetjmp>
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
  SEXP continuation = nullptr;  // R's jump, kept while the library unwinds
  std::int64_t stride = 1;      // polls between two clock readings
  std::int64_t countdown = 1;   // polls left until the next reading
  Clock::time_point last_read;
  Clock::time_point last_check;
  bool pending = false;  // R began a jump inside the current call
};
State state;

SEXP check_user_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// Called by R_UnwindProtect after its context has ended; on a jump it
// returns into ask_r()'s frame instead of resuming the jump, so that only C
// frames (R's own and this one) are left by longjmp.
void stop_jump(void* back, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(back), 1);
}

void ask_r() {
  std::jmp_buf back;
  if (setjmp(back)) {
    state.pending = true;
    throw Interrupted();
  }
  R_UnwindProtect(check_user_interrupt, nullptr, stop_jump, &back, state.continuation);
}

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
  ask_r();
}

bool on_r_thread() { return std::this_thread::get_id() == state.r_thread; }

}  // namespace

void kalvorn::poll_interrupt() {
  if (!on_r_thread()) return;
  // Once R has begun a jump the call only unwinds: R is not asked again.
  if (state.pending) throw Interrupted();
  if (--state.countdown > 0) return;
  read_clock();
}

void kalvorn_interrupt_attach() {
  state.r_thread = std::this_thread::get_id();
  state.continuation = R_MakeUnwindCont();
  R_PreserveObject(state.continuation);
}

void kalvorn_call_begin() {
  if (!on_r_thread()) return;
  state.pending = false;
  state.stride = 1;
  state.countdown = 1;
  state.last_read = Clock::now();
}

void kalvorn_call_end() {
  if (!on_r_thread() || !state.pending) return;
  state.pending = false;
  R_ContinueUnwind(state.continuation);
}

bool kalvorn_interrupt_pending() { return on_r_thread() && state.pending; }

extern "C" SEXP kalvorn_interrupt_begin() {
  kalvorn_call_begin();
  return R_NilValue;
}

extern "C" SEXP kalvorn_interrupt_resume() {
  kalvorn_call_end();
  return R_NilValue;
}
