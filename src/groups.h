// What the package's own compiled code beside the library shares: the
// groups of curves as R/curves.R makes them, the guard that turns a C++
// failure into an R error, the poll for an interrupt between groups, and a
// product through the Fortran BLAS (curve_groups.cpp, smooth_update.cpp,
// population.cpp, positive_update.cpp). Header-only: each .Call entry file
// includes it.
#ifndef KALVORN_R_GROUPS_H
#define KALVORN_R_GROUPS_H

#define R_NO_REMAP
#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#include <R.h>
#include <Rinternals.h>
#include <R_ext/BLAS.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/interrupt.h"
#include "interrupt.h"

#ifndef FCONE
#define FCONE
#endif

namespace kalvorn_r {

// One group: m points, n curves y (m x n) and basis rows phi (m x k), both
// scaled by the square roots of the weights.
struct Group {
  int m = 0;
  int n = 0;
  const double* y = nullptr;
  const double* phi = nullptr;
};

// The element of a named list.
inline SEXP named(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (!Rf_isString(names)) throw std::invalid_argument(std::string("no element ") + name);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  throw std::invalid_argument(std::string("no element ") + name);
}

// The groups of a call (per group a list whose `y` is its curves and `phi`
// its basis rows).
inline std::vector<Group> read_groups(SEXP list, int k) {
  if (!Rf_isNewList(list)) throw std::invalid_argument("the groups must be a list");
  const R_xlen_t G = Rf_xlength(list);
  std::vector<Group> groups(static_cast<size_t>(G));
  for (R_xlen_t g = 0; g < G; ++g) {
    SEXP el = VECTOR_ELT(list, g);
    if (!Rf_isNewList(el)) throw std::invalid_argument("each group must be a list");
    SEXP y = named(el, "y");
    SEXP p = named(el, "phi");
    if (!Rf_isReal(y) || !Rf_isReal(p) || !Rf_isMatrix(y) || !Rf_isMatrix(p))
      throw std::invalid_argument("each group's curves and basis rows must be double matrices");
    const int m = Rf_nrows(p);
    if (Rf_ncols(p) != k || Rf_nrows(y) != m || m < 1 || Rf_ncols(y) < 1)
      throw std::invalid_argument("a group's basis rows must be m x k and its curves m x n");
    groups[static_cast<size_t>(g)] = Group{m, Rf_ncols(y), REAL(y), REAL(p)};
  }
  return groups;
}

// Between groups: whether the call is to stop, because R reported an
// interrupt here (the poll throws) or inside one of the library's routines
// the call made (which then returned its failure outputs). The call returns
// what it has; .native() (R/native.R) then discards it and signals the
// interrupt in R.
inline bool interrupted() {
  try {
    kalvorn::poll_interrupt();
  } catch (...) {
    return true;
  }
  return kalvorn_interrupt_pending();
}

// Runs body, turning any C++ failure into an R error once body's objects
// are gone (Rf_error does not return, so nothing may be left to destroy);
// what names the computation in a failure without a message of its own.
template <class Body>
SEXP guarded(Body body, const char* what) {
  char message[512];
  try {
    return body();
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "unknown failure in %s", what);
  }
  Rf_error("%s", message);
  return R_NilValue;
}

// C = alpha op(A) op(B) + beta C, column-major.
inline void gemm(const char* ta, const char* tb, int m, int n, int kk, double alpha,
                 const double* a, int lda, const double* b, int ldb, double beta, double* c,
                 int ldc) {
  if (m == 0 || n == 0) return;
  F77_CALL(dgemm)(ta, tb, &m, &n, &kk, &alpha, a, &lda, b, &ldb, &beta, c, &ldc FCONE FCONE);
}

}  // namespace kalvorn_r

#endif
