# Leave-one-out criteria from one factorization per parameter value: the
# exact update identities beside the library's refits. The library refits
# from scratch for every left-out point or curve; the identities (the
# smoother's in loo-smooth.R, the regression's in loo-freg.R) give the same
# quantities from the full-data system, to rounding, at a fraction of the
# cost. This file holds what both share: the guard, the factorization and
# the words for the path. Where an identity would lose accuracy the point or curve is
# recomputed with the library's own left-out fit, and the result says how
# many were.
#
# Everything here is internal; the families choose between these functions
# and the library's routines.

# --------------------------------------------------------------------------
# The guard
#
# An update divides by a quantity that measures how much of the left-out
# point's (or curve's) information the rest of the data still carry: 1 - h_jj
# for the smoother, the smallest eigenvalue of I - G^(1/2) H_i G^(1/2) for the
# regression. That quantity is formed as 1 minus a leverage computed from a
# factorization of order k, whose absolute rounding error is about k eps (an
# inner product of k terms after a backward-stable triangular solve). The
# update's relative error is therefore about k eps / (1 - h), twice that in a
# squared term. Requiring it to stay below .loo_target gives the threshold
# 2 k eps / .loo_target on 1 - h: for k = 50 about 2.2e-3, i.e. only points
# whose leverage exceeds 0.998 are recomputed, which in smoothing happens
# only in nearly interpolating fits. .loo_target is a tenth of the 1e-10
# relative agreement promised between the two paths, leaving room for the
# refit's own rounding.
.loo_target <- 1e-11

.loo_threshold <- function(order) 2 * order * .Machine$double.eps / .loo_target


# A factorization of the symmetric (or, for a non-symmetric penalty, general)
# system a: solve(b) = a^-1 b, tsolve(b) = the half-solve whose squared column
# sums are b' a^-1 b (NULL when a is not symmetric), inv() = a^-1. NULL when a
# is singular to working precision, or not positive definite when symmetric.
.loo_factor <- function(a, symmetric) {
  if (symmetric) {
    U <- tryCatch(chol(a), error = function(e) NULL)
    if (is.null(U)) return(NULL)
    return(list(solve = function(b) backsolve(U, backsolve(U, b, transpose = TRUE)),
                tsolve = function(b) backsolve(U, b, transpose = TRUE),
                inv = function() chol2inv(U)))
  }
  f <- tryCatch(qr(a), error = function(e) NULL)
  if (is.null(f) || f$rank < ncol(a)) return(NULL)
  list(solve = function(b) qr.coef(f, b), tsolve = NULL, inv = function() qr.coef(f, diag(ncol(a))))
}
