# The linear penalized smoother: coefficients, leave-one-out predictions, the
# cross-validation criterion and the search for the smoothing parameter, and
# the smooth-fit class with its methods (positive-curve fits are a subclass,
# see positive.R).
#
# Every input kind comes in through .smooth_data(): a complete matrix, a
# matrix with missing values, curves on their own points, observation
# weights all become groups of curves that share their points and weights
# (R/curves.R), a complete matrix being one group. There is one fit, one
# criterion and one search over those groups. A shared lambda is the
# library's lambda in every group: a group of m points is fitted with
# penalty weight m lambda, the same penalty per point whatever the number of
# points. The library's refits (loo = "refit") run the library's routines
# group by group, so that a complete matrix gives its results bit for bit;
# the update path (loo = "update") runs the exact identities of
# src/smooth_update.cpp on every group at once (R/loo-smooth.R).

# The checks of a complete points x curves matrix and its basis matrix, for
# smooth_loo(), which leaves out one sampling point of a common grid. A point
# left out needs at least two sampling points. The basis matrix keeps what
# eval_basis() attached to it: its basis and its points.
.smooth_inputs <- function(y, phi, penalty, call, leave_out = FALSE) {
  phi <- .basis_matrix(phi, "phi", call, min_rows = if (leave_out) 2L else 1L,
                       why_min = if (leave_out) "a sampling point is left out" else NULL)
  m <- nrow(phi)
  k <- ncol(phi)
  names <- colnames(y)
  y <- .curves(y, "y", call, m)
  if (ncol(y) < 1L) .fail("y", "at least one curve (column)", .describe(y), call)
  # The checks keep the values only; the curves' names label the results.
  if (length(names) == ncol(y)) colnames(y) <- names
  penalty <- .square(penalty, "penalty", call, k, "square of the basis size ncol(phi)")
  .penalty_shape(penalty, "penalty", call)
  .size(c(k, ncol(y)), c("phi", "y"), call, "the coefficients (ncol(phi) x ncol(y))")
  list(y = y, phi = phi, penalty = penalty, m = m, k = k, n = ncol(y),
       basis = attr(phi, "basis"), points = attr(phi, "points"))
}

# Checks the arguments every linear-smoother function shares and turns the
# data into groups (.family_data()), with the penalty, its null-space
# dimension, the fewest points a curve needs to leave one out (`need`), the
# groups that have them (`usable`) and the curves that do not (`short`).
.smooth_data <- function(y, phi, penalty, weights, call) {
  d <- .family_data(y, phi, weights, call)
  if (!length(d$groups))
    .fail("y", "at least one observed value", "none (every value is missing or of weight 0)", call)
  d$penalty <- .square(penalty, "penalty", call, d$k, "square of the basis size")
  .penalty_shape(d$penalty, "penalty", call)
  .size(c(d$k, d$n), c("phi", "y"), call, "the coefficients (basis functions x curves)")
  d$nulldim <- .penalty_null_dim(d$penalty)
  d$need <- .min_points_loo(d$nulldim)
  d$usable <- vapply(d$groups, function(g) g$m >= d$need, TRUE)
  d$short <- which(d$npoints < d$need)
  d
}

# A missing penalty is named at the exported function, with where one comes from.
.penalty_given <- function(missing_penalty, call) {
  if (missing_penalty)
    .fail("penalty", "given: the roughness penalty of the basis, for example basis_penalty(b, deriv = 2)",
          "missing", call)
}

# The groups whose curves can leave a point out; none is an error.
.smooth_usable <- function(d, call) {
  use <- d$groups[d$usable]
  if (!length(use))
    .fail("y", sprintf("at least one curve with %d or more points (one is left out, and the rest must determine the unpenalized part of the fit)",
                       d$need), "none", call)
  use
}

# The observed values, as one vector or matrix.
.smooth_y <- function(d) if (d$matrix_in) d$ymat else unlist(d$x$y, use.names = FALSE)

# The linear smoother's inputs as the user wrote them, for .nonfinite_warning().
.smooth_values <- function(d, lambda) {
  list(y = .smooth_y(d),
       phi = if (d$matrix_in) d$phi else unlist(lapply(d$groups, `[[`, "phi0"), use.names = FALSE),
       penalty = d$penalty, lambda = lambda)
}

# Warns when a criterion is not finite although every input is (which needs
# the inputs' magnitudes only then).
.smooth_criterion_check <- function(fun, output, cv, d, lambda, at = NULL) {
  if (all(is.finite(cv))) return(invisible(FALSE))
  .nonfinite_warning(fun, output, cv, .smooth_values(d, lambda), "a singular system", at = at)
}

# The relative eigenvalues of the penalty on what the data see, the default
# range of lambda, the extreme degrees of freedom and the note on the
# basis's unseen directions (character(0) when it has none). One group: the
# eigenvalues of the penalty relative to Phi'Phi, with m points. Several:
# relative to the mean over curves of each curve's cross-product per point,
# Phi_g'W_g Phi_g / m_g (lambda is a penalty per point), and the degrees of
# freedom are the mean over the fitted curves. lambda_for(target) gives the
# lambda with those (mean) degrees of freedom.
.smooth_scales <- function(d, call = NULL) {
  g1 <- d$groups[[1L]]
  if (length(d$groups) == 1L) {
    S <- crossprod(g1$phi)
    .finite_product(S, list(phi = g1$phi0), call, "its cross-product Phi'Phi")
    rel <- .relative_eigen(S, d$penalty)
    range <- .shrinkage_range(rel, g1$m)
  } else {
    S <- .Call(C_smooth_fit, d$groups, d$penalty, 0, FALSE)$gram
    .finite_product(S, list(phi = unlist(lapply(d$groups, `[[`, "phi0"))), call,
                    "its cross-product Phi'Phi")
    rel <- .relative_eigen(S, d$penalty)
    range <- .shrinkage_range(rel, 1)
  }
  dfun <- function(lambda) {
    df <- .smooth_group_df(d, lambda)
    sizes <- vapply(d$groups, function(g) ncol(g$y), 1L)
    if (length(df) == 1L) df else sum(sizes * df, na.rm = TRUE) / sum(sizes[is.finite(df)])
  }
  full <- is.null(rel) || rel$unseen == 0L
  list(d = rel$d, range = range, lowest = .null_dim(rel),
       highest = if (full) dfun(0) else .seen_dim(rel),
       notes = if (!full) .note_unseen(d$k, rel$unseen, rel$blind, range),
       lambda_for = function(target) .lambda_for_df(dfun, target, range))
}

# Each group's degrees of freedom at one lambda: tr((Phi'W Phi + m lambda R)^-1
# Phi'W Phi), NA where that system is singular. Without the coefficients the
# compiled code calls none of the library's routines, so it goes straight
# to .Call (the checks of `df` run on these before any routine is entered).
.smooth_group_df <- function(d, lambda) {
  .blas_local()
  .Call(C_smooth_fit, d$groups, d$penalty, lambda, FALSE)$df
}

# ---- The fit --------------------------------------------------------------------

# The library's fit of every group at one lambda (coefest_ per group, in
# one compiled call), with each group's degrees of freedom, and the warnings
# that say which curves have no determined fit and why: a group whose
# system is singular to working precision (reciprocal condition, LAPACK's
# 1-norm estimate, below k eps; the solver does not detect it while its
# pivots stay nonzero), or coefficients that left the double range. Their
# coefficients are NA.
.smooth_fit_at <- function(d, lambda, call, fun) {
  r <- .native(C_smooth_fit, d$groups, d$penalty, lambda, TRUE,
               scratch = .scratch_groups(d$groups, d$k))
  slots <- .group_slots(d)
  coef <- matrix(NA_real_, d$k, d$n)
  coef[, slots] <- r$coef
  sizes <- vapply(d$groups, function(g) ncol(g$y), 1L)
  df <- rep(NA_real_, d$n)
  df[slots] <- rep(r$df, sizes)
  singular <- which(!(r$rcond >= d$k * .Machine$double.eps))
  if (length(singular)) .smooth_singular_warning(fun, d, lambda, r$rcond, singular)
  bad <- which(colSums(!is.finite(coef)) > 0L)
  in_singular <- unlist(lapply(d$groups[singular], `[[`, "index"))
  overflow <- setdiff(intersect(bad, slots), in_singular)
  if (length(overflow))
    .nonfinite_warning(fun, "the coefficients", coef[, overflow], .smooth_values(d, lambda),
                       "a singular system")
  .unfitted_warning(fun, d$names[setdiff(seq_len(d$n), slots)], lambda)
  coef[, bad] <- NA_real_
  df[bad] <- NA_real_
  .smooth_result(d, coef, lambda, df, call)
}

# The curves' positions in the groups' order (the slots of the compiled code).
.group_slots <- function(d) unlist(lapply(d$groups, `[[`, "index"), use.names = FALSE)

.smooth_singular_warning <- function(fun, d, lambda, rcond, singular) {
  worst <- singular[which.min(rcond[singular])]
  g <- d$groups[[worst]]
  what <- if (length(d$groups) == 1L) "Phi'Phi + m lambda R" else
    sprintf("Phi'W Phi + m lambda R of %s (%s of %d groups of curves sharing their points; the worst, with %d points, shown)",
            .curve_list(d$names[unlist(lapply(d$groups[singular], `[[`, "index"))]),
            length(singular), length(d$groups), g$m)
  .singular_warning(fun, sprintf("%s has reciprocal condition %s (%d basis functions, %d sampling points, lambda = %s): the data and the penalty do not determine the coefficients; more sampling points than the penalty's null-space dimension, a larger lambda or fewer basis functions would",
                                 what, format(rcond[worst], digits = 3), d$k, g$m,
                                 format(lambda, digits = 4)))
}

# The fit object from coefficients (k x curves, NA for a curve not fitted):
# fitted values and residuals in the shape of the data (a matrix for a
# matrix, NA where a value is missing; curves for curves, at every point of
# each curve), the weights in the same shape, and what the methods need:
# the groups and the penalty.
.smooth_result <- function(d, coef, lambda, df, call) {
  colnames(coef) <- if (d$matrix_in) colnames(d$ymat) else d$names
  if (length(df) == d$n && length(d$groups) == 1L && length(d$groups[[1L]]$index) == d$n &&
      length(lambda) == 1L && length(unique(df)) == 1L) df <- df[1L]
  else names(df) <- d$names
  if (d$matrix_in) {
    fitted <- d$phi %*% coef
    dimnames(fitted) <- list(NULL, colnames(coef))
    residuals <- d$ymat - fitted
    weights <- if (!is.null(d$weights)) {
      w <- matrix(0, nrow(d$ymat), d$n)
      w[cbind(unlist(d$x$t, use.names = FALSE), rep(seq_len(d$n), lengths(d$x$t)))] <-
        unlist(d$weights, use.names = FALSE)
      w
    }
  } else {
    v <- .curve_values(d, coef)
    fitted <- .curves_like(d$x, v$fitted)
    residuals <- .curves_like(d$x, v$residuals)
    weights <- d$weights
  }
  new_kalvorn_smooth(coef, fitted, residuals, lambda, df, d$basis, d$points, call,
                     data = if (!d$matrix_in) d$x, weights = weights, groups = d$groups,
                     penalty = d$penalty, phi = d$phi)
}

# ---- The smooth-fit class ---------------------------------------------------------

# A smooth of curves: coefficients (basis x curves), fitted values and
# residuals at the sampling points (matrices for a matrix, NA where a value
# is missing; curves for curves), lambda (one, or one per curve), the degrees
# of freedom (one number, or one per curve), the basis and the sampling
# points when the basis matrix came from eval_basis() (else NULL), and the
# call. Further named fields go in `...`: what the methods read are `data`
# (the curves, for curves on their own points), `weights` (in the shape of
# the residuals), `groups` (the groups of curves sharing their points, as
# .family_data() makes them), the `penalty` and the basis matrix `phi` (for
# a matrix), and a subclass's status; subclass is prepended to the class.
new_kalvorn_smooth <- function(coef, fitted, residuals, lambda, df, basis, points, call, ...,
                               subclass = NULL) {
  structure(list(coef = coef, fitted = fitted, residuals = residuals, lambda = lambda, df = df,
                 basis = basis, points = points, call = call, ...),
            class = c(subclass, "kalvorn_smooth"))
}

#' @export
fitted.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  object$fitted
}

#' @export
coef.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  object$coef
}

#' @export
residuals.kalvorn_smooth <- function(object, type = "response", ...) {
  call <- sys.call()
  .unused(list(...), call)
  type <- .choice(type, "type", call, c("response", "pearson", "deviance"))
  r <- object$residuals
  if (type == "response" || is.null(object$weights)) return(r)
  # Pearson residuals: scaled by the square roots of the weights, so that
  # each has the variance sigma^2 of an observation of weight 1. The
  # deviance of Gaussian least squares is the weighted sum of squares, so
  # its residuals are the Pearson ones.
  if (inherits(r, "kalvorn_curves")) return(.curves_like(r, Map(function(v, w) sqrt(w) * v, r$y, object$weights)))
  sqrt(object$weights) * r
}

# The residuals at the observed points (a value not missing, of positive
# weight) and their weights, as vectors: what nobs(), deviance() and the
# likelihood count. A curve without a fit (NA coefficients) has none.
.observed_residuals <- function(object) {
  r <- object$residuals
  if (inherits(r, "kalvorn_curves")) {
    w <- if (is.null(object$weights)) NULL else unlist(object$weights, use.names = FALSE)
    r <- unlist(r$y, use.names = FALSE)
  } else {
    w <- if (is.null(object$weights)) NULL else as.vector(object$weights)
    r <- as.vector(r)
  }
  if (is.null(w)) w <- rep(1, length(r))
  keep <- !is.na(r) & w > 0
  list(r = r[keep], w = w[keep])
}

.print_smooth <- function(x, kind) {
  cat(sprintf("%s: %s, %d basis functions, %s\n", kind, .plural(ncol(x$coef), "curve"),
              nrow(x$coef), .points_text(x)))
  if (!is.null(.model_of(x))) cat(sprintf("  %s; basis: %s; penalty: %s\n", .formula_text(x), .basis_text(x)[["basis"]], .basis_text(x)[["penalty"]]))
  cat(sprintf("  lambda %s, degrees of freedom %s\n", .lambda_text(x$lambda),
              .df_text(x$df)))
  o <- .observed_residuals(x)
  cat(sprintf("  residual sum of squares: %s%s\n", format(sum(o$w * o$r^2), digits = 6),
              if (is.null(x$weights)) "" else " (weighted, as the fit weighs each point)"))
}

# The sampling points of a smooth: common ones (with the number observed
# when values are missing), or each curve's own.
.points_text <- function(x) {
  if (!inherits(x$fitted, "kalvorn_curves")) {
    miss <- sum(is.na(x$fitted + x$residuals) & !is.na(x$fitted))
    return(sprintf("%d sampling points%s", nrow(x$fitted),
                   if (miss) sprintf(" (%d values missing)", miss) else ""))
  }
  m <- lengths(x$fitted$t)
  sprintf("%d observations (%d to %d per curve)", sum(m), min(m), max(m))
}

#' @export
print.kalvorn_smooth <- function(x, ...) {
  .unused(list(...), sys.call())
  .print_smooth(x, "Penalized smooth")
  invisible(x)
}

#' Summaries of smooths and searches
#'
#' `summary()` of a fit or search of the smoothing families reads in a few
#' lines, as `summary.gam()` of mgcv does: the formula (or the call), the
#' basis and the penalty, \eqn{\lambda}{lambda} with what it means in the
#' family and the degrees of freedom (as a range over the curves where they
#' differ), the scale \eqn{\hat\sigma^2}{sigma^2} (the residual sum of
#' squares on the residual degrees of freedom, pooled over the curves), the
#' deviance explained (against each curve's own mean) and the adjusted
#' \eqn{R^2}{R-squared}, and the number of observations and curves; for a
#' search also the criterion at the chosen value and how the search ended.
#' The per-curve figures are [tidy()][tidy.kalvorn_smooth]'s, the
#' search's grid is `print(summary(x), grid = TRUE)`, `tidy(x, what =
#' "criterion")` or `x$grid`. A value that is not finite is explained
#' where it is shown.
#'
#' **What \eqn{\lambda}{lambda} means in each family.** [smooth_fit()]
#' minimizes \eqn{\sum_i w_i(y_i - \phi_i^Tc)^2 + m\lambda c^TRc}{sum w (y - phi'c)^2 + m lambda c'Rc}
#' for a curve of \eqn{m} points: \eqn{\lambda}{lambda} is a penalty per
#' sampling point, balancing the mean squared residual against the
#' roughness, so one value means the same smoothness for curves with many
#' or few points. [positive_fit()] minimizes
#' \eqn{\sum_i (y_i - e^{\phi_i^Tc})^2 + \lambda c^TRc}{sum (y - exp(phi'c))^2 + lambda c'Rc}:
#' \eqn{\lambda}{lambda} is a penalty per curve, not scaled by the number
#' of points, and on the scale of the squared data. The two values are
#' therefore not comparable, and neither is comparable across bases or
#' time units; the effective degrees of freedom (the trace of the
#' smoother, or of the linearized smoother at the fit for positive curves)
#' are: every family takes `df =` where it takes `lambda =` ([smooth_fit()],
#' [smooth_cv()], [positive_fit()], [positive_cv()], and `update()`) and
#' prints both.
#'
#' @param object a fit or search of the smoothing families.
#' @param x a summary.
#' @param grid for a search: whether to print the criterion on its grid.
#' @param ... not used.
#' @return An object of class `"summary.kalvorn_smooth"` (for a search,
#'   `"summary.kalvorn_search"` with the search and the summary of its fit)
#'   holding the printed figures: `kind`, `formula` (or `NULL`), `call`,
#'   `basis` and `penalty` (in words), `lambda`, `df`, `ncurves`, `nobs`,
#'   `points`, `scale`, `dev.explained`, `r.squared.adj`, `curves` (the
#'   per-curve table of [tidy()][tidy.kalvorn_smooth]) and `failed`.
#' @seealso [tidy.kalvorn_smooth()], [smooth_search()], [positive_search()].
#' @examples
#' s <- smooth_search(weight ~ Time | Chick, data = ChickWeight[ChickWeight$Chick %in% 1:8, ])
#' summary(s)
#' print(summary(s), grid = TRUE)
#' @name summary.kalvorn_smooth
#' @export
summary.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  g <- glance.kalvorn_smooth(object)
  model <- .model_of(object)
  text <- .basis_text(object)
  structure(list(kind = "Penalized smooth", formula = if (!is.null(model)) model$formula,
                 call = object$call, basis = text[["basis"]], penalty = text[["penalty"]],
                 lambda = object$lambda, df = object$df,
                 lambda_means = "a penalty per sampling point: m lambda for a curve of m points",
                 ncurves = g$ncurves, nobs = g$nobs, points = .points_text(object),
                 scale = g$sigma^2, dev.explained = g$dev.explained,
                 r.squared.adj = g$r.squared.adj, curves = tidy.kalvorn_smooth(object),
                 failed = NULL),
            class = "summary.kalvorn_smooth")
}

# The lines of a smooth's summary, for its print method and the search's.
.summary_lines <- function(x) {
  head <- if (!is.null(x$formula)) sprintf("Formula: %s", paste(deparse(x$formula, width.cutoff = 500L), collapse = " "))
          else sprintf("Call: %s", paste(deparse(x$call, width.cutoff = 70L, nlines = 2L), collapse = " "))
  pct <- function(v) if (is.finite(v)) sprintf("%.1f%%", 100 * v) else
    "not available (no finite residuals)"
  scale <- if (is.finite(x$scale)) format(x$scale, digits = 4) else
    "not available (a Newton fit failed, or no residual degrees of freedom)"
  # A positive fit's kind names its likelihood and link already.
  c(if (grepl("Positive", x$kind)) x$kind else sprintf("%s (Gaussian errors, identity link)", x$kind),
    head,
    sprintf("Basis: %s", x$basis), sprintf("Penalty: %s", x$penalty),
    sprintf("lambda %s (%s); degrees of freedom %s", .lambda_text(x$lambda), x$lambda_means,
            .df_text(x$df)),
    sprintf("Scale est. = %s   Deviance explained = %s   R-sq.(adj) = %s", scale,
            pct(x$dev.explained), if (is.finite(x$r.squared.adj)) format(x$r.squared.adj, digits = 3) else "not available"),
    sprintf("n = %d observations on %s%s", x$nobs, .plural(x$ncurves, "curve"),
            if (x$ncurves > 1L) sprintf(" (%s per curve)", if (diff(range(x$curves$nobs)) == 0)
              x$curves$nobs[1L] else paste(range(x$curves$nobs), collapse = " to ")) else ""))
}

#' @rdname summary.kalvorn_smooth
#' @export
print.summary.kalvorn_smooth <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(.summary_lines(x), sep = "\n")
  if (NROW(x$failed)) {
    cat("Failed Newton fits:\n")
    print(x$failed, row.names = FALSE)
  }
  invisible(x)
}

# newdata from predict()'s arguments, with newx as another name for it.
.newdata <- function(newdata, dots, call) {
  if ("newx" %in% names(dots)) {
    if (!is.null(newdata))
      .fail("newx", "NULL when `newdata` is given (the same argument)", .describe(dots$newx), call)
    newdata <- dots$newx
    dots$newx <- NULL
  }
  .unused(dots, call)
  newdata
}

#' Evaluate a smooth fit, with standard errors and bands
#'
#' Evaluates the fitted curves of [smooth_fit()] or [positive_fit()], or
#' their derivatives, on new points, from the basis the fit was made with, or
#' from a basis matrix given directly; with `se.fit` or `interval`, also
#' their standard errors and pointwise or simultaneous bands. A positive-curve fit is
#' \eqn{f = \exp(\eta)}{f = exp(eta)} with \eqn{\eta = \phi^T c}{eta = phi'c};
#' its derivatives follow from those of \eqn{\eta} by the chain rule,
#' \eqn{f^{(n)} = \sum_{j=0}^{n-1} \binom{n-1}{j} \eta^{(j+1)} f^{(n-1-j)}}{f^(n) = sum_j choose(n-1, j) eta^(j+1) f^(n-1-j)}
#' (so \eqn{f' = \eta' f}{f' = eta' f}, \eqn{f'' = (\eta'' + \eta'^2) f}{f'' = (eta'' + eta'^2) f}).
#'
#' **Standard errors.** The penalty is read as a Gaussian prior on the
#' coefficients and the errors as Gaussian with one variance
#' \eqn{\sigma^2}: the coefficients' posterior covariance is then
#' \eqn{\hat\sigma^2 (\Phi^T\Phi + m\lambda R)^{-1}}{sigma^2 (Phi'Phi + m lambda R)^-1}
#' for the linear smoother and, on the log scale,
#' \eqn{\hat\sigma^2 (J^TJ + \lambda R)^{-1}}{sigma^2 (J'J + lambda R)^-1} with
#' \eqn{J = diag(\mu)\Phi}{J = diag(mu) Phi} at the converged fit for positive curves
#' (the Gauss-Newton matrix). \eqn{\hat\sigma^2}{sigma^2} is the residual sum of
#' squares over \eqn{m - df} per curve, pooled over the curves by default
#' (they share one \eqn{\lambda}, which presumes one noise level); see
#' [vcov.kalvorn_smooth()]. These posterior (Bayesian) intervals are wider
#' than the sampling variance alone by about the smoothing bias, and their
#' coverage averaged across the function is close to nominal when
#' \eqn{\lambda} was chosen from the data. Pointwise bands are
#' `fit +- t * se` with the t quantile on the residual degrees of freedom;
#' for a positive curve the band of the values is built on the log scale and
#' mapped through `exp`, so it stays positive. Simultaneous bands take the
#' `level` quantile of the largest standardized deviation over the points
#' among `nsim` draws from the posterior. A prediction interval adds the
#' error variance of one new observation.
#'
#' @param object a fit of class `"kalvorn_smooth"`.
#' @param newdata points at which to evaluate, inside the range of the fit's
#'   basis (needs a fit whose `phi` came from [eval_basis()]); `newx` is
#'   accepted as another name for it. Or a data frame with the time column of
#'   the data (named as in the formula or [curves()]): without the id
#'   column every curve is evaluated at its times; with it, each row at its
#'   own curve, giving one value per row (as mgcv's `predict.gam()`). Without `newdata` and `newphi` the
#'   fitted values at the sampling points are returned.
#' @param newphi alternatively, the basis matrix at the new points (for a
#'   linear fit, the matrix of the derivative wanted; a basis matrix of a
#'   derivative from [eval_basis()] is refused for a positive-curve fit,
#'   whose derivatives need `newdata`).
#' @param deriv order of the derivative, from 0 to the basis order - 1
#'   (with `newdata`; bands of a positive curve's derivatives up to 2).
#' @param se.fit whether to return standard errors.
#' @param interval `"none"`, `"confidence"` (a band for the curve) or
#'   `"prediction"` (an interval for a new observation; values only,
#'   `deriv = 0`).
#' @param level the level of the band, strictly between 0 and 1.
#' @param type `"pointwise"` or `"simultaneous"` (over the points asked
#'   for, by simulation from the posterior).
#' @param nsim the number of posterior draws of a simultaneous band (at
#'   least `1 / (1 - level)`).
#' @param seed `NULL` (draw from the session's random numbers) or a whole
#'   number for reproducible draws that leave the session's stream as it was.
#' @param ... refused by name, except `newx`.
#' @return Without `se.fit` and `interval`, a matrix, one row per point and
#'   one column per curve. Otherwise a list in the shape of [predict.lm()]'s:
#'   `fit` and `se.fit` (matrices as above; for a positive curve the
#'   delta-method standard error \eqn{f \cdot se(\eta)}{f * se(eta)}), with an interval `lower` and `upper`,
#'   `df` (the residual degrees of freedom of \eqn{\hat\sigma^2}{sigma^2}),
#'   `residual.scale`, `level`, `type`, `interval` and `crit`, the critical
#'   value per curve (for a simultaneous band, the one that makes it so).
#' @seealso [smooth_fit()], [positive_fit()], [eval_basis()],
#'   [vcov.kalvorn_smooth()], [plot.kalvorn_smooth()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 25)
#' b <- bspline(seq(0, 1, by = 0.125))
#' fit <- positive_fit(exp(1 + sin(2 * pi * t)), eval_basis(b, t), basis_penalty(b), 1e-4)
#' head(predict(fit, c(0.1, 0.5), deriv = 1))
#' lin <- smooth_fit(sin(2 * pi * t) + rnorm(25, sd = 0.1), eval_basis(b, t),
#'                   basis_penalty(b), df = 6)
#' p <- predict(lin, c(0.25, 0.5), interval = "confidence")
#' cbind(p$lower, p$fit, p$upper)
#' predict(lin, c(0.25, 0.5), interval = "confidence", type = "simultaneous",
#'         nsim = 2000, seed = 1)$crit
#' @export
predict.kalvorn_smooth <- function(object, newdata = NULL, newphi = NULL, deriv = 0L,
                                   se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                                   level = 0.95, type = c("pointwise", "simultaneous"),
                                   nsim = 10000L, seed = NULL, ...) {
  call <- sys.call()
  if (is.data.frame(newdata)) return(.predict_frame(object, newdata, function(t) predict.kalvorn_smooth(object, t, newphi, deriv, se.fit, interval, level, type, nsim, seed, ...), call))
  p <- .prediction_points(object, .newdata(newdata, list(...), call), newphi, deriv, call)
  opts <- .band_options(se.fit, interval, level, type, nsim, seed, call)
  if (!opts$wanted) {
    if (p$at_data) return(object$fitted)
    if (!is.null(p$newphi)) return(p$newphi %*% object$coef)
    return(eval_basis(object$basis, p$newdata, deriv = p$deriv) %*% object$coef)
  }
  if (opts$interval == "prediction" && isTRUE(p$deriv > 0L))
    .fail("interval", "\"none\" or \"confidence\" for a derivative (a new observation is of the curve itself)",
          .describe(opts$interval), call)
  post <- .posterior(object, call = call)
  if (p$at_data && inherits(object$fitted, "kalvorn_curves"))
    return(.smooth_band_points(object, post, opts, call))
  X <- if (p$at_data) object$phi else if (!is.null(p$newphi)) p$newphi else
    .basis_values(object$basis, p$newdata, p$deriv)
  b <- .linear_band(post, X, opts$level, opts$type, opts$nsim, opts$seed, call)
  if (opts$interval == "prediction") b <- .prediction_interval(b, post)
  .band_value(b, post, opts)
}

# The band of a fit of curves on their own points at each curve's points:
# the curves sharing all their points take one basis matrix, and fit, se,
# lower and upper are curves like the fitted values.
.smooth_band_points <- function(object, post, opts, call) {
  x <- object$data
  parts <- list(fit = x$y, se = x$y, lower = x$y, upper = x$y)
  crit <- rep(NA_real_, length(x))
  for (g in .curve_groups(x, rows = function(t) .basis_values(object$basis, t, 0L))) {
    sub <- .posterior_subset(post, g$index)
    b <- .linear_band(sub, g$phi0, opts$level, opts$type, opts$nsim, opts$seed, call)
    if (opts$interval == "prediction") b <- .prediction_interval(b, sub)
    for (nm in names(parts))
      for (j in seq_along(g$index)) parts[[nm]][[g$index[j]]] <- b[[nm]][, j]
    crit[g$index] <- b$crit
  }
  b <- lapply(parts, function(v) .curves_like(x, v))
  b$crit <- crit
  b$level <- opts$level
  b$type <- opts$type
  .band_value(b, post, opts)
}

# The posterior of some of the curves (positions idx).
.posterior_subset <- function(post, idx) {
  post$coef <- post$coef[, idx, drop = FALSE]
  post$cov <- post$cov[idx]
  for (nm in c("sigma2", "df", "df_resid")) post[[nm]] <- post[[nm]][idx]
  post
}

# The checked points (or basis matrix) of a prediction from a smooth fit:
# at_data when the fitted values at the sampling points are asked for.
.prediction_points <- function(object, newdata, newphi, deriv, call) {
  if (!is.null(newphi)) {
    if (!is.null(newdata)) .fail("newphi", "NULL when `newdata` is given (one or the other)",
                                 .describe(newphi), call)
    newphi <- .matrix(newphi, "newphi", call, ncol = nrow(object$coef),
                      why_cols = "one per basis function of the fit")
    return(list(at_data = FALSE, newphi = newphi))
  }
  if (is.null(newdata)) {
    if (!identical(as.integer(deriv), 0L))
      .fail("newdata", "given for a derivative (deriv > 0)", "NULL", call)
    return(list(at_data = TRUE))
  }
  if (is.null(object$basis))
    .fail("newphi", "given (the fit's basis matrix did not come from eval_basis())",
          "NULL", call)
  newdata <- .points_in(newdata, object$basis, "newdata", call)
  deriv <- .count(deriv, "deriv", call, min = 0L, max = object$basis$order - 1L,
                  why = "below the order of the fit's basis")
  list(at_data = FALSE, newdata = newdata, deriv = deriv)
}

# ---- How sure the fit is: covariance and the model methods ---------------------

# The name of the function a user called, for messages.
.fun_name <- function(call) {
  if (is.null(call)) return("kalvorn")
  sub("\\.kalvorn_[a-z]+$", "", deparse(call[[1L]])[1L])
}

.posterior.kalvorn_smooth <- function(object, form = "bayesian", sigma = "pooled", call = NULL) {
  .blas_local()
  .smooth_posterior(object$groups, object$penalty, object$lambda, object$coef, sigma, form,
                    .fun_name(call), call)
}

#' Covariance, intervals and model summaries of a smooth fit
#'
#' The methods R users reach for, for the fits of [smooth_fit()] and
#' [positive_fit()] (and the searches that make them, which are their fits
#' with the search beside them).
#'
#' `vcov()` is the covariance of the coefficients. By default the Bayesian
#' posterior form: the penalty \eqn{c^TRc}{c'Rc} with weight \eqn{w} is the
#' log density of an improper Gaussian prior, so with Gaussian errors the
#' coefficients' posterior covariance is
#' \eqn{\hat\sigma^2 (\Phi^T\Phi + wR)^{-1}}{sigma^2 (Phi'Phi + w R)^-1}
#' (\eqn{w = m\lambda} for the linear smoother; for positive curves the
#' Gauss-Newton matrix \eqn{J^TJ + \lambda R}{J'J + lambda R} on the log scale,
#' \eqn{J = diag(\mu)\Phi}{J = diag(mu) Phi}). Its bands cover the smoothing
#' bias as well as the noise, which is why their coverage averaged across the
#' function is close to nominal. `form = "frequentist"` gives the sampling
#' covariance of the penalized estimate,
#' \eqn{\hat\sigma^2 (\Phi^T\Phi + wR)^{-1}\Phi^T\Phi(\Phi^T\Phi + wR)^{-1}}{sigma^2 A^-1 Phi'Phi A^-1},
#' which ignores the bias. \eqn{\hat\sigma^2}{sigma^2} is the residual sum of squares
#' over the residual degrees of freedom \eqn{m - df}, pooled over the curves
#' (`sigma = "pooled"`, the default: the curves share one \eqn{\lambda},
#' which presumes one noise level) or per curve (`sigma = "curve"`). A
#' rank-deficient system (more basis functions than the data determine and
#' no penalty) has no covariance; the error says which penalty would give
#' one.
#'
#' `logLik()` is the Gaussian log-likelihood at the fit with the
#' maximum-likelihood variance, \eqn{-n/2 (\log(2\pi \hat\sigma^2_{ML}) + 1)}{-n/2 (log(2 pi RSS/n) + 1)}
#' over the \eqn{n} observed values, and its `df` are the fit's effective
#' degrees of freedom (summed over the curves) plus one for the variance.
#' For a penalized fit it is the likelihood of the fitted values; [AIC()]
#' and [BIC()] with the effective degrees of freedom are then the usual
#' approximations for comparing smooths of the same data (for example at
#' different \eqn{\lambda} or with different bases), not a penalized
#' likelihood. A positive-curve fit is least squares with a Gaussian error
#' too, so the same definitions hold with its Gauss-Newton degrees of
#' freedom; it is refused when a curve's Newton fit failed.
#'
#' @param object,x,model a fit of class `"kalvorn_smooth"` (or a search holding one).
#' @param form `"bayesian"` (the posterior covariance) or `"frequentist"`.
#' @param sigma `"pooled"` or `"curve"`: one residual variance for all
#'   curves or one per curve.
#' @param parm the curves (numbers or names; default all).
#' @param level the confidence level.
#' @param at the points (default: the sampling points).
#' @param deriv the derivative order, as for [predict.kalvorn_smooth()].
#' @param row.names,optional as for [as.data.frame()] (unused).
#' @param ... refused, except `type`, `nsim`, `seed` for `confint()` and
#'   `as.data.frame()` (passed to [predict.kalvorn_smooth()]).
#' @return `vcov()`: the `nbasis` by `nbasis` covariance of one curve's
#'   coefficients, or an `nbasis` x `nbasis` x `ncurves` array.
#'   `confint()`: a data frame with `curve`, `point`, `estimate` and the
#'   lower and upper ends (columns named by their levels, as in
#'   [stats::confint()]), one row per curve and point.
#'   `as.data.frame()`: a long data frame with `curve`, `point`, `value`
#'   (the observation, `NA` away from the sampling points), `fit`, `se`,
#'   `lower`, `upper` (a pointwise band at `level`).
#'   `nobs()`: the number of observed values (points times curves).
#'   `logLik()`: an object of class `"logLik"` (so [AIC()] and [BIC()] work).
#'   `deviance()`: the residual sum of squares. `df.residual()`: the observed
#'   values minus the effective degrees of freedom. `sigma()`: the pooled
#'   residual standard deviation \eqn{\sqrt{RSS / df.residual}}{sqrt(RSS / df.residual)}.
#'   `hatvalues()`: the leverages, the diagonal of the smoother matrix
#'   \eqn{\Phi(\Phi^T\Phi + m\lambda R)^{-1}\Phi^T}{Phi (Phi'Phi + m lambda R)^-1 Phi'}
#'   (positive curves: \eqn{J(J^TJ + \lambda R)^{-1}J^T}{J (J'J + lambda R)^-1 J'}),
#'   a matrix of points by curves whose columns sum to the degrees of freedom.
#'   [update()] refits with changed arguments, as for any model.
#' @seealso [predict.kalvorn_smooth()] for bands on new points,
#'   [basis_check()], [plot.kalvorn_smooth()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' fit <- smooth_fit(sin(2 * pi * t) + rnorm(30, sd = 0.1), eval_basis(b, t),
#'                   basis_penalty(b), df = 6)
#' dim(vcov(fit))
#' head(confint(fit, at = c(0.25, 0.5)))
#' c(sigma = sigma(fit), df = sum(hatvalues(fit)), AIC = AIC(fit), BIC = BIC(fit))
#' head(as.data.frame(fit))
#' AIC(fit, update(fit, df = 10))
#' @name smooth-methods
NULL

#' @rdname smooth-methods
#' @export
vcov.kalvorn_smooth <- function(object, form = "bayesian", sigma = "pooled", ...) {
  call <- sys.call()
  .unused(list(...), call)
  post <- .posterior(object, form, sigma, call)
  k <- nrow(object$coef)
  if (ncol(object$coef) == 1L) return(post$cov[[1L]])
  array(unlist(post$cov, use.names = FALSE), c(k, k, ncol(object$coef)),
        dimnames = list(NULL, NULL, .curve_labels(object$coef)))
}

# The curves a method was asked for: numbers or names.
.which_curves <- function(parm, coef, call) {
  if (is.null(parm)) return(seq_len(ncol(coef)))
  if (is.character(parm)) {
    hit <- match(parm, colnames(coef))
    if (anyNA(hit)) .fail("parm", "curve names of the fit", .describe(parm), call)
    return(hit)
  }
  .indices(parm, "parm", call, min = 1L, max = ncol(coef), why = "curves of the fit")
}

# as.data.frame()'s own arguments, which the long format does not use.
.frame_args <- function(row.names, optional, call) {
  if (!is.null(row.names))
    .fail("row.names", "NULL (the long format numbers its own rows)", .describe(row.names), call)
  .flag(optional, "optional", call)
  invisible(NULL)
}

# The pieces of a band for confint() and as.data.frame(): the points, the
# observations there (NA off the sampling points) and the band.
.smooth_band_at <- function(object, at, deriv, level, dots, call) {
  extra <- dots[intersect(names(dots), c("type", "nsim", "seed"))]
  .unused(dots[setdiff(names(dots), c("type", "nsim", "seed"))], call)
  at_data <- is.null(at)
  if (at_data && inherits(object$fitted, "kalvorn_curves")) {
    if (!identical(as.integer(deriv), 0L))
      .fail("at", "given for a derivative (deriv > 0)", "NULL", call)
    b <- do.call(predict, c(list(object, interval = "confidence", level = level), extra))
    x <- object$data
    flat <- lapply(b[c("fit", "se.fit", "lower", "upper")], function(v) unlist(v$y, use.names = FALSE))
    long <- data.frame(curve = rep(x$names, lengths(x$t)), point = unlist(x$t, use.names = FALSE),
                       value = unlist(x$y, use.names = FALSE), fit = flat$fit, se = flat$se.fit,
                       lower = flat$lower, upper = flat$upper, stringsAsFactors = FALSE)
    return(list(long = long, band = b))
  }
  if (!at_data) {
    if (is.null(object$basis))
      .fail("at", "NULL for a fit whose basis matrix did not come from eval_basis()", .describe(at), call)
    at <- .points_in(at, object$basis, "at", call)
  }
  b <- do.call(predict, c(list(object, newdata = at, deriv = deriv, interval = "confidence",
                               level = level), extra))
  points <- if (!at_data) at else if (is.null(object$points)) seq_len(nrow(object$fitted)) else
    object$points
  value <- if (at_data && identical(as.integer(deriv), 0L)) object$fitted + object$residuals else
    matrix(NA_real_, length(points), ncol(object$coef))
  b$se <- b$se.fit
  list(long = .long_band(.curve_labels(object$coef), points, as.matrix(value), b), band = b)
}

#' @rdname smooth-methods
#' @export
confint.kalvorn_smooth <- function(object, parm = NULL, level = 0.95, at = NULL, deriv = 0L, ...) {
  call <- sys.call()
  curves <- .which_curves(parm, object$coef, call)
  r <- .smooth_band_at(object, at, deriv, level, list(...), call)
  out <- r$long[r$long$curve %in% .curve_labels(object$coef)[curves], , drop = FALSE]
  rownames(out) <- NULL
  a <- (1 - r$band$level) / 2
  out <- out[c("curve", "point", "fit", "lower", "upper")]
  names(out)[3:5] <- c("estimate", paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%"))
  out
}

#' @rdname smooth-methods
#' @export
as.data.frame.kalvorn_smooth <- function(x, row.names = NULL, optional = FALSE, ..., at = NULL,
                                         level = 0.95) {
  call <- sys.call()
  .frame_args(row.names, optional, call)
  .smooth_band_at(x, at, 0L, level, list(...), call)$long
}

#' @rdname smooth-methods
#' @export
nobs.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  length(.observed_residuals(object)$r)
}

# The total effective degrees of freedom of a smooth (one number for all
# curves, or one per curve), over the curves that have a fit.
.total_df <- function(object) {
  if (length(object$df) == 1L) ncol(as.matrix(object$coef)) * unname(object$df) else
    sum(object$df, na.rm = TRUE)
}

# A fit whose every curve has a likelihood: refused when a Newton fit failed
# (a curve without points, status NA, has no fit and adds nothing).
.all_converged <- function(object, call) {
  failed <- which(object$status != 0L)
  if (length(failed))
    stop(simpleError(sprintf("%s: curve%s %s did not converge, so the fit has no likelihood; refit them (see positive_control()) or leave them out.",
                             .fun_name(call), if (length(failed) > 1L) "s" else "",
                             paste(.curve_labels(object$coef)[failed], collapse = ", ")),
                     call))
  # A curve that has points but no coefficients (no fit at this lambda) has
  # no likelihood either; its points would drop out of the fit's unsaid. (A
  # positive curve without points, status NA, has neither and adds nothing.)
  unfitted <- which(colSums(!is.finite(as.matrix(object$coef))) > 0L &
                      (if (is.null(object$status)) TRUE else !is.na(object$status)))
  if (length(unfitted))
    .numerical_error(sprintf("%s: curve%s %s %s no finite coefficients, so the fit has no likelihood; leave %s out or choose a lambda that fits %s.",
                             .fun_name(call), if (length(unfitted) > 1L) "s" else "",
                             paste(.curve_labels(object$coef)[unfitted], collapse = ", "),
                             if (length(unfitted) > 1L) "have" else "has",
                             if (length(unfitted) > 1L) "them" else "it",
                             if (length(unfitted) > 1L) "them" else "it"), call)
  invisible(object)
}

#' @rdname smooth-methods
#' @export
logLik.kalvorn_smooth <- function(object, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .all_converged(object, call)
  o <- .observed_residuals(object)
  .gaussian_loglik(o$r, o$w, .total_df(object))
}

#' @rdname smooth-methods
#' @export
deviance.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  o <- .observed_residuals(object)
  sum(o$w * o$r^2)
}

#' @rdname smooth-methods
#' @export
df.residual.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  length(.observed_residuals(object)$r) - .total_df(object)
}

#' @rdname smooth-methods
#' @export
sigma.kalvorn_smooth <- function(object, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .all_converged(object, call)
  sqrt(deviance(object) / df.residual(object))
}

#' @rdname smooth-methods
#' @export
hatvalues.kalvorn_smooth <- function(model, ...) {
  call <- sys.call()
  .unused(list(...), call)
  post <- .posterior(model, call = call)
  # The leverage of an observation of weight w is w phi' A^-1 phi: the
  # groups' rows are scaled by sqrt(w) already; on the log scale the rows
  # are those of the Gauss-Newton matrix, J = diag(mu) Phi. A point of
  # weight 0 has leverage 0.
  lev <- lapply(seq_len(ncol(model$coef)), function(j) NULL)
  groups <- model$groups
  for (g in groups) for (j in g$index) {
    if (anyNA(post$cov[[j]])) next
    X <- if (post$scale == "log") drop(exp(g$phi0 %*% post$coef[, j])) * g$phi else g$phi
    lev[[j]] <- rowSums((X %*% (post$cov[[j]] / post$sigma2[j])) * X)
  }
  at <- function(j, points, t) {
    out <- if (is.null(lev[[j]])) rep(NA_real_, length(points)) else
      lev[[j]][match(points, t)]
    out[is.na(out) & !is.null(lev[[j]])] <- 0
    out
  }
  g_of <- integer(ncol(model$coef))
  for (i in seq_along(groups)) g_of[groups[[i]]$index] <- i
  t_of <- function(j) if (g_of[j]) groups[[g_of[j]]]$t else numeric()
  if (inherits(model$fitted, "kalvorn_curves")) {
    x <- model$data
    return(.curves_like(x, lapply(seq_along(x$t), function(j) at(j, x$t[[j]], t_of(j)))))
  }
  m <- nrow(model$fitted)
  out <- vapply(seq_len(ncol(model$coef)), function(j) {
    h <- at(j, seq_len(m), t_of(j))
    h[is.na(model$fitted[, j] + model$residuals[, j])] <- NA_real_
    h
  }, numeric(m))
  matrix(out, m, dimnames = list(NULL, colnames(model$coef)))
}

#' Plot a fit over its data
#'
#' `plot()` of a smooth ([smooth_fit()], [positive_fit()]) draws the
#' observations as points against their sampling points and the fitted
#' curves as lines on a fine grid, with a shaded pointwise band (by default
#' when at most four curves are drawn), a title, axis labels and legends.
#' `plot()` of a regression fit is described in [plot.kalvorn_freg()].
#'
#' **Colours.** Curves are told apart by a sequential palette (viridis) in
#' their order, so that a drift from the first curve to the last shows; with
#' `groups`, by a qualitative palette, one colour per group (a group keeps
#' its colour when only some curves are drawn). The legend lists the curves
#' when there are at most 12 (else five of them along the palette, the first
#' and the last included), or the groups; a second legend says what the
#' points, lines and bands are. [plot.kalvorn_curves()], the criterion plots
#' and `autoplot()` use the same colours.
#'
#' **Names.** The title, the axes and the legend use the data's names: for a
#' fit made from a formula or from [curves()], the value, time and id columns;
#' for a matrix, the response's name in the call (`temp` in
#' `smooth_search(temp, phi, R)`), the points' name when the basis matrix
#' was written `eval_basis(b, month)` in the call, and the matrix's row names
#' (`month.abb`, say) as the labels of the sampling points on the x axis. A
#' plot of one curve is titled with that curve's name (its column name, or
#' its id).
#'
#' @param x a fit.
#' @param x_at the sampling points; by default those the fit's basis matrix
#'   was evaluated at ([eval_basis()] keeps them). With them (and a fit that
#'   knows its basis) the fitted curves are drawn on a fine grid; a fit that
#'   knows neither is drawn against the index of the sampling point.
#' @param curves which curves to draw, by position or by name (default: all).
#' @param groups optionally, one label per curve of the fit, or for a fit of
#'   curves or from a formula the name of a column of the curves' per-curve
#'   information (`"Diet"` for `ChickWeight`): the curves are coloured by it,
#'   with a legend of the groups.
#' @param band whether to shade the pointwise band (default: with at most four
#'   curves drawn).
#' @param level the level of the band.
#' @param main,xlab,ylab the title and axis labels (default: what is plotted,
#'   in the data's names).
#' @param ... further graphical parameters for [graphics::matplot()].
#' @return `x`, invisibly.
#' @seealso [plot.kalvorn_search()], [predict.kalvorn_smooth()],
#'   [plot.kalvorn_curves()].
#' @examples
#' temp <- matrix(nottem, 12, dimnames = list(month.abb, 1920:1939))
#' month <- seq(0.5, 11.5)
#' b <- bspline(seq(0, 12, by = 1.5))
#' fit <- smooth_fit(temp, eval_basis(b, month), basis_penalty(b), df = 6)
#' plot(fit)                  # one colour per year, in order
#' plot(fit, curves = "1939") # titled "1939", months on the axis
#' @export
plot.kalvorn_smooth <- function(x, x_at = NULL, curves = NULL, groups = NULL, band = NULL,
                                level = 0.95, main = NULL, xlab = NULL, ylab = NULL, ...) {
  call <- sys.call()
  if (inherits(x$fitted, "kalvorn_curves"))
    return(.plot_curves_fit(x, x_at, curves, groups, band, level, main, xlab, ylab, call, ...))
  y <- as.matrix(x$fitted + x$residuals)
  m <- nrow(y)
  nm <- .fit_names(x)
  curves <- .plot_curve_index(curves, ncol(y), colnames(as.matrix(x$coef)), call)
  if (is.null(x_at)) x_at <- x$points
  known <- !is.null(x_at)
  x_at <- if (known) .vector(x_at, "x_at", call, len = m, why = "one per sampling point")
          else seq_len(m)
  g <- .plot_groups(groups, ncol(y), NULL, "groups", call)
  band <- if (is.null(band)) length(curves) <= 4L else .flag(band, "band", call)
  level <- .level(level, call)
  for (a in c("main", "xlab", "ylab")) .label(get(a), a, call)
  key <- .curve_style(nm$curves, curves, g$groups, title = nm$id, group_title = g$title)
  grid <- if (known && !is.null(x$basis)) seq(x$basis$range[1L], x$basis$range[2L], length.out = 201L)
  pred <- if (!is.null(grid)) predict(x, grid) else x$fitted
  at <- if (is.null(grid)) x_at else grid
  b <- NULL
  if (band) {
    b <- tryCatch(if (is.null(grid)) predict(x, interval = "confidence", level = level)
                  else predict(x, grid, interval = "confidence", level = level),
                  error = function(e) {
                    warning(sprintf("plot: no band drawn: %s", conditionMessage(e)), call. = FALSE)
                    NULL
                  })
  }
  ylim <- .fit_ylim(c(y[, curves], pred[, curves], if (!is.null(b)) c(b$lower[, curves], b$upper[, curves])),
                    key, !is.null(b))
  kind <- if (inherits(x, "kalvorn_positive")) "Positive-curve smooth" else "Penalized smooth"
  if (is.null(main)) main <- .fit_title(kind, nm$curves, curves, x$lambda, x$df, nm$value)
  # The matrix's row names label the sampling points, unless the caller
  # draws the axis itself.
  ticks <- !is.null(nm$rows) && length(nm$rows) == m && !("xaxt" %in% names(list(...)))
  graphics::matplot(x_at, y[, curves, drop = FALSE], pch = 16, cex = 0.6, col = key$col, ylim = ylim,
                    main = main, xlab = if (!is.null(xlab)) xlab else if (known)
                      nm$time %||% "t (sampling points)" else "sampling point",
                    ylab = if (!is.null(ylab)) ylab else nm$value, xaxt = if (ticks) "n" else "s", ...)
  if (ticks) graphics::axis(1, at = x_at, labels = nm$rows)
  if (!is.null(b)) for (j in seq_along(curves))
    graphics::polygon(c(at, rev(at)), c(b$lower[, curves[j]], rev(b$upper[, curves[j]])),
                      col = grDevices::adjustcolor(key$col[j], 0.2), border = NA)
  graphics::matlines(at, pred[, curves, drop = FALSE], lty = 1, lwd = 1.5, col = key$col)
  .fit_legends(key, !is.null(b), level)
  invisible(x)
}

# A fit of curves on their own points: each curve's points, and its fitted
# curve over the basis range, coloured as .curve_style() says.
.plot_curves_fit <- function(x, x_at, curves, groups, band, level, main, xlab, ylab, call, ...) {
  if (!is.null(x_at))
    .fail("x_at", "NULL for curves on their own points (each curve keeps its points)",
          .describe(x_at), call)
  data <- x$data
  n <- length(data)
  curves <- .plot_curve_index(curves, n, names(data), call)
  g <- .plot_groups(groups, n, data$info, "groups", call)
  for (a in c("main", "xlab", "ylab")) .label(get(a), a, call)
  band <- if (is.null(band)) length(curves) <= 4L else .flag(band, "band", call)
  level <- .level(level, call)
  key <- .curve_style(names(data), curves, g$groups, title = data$labels[["id"]], group_title = g$title)
  cols <- key$col
  y <- unlist(data$y[curves], use.names = FALSE)
  t <- unlist(data$t[curves], use.names = FALSE)
  grid <- seq(x$basis$range[1L], x$basis$range[2L], length.out = 201L)
  pred <- predict(x, grid)[, curves, drop = FALSE]
  b <- if (band) tryCatch(predict(x, grid, interval = "confidence", level = level),
                          error = function(e) {
                            warning(sprintf("plot: no band drawn: %s", conditionMessage(e)), call. = FALSE)
                            NULL
                          })
  kind <- if (inherits(x, "kalvorn_positive")) "Positive-curve smooth" else "Penalized smooth"
  if (is.null(main)) main <- .fit_title(kind, names(data), curves, x$lambda, x$df, data$labels[["value"]])
  graphics::matplot(grid, pred, type = "l", lty = 1, col = cols,
                    ylim = .fit_ylim(c(y, pred, if (!is.null(b)) c(b$lower[, curves], b$upper[, curves])),
                                     key, !is.null(b)),
                    main = main, xlab = if (!is.null(xlab)) xlab else data$labels[["time"]],
                    ylab = if (!is.null(ylab)) ylab else data$labels[["value"]], ...)
  if (!is.null(b)) for (j in seq_along(curves))
    graphics::polygon(c(grid, rev(grid)), c(b$lower[, curves[j]], rev(b$upper[, curves[j]])),
                      col = grDevices::adjustcolor(cols[j], 0.2), border = NA)
  for (j in seq_along(curves))
    graphics::points(data$t[[curves[j]]], data$y[[curves[j]]], pch = 16, cex = 0.6, col = cols[j])
  .fit_legends(key, !is.null(b), level)
  invisible(x)
}

# The y range of a fit's plot: that of what is drawn, with room above for
# the legends (the symbols' two or three lines, the colours' own).
.fit_ylim <- function(v, key, band) .headroom_ylim(v, max(2L + band, .legend_lines(key)))

# The two legends of a fit's plot, in the room above the data: what the
# symbols are (points, lines, bands) on the left, which colour is which
# curve or group on the right.
.fit_legends <- function(key, band, level) {
  .legend_items(c("observations", "fitted curve", if (band) sprintf("%g%% pointwise band", 100 * level)),
                pch = c(16, NA, 15), lty = c(NA, 1, NA), col = c("grey30", "grey30", "grey80"),
                where = "topleft")
  .style_legend(key, "topright")
}

# ---- Fit, leave-out, criterion, search ------------------------------------------------

#' Penalized least-squares smoothing of sampled curves
#'
#' `smooth_fit()` computes, for every curve (column of `y`), the coefficients
#' \eqn{C = (\Phi^T\Phi + m\lambda R)^{-1}\Phi^T Y}{C = (Phi'Phi + m lambda R)^-1 Phi'Y}
#' where `m = nrow(phi)` is the number of sampling points: \eqn{\lambda} is a
#' penalty per sampling point. `smooth_loo()` refits without one sampling
#' point (penalty weight \eqn{(m-1)\lambda}) and predicts every curve there.
#'
#' The effective degrees of freedom of the fit are the trace of the smoother
#' matrix, \eqn{df = tr(\Phi(\Phi^T\Phi + m\lambda R)^{-1}\Phi^T)}{df = tr(Phi (Phi'Phi + m lambda R)^-1 Phi')};
#' they fall from the number of basis functions at \eqn{\lambda = 0} toward the
#' dimension of the penalty's null space (2 for a second-derivative penalty)
#' as \eqn{\lambda} grows, and do not depend on the time unit or the number of
#' points. Giving `df` instead of `lambda` fits at the \eqn{\lambda} that has
#' those degrees of freedom.
#'
#' @param y observed curves, one per column, one row per sampling point (a
#'   vector is one curve), `NA` where a value is missing; or curves on their
#'   own points made by [curves()] (see "Curves on their own points"); or a formula `value ~ time | id` naming
#'   columns of `data`, with `phi` and `penalty` then optional (see
#'   [kalvorn-formula]).
#' @param data with a formula `y`: a data frame in long format, one row per
#'   observation.
#' @param phi basis matrix at the sampling points (`m` by `nbasis`), for
#'   example from [eval_basis()]; for curves made by [curves()], the basis
#'   itself ([bspline()], [fourier_basis()]), evaluated at each curve's
#'   points.
#' @param weights observation weights, non-negative and finite, none of a
#'   curve's all zero: a matrix like `y` (for curves, sampling times of
#'   `y$grid` x curves), a vector with one weight per sampling point shared
#'   by every curve, or a list with one vector per curve. The fit minimizes
#'   \eqn{\sum_i w_i (y_i - \phi_i^T c)^2 + m\lambda c^T R c}{sum_i w_i (y_i - phi_i'c)^2 + m lambda c'Rc},
#'   \eqn{m} the number of points of positive weight (a zero weight is a
#'   missing value); the criterion is the weighted sum of squared
#'   leave-one-out errors and the degrees of freedom those of the weighted
#'   smoother, all computed exactly by the library on rows scaled by
#'   \eqn{\sqrt w}{sqrt(w)}.
#' @param penalty `nbasis` by `nbasis` penalty matrix, for example from
#'   [basis_penalty()]; read in full.
#' @param lambda smoothing parameter, \eqn{\ge 0}.
#' @param df alternatively, the effective degrees of freedom of the fit:
#'   more than the penalty's null-space dimension and at most those of the
#'   unpenalized fit.
#' @param ileft the sampling point left out, 1 to `m`.
#' @section Curves on their own points:
#'   With `y` made by [curves()] (each curve on its own points, values
#'   possibly missing) and `phi` a basis, or with `y` a matrix with missing
#'   values or with weights, the curves that share their sampling points (and
#'   weights) form a group, and each group goes to the library with its own
#'   rows of the basis; a complete matrix is one group and gives exactly the
#'   matrix call's result. A shared
#'   \eqn{\lambda} is the same penalty per sampling point in every group: a
#'   curve with \eqn{m_c} points is fitted with penalty weight
#'   \eqn{m_c\lambda}{m_c lambda}, so that \eqn{\lambda} balances the mean
#'   squared residual of each curve against its roughness however many points
#'   it has. The criterion of [smooth_cv()] and [smooth_search()] is the sum of
#'   the library's over the groups. Curves too short to leave a point out
#'   (fewer points than the penalty's null-space dimension plus one, or none)
#'   are named in a warning and left out of the criterion, and fitted at the
#'   chosen \eqn{\lambda} when their points determine a fit (otherwise their
#'   coefficients are `NA`, with a warning). For curves made by [curves()]
#'   the fit's `fitted` values and `residuals` are curves (each at its own
#'   points) and the curves are kept in `data`; for a matrix with missing
#'   values they are matrices with `NA` where a value is missing. `df` is per
#'   curve, `predict()` evaluates every curve on new points (one column per
#'   curve), and every method (standard errors, bands, `vcov`, `confint`,
#'   `hatvalues`, `nobs`, `logLik`, `plot`) works as for a complete matrix,
#'   counting the observed points only. [smooth_loo()] takes a complete
#'   matrix only.
#' @return `smooth_fit()`: an object of class `"kalvorn_smooth"` with `coef`
#'   (`nbasis` by `ncurves`), `fitted` and `residuals` at the sampling points,
#'   `lambda`, the degrees of freedom `df`, the `call` and, when `phi` came
#'   from [eval_basis()], the `basis` and the sampling `points` (so that
#'   [predict()][predict.kalvorn_smooth] can evaluate the curves anywhere and
#'   [plot()][plot.kalvorn_smooth] draws them against their points). It has
#'   `print`, `summary`, `plot`, `coef`, `fitted`, `residuals` and `predict`
#'   methods.
#'   `smooth_loo()`: a leave-out fit of class `"kalvorn_loo"`, the same shape
#'   for every family: the reduced fit's `coef`, the predictions `yhat` at
#'   point `ileft` (one per curve), their squared errors `error`, `status`
#'   (per curve: 0 computed, 1 a singular system, whose values are not
#'   finite), `left_out` and the `call`.
#'   A singular system gives non-finite coefficients and a warning.
#' @seealso [smooth_search()] to choose \eqn{\lambda}, [smooth_cv()],
#'   [predict.kalvorn_smooth()], [eval_basis()], [basis_penalty()],
#'   [positive_fit()] for positive curves.
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' y <- cbind(sin(2 * pi * t), cos(2 * pi * t)) + rnorm(60, sd = 0.1)
#' b <- bspline(seq(0, 1, by = 0.1))
#' fit <- smooth_fit(y, eval_basis(b, t), basis_penalty(b), lambda = 1e-4)
#' fit
#' head(predict(fit, seq(0, 1, by = 0.01)))
#' # Leaving out point 10: the refit's prediction there, one per curve.
#' smooth_loo(y, eval_basis(b, t), basis_penalty(b), lambda = 1e-4, ileft = 10)$yhat
#' smooth_fit(y, eval_basis(b, t), basis_penalty(b), df = 6)$lambda
#' # Ozone by month, with its missing days: one lambda for the five months.
#' oz <- matrix(NA_real_, 31, 5, dimnames = list(NULL, month.abb[5:9]))
#' oz[cbind(airquality$Day, airquality$Month - 4)] <- airquality$Ozone
#' oz <- curves(oz, time = 1:31)
#' bd <- bspline(seq(1, 31, by = 5))
#' s <- smooth_search(oz, bd, basis_penalty(bd))
#' s
#' round(predict(s, c(1, 15, 31)), 1)   # every month on the same days
#' @export
smooth_fit <- function(y, phi, penalty, lambda = NULL, df = NULL, weights = NULL, data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  .penalty_given(missing(penalty), call)
  d <- .smooth_data(y, phi, penalty, weights, call)
  lambda <- .lambda_or_df(lambda, df, call, function() .smooth_scales(d, call))
  .smooth_fit_at(d, lambda, match.call(), "smooth_fit")
}

#' @rdname smooth_fit
#' @export
smooth_loo <- function(y, phi, penalty, lambda, ileft) {
  .blas_local()
  call <- sys.call()
  .penalty_given(missing(penalty), call)
  .loo_matrix_only(y, call, "smooth_cv")
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  lambda <- .lambda(lambda, call)
  ileft <- .count(ileft, "ileft", call, min = 1L, max = a$m, why = "a sampling point of `phi`")
  r <- .yhati(a$y, a$phi, a$n, a$k, a$m, lambda, a$penalty, ileft)
  coef <- matrix(r$coef, a$k, a$n)
  .nonfinite_warning("smooth_loo", sprintf("the fit without point %d", ileft), c(coef, r$yhat),
                     list(y = a$y, phi = a$phi, penalty = a$penalty, lambda = lambda),
                     "a singular system")
  status <- ifelse(is.finite(r$yhat) & colSums(!is.finite(coef)) == 0, 0L, 1L)
  new_kalvorn_loo(coef, r$yhat, (r$yhat - a$y[ileft, ])^2, status, ileft, "linear smoother",
                  match.call(), lambda = lambda, left_out_text = sprintf("point %d", ileft))
}

# The library's criterion of the usable groups at a run of lambda values:
# one crval_ call per group and run of values, summed over the groups.
.smooth_refit_cv <- function(d, lambda, call) {
  use <- .smooth_usable(d, call)
  penalty <- d$penalty
  r <- .over_groups(use, lambda, function(g, l)
                      list(cv = .crval(g$y, g$phi, ncol(g$y), ncol(g$phi), g$m, l, penalty)$cv),
                    label = "cross-validation criterion of the linear smoother",
                    cost = vapply(use, function(g) g$m * ncol(g$y), 0))
  colSums(r$cv)
}

# The pooled criterion of the usable groups on the update path: value(lambda)
# gives the criterion at each lambda, recomputed(lambda) the points the
# guard recomputed there (remembered from the evaluations).
.smooth_update_cv <- function(d, criterion, call) {
  use <- .smooth_usable(d, call)
  engine <- .smooth_engine(use, d$penalty)
  counts <- list()
  value <- function(lambda) {
    r <- engine$pooled(lambda, criterion)
    counts[sprintf("%.17g", lambda)] <<- as.list(r$recomputed)
    r$cv
  }
  list(value = value, engine = engine, recomputed = function(lambda) {
    r <- counts[[sprintf("%.17g", lambda)]]
    if (is.null(r)) engine$pooled(lambda, criterion)$recomputed else r
  })
}

# The note on a chosen fit that interpolates its points: its degrees of
# freedom against its points (summed over the curves when they differ).
.smooth_interpolating <- function(fit, d) {
  if (length(fit$df) == 1L) return(.note_interpolating(fit$df, d$npoints[1L]))
  ok <- is.finite(fit$df)
  .note_interpolating(sum(fit$df[ok]), sum(d$npoints[ok]))
}

# The checked criterion and leave-out path of a smoother function. GCV needs
# no left-out fits, and the library's search chooses one lambda for all
# curves: neither has a refit path.
.smooth_path <- function(criterion, loo, call, pooled = TRUE) {
  criterion <- .choice(criterion, "criterion", call, c("loo", "gcv", "reml", "ml"))
  loo <- .choice(loo, "loo", call, c("update", "refit"))
  if (loo == "refit" && criterion != "loo")
    .fail("loo", sprintf("\"update\" with criterion = \"%s\" (%s needs no left-out fits, so the library has no refits of it)",
                         criterion, toupper(criterion)),
          "\"refit\"", call)
  if (loo == "refit" && !pooled)
    .fail("loo", "\"update\" with pooled = FALSE (the library's search chooses one lambda for all curves; for its refits call smooth_search() on each curve)",
          "\"refit\"", call)
  list(criterion = criterion, loo = loo)
}

#' Leave-one-out cross-validation of the linear smoother
#'
#' For each smoothing parameter, the sum over sampling points \eqn{j} and
#' curves \eqn{c} of \eqn{(\hat y_{-j}(c) - y_{jc})^2}{(yhat_-j(c) - y[j, c])^2},
#' where \eqn{\hat y_{-j}}{yhat_-j} is predicted from the fit without point
#' \eqn{j} (see [smooth_loo()]). The sum is not averaged.
#'
#' By default (`loo = "update"`) the criterion comes from one fit per
#' \eqn{\lambda}: the fit without point \eqn{j} is penalized at
#' \eqn{(m-1)\lambda}, so its system differs by one rank-one term from the
#' full data's system at that scale, \eqn{A = \Phi^T\Phi + (m-1)\lambda R}{A = Phi'Phi + (m-1) lambda R},
#' and with the leverages \eqn{h_j = \phi_j^T A^{-1}\phi_j}{h_j = phi_j' A^-1 phi_j}
#' and the fit \eqn{f} of that system the left-out error is exactly
#' \eqn{(y_j - f_j)/(1 - h_j)}{(y_j - f_j) / (1 - h_j)} (Sherman-Morrison).
#' The pair \eqn{(\Phi^T\Phi, R)}{(Phi'Phi, R)} is diagonalized once per
#' call (per group of curves that share their points), after which each
#' \eqn{\lambda} costs \eqn{O(m k^2)} whatever the number of curves. It
#' agrees with the library's refits (`loo = "refit"`, `m` refits per
#' \eqn{\lambda}) to rounding, to about \eqn{\kappa(A)\epsilon}{kappa(A) eps}
#' relative, where \eqn{\kappa(A)}{kappa(A)} is the condition number of
#' \eqn{A} (`kappa(A)` in R): both paths solve systems of that conditioning,
#' each with an error of that size. Once the penalty dominates,
#' \eqn{\kappa(A)} grows in proportion to \eqn{\lambda}, and so does the
#' difference: on a typical fit about 1e-13 relative for \eqn{\lambda \le 1},
#' 1e-9 at \eqn{\lambda = 10^2}{lambda = 1e2}, 1e-6 at \eqn{10^4}{1e4} and
#' up to about 1e-2 at \eqn{10^8}{1e8}. Neither path is the exact one: against
#' an 80-digit reference the update was the closer (2.2e-9 against 1.7e-8 at
#' \eqn{\lambda = 10^4}{lambda = 1e4}). Where \eqn{1 - h_j} is
#' below \eqn{2 k \epsilon / 10^{-11}}{2 k eps / 1e-11} (k basis functions;
#' about 2e-3 for k = 50), the identity's relative error could exceed
#' 1e-11, and that point is recomputed by the library's left-out fit
#' ([smooth_loo()]); `recomputed` says how many were.
#'
#' `criterion = "gcv"` gives generalized cross-validation instead: the
#' residual sum of squares of the full fit (penalty \eqn{m\lambda}) over
#' \eqn{(1 - df/m)^2}, summed over the curves, on the same scale as the
#' leave-one-out sum. It replaces every leverage by their mean, so a point
#' of high leverage (an isolated sampling point, a boundary) weighs no more
#' than any other; the leave-one-out criterion is the one the library
#' defines, GCV is smoother in \eqn{\lambda} and invariant to rotations of
#' the data. GCV needs no left-out fits, so it has no `"refit"` path.
#'
#' `criterion = "reml"` or `"ml"` reads the penalized fit as a mixed model:
#' the penalty's null space (for a second-derivative penalty, the straight
#' lines) is fixed, the rest of the coefficients are Gaussian with
#' precision \eqn{m\lambda R/\sigma^2}{m lambda R / sigma^2}, and the
#' criterion is \eqn{-2} times the restricted (REML) or marginal (ML)
#' log-likelihood of the data with \eqn{\sigma^2}{sigma^2} profiled out,
#' \deqn{p (1 + \log(2\pi D/p)) + \log|\Phi^T\Phi + m\lambda R| - \log|m\lambda R|_+}{p (1 + log(2 pi D / p)) + log|Phi'Phi + m lambda R| - log|m lambda R|_+}
#' up to a constant that does not depend on \eqn{\lambda}, with \eqn{D} the
#' penalized residual sum of squares \eqn{\|y - \Phi c\|^2 + m\lambda c^TRc}{||y - Phi c||^2 + m lambda c'Rc},
#' \eqn{p = m - } the null space's dimension for REML and \eqn{p = m} for
#' ML, whose determinant is that of the penalized coefficients alone (in
#' the penalty's eigenvectors). A rank-deficient penalty enters through its
#' pseudo-determinant \eqn{|\cdot|_+}. Over several curves (one
#' \eqn{\lambda}) they share one \eqn{\sigma^2}: the \eqn{D} and \eqn{p}
#' are summed before the logarithm. These are the criteria of mgcv's
#' `gam(y ~ X - 1, paraPen = list(X = list(R)), method = "REML")` (or
#' `"ML"`) on the same basis matrix and penalty, whose `sp` is \eqn{m\lambda}
#' (\eqn{m} the number of points: the package penalizes per point); the ML
#' values are mgcv's scores times 2 exactly, the REML values differ from
#' them by a constant. They come from the same diagonalization as the
#' leave-one-out criterion, at \eqn{O(k)} per curve and value. Leave-one-out
#' (the default) estimates the prediction error, and is the choice when the
#' fit is for predicting new points; REML is the choice for bands and
#' standard errors (it is the model whose posterior [vcov.kalvorn_smooth()]
#' computes) and when the curves are short. As \eqn{\lambda} grows a
#' likelihood tends to a finite limit, the model without its penalized
#' part, and its minimum may lie there: the search then returns the top of
#' its grid, which reaches a million times above the leave-one-out grid,
#' with a remark that the model reduced to the penalty's null space.
#'
#' @inheritParams smooth_fit
#' @param lambda a vector of smoothing parameters, each \eqn{\ge 0}.
#' @param df alternatively, a vector of degrees of freedom, each converted to
#'   the \eqn{\lambda}{lambda} that has them (as for [smooth_fit()]); the
#'   print shows both.
#' @param criterion `"loo"` (leave-one-out), `"gcv"`, `"reml"` or `"ml"`
#'   (see Details). REML and ML have no `"refit"` path.
#' @param loo how the leave-one-out criterion is computed: `"update"` (the
#'   exact update identity from one fit per value) or `"refit"` (the
#'   library's refits, bit for bit as the library computes them).
#' @details With missing values, curves on their own points or weights
#'   (see [smooth_fit()]), the criterion is the sum over the groups of
#'   curves that share their points of this sum, each group at its own
#'   number of points, the curves too short to leave a point out left out
#'   (they are named in a warning and in the result's `short`).
#' @return An object of class `"kalvorn_cv"`: a list with `parameter`
#'   (`"lambda"`), `values`, `cv`, the leave-out path `loo`, the
#'   `criterion`, `recomputed` (with `loo = "update"`: per value, the points
#'   the guard recomputed by the library's left-out fit; all of a group's
#'   points when its system could not be diagonalized), `short` (the curves
#'   left out) and the `call`. It has `print` and `plot` methods.
#' @seealso [smooth_search()], which evaluates this criterion on a grid and
#'   refines its minimum; [smooth_loo()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' y <- sin(2 * pi * t) + rnorm(30, sd = 0.1)
#' smooth_cv(y, eval_basis(b, t), basis_penalty(b), 10^(-6:-2))
#' # The library's refits give the same values to rounding.
#' smooth_cv(y, eval_basis(b, t), basis_penalty(b), 10^(-6:-2), loo = "refit")$cv
#' smooth_cv(y, eval_basis(b, t), basis_penalty(b), 10^(-6:-2), criterion = "gcv")$cv
#' @export
smooth_cv <- function(y, phi, penalty, lambda = NULL, df = NULL, weights = NULL, criterion = "loo",
                      loo = "update", data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  .penalty_given(missing(penalty), call)
  d <- .smooth_data(y, phi, penalty, weights, call)
  .square_range(.smooth_y(d), "y", call)
  lambda <- .lambdas_or_df(lambda, df, call, function() .smooth_scales(d, call))
  path <- .smooth_path(criterion, loo, call)
  # No curve long enough is an error, which the warning would only repeat.
  .smooth_usable(d, call)
  .short_curves_warning("smooth_cv", d$names[d$short], d$need)
  recomputed <- NULL
  if (path$loo == "refit") {
    cv <- .smooth_refit_cv(d, lambda, call)
  } else {
    u <- .smooth_update_cv(d, path$criterion, call)
    cv <- u$value(lambda)
    if (path$criterion == "loo") recomputed <- vapply(lambda, u$recomputed, 0L)
  }
  .smooth_criterion_check("smooth_cv", "the criterion", cv, d, lambda, at = list(lambda = lambda))
  new_kalvorn_cv("lambda", lambda, cv, "linear smoother", match.call(), loo = path$loo,
                 criterion = path$criterion, recomputed = recomputed, short = d$names[d$short],
                 df = df)
}

#' Choose the smoothing parameter by cross-validation
#'
#' Minimizes the criterion of [smooth_cv()] over \eqn{\lambda} and fits at
#' the chosen value.
#'
#' Called with the data alone, the search evaluates the criterion on a grid
#' of candidates, \eqn{\lambda = 0} and powers of 10 four to a decade, then
#' refines the best candidate by Brent's method (or the golden section)
#' between its two grid neighbours. The grid spans the range over which the
#' penalty acts on this basis at these sampling points: with \eqn{d_j} the
#' eigenvalues of the penalty relative to \eqn{\Phi^T\Phi}{Phi'Phi}, the
#' degrees of freedom are \eqn{\sum_j 1/(1 + m\lambda d_j)}{sum_j 1 / (1 + m lambda d_j)},
#' and the grid runs from \eqn{\lambda = 0.01/(m \max d_j)}{0.01 / (m max d_j)}
#' (a nearly interpolating fit) to \eqn{100/(m \min_{d_j>0} d_j)}{100 / (m min d_j > 0)}
#' (a fit close to the penalty's null space). It therefore follows the time
#' unit and the number of points of the data. The grid may also be given.
#' With missing values, curves on their own points or weights (more than
#' one group of curves sharing their points, see [smooth_fit()]), the
#' eigenvalues are taken relative to the mean over curves of each curve's
#' \eqn{\Phi^T\Phi/m}{Phi'Phi / m}.
#'
#' The \eqn{d_j} are computed on the directions of the basis the data see
#' (the range of \eqn{\Phi^T\Phi}{Phi'Phi}): a basis with more functions than
#' points, or with functions over a gap in the data, has directions only the
#' penalty sets, and these neither stretch the range nor count towards the
#' null space. Their number is warned about, with what to do. When the
#' library's refinement's bracket lies at values of \eqn{\lambda} so small
#' that the minimizer's absolute tolerance would stop it early, it runs with
#' the penalty multiplied by a power of 2 and \eqn{\lambda} divided by it
#' (the product, which is what enters the fit, is unchanged), so the result
#' does not depend on the units of time or of the penalty.
#'
#' With `lower` and `upper` the search runs on that interval (on the linear
#' scale) as the library defines it; a coarse check grid over the interval
#' then tells whether the search missed a lower part of the criterion.
#'
#' No result claims more than the search found: a criterion that is not
#' finite at the result, a result at an end of the grid or of the interval,
#' an iteration limit, a criterion that keeps falling toward
#' \eqn{\lambda = 0} where it is not finite, or a chosen fit that
#' interpolates its points each give a warning saying so (and, at an end,
#' which way to widen the range), and `converged` is then `FALSE`. Normal
#' outcomes are kept in `remarks` and shown by `print()` without a warning:
#' when the criterion is smallest at 0 (or falls toward it) no smoothing is
#' preferred, and 0 (or the smallest value reached) is returned. Several
#' local minima on the grid are listed by `print()`; the lowest is refined.
#'
#' With `pooled = FALSE` each curve gets its own \eqn{\lambda}, as
#' [stats::smooth.spline()] chooses one per curve: every curve's criterion
#' on the grid, then a refinement between the grid neighbours of
#' each curve's best candidate by Brent's method (or the golden section, as
#' `search$method` says; all curves refined together), on the update
#' criterion. Pooling (the default) is the better choice when the curves
#' are short and alike: one \eqn{\lambda} rests on all the points of all
#' curves, so it varies far less than a curve's own choice, which with a
#' few dozen points can swing between nearly interpolating and nearly
#' linear. Choose per curve when the curves are long enough to carry their
#' own choice (a hundred points or more) and differ in smoothness or noise
#' level, where one \eqn{\lambda} over- or under-smooths most of them.
#'
#' By default the criterion is computed by the exact update identity of
#' [smooth_cv()], and the refinement is the package's own Brent's method
#' (or golden section) on that criterion with the settings of `search`.
#' `loo = "refit"` runs the library's criterion and, for one group of
#' curves (a complete matrix), the library's own search, bit for bit; over
#' several groups the package's Brent's method (or golden section) refines
#' the summed library criterion. Both paths choose the same \eqn{\lambda}
#' within the search tolerance. The fit at the chosen value is the
#' library's either way (with `pooled = FALSE`, computed from the same
#' diagonalization as the criterion).
#'
#' @inheritParams smooth_fit
#' @inheritParams smooth_cv
#' @param lower,upper interval for \eqn{\lambda}, `0 <= lower < upper`
#'   (`upper` alone searches from 0). By default (both `NULL`) the grid
#'   search described below runs.
#' @param search the settings of the refining search, from [search_control()]
#'   (`method`, `maxit`, `tol`).
#' @param grid candidate values of \eqn{\lambda} (at least two, strictly
#'   increasing, \eqn{\ge 0}) instead of the default grid.
#' @param pooled `TRUE`: one \eqn{\lambda} for all curves, minimizing the
#'   criterion summed over them; `FALSE`: one per curve (`loo = "update"`
#'   only).
#' @return An object of class `"kalvorn_search"` with the chosen `lambda`, the
#'   criterion `cv` there, `niter`
#'   (golden section: evaluations after the first pair; Brent: criterion
#'   calls, the first pair counting once), `converged`, the `interval` as the
#'   search left it, the `bracket` it was given, the `grid` (a data frame of
#'   the candidate `value`s and their `cv`; with an interval, the check grid),
#'   the grid's local `minima` and the candidate `refined`, the `method`, the
#'   `notes` that were warned about, the `remarks` on normal outcomes, the
#'   leave-out path `loo`, the `criterion`, `recomputed` (with
#'   `loo = "update"`: the points the guard recomputed by the library's
#'   left-out fit at the chosen value) and the search's `call`, beside the
#'   fields of the fit at the chosen value ([smooth_fit()]; its degrees of
#'   freedom are `df`): the result is that fit too (its class follows
#'   `"kalvorn_search"`), so `coef()`, `fitted()`, `residuals()`,
#'   `predict()` and the other methods of the fit apply to it, and
#'   [update()][update.kalvorn_search] gives the fit at another `lambda` or
#'   reruns the search; `plot()` shows the criterion with the grid, the bracket and the chosen
#'   value (`which = "fit"` plots the fit).
#'   With `pooled = FALSE` the result (also of class
#'   `"kalvorn_search_curves"`) has one `lambda`, `df`, `cv` and `at_end`
#'   per curve, `recomputed` (curves whose criterion the guard took from the
#'   library), the `grid` with the criterion summed over the curves, and the
#'   fit with one \eqn{\lambda} per curve, to which `predict()` and the
#'   other methods apply as to a pooled fit; `plot()` draws each curve's
#'   degrees of freedom against its \eqn{\lambda}.
#' @seealso [smooth_cv()], [smooth_fit()], [plot.kalvorn_search()],
#'   [positive_search()] and [freg_search()] for the other families.
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 40)
#' y <- sin(2 * pi * t) + rnorm(40, sd = 0.2)
#' b <- bspline(seq(0, 1, by = 0.1))
#' s <- smooth_search(y, eval_basis(b, t), basis_penalty(b))
#' s
#' plot(s)
#' # The library's refits: the same lambda within the search tolerance.
#' smooth_search(y, eval_basis(b, t), basis_penalty(b), loo = "refit")$lambda
#' # One lambda per curve.
#' y2 <- cbind(y, cos(6 * pi * t) + rnorm(40, sd = 0.05))
#' s2 <- smooth_search(y2, eval_basis(b, t), basis_penalty(b), pooled = FALSE)
#' s2$lambda
#' head(predict(s2, seq(0, 1, by = 0.25)))
#' @export
smooth_search <- function(y, phi, penalty, lower = NULL, upper = NULL, grid = NULL,
                          search = search_control(), weights = NULL, pooled = TRUE,
                          criterion = "loo", loo = "update", data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  .penalty_given(missing(penalty), call)
  d <- .smooth_data(y, phi, penalty, weights, call)
  .square_range(.smooth_y(d), "y", call)
  mode <- .search_mode(grid, lower, upper, call)
  control <- .control(search, search_control, "search", call)
  pooled <- .flag(pooled, "pooled", call)
  path <- .smooth_path(criterion, loo, call, pooled)
  .smooth_search_data(d, mode, control, pooled, path, call, match.call())
}

# The default search (grid, then Brent's method on the update criterion) on
# checked data, for the package's own callers; fun names them in warnings.
.smooth_search_default <- function(d, fun) {
  .smooth_search_data(d, list(), .search_control(), TRUE, list(criterion = "loo", loo = "update"),
                      NULL, NULL, fun)
}

# The search on checked data (.smooth_data()), for the exported function and
# for the package's own callers (the regression's smoothing of curves,
# basis_check()): mode from .search_mode(), control a search_control(), path
# from .smooth_path(); mc is the call the result keeps.
.smooth_search_data <- function(d, mode, control, pooled, path, call, mc, fun = "smooth_search") {
  use <- .smooth_usable(d, call)
  .short_curves_warning(fun, d$names[d$short], d$need)
  scales <- .smooth_scales(d, call)
  likelihood <- path$criterion %in% c("reml", "ml")
  # A likelihood tends to a finite limit as lambda grows (the model without
  # its random part: the penalty's null space alone), and its minimum can
  # lie far beyond the lambda at which the fit is already close to that
  # null space, where a prediction criterion has long stopped changing: the
  # grid reaches 10^6 times further up, and a minimum at its top is that
  # smaller model, a remark rather than a warning.
  if (likelihood && !is.null(scales$range)) scales$range[2L] <- scales$range[2L] * .likelihood_reach
  if (!pooled) return(.smooth_search_curves(d, mode, scales$range, control, path, call, mc))
  problem <- .tuning(
    fun, "linear smoother", "lambda", "no smoothing",
    range = scales$range, control = control, notes = scales$notes,
    no_range = function() .no_range(call),
    crit = function(values) list(cv = .smooth_refit_cv(d, values, call)),
    refine = function(lower, upper, unit)
      .refine_sum(function(l) .smooth_refit_cv(d, l, call), lower, upper, control),
    check = function(value, cv)
      .smooth_criterion_check(fun, "the criterion at the chosen lambda", cv, d, value),
    fit = function(value, refined) .smooth_fit_at(d, value, mc, fun),
    fit_check = function(fit) .smooth_interpolating(fit, d), loo = path$loo,
    upper_remark = if (likelihood) .note_null_space(path$criterion, d$nulldim))
  extra <- list(criterion = path$criterion, short = d$names[d$short])
  if (path$loo == "refit" && length(use) == 1L && length(d$groups) == 1L) {
    # One group: the library's own search, in the unit that keeps its
    # absolute tolerance out of the way (see .refine_in_unit()).
    g <- use[[1L]]
    problem$rescale <- TRUE
    problem$refine <- function(lower, upper, unit) {
      r <- .lamsearch(control$method == "golden", g$y, g$phi, ncol(g$y), d$k, g$m, lower, upper,
                      d$penalty * unit, control$maxit, control$tol)
      list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
           interval = c(lower = r$lower, upper = r$upper))
    }
  }
  if (path$loo == "update") {
    # The package's own search, whose tolerance is relative: no unit to
    # choose.
    u <- .smooth_update_cv(d, path$criterion, call)
    problem$crit <- function(values) list(cv = u$value(values))
    problem$refine <- function(lower, upper, unit) .refine_sum(u$value, lower, upper, control)
    s <- .tune(problem, mode, mc, extra)
    s$recomputed <- if (path$criterion == "loo") u$recomputed(s$lambda) else 0L
    return(s)
  }
  .tune(problem, mode, mc, extra)
}

# How much further up the grid of a likelihood criterion reaches.
.likelihood_reach <- 1e6

# The remark when a likelihood prefers the largest lambda: the random part's
# variance is driven to zero, and the model is the penalty's null space.
.note_null_space <- function(criterion, nulldim, what = "the chosen lambda") {
  sprintf("%s is the top of the grid: %s drives the variance of the penalized part to zero, so the model reduces to the penalty's null space (%s unpenalized: a fit with about %d degrees of freedom)",
          what, toupper(criterion), .plural(nulldim, "function"), nulldim)
}

# One lambda per curve by the update criterion or GCV: every curve's
# criterion on `grid` (the default grid, a given grid, or the check grid of
# an interval), then a refinement between the neighbours of each
# curve's best candidate by Brent's method (or the golden section), all
# curves refined together (each step one compiled evaluation of the curves
# still refining), with the tolerance and the limit of `search`. The final leave-one-out
# criterion of every curve is recomputed at its own lambda with the guard:
# curves with flagged points get the library's criterion for that curve, and
# `recomputed` counts them. The fit is computed from the same
# diagonalization.
.smooth_search_curves <- function(d, mode, range, control, path, call, mc) {
  grid <- mode$grid
  if (!is.null(mode$interval)) grid <- .check_grid(mode$interval, range)
  if (is.null(grid)) {
    if (is.null(range)) .no_range(call)
    grid <- .default_grid(range)
  }
  .smooth_usable(d, call)
  engine <- .smooth_engine(d$groups, d$penalty)
  # The curves that enter the criterion, as slots of the engine (positions
  # in the groups' order) and as positions among the curves.
  sizes <- vapply(d$groups, function(g) ncol(g$y), 1L)
  units <- which(rep(d$usable, sizes))
  curves <- .group_slots(d)[units]
  n <- length(units)
  what <- path$criterion
  crit <- function(lambda, at) engine$curves(lambda, units[at], what)$value
  ng <- length(grid)
  cvg <- matrix(vapply(grid, function(l) crit(rep(l, n), seq_len(n)), numeric(n)), n, ng)
  score <- cvg
  score[!is.finite(score)] <- Inf
  best <- max.col(-score, ties.method = "first")
  lambda <- grid[best]
  cv <- score[cbind(seq_len(n), best)]
  steps <- integer(n)
  idx <- which(best > 1L & best < ng & is.finite(cv))
  if (length(idx)) {
    minimize <- if (control$method == "golden") .golden_min else .brent_min
    r <- minimize(function(x, at) crit(x, idx[at]), grid[best[idx] - 1L], grid[best[idx] + 1L],
                  control$tol, control$maxit)
    better <- is.finite(r$fx) & r$fx <= cv[idx]
    lambda[idx[better]] <- r$x[better]
    steps[idx] <- r$niter
  }
  final <- engine$curves(lambda, units, if (what == "loo") "exact" else what)
  top <- best == ng & path$criterion %in% c("reml", "ml")
  at_end <- (best == ng & !top) | (best == 1L & grid[1L] > 0)
  notes <- character()
  remarks <- if (any(top))
    .note_null_space(path$criterion, d$nulldim,
                     sprintf("for %s of %d, lambda", .plural(sum(top), "curve"), n))
  ends <- sum(at_end)
  if (ends)
    notes <- c(notes, sprintf("%s of %d chose lambda at an end of the grid (%s to %s): widen the range for them (curves %s)",
                              .plural(ends, "curve"), n, .fmt(grid[1L]), .fmt(grid[ng]),
                              paste(utils::head(d$names[curves[at_end]], 10L), collapse = ", ")))
  zero <- sum(lambda == 0)
  if (zero) notes <- c(notes, sprintf("%s of %d prefer no smoothing (lambda = 0)", .plural(zero, "curve"), n))
  .outcome_warning("smooth_search", notes)
  # Curves too short to leave a point out are fitted at the median of the
  # others' choices.
  all_lambda <- rep(stats::median(lambda), d$n)
  all_lambda[curves] <- lambda
  fit <- .smooth_fit_curves(d, engine, all_lambda, mc)
  per <- function(v, fill) {
    out <- rep(fill, d$n)
    out[curves] <- v
    stats::setNames(out, d$names)
  }
  problem <- list(method = control$method, family = "linear smoother", loo = path$loo)
  new_kalvorn_search(problem, list(lambda = fit$lambda), per(final$value, NA_real_), !any(at_end),
                     list(niter = NULL, interval = NULL, bracket = NULL,
                          grid = .grid_table(grid, colSums(cvg)), minima = numeric(),
                          refined = NA_real_, mode = "curves", notes = notes,
                          remarks = remarks),
                     fit, mc,
                     list(df = fit$df, at_end = per(at_end, FALSE), steps = per(steps, 0L),
                          criterion = path$criterion, recomputed = sum(final$flagged),
                          pooled = FALSE, unit = "curve", short = d$names[d$short]),
                     subclass = "kalvorn_search_curves")
}

# The fit with one lambda per curve (lambda, one per curve), from each
# group's diagonalization by the engine: the coefficients T diag(1/delta) Z
# at m lambda and the degrees of freedom sum g / delta, every curve at its
# own lambda.
.smooth_fit_curves <- function(d, engine, lambda, call) {
  slots <- .group_slots(d)
  coef <- matrix(NA_real_, d$k, d$n)
  coef[, slots] <- engine$curves(lambda[slots], seq_along(slots), "coef")
  df <- rep(NA_real_, d$n)
  df[slots] <- engine$curves(lambda[slots], seq_along(slots), "df")$value
  bad <- which(colSums(!is.finite(coef)) > 0L)
  coef[, bad] <- NA_real_
  df[bad] <- NA_real_
  .unfitted_warning("smooth_search", d$names[bad], stats::median(lambda))
  names(lambda) <- d$names
  .smooth_result(d, coef, lambda, df, call)
}

#' @export
print.kalvorn_search_curves <- function(x, ...) {
  .unused(list(...), sys.call())
  n <- length(x$lambda)
  cat(sprintf("Choice of lambda per curve for the %s (%s), %s on each curve\n",
              x$family, .plural(n, "curve"), .method_name(x$method)))
  cat(sprintf("  lambda %s; degrees of freedom %s\n", .lambda_text(x$lambda), .df_text(x$df)))
  cat(sprintf("  criterion %s in total (%s)\n", format(sum(x$cv, na.rm = TRUE), digits = 8),
              .loo_text(x)))
  g <- x$grid
  cat(sprintf("  grid: %d values from %s to %s\n", nrow(g), format(min(g$value), digits = 4),
              format(max(g$value), digits = 4)))
  if (length(x$short))
    cat(sprintf("  %s too short to leave a point out, fitted at the median lambda\n",
                .curve_list(x$short)))
  for (note in x$notes) cat(sprintf("  note: %s\n", note))
  for (remark in x$remarks) cat(sprintf("  %s\n", remark))
  invisible(x)
}

#' @rdname plot.kalvorn_search
#' @export
plot.kalvorn_search_curves <- function(x, which = "criterion", log = "x", main = NULL, ...) {
  call <- sys.call()
  if (!inherits(x, "kalvorn_search_curves"))
    .fail("x", "a search with one lambda per curve (smooth_search(pooled = FALSE))", .describe(x), call)
  .label(main, "main", call)
  log <- .plot_fit_or_axes(x, which, log, call, ...)
  if (is.null(log)) return(invisible(x))
  # Each curve's chosen lambda against the degrees of freedom it gives that
  # curve, in the curve's colour of the fit's plot and labelled with its
  # name when the curves are few enough to read; the median choice is the
  # dashed line.
  nm <- .fit_names(x)
  n <- length(x$lambda)
  show <- (!grepl("x", log, fixed = TRUE) | x$lambda > 0) & is.finite(x$df)
  key <- .curve_style(nm$curves, seq_len(n), title = nm$id)
  med <- stats::median(x$lambda)
  if (is.null(main))
    main <- sprintf("lambda chosen per curve for the %s: median %s", x$family, format(med, digits = 3))
  graphics::plot(x$lambda[show], x$df[show], pch = 16, cex = 0.9, col = key$col[show], log = log,
                 xlab = sprintf("lambda chosen for the curve%s", if (grepl("x", log, fixed = TRUE))
                   " (log scale)" else ""),
                 ylab = "degrees of freedom of the curve's fit", main = main, ...)
  named <- n <= 2L * .legend_max
  if (named) graphics::text(x$lambda[show], x$df[show], nm$curves[show], pos = 4, cex = 0.6,
                            col = key$col[show], xpd = NA)
  if (med > 0 || !grepl("x", log, fixed = TRUE)) .mark_chosen(med)
  where <- .emptiest_corner(x$lambda[show], x$df[show])
  graphics::legend(where, bty = "n", cex = 0.8,
                   legend = c(sprintf("one %s's choice%s", nm$id, if (named) ", named" else ""),
                              sprintf("median: lambda = %s", format(med, digits = 3))),
                   pch = c(16, NA), lty = c(NA, 2), col = c("grey30", "firebrick"))
  if (!named) .style_legend(key, .emptiest_corner(x$lambda[show], x$df[show], avoid = where))
  invisible(x)
}

# lambda of a fit or search: one value, or the range of one per curve.
.lambda_text <- function(lambda) {
  if (length(lambda) == 1L || diff(range(lambda)) == 0)
    return(paste("=", format(lambda[1L], digits = 6)))
  sprintf("from %s to %s over the curves (median %s)", format(min(lambda), digits = 4),
          format(max(lambda), digits = 4), format(stats::median(lambda), digits = 4))
}
