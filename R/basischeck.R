# Is the basis large enough? A penalized fit can only be as rough as its
# basis allows: when the degrees of freedom the criterion chose come close
# to the number of basis functions, the penalty is barely acting and the
# basis, not the data, limits the fit. The check below says when that is so,
# refits with a basis of about twice the resolution (every interval between
# breakpoints halved) with its own choice of lambda, and compares the
# cross-validation criterion, which is the same sum of leave-one-out errors
# on the same data for both bases and so compares directly. A lower criterion
# with the larger basis means the smaller one was too small.
#
# It also looks for pattern left in the residuals along the points, as the
# k-index of a GAM basis check does: with the residuals of each curve in the
# order of the points,
#   k-index = [sum_j (r_{j+1} - r_j)^2 / (2 (m - 1))] / [sum_j (r_j - rbar)^2 / (m - 1)],
# pooled over curves. Residuals without pattern have an index near 1; a
# smooth trend left over makes neighbours alike and the index small. The
# p-value is the share of random reorderings of the residuals (within each
# curve) whose index is as small.

# The degrees of freedom above this fraction of the basis dimension count as
# "close to it" (the fit is then mostly unpenalized).
.basis_close <- 0.8
# A larger basis that lowers the criterion by more than this fraction is
# taken as a real improvement rather than the noise of the search.
.basis_gain <- 0.01

.k_index <- function(r) {
  num <- sum(diff(r)^2) / (2 * (nrow(r) - 1) * ncol(r))
  den <- sum(sweep(r, 2L, colMeans(r))^2) / ((nrow(r) - 1) * ncol(r))
  if (den > 0) num / den else NA_real_
}

# A basis with every interval between breakpoints halved.
.finer_basis <- function(basis) {
  b <- basis$breaks
  bspline(sort(c(b, (b[-1L] + b[-length(b)]) / 2)), basis$order)
}

# Signature: .basis_check(y, x, basis, family = "linear", deriv = 2L,
#   larger = NULL, nperm = 999L, seed = NULL, call). y: curves (one per
# column) at points x; basis from bspline(); larger: the basis to compare
# with (default: every interval halved). The fits use the package's default
# searches. Returns a list with a one-row-per-basis table (nbasis, df, cv),
# the k-index and its p-value, the residuals in the order of x, and the
# verdict.
.basis_check <- function(y, x, basis, family = "linear", deriv = 2L, larger = NULL, nperm = 999L,
                         seed = NULL, call = NULL) {
  family <- .choice(family, "family", call, c("linear", "positive"))
  nperm <- .count(nperm, "nperm", call, min = 1L)
  seed <- .seed(seed, call)
  if (is.null(larger)) larger <- .finer_basis(basis)
  search <- function(b) {
    phi <- eval_basis(b, x)
    R <- basis_penalty(b, deriv)
    if (family == "linear") smooth_search(y, phi, R) else positive_search(y, phi, R)
  }
  fits <- list(search(basis), search(larger))
  table <- data.frame(nbasis = c(basis$nbasis, larger$nbasis),
                      df = vapply(fits, function(s) mean(s$fit$df, na.rm = TRUE), 0),
                      cv = vapply(fits, `[[`, 0, "cv"))
  o <- order(x)
  r <- as.matrix(residuals(fits[[1L]]))[o, , drop = FALSE]
  k <- .k_index(r)
  p <- .with_seed(seed, mean(replicate(nperm, .k_index(apply(r, 2L, sample))) <= k))
  close <- table$df[1L] > .basis_close * table$nbasis[1L]
  gain <- (table$cv[1L] - table$cv[2L]) / table$cv[1L]
  verdict <- if (gain > .basis_gain) {
    sprintf("the larger basis (%d functions) lowers the criterion by %.1f%%: the basis of %d functions is too small",
            larger$nbasis, 100 * gain, basis$nbasis)
  } else if (close) {
    sprintf("the degrees of freedom (%.1f) are close to the basis dimension (%d), but the larger basis does not lower the criterion: the basis suffices",
            table$df[1L], basis$nbasis)
  } else {
    sprintf("the degrees of freedom (%.1f) are well below the basis dimension (%d) and the larger basis does not lower the criterion: the basis suffices",
            table$df[1L], basis$nbasis)
  }
  list(table = table, close = close, gain = gain, k_index = k, p_value = p,
       points = x[o], residuals = r, verdict = verdict)
}
