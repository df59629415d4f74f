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
                     a$basis, a$points, call)
}

# ---- The smooth-fit class ---------------------------------------------------------

# A smooth of curves: coefficients (basis x curves), fitted values and
# residuals at the sampling points, lambda, the degrees of freedom (one
# number, or one per curve), the basis and the sampling points when the
# basis matrix came from eval_basis() (else NULL), and the call. Further
# named fields (a subclass's status, a covariance) go in `...`; subclass is
# prepended to the class.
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
  cat(sprintf("%s: %s, %d basis functions, %d sampling points\n", kind,
              .plural(ncol(x$coef), "curve"), nrow(x$coef), nrow(x$fitted)))
  cat(sprintf("  lambda = %s, degrees of freedom %s\n", format(x$lambda, digits = 6),
              .df_text(x$df)))
  cat(sprintf("  residual sum of squares: %s\n", format(sum(x$residuals^2, na.rm = TRUE),
                                                      digits = 6)))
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
  res <- as.matrix(object$residuals)
  structure(list(kind = "Penalized smooth", lambda = object$lambda, df = object$df,
                 ncurves = ncol(object$coef), nbasis = nrow(object$coef),
                 npoints = nrow(object$fitted),
                 rss = colSums(res^2), sigma = sqrt(colMeans(res^2)), failed = NULL),
            class = "summary.kalvorn_smooth")
}

#' @export
print.summary.kalvorn_smooth <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("%s: %s, %d basis functions, %d sampling points\n", x$kind,
              .plural(x$ncurves, "curve"), x$nbasis, x$npoints))
  cat(sprintf("lambda = %s, degrees of freedom %s\n", format(x$lambda, digits = 6),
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

#' Evaluate a smooth fit
#'
#' Evaluates the fitted curves of [smooth_fit()] or [positive_fit()], or
#' their derivatives, on new points, from the basis the fit was made with, or
#' from a basis matrix given directly. A positive-curve fit is
#' \eqn{f = \exp(\eta)}{f = exp(eta)} with \eqn{\eta = \phi^T c}{eta = phi'c};
#' its derivatives follow from those of \eqn{\eta} by the chain rule,
#' \eqn{f^{(n)} = \sum_{j=0}^{n-1} \binom{n-1}{j} \eta^{(j+1)} f^{(n-1-j)}}{f^(n) = sum_j choose(n-1, j) eta^(j+1) f^(n-1-j)}
#' (so \eqn{f' = \eta' f}{f' = eta' f}, \eqn{f'' = (\eta'' + \eta'^2) f}{f'' = (eta'' + eta'^2) f}).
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
#'   (with `newdata`).
#' @param ... refused by name, except `newx`.
#' @return A matrix, one row per point and one column per curve.
#' @seealso [smooth_fit()], [positive_fit()], [eval_basis()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 25)
#' b <- bspline(seq(0, 1, by = 0.125))
#' fit <- positive_fit(exp(1 + sin(2 * pi * t)), eval_basis(b, t), basis_penalty(b), 1e-4)
#' head(predict(fit, c(0.1, 0.5), deriv = 1))
#' @export
predict.kalvorn_smooth <- function(object, newdata = NULL, newphi = NULL, deriv = 0L, ...) {
  call <- sys.call()
  p <- .prediction_points(object, .newdata(newdata, list(...), call), newphi, deriv, call)
  if (p$at_data) return(object$fitted)
  if (!is.null(p$newphi)) return(p$newphi %*% object$coef)
  eval_basis(object$basis, p$newdata, deriv = p$deriv) %*% object$coef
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

#' Plot a fit over its data
#'
#' `plot()` of a smooth ([smooth_fit()], [positive_fit()]) draws the observed
#' curves as points and the fitted curves as lines. `plot()` of a regression
#' fit ([freg_fit()]) draws the observed response curves and
#' the fitted ones over the response grid.
#'
#' @param x a fit.
#' @param x_at the sampling points; by default those the fit's basis matrix
#'   was evaluated at ([eval_basis()] keeps them). With them (and a fit that
#'   knows its basis) the fitted curves are drawn on a fine grid; a fit that
#'   knows neither is drawn against the index of the sampling point.
#' @param curves which curves to draw (default: all).
#' @param ... further graphical parameters for [graphics::matplot()].
#' @return `x`, invisibly.
#' @seealso [plot.kalvorn_search()], [predict.kalvorn_smooth()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' fit <- smooth_fit(sin(2 * pi * t) + rnorm(30, sd = 0.1), eval_basis(b, t),
#'                   basis_penalty(b), df = 6)
#' plot(fit, x_at = t)
#' @export
plot.kalvorn_smooth <- function(x, x_at = NULL, curves = NULL, ...) {
  call <- sys.call()
  y <- as.matrix(x$fitted + x$residuals)
  m <- nrow(y)
  curves <- if (is.null(curves)) seq_len(ncol(y)) else
    .indices(curves, "curves", call, min = 1L, max = ncol(y), why = "curves of the fit")
  if (is.null(x_at)) x_at <- x$points
  known <- !is.null(x_at)
  x_at <- if (known) .vector(x_at, "x_at", call, len = m, why = "one per sampling point")
          else seq_len(m)
  cols <- seq_along(curves)
  graphics::matplot(x_at, y[, curves, drop = FALSE], pch = 16, cex = 0.6, col = cols,
                    xlab = if (known) "t" else "sampling point", ylab = "y", ...)
  if (known && !is.null(x$basis)) {
    grid <- seq(x$basis$range[1L], x$basis$range[2L], length.out = 201L)
    graphics::matlines(grid, predict(x, grid)[, curves, drop = FALSE], lty = 1, col = cols)
  } else {
    graphics::matlines(x_at, x$fitted[, curves, drop = FALSE], lty = 1, col = cols)
  }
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
#'   vector is one curve).
#' @param phi basis matrix at the sampling points (`m` by `nbasis`), for
#'   example from [eval_basis()].
#' @param penalty `nbasis` by `nbasis` penalty matrix, for example from
#'   [basis_penalty()]; read in full.
#' @param lambda smoothing parameter, \eqn{\ge 0}.
#' @param df alternatively, the effective degrees of freedom of the fit:
#'   more than the penalty's null-space dimension and at most those of the
#'   unpenalized fit.
#' @param ileft the sampling point left out, 1 to `m`.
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
#' @export
smooth_fit <- function(y, phi, penalty, lambda = NULL, df = NULL) {
  call <- sys.call()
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
#' @inheritParams smooth_fit
#' @param lambda a vector of smoothing parameters, each \eqn{\ge 0}.
#' @return An object of class `"kalvorn_cv"`: a list with `parameter`
#'   (`"lambda"`), `values`, `cv`, the leave-out path `loo` (`"refit"`: the
#'   library's refits) and the `call`. It has `print` and `plot` methods.
#' @seealso [smooth_search()], which evaluates this criterion on a grid and
#'   refines its minimum; [smooth_loo()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' smooth_cv(sin(2 * pi * t) + rnorm(30, sd = 0.1), eval_basis(b, t), basis_penalty(b),
#'           10^(-6:-2))
#' @export
smooth_cv <- function(y, phi, penalty, lambda) {
  call <- sys.call()
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  .square_range(a$y, "y", call)
  lambda <- .vector(lambda, "lambda", call, min_len = 1L)
  if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
  cv <- .smooth_criterion(a, lambda)
  .nonfinite_warning("smooth_cv", "the criterion", cv, .smooth_values(a, lambda), "a singular system",
                     at = list(lambda = lambda))
  new_kalvorn_cv("lambda", lambda, cv, "linear smoother", match.call())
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
#' @inheritParams smooth_fit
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
#' @return An object of class `"kalvorn_search"` with the chosen `lambda`, the
#'   criterion `cv` there, `niter`
#'   (golden section: evaluations after the first pair; Brent: criterion
#'   calls, the first pair counting once), `converged`, the `interval` as the
#'   search left it, the `bracket` it was given, the `grid` (a data frame of
#'   the candidate `value`s and their `cv`; with an interval, the check grid),
#'   the grid's local `minima` and the candidate `refined`, the `method`, the
#'   `notes` that were warned about, the `remarks` on normal outcomes, the
#'   leave-out path `loo`, the `call` and
#'   the `fit` at the chosen value ([smooth_fit()]; its degrees of freedom are
#'   `fit$df`). `coef()`, `fitted()`, `residuals()` and `predict()`
#'   apply to the fit; `plot()` shows the criterion with the grid, the bracket
#'   and the chosen value (`which = "fit"` plots the fit).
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
#' @export
smooth_search <- function(y, phi, penalty, lower = NULL, upper = NULL, grid = NULL,
                          search = search_control(), ...) {
  call <- sys.call()
  old <- .reordered(call, sys.function(), "smooth_search")
  if (!is.null(old)) return(eval(old, parent.frame()))
  loose <- .renamed(list(...), .search_args, call, "smooth_search", into = "search_control")
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  .square_range(a$y, "y", call)
  mode <- .search_mode(grid, lower, upper, call)
  control <- .control(search, search_control, "search", call, loose)
  mc <- match.call()
  scales <- .smooth_scales(a$phi, a$penalty, call)
  spec <- .tuning(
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
    fit_check = function(fit) .note_interpolating(fit$df, a$m))
  .tune(spec, mode, mc)
}
