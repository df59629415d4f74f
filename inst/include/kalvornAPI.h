/* The routines of kalvorn for R packages that link to it.
 *
 * A package with "LinkingTo: kalvorn" and "Imports: kalvorn" in its
 * DESCRIPTION (and an import from kalvorn in its NAMESPACE, so that kalvorn
 * is loaded first) calls a routine through the kalvorn package's shared
 * library, which registers each of them for R_GetCCallable under its own
 * name:
 *
 *   #include <kalvornAPI.h>
 *   KALVORN_CALLABLE(crval_)(y, phi, &ncurves, &nbasis, &npoints,
 *                            &nlambda, lambdas, penalty, cv);
 *
 * KALVORN_CALLABLE(name) is the routine as a function pointer of the type
 * kalvorn.h declares, so the compiler checks every call against that
 * declaration; the package's own object files keep no reference to the
 * routine's symbol, and R CMD check sees no foreign function call. In C++
 * the pointer is fetched once per place of use; in C (GCC or Clang, which
 * have __typeof__) at every use, a lookup among the registered names.
 *
 * The calls run with the BLAS at whatever thread count the caller has set;
 * kalvorn's own R functions set one thread around their calls (see
 * ?kalvorn_blas in R).
 *
 * Interrupts and time limits. Called on R's main thread, a long routine
 * asks R every few milliseconds whether the user has interrupted (Ctrl-C)
 * or a limit of setTimeLimit() has passed. When R signals one, the routine
 * stops, writes its failure outputs, returns to kalvorn's entry, and the
 * entry then lets R's condition go on: the call does NOT return to its
 * caller. An interrupt reaches the R code's handlers as R's "interrupt"
 * condition, a time limit as R's ordinary error ("reached elapsed time
 * limit", "reached CPU time limit"), which try() and tryCatch() catch. This
 * is what every routine does, including those without a status argument,
 * and it is what R_CheckUserInterrupt() or Rf_error() do in the caller's
 * own code: a caller holding resources across the call (C++ objects with
 * destructors, memory from malloc) protects them as it would around any R
 * API call that can signal, for example with R_UnwindProtect(). The failure
 * outputs are never handed back as a result. On any other thread than R's
 * the routines never ask R and always return.
 *
 * Memory. A routine that cannot obtain its scratch memory returns with NaN
 * in every double output (kalvorn.h); on finite input that NaN tells the
 * case. kalvorn's R functions then stop with an error of class
 * "kalvorn_memory_error" that says how many megabytes the call needs. */
#ifndef KALVORN_API_H
#define KALVORN_API_H

#include <R_ext/Rdynload.h>

#include "kalvorn.h"

#ifdef __cplusplus
#define KALVORN_CALLABLE(name)                                                           \
  ([]() {                                                                                \
    static const auto routine =                                                          \
        reinterpret_cast<decltype(&::name)>(R_GetCCallable("kalvorn", #name));           \
    return routine;                                                                      \
  }())
#else
#define KALVORN_CALLABLE(name) ((__typeof__(&name))R_GetCCallable("kalvorn", #name))
#endif

#endif
