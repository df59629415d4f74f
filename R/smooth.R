# The linear penalized smoother: coefficients, leave-one-out predictions, the
# cross-validation criterion and the searches for the smoothing parameter.

# Checks the arguments every linear-smoother function shares. A point left
# out needs at least two sampling points.
.smooth_inputs <- function(y, phi, penalty, call, leave_out = FALSE) {
  basis <- attr(phi, "basis")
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
  .size(c(k, ncol(y)), c("phi", "y"), call, "the coefficients (ncol(phi) x ncol(y))")
  list(y = y, phi = phi, penalty = penalty, m = m, k = k, n = ncol(y), basis = basis)
}

.lambda <- function(lambda, call) .scalar(lambda, "lambda", call, min = 0)

# Effective degrees of freedom of the linear smoother: the trace of the
# smoother matrix Phi (Phi'Phi + m lambda R)^-1 Phi', computed as
# tr((Phi'Phi + m lambda R)^-1 Phi'Phi); NA when that system is singular.
.smooth_df <- function(phi, penalty, lambda) .blas_fixed({
  S <- crossprod(phi)
  tryCatch(sum(diag(solve(S + nrow(phi) * lambda * penalty, S))), error = function(e) NA_real_)
})

# The relative eigenvalues of the penalty, the default range of lambda and
# the extreme degrees of freedom of the linear smoother.
.smooth_scales <- function(phi, penalty) {
  d <- .relative_eigen(crossprod(phi), penalty)
  list(d = d, range = .shrinkage_range(d, nrow(phi)), lowest = .null_dim(d),
       highest = .smooth_df(phi, penalty, 0))
}

.no_range <- function(call) {
  .fail("penalty", "a penalty that is not zero on the data's span (lambda would change nothing)",
        "one whose relative eigenvalues are all zero", call)
}

# lambda from `lambda` or from `df` (exactly one of them).
.lambda_or_df <- function(lambda, df, call, scales) {
  if (is.null(df)) {
    if (is.null(lambda)) .fail("lambda", "given (or `df`)", "neither", call)
    return(.lambda(lambda, call))
  }
  if (!is.null(lambda)) .fail("df", "NULL when `lambda` is given (one or the other)", .describe(df), call)
  s <- scales()
  if (is.null(s$range)) .no_range(call)
  highest <- if (is.finite(s$highest)) s$highest else length(s$d)
  target <- .df_target(df, call, s$lowest, highest)
  if (target >= highest - 1e-10) return(0)
  s$lambda_for(target)
}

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
#'   `lambda`, the degrees of freedom `df` and, when `phi` came from
#'   [eval_basis()], the `basis` (so that [predict()][predict.kalvorn_smooth]
#'   can evaluate the curves anywhere). It has `print`, `summary`, `plot`,
#'   `coef`, `fitted`, `residuals` and `predict` methods.
#'   `smooth_loo()`: a list with the reduced fit's `coef`, the predictions
#'   `yhat` at point `ileft` (one per curve) and `ileft`.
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
    s <- .smooth_scales(a$phi, a$penalty)
    s$lambda_for <- function(target)
      .lambda_for_df(function(l) .smooth_df(a$phi, a$penalty, l), target, s$range)
    s
  })
  r <- .native(C_coefest_, a$y, a$phi, a$n, a$k, a$m, lambda, a$penalty,
               coef = rep(NA_real_, a$k * a$n))
  coef <- matrix(r$coef, a$k, a$n, dimnames = list(NULL, colnames(a$y)))
  .nonfinite_warning("smooth_fit", "the coefficients", coef, .smooth_values(a, lambda), "a singular system")
  fitted <- .blas_fixed(a$phi %*% coef)
  structure(list(coef = coef, lambda = lambda, df = .smooth_df(a$phi, a$penalty, lambda),
                 fitted = fitted, residuals = a$y - fitted,
                 basis = a$basis, type = "linear"),
            class = "kalvorn_smooth")
}

#' @rdname smooth_fit
#' @export
smooth_loo <- function(y, phi, penalty, lambda, ileft) {
  call <- sys.call()
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  lambda <- .lambda(lambda, call)
  ileft <- .count(ileft, "ileft", call, min = 1L, max = a$m, why = "a sampling point of `phi`")
  r <- .native(C_yhati_, a$y, a$phi, a$n, a$k, a$m, lambda, a$penalty, ileft,
               coef = rep(NA_real_, a$k * a$n), yhat = rep(NA_real_, a$n))
  coef <- matrix(r$coef, a$k, a$n)
  .nonfinite_warning("smooth_loo", sprintf("the fit without point %d", ileft), c(coef, r$yhat),
                     .smooth_values(a, lambda), "a singular system")
  list(coef = coef, yhat = r$yhat, ileft = ileft)
}

# The criterion at a run of lambda values: one crval_ call for the run.
.smooth_cv_run <- function(y, phi, n, k, m, penalty, lambda) {
  function(idx) {
    .native(C_crval_, y, phi, n, k, m, length(idx), lambda[idx], penalty,
            cv = rep(NA_real_, length(idx)))$cv
  }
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
#'   (`"lambda"`), `values` and `cv`. It has `print` and `plot` methods.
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
  lambda <- .vector(lambda, "lambda", call, min_len = 1L)
  if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
  cv <- .smooth_criterion(a, lambda)
  .nonfinite_warning("smooth_cv", "the criterion", cv, .smooth_values(a, lambda), "a singular system",
                     at = list(lambda = lambda))
  .cv_result("lambda", lambda, cv, "linear smoother")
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
#' With `lower` and `upper` the search runs on that interval (on the linear
#' scale) as the library defines it; a coarse check grid over the interval
#' then tells whether the search missed a lower part of the criterion.
#'
#' No result claims more than the search found: a criterion that is not
#' finite at the result, a result at an end of the grid or of the interval,
#' an iteration limit, or a criterion that keeps falling toward
#' \eqn{\lambda = 0} each give a warning saying so (and, at an end, which way
#' to widen the range), and `converged` is then `FALSE`; when the criterion
#' is smallest at 0 the warning says that no smoothing is preferred and 0 is
#' returned.
#'
#' @inheritParams smooth_fit
#' @param lower,upper interval for \eqn{\lambda}, `0 <= lower < upper`
#'   (`upper` alone searches from 0). By default (both `NULL`) the grid
#'   search described below runs.
#' @param method `"brent"` (golden section combined with parabolic
#'   interpolation) or `"golden"`.
#' @param maxit iteration limit of the search (\eqn{\ge 0}).
#' @param tol relative tolerance of the search (\eqn{\ge 0}). The golden
#'   section stops when \eqn{\lambda \cdot tol > |b - a|}{lambda * tol > |b - a|}
#'   for the bracket \eqn{[a, b]}; Brent's method when the best point is within
#'   about \eqn{2 tol |\lambda|} of the middle of a bracket of about that width.
#' @param grid candidate values of \eqn{\lambda} (at least two, strictly
#'   increasing, \eqn{\ge 0}) instead of the default grid.
#' @return An object of class `"kalvorn_search"` with the chosen `lambda`, the
#'   criterion `cv` there, the degrees of freedom `df` of the fit, `niter`
#'   (golden section: evaluations after the first pair; Brent: criterion
#'   calls, the first pair counting once), `converged`, the `interval` as the
#'   search left it, the `bracket` it was given, the `grid` (a data frame of
#'   the candidate `value`s and their `cv`; with an interval, the check grid),
#'   the grid's local `minima` and the candidate `refined`, the `method`, the
#'   `notes` that were warned about and the `fit` at the chosen value
#'   ([smooth_fit()]). `coef()`, `fitted()`, `residuals()` and `predict()`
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
smooth_search <- function(y, phi, penalty, lower = NULL, upper = NULL, method = "brent",
                          maxit = 50L, tol = 1e-4, grid = NULL) {
  call <- sys.call()
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  mode <- .search_mode(grid, lower, upper, call)
  method <- .choice(method, "method", call, c("brent", "golden"))
  maxit <- .maxit(maxit, "maxit", call)
  tol <- .tol(tol, call)
  scales <- .smooth_scales(a$phi, a$penalty)
  if (is.null(mode$grid) && is.null(mode$interval)) {
    if (is.null(scales$range)) .no_range(call)
    mode$grid <- .default_grid(scales$range)
  }
  crit <- function(values) list(cv = .smooth_criterion(a, values))
  refine <- function(lower, upper) {
    r <- .native(if (method == "golden") C_lamgs_ else C_lambrent_, a$y, a$phi, a$n, a$k,
                 a$m, lower = lower, upper = upper, a$penalty, maxit, tol,
                 notconv = NA_integer_, niter = NA_integer_, lambdaopt = NA_real_,
                 cvopt = NA_real_)
    list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
         interval = c(lower = r$lower, upper = r$upper))
  }
  words <- .search_words("smooth_search", "lambda", "no smoothing")
  s <- if (!is.null(mode$interval)) {
    .interval_search(mode$interval, crit, refine, scales$range, tol, method, maxit, words)
  } else {
    .grid_search(mode$grid, crit, refine, NULL, tol, method, maxit, words)
  }
  .nonfinite_warning("smooth_search", "the criterion at the chosen lambda", s$cv,
                     .smooth_values(a, s$value), "a singular system")
  fit <- smooth_fit(a$y, structure(a$phi, basis = a$basis), a$penalty, s$value)
  .search_result(s, "lambda", method, fit, "linear smoother")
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
#' @param newx points at which to evaluate, inside the range of the fit's
#'   basis (needs a fit whose `phi` came from [eval_basis()]). Without `newx`
#'   and `newphi` the fitted values at the sampling points are returned.
#' @param newphi alternatively, the basis matrix at the new points (for a
#'   linear fit, the matrix of the derivative wanted).
#' @param deriv order of the derivative, from 0 to the basis order - 1
#'   (with `newx`).
#' @param ... unused.
#' @return A matrix, one row per point and one column per curve.
#' @seealso [smooth_fit()], [positive_fit()], [eval_basis()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 25)
#' b <- bspline(seq(0, 1, by = 0.125))
#' fit <- positive_fit(exp(1 + sin(2 * pi * t)), eval_basis(b, t), basis_penalty(b), 1e-4)
#' head(predict(fit, c(0.1, 0.5), deriv = 1))
#' @export
predict.kalvorn_smooth <- function(object, newx = NULL, newphi = NULL, deriv = 0L, ...) {
  call <- sys.call()
  positive <- object$type == "positive"
  if (!is.null(newphi)) {
    if (!is.null(newx)) .fail("newphi", "NULL when `newx` is given (one or the other)",
                              .describe(newphi), call)
    newphi <- .matrix(newphi, "newphi", call, ncol = nrow(object$coef),
                      why_cols = "one per basis function of the fit")
    if (positive && !identical(as.integer(deriv), 0L))
      .fail("deriv", "0 when `newphi` is given for a positive-curve fit (give `newx` for derivatives)",
            .describe(deriv), call)
    eta <- newphi %*% object$coef
    return(if (positive) exp(eta) else eta)
  }
  if (is.null(newx)) {
    if (!identical(as.integer(deriv), 0L))
      .fail("newx", "given for a derivative (deriv > 0)", "NULL", call)
    return(object$fitted)
  }
  if (is.null(object$basis))
    .fail("newphi", "given (the fit's basis matrix did not come from eval_basis())",
          "NULL", call)
  newx <- .points_in(newx, object$basis, "newx", call)
  deriv <- .count(deriv, "deriv", call, min = 0L, max = object$basis$order - 1L,
                  why = "below the order of the fit's basis")
  if (!positive) return(eval_basis(object$basis, newx, deriv = deriv) %*% object$coef)
  # Derivatives of eta, then of f = exp(eta) by the recursion above.
  eta <- lapply(0:deriv, function(j) eval_basis(object$basis, newx, deriv = j) %*% object$coef)
  f <- list(exp(eta[[1L]]))
  for (n in seq_len(deriv)) {
    fn <- 0
    for (j in 0:(n - 1L)) fn <- fn + choose(n - 1L, j) * eta[[j + 2L]] * f[[n - j]]
    f[[n + 1L]] <- fn
  }
  f[[deriv + 1L]]
}
