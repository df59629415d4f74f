// The positive-curve smoother from one fit per lambda: the R package's own
// .Call entry (positive_update.cpp), registered in init.cpp.
#ifndef KALVORN_R_POSITIVE_UPDATE_H
#define KALVORN_R_POSITIVE_UPDATE_H

#define R_NO_REMAP
#include <Rinternals.h>

// Per group (a list of `y`, m x n, `phi`, m x k and, for the left-out
// predictions, `lo`, the 1-based points left out in turn), curve and lambda:
// the full fit's status, the mean left-out error (approximate, guarded),
// the guard's count, the left-out fits that failed, the sum of the point
// terms, c'Rc, log det of the Hessian, the degrees of freedom and (if asked)
// the coefficients. settings: family (0 least squares by the library's
// fits, 1 Poisson, 2 Gamma), loo, coef, tol, maxit, step (the library's
// step letter, raw), limit (the largest one-step move of eta trusted).
extern "C" SEXP kalvorn_positive_update(SEXP groups, SEXP penalty, SEXP penfact, SEXP lambda,
                                        SEXP settings);

#endif
