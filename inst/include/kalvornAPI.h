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
 * ?kalvorn_blas in R). */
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
