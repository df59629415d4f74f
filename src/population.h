// The population model of curves (R/population.R): the R package's own
// .Call entry beside the library, registered in init.cpp.
#ifndef KALVORN_R_POPULATION_H
#define KALVORN_R_POPULATION_H

#define R_NO_REMAP
#include <Rinternals.h>

// The penalized fit of y_c = Phi_c (beta + b_c) + e over groups of curves
// sharing their points (R/curves.R's groups), at the penalty weights
// lambda = (mean, deviation, each part of the deviation's null space), with
// the mean's penalty R, the deviations' penalty (k x k each) and the parts
// of its null space (k x k x q, rank-one projectors), fixed an orthonormal
// basis of R's null space (k x nulldim) and logdet_r the log
// pseudo-determinant of R. ml chooses the criterion (FALSE REML, TRUE ML);
// what 0 returns the criterion alone, 1 the criterion and its gradient in
// the logarithms of lambda, 2 the fit and what its covariance needs (with
// both criteria).
extern "C" SEXP kalvorn_population(SEXP groups, SEXP penalty, SEXP curve_penalty,
                                   SEXP null_projector, SEXP lambda, SEXP fixed, SEXP logdet_r,
                                   SEXP ml, SEXP what);

#endif
