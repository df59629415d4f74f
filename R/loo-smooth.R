# The linear smoother's leave-one-out and GCV criteria from one
# diagonalization per group of curves. The identities, and why they are
# exact, are written out in src/smooth_update.cpp, which computes them for
# every group in one compiled call; the guard's threshold is in
# loo-update.R.
#
# In short: the library's fit without point j is penalized by its own point
# count, (m - 1) lambda, so it is one rank-one term away from the full
# data's system at that scale, A = Phi'Phi + (m - 1) lambda R, and with the
# leverages h_j = phi_j' A^-1 phi_j and the fit f of that system
#   y_j - yhat_-j = (y_j - f_j) / (1 - h_j)
# exactly, for every curve at once (Sherman-Morrison). Diagonalizing the
# pair (Phi'Phi, R) once per group makes every lambda cost O(m k) per curve,
# or O(m k^2) for a group's pooled criterion whatever its number of curves.
# Observation weights enter as rows of y and Phi scaled by sqrt(w), as the
# library computes the weighted fit. A point whose 1 - h_j falls below the
# guard's threshold is recomputed by the library's left-out fit (yhati_), a
# group whose system cannot be diagonalized by the library's criterion
# (crval_).

# The update engine of groups of curves (as .family_data() makes them) with
# one penalty: every group diagonalized once. threshold is the guard's on
# 1 - h (0 turns the guard off, for testing what it guards against).
#   pooled(lambda, criterion) gives, at each lambda, the criterion ("loo" or
#     "gcv") summed over every group and curve (`cv`), and the points the
#     guard recomputed with the library's left-out fit (`recomputed`; all of
#     a group's points when its system could not be diagonalized);
#   curves(lambda, slots, what) evaluates curves at their own lambdas, slots
#     being positions in the groups' order: "loo" (the criterion with the
#     number of points the guard flags, `value` and `flagged`), "exact" (the
#     same, curves with flagged points computed by the library's crval_ and
#     counted once in `flagged`), "gcv", "df" (the degrees of freedom at m
#     lambda) or "coef" (the coefficients, a k x slots matrix).
.smooth_engine <- function(groups, penalty, threshold = .loo_threshold(ncol(penalty))) {
  setup <- .native(C_smooth_setup, groups, penalty)
  codes <- c(loo = 0L, exact = 1L, gcv = 2L, df = 3L, coef = 4L)
  list(pooled = function(lambda, criterion = "loo")
         .native(C_smooth_pooled, setup, groups, penalty, as.double(lambda), criterion == "gcv",
               threshold),
       curves = function(lambda, slots, what)
         .native(C_smooth_curves, setup, groups, penalty, as.double(lambda),
               as.integer(slots) - 1L, codes[[what]], threshold))
}
