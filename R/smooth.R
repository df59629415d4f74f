# The linear penalized smoother: coefficients, leave-one-out predictions, the
# cross-validation criterion and the search for the smoothing parameter, and
# the smooth-fit class with its methods (positive-curve fits are a subclass,
# see positive.R).

# Checks the arguments every linear-smoother function shares. A point left
# out needs at least two sampling points. The basis matrix keeps what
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

# The linear smoother's inputs as the user wrote them, for .nonfinite_warning().
.smooth_values <- function(a, lambda) {
  list(y = a$y, phi = a$phi, penalty = a$penalty, lambda = lambda)
}

# Effective degrees of freedom of the linear smoother: the trace of the
# smoother matrix Phi (Phi'Phi + m lambda R)^-1 Phi', computed as
# tr((Phi'Phi + m lambda R)^-1 Phi'Phi); NA when that system is singular.
.smooth_df <- function(phi, penalty, lambda) .blas_fixed({
  S <- crossprod(phi)
  tryCatch(sum(diag(solve(S + nrow(phi) * lambda * penalty, S))), error = function(e) NA_real_)
})

# The relative eigenvalues of the penalty on what the data see, the default
# range of lambda, the extreme degrees of freedom of the linear smoother and
# the note on the basis's unseen directions (character(0) when it has none).
.smooth_scales <- function(phi, penalty, call = NULL) {
  S <- .blas_fixed(crossprod(phi))
  .finite_product(S, list(phi = phi), call, "its cross-product Phi'Phi")
  rel <- .relative_eigen(S, penalty)
  range <- .shrinkage_range(rel, nrow(phi))
  full <- is.null(rel) || rel$unseen == 0L
  list(d = rel$d, range = range, lowest = .null_dim(rel),
       highest = if (full) .smooth_df(phi, penalty, 0) else .seen_dim(rel),
       notes = if (!full) .note_unseen(ncol(phi), rel$unseen, rel$blind, range))
}

# Warns when the smoother's system Phi'Phi + m lambda R is singular to
# working precision (its reciprocal condition, LAPACK's 1-norm estimate,
# below k times the machine epsilon), which the solver does not detect
# while its pivots stay nonzero: the coefficients are then not determined.
.smooth_singular_check <- function(fun, a, lambda) {
  A <- .blas_fixed(crossprod(a$phi) + a$m * lambda * a$penalty)
  rc <- tryCatch(rcond(A), error = function(e) 0)
  if (is.finite(rc) && rc >= a$k * .Machine$double.eps) return(invisible(FALSE))
  .singular_warning(fun, sprintf("Phi'Phi + m lambda R has reciprocal condition %s (%d basis functions, %d sampling points, lambda = %s): the data and the penalty do not determine the coefficients; more sampling points than the penalty's null-space dimension, a larger lambda or fewer basis functions would",
                                 format(rc, digits = 3), a$k, a$m, format(lambda, digits = 4)))
  invisible(TRUE)
}

# The fit at lambda of checked inputs.
.smooth_fit_at <- function(a, lambda, call) {
  .smooth_singular_check("smooth_fit", a, lambda)
  coef <- matrix(.coefest(a$y, a$phi, a$n, a$k, a$m, lambda, a$penalty)$coef, a$k, a$n,
                 dimnames = list(NULL, colnames(a$y)))
  .nonfinite_warning("smooth_fit", "the coefficients", coef, .smooth_values(a, lambda), "a singular system")
  fitted <- .blas_fixed(a$phi %*% coef)
  new_kalvorn_smooth(coef, fitted, a$y - fitted, lambda, .smooth_df(a$phi, a$penalty, lambda),
                     a$basis, a$points, call, phi = a$phi, penalty = a$penalty)
}

# ---- The smooth-fit class ---------------------------------------------------------

# A smooth of curves: coefficients (basis x curves), fitted values and
# residuals at the sampling points, lambda, the degrees of freedom (one
# number, or one per curve), the basis and the sampling points when the
# basis matrix came from eval_basis() (else NULL), and the call. Further
# named fields (the basis matrix `phi` and the `penalty` the standard errors
# need, a subclass's status) go in `...`; subclass is prepended to the class.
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
residuals.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  object$residuals
}

.print_smooth <- function(x, kind) {
  cat(sprintf("%s: %s, %d basis functions, %s\n", kind, .plural(ncol(x$coef), "curve"),
              nrow(x$coef), .points_text(x)))
  cat(sprintf("  lambda %s, degrees of freedom %s\n", .lambda_text(x$lambda),
              .df_text(x$df)))
  cat(sprintf("  residual sum of squares: %s%s\n",
              format(sum(.observed(x$residuals)^2, na.rm = TRUE), digits = 6),
              if (is.null(x$weights)) "" else " (unweighted; the fit weighs each point)"))
}

# The sampling points of a smooth: common ones, or each curve's own.
.points_text <- function(x) {
  if (!inherits(x$fitted, "kalvorn_curves")) return(sprintf("%d sampling points", nrow(x$fitted)))
  m <- lengths(x$fitted$t)
  sprintf("%d observations (%d to %d per curve)", sum(m), min(m), max(m))
}

#' @export
print.kalvorn_smooth <- function(x, ...) {
  .unused(list(...), sys.call())
  .print_smooth(x, "Penalized smooth")
  invisible(x)
}

#' @export
summary.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  res <- object$residuals
  if (inherits(res, "kalvorn_curves")) {
    rss <- vapply(res$y, function(r) sum(r^2), 0)
    sigma <- sqrt(rss / lengths(res$y))
    npoints <- .points_text(object)
  } else {
    res <- as.matrix(res)
    rss <- colSums(res^2)
    sigma <- sqrt(colMeans(res^2))
    npoints <- nrow(object$fitted)
  }
  structure(list(kind = "Penalized smooth", lambda = object$lambda, df = object$df,
                 ncurves = ncol(object$coef), nbasis = nrow(object$coef),
                 npoints = npoints, rss = rss, sigma = sigma, failed = NULL),
            class = "summary.kalvorn_smooth")
}

#' @export
print.summary.kalvorn_smooth <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("%s: %s, %d basis functions, %s\n", x$kind, .plural(x$ncurves, "curve"), x$nbasis,
              if (is.character(x$npoints)) x$npoints else sprintf("%d sampling points", x$npoints)))
  cat(sprintf("lambda %s, degrees of freedom %s\n", .lambda_text(x$lambda),
              .df_text(x$df)))
  tab <- data.frame(rss = x$rss, rms = x$sigma)
  if (length(x$df) == x$ncurves && x$ncurves > 1L) tab$df <- x$df
  cat("Residuals per curve (sum of squares and root mean square):\n")
  print(tab[seq_len(min(20L, nrow(tab))), , drop = FALSE], digits = 5)
  if (x$ncurves > 20L) cat(sprintf("... and %d more curves\n", x$ncurves - 20L))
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
#'   accepted as another name for it. Without `newdata` and `newphi` the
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
  X <- if (p$at_data) object$phi else if (!is.null(p$newphi)) p$newphi else
    eval_basis(object$basis, p$newdata, deriv = p$deriv)
  b <- .blas_fixed(.linear_band(post, X, opts$level, opts$type, opts$nsim, opts$seed, call))
  if (opts$interval == "prediction") b <- .prediction_interval(b, post)
  .band_value(b, post, opts)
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

# The basis matrix and penalty a fit keeps for its standard errors.
.fit_system <- function(object, call) {
  if (is.null(object$phi) || is.null(object$penalty))
    .fail("object", "a fit that keeps its basis matrix and penalty (refit it with this release)",
          "a fit without them", call)
  invisible(object)
}

.posterior.kalvorn_smooth <- function(object, form = "bayesian", sigma = "pooled", call = NULL) {
  .fit_system(object, call)
  y <- as.matrix(object$fitted + object$residuals)
  .blas_fixed(.smooth_posterior(y, object$phi, object$penalty, object$lambda, object$coef, sigma,
                                form, .fun_name(call), call))
}

#' Covariance, intervals and model summaries of a smooth fit
#'
#' The methods R users reach for, for the fits of [smooth_fit()] and
#' [positive_fit()] (and the searches that make them, which pass them on to
#' their `fit`).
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
  list(points = points, value = as.matrix(value), band = b)
}

#' @rdname smooth-methods
#' @export
confint.kalvorn_smooth <- function(object, parm = NULL, level = 0.95, at = NULL, deriv = 0L, ...) {
  call <- sys.call()
  curves <- .which_curves(parm, object$coef, call)
  r <- .smooth_band_at(object, at, deriv, level, list(...), call)
  b <- lapply(r$band[c("fit", "se.fit", "lower", "upper")], function(v) v[, curves, drop = FALSE])
  names(b)[2L] <- "se"
  out <- .long_band(.curve_labels(object$coef)[curves], r$points, r$value[, curves], b)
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
  r <- .smooth_band_at(x, at, 0L, level, list(...), call)
  b <- r$band
  b$se <- b$se.fit
  .long_band(.curve_labels(x$coef), r$points, r$value, b)
}

#' @rdname smooth-methods
#' @export
nobs.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  length(object$residuals)
}

# The total effective degrees of freedom of a smooth (one number for all
# curves, or one per curve).
.total_df <- function(object) {
  if (length(object$df) == 1L) ncol(as.matrix(object$coef)) * object$df else sum(object$df)
}

# A fit whose every curve has a likelihood: refused when a Newton fit failed.
.all_converged <- function(object, call) {
  if (!is.null(object$status) && any(object$status != 0L))
    stop(simpleError(sprintf("%s: curve%s %s did not converge, so the fit has no likelihood; refit them (see positive_control()) or leave them out.",
                             .fun_name(call), if (sum(object$status != 0L) > 1L) "s" else "",
                             paste(.curve_labels(object$coef)[object$status != 0L], collapse = ", ")),
                     call))
  # A curve without coefficients (no fit at this lambda) has no likelihood
  # either; NaN would be summed into the fit's.
  unfitted <- which(colSums(!is.finite(as.matrix(object$coef))) > 0L)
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
  r <- as.vector(object$residuals)
  .gaussian_loglik(r, rep(1, length(r)), .total_df(object))
}

#' @rdname smooth-methods
#' @export
deviance.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  sum(object$residuals^2)
}

#' @rdname smooth-methods
#' @export
df.residual.kalvorn_smooth <- function(object, ...) {
  .unused(list(...), sys.call())
  length(object$residuals) - .total_df(object)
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
  out <- vapply(seq_len(ncol(post$coef)), function(j) {
    if (anyNA(post$cov[[j]])) return(rep(NA_real_, nrow(model$phi)))
    X <- if (post$scale == "log") drop(exp(model$phi %*% post$coef[, j])) * model$phi else model$phi
    rowSums((X %*% (post$cov[[j]] / post$sigma2[j])) * X)
  }, numeric(nrow(model$phi)))
  out <- matrix(out, nrow(model$phi), dimnames = list(NULL, colnames(model$coef)))
  out
}

#' Plot a fit over its data
#'
#' `plot()` of a smooth ([smooth_fit()], [positive_fit()]) draws the
#' observations as points against their sampling points and the fitted
#' curves as lines on a fine grid, with a shaded pointwise band (by default
#' when at most four curves are drawn), a title, axis labels and a legend.
#' Curves are coloured one each (up to eight), or by `groups` when given;
#' more curves without groups are drawn in one colour.
#' `plot()` of a regression fit is described in [plot.kalvorn_freg()].
#'
#' @param x a fit.
#' @param x_at the sampling points; by default those the fit's basis matrix
#'   was evaluated at ([eval_basis()] keeps them). With them (and a fit that
#'   knows its basis) the fitted curves are drawn on a fine grid; a fit that
#'   knows neither is drawn against the index of the sampling point.
#' @param curves which curves to draw (default: all).
#' @param groups optionally, one label per curve of the fit: the curves are
#'   coloured by it, with a legend of the groups.
#' @param band whether to shade the pointwise band (default: with at most four
#'   curves drawn).
#' @param level the level of the band.
#' @param main,xlab,ylab the title and axis labels (default: what is plotted).
#' @param ... further graphical parameters for [graphics::matplot()].
#' @return `x`, invisibly.
#' @seealso [plot.kalvorn_search()], [predict.kalvorn_smooth()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' fit <- smooth_fit(sin(2 * pi * t) + rnorm(30, sd = 0.1), eval_basis(b, t),
#'                   basis_penalty(b), df = 6)
#' plot(fit)
#' @export
plot.kalvorn_smooth <- function(x, x_at = NULL, curves = NULL, groups = NULL, band = NULL,
                                level = 0.95, main = NULL, xlab = NULL, ylab = NULL, ...) {
  call <- sys.call()
  if (inherits(x$fitted, "kalvorn_curves"))
    return(.plot_curves_fit(x, x_at, curves, groups, main, xlab, ylab, call, ...))
  y <- as.matrix(x$fitted + x$residuals)
  m <- nrow(y)
  curves <- if (is.null(curves)) seq_len(ncol(y)) else
    .indices(curves, "curves", call, min = 1L, max = ncol(y), why = "curves of the fit")
  if (is.null(x_at)) x_at <- x$points
  known <- !is.null(x_at)
  x_at <- if (known) .vector(x_at, "x_at", call, len = m, why = "one per sampling point")
          else seq_len(m)
  if (!is.null(groups) && (!is.atomic(groups) || length(groups) != ncol(y) || anyNA(groups)))
    .fail("groups", sprintf("one label per curve of the fit (%d)", ncol(y)), .describe(groups), call)
  band <- if (is.null(band)) length(curves) <= 4L else .flag(band, "band", call)
  level <- .level(level, call)
  for (a in c("main", "xlab", "ylab")) .label(get(a), a, call)
  key <- .curve_colours(.curve_labels(as.matrix(x$coef)), curves, groups)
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
  ylim <- range(y[, curves], pred[, curves], if (!is.null(b)) c(b$lower[, curves], b$upper[, curves]),
                finite = TRUE)
  kind <- if (inherits(x, "kalvorn_positive")) "Positive-curve smooth" else "Penalized smooth"
  if (is.null(main)) main <- sprintf("%s: %s, lambda = %s, df %s", kind, .plural(length(curves), "curve"),
                                     format(x$lambda, digits = 3), .df_text(x$df))
  graphics::matplot(x_at, y[, curves, drop = FALSE], pch = 16, cex = 0.6, col = key$col, ylim = ylim,
                    main = main, xlab = if (!is.null(xlab)) xlab else if (known) "t (sampling points)" else
                      "index of the sampling point",
                    ylab = if (!is.null(ylab)) ylab else "observed y and fitted curve", ...)
  if (!is.null(b)) for (j in seq_along(curves))
    graphics::polygon(c(at, rev(at)), c(b$lower[, curves[j]], rev(b$upper[, curves[j]])),
                      col = grDevices::adjustcolor(key$col[j], 0.2), border = NA)
  graphics::matlines(at, pred[, curves, drop = FALSE], lty = 1, lwd = 1.5, col = key$col)
  .legend_items(c("observations", "fitted curve",
                  if (!is.null(b)) sprintf("%g%% pointwise band", 100 * level)),
                pch = c(16, NA, 15), lty = c(NA, 1, NA), col = c("grey30", "grey30", "grey80"),
                groups = key)
  invisible(x)
}

# Colours of drawn curves: by group when groups are given, one per curve for
# up to eight curves, else one colour; with the legend that says which.
.curve_colours <- function(labels, curves, groups) {
  if (!is.null(groups)) {
    f <- factor(groups[curves])
    pal <- grDevices::hcl.colors(max(nlevels(f), 2L), "Dark 3")[seq_len(nlevels(f))]
    return(list(col = pal[as.integer(f)], labels = levels(f), key = pal, title = "group"))
  }
  if (length(curves) <= 8L) {
    pal <- if (length(curves) == 1L) "black" else grDevices::hcl.colors(max(length(curves), 2L), "Dark 3")[seq_along(curves)]
    return(list(col = pal, labels = if (length(curves) > 1L) labels[curves], key = pal, title = "curve"))
  }
  list(col = rep("grey30", length(curves)), labels = NULL, key = NULL, title = NULL)
}

# The legend of a plot of curves: what the symbols mean, then the colours.
.legend_items <- function(what, pch, lty, col, groups = NULL, where = "topright") {
  graphics::legend(where, bty = "n", cex = 0.8, legend = what, pch = pch, lty = lty, col = col,
                   pt.cex = ifelse(pch == 15, 1.8, 1))
  if (length(groups$labels))
    graphics::legend("topleft", bty = "n", cex = 0.8, title = groups$title, legend = groups$labels,
                     col = groups$key, lty = 1, lwd = 2, ncol = if (length(groups$labels) > 8L) 2L else 1L)
}

# A fit of curves on their own points: each curve's points, and its fitted
# curve over the basis range, coloured as .curve_colours() says.
.plot_curves_fit <- function(x, x_at, curves, groups, main, xlab, ylab, call, ...) {
  if (!is.null(x_at))
    .fail("x_at", "NULL for curves on their own points (each curve keeps its points)",
          .describe(x_at), call)
  data <- x$data
  n <- length(data)
  curves <- if (is.null(curves)) seq_len(n) else
    .indices(curves, "curves", call, min = 1L, max = n, why = "curves of the fit")
  if (!is.null(groups) && (!is.atomic(groups) || length(groups) != n || anyNA(groups)))
    .fail("groups", sprintf("one label per curve of the fit (%d)", n), .describe(groups), call)
  for (a in c("main", "xlab", "ylab")) .label(get(a), a, call)
  key <- .curve_colours(names(data), curves, groups)
  cols <- rep_len(key$col, length(curves))
  y <- unlist(data$y[curves], use.names = FALSE)
  grid <- seq(x$basis$range[1L], x$basis$range[2L], length.out = 201L)
  pred <- predict(x, grid)[, curves, drop = FALSE]
  if (is.null(main)) main <- sprintf("Smooth of %s on their own points, lambda = %s",
                                     .plural(length(curves), "curve"), format(x$lambda, digits = 3))
  graphics::matplot(grid, pred, type = "l", lty = 1, col = cols,
                    ylim = range(c(y, pred), finite = TRUE), main = main,
                    xlab = if (!is.null(xlab)) xlab else data$labels[["time"]],
                    ylab = if (!is.null(ylab)) ylab else sprintf("%s: observed and fitted", data$labels[["value"]]),
                    ...)
  for (j in seq_along(curves))
    graphics::points(data$t[[curves[j]]], data$y[[curves[j]]], pch = 16, cex = 0.6, col = cols[j])
  .legend_items(c("observations", "fitted curve"), pch = c(16, NA), lty = c(NA, 1),
                col = c("grey30", "grey30"), groups = key)
  invisible(x)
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
#'   vector is one curve); or curves on their own points made by [curves()]
#'   (see "Curves on their own points").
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
#'   possibly missing) and `phi` a basis, the curves that share their
#'   sampling points (and weights) form a group, and each group goes to the
#'   library in one call with its own rows of the basis; a complete matrix is
#'   one group and gives exactly the matrix call's result. A shared
#'   \eqn{\lambda} is the same penalty per sampling point in every group: a
#'   curve with \eqn{m_c} points is fitted with penalty weight
#'   \eqn{m_c\lambda}{m_c lambda}, so that \eqn{\lambda} balances the mean
#'   squared residual of each curve against its roughness however many points
#'   it has. The criterion of [smooth_cv()] and [smooth_search()] is the sum of
#'   the library's over the groups. Curves too short to leave a point out
#'   (fewer points than the penalty's null-space dimension plus one, or none)
#'   are named in a warning and left out of the criterion, and fitted at the
#'   chosen \eqn{\lambda} when their points determine a fit (otherwise their
#'   coefficients are `NA`, with a warning). The fit's `fitted` values and
#'   `residuals` are then curves (each at its own points), `df` is per curve,
#'   the curves are kept in `data`, and `predict()` evaluates every curve on
#'   new points (one column per curve). [smooth_loo()] takes a matrix only.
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
smooth_fit <- function(y, phi, penalty, lambda = NULL, df = NULL, weights = NULL) {
  call <- sys.call()
  if (.grouped_call(y, phi, weights)) {
    d <- .smooth_groups(y, phi, penalty, weights, call)
    lambda <- .lambda_or_df(lambda, df, call, function() .smooth_group_scales(d))
    return(.smooth_group_fit(d, lambda, match.call(), "smooth_fit"))
  }
  a <- .smooth_inputs(y, phi, penalty, call)
  lambda <- .lambda_or_df(lambda, df, call, function() {
    s <- .smooth_scales(a$phi, a$penalty, call)
    s$lambda_for <- function(target)
      .lambda_for_df(function(l) .smooth_df(a$phi, a$penalty, l), target, s$range)
    s
  })
  .smooth_fit_at(a, lambda, match.call())
}

#' @rdname smooth_fit
#' @export
smooth_loo <- function(y, phi, penalty, lambda, ileft) {
  call <- sys.call()
  .loo_matrix_only(y, call, "smooth_cv")
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  lambda <- .lambda(lambda, call)
  ileft <- .count(ileft, "ileft", call, min = 1L, max = a$m, why = "a sampling point of `phi`")
  r <- .yhati(a$y, a$phi, a$n, a$k, a$m, lambda, a$penalty, ileft)
  coef <- matrix(r$coef, a$k, a$n)
  .nonfinite_warning("smooth_loo", sprintf("the fit without point %d", ileft), c(coef, r$yhat),
                     .smooth_values(a, lambda), "a singular system")
  status <- ifelse(is.finite(r$yhat) & colSums(!is.finite(coef)) == 0, 0L, 1L)
  new_kalvorn_loo(coef, r$yhat, (r$yhat - a$y[ileft, ])^2, status, ileft, "linear smoother",
                  match.call(), lambda = lambda, left_out_text = sprintf("point %d", ileft))
}

# The criterion at a run of lambda values: one crval_ call for the run.
.smooth_cv_run <- function(y, phi, n, k, m, penalty, lambda) {
  function(idx) .crval(y, phi, n, k, m, lambda[idx], penalty)$cv
}

.smooth_criterion <- function(a, lambda) {
  unlist(.chunked(length(lambda),
                  .smooth_cv_run(a$y, a$phi, a$n, a$k, a$m, a$penalty, lambda),
                  label = "cross-validation criterion of the linear smoother"),
         use.names = FALSE)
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
#' It agrees with the library's refits (`loo = "refit"`, `m` refits per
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
#' \eqn{(1 - df/m)^2}, on the same scale as the leave-one-out sum. It
#' replaces every leverage by their mean, so a point of high leverage
#' (an isolated sampling point, a boundary) weighs no more than any other;
#' the leave-one-out criterion is the one the library defines, GCV is
#' smoother in \eqn{\lambda} and invariant to rotations of the data. GCV
#' needs no left-out fits, so it has no `"refit"` path.
#'
#' Curves made by [curves()] and weighted curves are computed by the
#' library's refits, group by group, whatever `loo` says (the result records
#' `loo = "refit"`); GCV and \eqn{\lambda} per curve are not offered for
#' them yet.
#'
#' @inheritParams smooth_fit
#' @param lambda a vector of smoothing parameters, each \eqn{\ge 0}.
#' @param criterion `"loo"` (leave-one-out) or `"gcv"`.
#' @param loo how the leave-one-out criterion is computed: `"update"` (the
#'   exact update identity from one fit per value) or `"refit"` (the
#'   library's refits, bit for bit as in earlier releases).
#' @details For curves made by [curves()], the criterion is the sum over
#'   the groups of curves that share their points of this sum, the curves
#'   too short to leave a point out left out (see [smooth_fit()]).
#' @return An object of class `"kalvorn_cv"`: a list with `parameter`
#'   (`"lambda"`), `values`, `cv`, the leave-out path `loo`, the
#'   `criterion`, `recomputed` (with `loo = "update"`: per value, the points
#'   the guard recomputed by the library's left-out fit; `m` when the system
#'   could not be factorized) and the `call`. It has `print` and `plot`
#'   methods.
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
smooth_cv <- function(y, phi, penalty, lambda, weights = NULL, criterion = "loo", loo = "update") {
  call <- sys.call()
  if (.grouped_call(y, phi, weights)) {
    .smooth_grouped_path(criterion, loo, TRUE, call)
    d <- .smooth_groups(y, phi, penalty, weights, call)
    lambda <- .vector(lambda, "lambda", call, min_len = 1L)
    if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
    .short_curves_warning("smooth_cv", d$x$names[d$short], d$need)
    cv <- .smooth_group_cv(d, lambda, call)
    return(new_kalvorn_cv("lambda", lambda, cv, "linear smoother", match.call(),
                          short = d$x$names[d$short]))
  }
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  .square_range(a$y, "y", call)
  lambda <- .vector(lambda, "lambda", call, min_len = 1L)
  if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
  path <- .smooth_path(criterion, loo, call)
  recomputed <- NULL
  if (path$loo == "refit") {
    cv <- .smooth_criterion(a, lambda)
  } else {
    u <- .blas_fixed(.loo_smooth(a$y, a$phi, a$penalty, lambda, gcv = path$criterion == "gcv"))
    cv <- if (path$criterion == "gcv") u$gcv else u$cv
    if (path$criterion == "loo") recomputed <- u$recomputed
  }
  .nonfinite_warning("smooth_cv", "the criterion", cv, .smooth_values(a, lambda), "a singular system",
                     at = list(lambda = lambda))
  new_kalvorn_cv("lambda", lambda, cv, "linear smoother", match.call(), loo = path$loo,
                 criterion = path$criterion, recomputed = recomputed)
}

# Curves on their own points and weighted curves run by the library's
# refits group by group (the result records loo = "refit"); leave-one-out
# over the pooled curves is all they offer so far.
.smooth_grouped_path <- function(criterion, loo, pooled, call) {
  path <- .smooth_path(criterion, loo, call)
  if (path$criterion != "loo")
    .fail("criterion", "\"loo\" for curves made by curves() or with weights", "\"gcv\"", call)
  if (!isTRUE(pooled))
    .fail("pooled", "TRUE for curves made by curves() or with weights", .describe(pooled), call)
  path
}

# The checked criterion and leave-out path of a smoother function. GCV needs
# no left-out fits, and the library's search chooses one lambda for all
# curves: neither has a refit path.
.smooth_path <- function(criterion, loo, call, pooled = TRUE) {
  criterion <- .choice(criterion, "criterion", call, c("loo", "gcv"))
  loo <- .choice(loo, "loo", call, c("update", "refit"))
  if (loo == "refit" && criterion == "gcv")
    .fail("loo", "\"update\" with criterion = \"gcv\" (GCV needs no left-out fits, so the library has no refits of it)",
          "\"refit\"", call)
  if (loo == "refit" && !pooled)
    .fail("loo", "\"update\" with pooled = FALSE (the library's search chooses one lambda for all curves; for its refits call smooth_search() on each curve)",
          "\"refit\"", call)
  list(criterion = criterion, loo = loo)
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
#'
#' The \eqn{d_j} are computed on the directions of the basis the data see
#' (the range of \eqn{\Phi^T\Phi}{Phi'Phi}): a basis with more functions than
#' points, or with functions over a gap in the data, has directions only the
#' penalty sets, and these neither stretch the range nor count towards the
#' null space. Their number is warned about, with what to do. When the
#' refinement's bracket lies at values of \eqn{\lambda} so small that the
#' minimizer's absolute tolerance would stop it early, it runs with the
#' penalty multiplied by a power of 2 and \eqn{\lambda} divided by it (the
#' product, which is what enters the fit, is unchanged), so the result does
#' not depend on the units of time or of the penalty.
#'
#' With `lower` and `upper` the search runs on that interval (on the linear
#' scale) as the library defines it; a coarse check grid over the interval
#' then tells whether the search missed a lower part of the criterion.
#'
#' For curves made by [curves()] in more than one group (see
#' [smooth_fit()]), the grid runs over groups and values together (through
#' the parallel machinery, see [kalvorn-parallel]), and the refinement
#' between the grid neighbours is Brent's method (or the golden section)
#' run by the package over the summed criterion, with the same `tol` and
#' `maxit`; the grid's range uses the mean over curves of each curve's
#' \eqn{\Phi^T\Phi/m}{Phi'Phi / m}. With one group the library's own search
#' runs as for a matrix. The result's `short` names the curves left out of
#' the criterion.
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
#' on the grid, then the golden section between the grid neighbours of
#' each curve's best candidate (all curves refined together), on the update
#' criterion. Pooling (the default) is the better choice when the curves
#' are short and alike: one \eqn{\lambda} rests on all the points of all
#' curves, so it varies far less than a curve's own choice, which with a
#' few dozen points can swing between nearly interpolating and nearly
#' linear. Choose per curve when the curves are long enough to carry their
#' own choice (a hundred points or more) and differ in smoothness or noise
#' level, where one \eqn{\lambda} over- or under-smooths most of them.
#'
#' By default the criterion is computed by the exact update identity of
#' [smooth_cv()], from one diagonalization of
#' \eqn{(\Phi^T\Phi, R)}{(Phi'Phi, R)} per call, after which each
#' \eqn{\lambda} costs \eqn{O(m k^2)} whatever the number of curves, and the
#' refinement is the package's own Brent's method (or golden section) on
#' that criterion with the settings of `search`. `loo = "refit"` runs the
#' library's criterion and search and gives the results of earlier
#' releases bit for bit; both choose the same \eqn{\lambda} within the
#' search tolerance. The fit at the chosen value is the library's either way
#' (with `pooled = FALSE`, computed from the same diagonalization).
#'
#' @inheritParams smooth_fit
#' @inheritParams smooth_cv
#' @param lower,upper interval for \eqn{\lambda}, `0 <= lower < upper`
#'   (`upper` alone searches from 0). By default (both `NULL`) the grid
#'   search described below runs.
#' @param search the settings of the refining search, from [search_control()]
#'   (`method`, `maxit`, `tol`).
#' @param ... refused, except the arguments of earlier releases `method`,
#'   `maxit` and `tol`, which are taken into `search` with a deprecation
#'   warning.
#' @param grid candidate values of \eqn{\lambda} (at least two, strictly
#'   increasing, \eqn{\ge 0}) instead of the default grid.
#' @param pooled `TRUE`: one \eqn{\lambda} for all curves, minimizing the
#'   criterion summed over them; `FALSE`: one per curve (`loo = "update"`
#'   only; the refinement is then the golden section whatever
#'   `search$method` says).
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
#'   left-out fit at the chosen value), the `call` and the `fit` at the
#'   chosen value ([smooth_fit()]; its degrees of freedom are `fit$df`).
#'   `coef()`, `fitted()`, `residuals()` and `predict()` apply to the fit;
#'   `plot()` shows the criterion with the grid, the bracket and the chosen
#'   value (`which = "fit"` plots the fit).
#'   With `pooled = FALSE` the result (also of class
#'   `"kalvorn_search_curves"`) has one `lambda`, `df`, `cv` and `at_end`
#'   per curve, `recomputed` (curves whose criterion the guard took from the
#'   library), the `grid` with the criterion summed over the curves, and the
#'   `fit` with one \eqn{\lambda} per curve, to which `predict()` and the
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
                          search = search_control(), weights = NULL, ..., pooled = TRUE,
                          criterion = "loo", loo = "update") {
  call <- sys.call()
  old <- .reordered(call, sys.function(), "smooth_search")
  if (!is.null(old)) return(eval(old, parent.frame()))
  loose <- .renamed(list(...), .search_args, call, "smooth_search", into = "search_control")
  if (.grouped_call(y, phi, weights)) {
    .smooth_grouped_path(criterion, loo, pooled, call)
    d <- .smooth_groups(y, phi, penalty, weights, call)
    mode <- .search_mode(grid, lower, upper, call)
    control <- .control(search, search_control, "search", call, loose)
    return(.smooth_group_search(d, mode, control, call, match.call()))
  }
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  .square_range(a$y, "y", call)
  mode <- .search_mode(grid, lower, upper, call)
  control <- .control(search, search_control, "search", call, loose)
  pooled <- .flag(pooled, "pooled", call)
  path <- .smooth_path(criterion, loo, call, pooled)
  mc <- match.call()
  scales <- .smooth_scales(a$phi, a$penalty, call)
  if (!pooled) return(.smooth_search_curves(a, mode, scales$range, control, path, call, mc))
  problem <- .tuning(
    "smooth_search", "linear smoother", "lambda", "no smoothing",
    range = scales$range, control = control, rescale = TRUE, notes = scales$notes,
    no_range = function() .no_range(call),
    crit = function(values) list(cv = .smooth_criterion(a, values)),
    refine = function(lower, upper, unit) {
      r <- .lamsearch(control$method == "golden", a$y, a$phi, a$n, a$k, a$m, lower, upper,
                      a$penalty * unit, control$maxit, control$tol)
      list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
           interval = c(lower = r$lower, upper = r$upper))
    },
    check = function(value, cv)
      .nonfinite_warning("smooth_search", "the criterion at the chosen lambda", cv,
                         .smooth_values(a, value), "a singular system"),
    fit = function(value, refined) .smooth_fit_at(a, value, mc),
    fit_check = function(fit) .note_interpolating(fit$df, a$m), loo = path$loo)
  extra <- list(criterion = path$criterion)
  if (path$loo == "update") {
    # The package's own search, whose tolerance is relative: no unit to
    # choose.
    u <- .blas_fixed(.loo_smoother(a$y, a$phi, a$penalty, path$criterion))
    problem$rescale <- FALSE
    problem$crit <- function(values) list(cv = .blas_fixed(u$cv(values)))
    problem$refine <- function(lower, upper, unit)
      .blas_fixed(.refine_sum(u$cv, lower, upper, control))
    s <- .tune(problem, mode, mc, extra)
    s$recomputed <- if (path$criterion == "loo") u$recomputed(s$lambda) else 0L
    return(s)
  }
  .tune(problem, mode, mc, extra)
}

# One lambda per curve by the update criterion (see .loo_search), with the
# default grid, a given grid, or the check grid of an interval.
.smooth_search_curves <- function(a, mode, range, control, path, call, mc) {
  grid <- mode$grid
  if (!is.null(mode$interval)) grid <- .check_grid(mode$interval, range)
  if (is.null(grid)) {
    if (is.null(range)) .no_range(call)
    grid <- .default_grid(range)
  }
  s <- .blas_fixed(.loo_search(a$y, a$phi, a$penalty, grid, tol = control$tol,
                               maxit = control$maxit, criterion = path$criterion))
  notes <- character()
  ends <- sum(s$at_end)
  if (ends)
    notes <- c(notes, sprintf("%s of %d chose lambda at an end of the grid (%s to %s): widen the range for them (curves %s)",
                              .plural(ends, "curve"), a$n, .fmt(grid[1L]), .fmt(grid[length(grid)]),
                              paste(utils::head(which(s$at_end), 10L), collapse = ", ")))
  zero <- sum(s$lambda == 0)
  if (zero) notes <- c(notes, sprintf("%s of %d prefer no smoothing (lambda = 0)", .plural(zero, "curve"), a$n))
  .outcome_warning("smooth_search", notes)
  coef <- matrix(s$coef, a$k, a$n, dimnames = list(NULL, colnames(a$y)))
  fitted <- .blas_fixed(a$phi %*% coef)
  fit <- new_kalvorn_smooth(coef, fitted, a$y - fitted, s$lambda, s$df, a$basis, a$points, mc)
  problem <- list(method = "golden", family = "linear smoother", loo = path$loo)
  new_kalvorn_search(problem, list(lambda = s$lambda), s$cv, !any(s$at_end),
                     list(niter = NULL, interval = NULL, bracket = NULL,
                          grid = .grid_table(grid, s$grid_cv), minima = numeric(),
                          refined = NA_real_, mode = "curves", notes = notes),
                     fit, mc,
                     list(df = s$df, at_end = s$at_end, steps = s$steps, criterion = path$criterion,
                          recomputed = s$recomputed, pooled = FALSE, unit = "curve"),
                     subclass = "kalvorn_search_curves")
}

#' @export
print.kalvorn_search_curves <- function(x, ...) {
  .unused(list(...), sys.call())
  n <- length(x$lambda)
  cat(sprintf("Choice of lambda per curve for the %s (%s), golden section on each curve\n",
              x$family, .plural(n, "curve")))
  cat(sprintf("  lambda %s; degrees of freedom %s\n", .lambda_text(x$lambda), .df_text(x$df)))
  cat(sprintf("  criterion %s in total (%s)\n", format(sum(x$cv), digits = 8), .loo_text(x)))
  g <- x$grid
  cat(sprintf("  grid: %d values from %s to %s\n", nrow(g), format(min(g$value), digits = 4),
              format(max(g$value), digits = 4)))
  for (note in x$notes) cat(sprintf("  note: %s\n", note))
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
  show <- !grepl("x", log, fixed = TRUE) | x$lambda > 0
  if (is.null(main)) main <- sprintf("lambda chosen per curve for the %s", x$family)
  graphics::plot(x$lambda[show], x$df[show], pch = 16, cex = 0.7, col = "grey30", log = log,
                 xlab = "lambda", ylab = "degrees of freedom", main = main, ...)
  invisible(x)
}

# lambda of a fit or search: one value, or the range of one per curve.
.lambda_text <- function(lambda) {
  if (length(lambda) == 1L || diff(range(lambda)) == 0)
    return(paste("=", format(lambda[1L], digits = 6)))
  sprintf("from %s to %s over the curves (median %s)", format(min(lambda), digits = 4),
          format(max(lambda), digits = 4), format(stats::median(lambda), digits = 4))
}

# ---- Curves on their own points, and observation weights ----------------------------
#
# Curves that share their sampling points (and weights) go to the library
# together, each group with its own rows of the basis (.family_data()). A
# shared lambda is the library's lambda in every group: a group of m points
# is fitted with penalty weight m lambda, the same penalty per point whatever
# the number of points. The criterion is the sum of the library's criteria
# over the groups whose curves can leave a point out. A single group (a
# complete matrix, or one set of weights) runs exactly today's calls.

.smooth_groups <- function(y, phi, penalty, weights, call) {
  d <- .family_data(y, phi, weights, call)
  d$penalty <- .square(penalty, "penalty", call, d$k, "square of the basis size")
  d$nulldim <- .penalty_null_dim(d$penalty)
  d$need <- .min_points_loo(d$nulldim)
  d$usable <- vapply(d$groups, function(g) g$m >= d$need, TRUE)
  d$short <- .short_curves(d$x, d$nulldim, d$weights)
  d
}

# Whether the criterion is the library's for one group as it stands.
.one_group <- function(d) length(d$groups) == 1L && !length(d$short)

# The inputs of the matrix functions for a group, as .smooth_inputs() makes them.
.group_inputs <- function(d, g) {
  list(y = g$y, phi = g$phi, penalty = d$penalty, m = g$m, k = d$k, n = ncol(g$y))
}

.group_use <- function(d, call) {
  use <- d$groups[d$usable]
  if (!length(use))
    .fail("y", sprintf("at least one curve with %d or more points (one is left out, and the rest must determine the unpenalized part of the fit)",
                       d$need), "none", call)
  use
}

# The summed criterion at each lambda, over groups x values.
.smooth_group_cv <- function(d, lambda, call) {
  use <- .group_use(d, call)
  if (length(use) == 1L) return(.smooth_criterion(.group_inputs(d, use[[1L]]), lambda))
  penalty <- d$penalty
  r <- .over_groups(use, lambda, function(g, l)
                      list(cv = .crval(g$y, g$phi, ncol(g$y), ncol(g$phi), g$m, l, penalty)$cv),
                    label = "cross-validation criterion of the linear smoother",
                    cost = vapply(use, function(g) g$m * ncol(g$y), 0))
  colSums(r$cv)
}

# The default range of lambda over groups: the relative eigenvalues of the
# penalty against the mean over curves of each curve's cross-product per
# point, Phi_g'W_g Phi_g / m_g (lambda is a penalty per point); the degrees
# of freedom are the mean over the fitted curves.
.smooth_group_scales <- function(d) {
  if (length(d$groups) == 1L) {
    g <- d$groups[[1L]]
    s <- .smooth_scales(g$phi, d$penalty)
    s$lambda_for <- function(target)
      .lambda_for_df(function(l) .smooth_df(g$phi, d$penalty, l), target, s$range)
    return(s)
  }
  n <- sum(vapply(d$groups, function(g) ncol(g$y), 1L))
  S <- .blas_fixed(Reduce(`+`, lapply(d$groups, function(g) ncol(g$y) * crossprod(g$phi) / g$m)) / n)
  dd <- .relative_eigen(S, d$penalty)
  dfun <- function(l) {
    df <- unlist(lapply(d$groups, function(g) rep(.smooth_df(g$phi, d$penalty, l), ncol(g$y))))
    mean(df, na.rm = TRUE)
  }
  range <- .shrinkage_range(dd, 1)
  list(d = dd, range = range, lowest = .null_dim(dd), highest = dfun(0),
       lambda_for = function(target) .lambda_for_df(dfun, target, range))
}

# The fit at lambda: per group, one coefest_ call for its curves; df per
# curve (one number when one group holds every curve, as for a matrix).
.smooth_group_fit <- function(d, lambda, call, fun) {
  n <- length(d$x)
  k <- d$k
  coef <- matrix(NA_real_, k, n, dimnames = list(NULL, d$colnames))
  df <- rep(NA_real_, n)
  for (g in d$groups) {
    coef[, g$index] <- .coefest(g$y, g$phi, ncol(g$y), k, g$m, lambda, d$penalty)$coef
    df[g$index] <- .smooth_df(g$phi, d$penalty, lambda)
  }
  bad <- which(colSums(!is.finite(coef)) > 0L)
  coef[, bad] <- NA_real_
  df[bad] <- NA_real_
  .unfitted_warning(fun, d$x$names[bad], lambda)
  if (length(d$groups) == 1L && length(d$groups[[1L]]$index) == n) df <- df[1L]
  else names(df) <- d$colnames
  if (d$matrix_in) {
    fitted <- .blas_fixed(d$phi %*% coef)
    residuals <- d$ymat - fitted
  } else {
    values <- .values_at_points(d, coef)
    fitted <- .curves_like(d$x, values)
    residuals <- .curves_like(d$x, Map(`-`, d$x$y, values))
  }
  new_kalvorn_smooth(coef, fitted, residuals, lambda, df, d$basis,
                     if (d$matrix_in) attr(d$phi, "points"), call,
                     data = if (!d$matrix_in) d$x, weights = d$weights)
}

.smooth_group_search <- function(d, mode, control, call, mc) {
  .short_curves_warning("smooth_search", d$x$names[d$short], d$need)
  use <- .group_use(d, call)
  if (.one_group(d)) {
    a <- .group_inputs(d, use[[1L]])
    crit <- function(values) list(cv = .smooth_criterion(a, values))
    # The grouped tuning problem leaves rescale FALSE, so unit is always 1.
    refine <- function(lower, upper, unit = 1) {
      r <- .lamsearch(control$method == "golden", a$y, a$phi, a$n, a$k, a$m, lower, upper,
                      a$penalty, control$maxit, control$tol)
      list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
           interval = c(lower = r$lower, upper = r$upper))
    }
  } else {
    crit <- function(values) list(cv = .smooth_group_cv(d, values, call))
    refine <- function(lower, upper, unit = 1)
      .refine_sum(function(l) .smooth_group_cv(d, l, call), lower, upper, control)
  }
  problem <- .tuning(
    "smooth_search", "linear smoother", "lambda", "no smoothing",
    range = .smooth_group_scales(d)$range, control = control,
    no_range = function() .no_range(call), crit = crit, refine = refine,
    fit = function(value, refined) .smooth_group_fit(d, value, mc, "smooth_search"))
  .tune(problem, mode, mc, list(short = d$x$names[d$short]))
}

# Whether a call of the linear or positive smoother takes the grouped path.
.grouped_call <- function(y, phi, weights) {
  inherits(y, "kalvorn_curves") || inherits(phi, "kalvorn_basis") || !is.null(weights)
}
