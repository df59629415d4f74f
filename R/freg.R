# Function-on-function linear regression: the fit and its class, the
# leave-one-out criterion and its gradient, the ridge search, the selection
# of the penalty weights and prediction. The design arrays and the normal
# equations are built in freg-design.R.

# A regression fit: the unknowns coef (the intercept's first, then each
# block), split into the intercept and the coefficient matrices B_k; status
# 0, or 1 when the system is singular; the weights; what the fit's checks
# found (df, rcond, rank_deficient); the design's bases and curves when it
# came from freg_design(), and the call. Further fields (the system
# matrices, a covariance) go in `...`.
new_kalvorn_freg <- function(d, coef, status, w, design, call, ...) {
  m <- d$m
  blocks <- vector("list", d$q)
  o <- m
  for (k in seq_len(d$q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    blocks[[k]] <- matrix(coef[o + seq_len(K)], d$dims[k, 1L], d$dims[k, 2L])
    o <- o + K
  }
  structure(list(coef = coef, intercept = coef[seq_len(m)], B = blocks, status = status,
                 lamphi = w$lamphi, lam = w$lam, ridge = w$ridge, dims = d$dims, ...,
                 design = .keep_design(design), call = call),
            class = "kalvorn_freg")
}

.keep_design <- function(design) {
  keep <- c("intercept", "response", "predictor", "t", "s", "wt", "ws", "y", "x", "integrate",
            "integrators")
  if (!inherits(design, "kalvorn_fregdata")) return(NULL)
  # With curves on their own points the arrays stay too: the residual of
  # each curve is the design's own residual product.
  if (!is.null(design$integrate)) return(design)
  design[keep]
}

# Below this reciprocal condition number (LAPACK's 1-norm estimate) the
# system is numerically rank-deficient: a relative perturbation of one unit
# in the last place can then change some coefficient by more than its size.
.rank_rcond <- function(N) N * .Machine$double.eps

# Conditioning and degrees of freedom of a fit: the reciprocal condition
# estimate of the penalized system A, and the trace of the hat operator,
# tr(A^-1 A0) with A0 the system without penalties or ridge (the fitted
# curves are X A^-1 X'W y, so their trace is tr(A^-1 X'W X)). Both cost one
# assembly and one factorization of an N x N matrix beside the fit's own.
.freg_conditioning <- function(d, w, fun) {
  A <- .freg_normal(d, w$lamphi, w$lam, w$ridge)$amat
  A0 <- .freg_normal(d, 0, 0 * w$lam, 0)$amat
  rc <- tryCatch(rcond(A), error = function(e) 0)
  deficient <- !is.finite(rc) || rc < .rank_rcond(d$nunk)
  df <- NA_real_
  if (!deficient) df <- tryCatch(.blas_fixed(sum(diag(solve(A, A0)))), error = function(e) NA_real_)
  if (deficient) {
    zero <- c(if (w$lamphi == 0) "`lamphi`",
              if (d$q && any(w$lam[, 1L] == 0)) "`lam` (lambda_k1)",
              if (d$q && any(w$lam[, 2L] == 0)) "`lam` (lambda_k2)")
    ridge <- 1e-8 * max(abs(diag(A)))
    warning(sprintf("%s: the system is numerically rank-deficient (reciprocal condition %s, %d unknowns): the data do not determine the coefficients; a ridge of at least about %s (1e-8 of the largest diagonal element; freg_search() chooses one)%s would make it determined",
                    fun, format(rc, digits = 3), d$nunk, format(ridge, digits = 3),
                    if (length(zero)) sprintf(", or positive penalty weights %s (now 0)",
                                              paste(unique(zero), collapse = ", ")) else ""),
            call. = FALSE)
  }
  list(df = df, rcond = rc, rank_deficient = deficient)
}

# The fit and what the user needs to trust it. `solved`, when given, is the
# solve at these weights already made (by kalvornopt_): its coef and flag.
.freg_fit <- function(d, w, design, fun, call, system = FALSE, solved = NULL) {
  N <- d$nunk
  extra <- list()
  if (!is.null(solved)) {
    r <- solved
  } else if (system) {
    r <- .kalvornwv(d, w$lamphi, w$lam, w$ridge)
    extra <- list(factor = matrix(r$amat, N, N), rhs0 = r$rhs0,
                  amat0 = .mirror_lower(matrix(r$amat0, N, N)))
  } else {
    r <- .kalvorn(d, w$lamphi, w$lam, w$ridge)
  }
  coef <- r$coef
  cond <- list(df = NA_real_, rcond = 0, rank_deficient = TRUE)
  if (r$flag != 0L) {
    .singular_warning(fun, "the symmetric solver found an exactly singular block; no coefficients (NA)")
    coef[] <- NA_real_
  } else {
    cond <- .freg_conditioning(d, w, fun)
  }
  .nonfinite_warning(fun, "the coefficients", coef, .design_inputs(d, w), skip = r$flag != 0L)
  do.call(new_kalvorn_freg, c(list(d, coef, r$flag, w, design, call), cond, extra), quote = TRUE)
}

#' Fit the functional regression
#'
#' Solves the normal equations of [freg_system()] with LAPACK's symmetric
#' indefinite solver. With `system = TRUE` the result also holds the solver's
#' factorization of the penalized matrix and the system assembled without any
#' penalty or ridge.
#'
#' Every fit also checks that the data determine it: the reciprocal
#' condition number of the penalized system is estimated (LAPACK's 1-norm
#' estimate, [rcond()]), and below `nunk` times the machine epsilon the fit
#' warns that the system is numerically rank-deficient, saying which ridge or
#' which penalty weights would make it determined. The degrees of freedom are
#' the trace of the hat operator, \eqn{tr(A^{-1}A_0)}{tr(A^-1 A0)} with
#' \eqn{A} the penalized system and \eqn{A_0} the one without penalties or
#' ridge; they cost one more assembly and factorization, and are `NA` for a
#' rank-deficient system, where they mean nothing.
#'
#' @inheritParams freg_system
#' @param system whether to return the matrices as well.
#' @return An object of class `"kalvorn_freg"` with `coef` (the `nunk`
#'   unknowns), `intercept` (the first `m`), `B` (the coefficient matrices
#'   \eqn{B_k}), `status` (1 when the system is singular; the coefficients are
#'   then `NA` and a warning is given), the weights, `df`, `rcond`,
#'   `rank_deficient`, the `design`'s bases and curves and the `call`; with `system = TRUE` also `factor`, `rhs0` and
#'   `amat0`. [predict()][predict.kalvorn_freg] evaluates the intercept and
#'   the coefficient surfaces on grids and predicts response curves;
#'   `fitted()`, `residuals()`, `plot()` and `summary()` work on the response
#'   grid of a fit made from [freg_design()].
#' @seealso [freg_design()], [freg_search()] (the ridge), [freg_select()]
#'   (the penalty weights), [freg_cv()], [predict.kalvorn_freg()].
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' fit <- freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)
#' fit
#' @export
freg_fit <- function(design, lamphi = 0, lam = 0, ridge = 0, system = FALSE) {
  call <- sys.call()
  d <- .freg_arrays(design, call)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  system <- .flag(system, "system", call)
  .freg_fit(d, w, design, "freg_fit", match.call(), system)
}

# The criterion at a run of weight settings (each a list of lamphi, lam and
# ridge): one kalvorncv_ call per setting.
.freg_cv_run <- function(d, settings) {
  function(idx) {
    lapply(settings[idx], function(w) .kalvorncv(d, w$lamphi, w$lam, w$ridge))
  }
}

# The criterion at every setting, and the status of the left-out fits
# (observation x setting: 1 where singular).
.freg_criterion <- function(d, settings) {
  runs <- unlist(.chunked(length(settings), .freg_cv_run(d, settings),
                          label = "criterion of the functional regression"),
                 recursive = FALSE)
  list(cv = vapply(runs, `[[`, 0, "cv", USE.NAMES = FALSE),
       status = matrix(unlist(lapply(runs, `[[`, "flags"), use.names = FALSE), d$n,
                       length(settings)))
}

#' Leave-one-out cross-validation of the functional regression
#'
#' `freg_loo()` refits without observation `ileft` and returns the residual
#' product of that fit on observation `ileft`. `freg_cv()` sums these over all
#' observations, for each value of the ridge:
#' \eqn{CV = \sum_i \langle y_i - \hat y_i^{(-i)}, y_i - \hat y_i^{(-i)}\rangle + \epsilon\|\theta^{(-i)}\|^2}{CV = sum_i ||y_i - yhat_i^(-i)||^2 + ridge ||theta^(-i)||^2}
#' (not averaged). `freg_gradient()` differentiates the criterion with
#' respect to \eqn{\lambda_\phi} and every block weight by central
#' differences, the ridge held fixed.
#'
#' @inheritParams freg_system
#' @param ridge the ridge; `freg_cv()`: a vector of values.
#' @param ileft the observation left out, 1 to n.
#' @param ... refused, except `i`, the name of `ileft` in earlier releases
#'   (with a deprecation warning).
#' @return `freg_loo()`: a leave-out fit of class `"kalvorn_loo"` as for
#'   [smooth_loo()]: the coefficients `coef` of the fit without observation
#'   `ileft` (kept even when its `status` is 1, a singular system), `yhat`
#'   (the response curve that fit predicts for the observation on the
#'   design's grid `t`, when the design came from [freg_design()]), `error`
#'   (the residual product of that fit on the observation, the term the
#'   criterion sums), `status`, `left_out` and the `call`. `freg_cv()`: an
#'   object of class `"kalvorn_cv"` with `values` (the ridge values), `cv`,
#'   `status` (observation x ridge value: 1 where the fit without that
#'   observation was singular, with a warning) and the `call`. `freg_gradient()`: a named vector, \eqn{\lambda_\phi} first,
#'   then `lam` in column-major order.
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' freg_loo(d, lam = 1e-3, ridge = 1e-4, ileft = 1)$error  # curve 1 predicted without it
#' freg_cv(d, ridge = c(1e-4, 1e-2, 1), lam = 1e-3)
#' freg_gradient(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4)
#' @export
freg_loo <- function(design, lamphi = 0, lam = 0, ridge = 0, ileft, ...) {
  call <- sys.call()
  old <- .reordered(call, sys.function(), "freg_loo")
  if (!is.null(old)) return(eval(old, parent.frame()))
  renamed <- .renamed(list(...), c(i = "ileft"), call, "freg_loo")
  if (!is.null(renamed$ileft)) ileft <- renamed$ileft
  d <- .freg_arrays(design, call, min_n = 2L)
  ileft <- .count(ileft, "ileft", call, min = 1L, max = d$n, why = "an observation, 1..n")
  w <- .weights(lamphi, lam, ridge, d$q, call)
  r <- .kalvorni(d, ileft, w$lamphi, w$lam, w$ridge)
  if (r$flag != 0L)
    .singular_warning("freg_loo", sprintf("the fit without observation %d is singular", ileft))
  .nonfinite_warning("freg_loo", "the left-out fit", c(r$coef, r$rssi), .design_inputs(d, w),
                     skip = r$flag != 0L)
  yhat <- NULL
  if (inherits(design, "kalvorn_fregdata")) {
    reduced <- new_kalvorn_freg(d, r$coef, r$flag, w, design, NULL)
    yhat <- drop(.freg_predict(reduced, design$t, lapply(design$x, function(x)
      if (inherits(x, "kalvorn_curves")) x[ileft] else x[, ileft, drop = FALSE]),
                               call))
  }
  new_kalvorn_loo(r$coef, yhat, r$rssi, r$flag, ileft, "functional regression", match.call(),
                  lamphi = w$lamphi, lam = w$lam, ridge = w$ridge,
                  left_out_text = sprintf("observation %d", ileft))
}

#' @rdname freg_loo
#' @export
freg_cv <- function(design, lamphi = 0, lam = 0, ridge) {
  call <- sys.call()
  old <- .reordered(call, sys.function(), "freg_cv")
  if (!is.null(old)) return(eval(old, parent.frame()))
  d <- .freg_arrays(design, call, min_n = 2L)
  ridge <- .vector(ridge, "ridge", call, min_len = 1L)
  if (any(ridge < 0)) .fail("ridge", "values >= 0", "a negative value", call)
  w <- .weights(lamphi, lam, 0, d$q, call)
  .size(c(d$n, length(ridge)), c("design", "ridge"), call, "the statuses (observations x ridge values)")
  r <- .freg_criterion(d, lapply(ridge, function(e) list(lamphi = w$lamphi, lam = w$lam, ridge = e)))
  cv <- r$cv
  status <- r$status
  .nonfinite_warning("freg_cv", "the criterion", cv, .design_inputs(d, c(w[1:2], list(ridge = ridge))),
                     at = list(ridge = ridge), skip = colSums(status != 0L) > 0L)
  if (any(status != 0L)) {
    bad <- which(colSums(status != 0L) > 0L)
    .singular_warning("freg_cv", sprintf("a leave-one-out fit is singular at ridge = %s (observations %s); its residual still enters the criterion",
                                         paste(format(ridge[bad]), collapse = ", "),
                                         paste(which(rowSums(status != 0L) > 0L), collapse = ", ")))
  }
  new_kalvorn_cv("ridge", ridge, cv, "functional regression", match.call(), status = status)
}

#' @rdname freg_loo
#' @export
freg_gradient <- function(design, lamphi = 0, lam = 0, ridge = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  r <- .dkalvorncv(d, w$lamphi, w$lam, w$ridge)
  .nonfinite_warning("freg_gradient", "the gradient", r$grad, .design_inputs(d, w),
                     "a singular leave-one-out system")
  names(r$grad) <- c("lamphi", if (d$q) sprintf("lam[%d,%d]", rep(seq_len(d$q), 2L),
                                                 rep(1:2, each = d$q)))
  r$grad
}

# The default range of the ridge: with e the eigenvalues of the penalized
# system without ridge, a ridge shrinks the direction of eigenvalue e_j by
# e_j / (e_j + ridge). The range runs from a ridge that keeps even the
# weakest determined direction at 1 / (1 + 0.01) of its size (but no lower
# than 1e-10 of the largest eigenvalue, the rounding level of the solve) to
# one that shrinks the strongest 101-fold (coefficients close to 0).
.ridge_range <- function(d, w) {
  A <- .freg_normal(d, w$lamphi, w$lam, 0)$amat
  .finite_product(A, .design_inputs(d, w), NULL, "the system without ridge")
  e <- .blas_fixed(eigen(A, symmetric = TRUE, only.values = TRUE)$values)
  top <- max(e)
  if (!is.finite(top) || !(top > 0)) return(NULL)
  c(max(.shrink_rough * min(e[e > 0]), 1e-10 * top), .shrink_smooth * top)
}

#' Choose the ridge of the functional regression
#'
#' Minimizes the criterion of [freg_cv()] over the ridge by Brent's method,
#' the penalty weights held fixed, and by default fits at the chosen ridge.
#'
#' Called with the design alone, the search evaluates the criterion at
#' ridge 0 and on powers of 10 four to a decade, then refines the best
#' candidate by Brent's method between its grid neighbours. The grid spans
#' the ridges that matter for this system: with \eqn{e_j} the eigenvalues of
#' the penalized system without ridge (a ridge shrinks direction \eqn{j} by
#' \eqn{e_j/(e_j + ridge)}), from \eqn{0.01 \min e_j}{0.01 min e_j} (but at
#' least \eqn{10^{-10} \max e_j}{1e-10 max e_j}) to
#' \eqn{100 \max e_j}{100 max e_j}. With `lower` and `upper` the library's
#' search runs on that interval, followed by a check grid; the outcomes are
#' reported as for [smooth_search()] ("no ridge preferred" when the criterion
#' is smallest at 0).
#'
#' @inheritParams freg_system
#' @inheritParams smooth_search
#' @param search the settings of Brent's method, from [search_control()]
#'   (`maxit`, `tol`).
#' @param lower,upper interval for the ridge, `0 <= lower < upper` (`upper`
#'   alone searches from 0); by default the grid search.
#' @param grid candidate ridges instead of the default grid.
#' @param fit whether to fit at the chosen ridge.
#' @return An object of class `"kalvorn_search"` with the chosen `ridge`, the
#'   criterion `cv` there, `converged`, the `interval` as the search left it,
#'   the `grid`, `bracket`, `minima` and `notes` as for [smooth_search()] and,
#'   with `fit = TRUE`, the `fit` ([freg_fit()]) and its `df`. A singular or
#'   rank-deficient final system warns.
#' @seealso [freg_cv()], [freg_fit()], [freg_select()] for the penalty
#'   weights, [smooth_search()], [plot.kalvorn_search()].
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' freg_search(d, lamphi = 1e-4, lam = 1e-4)
#' @export
freg_search <- function(design, lamphi = 0, lam = 0, lower = NULL, upper = NULL, grid = NULL,
                        fit = TRUE, search = search_control(), ...) {
  call <- sys.call()
  old <- .reordered(call, sys.function(), "freg_search")
  if (!is.null(old)) return(eval(old, parent.frame()))
  loose <- .renamed(list(...), .search_args, call, "freg_search", into = "search_control")
  d <- .freg_arrays(design, call, min_n = 2L)
  mode <- .search_mode(grid, lower, upper, call)
  w <- .weights(lamphi, lam, 0, d$q, call)
  control <- .control(search, search_control, "search", call, loose)
  if (control$method != "brent")
    .fail("search", "search_control(method = \"brent\") (the library's ridge search is Brent's method)",
          sprintf("method = \"%s\"", control$method), call)
  fit <- .flag(fit, "fit", call)
  mc <- match.call()
  setting <- function(e) list(lamphi = w$lamphi, lam = w$lam, ridge = e)
  spec <- .tuning(
    "freg_search", "functional regression", "ridge", "no ridge", range = .ridge_range(d, w),
    control = control,
    no_range = function() .fail("design", "a regression whose system is not zero (the ridge range comes from its eigenvalues)",
                                "a system without positive eigenvalues", call),
    crit = function(values) list(cv = .freg_criterion(d, lapply(values, setting))$cv),
    # With a fit wanted the refinement is kalvornopt_, which also solves at
    # the ridge it found; that solve is handed back with the result.
    refine = function(lower, upper) {
      r <- .ridgesearch(fit, d, w$lamphi, w$lam, control$maxit, control$tol, lower, upper)
      list(value = r$ridgeopt, cv = .kalvorncv(d, w$lamphi, w$lam, r$ridgeopt)$cv,
           notconv = r$notconv, niter = NULL, interval = c(lower = r$lower, upper = r$upper),
           fit = if (fit) r[c("coef", "flag")])
    },
    check = function(value, cv)
      .nonfinite_warning("freg_search", "the criterion at the chosen ridge", cv, .design_inputs(d, w)),
    fit = function(value, refined) {
      if (!fit) return(NULL)
      .freg_fit(d, setting(value), design, "freg_search", mc, solved = refined$fit)
    })
  .tune(spec, mode, mc)
}

#' Evaluate a functional regression fit
#'
#' @param object a fit of class `"kalvorn_freg"` made from a
#'   [freg_design()] (which carries the bases).
#' @param t,s grids for the intercept and the coefficient surfaces
#'   (default: the design's grids).
#' @param newdata predictor curves on the design's grid `s` (a matrix, or a
#'   list with one per predictor): the response curves predicted for them are
#'   returned instead; `newx` is accepted as another name for it.
#' @param ... refused by name, except `newx`.
#' @return Without `newdata`, a list with `t`, `s`, the `intercept` function at
#'   `t` and `surfaces`, one `length(t)` by `length(s)` matrix
#'   \eqn{\beta_k(t, s)} per predictor. With `newdata`, a matrix of predicted
#'   response curves, one row per point of `t` and one column per curve.
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' fit <- freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)
#' surf <- predict(fit, t = seq(0, 1, by = 0.25), s = seq(0, 1, by = 0.25))
#' round(surf$surfaces[[1]], 3)
#' predict(fit, newdata = x[, 1:2])[1:3, ]   # response curves for two predictors
#' @export
predict.kalvorn_freg <- function(object, newdata = NULL, t = NULL, s = NULL, ...) {
  call <- sys.call()
  newdata <- .newdata(newdata, list(...), call)
  des <- .fit_design(object, "object", call)
  t <- if (is.null(t)) des$t else .points_in(t, des$intercept, "t", call)
  for (b in des$response) t <- .points_in(t, b, "t", call)
  if (!is.null(newdata)) return(.freg_predict(object, t, newdata, call))
  phi <- eval_basis(des$intercept, t)
  theta <- lapply(des$response, eval_basis, x = t)
  s <- if (is.null(s)) des$s else .vector(s, "s", call, min_len = 1L)
  for (b in des$predictor) s <- .points_in(s, b, "s", call)
  psi <- lapply(des$predictor, eval_basis, x = s)
  surfaces <- lapply(seq_along(theta), function(k) theta[[k]] %*% object$B[[k]] %*% t(psi[[k]]))
  list(t = t, s = s, intercept = drop(phi %*% object$intercept), surfaces = surfaces)
}

# The design a fit keeps, or the error of a fit made without freg_design().
.fit_design <- function(object, arg, call) {
  if (is.null(object$design))
    .fail(arg, "a fit made from freg_design() (which keeps the bases and the curves)",
          "a fit without them", call)
  object$design
}

# The response curves on t predicted for predictor curves newdata.
.freg_predict <- function(object, t, newdata, call) {
  des <- object$design
  phi <- eval_basis(des$intercept, t)
  theta <- lapply(des$response, eval_basis, x = t)
  q <- length(theta)
  xs <- if (is.list(newdata) && !is.data.frame(newdata) && !inherits(newdata, "kalvorn_curves"))
    newdata else list(newdata)
  if (length(xs) != q)
    .fail("newdata", sprintf("%d predictor matrices", q), .describe(newdata), call)
  pred <- NULL
  for (k in seq_len(q)) {
    xk <- xs[[k]]
    if (!inherits(xk, "kalvorn_curves"))
      xk <- .matrix(xk, "newdata", call, nrow = length(des$s), vector_ok = TRUE,
                    why_rows = "one row per point of the design's grid `s`",
                    ncol = if (k > 1L) ncol(pred), why_cols = "one column per curve, as for the first predictor")
    else if (k > 1L && length(xk) != ncol(pred))
      .fail("newdata", "as many curves for every predictor", .describe(xk), call)
    if (!inherits(xk, "kalvorn_curves") && is.null(des$ws))
      .fail("newdata", "predictor curves made by curves() (the design's predictors were curves on their own points)",
            .describe(xk), call)
    z <- .predictor_scores(des, xk, k, call)
    part <- theta[[k]] %*% object$B[[k]] %*% t(z)
    pred <- if (is.null(pred)) part else pred + part
  }
  drop(phi %*% object$intercept) + pred
}

#' @export
fitted.kalvorn_freg <- function(object, ...) {
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(object, "object", call)
  if (!inherits(des$y, "kalvorn_curves")) return(predict(object, newdata = des$x))
  # Response curves on their own points: each predicted at its own times.
  y <- des$y
  pred <- predict(object, newdata = des$x, t = y$grid)
  .curves_like(y, lapply(seq_along(y), function(i) pred[match(y$t[[i]], y$grid), i]))
}

#' @export
coef.kalvorn_freg <- function(object, ...) {
  .unused(list(...), sys.call())
  object$coef
}

#' @export
residuals.kalvorn_freg <- function(object, ...) {
  call <- sys.call()
  .unused(list(...), call)
  y <- .fit_design(object, "object", call)$y
  f <- fitted(object)
  if (inherits(y, "kalvorn_curves")) return(.curves_like(y, Map(`-`, y$y, f$y)))
  y - f
}

#' @rdname plot.kalvorn_smooth
#' @export
plot.kalvorn_freg <- function(x, curves = NULL, ...) {
  call <- sys.call()
  des <- .fit_design(x, "x", call)
  y <- des$y
  if (inherits(y, "kalvorn_curves")) {
    curves <- if (is.null(curves)) seq_along(y) else
      .indices(curves, "curves", call, min = 1L, max = length(y), why = "response curves")
    cols <- (seq_along(curves) - 1L) %% 8L + 1L
    grid <- seq(min(des$t), max(des$t), length.out = 101L)
    pred <- predict(x, newdata = lapply(des$x, `[`, curves), t = grid)
    graphics::matplot(grid, pred, type = "l", lty = 1, col = cols,
                      ylim = range(c(pred, unlist(y$y[curves])), finite = TRUE),
                      xlab = y$labels[["time"]], ylab = y$labels[["value"]], ...)
    for (j in seq_along(curves))
      graphics::points(y$t[[curves[j]]], y$y[[curves[j]]], pch = 16, cex = 0.6, col = cols[j])
    return(invisible(x))
  }
  curves <- if (is.null(curves)) seq_len(ncol(y)) else
    .indices(curves, "curves", call, min = 1L, max = ncol(y), why = "response curves")
  cols <- seq_along(curves)
  graphics::matplot(des$t, y[, curves, drop = FALSE], pch = 16, cex = 0.6, col = cols,
                    xlab = "t", ylab = "response", ...)
  graphics::matlines(des$t, fitted(x)[, curves, drop = FALSE], lty = 1, col = cols)
  invisible(x)
}

#' @export
print.kalvorn_freg <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("Functional linear regression: %d intercept coefficients, %d coefficient surface%s (%s)\n",
              length(x$intercept), length(x$B), if (length(x$B) == 1L) "" else "s",
              paste(vapply(x$B, function(b) sprintf("%d x %d", nrow(b), ncol(b)), ""),
                    collapse = ", ")))
  cat(sprintf("  lamphi = %s, ridge = %s, lam (lambda_k1, lambda_k2) = %s\n", format(x$lamphi),
              format(x$ridge),
              paste(sprintf("(%s, %s)", format(x$lam[, 1L]), format(x$lam[, 2L])), collapse = ", ")))
  if (!is.null(x$df))
    cat(sprintf("  degrees of freedom (trace of the hat operator): %s\n", .df_text(x$df)))
  if (!is.null(x$rcond) && isTRUE(x$rank_deficient))
    cat(sprintf("  numerically RANK-DEFICIENT system (reciprocal condition %s)\n",
                format(x$rcond, digits = 3)))
  if (x$status != 0L) cat("  SINGULAR system: no coefficients\n")
  invisible(x)
}

#' @export
summary.kalvorn_freg <- function(object, ...) {
  .unused(list(...), sys.call())
  out <- list(fit = object, rss = NULL)
  if (!is.null(object$design) && object$status == 0L) {
    res <- residuals(object)
    out$rss <- if (inherits(res, "kalvorn_curves")) {
      # The residual product of the design's own integration, per curve.
      d <- .freg_arrays(object$design, NULL)
      vapply(seq_len(d$n), function(i) .inprodresi(d, .obs_slices(d, i), 0, object$coef)$rssi, 0)
    } else colSums(object$design$wt * res^2)
  }
  structure(out, class = "summary.kalvorn_freg")
}

#' @export
print.summary.kalvorn_freg <- function(x, ...) {
  .unused(list(...), sys.call())
  print(x$fit)
  if (!is.null(x$rss)) {
    cat(sprintf("  residual curves: integrated squared residual %s in total, %s to %s per curve\n",
                format(sum(x$rss), digits = 5), format(min(x$rss), digits = 4),
                format(max(x$rss), digits = 4)))
  }
  if (!is.null(x$fit$rcond))
    cat(sprintf("  reciprocal condition estimate of the system: %s\n",
                format(x$fit$rcond, digits = 3)))
  invisible(x)
}

# A gradient in the log weights below this fraction of the criterion is at
# the level of the central differences' rounding (steps of 6.1e-6 relative).
.flat_gradient <- 1e-6
# The weight selection's choices, all stated on its help page: the common
# factors of the first grid around the balance of penalty and data; each
# weight searched within its start divided or multiplied by this; the ridge
# started at, and bounded by, these multiples of the largest diagonal
# element of the unpenalized system; the step of the ridge's central
# difference in its logarithm.
.select_factors <- 10^seq(-6, 2)
.select_width <- 1e6
.ridge_start <- 1e-8
.ridge_bounds <- c(1e-12, 10)
.ridge_log_step <- 1e-4

# The weights a selection varies, on the log scale: lamphi, then lam in its
# column-major order, then (optionally) the ridge. A weight whose penalty
# matrix is zero changes nothing and is left out.
.weight_vector <- function(lamphi, lam, ridge) c(lamphi, as.vector(lam), ridge)

.weight_setting <- function(v, q) {
  list(lamphi = v[1L], lam = matrix(v[1L + seq_len(2L * q)], q, 2L), ridge = v[2L + 2L * q])
}

# Scales at which each penalty weighs as much as the data: the trace of the
# data's block of the system over the trace of the penalty.
.penalty_scales <- function(d) {
  A0 <- .freg_normal(d, 0, matrix(0, d$q, 2L), 0)$amat
  .finite_product(A0, .design_inputs(d), NULL, "the unpenalized system")
  tr <- function(M) sum(diag(as.matrix(M)))
  out <- c(lamphi = if (tr(d$rphi) > 0) tr(A0[seq_len(d$m), seq_len(d$m)]) / tr(d$rphi) else 0)
  o <- d$m
  k1 <- k2 <- numeric(d$q)
  for (k in seq_len(d$q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    data_tr <- tr(A0[o + seq_len(K), o + seq_len(K)])
    p1 <- tr(d$pen1[seq_len(K), seq_len(K), k])
    p2 <- tr(d$pen2[seq_len(K), seq_len(K), k])
    k1[k] <- if (p1 > 0) data_tr / p1 else 0
    k2[k] <- if (p2 > 0) data_tr / p2 else 0
    o <- o + K
  }
  list(weights = c(out, k1, k2), top = max(abs(diag(A0))))
}

# The pure leave-one-out prediction error at a setting: each left-out fit's
# residual product on its own observation at ridge 0 (the criterion adds
# ridge * ||theta||^2 to each). Two calls per observation, for a run of
# observations.
.freg_pure_run <- function(d, w) {
  function(idx) {
    vapply(idx, function(i) {
      fit <- .kalvorni(d, i, w$lamphi, w$lam, w$ridge)
      .inprodresi(d, .obs_slices(d, i), 0, fit$coef)$rssi
    }, 0)
  }
}

.freg_pure_error <- function(d, w) {
  sum(unlist(.chunked(d$n, .freg_pure_run(d, w),
                      label = "leave-one-out prediction errors of the functional regression"),
             use.names = FALSE))
}

#' Choose the penalty weights of the functional regression
#'
#' Chooses the intercept's penalty weight `lamphi` and the block weights
#' `lam` (and, with `select_ridge = TRUE`, the ridge) by minimizing the
#' leave-one-out criterion of [freg_cv()] over their logarithms with
#' [stats::optim()] (method `"L-BFGS-B"`), using the criterion's derivatives
#' from [freg_gradient()] (by the chain rule, \eqn{\partial CV/\partial\log\lambda = \lambda\,\partial CV/\partial\lambda}{dCV/dlog(lambda) = lambda dCV/dlambda});
#' the library does not differentiate in the ridge, so its derivative is a
#' central difference in the log ridge (relative step 1e-4).
#'
#' The minimized criterion is the library's, which adds to each left-out
#' residual product the ridge's share \eqn{ridge\cdot\|\theta^{(-i)}\|^2}{ridge ||theta^(-i)||^2}:
#' it is the quantity the library differentiates, and it equals the pure
#' prediction error at ridge 0. Beside it the result reports that pure
#' leave-one-out prediction error, the sum of each left-out fit's residual
#' product at ridge 0, which is the one to compare between settings with
#' different ridges.
#'
#' Start: each weight at the value where its penalty weighs as much as the
#' data (the trace of the data's block of the system over the trace of the
#' penalty), times the best of the common factors \eqn{10^{-6}, \dots, 10^2}
#' on a first grid; or the weights given. Bounds: the start times
#' \eqn{10^{\pm 6}}{10^(+-6)} for each weight; for the ridge,
#' \eqn{10^{-12}} to 10 times the largest diagonal element of the
#' unpenalized system; a result at a bound warns unless the criterion no
#' longer changes with that weight (its derivative at the rounding level of
#' the differences, as when a weight only shrinks an intercept that the
#' centred data make 0 anyway). A weight given as 0, or whose penalty matrix
#' is zero, is held at 0.
#'
#' @inheritParams freg_system
#' @param lamphi,lam starting weights (`NULL`: the automatic start above).
#' @param ridge the ridge, held fixed unless `select_ridge` (then its start;
#'   0 starts at \eqn{10^{-8}} times the largest diagonal element).
#' @param select_ridge whether to choose the ridge as well.
#' @param fit whether to fit at the chosen weights.
#' @param search the optimizer's settings, from [select_control()]
#'   (`maxit`, `factr`, `pgtol`).
#' @param ... refused, except the arguments of earlier releases `maxit`,
#'   `factr` and `pgtol`, which are taken into `search` with a deprecation
#'   warning.
#' @return An object of class `"kalvorn_fregselect"`, a `"kalvorn_search"`
#'   built as every search is (so `coef()`, `fitted()`, `residuals()`,
#'   `predict()` and `summary()` apply), with `parameter`
#'   (`c("lamphi", "lam", "ridge")`), the chosen `lamphi`, `lam`, `ridge`,
#'   the criterion `cv` there and `cv_start` at the start, the pure
#'   leave-one-out prediction error `loo_error`, `converged`, `niter` (the
#'   optimizer's criterion calls) and its `message`, the `grid` (a data
#'   frame: every criterion evaluation in order, with the weights), the
#'   `notes`, the `call` and the `fit` ([freg_fit()]). `plot()` draws the
#'   criterion along the path.
#' @seealso [freg_search()] for the ridge alone, [freg_cv()],
#'   [freg_gradient()], [freg_fit()].
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' sel <- freg_select(d)
#' sel
#' @export
freg_select <- function(design, lamphi = NULL, lam = NULL, ridge = 0, select_ridge = FALSE,
                        fit = TRUE, search = select_control(), ...) {
  call <- sys.call()
  old <- .reordered(call, sys.function(), "freg_select")
  if (!is.null(old)) return(eval(old, parent.frame()))
  loose <- .renamed(list(...), c(maxit = "maxit", factr = "factr", pgtol = "pgtol"), call,
                    "freg_select", into = "select_control")
  d <- .freg_arrays(design, call, min_n = 2L)
  ridge <- .scalar(ridge, "ridge", call, min = 0)
  select_ridge <- .flag(select_ridge, "select_ridge", call)
  control <- .control(search, select_control, "search", call, loose)
  fit <- .flag(fit, "fit", call)
  given <- list(lamphi = if (!is.null(lamphi)) .scalar(lamphi, "lamphi", call, min = 0),
                lam = if (!is.null(lam)) .lam(lam, d$q, call))
  p <- .select_problem(d, given, ridge, select_ridge, call)
  o <- stats::optim(p$u0, p$fn, p$gr, method = "L-BFGS-B", lower = p$lower, upper = p$upper,
                    control = unclass(control))
  out <- .select_outcome(p, o, control$maxit)
  .outcome_warning("freg_select", out$notes)
  w <- .weight_setting(out$best, d$q)
  loo <- .freg_pure_error(d, w)
  mc <- match.call()
  spec <- list(method = "L-BFGS-B", family = "functional regression", loo = "refit")
  new_kalvorn_search(
    spec, w, out$cv, out$converged,
    list(niter = o$counts[["function"]], interval = NULL, bracket = NULL,
         grid = p$path$table(), minima = numeric(), refined = NA_real_, mode = "optim",
         notes = out$notes),
    if (fit) .freg_fit(d, w, design, "freg_select", mc) else NULL, mc,
    list(cv_start = p$cv_start, loo_error = loo, counts = o$counts, message = out$message,
         start = .weight_setting(p$start, d$q), select_ridge = select_ridge),
    subclass = "kalvorn_fregselect")
}

#' Settings of the penalty-weight selection
#'
#' The options of [stats::optim()]'s L-BFGS-B method as [freg_select()]
#' uses them, in the way of [stats::nls.control()].
#'
#' @param maxit iteration limit of the optimizer.
#' @param factr,pgtol convergence controls of L-BFGS-B (see [stats::optim()]).
#' @return A list of class `"kalvorn_control"` with the checked settings.
#' @seealso [search_control()] for the one-dimensional searches.
#' @examples
#' select_control(maxit = 200)
#' @export
select_control <- function(maxit = 100L, factr = 1e7, pgtol = 0) {
  call <- sys.call()
  structure(list(maxit = .maxit(maxit, "maxit", call), factr = .scalar(factr, "factr", call, min = 0),
                 pgtol = .scalar(pgtol, "pgtol", call, min = 0)),
            class = c("kalvorn_select_control", "kalvorn_control"))
}

# The criterion evaluations of a selection, in order: each the full weight
# vector and its criterion.
.path_recorder <- function(q) {
  rows <- list()
  list(add = function(v, cv) rows[[length(rows) + 1L]] <<- c(v, cv = cv),
       table = function() {
         out <- as.data.frame(do.call(rbind, rows))
         names(out) <- c(.weight_names(q), "cv")
         out
       })
}

.weight_names <- function(q) {
  c("lamphi", sprintf("lam[%d,%d]", rep(seq_len(q), 2L), rep(1:2, each = q)), "ridge")
}

# The minimization freg_select() hands to L-BFGS-B: the start (each weight
# where its penalty weighs as much as the data, times the best common factor
# of a first grid, unless weights were given), the weights it varies (on the
# log scale), their bounds, and the criterion and its gradient as functions
# of those log weights; every criterion evaluation is recorded in `path`.
# The functions share the start and the active set, hence one function.
.select_problem <- function(d, given, ridge, select_ridge, call) {
  q <- d$q
  sc <- .penalty_scales(d)
  base <- unname(sc$weights)
  if (!is.null(given$lamphi)) base[1L] <- given$lamphi
  if (!is.null(given$lam)) base[1L + seq_len(2L * q)] <- as.vector(given$lam)
  keep <- base > 0 & sc$weights > 0
  base[!keep] <- 0
  active <- c(keep, select_ridge)
  if (!any(active))
    .fail("design", "a regression with a penalty to weigh (a non-zero penalty matrix with a weight to choose)",
          "none", call)
  ridge_start <- if (ridge > 0) ridge else .ridge_start * sc$top
  path <- .path_recorder(q)
  evaluate <- function(v) {
    w <- .weight_setting(v, q)
    cv <- .kalvorncv(d, w$lamphi, w$lam, w$ridge)$cv
    path$add(v, cv)
    cv
  }
  start <- .weight_vector(base[1L], base[1L + seq_len(2L * q)],
                          if (select_ridge) ridge_start else ridge)
  if (is.null(given$lamphi) && is.null(given$lam)) {
    at <- seq_len(1L + 2L * q)
    scaled <- lapply(.select_factors, function(f) replace(start, at, start[at] * f))
    first <- .freg_criterion(d, lapply(scaled, .weight_setting, q = q))$cv
    Map(path$add, scaled, first)
    if (any(is.finite(first))) start <- scaled[[which.min(replace(first, !is.finite(first), Inf))]]
  }
  cv_start <- evaluate(start)
  to_full <- function(u) replace(start, active, exp(u))
  gr <- function(u) {
    v <- to_full(u)
    w <- .weight_setting(v, q)
    g <- c(.dkalvorncv(d, w$lamphi, w$lam, w$ridge)$grad * v[seq_len(1L + 2L * q)], 0)
    if (select_ridge) {
      h <- .ridge_log_step
      pm <- .freg_criterion(d, list(replace(w, "ridge", w$ridge * exp(h)),
                                    replace(w, "ridge", w$ridge * exp(-h))))$cv
      g[2L + 2L * q] <- (pm[1L] - pm[2L]) / (2 * h)
    }
    g <- g[active]
    # A difference that is not finite (a singular left-out fit next to the
    # point) gives no direction.
    g[!is.finite(g)] <- 0
    g
  }
  u0 <- log(start[active])
  width <- ifelse(seq_along(start)[active] == 2L + 2L * q, NA, log(.select_width))
  lower <- u0 - width
  upper <- u0 + width
  if (select_ridge) {
    j <- sum(active)
    lower[j] <- log(.ridge_bounds[1L] * sc$top)
    upper[j] <- log(.ridge_bounds[2L] * sc$top)
    u0[j] <- min(max(u0[j], lower[j]), upper[j])
  }
  list(start = start, cv_start = cv_start, active = active, u0 = u0, lower = lower, upper = upper,
       to_full = to_full, evaluate = evaluate, gr = gr, path = path, q = q,
       fn = function(u) {
         cv <- evaluate(to_full(u))
         if (is.finite(cv)) cv else .Machine$double.xmax
       })
}

# What the optimizer's end means: the best weights (the start when the
# optimizer ended above it), their criterion, the notes and whether the
# selection converged.
.select_outcome <- function(p, o, maxit) {
  best <- p$to_full(o$par)
  cv_best <- p$evaluate(best)
  notes <- character()
  if (!is.finite(cv_best) || cv_best > p$cv_start) {
    notes <- c(notes, "the optimizer ended above its start; the start is returned")
    best <- p$start
    cv_best <- p$cv_start
  }
  # A weight at a bound matters only while the criterion still changes with
  # it; derivatives at the rounding level of the differences say it does not.
  g_end <- p$gr(o$par)
  level <- .flat_gradient * max(abs(cv_best), .Machine$double.xmin)
  at_bound <- (abs(o$par - p$lower) < 1e-6 | abs(o$par - p$upper) < 1e-6) & abs(g_end) > level
  if (any(at_bound))
    notes <- c(notes, sprintf("%s at a bound of the search (start times 1e-6 or 1e6): the minimum may lie beyond",
                              paste(.weight_names(p$q)[p$active][at_bound], collapse = ", ")))
  # A line search that fails where the criterion is flat to the precision
  # of its differenced derivatives has found the minimum as well as they
  # can tell.
  flat <- o$convergence > 1L && max(abs(g_end)) <= level
  if (o$convergence == 1L)
    notes <- c(notes, sprintf("the optimizer stopped at its iteration limit (maxit = %d)", maxit))
  else if (o$convergence != 0L && !flat)
    notes <- c(notes, sprintf("the optimizer did not converge: %s", o$message))
  list(best = best, cv = cv_best, notes = notes,
       converged = (o$convergence == 0L || flat) && !length(notes),
       message = if (flat) "the criterion is flat to the precision of its derivatives" else o$message)
}

#' @export
print.kalvorn_fregselect <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("Choice of the penalty weights%s of the functional regression by L-BFGS-B on their logarithms\n",
              if (x$select_ridge) " and the ridge" else ""))
  cat(sprintf("  lamphi = %s, lam (lambda_k1, lambda_k2) = %s, ridge = %s\n",
              format(x$lamphi, digits = 5),
              paste(sprintf("(%s, %s)", format(x$lam[, 1L], digits = 5),
                            format(x$lam[, 2L], digits = 5)), collapse = ", "),
              format(x$ridge, digits = 5)))
  cat(sprintf("  criterion %s (at the start %s); pure leave-one-out prediction error %s\n",
              format(x$cv, digits = 8), format(x$cv_start, digits = 8),
              format(x$loo_error, digits = 8)))
  if (!is.null(x$fit$df)) cat(sprintf("  degrees of freedom of the fit: %s\n", .df_text(x$fit$df)))
  cat(sprintf("  %s after %d criterion evaluations (%s)\n",
              if (x$converged) "converged" else "NOT converged", nrow(x$grid), x$message))
  for (n in x$notes) cat(sprintf("  note: %s\n", n))
  invisible(x)
}

#' @export
plot.kalvorn_fregselect <- function(x, which = "criterion", log = "y", ...) {
  log <- .plot_fit_or_axes(x, which, log, sys.call(), ...)
  if (is.null(log)) return(invisible(x))
  cv <- x$grid$cv
  ok <- is.finite(cv) & (cv > 0 | !grepl("y", log, fixed = TRUE))
  graphics::plot(which(ok), cv[ok], type = "b", pch = 16, cex = 0.7, log = log,
                 xlab = "criterion evaluation", ylab = "cross-validation criterion", ...)
  graphics::abline(h = x$cv, col = "firebrick", lty = 2)
  invisible(x)
}
