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
  y <- .curves(y, "y", call, m)
  if (ncol(y) < 1L) .fail("y", "at least one curve (column)", .describe(y), call)
  penalty <- .square(penalty, "penalty", call, k, "square of the basis size ncol(phi)")
  list(y = y, phi = phi, penalty = penalty, m = m, k = k, n = ncol(y), basis = basis)
}

.lambda <- function(lambda, call) .scalar(lambda, "lambda", call, min = 0)

.singular_warning <- function(fun, what) {
  warning(sprintf("%s: singular system: %s", fun, what), call. = FALSE)
}

#' Penalized least-squares smoothing of sampled curves
#'
#' `smooth_fit()` computes, for every curve (column of `y`), the coefficients
#' \eqn{C = (\Phi^T\Phi + m\lambda R)^{-1}\Phi^T Y}{C = (Phi'Phi + m lambda R)^-1 Phi'Y}
#' where `m = nrow(phi)` is the number of sampling points: \eqn{\lambda} is a
#' penalty per sampling point. `smooth_loo()` refits without one sampling
#' point (penalty weight \eqn{(m-1)\lambda}) and predicts every curve there.
#'
#' @param y observed curves, one per column, one row per sampling point (a
#'   vector is one curve).
#' @param phi basis matrix at the sampling points (`m` by `nbasis`), for
#'   example from [eval_basis()].
#' @param penalty `nbasis` by `nbasis` penalty matrix, for example from
#'   [basis_penalty()]; read in full.
#' @param lambda smoothing parameter, \eqn{\ge 0}.
#' @param ileft the sampling point left out, 1 to `m`.
#' @return `smooth_fit()`: an object of class `"kalvorn_smooth"` with `coef`
#'   (`nbasis` by `ncurves`), `fitted` and `residuals` at the sampling points,
#'   `lambda` and, when `phi` came from [eval_basis()], the `basis` (so that
#'   [predict()][predict.kalvorn_smooth] can evaluate the curves anywhere).
#'   `smooth_loo()`: a list with the reduced fit's `coef`, the predictions
#'   `yhat` at point `ileft` (one per curve) and `ileft`.
#'   A singular system gives non-finite coefficients and a warning.
#' @examples
#' t <- seq(0, 1, length.out = 30)
#' y <- cbind(sin(2 * pi * t), cos(2 * pi * t)) + rnorm(60, sd = 0.1)
#' b <- bspline(seq(0, 1, by = 0.1))
#' fit <- smooth_fit(y, eval_basis(b, t), basis_penalty(b), lambda = 1e-4)
#' fit
#' head(predict(fit, seq(0, 1, by = 0.01)))
#' @export
smooth_fit <- function(y, phi, penalty, lambda) {
  call <- sys.call()
  a <- .smooth_inputs(y, phi, penalty, call)
  lambda <- .lambda(lambda, call)
  r <- .native(C_coefest_, a$y, a$phi, a$n, a$k, a$m, lambda, a$penalty,
               coef = rep(NA_real_, a$k * a$n))
  coef <- matrix(r$coef, a$k, a$n, dimnames = list(NULL, colnames(a$y)))
  if (!all(is.finite(coef)))
    .singular_warning("smooth_fit", "the coefficients are not finite")
  fitted <- a$phi %*% coef
  structure(list(coef = coef, lambda = lambda, fitted = fitted, residuals = a$y - fitted,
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
  if (!all(is.finite(coef)))
    .singular_warning("smooth_loo", sprintf("the fit without point %d is not finite", ileft))
  list(coef = coef, yhat = r$yhat, ileft = ileft)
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
#' @export
smooth_cv <- function(y, phi, penalty, lambda) {
  call <- sys.call()
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  lambda <- .vector(lambda, "lambda", call, min_len = 1L)
  if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
  runs <- .chunked(length(lambda), function(idx) {
    .native(C_crval_, a$y, a$phi, a$n, a$k, a$m, length(idx), lambda[idx], a$penalty,
            cv = rep(NA_real_, length(idx)))$cv
  }, label = "smooth_cv: lambda grid")
  cv <- unlist(runs)
  if (!all(is.finite(cv)))
    .singular_warning("smooth_cv", sprintf("the criterion is not finite at lambda = %s",
                                           paste(format(lambda[!is.finite(cv)]), collapse = ", ")))
  .cv_result("lambda", lambda, cv, "linear smoother")
}

#' Choose the smoothing parameter by cross-validation
#'
#' Minimizes the criterion of [smooth_cv()] over \eqn{\lambda} in
#' `[lower, upper]` (on the linear scale) by golden-section search or by
#' Brent's method, and fits at the chosen value.
#'
#' @inheritParams smooth_fit
#' @param lower,upper interval for \eqn{\lambda}, `0 <= lower < upper`.
#' @param method `"brent"` (golden section combined with parabolic
#'   interpolation) or `"golden"`.
#' @param maxit iteration limit of the search (\eqn{\ge 0}).
#' @param tol relative tolerance of the search (\eqn{\ge 0}). The golden
#'   section stops when \eqn{\lambda \cdot tol > |b - a|}{lambda * tol > |b - a|}
#'   for the bracket \eqn{[a, b]}; Brent's method when the best point is within
#'   about \eqn{2 tol |\lambda|} of the middle of a bracket of about that width.
#' @return An object of class `"kalvorn_search"` with the chosen `lambda`, the
#'   criterion `cv` there, `niter` (golden section: evaluations after the
#'   first pair; Brent: criterion calls, the first pair counting once),
#'   `converged`, the `interval` as the search left it, the `method` and the
#'   `fit` at the chosen value ([smooth_fit()]). A search that stops at its
#'   iteration limit warns.
#' @export
smooth_search <- function(y, phi, penalty, lower, upper, method = "brent", maxit = 50L,
                          tol = 1e-4) {
  call <- sys.call()
  a <- .smooth_inputs(y, phi, penalty, call, leave_out = TRUE)
  iv <- .interval(lower, upper, call)
  if (iv[1L] < 0) .fail("lower", "a number >= 0", format(iv[1L]), call)
  method <- .choice(method, "method", call, c("brent", "golden"))
  maxit <- .maxit(maxit, "maxit", call)
  tol <- .tol(tol, call)
  routine <- if (method == "golden") C_lamgs_ else C_lambrent_
  r <- .native(routine, a$y, a$phi, a$n, a$k, a$m, lower = iv[1L], upper = iv[2L],
               a$penalty, maxit, tol, notconv = NA_integer_, niter = NA_integer_,
               lambdaopt = NA_real_, cvopt = NA_real_)
  .search_warning("smooth_search", method, r$notconv, maxit)
  fit <- smooth_fit(a$y, structure(a$phi, basis = a$basis), a$penalty, r$lambdaopt)
  structure(list(parameter = "lambda", lambda = r$lambdaopt, cv = r$cvopt,
                 niter = r$niter, converged = r$notconv == 0L,
                 interval = c(lower = r$lower, upper = r$upper), method = method,
                 fit = fit, family = "linear smoother"),
            class = "kalvorn_search")
}

.search_warning <- function(fun, method, notconv, maxit) {
  if (notconv != 0L) {
    name <- if (method == "golden") "golden-section search" else "Brent search"
    warning(sprintf("%s: the %s stopped at its iteration limit (maxit = %d) before converging; the best point found is returned",
                    fun, name, maxit), call. = FALSE)
  }
}

.cv_result <- function(parameter, values, cv, family, ...) {
  structure(list(parameter = parameter, values = values, cv = cv, family = family, ...),
            class = "kalvorn_cv")
}

#' Evaluate a smooth fit
#'
#' Evaluates the fitted curves of [smooth_fit()] or [positive_fit()] on new
#' points, from the basis the fit was made with, or from a basis matrix given
#' directly.
#'
#' @param object a fit of class `"kalvorn_smooth"`.
#' @param newx points at which to evaluate (needs a fit whose `phi` came from
#'   [eval_basis()]).
#' @param newphi alternatively, the basis matrix at the new points.
#' @param deriv derivative of the linear smoother's curves (0 for the curves).
#' @param ... unused.
#' @return A matrix, one row per point and one column per curve.
#' @export
predict.kalvorn_smooth <- function(object, newx = NULL, newphi = NULL, deriv = 0L, ...) {
  call <- sys.call()
  if (is.null(newphi)) {
    if (is.null(newx)) return(object$fitted)
    if (is.null(object$basis))
      .fail("newphi", "given (the fit's basis matrix did not come from eval_basis())",
            "NULL", call)
    newphi <- eval_basis(object$basis, newx, deriv = deriv)
  } else {
    newphi <- .matrix(newphi, "newphi", call, ncol = nrow(object$coef),
                      why_cols = "one per basis function of the fit")
  }
  eta <- newphi %*% object$coef
  if (object$type == "positive") {
    if (!identical(as.integer(deriv), 0L))
      .fail("deriv", "0 for a positive-curve fit", format(deriv), call)
    eta <- exp(eta)
  }
  eta
}

#' @export
fitted.kalvorn_smooth <- function(object, ...) object$fitted

#' @export
coef.kalvorn_smooth <- function(object, ...) object$coef

#' @export
print.kalvorn_smooth <- function(x, ...) {
  kind <- if (x$type == "positive") "Positive-curve smooth (exp link)" else "Penalized smooth"
  cat(sprintf("%s: %d curve%s, %d basis functions, %d sampling points, lambda = %s\n",
              kind, ncol(x$coef), if (ncol(x$coef) == 1L) "" else "s", nrow(x$coef),
              nrow(x$fitted), format(x$lambda, digits = 6)))
  cat(sprintf("residual sum of squares: %s\n", format(sum(x$residuals^2), digits = 6)))
  if (!is.null(x$status)) {
    tab <- table(factor(x$status, levels = 0:2,
                        labels = c("converged", "singular", "iteration limit")))
    cat("Newton fits: ", paste(sprintf("%d %s", tab, names(tab)), collapse = ", "), "\n",
        sep = "")
  }
  invisible(x)
}

#' @export
print.kalvorn_cv <- function(x, ...) {
  cat(sprintf("Cross-validation criterion of the %s over %d value%s of %s\n", x$family,
              length(x$values), if (length(x$values) == 1L) "" else "s", x$parameter))
  cv <- as.matrix(x$cv)
  df <- data.frame(x$values, cv, check.names = FALSE)
  names(df) <- c(x$parameter, if (ncol(cv) == 1L) "cv" else paste0("cv[set ", seq_len(ncol(cv)), "]"))
  print(df, row.names = FALSE, digits = 6)
  best <- which.min(cv[, 1L])
  if (length(best))
    cat(sprintf("smallest: %s = %s\n", x$parameter, format(x$values[best], digits = 6)))
  invisible(x)
}

#' Plot a cross-validation curve
#'
#' @param x a criterion of class `"kalvorn_cv"`.
#' @param log which axes to draw on a log scale (as for [plot.default()]).
#' @param ... further graphical parameters.
#' @return `x`, invisibly.
#' @export
plot.kalvorn_cv <- function(x, log = "", ...) {
  cv <- as.matrix(x$cv)
  graphics::matplot(x$values, cv, type = "b", pch = 19, lty = 1, log = log,
                    xlab = x$parameter, ylab = "cross-validation criterion", ...)
  invisible(x)
}

#' @export
print.kalvorn_search <- function(x, ...) {
  name <- if (x$method == "golden") "golden-section search" else "Brent's method"
  cat(sprintf("Choice of %s for the %s by %s\n", x$parameter, x$family, name))
  cat(sprintf("  %s = %s", x$parameter, format(x[[x$parameter]], digits = 8)))
  if (!is.null(x$cv) && !is.na(x$cv)) cat(sprintf(", criterion = %s", format(x$cv, digits = 8)))
  cat("\n")
  cat(sprintf("  %s%s; final interval [%s, %s]\n",
              if (x$converged) "converged" else "NOT converged (iteration limit)",
              if (is.null(x$niter)) "" else sprintf(" after %d iterations", x$niter),
              format(x$interval[1L], digits = 6), format(x$interval[2L], digits = 6)))
  invisible(x)
}
