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

# The k-index of residual vectors, one per curve in the order of its points:
# the pooled sums over the curves of at least two points.
.k_index <- function(r) {
  r <- r[lengths(r) >= 2L]
  dof <- sum(lengths(r) - 1L)
  if (!dof) return(NA_real_)
  num <- sum(vapply(r, function(v) sum(diff(v)^2), 0)) / (2 * dof)
  den <- sum(vapply(r, function(v) sum((v - mean(v))^2), 0)) / dof
  if (den > 0) num / den else NA_real_
}

# The residuals of a fit per curve in the order of its points, without the
# points of weight 0 (which are missing values): list(t, r), one per curve.
# res is a matrix at the points x, or curves on their own points.
.ordered_residuals <- function(res, x, weights) {
  if (inherits(res, "kalvorn_curves")) {
    t <- res$t
    r <- res$y
  } else {
    res <- as.matrix(res)
    t <- rep(list(x), ncol(res))
    r <- lapply(seq_len(ncol(res)), function(c) res[, c])
  }
  lapply(seq_along(r), function(c) {
    o <- order(t[[c]])
    keep <- !is.na(r[[c]][o]) & (if (is.null(weights)) TRUE else weights[[c]][o] > 0)
    list(t = t[[c]][o][keep], r = r[[c]][o][keep])
  })
}

# Signature: .basis_check(y, x, basis, family = "linear", deriv = 2L,
#   larger = NULL, nperm = 999L, seed = NULL, call, weights = NULL). y:
# curves, a matrix (one per column) at points x, or curves() on their own
# points (x NULL); basis: any basis of the package; weights: NULL or one
# vector per curve, as a fit keeps them; larger: the basis to compare with
# (default: .basis_finer()). The fits use the package's default searches.
# Returns a list with a one-row-per-basis table (nbasis, df, cv), the
# k-index and its p-value, the points and residuals in their order (a
# vector and a matrix, NA where the weight is 0, for curves at common
# points; lists of one vector per curve, by name, for curves on their own points),
# and the verdict.
.basis_check <- function(y, x, basis, family = "linear", deriv = 2L, larger = NULL, nperm = 999L,
                         seed = NULL, call = NULL, weights = NULL) {
  family <- .choice(family, "family", call, c("linear", "positive"))
  nperm <- .count(nperm, "nperm", call, min = 1L)
  seed <- .seed(seed, call)
  if (is.null(larger)) larger <- .basis_finer(basis)
  own_points <- inherits(y, "kalvorn_curves")
  search <- function(b) {
    phi <- if (own_points) b else .basis_values(b, x, 0L)
    R <- .basis_penalty(b, deriv, call)
    # The searches' warnings are this check's: said under its name, with the
    # basis they came from.
    withCallingHandlers(
      if (family == "linear") .smooth_search_default(.smooth_data(y, phi, R, weights, call), "basis_check")
      else .positive_search_default(.positive_data(y, phi, R, NULL, NULL, call, leave_out = TRUE), "basis_check"),
      warning = function(w) {
        w$message <- sprintf("basis_check: the search with %d basis functions: %s", b$nbasis,
                             sub("^(smooth_search|positive_search|basis_check): ", "",
                                 conditionMessage(w)))
        warning(w)
        invokeRestart("muffleWarning")
      })
  }
  fits <- list(search(basis), search(larger))
  table <- data.frame(nbasis = c(basis$nbasis, larger$nbasis),
                      df = vapply(fits, function(s) mean(s$df, na.rm = TRUE), 0),
                      cv = vapply(fits, `[[`, 0, "cv"))
  # A fit of a matrix keeps its weights as a matrix like its residuals.
  by_curve <- if (is.matrix(weights)) lapply(seq_len(ncol(weights)), function(j) weights[, j]) else
    weights
  per_curve <- .ordered_residuals(residuals(fits[[1L]]), x, by_curve)
  r <- lapply(per_curve, `[[`, "r")
  k <- .k_index(r)
  # Each reordering permutes the residuals within each curve.
  shuffled <- function() lapply(r, function(v) v[sample.int(length(v))])
  p <- .with_seed(seed, mean(replicate(nperm, .k_index(shuffled())) <= k))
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
  if (own_points) {
    points <- stats::setNames(lapply(per_curve, `[[`, "t"), y$names)
    res <- stats::setNames(r, y$names)
  } else {
    o <- order(x)
    points <- x[o]
    res <- as.matrix(residuals(fits[[1L]]))[o, , drop = FALSE]
    if (!is.null(weights)) res[do.call(cbind, by_curve)[o, , drop = FALSE] <= 0] <- NA
  }
  list(table = table, close = close, gain = gain, k_index = k, p_value = p,
       points = points, residuals = res, verdict = verdict)
}

#' Is the basis large enough?
#'
#' A check in the way of a GAM basis check, for a smooth made with any basis
#' of the package ([bspline()], periodic or not, or [fourier_basis()]), through
#' [eval_basis()] or given with [curves()]. A penalized fit can only be as rough
#' as its basis allows: when the degrees of freedom chosen by
#' cross-validation come close to the number of basis functions, the penalty
#' is barely acting and the basis, not the data, may be limiting the fit.
#' `basis_check()` says whether that is so (df above 80% of the basis
#' dimension), refits the same data (with the fit's weights) with a basis of
#' about twice the resolution (B-splines: every interval between breakpoints
#' halved; Fourier: twice the harmonics; or `larger`) with its own
#' cross-validated \eqn{\lambda}, and compares the criterion, which is the
#' same leave-one-out error on the same data for both bases: a criterion
#' lower by more than 1% with the larger basis means the smaller one was too
#' small. It also looks for pattern left in the residuals along the points,
#' with the k-index (the mean squared difference of neighbouring residuals
#' over twice their variance, pooled over curves, each curve in the order of
#' its own points and without its points of weight 0: near 1 without
#' pattern, small when a trend is left over) and its permutation p-value
#' (the residuals reordered within each curve).
#'
#' How to choose the number of basis functions: start with a breakpoint
#' every one or two sampling intervals, fit by the default search, and run
#' `basis_check()`. If it says the basis suffices, the penalty decides the
#' smoothness and a larger basis only costs time; if not, use the larger
#' basis and check again. A small k-index with a small p-value while the
#' larger basis does not help points to structure the model misses (for
#' example correlated errors) rather than to the basis.
#'
#' @param object a fit or search of [smooth_fit()], [smooth_search()],
#'   [positive_fit()] or [positive_search()] that knows its basis: a basis
#'   matrix from [eval_basis()], or a basis given with curves from
#'   [curves()].
#' @param larger the basis to compare with (default: twice the resolution,
#'   as above).
#' @param deriv the order of the derivative the penalties penalize.
#' @param nperm the number of random reorderings for the k-index p-value.
#' @param seed `NULL` or a whole number for a reproducible p-value.
#' @param x a basis check.
#' @param ... refused.
#' @return An object of class `"kalvorn_basis_check"`: `table` (per basis
#'   its `nbasis`, the chosen `df` and the criterion `cv`), `close`, `gain`
#'   (the criterion's relative fall with the larger basis), `k_index`,
#'   `p_value`, the `points` and `residuals` in the order of the points (for
#'   curves at common points a vector and a matrix, `NA` where the weight is
#'   0; for curves on their own points, lists of one vector per curve, named
#'   by the curves) and the `verdict`. Its print method says what it found; its plot method
#'   draws the residuals against the points.
#' @seealso [smooth_search()], [positive_search()], [bspline()],
#'   [fourier_basis()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 60)
#' y <- sin(6 * pi * t) + rnorm(60, sd = 0.2)
#' b <- bspline(seq(0, 1, by = 0.25))    # too few functions for this curve
#' chk <- basis_check(smooth_search(y, eval_basis(b, t), basis_penalty(b)), seed = 1)
#' chk
#' plot(chk)
#' @export
basis_check <- function(object, larger = NULL, deriv = 2L, nperm = 999L, seed = NULL) {
  call <- sys.call()
  fit <- object
  if (!inherits(fit, "kalvorn_smooth"))
    .fail("object", "a smooth fit or search (smooth_fit(), smooth_search(), positive_fit(), positive_search())",
          .describe(object), call)
  own_points <- inherits(fit$fitted, "kalvorn_curves")
  if (!inherits(fit$basis, "kalvorn_basis") || (!own_points && is.null(fit$points)))
    .fail("object", "a fit that knows its basis (a basis matrix from eval_basis(), or a basis given with curves())",
          "a fit without one", call)
  if (!is.null(larger)) larger <- .check_basis(larger, "larger", call)
  deriv <- .count(deriv, "deriv", call, min = 0L, max = fit$basis$order - 1L,
                  why = "below the order of the basis")
  # The data as the fit saw them: its fitted values plus its residuals.
  y <- if (own_points) {
    obs <- fit$fitted
    obs$y <- Map(`+`, fit$fitted$y, fit$residuals$y)
    obs
  } else as.matrix(fit$fitted + fit$residuals)
  # A curve whose fit failed does not give its data back.
  lost <- if (own_points) which(!vapply(y$y, function(v) all(is.finite(v)), TRUE)) else
    which(colSums(!is.finite(y)) > 0L)
  if (length(lost)) {
    labels <- if (own_points) y$names else colnames(y)
    .fail("object", "a fit whose curves were all fitted (its fitted values and residuals give back the data)",
          sprintf("one where %s not fitted (non-finite fitted values)",
                  paste(.curve_list(if (is.null(labels)) as.character(lost) else labels[lost]),
                        if (length(lost) == 1L) "was" else "were")), call)
  }
  out <- .basis_check(y, if (!own_points) fit$points, fit$basis,
                      if (inherits(fit, "kalvorn_positive")) "positive" else "linear", deriv, larger,
                      nperm, seed, call, weights = fit$weights)
  structure(out, class = "kalvorn_basis_check")
}

#' @rdname basis_check
#' @export
print.kalvorn_basis_check <- function(x, ...) {
  .unused(list(...), sys.call())
  cat("Basis check\n")
  tab <- x$table
  tab$basis <- c("fitted", "larger")
  print(tab[c("basis", "nbasis", "df", "cv")], row.names = FALSE, digits = 5)
  cat(sprintf("  k-index %s (p-value %s): %s\n", format(x$k_index, digits = 3), format(x$p_value, digits = 3),
              if (is.finite(x$p_value) && x$p_value < 0.05) "residuals neighbouring in t are alike (pattern left over)"
              else "no pattern left in the residuals"))
  cat(sprintf("  %s\n", x$verdict))
  invisible(x)
}

#' @rdname basis_check
#' @export
plot.kalvorn_basis_check <- function(x, ...) {
  r <- x$residuals
  own_points <- is.list(x$points)
  pts <- if (own_points) unlist(x$points) else x$points
  graphics::matplot(pts, if (own_points) unlist(r) else r, pch = 16, cex = 0.6,
                    col = grDevices::adjustcolor("grey20", 0.6),
                    xlab = "t (sampling points)", ylab = "residual of the fit",
                    main = sprintf("Residuals against the points: k-index %s (p = %s)",
                                   format(x$k_index, digits = 3), format(x$p_value, digits = 3)), ...)
  graphics::abline(h = 0, lty = 2, col = "firebrick")
  # The mean over the curves at common points; on their own points, the
  # residuals pooled and smoothed by lowess.
  trend <- if (own_points) stats::lowess(pts, unlist(r)) else list(x = pts, y = rowMeans(r, na.rm = TRUE))
  graphics::lines(trend, col = "steelblue", lwd = 2)
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("residuals", if (own_points) "their lowess smooth" else "mean over curves", "zero"),
                   col = c("grey20", "steelblue", "firebrick"), pch = c(16, NA, NA), lty = c(NA, 1, 2))
  invisible(x)
}
