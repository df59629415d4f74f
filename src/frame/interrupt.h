// Where a long computation may be stopped by its host. The loops that can run
// for a long time call poll_interrupt() once per pass: before every
// leave-out refit, before every curve's Newton fit and before each further
// Newton step. A host that can be interrupted supplies
// the function: when it reports an interrupt the function throws, the
// exception unwinds the C++ frames like any other failure, and the exported
// routine's boundary (boundary.h) writes its failure outputs.
//
// Only the R package supplies a host. It is chosen at compile time, not by a
// weak symbol: the package build defines KALVORN_R_INTERRUPTS (src/Makevars)
// and links its own definition (src/interrupt.cpp); every other build gets
// the empty inline function below, so its code is exactly what it would be
// without the calls, and no symbol is left to resolve or to export. A weak
// default would also work with ELF linkers, but not with those R uses on
// Windows and macOS, and would leave a call in every loop of the library.
#ifndef KALVORN_FRAME_INTERRUPT_H
#define KALVORN_FRAME_INTERRUPT_H

namespace kalvorn {

#ifdef KALVORN_R_INTERRUPTS
// Cheap on every call; asks the host only every few milliseconds, and only
// on the host's own thread. Throws when the host reports an interrupt.
void poll_interrupt();
#else
inline void poll_interrupt() {}
#endif

}  // namespace kalvorn

#endif
