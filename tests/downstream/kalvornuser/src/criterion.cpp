// The leave-one-out criterion of kalvorn's linear smoother, called through
// the routine kalvorn registers for other packages.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <kalvornAPI.h>

// Sizes are read from the dimensions of y and phi, so both must be matrices with one row per
// point, and all four arguments must hold doubles for REAL to accept them. The result has one
// element per lambda.
extern "C" SEXP loo_criterion(SEXP y, SEXP phi, SEXP penalty, SEXP lambda) {
  const int npoints = Rf_nrows(y);
  const int ncurves = Rf_ncols(y);
  const int nbasis = Rf_ncols(phi);
  const int nlambda = Rf_length(lambda);
  SEXP cv = PROTECT(Rf_allocVector(REALSXP, nlambda));
  KALVORN_CALLABLE(crval_)(REAL(y), REAL(phi), &ncurves, &nbasis, &npoints, &nlambda,
                           REAL(lambda), REAL(penalty), REAL(cv));
  UNPROTECT(1);
  return cv;
}

extern "C" void R_init_kalvornuser(DllInfo* dll) {
  // The 4 must equal the number of SEXP parameters, because R checks each .Call against it.
  static const R_CallMethodDef calls[] = {
      {"C_loo_criterion", reinterpret_cast<DL_FUNC>(loo_criterion), 4}, {nullptr, nullptr, 0}};
  R_registerRoutines(dll, nullptr, calls, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
