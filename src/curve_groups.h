// Groups of curves that share their sampling points and weights: the R
// package's own .Call entries (curve_groups.cpp), registered in init.cpp.
#ifndef KALVORN_R_CURVE_GROUPS_H
#define KALVORN_R_CURVE_GROUPS_H

#define R_NO_REMAP
#include <Rinternals.h>

// t: list of each curve's sorted times; w: NULL or a list of each curve's
// weights (points of weight 0 are left out). Returns the group of each curve
// (`id`, 1-based in the order of each group's first curve, 0 for a curve
// left with no point), each group's first curve (`first`), its number of
// points (`m`), and the kept times (`t`) and weights (`w`, NULL without
// weights) of the groups' first curves, concatenated group by group.
extern "C" SEXP kalvorn_group_keys(SEXP t, SEXP w);

// The groups as the families take them: a list with, per group, the curves'
// `index` (1-based), the points `t`, their number `m`, the values `y`
// (m x curves) and the basis rows `phi` (m x k), both scaled by the square
// roots of the weights, the unscaled rows `phi0` and the weights `w`. phi
// holds the basis rows at the keys' concatenated times.
extern "C" SEXP kalvorn_group_build(SEXP t, SEXP y, SEXP w, SEXP keys, SEXP phi);

// The fitted values and residuals of every curve at its points, from the
// groups of all its points (no weights: a point of weight 0 is fitted too),
// the coefficients (k x curves) and the curves' values y (a list): a list of
// `fitted` and `residuals`, one vector per curve (empty for a curve in no
// group).
extern "C" SEXP kalvorn_group_values(SEXP groups, SEXP coef, SEXP y);

#endif
