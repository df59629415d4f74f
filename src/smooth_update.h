// The linear smoother on groups of curves by the exact update identity: the
// R package's own .Call entries (smooth_update.cpp), registered in init.cpp.
#ifndef KALVORN_R_SMOOTH_UPDATE_H
#define KALVORN_R_SMOOTH_UPDATE_H

#define R_NO_REMAP
#include <Rinternals.h>

// Diagonalizes every group: groups as R/curves.R makes them (per group its
// curves `y`, m x n, and basis rows `phi`, m x k, rows scaled by the square
// roots of the weights), penalty the k x k penalty. Returns the flat arrays
// the other entries read.
extern "C" SEXP kalvorn_smooth_setup(SEXP groups, SEXP penalty);

// The leave-one-out (gcv FALSE) or GCV criterion summed over every group and
// curve at each lambda, and the points the guard recomputed by the library.
extern "C" SEXP kalvorn_smooth_pooled(SEXP setup, SEXP groups, SEXP penalty, SEXP lambda, SEXP gcv,
                                      SEXP threshold);

// Per curve (0-based slots in the groups' order) at its own lambda: what =
// 0 the leave-one-out criterion with the guard's flagged count, 1 the same
// with flagged curves computed by the library, 2 GCV, 3 the degrees of
// freedom, 4 the coefficients (a k x slots matrix).
extern "C" SEXP kalvorn_smooth_curves(SEXP setup, SEXP groups, SEXP penalty, SEXP lambda, SEXP slots,
                                      SEXP what, SEXP threshold);

// The library's fit of every group at one lambda (coefficients k x curves
// in the groups' order, or NULL when with_coef is FALSE), with each group's
// degrees of freedom and the reciprocal condition of its system, and the
// mean over curves of each curve's Phi'W Phi / m (`gram`).
extern "C" SEXP kalvorn_smooth_fit(SEXP groups, SEXP penalty, SEXP lambda, SEXP with_coef);

#endif
