// The R package's control of the BLAS thread count around its calls into the
// library: what the registration (init.cpp) hooks up. See blas.cpp.
#ifndef KALVORN_R_BLAS_H
#define KALVORN_R_BLAS_H

#define R_NO_REMAP
#include <Rinternals.h>

// For .Call, with one integer: sets the loaded BLAS's thread count to it and
// returns the count it had (an integer), or NA when the BLAS has no thread
// control this file knows; an NA argument changes nothing.
extern "C" SEXP kalvorn_blas_threads(SEXP threads);

// For .Call, without arguments: what was found, as a list (see blas.cpp).
extern "C" SEXP kalvorn_blas_info();

#endif
