# The positive-curve smoother: each curve is modelled as exp(phi c), and c
# minimizes lambda * sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2,
# solved per curve by Newton's method with the exact Hessian. Its fits are
# the class kalvorn_positive, a kalvorn_smooth with the Newton fits' status.

#' Settings of the positive-curve Newton fits
#'
#' The options of the Newton iteration every positive-curve fit, leave-out
#' fit and criterion runs ([positive_fit()], [positive_loo()],
#' [positive_cv()], [positive_search()]), in the way of [stats::nls.control()].
#'
#' @param step step rule along each Newton correction: `"brent"` (Brent's
#'   method on \[-4, 4\]) or `"grid"` (the fixed grid of 22 signed
#'   multipliers); `"b"` and `"g"` are accepted.
#' @param tol convergence tolerance: the iteration stops when
#'   \eqn{\|d\| / (\|c\| + 1)}{||d|| / (||c|| + 1)} < `tol` for the Newton
#'   correction \eqn{d}.
#' @param maxit iteration limit: at most `maxit + 1` Newton steps per curve.
#' @return A list of class `"kalvorn_control"` with the checked settings.
#' @seealso [search_control()] for the search over \eqn{\lambda}.
#' @examples
#' positive_control(step = "grid", maxit = 100)
#' @export
positive_control <- function(step = "brent", tol = 1e-8, maxit = 50L) {
  call <- sys.call()
  structure(list(step = .choice(step, "step", call, c("brent", "grid")),
                 tol = .scalar(tol, "tol", call, min = 0),
                 maxit = .count(maxit, "maxit", call, min = 0L)),
            class = c("kalvorn_positive_control", "kalvorn_control"))
}

# The step rule as the routines read it: the address of one byte, "g" for
# the grid rule and "b" (any other letter) for Brent's rule.
.step_letter <- function(control) charToRaw(if (control$step == "grid") "g" else "b")

.penfact <- function(penfact, penalty, k, call, arg = "penfact", parg = "penalty") {
  if (is.null(penfact)) return(penalty_factors(penalty))
  penfact <- .matrix(penfact, arg, call, nrow = k + 1L,
                     why_rows = "the weights in row 1 above one row per basis function")
  u <- penfact[-1L, , drop = FALSE]
  rebuilt <- u %*% (penfact[1L, ] * t(u))
  .finite_product(rebuilt, structure(list(penfact), names = arg), call, "the sum of w_j u_j u_j'")
  scale <- max(1, max(abs(penalty)))
  if (max(abs(rebuilt - penalty)) > 1e-8 * scale)
    .fail(arg, sprintf("the factored form of `%s` (sum of w_j u_j u_j' equal to it)", parg),
          sprintf("components that differ from it by up to %s",
                  format(max(abs(rebuilt - penalty)), digits = 3)), call)
  penfact
}

# Every curve the Newton iteration starts on must have a positive mean: the
# starting coefficients are the log of that mean. With points left out, the
# mean of the remaining points counts.
.positive_means <- function(y, call, leftout = NULL) {
  if (is.null(leftout)) {
    means <- colMeans(y)
    bad <- which(!(means > 0))
    if (length(bad))
      .fail("y", "curves with a positive mean (the fit starts from the log of each curve's mean)",
            sprintf("curve %d with mean %s", bad[1L], format(means[bad[1L]], digits = 4)), call)
    return(invisible(NULL))
  }
  sums <- colSums(y)
  m <- nrow(y)
  for (t in unique(leftout)) {
    means <- (sums - y[t, ]) / (m - 1)
    bad <- which(!(means > 0))
    if (length(bad))
      .fail("y", "curves with a positive mean over the points kept when one is left out",
            sprintf("curve %d with mean %s without point %d", bad[1L],
                    format(means[bad[1L]], digits = 4), t), call)
  }
  invisible(NULL)
}

# The linear smoother's checks, then the factored penalty.
.positive_inputs <- function(y, phi, penalty, penfact, call, leave_out = FALSE) {
  inputs <- .smooth_inputs(y, phi, penalty, call, leave_out)
  inputs$penfact <- .penfact(penfact, inputs$penalty, inputs$k, call)
  inputs$q <- ncol(inputs$penfact)
  inputs
}

# Newton fits of a run of curves: one nlcoefest_ call for the columns idx.
.positive_fit_run <- function(y, phi, k, q, m, lambda, penalty, penfact, tol, maxit, letter) {
  function(idx) .nlcoefest(y[, idx, drop = FALSE], phi, length(idx), k, q, m, lambda, penalty,
                           penfact, tol, maxit, letter)
}

.positive_newton <- function(a, lambda, control) {
  runs <- .chunked(a$n, .positive_fit_run(a$y, a$phi, a$k, a$q, a$m, lambda, a$penalty,
                                          a$penfact, control$tol, control$maxit,
                                          .step_letter(control)),
                   label = "Newton fits of the positive curves", min_run = .positive_fit_min_run)
  list(status = unlist(lapply(runs, `[[`, "status"), use.names = FALSE),
       coef = unlist(lapply(runs, `[[`, "coef"), use.names = FALSE))
}

# Degrees of freedom of a positive-curve fit, per curve, from the
# Gauss-Newton linearization at the converged coefficients: with
# mu = exp(phi c) and J = diag(mu) phi the Jacobian of the fitted values,
# df = tr(J (J'J + lambda R)^-1 J'), the degrees of freedom of the weighted
# linear smoother that one more Newton step would be. NA for a curve whose
# fit did not converge.
.positive_df <- function(phi, penalty, coef, status, lambda) .blas_fixed({
  vapply(seq_len(ncol(coef)), function(j) {
    if (status[j] != 0L || !all(is.finite(coef[, j]))) return(NA_real_)
    J <- drop(exp(phi %*% coef[, j])) * phi
    S <- crossprod(J)
    tryCatch(sum(diag(solve(S + lambda * penalty, S))), error = function(e) NA_real_)
  }, 0)
})

# The default range of lambda for positive curves: as for the linear
# smoother, with the data's cross-product weighted by the squared curve
# values (the mean over curves at each point), the weights the Gauss-Newton
# matrix J'J has near a fit; lambda is not scaled by the number of points.
# Points where every curve is 0 weigh nothing: the directions only they
# would determine are unseen, as for the linear smoother.
.positive_scales <- function(a, call = NULL) {
  w <- rowMeans(a$y^2)
  .finite_product(w, list(y = a$y), call, "the mean of its squares at each point")
  S <- .blas_fixed(crossprod(a$phi * sqrt(w)))
  .finite_product(S, list(phi = a$phi, y = a$y), call, "the weighted cross-product Phi'W Phi")
  rel <- .relative_eigen(S, a$penalty)
  range <- .shrinkage_range(rel, 1)
  full <- is.null(rel) || rel$unseen == 0L
  list(d = rel$d, range = range, lowest = .null_dim(rel),
       highest = if (full) a$k else .seen_dim(rel),
       notes = if (!full) .note_unseen(a$k, rel$unseen, rel$blind, range))
}

# The fit at lambda of checked inputs.
.positive_fit_at <- function(a, lambda, control, call) {
  r <- .positive_newton(a, lambda, control)
  .nonfinite_warning("positive_fit", "the coefficients", r$coef, list(y = a$y, phi = a$phi, penalty = a$penalty, lambda = lambda),
                     .exp_cause, skip = rep(r$status != 0L, each = a$k))
  .status_warning("positive_fit", r$status, labels = colnames(a$y))
  coef <- matrix(r$coef, a$k, a$n, dimnames = list(NULL, colnames(a$y)))
  fitted <- exp(.blas_fixed(a$phi %*% coef))
  df <- .positive_df(a$phi, a$penalty, coef, r$status, lambda)
  names(df) <- colnames(a$y)
  .df_warning("positive_fit", df, r$status, lambda, colnames(a$y))
  new_kalvorn_positive(coef, fitted, a$y - fitted, lambda, df, a$basis, a$points, call,
                       r$status, colnames(a$y), control, phi = a$phi, penalty = a$penalty)
}

# ---- The positive-fit class ---------------------------------------------------------

# A positive-curve smooth: a smooth fit (new_kalvorn_smooth()) with the
# Newton fits' status per curve, the failed curves by name and the control.
new_kalvorn_positive <- function(coef, fitted, residuals, lambda, df, basis, points, call,
                                 status, names, control, ...) {
  new_kalvorn_smooth(coef, fitted, residuals, lambda, df, basis, points, call, status = status,
                     failed = .failed_curves(status, names), control = control, ...,
                     subclass = "kalvorn_positive")
}

#' @export
print.kalvorn_positive <- function(x, ...) {
  .unused(list(...), sys.call())
  .print_smooth(x, "Positive-curve smooth (exp link)")
  tab <- table(factor(x$status, levels = 0:2,
                      labels = c("converged", "singular", "iteration limit")))
  cat("  Newton fits: ", paste(sprintf("%d %s", tab, names(tab)), collapse = ", "), "\n",
      sep = "")
  if (NROW(x$failed)) {
    shown <- x$failed[seq_len(min(10L, nrow(x$failed))), , drop = FALSE]
    cat(sprintf("  failed: %s%s\n",
                paste(sprintf("%s (%s)", shown$curve, shown$status), collapse = ", "),
                if (nrow(x$failed) > 10L) ", ..." else ""))
  }
  invisible(x)
}

#' @export
summary.kalvorn_positive <- function(object, ...) {
  out <- NextMethod()
  out$kind <- "Positive-curve smooth (exp link)"
  out$failed <- object$failed
  out
}

.posterior.kalvorn_positive <- function(object, form = "bayesian", sigma = "pooled", call = NULL) {
  .fit_system(object, call)
  y <- as.matrix(object$fitted + object$residuals)
  .blas_fixed(.positive_posterior(y, object$phi, object$penalty, object$lambda, object$coef,
                                  object$status, sigma, form, .fun_name(call), call))
}

#' @rdname predict.kalvorn_smooth
#' @export
predict.kalvorn_positive <- function(object, newdata = NULL, newphi = NULL, deriv = 0L,
                                     se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                                     level = 0.95, type = c("pointwise", "simultaneous"),
                                     nsim = 10000L, seed = NULL, ...) {
  call <- sys.call()
  if (!is.null(newphi) && !identical(as.integer(deriv), 0L))
    .fail("deriv", "0 when `newphi` is given for a positive-curve fit (give `newdata` for derivatives)",
          .describe(deriv), call)
  if (!is.null(newphi) && !is.null(attr(newphi, "deriv")) && attr(newphi, "deriv") > 0L)
    .fail("newphi", "a basis matrix of values (deriv = 0): a positive curve's derivatives follow from exp(phi c) by the chain rule; give `newdata` and `deriv`",
          sprintf("one of derivatives of order %d", attr(newphi, "deriv")), call)
  p <- .prediction_points(object, .newdata(newdata, list(...), call), newphi, deriv, call)
  opts <- .band_options(se.fit, interval, level, type, nsim, seed, call)
  d <- if (is.null(p$deriv)) 0L else p$deriv
  if (opts$wanted) {
    if (d > 0L && opts$interval == "prediction")
      .fail("interval", "\"none\" or \"confidence\" for a derivative (a new observation is of the curve itself)",
            .describe(opts$interval), call)
    post <- .posterior(object, call = call)
    Xs <- if (p$at_data) list(object$phi) else if (!is.null(p$newphi)) list(p$newphi) else
      lapply(0:d, function(j) eval_basis(object$basis, p$newdata, deriv = j))
    b <- .blas_fixed(.positive_band(post, Xs, d, opts$level, opts$type, opts$nsim, opts$seed, call))
    if (opts$interval == "prediction") b <- .prediction_interval(b, post)
    return(.band_value(b, post, opts))
  }
  if (p$at_data) return(object$fitted)
  if (!is.null(p$newphi)) return(exp(p$newphi %*% object$coef))
  # Derivatives of eta, then of f = exp(eta) by the recursion of the help page.
  .exp_derivative(lapply(0:d, function(j) eval_basis(object$basis, p$newdata, deriv = j) %*% object$coef), d)
}

# ---- Fit, leave-out, criterion, search ------------------------------------------------

#' Smoothing positive curves
#'
#' Each curve (column of `y`) is modelled as \eqn{\exp(\Phi c)}{exp(phi c)},
#' positive everywhere, and `c` minimizes
#' \deqn{S(c) = \lambda \sum_j w_j (u_j^T c)^2 + \sum_i (y_i - \exp(\phi_i^T c))^2}{S(c) = lambda sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2}
#' by Newton's method with the exact Hessian, from the constant curve at each
#' curve's mean. The step along each Newton correction is chosen from a fixed
#' grid of 22 signed multipliers (`step = "grid"`) or by Brent's method on
#' \[-4, 4\] (`step = "brent"`). Unlike [smooth_fit()], \eqn{\lambda} is not
#' multiplied by the number of points. `positive_fit_padded()` fits one curve
#' after repeating its first and its last observation (its `phi` has a row for
#' each of the `length(y) + 2` positions).
#'
#' @param y positive curves, one per column, one row per sampling point (a
#'   vector is one curve), or curves on their own points made by
#'   [curves()]; every curve needs a positive mean.
#' @param phi basis matrix at the sampling points; for curves made by
#'   [curves()], the basis itself.
#' @param weights must be `NULL`: the objective has no observation weights
#'   in the library, and scaling rows by \eqn{\sqrt w}{sqrt(w)}, which
#'   weights the linear smoother exactly, does not weight it through the
#'   exp link.
#' @param penalty penalty matrix \eqn{R}, used for the Hessian.
#' @param lambda smoothing parameter, \eqn{\ge 0}.
#' @param penfact factored penalty (`nbasis + 1` by `q`: weights in row 1,
#'   components below), used for the objective and the gradient; by default
#'   [penalty_factors()] of `penalty`. Must agree with `penalty`.
#' @param control the settings of the Newton fits, from [positive_control()]
#'   (`step`, `tol`, `maxit`).
#' @param df alternatively, the degrees of freedom of the fit (their mean
#'   over the curves, see Details): more than the penalty's null-space
#'   dimension and at most the number of basis functions.
#' @details The degrees of freedom of a positive-curve fit come from the
#'   Gauss-Newton linearization at the converged coefficients \eqn{c}: with
#'   \eqn{\mu = \exp(\Phi c)}{mu = exp(phi c)} and
#'   \eqn{J = diag(\mu)\Phi}{J = diag(mu) phi} the Jacobian of the fitted
#'   values, \eqn{df = tr(J(J^TJ + \lambda R)^{-1}J^T)}{df = tr(J (J'J + lambda R)^-1 J')},
#'   the degrees of freedom of the weighted linear smoother that one more
#'   Newton step would be. They are reported per curve (`NA` for a curve
#'   whose fit did not converge); with `df =` the \eqn{\lambda} is found whose
#'   fit has that mean over the converged curves.
#' @section Curves on their own points:
#'   As for [smooth_fit()], curves made by [curves()] go to the library in
#'   groups that share their sampling points, each with its own rows of the
#'   basis. A shared \eqn{\lambda} is the library's \eqn{\lambda} in every
#'   group; since this objective does not multiply \eqn{\lambda} by the
#'   number of points, it is the same penalty per curve whatever its number
#'   of points. The criterion of [positive_cv()] and [positive_search()] is
#'   the one mean, over all the curves that entered it (those whose left-out
#'   fits all converged), of each curve's mean squared leave-one-out error;
#'   every point of each curve is left out in turn. Short curves are treated
#'   as for [smooth_fit()]; `fitted` and `residuals` are curves.
#' @return `positive_fit()`: an object of class `"kalvorn_positive"` (a
#'   `"kalvorn_smooth"` whose fitted curves are \eqn{\exp(\Phi c)}{exp(phi c)})
#'   with `coef`, `status` (per curve: 0 converged, 1 singular Newton system,
#'   2 iteration limit), `failed` (a data frame of the curves that did not
#'   converge, by column name or index, and their status), `fitted`
#'   (\eqn{\exp(\Phi c)}{exp(phi c)} at the sampling points), `residuals`,
#'   `lambda`, `df` (per curve), the `control` used, the `basis`, the
#'   sampling `points` and the `call`.
#'   A curve whose first Newton system is singular has `NA` coefficients.
#'   `positive_fit_padded()`: a list with `coef` and `status`. A fit that did
#'   not converge warns, saying which curves and why.
#' @seealso [positive_search()] to choose \eqn{\lambda}, [positive_cv()],
#'   [predict.kalvorn_smooth()] (values and derivatives), [smooth_fit()],
#'   [penalty_factors()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 25)
#' y <- exp(1 + sin(2 * pi * t)) * exp(rnorm(25, sd = 0.05))
#' b <- bspline(seq(0, 1, by = 0.125))
#' fit <- positive_fit(y, eval_basis(b, t), basis_penalty(b), lambda = 1e-4)
#' fit
#' # One curve with its end values repeated: phi has a row per padded position.
#' tp <- c(0, t, 1)
#' positive_fit_padded(y, eval_basis(b, tp), basis_penalty(b), lambda = 1e-4)$status
#' positive_fit(y, eval_basis(b, t), basis_penalty(b), df = 5)$lambda
#' # All 50 ChickWeight chicks, weighed 2 to 12 times: one lambda.
#' cw <- curves(ChickWeight, weight ~ Time | Chick)
#' bc <- bspline(c(0, 3, 6, 9, 12, 15, 18, 21))
#' fc <- positive_fit(cw, bc, basis_penalty(bc), lambda = 1)
#' fc
#' @export
positive_fit <- function(y, phi, penalty, lambda = NULL, df = NULL, penfact = NULL,
                         control = positive_control(), weights = NULL) {
  call <- sys.call()
  control <- .control(control, positive_control, "control", call)
  if (.grouped_call(y, phi, weights)) {
    d <- .positive_groups(y, phi, penalty, penfact, weights, call)
    .positive_curve_means(d, call)
    lambda <- .lambda_or_df(lambda, df, call, function() .positive_group_scales(d, control))
    return(.positive_group_fit(d, lambda, control, match.call(), "positive_fit"))
  }
  a <- .positive_inputs(y, phi, penalty, penfact, call)
  .positive_means(a$y, call)
  lambda <- .lambda_or_df(lambda, df, call, function() {
    s <- .positive_scales(a, call)
    s$lambda_for <- function(target) {
      dfun <- function(l) {
        r <- .positive_newton(a, l, control)
        mean(.positive_df(a$phi, a$penalty, matrix(r$coef, a$k, a$n), r$status, l),
             na.rm = TRUE)
      }
      .lambda_for_df(dfun, target, s$range)
    }
    s
  })
  .positive_lambda_digits(lambda, a$y, a$phi, a$penalty, call)
  .positive_fit_at(a, lambda, control, match.call())
}

#' @rdname positive_fit
#' @export
positive_fit_padded <- function(y, phi, penalty, lambda, penfact = NULL,
                                control = positive_control()) {
  call <- sys.call()
  control <- .control(control, positive_control, "control", call)
  y <- .vector(y, "y", call, min_len = 1L)
  n <- length(y)
  phi <- .matrix(phi, "phi", call, nrow = n + 2L, min_cols = 1L,
                 why_rows = "one per position of the padded curve, length(y) + 2")
  k <- ncol(phi)
  penalty <- .square(penalty, "penalty", call, k, "square of the basis size ncol(phi)")
  penfact <- .penfact(penfact, penalty, k, call)
  lambda <- .lambda(lambda, call)
  .positive_means(matrix(c(y[1L], y, y[n])), call)
  r <- .nlcoefestaug(y, phi, k, ncol(penfact), n, lambda, penalty, penfact, control$tol,
                     control$maxit, .step_letter(control))
  .status_warning("positive_fit_padded", r$status)
  list(coef = r$coef, status = r$status)
}

#' Leave-out prediction and cross-validation of the positive-curve smoother
#'
#' `positive_loo()` fits every curve without sampling point `ileft` and
#' predicts it there, \eqn{\exp(\phi_t^T c)}{exp(phi_t'c)}. `positive_cv()`
#' does this for every point of `leftout` and every smoothing parameter, and
#' returns for each \eqn{\lambda} the mean over curves of each curve's mean
#' squared prediction error at the left-out points; only curves whose fits
#' all converged count. Several candidate bases can be compared at once by
#' giving lists of basis matrices and penalties.
#'
#' @inheritParams positive_fit
#' @param ileft the sampling point left out, 1 to `nrow(phi)`.
#' @param lambda `positive_cv()`: a vector of smoothing parameters.
#' @param phi,penalty,penfact `positive_cv()`: a basis matrix, its penalty and
#'   (optionally) its factored form, or lists of them for several candidate
#'   bases on the same sampling points.
#' @param leftout the sampling points left out in turn (default: all).
#' @return `positive_loo()`: a leave-out fit of class `"kalvorn_loo"` as for
#'   [smooth_loo()] (without coefficients, which the library does not return):
#'   the predictions `yhat`, their squared errors `error`, the fits' `status`,
#'   `left_out` and the `call`. `positive_cv()`: an object of class
#'   `"kalvorn_cv"` with `values` (the \eqn{\lambda}), `cv` (a vector, or a
#'   matrix with one column per candidate basis), `status` (left-out point x
#'   curve x \eqn{\lambda} x basis), `curves` (the number of curves behind
#'   each value) and the `call`. Fits that did not converge warn; `cv` is
#'   `NaN` when no curve has all its fits converged.
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 15)
#' y <- exp(outer(sin(2 * pi * t), c(1, 0.5)) + 2) * exp(rnorm(30, sd = 0.05))
#' b <- bspline(seq(0, 1, by = 0.25))
#' phi <- eval_basis(b, t)
#' R <- basis_penalty(b)
#' positive_loo(y, phi, R, lambda = 1e-3, ileft = 8)$yhat  # day 8 predicted
#' y[8, ]
#' positive_cv(y, phi, R, lambda = 10^(-4:0))
#' @export
positive_loo <- function(y, phi, penalty, lambda, ileft, penfact = NULL,
                         control = positive_control()) {
  call <- sys.call()
  control <- .control(control, positive_control, "control", call)
  .loo_matrix_only(y, call, "positive_cv")
  a <- .positive_inputs(y, phi, penalty, penfact, call, leave_out = TRUE)
  lambda <- .lambda(lambda, call)
  ileft <- .count(ileft, "ileft", call, min = 1L, max = a$m, why = "a sampling point of `phi`")
  .positive_means(a$y, call, leftout = ileft)
  r <- .nlyhati(a$y, a$phi, a$n, a$k, a$q, a$m, lambda, a$penalty, ileft, a$penfact,
                control$tol, control$maxit, .step_letter(control))
  .status_warning("positive_loo", r$status, sprintf(" without point %d", ileft))
  .nonfinite_warning("positive_loo", "the predictions", r$yhat, list(y = a$y, phi = a$phi, penalty = a$penalty, lambda = lambda),
                     .exp_cause, skip = r$status != 0L)
  new_kalvorn_loo(NULL, r$yhat, (r$yhat - a$y[ileft, ])^2, r$status, ileft,
                  "positive-curve smoother", match.call(), lambda = lambda,
                  left_out_text = sprintf("point %d", ileft))
}

# The criterion at a run of lambda values: one nlcrval_ call for the run,
# every candidate basis at once.
.positive_cv_run <- function(y, sets, lambda, control, leftout) {
  function(idx) {
    n <- ncol(y)
    nl <- length(idx)
    nb <- sets$nsets
    r <- .nlcrval(y, sets$phis, n, sets$nbases, sets$ncomps, nrow(y), nb, sets$maxbasis,
                  lambda[idx], sets$penalties, sets$penfacts, control$tol, control$maxit,
                  .step_letter(control), leftout)
    list(cv = matrix(r$cv, nl, nb), status = array(r$status, c(length(leftout), n, nl, nb)))
  }
}

.positive_criterion <- function(y, sets, lambda, control, leftout) {
  runs <- .chunked(length(lambda), .positive_cv_run(y, sets, lambda, control, leftout),
                   label = "criterion of the positive-curve smoother")
  nb <- sets$nsets
  cv <- do.call(rbind, unname(lapply(runs, `[[`, "cv")))
  status <- array(NA_integer_, c(length(leftout), ncol(y), length(lambda), nb))
  at <- 0L
  for (run in runs) {
    nl <- dim(run$status)[3L]
    status[, , at + seq_len(nl), ] <- run$status
    at <- at + nl
  }
  curves <- apply(status == 0L, c(3L, 4L), function(ok) sum(colSums(!ok) == 0L))
  list(cv = cv, status = status, curves = matrix(curves, length(lambda), nb))
}

#' @rdname positive_loo
#' @export
positive_cv <- function(y, phi, penalty, lambda, leftout = NULL, penfact = NULL,
                        control = positive_control(), weights = NULL) {
  call <- sys.call()
  control <- .control(control, positive_control, "control", call)
  if (.grouped_call(y, phi, weights)) {
    d <- .positive_groups(y, phi, penalty, penfact, weights, call)
    .all_points(leftout, call)
    lambda <- .vector(lambda, "lambda", call, min_len = 1L)
    if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
    .positive_curve_means(d, call, leave_out = TRUE)
    .short_curves_warning("positive_cv", d$x$names[d$short], d$need)
    r <- .positive_group_cv(d, lambda, control, call)
    if (any(r$failed > 0L))
      warning(sprintf("positive_cv: positive-curve fit not converged: %d left-out Newton fits failed, at lambda = %s; a curve with such a fit is left out of the criterion at that lambda",
                      sum(r$failed), paste(format(lambda[r$failed > 0L], digits = 4), collapse = ", ")),
              call. = FALSE)
    return(new_kalvorn_cv("lambda", lambda, r$cv, "positive-curve smoother", match.call(),
                          curves = r$curves, short = d$x$names[d$short]))
  }
  sets <- .candidate_sets(phi, penalty, penfact, call)
  m <- sets$m
  y <- .curves(y, "y", call, m)
  .square_range(y, "y", call)
  if (ncol(y) < 1L) .fail("y", "at least one curve (column)", .describe(y), call)
  lambda <- .vector(lambda, "lambda", call, min_len = 1L)
  if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
  leftout <- .leftout(leftout, m, call)
  .positive_means(y, call, leftout = leftout)
  nb <- sets$nsets
  .size(c(length(leftout), ncol(y), length(lambda), nb), c("leftout", "y", "lambda", "phi"), call,
        "the fit statuses (left-out points x curves x lambda values x bases)")
  r <- .positive_criterion(y, sets, lambda, control, leftout)
  status <- r$status
  dimnames(status) <- list(leftout = leftout, curve = NULL, lambda = NULL, set = NULL)
  .criterion_status_warning("positive_cv", status, lambda)
  if (any(is.nan(r$cv)))
    warning("positive_cv: no curve had all its fits converged at some lambda; the criterion is NaN there",
            call. = FALSE)
  new_kalvorn_cv("lambda", lambda, if (nb == 1L) drop(r$cv) else r$cv, "positive-curve smoother",
                 match.call(), status = status, curves = if (nb == 1L) drop(r$curves) else r$curves)
}

.leftout <- function(leftout, m, call) {
  if (is.null(leftout)) return(seq_len(m))
  .indices(leftout, "leftout", call, min = 1L, max = m, why = "sampling points of `phi`")
}

# One or several candidate bases, packed as the criterion takes them: slices
# of common leading extent K = the largest basis size or component count,
# zero beyond each set's own extents.
.candidate_sets <- function(phi, penalty, penfact, call) {
  as_list <- function(x) if (is.list(x) && !is.data.frame(x)) x else list(x)
  phis <- as_list(phi)
  pens <- as_list(penalty)
  nb <- length(phis)
  if (nb < 1L) .fail("phi", "a basis matrix or a non-empty list of them", .describe(phi), call)
  if (length(pens) != nb)
    .fail("penalty", sprintf("a list of %d penalty matrices, one per basis in `phi`", nb),
          .describe(penalty), call)
  facts <- if (is.null(penfact)) vector("list", nb) else as_list(penfact)
  if (length(facts) != nb)
    .fail("penfact", sprintf("a list of %d factored penalties, one per basis in `phi`", nb),
          .describe(penfact), call)
  label <- function(arg, b) if (nb == 1L) arg else sprintf("%s[[%d]]", arg, b)
  m <- NULL
  for (b in seq_len(nb)) {
    phis[[b]] <- .basis_matrix(phis[[b]], label("phi", b), call, min_rows = 2L,
                               why_min = "a sampling point is left out")
    if (is.null(m)) m <- nrow(phis[[b]])
    if (nrow(phis[[b]]) != m)
      .fail(label("phi", b), sprintf("a matrix with %d rows (the sampling points of the first basis)", m),
            .describe(phis[[b]]), call)
    k <- ncol(phis[[b]])
    pens[[b]] <- .square(pens[[b]], label("penalty", b), call, k,
                         "square of the basis size ncol(phi)")
    facts[[b]] <- .penfact(facts[[b]], pens[[b]], k, call, label("penfact", b),
                           label("penalty", b))
  }
  nbases <- vapply(phis, ncol, 1L)
  ncomps <- vapply(facts, ncol, 1L)
  K <- max(nbases, ncomps)
  .size(c(max(m, K + 1L), K, nb), c("phi", "penalty"), call,
        "the packed bases (max(nrow(phi), K + 1) x K x bases, K the largest basis)")
  phi_arr <- array(0, c(m, K, nb))
  pen_arr <- array(0, c(K, K, nb))
  fact_arr <- array(0, c(K + 1L, K, nb))
  for (b in seq_len(nb)) {
    k <- nbases[b]
    q <- ncomps[b]
    phi_arr[, seq_len(k), b] <- phis[[b]]
    pen_arr[seq_len(k), seq_len(k), b] <- pens[[b]]
    fact_arr[seq_len(k + 1L), seq_len(q), b] <- facts[[b]]
  }
  list(m = m, nsets = nb, nbases = as.integer(nbases), ncomps = as.integer(ncomps),
       maxbasis = as.integer(K), phis = phi_arr, penalties = pen_arr, penfacts = fact_arr)
}

#' Choose the smoothing parameter of the positive-curve smoother
#'
#' Minimizes the criterion of [positive_cv()] (one basis) over \eqn{\lambda},
#' then fits at the chosen value with [positive_fit()].
#'
#' Called with the data alone, the search evaluates the criterion on a grid
#' of candidates, \eqn{\lambda = 0} and powers of 10 four to a decade, and
#' refines the best one by Brent's method (or the golden section) between its
#' grid neighbours, as [smooth_search()] does. The grid follows from the
#' degrees of freedom of the linearized fit (see [positive_fit()]): with
#' \eqn{d_j} the eigenvalues of the penalty relative to
#' \eqn{\Phi^T W \Phi}{phi' W phi}, \eqn{W} the mean over curves of the
#' squared observations at each point (the weights \eqn{\mu^2} of a fit that
#' follows the data), it runs from \eqn{0.01/\max d_j}{0.01 / max d_j} to
#' \eqn{100/\min_{d_j>0} d_j}{100 / min d_j > 0}.
#'
#' The criterion is a mean over the curves whose left-out fits all
#' converged, so each of its values carries the number of curves behind it
#' (`curves` in the grid). A value stays comparable with the best-supported
#' ones while at most 10\% of their curves drop out of it, so that a few
#' failed left-out fits among many curves neither move the choice away from
#' the criterion's minimum nor overturn the refinement; the chosen value's
#' number of curves is then stated in `remarks`. Values resting on fewer
#' curves than that are not compared, and a warning says when the overall
#' smallest value rests on too few. Points where every curve is 0 weigh
#' nothing in the range's weights; directions of the basis only they would
#' determine are treated as unseen, as in [smooth_search()]. The other
#' outcomes are reported as for [smooth_search()].
#'
#' @inheritParams positive_fit
#' @inheritParams smooth_search
#' @param leftout the sampling points left out in turn (default: all).
#' @return An object of class `"kalvorn_search"` as for [smooth_search()],
#'   with the fields of the fit from [positive_fit()] (its `df` per curve and
#'   its `failed` curves), `curves`, the number of curves behind the criterion at
#'   the chosen value, and the number of curves behind every grid value in
#'   `grid$curves`.
#' @seealso [positive_cv()], [positive_fit()], [smooth_search()],
#'   [plot.kalvorn_search()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' y <- exp(1 + sin(2 * pi * t)) * exp(rnorm(30, sd = 0.2))
#' b <- bspline(seq(0, 1, by = 0.1))
#' positive_search(y, eval_basis(b, t), basis_penalty(b))
#' # Theophylline concentrations, each subject at its own times: one lambda
#' # for the twelve subjects by the default search.
#' th <- curves(Theoph, conc ~ Time | Subject)
#' bt <- bspline(c(0, 0.5, 1, 2, 4, 8, 12, 16, 20, 25))
#' st <- positive_search(th, bt, basis_penalty(bt))
#' st
#' plot(st, which = "fit", curves = 1:4)
#' @export
positive_search <- function(y, phi, penalty, lower = NULL, upper = NULL, grid = NULL,
                            leftout = NULL, penfact = NULL, search = search_control(),
                            control = positive_control(), weights = NULL) {
  call <- sys.call()
  control <- .control(control, positive_control, "control", call)
  if (.grouped_call(y, phi, weights)) {
    d <- .positive_groups(y, phi, penalty, penfact, weights, call)
    .all_points(leftout, call)
    mode <- .search_mode(grid, lower, upper, call)
    tuning <- .control(search, search_control, "search", call)
    .positive_curve_means(d, call, leave_out = TRUE)
    return(.positive_group_search(d, mode, tuning, control, call, match.call()))
  }
  a <- .positive_inputs(y, phi, penalty, penfact, call, leave_out = TRUE)
  .square_range(a$y, "y", call)
  mode <- .search_mode(grid, lower, upper, call)
  leftout <- .leftout(leftout, a$m, call)
  tuning <- .control(search, search_control, "search", call)
  .positive_means(a$y, call)
  .positive_means(a$y, call, leftout = leftout)
  sets <- list(m = a$m, nsets = 1L, nbases = a$k, ncomps = a$q, maxbasis = a$k, phis = a$phi,
               penalties = a$penalty, penfacts = a$penfact)
  crit <- function(values) {
    r <- .positive_criterion(a$y, sets, values, control, leftout)
    list(cv = drop(r$cv), support = drop(r$curves))
  }
  mc <- match.call()
  scales <- .positive_scales(a, call)
  problem <- .tuning(
    "positive_search", "positive-curve smoother", "lambda", "no smoothing",
    range = scales$range, control = tuning, rescale = TRUE, notes = scales$notes,
    no_range = function() .no_range(call),
    crit = crit, support = function(value) crit(value)$support,
    refine = function(lower, upper, unit) {
      # The factored penalty's weights (its first row) scale with it.
      penfact <- a$penfact
      penfact[1L, ] <- penfact[1L, ] * unit
      r <- .nllamsearch(tuning$method == "golden", a$y, a$phi, a$n, a$k, a$q, a$m, lower, upper,
                        a$penalty * unit, penfact, control$tol, control$maxit, tuning$maxit,
                        tuning$tol, .step_letter(control), leftout)
      list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
           interval = c(lower = r$lower, upper = r$upper))
    },
    fit = function(value, refined) .positive_fit_at(a, value, control, mc),
    fit_check = function(fit) .note_interpolating(mean(fit$df, na.rm = TRUE), a$m))
  .tune(problem, mode, mc, list(leftout = leftout))
}

# ---- Curves on their own points ---------------------------------------------------
#
# As for the linear smoother (see smooth.R), curves that share their points
# go to the library together. A shared lambda is the library's lambda in
# every group; the positive-curve objective does not scale it by the number
# of points, so it is the same penalty per curve. The criterion is the one
# average over all curves that entered it: each group's mean over its
# converged curves, weighted by their number.

# The basis matrix and penalty a fit keeps for its standard errors.
.fit_system <- function(object, call) {
  if (is.null(object$phi) || is.null(object$penalty))
    .fail("object", "a fit that keeps its basis matrix and penalty", "a fit without them", call)
  invisible(object)
}

# Whether a call of the positive family takes the grouped path.
.grouped_call <- function(y, phi, weights) {
  inherits(y, "kalvorn_curves") || inherits(phi, "kalvorn_basis") || !is.null(weights)
}

.positive_groups <- function(y, phi, penalty, penfact, weights, call) {
  if (!is.null(weights))
    .fail("weights", "NULL: the positive-curve objective sum_i (y_i - exp(phi_i'c))^2 has no observation weights in the library, and scaling the rows by sqrt(w), which weights the linear smoother, does not weight it through the exp link",
          .describe(weights), call)
  d <- .smooth_data(y, phi, penalty, NULL, call)
  d$x <- d$x %||% .matrix_curves(d$ymat, d$names)
  d$colnames <- if (d$matrix_in) colnames(d$ymat) else d$names
  d$penfact <- .penfact(penfact, d$penalty, d$k, call)
  d$q <- ncol(d$penfact)
  d
}

.positive_group_inputs <- function(d, g) {
  list(y = g$y, phi = g$phi, penalty = d$penalty, penfact = d$penfact, m = g$m, k = d$k,
       q = d$q, n = ncol(g$y))
}

# Every curve the Newton iteration starts on needs a positive mean, also
# without any one of its points when the criterion leaves them out.
.positive_curve_means <- function(d, call, leave_out = FALSE) {
  for (c in seq_along(d$x)) {
    yc <- d$x$y[[c]]
    if (!length(yc)) next
    name <- dQuote(d$x$names[c], FALSE)
    if (!(mean(yc) > 0))
      .fail("y", "curves with a positive mean (the fit starts from the log of each curve's mean)",
            sprintf("curve %s with mean %s", name, format(mean(yc), digits = 4)), call)
    if (leave_out && length(yc) >= d$need) {
      means <- (sum(yc) - yc) / (length(yc) - 1L)
      bad <- which(!(means > 0))
      if (length(bad))
        .fail("y", "curves with a positive mean over the points kept when one is left out",
              sprintf("curve %s with mean %s without its point at time %s", name,
                      format(means[bad[1L]], digits = 4), format(d$x$t[[c]][bad[1L]])), call)
    }
  }
}

# The criterion at each lambda over groups x values: the sum of each group's
# mean times its number of converged curves, over their total.
.positive_group_cv <- function(d, lambda, control, call) {
  use <- .smooth_usable(d, call)
  penalty <- d$penalty
  penfact <- d$penfact
  k <- d$k
  q <- d$q
  letter <- .step_letter(control)
  r <- .over_groups(use, lambda, function(g, l) {
    res <- .nlcrval(g$y, g$phi, ncol(g$y), k, q, g$m, 1L, k, l, penalty, penfact, control$tol,
                    control$maxit, letter, seq_len(g$m))
    status <- array(res$status, c(g$m, ncol(g$y), length(l)))
    list(cv = res$cv, curves = apply(status == 0L, 3L, function(ok) sum(colSums(!ok) == 0L)),
         failed = apply(status != 0L, 3L, sum), scratch = apply(status == .status_no_scratch, 3L, any))
  }, label = "criterion of the positive-curve smoother",
  cost = vapply(use, function(g) g$m^2 * ncol(g$y), 0))
  .memory_failure("positive-curve criterion", as.integer(r$scratch) * .status_no_scratch)
  curves <- colSums(r$curves)
  cv <- colSums(ifelse(r$curves > 0, r$cv * r$curves, 0)) / curves
  list(cv = cv, curves = as.integer(curves), failed = colSums(r$failed))
}

# The default range over groups: the mean over curves of each curve's
# Gauss-Newton matrix near a fit that follows the data, Phi' diag(y^2) Phi.
.positive_group_scales <- function(d, control) {
  if (length(d$groups) == 1L) {
    a <- .positive_group_inputs(d, d$groups[[1L]])
    s <- .positive_scales(a)
  } else {
    n <- sum(vapply(d$groups, function(g) ncol(g$y), 1L))
    S <- .blas_fixed(Reduce(`+`, lapply(d$groups, function(g)
      crossprod(g$phi * sqrt(rowSums(g$y^2))))) / n)
    .finite_product(S, list(y = unlist(d$x$y)), NULL, "the mean of its squares at each point")
    dd <- .relative_eigen(S, d$penalty)
    s <- list(d = dd, range = .shrinkage_range(dd, 1), lowest = .null_dim(dd), highest = d$k)
  }
  s$lambda_for <- function(target) {
    dfun <- function(l) mean(.positive_group_fit(d, l, control, NULL, NULL)$df, na.rm = TRUE)
    .lambda_for_df(dfun, target, s$range)
  }
  s
}

# The fit at lambda, group by group; fun NULL fits quietly (for df = ).
.positive_group_fit <- function(d, lambda, control, call, fun) {
  n <- length(d$x)
  k <- d$k
  coef <- matrix(NA_real_, k, n, dimnames = list(NULL, d$colnames))
  status <- rep(1L, n)
  df <- rep(NA_real_, n)
  for (g in d$groups) {
    r <- .positive_newton(.positive_group_inputs(d, g), lambda, control)
    cf <- matrix(r$coef, k, ncol(g$y))
    coef[, g$index] <- cf
    status[g$index] <- r$status
    df[g$index] <- .positive_df(g$phi, d$penalty, cf, r$status, lambda)
  }
  names(df) <- d$colnames
  if (is.null(fun)) return(list(df = df))
  .memory_failure(fun, status)
  empty <- lengths(d$x$t) == 0L
  .unfitted_warning(fun, d$x$names[empty], lambda)
  .status_warning(fun, replace(status, empty, 0L), labels = d$x$names)
  if (d$matrix_in) {
    fitted <- exp(.blas_fixed(d$phi %*% coef))
    residuals <- d$ymat - fitted
  } else {
    values <- .values_at_points(d, coef, exp)
    fitted <- .curves_like(d$x, values)
    residuals <- .curves_like(d$x, Map(`-`, d$x$y, values))
  }
  new_kalvorn_positive(coef, fitted, residuals, lambda, df, d$basis,
                       if (d$matrix_in) attr(d$phi, "points"), call, status, d$colnames, control,
                       data = if (!d$matrix_in) d$x)
}

.positive_group_search <- function(d, mode, tuning, control, call, mc) {
  .short_curves_warning("positive_search", d$x$names[d$short], d$need)
  use <- .smooth_usable(d, call)
  if (length(d$groups) == 1L && !length(d$short)) {
    a <- .positive_group_inputs(d, use[[1L]])
    leftout <- seq_len(a$m)
    sets <- list(m = a$m, nsets = 1L, nbases = a$k, ncomps = a$q, maxbasis = a$k, phis = a$phi,
                 penalties = a$penalty, penfacts = a$penfact)
    crit <- function(values) {
      r <- .positive_criterion(a$y, sets, values, control, leftout)
      list(cv = drop(r$cv), support = drop(r$curves))
    }
    # The grouped tuning problem leaves rescale FALSE, so unit is always 1.
    refine <- function(lower, upper, unit = 1) {
      r <- .nllamsearch(tuning$method == "golden", a$y, a$phi, a$n, a$k, a$q, a$m, lower, upper,
                        a$penalty, a$penfact, control$tol, control$maxit, tuning$maxit,
                        tuning$tol, .step_letter(control), leftout)
      list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
           interval = c(lower = r$lower, upper = r$upper))
    }
  } else {
    crit <- function(values) {
      r <- .positive_group_cv(d, values, control, call)
      list(cv = r$cv, support = r$curves)
    }
    refine <- function(lower, upper, unit = 1)
      .refine_sum(function(l) crit(l)$cv, lower, upper, tuning)
  }
  problem <- .tuning(
    "positive_search", "positive-curve smoother", "lambda", "no smoothing",
    range = .positive_group_scales(d, control)$range, control = tuning,
    no_range = function() .no_range(call), crit = crit,
    support = function(value) crit(value)$support, refine = refine,
    fit = function(value, refined) .positive_group_fit(d, value, control, mc, "positive_search"))
  .tune(problem, mode, mc, list(short = d$x$names[d$short]))
}

# Curves on their own points leave out every point of each curve in turn.
.all_points <- function(leftout, call) {
  if (!is.null(leftout))
    .fail("leftout", "NULL for curves on their own points (every point of each curve is left out in turn)",
          .describe(leftout), call)
}
