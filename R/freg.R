# Function-on-function linear regression: the fit and its class, the
# leave-one-out criterion and its gradient, the ridge search, the selection
# of the penalty weights and prediction. The design arrays and the normal
# equations are built in freg-design.R.

# A regression fit: the unknowns coef (the intercept's first, then each
# block), split into the intercept and the coefficient matrices B_k; status
# 0, or 1 when the system is singular; the weights; what the fit's checks
# found (df, rcond, rank_deficient) and the penalized and unpenalized
# systems A and A0 it checked (`normal`, what the standard errors need); the
# design's bases and curves when it came from freg_design(), and the call.
# Further fields (the solver's matrices) go in `...`.
new_kalvorn_freg <- function(d, coef, status, w, design, call, ...) {
  structure(c(list(coef = coef), .freg_blocks(d, coef),
              list(status = status, lamphi = w$lamphi, lam = w$lam, ridge = w$ridge,
                   dims = d$dims, ...,
                   design = if (inherits(design, "kalvorn_fregdata")) design, call = call)),
            class = "kalvorn_freg")
}

# The unknowns split into the intercept's coefficients and the coefficient
# matrices B_k.
.freg_blocks <- function(d, coef) {
  m <- d$m
  blocks <- vector("list", d$q)
  o <- m
  for (k in seq_len(d$q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    blocks[[k]] <- matrix(coef[o + seq_len(K)], d$dims[k, 1L], d$dims[k, 2L])
    o <- o + K
  }
  list(intercept = coef[seq_len(m)], B = blocks)
}

# The call that refits at weights w the design a search's call names, so
# that update() on the search's fit refits it with changed weights.
.freg_fit_call <- function(mc, w) {
  as.call(list(quote(freg_fit), design = mc$design, lamphi = w$lamphi, lam = w$lam,
               ridge = w$ridge))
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
  # Whether the data determine the fit does not depend on the units: the
  # blocks of A scale with different powers of the time unit, so the test
  # reads the condition of A with its diagonal scaled to 1.
  rc_unit <- .unit_scaled(A)$rcond
  deficient <- !is.finite(rc_unit) || rc_unit < .rank_rcond(d$nunk)
  df <- NA_real_
  if (!deficient) df <- tryCatch(sum(diag(solve(A, A0))), error = function(e) NA_real_)
  if (deficient) {
    zero <- c(if (w$lamphi == 0) "`lamphi`",
              if (d$q && any(w$lam[, 1L] == 0)) "`lam` (lambda_k1)",
              if (d$q && any(w$lam[, 2L] == 0)) "`lam` (lambda_k2)")
    ridge <- 1e-8 * max(abs(diag(A)))
    warning(sprintf("%s: the system is numerically rank-deficient (reciprocal condition %s with its diagonal scaled to 1, %d unknowns): the data do not determine the coefficients; a ridge of at least about %s (1e-8 of the largest diagonal element; freg_search() chooses one)%s would make it determined",
                    fun, format(rc_unit, digits = 3), d$nunk, format(ridge, digits = 3),
                    if (length(zero)) sprintf(", or positive penalty weights %s (now 0)",
                                              paste(unique(zero), collapse = ", ")) else ""),
            call. = FALSE)
  }
  list(df = df, rcond = rc, rank_deficient = deficient, normal = list(A = A, A0 = A0))
}

# The fit and what the user needs to trust it. `solved`, when given, is the
# solve at these weights already made (by kalvornopt_): its coef and flag.
.freg_fit <- function(d, w, design, fun, call, system = FALSE, solved = NULL) {
  N <- d$nunk
  extra <- list()
  if (!is.null(d$points)) {
    # The response at its own points: the package's system (freg-design.R).
    r <- .freg_points_solve(d, w$lamphi, w$lam, w$ridge)
    if (system) extra <- list(factor = r$factor, rhs0 = d$points$b0, amat0 = d$points$A0)
  } else if (!is.null(solved)) {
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
#' estimate, [rcond()], of the system with its diagonal scaled to 1, so that the
#' units of the data do not enter), and below `nunk` times the machine epsilon the fit
#' warns that the system is numerically rank-deficient, saying which ridge or
#' which penalty weights would make it determined. The degrees of freedom are
#' the trace of the hat operator, \eqn{tr(A^{-1}A_0)}{tr(A^-1 A0)} with
#' \eqn{A} the penalized system and \eqn{A_0} the one without penalties or
#' ridge; they cost one more assembly and factorization, and are `NA` for a
#' rank-deficient system, where they mean nothing.
#'
#' @section Tuning values:
#' [freg_fit()], [freg_loo()], [freg_cv()] and the criterion's derivatives
#' take the penalty weights and the ridge by one rule: each is the number
#' given by name (`lamphi =`, `lam =`, `ridge =`), or else the one `tuning`
#' carries, a fit or a search of the regression ([freg_search()],
#' [freg_select()], also one run with `fit = FALSE`) or a list naming some of
#' them. So `freg_fit(design, sel)` is the fit at the weights and ridge
#' `sel` chose, and `freg_cv(design, sel, ridge = r)` its criterion at other
#' ridges. None has a default: weights 0 are no smoothing at all, which is
#' never what a search would choose, and a value neither given nor carried
#' is an error naming it. Only a weight whose penalty is zero in the design
#' (the intercept's of a scalar response, the surfaces' of scalar sides)
#' may be left out, since it changes nothing. [freg_search()] takes the
#' weights in the same way and chooses the ridge.
#'
#' @param design the regression's arrays, from [freg_design()] or a list with
#'   the same components.
#' @param tuning a fit or search of the regression whose weights and ridge
#'   are used where `lamphi`, `lam` or `ridge` is not given, or a list naming
#'   some of them; see "Tuning values".
#' @param lamphi weight of the intercept penalty, \eqn{\ge 0}.
#' @param lam block penalty weights: a number, a pair
#'   \eqn{(\lambda_{k1}, \lambda_{k2})} for every predictor, or a q x 2 matrix.
#' @param ridge added to every diagonal element, \eqn{\ge 0} (0 for none).
#' @param system whether to return the matrices as well.
#' @return An object of class `"kalvorn_freg"` with `coef` (the `nunk`
#'   unknowns), `intercept` (the first `m`), `B` (the coefficient matrices
#'   \eqn{B_k}), `status` (1 when the system is singular; the coefficients are
#'   then `NA` and a warning is given), the weights, `df`, `rcond`,
#'   `rank_deficient`, the `design`'s bases and curves and the `call`; with `system = TRUE` also `factor`, `rhs0` and
#'   `amat0` (for a response at its own points, whose system is the
#'   package's, `factor` is the upper Cholesky factor of the penalized
#'   system, or NULL when it is not positive definite). [predict()][predict.kalvorn_freg] evaluates the intercept and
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
#' # The weights a search chose travel with it.
#' sel <- freg_select(d)
#' identical(coef(freg_fit(d, sel)), coef(sel))
#' freg_fit(d, sel, ridge = 1e-2)   # the same weights, another ridge
#' @export
freg_fit <- function(design, tuning, lamphi, lam, ridge, system = FALSE) {
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call)
  v <- .freg_tuning(if (!missing(tuning)) tuning,
                    list(lamphi = if (!missing(lamphi)) lamphi, lam = if (!missing(lam)) lam,
                         ridge = if (!missing(ridge)) ridge), d, call)
  w <- .weights(v$lamphi, v$lam, v$ridge, d$q, call)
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
  if (!is.null(d$points)) {
    runs <- lapply(settings, function(w) .loo_freg_points(d, w$lamphi, w$lam, w$ridge, refit = TRUE))
    return(list(cv = vapply(runs, `[[`, 0, "cv"),
                status = matrix(unlist(lapply(runs, `[[`, "status")), d$n, length(settings))))
  }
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
#' (not averaged).
#'
#' By default (`loo = "update"`) the criterion (and the derivatives of
#' [freg_select()]) come from one factorization of the full system per setting: leaving observation
#' \eqn{i} out removes its share \eqn{D_i^T G D_i}{D_i' G D_i} of the normal
#' equations (a term of the response basis's rank, the penalties being the
#' same), so the left-out coefficients follow by the Woodbury identity, and
#' the derivatives in all the weights cost about one more criterion. They
#' agree with the library's refits (`loo = "refit"`: a refit per observation,
#' and the derivatives by the library's central differences, six criteria
#' per weight) to rounding for the criterion and to the differences'
#' truncation error (about 1e-8 relative) for the derivatives, which by the
#' update are exact. An observation whose leverage, in the metric of its
#' response, comes within \eqn{2N\epsilon/10^{-11}}{2 N eps / 1e-11} of 1
#' (N unknowns) is recomputed by the library's left-out fit; `recomputed`
#' says how many were.
#'
#' @inheritParams freg_fit
#' @param ridge the ridge, \eqn{\ge 0}; `freg_cv()`: a vector of values (by
#'   default the one `tuning` carries).
#' @param loo how the criterion is computed: `"update"` (the exact block
#'   update from one factorization per setting) or `"refit"` (the library's
#'   refits and central differences, bit for bit). For a response at its
#'   own points (see [freg_design()]), whose system the library's routines do
#'   not take, `"refit"` solves each left-out system directly and the
#'   derivatives are exact on both paths.
#' @param ileft the observation left out, 1 to n.
#' @return `freg_loo()`: a leave-out fit of class `"kalvorn_loo"` as for
#'   [smooth_loo()]: the coefficients `coef` of the fit without observation
#'   `ileft` (kept even when its `status` is 1, a singular system), `yhat`
#'   (the response curve that fit predicts for the observation on the
#'   design's grid `t`, when the design came from [freg_design()]), `error`
#'   (the residual product of that fit on the observation with the ridge's
#'   share, the term the criterion sums), `loo_error` (the pure prediction
#'   error, without the ridge's share), `status`, `left_out` and the `call`;
#'   `print()` labels each. `freg_cv()`: an
#'   object of class `"kalvorn_cv"` with `values` (the ridge values), `cv`,
#'   `loo_error` (the pure leave-one-out prediction error at each value),
#'   `status` (observation x ridge value: 1 where the fit without that
#'   observation was singular, with a warning), the path `loo`,
#'   `recomputed` (per value, with `loo = "update"`) and the `call`.
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' freg_loo(d, lamphi = 0, lam = 1e-3, ridge = 1e-4, ileft = 1)$error  # curve 1 predicted without it
#' freg_cv(d, lamphi = 0, lam = 1e-3, ridge = c(1e-4, 1e-2, 1))
#' # At the weights and ridge a search chose, and at other ridges.
#' s <- freg_search(d)
#' freg_loo(d, s, ileft = 1)$loo_error
#' freg_cv(d, s, ridge = c(0, s$ridge, 1))$cv
#' @export
freg_loo <- function(design, tuning, lamphi, lam, ridge, ileft) {
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  ileft <- .count(ileft, "ileft", call, min = 1L, max = d$n, why = "an observation, 1..n")
  v <- .freg_tuning(if (!missing(tuning)) tuning,
                    list(lamphi = if (!missing(lamphi)) lamphi, lam = if (!missing(lam)) lam,
                         ridge = if (!missing(ridge)) ridge), d, call)
  w <- .weights(v$lamphi, v$lam, v$ridge, d$q, call)
  r <- .freg_left_out(d, ileft, w)
  if (r$flag != 0L)
    .singular_warning("freg_loo", sprintf("the fit without observation %d is singular", ileft))
  .nonfinite_warning("freg_loo", "the left-out fit", c(r$coef, r$rssi), .design_inputs(d, w),
                     skip = r$flag != 0L)
  yhat <- NULL
  if (inherits(design, "kalvorn_fregdata"))
    yhat <- drop(.freg_curves_at(design, .freg_blocks(d, r$coef),
                                 if (isTRUE(design$scalar$y)) 0.5 else design$t,
                                 lapply(.freg_design_scores(design), function(z) z[ileft, , drop = FALSE])))
  new_kalvorn_loo(r$coef, yhat, r$rssi, r$flag, ileft, "functional regression", match.call(),
                  loo_error = r$pure, lamphi = w$lamphi, lam = w$lam, ridge = w$ridge,
                  left_out_text = sprintf("observation %d", ileft))
}

# The fit without observation i: its coefficients, flag, residual product
# with the ridge's share (the criterion's term) and the pure prediction
# error (without it), the library's for the arrays, the package's direct
# solve for a response at its own points.
.freg_left_out <- function(d, i, w) {
  if (!is.null(d$points)) {
    u <- .loo_freg_points(d, w$lamphi, w$lam, w$ridge, refit = TRUE, only = i)
    return(list(coef = u$coef[, i], flag = u$status[i], rssi = u$rss[i], pure = u$pure_rss[i]))
  }
  r <- .kalvorni(d, i, w$lamphi, w$lam, w$ridge)
  c(r, list(pure = .inprodresi(d, .obs_slices(d, i), 0, r$coef)$rssi))
}

#' @rdname freg_loo
#' @export
freg_cv <- function(design, tuning, lamphi, lam, ridge, loo = "update") {
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  v <- .freg_tuning(if (!missing(tuning)) tuning,
                    list(lamphi = if (!missing(lamphi)) lamphi, lam = if (!missing(lam)) lam,
                         ridge = if (!missing(ridge)) ridge), d, call)
  ridge <- .vector(v$ridge, "ridge", call, min_len = 1L)
  if (any(ridge < 0)) .fail("ridge", "values >= 0", "a negative value", call)
  w <- .weights(v$lamphi, v$lam, 0, d$q, call)
  loo <- .choice(loo, "loo", call, c("update", "refit"))
  .size(c(d$n, length(ridge)), c("design", "ridge"), call, "the statuses (observations x ridge values)")
  settings <- lapply(ridge, function(e) list(lamphi = w$lamphi, lam = w$lam, ridge = e))
  recomputed <- NULL
  if (loo == "refit") {
    r <- .freg_criterion(d, settings)
    pure <- vapply(settings, function(w) .freg_pure_error(d, w), 0)
  } else {
    u <- lapply(settings, .loo_regression(design))
    r <- list(cv = vapply(u, `[[`, 0, "cv"), status = vapply(u, `[[`, integer(d$n), "status"))
    r$status <- matrix(r$status, d$n, length(settings))
    recomputed <- vapply(u, `[[`, 0L, "recomputed")
    pure <- vapply(u, `[[`, 0, "pure")
  }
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
  new_kalvorn_cv("ridge", ridge, cv, "functional regression", match.call(), status = status,
                 loo = loo, recomputed = recomputed, unit = "observation", loo_error = pure)
}

#' @section Derivatives of the regression's criterion:
#' `kalvorn:::freg_gradient(design, tuning, lamphi, lam, ridge, loo = "update")`
#' differentiates the criterion of [freg_cv()] with respect to
#' \eqn{\lambda_\phi} and every block weight, the ridge held fixed, as
#' [freg_select()] uses it: by the block update (`loo = "update"`, exact) or
#' by the library's central differences (`loo = "refit"`); the weights and
#' the ridge are given as for [freg_fit()] (numbers, or a fit or search as
#' `tuning`). It returns a
#' named vector, \eqn{\lambda_\phi} first, then `lam` in column-major order.
#' @rdname kalvorn-native
#' @usage NULL
freg_gradient <- function(design, tuning, lamphi, lam, ridge, loo = "update") {
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  v <- .freg_tuning(if (!missing(tuning)) tuning,
                    list(lamphi = if (!missing(lamphi)) lamphi, lam = if (!missing(lam)) lam,
                         ridge = if (!missing(ridge)) ridge), d, call)
  w <- .weights(v$lamphi, v$lam, v$ridge, d$q, call)
  loo <- .choice(loo, "loo", call, c("update", "refit"))
  # A response at its own points has no library derivative: both paths
  # differentiate exactly, "refit" from direct left-out solves.
  r <- if (loo == "refit" && is.null(d$points)) .dkalvorncv(d, w$lamphi, w$lam, w$ridge) else
    list(grad = unname(.loo_regression(design, refit = loo == "refit")(w, derivatives = TRUE)$gradient[seq_len(1L + 2L * d$q)]))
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
  e <- eigen(A, symmetric = TRUE, only.values = TRUE)$values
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
#' @inheritParams freg_fit
#' @inheritParams smooth_search
#' @param search the settings of Brent's method, from [search_control()]
#'   (`maxit`, `tol`).
#' @param tuning,lamphi,lam the penalty weights, held fixed during the
#'   search: given by name, or carried by `tuning` (a fit or search of the
#'   regression, or a list), as for [freg_fit()] (see "Tuning values" there;
#'   the ridge of `tuning` is not used, the search chooses it). With none of
#'   the three given they are chosen first by [freg_select()] (the ridge held
#'   at 0), and the result's `remarks` say so: a ridge alone leaves the
#'   surfaces as rough as the bases allow. Given one of the two weights,
#'   give the other too (0 is a choice, no smoothing, and is never assumed).
#' @param lower,upper interval for the ridge, `0 <= lower < upper` (`upper`
#'   alone searches from 0); by default the grid search.
#' @param grid candidate ridges instead of the default grid.
#' @param fit whether to fit at the chosen ridge.
#' @param loo `"update"`: the criterion of [freg_cv()] by the block update,
#'   refined by the package's Brent's method on it; `"refit"`: the library's
#'   criterion and search, bit for bit.
#' @return An object of class `"kalvorn_search"` with the chosen `ridge`, the
#'   criterion `cv` there, `converged`, the `interval` as the search left it,
#'   the `grid`, `bracket`, `minima` and `notes` as for [smooth_search()] and,
#'   the path `loo` (and with `"update"` the observations `recomputed` by
#'   the guard at the chosen ridge), `loo_error` (the pure leave-one-out
#'   prediction error at the chosen ridge, beside the criterion `cv` that
#'   adds the ridge's shares; `print()` gives both),
#'   with `fit = TRUE`, the fields of the fit at the chosen ridge
#'   ([freg_fit()]; the result is that fit too, see [update.kalvorn_search()]),
#'   its `df` among them; with `fit = FALSE`, the search alone, with the
#'   weights `lamphi` and `lam` it held (so that either can be handed on as
#'   `tuning`). A singular or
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
freg_search <- function(design, tuning = NULL, lamphi = NULL, lam = NULL, lower = NULL, upper = NULL,
                        grid = NULL, fit = TRUE, search = search_control(), loo = "update") {
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  mode <- .search_mode(grid, lower, upper, call)
  # Without roughness penalties the surfaces are as rough as the bases
  # allow: weights not given are chosen first, as freg_select() chooses them.
  control <- .control(search, search_control, "search", call)
  if (control$method != "brent")
    .fail("search", "search_control(method = \"brent\") (the library's ridge search is Brent's method)",
          sprintf("method = \"%s\"", control$method), call)
  fit <- .flag(fit, "fit", call)
  loo <- .choice(loo, "loo", call, c("update", "refit"))
  remarks <- character()
  # The weights given, or carried by `tuning`; with none at all they are
  # chosen. The ridge is the search's own.
  if (!is.null(tuning) || !is.null(lamphi) || !is.null(lam)) {
    v <- .freg_tuning(tuning, list(lamphi = lamphi, lam = lam), d, call, ridge = FALSE)
    lamphi <- v$lamphi
    lam <- v$lam
  } else {
    sel <- .freg_select(d, design, list(lamphi = NULL, lam = NULL), 0, FALSE, FALSE,
                        .select_settings(), loo, match.call(), call)
    lamphi <- sel$lamphi
    lam <- sel$lam
    remarks <- sprintf("the penalty weights were chosen first by freg_select() (lamphi = %s, lam = %s), then the ridge",
                       .fmt(lamphi), paste(.fmt(as.vector(lam)), collapse = ", "))
  }
  w <- .weights(lamphi, lam, 0, d$q, call)
  mc <- match.call()
  setting <- function(e) list(lamphi = w$lamphi, lam = w$lam, ridge = e)
  problem <- .tuning(
    "freg_search", "functional regression", "ridge", "no ridge", range = .ridge_range(d, w),
    control = control, remarks = remarks,
    no_range = function() .fail("design", "a regression whose system is not zero (the ridge range comes from its eigenvalues)",
                                "a system without positive eigenvalues", call),
    crit = function(values) list(cv = .freg_criterion(d, lapply(values, setting))$cv),
    # With a fit wanted the refinement is kalvornopt_, which also solves at
    # the ridge it found; that solve is handed back with the result.
    refine = function(lower, upper, unit) {
      r <- .ridgesearch(fit, d, w$lamphi, w$lam, control$maxit, control$tol, lower, upper)
      list(value = r$ridgeopt, cv = .kalvorncv(d, w$lamphi, w$lam, r$ridgeopt)$cv,
           notconv = r$notconv, niter = NULL, interval = c(lower = r$lower, upper = r$upper),
           fit = if (fit) r[c("coef", "flag")])
    },
    check = function(value, cv)
      .nonfinite_warning("freg_search", "the criterion at the chosen ridge", cv, .design_inputs(d, w)),
    fit = function(value, refined) {
      if (!fit) return(NULL)
      .freg_fit(d, setting(value), design, "freg_search", .freg_fit_call(mc, setting(value)),
                solved = refined$fit)
    }, loo = loo)
  if (loo == "refit" && is.null(d$points)) {
    s <- .tune(problem, mode, mc)
    s$loo_error <- .freg_pure_error(d, setting(s$ridge))
    return(.search_weights(s, w))
  }
  # The update path: the criterion by the block update, refined by the
  # package's Brent's method, the fit by the library's solve. A response at
  # its own points takes this path with either `loo` (its refits are the
  # package's direct solves).
  u <- .loo_regression(design, refit = loo == "refit")
  problem$crit <- function(values) list(cv = vapply(values, function(e) u(setting(e))$cv, 0))
  problem$rescale <- FALSE
  problem$refine <- function(lower, upper, unit)
    .refine_sum(function(e) u(setting(e))$cv, lower, upper, control)
  s <- .tune(problem, mode, mc, list(unit = "observation"))
  s$recomputed <- u(setting(s$ridge))$recomputed
  s$loo_error <- u(setting(s$ridge))$pure
  .search_weights(s, w)
}

# A search without its fit keeps the penalty weights it held beside the
# ridge it chose, so that it can be handed on as `tuning` (with its fit
# they are the fit's).
.search_weights <- function(s, w) {
  if (is.null(s[["lamphi"]])) s$lamphi <- w$lamphi
  if (is.null(s[["lam"]])) s$lam <- w$lam
  s
}

#' Evaluate a functional regression fit, with standard errors and bands
#'
#' Evaluates the intercept \eqn{\alpha(t)} and the coefficient surfaces
#' \eqn{\beta_k(t, s)} on grids, or predicts the response curves of new
#' predictor curves; with `se.fit` or `interval`, also their standard errors
#' and bands.
#'
#' The standard errors come from the posterior covariance of the unknowns
#' \eqn{\theta}, \eqn{\hat\sigma^2 A^{-1}}{sigma^2 A^-1} with \eqn{A} the penalized normal
#' equations (penalties and ridge read as a Gaussian prior, the errors at the
#' observed values as independent with variance \eqn{\sigma^2 / w_{ij}}{sigma^2 / w_ij}, \eqn{w} their
#' weights) and
#' \eqn{\hat\sigma^2 = \sum_{ij} w_{ij} r_{ij}^2 / (M - df)}{sigma^2 = sum w_ij r_ij^2 / (M - df)} over the \eqn{M}
#' observed values, \eqn{df = tr(A^{-1}A_0)}{df = tr(A^-1 A0)};
#' see [vcov.kalvorn_freg()] (which also says what the weights are for each
#' kind of response). Every value asked for is linear in
#' \eqn{\theta}, so its band is `fit +- crit * se`; a prediction interval for
#' a new response curve adds the residual variance of one observed value.
#' This holds for every fit made from a [freg_design()], whatever its input:
#' complete matrices, matrices with missing values or curves made by
#' [curves()].
#'
#' @param object a fit of class `"kalvorn_freg"` made from a
#'   [freg_design()] (which carries the bases).
#' @param t,s grids for the intercept and the coefficient surfaces
#'   (default: the design's grids).
#' @param newdata new predictor curves, as [freg_design()] takes them: a
#'   matrix on the design's grid `s` (`NA` where a value is missing), curves
#'   made by [curves()], or a list with one per predictor; for a design made
#'   from formulas also a long data frame (one per predictor), read by the
#'   predictor's formula. Each is integrated as the design integrated its
#'   predictor. The response curves
#'   predicted for them are returned instead; `newx` is accepted as another
#'   name for it.
#' @param se.fit,interval,level,type,nsim,seed as for
#'   [predict.kalvorn_smooth()]; `interval = "prediction"` needs `newdata`.
#'   A simultaneous band holds over each function separately (the intercept
#'   over `t`, each surface over its grid, each predicted curve over `t`).
#' @param ... refused by name, except `newx`.
#' @return Without `newdata`, a list with `t`, `s`, the `intercept` function at
#'   `t` and `surfaces`, one `length(t)` by `length(s)` matrix
#'   \eqn{\beta_k(t, s)} per predictor; with `se.fit` or `interval` also
#'   `se` (and with an interval `lower` and `upper`), each a list of the
#'   `intercept` and the `surfaces` in the same shapes, and `df`,
#'   `residual.scale`, `level`, `type`, `interval`. With `newdata`, a matrix
#'   of predicted response curves, one row per point of `t` and one column
#'   per curve, or with `se.fit` or `interval` a list as
#'   [predict.kalvorn_smooth()] returns.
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
#' band <- predict(fit, t = 0.5, s = seq(0, 1, by = 0.25), interval = "confidence")
#' rbind(band$lower$surfaces[[1]], band$upper$surfaces[[1]])
#' p <- predict(fit, newdata = x[, 1], interval = "prediction")
#' head(cbind(p$lower, p$fit, p$upper))
#' @export
predict.kalvorn_freg <- function(object, newdata = NULL, t = NULL, s = NULL, se.fit = FALSE,
                                 interval = c("none", "confidence", "prediction"), level = 0.95,
                                 type = c("pointwise", "simultaneous"), nsim = 10000L, seed = NULL,
                                 ...) {
  .blas_local()
  call <- sys.call()
  newdata <- .newdata(newdata, list(...), call)
  opts <- .band_options(se.fit, interval, level, type, nsim, seed, call)
  des <- .fit_design(object, "object", call)
  t <- if (is.null(t)) des$t else .points_in(t, des$intercept, "t", call)
  for (b in des$response) t <- .points_in(t, b, "t", call)
  if (!is.null(newdata)) {
    newdata <- .freg_new_frames(des, newdata, call)
    Z <- .freg_new_scores(des, newdata, call)
    # A scalar response: one value per new observation.
    if (isTRUE(des$scalar$y) && !opts$wanted) return(drop(.freg_curves_at(des, object, 0.5, Z)))
    if (isTRUE(des$scalar$y)) t <- 0.5
    if (!opts$wanted) return(.freg_curves_at(des, object, t, Z))
    return(.freg_curve_band(object, t, Z, opts, call))
  }
  if (opts$interval == "prediction")
    .fail("interval", "\"none\" or \"confidence\" without `newdata` (a prediction interval is for new response curves)",
          .describe(opts$interval), call)
  .freg_functions(object, t, .freg_surface_points(des, s, call), opts, call)
}

# The intercept and the coefficient surfaces at t and s, with their bands
# when opts asks for them (opts from .band_options()).
.freg_functions <- function(object, t, s, opts, call) {
  des <- object$design
  phi <- .freg_basis(des$intercept, t)
  theta <- lapply(des$response, .freg_basis, x = t)
  sk <- function(k) if (is.list(s)) s[[k]] else s
  # A scalar's or a concurrent term's predictor basis is the constant 1.
  psi <- lapply(seq_along(des$predictor), function(k)
    if (isTRUE(des$scalar$x[k]) || identical(unname(des$model[k]), "concurrent")) matrix(1, length(sk(k)), 1L) else
      .freg_basis(des$predictor[[k]], sk(k)))
  surfaces <- lapply(seq_along(theta), function(k) theta[[k]] %*% object$B[[k]] %*% t(psi[[k]]))
  # A historical surface exists only where s <= t.
  surfaces <- .freg_mask_surfaces(des, surfaces, t, s)
  out <- list(t = t, s = s, intercept = drop(phi %*% object$intercept), surfaces = surfaces)
  if (!opts$wanted) return(out)
  post <- .freg_posterior_of(object, call = call)
  N <- length(object$coef)
  band <- function(X) .freg_band(post, X, opts$level, "confidence", opts$type, opts$nsim,
                                 opts$seed, call)
  bi <- band(.freg_intercept_rows(phi, N))
  offsets <- length(object$intercept) + c(0, cumsum(vapply(object$B, length, 1L)))
  bs <- lapply(seq_along(theta), function(k) band(.freg_surface_rows(theta[[k]], psi[[k]], offsets[k], N)))
  shape <- function(name) list(intercept = drop(bi[[name]]),
                               surfaces = .freg_mask_surfaces(des, lapply(seq_along(bs), function(k)
                                 matrix(bs[[k]][[name]], length(t), length(sk(k)))), t, s))
  out$se <- shape("se")
  if (opts$interval != "none") {
    out$lower <- shape("lower")
    out$upper <- shape("upper")
  }
  c(out, list(df = post$df_resid, residual.scale = sqrt(post$sigma2_point), level = opts$level,
              type = opts$type, interval = opts$interval))
}

# New predictor curves given as long data frames, for a design made from
# formulas: each frame read by its predictor's formula, as the design read
# its own (one frame for one predictor, a list of them for several; the
# scalar covariates' entries go through).
.freg_new_frames <- function(des, newdata, call) {
  frames <- is.data.frame(newdata) ||
    (is.list(newdata) && !inherits(newdata, "kalvorn_curves") && any(vapply(newdata, is.data.frame, TRUE)))
  if (!frames) return(newdata)
  m <- .freg_record(des)
  if (is.null(m))
    .fail("newdata", "matrices or curves() for a fit whose design was not made from formulas (a data frame is read by the design's formulas)",
          .describe(newdata), call)
  xs <- if (is.data.frame(newdata)) list(newdata) else newdata
  if (length(xs) != length(m$formulas))
    .fail("newdata", sprintf("%d data frames (or other predictor values), one per predictor", length(m$formulas)),
          .describe(newdata), call)
  for (k in seq_along(xs)) {
    if (!is.data.frame(xs[[k]])) next
    if (is.null(m$formulas[[k]]))
      .fail("newdata", sprintf("for predictor %d (%s), not given by a formula, values as the design took them", k, m$predictors[k]),
            "a data frame", call)
    xs[[k]] <- .curves_long(xs[[k]], m$formulas[[k]], NULL, NULL, call)
  }
  if (is.data.frame(newdata)) xs[[1L]] else xs
}

# The names of new predictor curves (of the first predictor given as
# curves or a named matrix), or NULL.
.freg_new_ids <- function(newdata) {
  xs <- if (is.list(newdata) && !is.data.frame(newdata) && !inherits(newdata, "kalvorn_curves"))
    newdata else list(newdata)
  for (v in xs) {
    if (inherits(v, "kalvorn_curves")) return(v$names)
    if (is.matrix(v) && !is.null(colnames(v))) return(colnames(v))
  }
  NULL
}

# The predictor scores z_k = int x_k psi_k of new predictor curves, one
# n_new x s_k matrix per predictor: every kind of side a design takes, each
# integrated as the design integrated its own predictor k (a matrix for a
# predictor the design read as curves is read as curves on the grid s).
.freg_new_scores <- function(des, newdata, call) {
  q <- length(des$predictor)
  xs <- if (is.list(newdata) && !is.data.frame(newdata) && !inherits(newdata, "kalvorn_curves"))
    newdata else list(newdata)
  if (length(xs) != q)
    .fail("newdata", sprintf("%d sets of predictor curves (matrices or curves(), one per predictor)", q),
          .describe(newdata), call)
  Z <- vector("list", q)
  count <- NULL
  for (k in seq_len(q)) {
    if (isTRUE(des$scalar$x[k])) {
      # A scalar covariate is its own score.
      z <- .vector(xs[[k]], "newdata", call, len = count, why = "one value of the scalar covariate per new observation")
      count <- length(z)
      Z[[k]] <- matrix(z, ncol = 1L)
      next
    }
    xk <- .freg_side(xs[[k]], .freg_grid(des, k), "newdata", "s", call, ncol = if (!inherits(xs[[k]], "kalvorn_curves")) count,
                     why_cols = "one column per curve, as for the first predictor", vector_ok = TRUE,
                     why_rows = "one row per point of the design's grid `s`")
    nk <- if (inherits(xk, "kalvorn_curves")) length(xk) else ncol(xk)
    if (!is.null(count) && nk != count)
      .fail("newdata", "as many curves for every predictor", .describe(xs[[k]]), call)
    count <- nk
    if (!inherits(xk, "kalvorn_curves") && !is.null(des$integrators$x[[k]]))
      xk <- .curves_matrix(xk, .freg_grid(des, k), call)
    if (inherits(xk, "kalvorn_curves") && any(lengths(xk$t) == 0L))
      .fail("newdata", "curves with at least one observed value",
            sprintf("%s without any", .curve_list(xk$names[lengths(xk$t) == 0L])), call)
    Z[[k]] <- if (.freg_varying(des, k)) .freg_term_data(des, xk, k, call) else
      matrix(.predictor_scores(des, xk, k, call), nk)
  }
  Z
}

# The design's own predictor scores, one n x s_k matrix per predictor.
.freg_design_scores <- function(des) {
  if (!is.null(des$model)) return(.freg_term_scores(des))
  lapply(seq_len(nrow(des$dims)), function(k)
    matrix(des$xpsi[, seq_len(des$dims[k, 2L]), k], nrow(des$xpsi), des$dims[k, 2L]))
}

# The response curves at points t (one column per curve) that coefficients
# (a fit, or a list with its `intercept` and blocks `B`) predict for
# predictor scores Z.
.freg_curves_at <- function(des, coef, t, Z) {
  phi <- .freg_basis(des$intercept, t)
  pred <- NULL
  for (k in seq_along(Z)) {
    part <- if (.freg_varying(des, k)) .freg_term_part(des, k, coef$B[[k]], t, Z[[k]]) else
      .freg_basis(des$response[[k]], t) %*% coef$B[[k]] %*% t(Z[[k]])
    pred <- if (is.null(pred)) part else pred + part
  }
  drop(phi %*% coef$intercept) + pred
}

# The rows mapping the unknowns to each curve's predicted response at t,
# for predictor scores Z (one matrix per curve).
.freg_rows_at <- function(des, t, Z) {
  if (!is.null(des$model)) return(.freg_term_rows(des, t, Z))
  phi <- .freg_basis(des$intercept, t)
  theta <- lapply(des$response, .freg_basis, x = t)
  lapply(seq_len(nrow(Z[[1L]])), function(i)
    .freg_curve_rows(phi, theta, lapply(Z, function(z) z[i, ])))
}

# Bands of predicted response curves, one curve at a time.
.freg_curve_band <- function(object, t, Z, opts, call) {
  rows <- .freg_rows_at(object$design, t, Z)
  post <- .freg_posterior_of(object, call = call)
  interval <- if (opts$interval == "none") "confidence" else opts$interval
  bands <- lapply(rows, function(X) .freg_band(post, X, opts$level, interval, opts$type,
                                               opts$nsim, opts$seed, call))
  pick <- function(name) do.call(cbind, lapply(bands, `[[`, name))
  b <- list(fit = pick("fit"), se = pick("se"), lower = pick("lower"), upper = pick("upper"),
            level = opts$level, type = opts$type,
            crit = vapply(bands, function(b) b$crit[1L], 0))
  .band_value(b, post, opts)
}

# The design a fit keeps, or the error of a fit made without freg_design().
.fit_design <- function(object, arg, call) {
  if (is.null(object$design))
    .fail(arg, "a fit made from freg_design() (which keeps the bases and the curves)",
          "a fit without them", call)
  object$design
}

# Per observed curve, the values fun(group's points, the group's curves)
# gives at its observed points: fun returns one column per curve of the
# group, one row per point of the group's points.
.freg_at_points <- function(des, fun) {
  obs <- des$observed
  out <- vector("list", length(obs$t))
  for (g in obs$groups) {
    v <- fun(g$t, g$index)
    for (j in seq_along(g$index)) {
      i <- g$index[j]
      out[[i]] <- if (obs$shape == "missing") v[obs$rows[[i]], j] else v[, j]
    }
  }
  out
}

# Per-curve values at the observed points in the shape of the response: a
# matrix for a matrix (NA where a value is missing), curves for curves.
.freg_shaped <- function(des, values) {
  obs <- des$observed
  if (obs$shape == "scalar") return(stats::setNames(unlist(values, use.names = FALSE), obs$names))
  if (obs$shape == "curves") return(.curves_like(des$y, values))
  out <- matrix(NA_real_, length(des$t), length(values), dimnames = dimnames(des$y))
  for (i in seq_along(values)) out[obs$rows[[i]], i] <- values[[i]]
  out
}

# The fitted response values at the observed points, curve by curve.
.freg_fitted_values <- function(object) {
  des <- object$design
  Z <- .freg_design_scores(des)
  .freg_at_points(des, function(t, idx)
    .freg_curves_at(des, object, t, lapply(Z, function(z) z[idx, , drop = FALSE])))
}

# The fitted values in the shape of the response. For a complete matrix
# they are the predictions on the grid for the design's own scores.
.freg_fitted <- function(object) {
  des <- object$design
  if (des$observed$shape == "matrix") {
    f <- .freg_curves_at(des, object, des$t, .freg_design_scores(des))
    dimnames(f) <- dimnames(des$y)
    return(f)
  }
  .freg_shaped(des, .freg_fitted_values(object))
}

# Residuals at the observed points, curve by curve: "response" y - fit,
# "pearson" (and "deviance", the same for Gaussian errors) scaled by the
# square roots of the weights, so that their squares sum to deviance().
.freg_residual_values <- function(object, type = "response") {
  obs <- object$design$observed
  r <- Map(`-`, obs$y, .freg_fitted_values(object))
  if (type == "response") return(r)
  Map(function(r, w) sqrt(w) * r, r, obs$w)
}

#' @rdname freg-methods
#' @export
fitted.kalvorn_freg <- function(object, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .fit_design(object, "object", call)
  .freg_fitted(object)
}

#' @export
coef.kalvorn_freg <- function(object, ...) {
  .blas_local()
  .unused(list(...), sys.call())
  object$coef
}

#' @rdname freg-methods
#' @export
residuals.kalvorn_freg <- function(object, type = "response", ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(object, "object", call)
  type <- .choice(type, "type", call, c("response", "pearson", "deviance"))
  if (type == "response" && des$observed$shape == "matrix") return(des$y - .freg_fitted(object))
  .freg_shaped(des, .freg_residual_values(object, type))
}

# ---- How sure the fit is: covariance and the model methods ---------------------

# The rows of every observed response curve at its observed points.
.freg_obs_rows <- function(des) {
  Z <- .freg_design_scores(des)
  obs <- des$observed
  out <- vector("list", length(obs$t))
  for (g in obs$groups) {
    rows <- .freg_rows_at(des, g$t, lapply(Z, function(z) z[g$index, , drop = FALSE]))
    for (j in seq_along(g$index)) {
      i <- g$index[j]
      out[[i]] <- if (obs$shape == "missing") rows[[j]][obs$rows[[i]], , drop = FALSE] else rows[[j]]
    }
  }
  out
}

# Each observation's unpenalized score at the fit, D_i'(g_i - G f_i): its
# share of the normal equations' residual (N x n), from the design's arrays.
.freg_scores_at <- function(des, coef) {
  if (!is.null(des$points)) {
    p <- des$points
    e <- p$ys - drop(p$S %*% coef)
    return(vapply(p$rows, function(r) drop(crossprod(p$S[r, , drop = FALSE], e[r])), numeric(ncol(p$S))))
  }
  pt <- .loo_freg_parts(des)
  fx <- .loo_freg_gather(pt, matrix(coef, pt$N, pt$n))
  .loo_freg_spread(pt, pt$gy - pt$G %*% fx)
}

.posterior.kalvorn_freg <- function(object, form = "bayesian", sigma = "pooled", call = NULL) {
  .freg_posterior_of(object, form, sigma, call)
}

# The posterior of a regression fit from its design's observed values.
.freg_posterior_of <- function(object, form = "bayesian", sigma = "pooled", call = NULL) {
  des <- .fit_design(object, "object", call)
  if (object$status != 0L || is.null(object$normal))
    .fail("object", "a fit with coefficients (its system was singular: a positive `ridge` would make it solvable)",
          "a singular fit", call)
  if (!identical(sigma, "pooled"))
    .fail("sigma", "\"pooled\" (the regression has one residual variance)", .describe(sigma), call)
  form <- .form(form, call)
  scores <- if (form == "frequentist") .freg_scores_at(des, object$coef)
  A <- object$normal$A
  .freg_posterior(A, object$normal$A0, object$coef, .freg_residual_values(object),
                  des$observed$w, form, scores,
                  list("a positive `ridge`" = diag(nrow(A))), .fun_name(call), call)
}

#' Covariance, intervals and model summaries of a regression fit
#'
#' The methods R users reach for, for the fits of [freg_fit()] made from a
#' [freg_design()] (and the searches that make them, which are their fits
#' with the search beside them).
#'
#' `vcov()` is the covariance of the unknowns \eqn{\theta} (the intercept's
#' coefficients, then \eqn{vec(B_1), \dots}). By default the posterior form
#' \eqn{\hat\sigma^2 A^{-1}}{sigma^2 A^-1}: the fit minimizes
#' \eqn{\sum_i\sum_j w_{ij} (y_i(t_{ij}) - X_i(t_{ij})\theta)^2}{sum_ij w_ij (y_ij - X_ij theta)^2}
#' over the observed values plus the penalties and the ridge, which, read as
#' a Gaussian prior with errors of variance \eqn{\sigma^2/w_{ij}}, give the
#' posterior covariance \eqn{\sigma^2 A^{-1}}{sigma^2 A^-1}, \eqn{A} the
#' penalized system, with
#' \eqn{\hat\sigma^2 = \sum_{ij} w_{ij} r_{ij}^2 / (M - df)}{sigma^2 = sum w_ij r_ij^2 / (M - df)},
#' \eqn{M} the number of observed values, and
#' \eqn{df = tr(A^{-1}A_0)}{df = tr(A^-1 A0)}. `form = "frequentist"` is the sandwich
#' \eqn{A^{-1} (\frac{n}{n-1}\sum_i g_i g_i^T) A^{-1}}{A^-1 (n/(n-1) sum g_i g_i') A^-1}
#' with \eqn{g_i} observation \eqn{i}'s share of the unpenalized normal
#' equations at the fit; summing whole curves, it stays right when the errors
#' within a curve are correlated, but it ignores the smoothing bias.
#'
#' `logLik()` is the Gaussian log-likelihood of the response values at the
#' fit under that error model (variance \eqn{\sigma^2 / w_j}), at the
#' maximum-likelihood \eqn{\sigma^2}, with the effective degrees of freedom
#' plus one; for a penalized fit it is the likelihood of the fitted values,
#' and [AIC()]/[BIC()] with the effective degrees of freedom compare fits of
#' the same design (they change when the quadrature weights do).
#'
#' Every method counts only the observed values. For a complete matrix the
#' weights \eqn{w_{ij}} are the quadrature weights `wt` of the grid; for
#' curves on their own points, and for a matrix with missing values, they
#' are the trapezoidal weights of each curve's observed points over the span
#' of `t` (each end point's weight reaching to the end of the span), which
#' are those of the grid for a curve observed at all of its points. For
#' such curves the system \eqn{A} comes from the curves' integrated
#' products (see [freg_design()]) and these weights are the discrete
#' counterpart of that integration.
#'
#' @param object,x,model a fit of class `"kalvorn_freg"` made from a
#'   [freg_design()].
#' @param form `"bayesian"` or `"frequentist"`.
#' @param parm `"intercept"` or the number of a predictor (its surface).
#' @param level the confidence level.
#' @param t,s the points (default: the design's grids).
#' @param row.names,optional as for [as.data.frame()] (unused).
#' @param type for `residuals()`: `"response"` (observed minus fitted),
#'   `"pearson"` or `"deviance"` (the same for Gaussian errors: scaled by
#'   the square roots of the weights, so that their squares sum to
#'   `deviance()`).
#' @param ... refused, except `type`, `nsim` and `seed` for `confint()`
#'   (passed to [predict.kalvorn_freg()]).
#' @return `vcov()`: the `nunk` by `nunk` covariance. `confint()`: a data
#'   frame with `t` (and `s` for a surface), `estimate` and the lower and
#'   upper ends (named by their levels), one row per point (pair of points,
#'   `t` running fastest). `as.data.frame()`: a long data frame of the
#'   observed response values: `curve`, `point`, `value` (the observation),
#'   `fit`, `se`, `lower`, `upper` (a pointwise band of the fitted curve at
#'   `level`), one row per observed value. `fitted()`, `residuals()` and
#'   `hatvalues()`: in the shape of the response, a matrix of grid points by
#'   curves (`NA` where a value is missing) or curves at their own points.
#'   `nobs()`: the number of observed response values. `logLik()`: class
#'   `"logLik"`. `deviance()`: the weighted residual sum of squares
#'   \eqn{\sum w_{ij} r_{ij}^2}{sum w_ij r_ij^2}. `df.residual()`: `nobs()` minus the effective
#'   degrees of freedom. `sigma()`: the residual standard deviation of one
#'   value, \eqn{\sqrt{\sum r_{ij}^2 / df.residual}}{sqrt(sum r_ij^2 / df.residual)}.
#'   `hatvalues()`: the leverages \eqn{w_{ij} X_{ij} A^{-1} X_{ij}^T}{w_ij X_ij A^-1 X_ij'}
#'   (for a complete matrix they sum to the degrees of freedom).
#'   [update()] refits with changed arguments (a search's `fit` with
#'   changed weights, as [freg_fit()] at the weights it chose).
#' @seealso [predict.kalvorn_freg()], [plot.kalvorn_freg()].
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
#' dim(vcov(fit))
#' head(confint(fit, parm = 1, t = 0.5))
#' c(sigma = sigma(fit), df = sum(hatvalues(fit)), AIC = AIC(fit))
#' head(as.data.frame(fit))
#' @name freg-methods
NULL

#' @rdname freg-methods
#' @export
vcov.kalvorn_freg <- function(object, form = "bayesian", ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .freg_posterior_of(object, form, call = call)$cov[[1L]]
}

#' @rdname freg-methods
#' @export
confint.kalvorn_freg <- function(object, parm = "intercept", level = 0.95, t = NULL, s = NULL,
                                 ...) {
  .blas_local()
  call <- sys.call()
  dots <- list(...)
  extra <- dots[intersect(names(dots), c("type", "nsim", "seed"))]
  .unused(dots[setdiff(names(dots), c("type", "nsim", "seed"))], call)
  des <- .fit_design(object, "object", call)
  q <- length(object$B)
  if (!identical(parm, "intercept"))
    parm <- .count(parm, "parm", call, min = 1L, max = q, why = "\"intercept\" or a predictor's number")
  opts <- .band_options(FALSE, "confidence", level, extra$type %||% "pointwise",
                        extra$nsim %||% 10000L, extra$seed, call)
  t <- if (is.null(t)) des$t else .points_in(t, des$intercept, "t", call)
  for (b in des$response) t <- .points_in(t, b, "t", call)
  p <- .freg_functions(object, t, .freg_surface_points(des, s, call), opts, call)
  a <- (1 - opts$level) / 2
  ends <- paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%")
  if (identical(parm, "intercept")) {
    out <- data.frame(t = p$t, estimate = p$intercept, p$lower$intercept, p$upper$intercept)
  } else {
    sp <- if (is.list(p$s)) p$s[[parm]] else p$s
    out <- data.frame(t = rep(p$t, length(sp)), s = rep(sp, each = length(p$t)),
                      estimate = as.vector(p$surfaces[[parm]]),
                      as.vector(p$lower$surfaces[[parm]]), as.vector(p$upper$surfaces[[parm]]))
  }
  names(out)[ncol(out) - 1:0] <- ends
  out
}

#' @rdname freg-methods
#' @export
as.data.frame.kalvorn_freg <- function(x, row.names = NULL, optional = FALSE, ..., level = 0.95) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .frame_args(row.names, optional, call)
  des <- .fit_design(x, "x", call)
  level <- .level(level, call)
  post <- .freg_posterior_of(x, call = call)
  obs <- des$observed
  rows <- .freg_obs_rows(des)
  parts <- lapply(seq_along(rows), function(i) {
    b <- .freg_band(post, rows[[i]], level, "confidence", "pointwise", call = call)
    data.frame(curve = obs$names[i], point = obs$t[[i]], value = obs$y[[i]], fit = drop(b$fit),
               se = drop(b$se), lower = drop(b$lower), upper = drop(b$upper),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

#' @rdname freg-methods
#' @export
nobs.kalvorn_freg <- function(object, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .freg_nobs(.fit_design(object, "object", call))
}

# The number of observed response values.
.freg_nobs <- function(des) sum(lengths(des$observed$t))

# The fit's degrees of freedom, or the error of a fit without them.
.freg_edf <- function(object, call) {
  if (!is.finite(object$df %||% NA_real_))
    .fail("object", "a fit whose system determines it (a rank-deficient or singular fit has no degrees of freedom; a positive `ridge` would give them)",
          "a fit without degrees of freedom", call)
  object$df
}

#' @rdname freg-methods
#' @export
logLik.kalvorn_freg <- function(object, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(object, "object", call)
  .gaussian_loglik(unlist(.freg_residual_values(object), use.names = FALSE),
                   unlist(des$observed$w, use.names = FALSE), .freg_edf(object, call))
}

#' @rdname freg-methods
#' @export
deviance.kalvorn_freg <- function(object, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .fit_design(object, "object", call)
  sum(unlist(.freg_residual_values(object, "pearson"), use.names = FALSE)^2)
}

#' @rdname freg-methods
#' @export
df.residual.kalvorn_freg <- function(object, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .freg_nobs(.fit_design(object, "object", call)) - .freg_edf(object, call)
}

#' @rdname freg-methods
#' @export
sigma.kalvorn_freg <- function(object, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(object, "object", call)
  r <- unlist(.freg_residual_values(object), use.names = FALSE)
  sqrt(sum(r^2) / (.freg_nobs(des) - .freg_edf(object, call)))
}

#' @rdname freg-methods
#' @export
hatvalues.kalvorn_freg <- function(model, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(model, "model", call)
  post <- .freg_posterior_of(model, call = call)
  U <- post$cov[[1L]] / post$sigma2
  h <- Map(function(X, w) w * rowSums((X %*% U) * X), .freg_obs_rows(des), des$observed$w)
  .freg_shaped(des, h)
}

#' Plot a regression fit
#'
#' `which = "surface"` (the default) draws the coefficient surface
#' \eqn{\beta_k(t, s)} of predictor `predictor` as a filled contour with a
#' colour key, and marks with dots the points where the pointwise band at
#' `level` excludes 0 (where the data say the predictor at `s` acts on the
#' response at `t`). `"intercept"` draws \eqn{\alpha(t)} with its pointwise band;
#' `"curves"` the observed response curves (points) and the fitted ones
#' (lines), coloured one each (up to eight) or by `groups`.
#'
#' @param x a fit of class `"kalvorn_freg"` made from a [freg_design()].
#' @param which `"surface"`, `"intercept"` or `"curves"`.
#' @param predictor the predictor whose surface is drawn.
#' @param curves which response curves to draw (`which = "curves"`).
#' @param groups optionally, one label per response curve, to colour by.
#' @param level the level of the pointwise band.
#' @param ngrid the number of grid points per axis of the surface.
#' @param main the title (default: what is plotted).
#' @param ... further graphical parameters.
#' @return `x`, invisibly.
#' @seealso [predict.kalvorn_freg()], [plot.kalvorn_search()].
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
#' plot(fit)
#' plot(fit, which = "intercept")
#' plot(fit, which = "curves")
#' @export
plot.kalvorn_freg <- function(x, which = "surface", predictor = 1L, curves = NULL, groups = NULL,
                              level = 0.95, ngrid = 41L, main = NULL, ...) {
  .blas_local()
  call <- sys.call()
  des <- .fit_design(x, "x", call)
  which <- .choice(which, "which", call, c("surface", "intercept", "curves"))
  level <- .level(level, call)
  .label(main, "main", call)
  pct <- sprintf("%g%%", 100 * level)
  if (which == "curves" && isTRUE(des$scalar$y))
    .fail("which", "\"surface\" or \"intercept\" for a scalar response (it has no curves; plot(fitted(x), x$design$y) compares the values)",
          "\"curves\"", call)
  if (which == "curves") {
    obs <- des$observed
    n <- length(obs$t)
    curves <- if (is.null(curves)) seq_len(n) else
      .indices(curves, "curves", call, min = 1L, max = n, why = "response curves")
    if (!is.null(groups) && (!is.atomic(groups) || length(groups) != n || anyNA(groups)))
      .fail("groups", sprintf("one label per response curve (%d)", n), .describe(groups), call)
    key <- .curve_colours(obs$names, curves, groups)
    lab <- .freg_labels(des)
    # Each fitted curve on the response grid (on a fine grid for curves on
    # their own points), with its observed values at their points.
    title <- if (is.null(main)) sprintf("Regression fit: %s", .plural(length(curves), "response curve")) else main
    if (obs$shape == "curves") {
      grid <- seq(min(des$t), max(des$t), length.out = 101L)
      pred <- .freg_curves_at(des, x, grid, lapply(.freg_design_scores(des), function(z)
        z[curves, , drop = FALSE]))
      graphics::matplot(grid, pred, type = "l", lty = 1, col = key$col,
                        ylim = range(c(pred, unlist(obs$y[curves])), finite = TRUE),
                        xlab = des$y$labels[["time"]],
                        ylab = sprintf("%s: observed and fitted", des$y$labels[["value"]]),
                        main = title, ...)
      for (j in seq_along(curves))
        graphics::points(obs$t[[curves[j]]], obs$y[[curves[j]]], pch = 16, cex = 0.6,
                         col = rep_len(key$col, length(curves))[j])
    } else {
      fit <- if (obs$shape == "matrix") .freg_fitted(x) else
        .freg_curves_at(des, x, des$t, .freg_design_scores(des))
      graphics::matplot(des$t, des$y[, curves, drop = FALSE], pch = 16, cex = 0.6, col = key$col,
                        ylim = range(des$y[, curves], fit[, curves], finite = TRUE),
                        xlab = lab$t, ylab = sprintf("%s: observed and fitted", lab$value),
                        main = title, ...)
      graphics::matlines(des$t, fit[, curves, drop = FALSE], lty = 1, col = key$col)
    }
    .legend_items(c("observed", "fitted"), pch = c(16, NA), lty = c(NA, 1), col = c("grey30", "grey30"),
                  groups = key)
    return(invisible(x))
  }
  ngrid <- .count(ngrid, "ngrid", call, min = 2L, max = 1000L)
  tr <- range(des$t)
  tg <- seq(tr[1L], tr[2L], length.out = ngrid)
  lab <- .freg_labels(des)
  if (which == "intercept") {
    p <- .freg_functions(x, tg, .freg_surface_points(des, NULL, call, first = TRUE), .band_options(FALSE, "confidence", level, "pointwise",
                                                          10000L, NULL, call), call)
    graphics::plot(tg, p$intercept, type = "n", ylim = range(p$lower$intercept, p$upper$intercept),
                   xlab = lab$t, ylab = sprintf("intercept alpha(t)%s", lab$response),
                   main = if (is.null(main)) "Intercept of the regression with its pointwise band" else main, ...)
    graphics::polygon(c(tg, rev(tg)), c(p$lower$intercept, rev(p$upper$intercept)), col = "grey85", border = NA)
    graphics::lines(tg, p$intercept, lwd = 2)
    graphics::abline(h = 0, lty = 3, col = "grey50")
    .legend_items(c("alpha(t)", sprintf("%s pointwise band", pct), "zero"), pch = c(NA, 15, NA),
                  lty = c(1, NA, 3), col = c("black", "grey85", "grey50"))
    return(invisible(x))
  }
  predictor <- .count(predictor, "predictor", call, min = 1L, max = length(x$B),
                      why = "a predictor of the fit")
  if (identical(unname(des$model[predictor]), "concurrent"))
    return(.freg_plot_concurrent(x, predictor, tg, level, main, ...))
  sr <- range(.freg_grid(des, predictor))
  sg <- seq(sr[1L], sr[2L], length.out = ngrid)
  p <- .freg_functions(x, tg, sg, .band_options(FALSE, "confidence", level, "pointwise", 10000L,
                                                NULL, call), call)
  z <- p$surfaces[[predictor]]
  away <- p$lower$surfaces[[predictor]] > 0 | p$upper$surfaces[[predictor]] < 0
  # A historical surface is drawn where it exists, s <= t.
  away[is.na(away)] <- FALSE
  lim <- max(abs(z), .Machine$double.xmin, na.rm = TRUE)
  # filled.contour() takes z[s, t] for s on the horizontal axis.
  graphics::filled.contour(sg, tg, t(z), zlim = c(-lim, lim), levels = seq(-lim, lim, length.out = 22L),
                           color.palette = function(n) grDevices::hcl.colors(n, "Blue-Red 3"), key.title = graphics::title(main = "beta", cex.main = 0.9),
                           plot.title = graphics::title(
                             main = if (is.null(main)) lab$surface[predictor] else main,
                             xlab = lab$s[predictor], ylab = lab$t),
                           plot.axes = {
                             graphics::axis(1)
                             graphics::axis(2)
                             graphics::contour(sg, tg, t(z), add = TRUE, col = "grey30", lwd = 0.6,
                                               drawlabels = TRUE, labcex = 0.6)
                             graphics::points(sg[col(away)[away]], tg[row(away)[away]], pch = 20,
                                              cex = 0.5)
                             graphics::legend("topright", bty = "o", bg = "white", cex = 0.75,
                                              legend = c(sprintf("%s pointwise band excludes 0", pct), "contours of beta"),
                                              pch = c(20, NA), lty = c(NA, 1), col = c("black", "grey30"))
                           }, ...)
  invisible(x)
}

# The names a plot of the regression reads from its data: the response's
# time and value columns, each predictor's name and time column (the
# grids' roles when the data carry no names).
.freg_labels <- function(des) {
  named <- function(v) inherits(v, "kalvorn_curves") && !identical(v$labels, .default_labels)
  q <- nrow(des$dims)
  pn <- .freg_predictor_names(des)
  yl <- if (named(des$y)) des$y$labels
  list(t = if (!is.null(yl)) sprintf("%s (t, response %s)", yl[["time"]], yl[["value"]]) else "t (response argument)",
       value = if (!is.null(yl)) yl[["value"]] else "response y(t)",
       response = if (!is.null(yl)) sprintf(" of %s", yl[["value"]]) else "",
       surface = vapply(seq_len(q), function(k)
         if (!is.null(yl) || !grepl("^predictor [0-9]+$", pn[k]))
           sprintf("Coefficient surface beta(t, s): %s (t) on %s (s)", if (is.null(yl)) "response" else yl[["value"]], pn[k])
         else sprintf("Coefficient surface beta(t, s) of %s", pn[k]), ""),
       s = vapply(seq_len(q), function(k) {
         v <- des$x[[k]]
         if (named(v)) sprintf("%s (s, predictor %s)", v$labels[["time"]], pn[k]) else "s (predictor argument)"
       }, ""))
}

# A concurrent coefficient beta(t) with its pointwise band.
.freg_plot_concurrent <- function(x, k, tg, level, main, ...) {
  p <- .freg_functions(x, tg, .freg_surface_points(x$design, NULL, NULL, first = TRUE),
                       .band_options(FALSE, "confidence", level, "pointwise", 10000L, NULL, NULL), NULL)
  b <- p$surfaces[[k]][, 1L]
  lo <- p$lower$surfaces[[k]][, 1L]
  hi <- p$upper$surfaces[[k]][, 1L]
  # The axes and title in the data's names, as the surface's (.freg_labels).
  lab <- .freg_labels(x$design)
  pn <- .freg_predictor_names(x$design)[k]
  graphics::plot(tg, b, type = "n", ylim = range(lo, hi), xlab = lab$t,
                 ylab = sprintf("concurrent coefficient beta(t) of %s", pn),
                 main = if (is.null(main)) sprintf("Concurrent coefficient of %s with its pointwise band", pn) else main, ...)
  graphics::polygon(c(tg, rev(tg)), c(lo, rev(hi)), col = "grey85", border = NA)
  graphics::lines(tg, b, lwd = 2)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  .legend_items(c("beta(t)", sprintf("%g%% pointwise band", 100 * level), "zero"), pch = c(NA, 15, NA),
                lty = c(1, NA, 3), col = c("black", "grey85", "grey50"))
  invisible(x)
}

#' @export
print.kalvorn_freg <- function(x, ...) {
  .blas_local()
  .unused(list(...), sys.call())
  cat(sprintf("Functional linear regression: %d intercept coefficients, %d coefficient surface%s (%s)\n",
              length(x$intercept), length(x$B), if (length(x$B) == 1L) "" else "s",
              paste(vapply(x$B, function(b) sprintf("%d x %d", nrow(b), ncol(b)), ""),
                    collapse = ", ")))
  m <- if (!is.null(x$design)) .freg_record(x$design)
  if (!is.null(m)) {
    f <- function(v) paste(deparse(v, width.cutoff = 500L), collapse = " ")
    xs <- vapply(seq_along(m$predictors), function(k)
      sprintf("%s = %s", m$predictors[k], if (is.null(m$formulas[[k]])) "(given)" else f(m$formulas[[k]])), "")
    cat(sprintf("  %s on %s\n", f(m$formula), paste(xs, collapse = ", ")))
    if (any(m$defaults))
      cat(sprintf("  default bases (cubic B-splines, min(10, distinct times) functions): %s\n",
                  paste(names(m$defaults)[m$defaults], collapse = ", ")))
  }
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
  .blas_local()
  .unused(list(...), sys.call())
  out <- list(fit = object, rss = NULL)
  if (!is.null(object$design) && object$status == 0L) {
    # The residual product of the design's own integration, per curve.
    d <- .freg_arrays(object$design, NULL)
    out$rss <- vapply(seq_len(d$n), function(i) .freg_obs_rss(d, i, object$coef, 0), 0)
  }
  structure(out, class = "summary.kalvorn_freg")
}

#' @export
print.summary.kalvorn_freg <- function(x, ...) {
  .blas_local()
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

# ---- The tidy conventions: tidy, glance, augment, simulate, autoplot -----------
# They sit beside the class's other methods; the generics and the helpers
# they share with the smoothers (.simulate_draws, .aes, .need_ggplot) are in
# tidy.R.

#' Tidy summaries, simulation, formulas and ggplot2 plots of a regression fit
#'
#' The broom conventions for the fits of [freg_fit()] made from a
#' [freg_design()], and for the searches [freg_search()] and [freg_select()]
#' (a search holding its fit is that fit, so each method applies to it as
#' to a fit; see [tidy.kalvorn_smooth()] for what a search adds).
#'
#' * `tidy()`: the coefficient functions on a grid, one row per point: the
#'   `term` (`"intercept"` or the predictor's name), the response argument
#'   `t` and the predictor argument `s`, the `estimate`, its standard error
#'   `std.error` and the pointwise band `conf.low`, `conf.high` at `level`
#'   (estimate \eqn{\pm}{+-} the t quantile times the standard error, from
#'   the posterior covariance of [vcov()][vcov.kalvorn_freg], as
#'   [confint()][confint.kalvorn_freg] gives them). The intercept
#'   \eqn{\alpha(t)} has `s = NA`; a surface \eqn{\beta_k(t, s)} one row
#'   per pair (`t` running fastest; a historical surface only where
#'   \eqn{s \le t}); a concurrent coefficient or a scalar covariate's
#'   \eqn{\beta_k(t)} has `s = NA`; for a scalar response `t` is `NA`
#'   (its intercept is one number, each coefficient a function of `s`). The
#'   grids are the design's unless `t` and `s` are given. For a search,
#'   `what = "criterion"` gives the criterion at every evaluation instead.
#' * `glance()`: one row: the number of response curves `n`, of observed
#'   values `nobs`, the effective degrees of freedom `df`, the weights
#'   `lamphi`, `lam[k,1]`, `lam[k,2]` and the `ridge`, `sigma`
#'   ([sigma()][sigma.kalvorn_freg]), `deviance`, `logLik`, `AIC`, `BIC`
#'   and `df.residual` (the likelihood-based columns `NA` for a fit without
#'   degrees of freedom, a rank-deficient one); a search adds its
#'   `criterion` at the choice, the pure leave-one-out prediction error
#'   `loo_error` and whether it `converged`.
#' * `augment()`: one row per observed response value, with the curve's id,
#'   the time and the value (named as in the data for a design made from
#'   formulas; no time for a scalar response), `.fitted`, `.resid`
#'   (response residuals), `.weight` (the weight of its squared residual,
#'   see [vcov()][vcov.kalvorn_freg]) and with `se_fit = TRUE` `.se.fit`.
#'   With `newdata` (new predictor curves, as
#'   [predict()][predict.kalvorn_freg] takes them), one row per point of
#'   the design's grid `t` of each predicted response curve: `.curve`, `t`,
#'   `.fitted` (and `.se.fit`).
#' * `simulate()`: `nsim` new sets of response values from the fitted
#'   model, the fitted values plus independent Gaussian errors of variance
#'   \eqn{\hat\sigma^2/w}{sigma^2 / w} (the model behind `vcov()` and
#'   `logLik()`, \eqn{\hat\sigma^2 = \sum w r^2 / (M - df)}{sigma^2 = sum w r^2 / (M - df)}),
#'   one column per set and one row per observed value in the order of
#'   `augment()`, with the attribute `"seed"` as for
#'   [simulate()][simulate.kalvorn_smooth].
#' * `formula()`, `terms()` and `model.frame()`, for a design made from
#'   formulas ([freg-formula]): the response's formula `value ~ time | id`,
#'   its terms, and the response's observations (id, time and value in the
#'   data's names, one row per observed value of the curves the design
#'   kept, in their order) with the terms as attribute; with `predictor`
#'   (a number or name) the same for that predictor. A design made from
#'   matrices or curves has no formula: its data are `x$design$y` and
#'   `x$design$x`.
#' * `autoplot()` (with ggplot2): `which = "surface"` draws
#'   \eqn{\beta_k(t, s)} of predictor `predictor` as a raster on a
#'   diverging scale centred at 0, with its contours and dots where the
#'   pointwise band excludes 0 (a concurrent coefficient, a scalar
#'   covariate's, or a scalar response's coefficient function, as a curve
#'   with its band); `"intercept"` \eqn{\alpha(t)} with its band;
#'   `"curves"` the observed response values and the fitted curves at the
#'   observed points, coloured as [plot()][plot.kalvorn_freg] colours them.
#'   The axes are named from the data. For a search, `which =
#'   "criterion"` (the default) draws the criterion: for [freg_select()] at
#'   every evaluation against each weight it varied (one panel each, log
#'   axes), the chosen weights marked; for [freg_search()] against the
#'   ridge. `which = "fit"` (the surface), `"surface"`, `"intercept"` or
#'   `"curves"` draw the search's fit.
#'
#' `residuals(type = )` is described with the other model methods
#' ([freg-methods]); [AIC()] compares fits of the same design.
#'
#' @param x,object a fit of class `"kalvorn_freg"` made from a
#'   [freg_design()], or a search holding one.
#' @param t,s for `tidy()`: the grids (default: the design's).
#' @param level the level of the pointwise bands.
#' @param newdata for `augment()`: `NULL` (the observations) or new
#'   predictor curves.
#' @param se_fit whether to add the standard errors of the fitted values.
#' @param nsim the number of simulated sets of responses.
#' @param seed `NULL` or a whole number: the sets are then drawn from that
#'   seed and the session's random numbers are left as they were.
#' @param predictor for `formula()`, `terms()`, `model.frame()`: `NULL`
#'   (the response) or a predictor's number or name; for `autoplot()` the
#'   predictor whose coefficient is drawn.
#' @param formula a fit (the argument name of the generic).
#' @param which for `autoplot()`: `"surface"`, `"intercept"` or `"curves"`.
#' @param ngrid for `autoplot()`: grid points per axis.
#' @param ... not used.
#' @return `tidy()`, `glance()`, `augment()`, `model.frame()`: data frames
#'   as described above. `simulate()`: a data frame with columns `sim_1`,
#'   ..., `sim_<nsim>`. `formula()`: a formula; `terms()`: its terms.
#'   `autoplot()`: a ggplot object.
#' @seealso [freg-methods], [predict.kalvorn_freg()], [plot.kalvorn_freg()].
#' @examples
#' late <- subset(ChickWeight, Time >= 12 & Chick %in% 1:15)
#' early <- subset(ChickWeight, Time <= 10 & Chick %in% 1:15)
#' d <- freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick),
#'                  data = list(late, early))
#' sel <- freg_select(d)
#' head(tidy(sel))
#' glance(sel)
#' head(augment(sel, se_fit = TRUE))
#' head(tidy(sel, what = "criterion"))
#' dim(simulate(sel, nsim = 2, seed = 1))
#' formula(sel)
#' formula(sel, predictor = "early")
#' head(model.frame(sel))
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   print(ggplot2::autoplot(sel, which = "fit"))   # the surface
#'   print(ggplot2::autoplot(sel))                  # the criterion per weight
#' }
#' @name tidy.kalvorn_freg
NULL

#' @rdname tidy.kalvorn_freg
#' @export
tidy.kalvorn_freg <- function(x, t = NULL, s = NULL, level = 0.95, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(x, "x", call)
  t <- if (is.null(t)) des$t else .points_in(t, des$intercept, "t", call)
  for (b in des$response) t <- .points_in(t, b, "t", call)
  .freg_coefficient_table(x, t, .freg_surface_points(des, s, call), level, call)
}

# The coefficient functions at t and s with their standard errors and
# pointwise bands, one row per point. A side that is a scalar has no
# argument: its column is NA and the function is read at one point of it
# (a scalar response's functions do not vary with t, a scalar covariate's
# or a concurrent coefficient's not with s).
.freg_coefficient_table <- function(x, t, s, level, call) {
  des <- x$design
  opts <- .band_options(FALSE, "confidence", level, "pointwise", 10000L, NULL, call)
  p <- .freg_functions(x, t, s, opts, call)
  scalar_y <- isTRUE(des$scalar$y)
  ti <- if (scalar_y) 1L else seq_along(t)
  tt <- if (scalar_y) NA_real_ else t
  part <- function(term, tv, sv, est, se, lo, hi) {
    out <- data.frame(term = term, t = tv, s = sv, estimate = as.vector(est),
                      std.error = as.vector(se), conf.low = as.vector(lo), conf.high = as.vector(hi),
                      stringsAsFactors = FALSE)
    out[!is.na(out$estimate), , drop = FALSE]
  }
  rows <- list(part("intercept", tt, NA_real_, p$intercept[ti], p$se$intercept[ti],
                    p$lower$intercept[ti], p$upper$intercept[ti]))
  pn <- .freg_predictor_names(des)
  for (k in seq_along(x$B)) {
    sk <- if (is.list(p$s)) p$s[[k]] else p$s
    t_only <- isTRUE(des$scalar$x[k]) || identical(unname(des$model[k]), "concurrent")
    si <- if (t_only) 1L else seq_along(sk)
    ss <- if (t_only) NA_real_ else sk
    get <- function(v) v[ti, si, drop = FALSE]
    rows[[k + 1L]] <- part(pn[k], rep(tt, length(ss)), rep(ss, each = length(tt)),
                           get(p$surfaces[[k]]), get(p$se$surfaces[[k]]),
                           get(p$lower$surfaces[[k]]), get(p$upper$surfaces[[k]]))
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

#' @rdname tidy.kalvorn_freg
#' @export
glance.kalvorn_freg <- function(x, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(x, "x", call)
  M <- .freg_nobs(des)
  out <- data.frame(n = length(des$observed$t), nobs = M, df = x$df %||% NA_real_)
  out <- cbind(out, .weights_frame(x))
  out$sigma <- .or_na(stats::sigma(x))
  out$deviance <- if (x$status == 0L) stats::deviance(x) else NA_real_
  out$logLik <- as.numeric(.or_na(stats::logLik(x)))
  out$AIC <- .or_na(stats::AIC(x))
  out$BIC <- .or_na(stats::BIC(x))
  out$df.residual <- M - out$df
  out
}

# The observed response values of a fit, one row per value in the curves'
# order: id, time and value (in the data's names), the fitted value, the
# response residual and the weight.
.freg_observations <- function(x) {
  des <- x$design
  obs <- des$observed
  labels <- if (!is.null(.freg_record(des))) des$y$labels else .default_labels
  m <- lengths(obs$t)
  fit <- unlist(.freg_fitted_values(x), use.names = FALSE)
  y <- unlist(obs$y, use.names = FALSE)
  out <- data.frame(factor(rep(obs$names, m), levels = unique(obs$names)),
                    unlist(obs$t, use.names = FALSE), y)
  names(out) <- labels[c("id", "time", "value")]
  if (isTRUE(des$scalar$y)) out[[2L]] <- NULL
  out$.fitted <- fit
  out$.resid <- y - fit
  out$.weight <- unlist(obs$w, use.names = FALSE)
  out
}

#' @rdname tidy.kalvorn_freg
#' @export
augment.kalvorn_freg <- function(x, newdata = NULL, se_fit = FALSE, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  des <- .fit_design(x, "x", call)
  se_fit <- .flag(se_fit, "se_fit", call)
  if (!is.null(newdata)) {
    p <- stats::predict(x, newdata = newdata, se.fit = se_fit)
    fit <- as.matrix(if (se_fit) p$fit else p)
    if (isTRUE(des$scalar$y) && !se_fit) fit <- t(fit)
    tp <- if (isTRUE(des$scalar$y)) NA_real_ else des$t
    # The new curves' names (a data frame's ids as curves() reads them).
    ids <- .freg_new_ids(.freg_new_frames(des, newdata, call))
    if (length(ids) != ncol(fit)) ids <- as.character(seq_len(ncol(fit)))
    out <- data.frame(.curve = factor(rep(ids, each = nrow(fit)), levels = unique(ids)),
                      t = rep(tp, ncol(fit)), .fitted = as.vector(fit))
    if (se_fit) out$.se.fit <- as.vector(p$se.fit)
    return(out)
  }
  out <- .freg_observations(x)
  if (se_fit) {
    post <- .freg_posterior_of(x, call = call)
    out$.se.fit <- unlist(lapply(.freg_obs_rows(des), function(X)
      drop(.freg_band(post, X, 0.95, "confidence", "pointwise", call = call)$se)), use.names = FALSE)
  }
  out
}

#' @rdname tidy.kalvorn_freg
#' @export
simulate.kalvorn_freg <- function(object, nsim = 1L, seed = NULL, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .fit_design(object, "object", call)
  post <- .freg_posterior_of(object, call = call)
  .simulate_observed(.freg_observations(object), sqrt(post$sigma2), nsim, seed, call)
}

#' @rdname tidy.kalvorn_freg
#' @export
formula.kalvorn_freg <- function(x, predictor = NULL, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .freg_model_part(x, predictor, call)$formula
}

#' @rdname tidy.kalvorn_freg
#' @export
terms.kalvorn_freg <- function(x, predictor = NULL, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .freg_model_part(x, predictor, call)$terms
}

#' @rdname tidy.kalvorn_freg
#' @export
model.frame.kalvorn_freg <- function(formula, predictor = NULL, ...) {
  call <- sys.call()
  .unused(list(...), call)
  p <- .freg_model_part(formula, predictor, call)
  frame <- as.data.frame(p$curves)[, 1:3, drop = FALSE]
  rownames(frame) <- NULL
  attr(frame, "terms") <- p$terms
  frame
}

# The formula, terms and curves of the response (predictor NULL) or of one
# predictor of a fit whose design was made from formulas. The terms read
# value ~ time | id as value ~ time + id, as the smoothers' do.
.freg_model_part <- function(x, predictor, call) {
  des <- x$design
  m <- if (!is.null(des)) .freg_record(des)
  if (is.null(m))
    stop(simpleError("`x` must be a regression fit whose design was made from formulas (freg_design(value ~ time | id, x = list(name = value ~ time | id), data = )); this one's was made from matrices or curves, whose data are x$design$y and x$design$x", call))
  if (is.null(predictor)) {
    f <- m$formula
    v <- des$y
  } else {
    k <- if (is.character(predictor) && length(predictor) == 1L && !is.na(predictor)) {
      match(predictor, m$predictors)
    } else .count(predictor, "predictor", call, min = 1L, max = length(m$predictors),
                  why = "a predictor of the fit")
    if (is.na(k))
      .fail("predictor", sprintf("NULL (the response) or the number or name of a predictor (%s)",
                                 paste(dQuote(m$predictors, FALSE), collapse = ", ")),
            dQuote(predictor, FALSE), call)
    f <- m$formulas[[k]]
    if (is.null(f))
      .fail("predictor", sprintf("a predictor given by a formula (%s was given as curves or a scalar covariate: x$design$x[[%d]])",
                                 dQuote(m$predictors[k], FALSE), k), dQuote(m$predictors[k], FALSE), call)
    v <- des$x[[k]]
  }
  terms <- stats::terms(stats::as.formula(call("~", f[[2L]], call("+", f[[3L]][[2L]], f[[3L]][[3L]])),
                                          env = environment(f)))
  list(formula = f, terms = terms, curves = v)
}

#' @rdname tidy.kalvorn_freg
#' @exportS3Method ggplot2::autoplot
autoplot.kalvorn_freg <- function(object, which = "surface", predictor = 1L, level = 0.95,
                                  ngrid = 41L, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .need_ggplot(call)
  des <- .fit_design(object, "object", call)
  which <- .choice(which, "which", call, c("surface", "intercept", "curves"))
  level <- .level(level, call)
  lab <- .freg_labels(des)
  pct <- sprintf("%g%% pointwise band", 100 * level)
  scalar_y <- isTRUE(des$scalar$y)
  if (which == "curves") {
    if (scalar_y)
      .fail("which", "\"surface\" or \"intercept\" for a scalar response (it has no curves)", "\"curves\"", call)
    o <- .freg_observations(object)
    ids <- levels(o[[1L]])
    key <- .curve_style(ids, seq_along(ids), title = names(o)[1L])
    d <- data.frame(curve = o[[1L]], time = o[[2L]], value = o[[3L]], fit = o$.fitted)
    g <- ggplot2::ggplot(d, .aes(x = "time", colour = "curve", group = "curve")) +
      ggplot2::geom_point(.aes(y = "value"), size = 1, alpha = 0.7) +
      ggplot2::geom_line(.aes(y = "fit")) +
      ggplot2::scale_colour_manual(values = stats::setNames(key$col, ids), breaks = key$labels) +
      ggplot2::labs(x = lab$t, y = sprintf("%s: observed (points) and fitted (lines)", lab$value),
                    colour = key$title,
                    title = sprintf("Regression fit: %s", .plural(length(ids), "response curve")))
    if (!length(key$labels)) g <- g + ggplot2::guides(colour = "none")
    return(g)
  }
  ngrid <- .count(ngrid, "ngrid", call, min = 2L, max = 1000L)
  tg <- seq(min(des$t), max(des$t), length.out = ngrid)
  band <- function(d, x, xlab, ylab, title)
    ggplot2::ggplot(d, .aes(x = x)) +
      ggplot2::geom_ribbon(.aes(ymin = "conf.low", ymax = "conf.high"), fill = "grey80") +
      ggplot2::geom_line(.aes(y = "estimate"), linewidth = 0.8) +
      ggplot2::geom_hline(yintercept = 0, linetype = 3, colour = "grey50") +
      ggplot2::labs(x = xlab, y = ylab, title = title, subtitle = sprintf("with its %s", pct))
  if (which == "intercept") {
    if (scalar_y)
      .fail("which", "\"surface\" for a scalar response (its intercept is one number: tidy(object) gives it with its band)",
            "\"intercept\"", call)
    d <- .freg_coefficient_table(object, tg, .freg_surface_points(des, NULL, call, first = TRUE),
                                 level, call)
    return(band(d[d$term == "intercept", , drop = FALSE], "t", lab$t,
                sprintf("intercept alpha(t)%s", lab$response), "Intercept of the regression"))
  }
  k <- .count(predictor, "predictor", call, min = 1L, max = length(object$B), why = "a predictor of the fit")
  pn <- .freg_predictor_names(des)[k]
  t_only <- isTRUE(des$scalar$x[k]) || identical(unname(des$model[k]), "concurrent")
  sk <- .freg_grid(des, k)
  sg <- if (t_only) sk[1L] else seq(min(sk), max(sk), length.out = ngrid)
  s_arg <- if (is.list(des$s)) lapply(seq_along(object$B), function(j) if (j == k) sg else .freg_grid(des, j)[1L]) else sg
  d <- .freg_coefficient_table(object, if (scalar_y) des$t[1L] else tg, s_arg, level, call)
  d <- d[d$term == pn, , drop = FALSE]
  if (t_only && scalar_y) {
    return(ggplot2::ggplot(d, .aes(x = "term", y = "estimate", ymin = "conf.low", ymax = "conf.high")) +
             ggplot2::geom_pointrange() +
             ggplot2::geom_hline(yintercept = 0, linetype = 3, colour = "grey50") +
             ggplot2::labs(x = NULL, y = "coefficient", title = sprintf("Coefficient of %s", pn),
                           subtitle = sprintf("with its %s", sub("pointwise band", "interval", pct))))
  }
  if (t_only)
    return(band(d, "t", lab$t, sprintf("coefficient beta(t) of %s", pn),
                sprintf("%s coefficient of %s", if (isTRUE(des$scalar$x[k])) "Scalar covariate's" else "Concurrent", pn)))
  if (scalar_y)
    return(band(d, "s", lab$s[k], sprintf("coefficient beta(s) of %s", pn),
                sprintf("Coefficient function of %s", pn)))
  d$excludes0 <- d$conf.low > 0 | d$conf.high < 0
  lim <- max(abs(d$estimate), .Machine$double.xmin)
  ggplot2::ggplot(d, .aes(x = "s", y = "t")) +
    ggplot2::geom_raster(.aes(fill = "estimate")) +
    ggplot2::geom_contour(.aes(z = "estimate"), colour = "grey30", linewidth = 0.3, bins = 10) +
    ggplot2::geom_point(data = d[d$excludes0, , drop = FALSE], size = 0.4) +
    ggplot2::scale_fill_gradient2(low = "#2166AC", mid = "white", high = "#B2182B", midpoint = 0,
                                  limits = c(-lim, lim), name = "beta") +
    ggplot2::labs(x = lab$s[k], y = lab$t, title = lab$surface[k],
                  subtitle = sprintf("dots: the %s excludes 0", pct))
}

# The criterion of a weight selection against each weight it varied, one
# panel per weight on log axes, every evaluation drawn and the chosen
# weights marked, so that how sharply the criterion fixes each reads at a
# glance.
#' @rdname tidy.kalvorn_freg
#' @exportS3Method ggplot2::autoplot
autoplot.kalvorn_fregselect <- function(object, which = "criterion", ...) {
  call <- sys.call()
  .need_ggplot(call)
  # Besides the criterion, the fit's own plots: "fit" is its surface.
  which <- .choice(which, "which", call, c("criterion", "fit", "surface", "intercept", "curves"))
  if (which != "criterion")
    return(autoplot.kalvorn_freg(.search_fit(object), which = if (which == "fit") "surface" else which, ...))
  .unused(list(...), call)
  g <- object$grid
  names_w <- setdiff(names(g), "cv")
  chosen <- stats::setNames(.weight_vector(object$lamphi, object$lam, object$ridge), names_w)
  varied <- names_w[vapply(names_w, function(nm) all(g[[nm]] > 0) && diff(range(g[[nm]])) > 0, NA)]
  if (!length(varied)) varied <- names_w[chosen > 0][1L]
  ok <- is.finite(g$cv)
  long <- do.call(rbind, lapply(varied, function(nm)
    data.frame(weight = nm, value = g[[nm]][ok], criterion = g$cv[ok], order = which(ok))))
  long$weight <- factor(long$weight, levels = varied)
  marks <- data.frame(weight = factor(varied, levels = varied), value = unname(chosen[varied]),
                      criterion = object$cv)
  crit <- switch(object$criterion %||% "loo", loo = "leave-one-out", reml = "REML", ml = "ML")
  logy <- all(long$criterion > 0)
  p <- ggplot2::ggplot(long, .aes(x = "value", y = "criterion")) +
    ggplot2::geom_point(.aes(colour = "order"), size = 1.2) +
    ggplot2::scale_colour_gradient(low = "grey75", high = "grey10", name = "evaluation") +
    ggplot2::geom_vline(data = marks, .aes(xintercept = "value"), colour = "firebrick", linetype = 2) +
    ggplot2::geom_point(data = marks, colour = "firebrick", shape = 4, size = 3, stroke = 1.2) +
    ggplot2::facet_wrap("weight", scales = "free_x") +
    ggplot2::scale_x_log10() +
    ggplot2::labs(x = "weight (log scale)", y = sprintf("%s criterion%s", crit, if (logy) " (log scale)" else ""),
                  title = sprintf("Penalty weights chosen by %s", crit),
                  subtitle = paste(sprintf("%s = %s", varied, format(chosen[varied], digits = 3)),
                                   collapse = ", "))
  if (logy) p <- p + ggplot2::scale_y_log10()
  p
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

# Below this weight the library's central differences take a fixed step
# (its relative step, 6.1e-6, widened from single precision).
.select_relative_step <- 6.100000064179767e-06

# The design with each penalty multiplied by its unit (lamphi's, then
# lambda_k1 and lambda_k2 per block, as in .weight_vector; the ridge's
# unit is 1).
.scaled_penalties <- function(d, unit) {
  q <- d$q
  d$rphi <- d$rphi * unit[1L]
  for (k in seq_len(q)) {
    d$pen1[, , k] <- d$pen1[, , k] * unit[1L + k]
    d$pen2[, , k] <- d$pen2[, , k] * unit[1L + q + k]
  }
  d
}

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
  if (!is.null(d$points)) return(.loo_freg_points(d, w$lamphi, w$lam, w$ridge, refit = TRUE)$pure)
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
#' from [freg_gradient()] (by the chain rule, \eqn{\partial CV/\partial\log\lambda = \lambda\,\partial CV/\partial\lambda}{dCV/dlog(lambda) = lambda dCV/dlambda}).
#' By default (`loo = "update"`) criterion and derivatives, the ridge's
#' included, come together from the block update of [freg_cv()], one
#' factorization per point the optimizer visits. With `loo = "refit"` they
#' are the library's: a refit per observation for the criterion, central
#' differences for the weights' derivatives and, since the library does not
#' differentiate in the ridge, a central difference in the log ridge
#' (relative step 1e-4); that path gives the library's own results bit for
#' bit.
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
#' is zero, is held at 0. A weight at a bound is one line of `print()`
#' ("stopped at a bound"), and the warning says what to do: start the
#' search nearer the minimum, or fit with [freg_fit()] at a weight chosen
#' as a floor.
#'
#' A degenerate choice warns as well. With several weights the
#' leave-one-out criterion can be nearly flat in one of them, and the
#' minimizer may then pick a weight far too small, whose surface is much
#' rougher than the data support. After the search (on the update path, for
#' designs from [freg_design()] of at least 10 observations), each penalty
#' weight is raised a decade at a time, up to two (its neighbouring values), while the criterion rises
#' by less than its standard error (paired over the observations: the rise
#' is a sum of \eqn{n} per-observation differences, its standard error
#' \eqn{\sqrt n} times their standard deviation). When the largest such
#' weight gives a fit more than 10 times smoother under that penalty, whose
#' function differs from the chosen one by more than 15 percent in \eqn{L_2}{L2}
#' norm, the warning names the weight and the larger one to use as a floor
#' (`roughness` holds these figures for every weight).
#'
#' @section REML and ML:
#' `criterion = "reml"` or `"ml"` chooses the weights by the likelihood of
#' the mixed-model form of the same penalized fit instead: the responses
#' are Gaussian about the fitted curves with variance \eqn{\sigma^2/w}{sigma^2 / w}
#' at each observed value (\eqn{w} the quadrature weights of the design's
#' integrated squared residuals), the part of the unknowns in the joint null
#' space of the penalties with a positive weight (for example the intercept's
#' straight lines and the surface's bilinear part) is fixed, and the rest is
#' Gaussian with precision \eqn{S_\lambda/\sigma^2}{S_lambda / sigma^2},
#' \eqn{S_\lambda = \lambda_\phi R_\phi + \sum_k (\lambda_{k1} P_{k1} + \lambda_{k2} P_{k2}) + ridge\, I}{S_lambda = lamphi R_phi + sum_k (lambda_k1 pen1_k + lambda_k2 pen2_k) + ridge I}
#' (a positive ridge makes every unknown random). With \eqn{\sigma^2}{sigma^2}
#' profiled out the criterion is
#' \deqn{(n - M)(1 + \log(2\pi D/(n - M))) + \log|A| - \log|S_\lambda|_+}{(n - M)(1 + log(2 pi D / (n - M))) + log|A| - log|S_lambda|_+}
#' for REML and \eqn{n (1 + \log(2\pi D/n)) + \log|U^TAU| - \log|S_\lambda|_+}{n (1 + log(2 pi D / n)) + log|U'AU| - log|S_lambda|_+}
#' for ML, \eqn{-2} times the restricted or marginal log-likelihood up to
#' the constant \eqn{-\sum\log w}{-sum log w}: \eqn{A = X^TWX + S_\lambda}{A = X'WX + S_lambda} the
#' penalized system, \eqn{D} the penalized residual sum of squares at the fit,
#' \eqn{n} the number of observed response values, \eqn{M} the null space's
#' dimension, \eqn{U} an orthonormal basis of the range of
#' \eqn{S_\lambda}{S_lambda} and \eqn{|\cdot|_+} the pseudo-determinant
#' (computed after a transform that separates the penalties by size, so
#' that weights many orders of magnitude apart lose none of its
#' eigenvalues). Its exact derivatives in the log weights (traces of
#' \eqn{A^{-1}P_j}{A^-1 P_j} and of \eqn{S_\lambda^+P_j}{S_lambda^+ P_j}, and
#' \eqn{\lambda_j\hat\beta^TP_j\hat\beta}{lambda_j beta' P_j beta} for
#' \eqn{D}) are handed to the optimizer. Every kind of design (a complete
#' grid, responses at their own points, scalar responses or predictors)
#' reaches the same normal equations, so one criterion serves all; it needs
#' a design from [freg_design()] (for \eqn{n}). These are the criteria of
#' \pkg{mgcv}'s `gam(y ~ X - 1, paraPen = list(X = list(P1, P2, ...)), weights = w, method = "REML")`
#' (or `"ML"`) on the same model matrix \eqn{X}, weights and penalties
#' (each padded to all the unknowns): its `sp` are the package's weights
#' themselves, and the package's value is twice mgcv's score plus
#' \eqn{\sum\log w}{sum log w}. The result's `cv` is the criterion's value,
#' `loo_error` the leave-one-out prediction error at the choice.
#'
#' Which to use: leave-one-out estimates the error of predicting new
#' response curves, is the choice when the fit is for prediction, and is the
#' default. REML reads the weights as the variance parameters of the model
#' whose posterior `vcov()` and `confint()` compute, the reading for
#' inference and for weights that a prediction error cannot see (the
#' predictors often span few functions of \eqn{s}, and the leave-one-out
#' criterion then hardly changes with the \eqn{s}-direction weight while the
#' surface does); it is also the criterion to compare with other mixed-model
#' software. With the package's B-spline bases and integrated roughness
#' penalties it did not improve the surface on the package's benchmarks,
#' though: at \eqn{n = 200} on a \eqn{20 \times 20}{20 x 20} grid
#' (`tools/bench_freg_reml.R`, 5 seeds) the surface's RMSE was 0.111 by REML
#' against 0.108 by leave-one-out (median), and in `tools/coverage.R` the
#' surface's pointwise bands covered less with REML's weights, which are
#' smaller in \eqn{t} than leave-one-out's. ML is REML without the fixed
#' effects' correction. A likelihood tends to a finite limit as a weight
#' grows, and its minimum may lie there: a weight that ends at the top of its
#' range is a remark of `print()` (the model reduces to that penalty's null
#' space), not a warning. The degenerate-choice check below reads the spread
#' of the leave-one-out terms over the observations; a likelihood has no
#' such terms, and the check is not made for it.
#'
#' @inheritParams freg_fit
#' @param lamphi,lam starting weights (`NULL`: the automatic start above).
#' @param ridge the ridge, held fixed unless `select_ridge` (then its start;
#'   0 starts at \eqn{10^{-8}} times the largest diagonal element).
#' @param select_ridge whether to choose the ridge as well.
#' @param fit whether to fit at the chosen weights.
#' @param search the optimizer's settings, from [select_control()]
#'   (`maxit`, `factr`, `pgtol`).
#' @param criterion `"loo"` (leave-one-out, the default), `"reml"` or `"ml"`
#'   (see the section on REML and ML).
#' @param loo `"update"` or `"refit"`, as for [freg_cv()] (`"update"` only
#'   for a likelihood, which has no left-out fits).
#' @return An object of class `"kalvorn_fregselect"`, a `"kalvorn_search"`
#'   built as every search is (so `coef()`, `fitted()`, `residuals()`,
#'   `predict()` and `summary()` apply), with `parameter`
#'   (`c("lamphi", "lam", "ridge")`), the chosen `lamphi`, `lam`, `ridge`,
#'   the criterion `cv` there and `cv_start` at the start, the pure
#'   leave-one-out prediction error `loo_error`, `converged`, `niter` (the
#'   optimizer's criterion calls) and its `message`, the path `loo` (and
#'   with `"update"` the observations `recomputed` by the guard at the
#'   chosen weights), the `grid` (a data
#'   frame: every criterion evaluation in order, with the weights), the
#'   `notes`, the weights that ended at a `bound`, the `roughness` check (a
#'   data frame per weight: `chosen`, `within_se`, `roughness`,
#'   `roughness_within_se`, the relative L2 `change`; NULL when not run), the
#'   `criterion` used, the `remarks` on normal outcomes (a likelihood's
#'   weight at the top of its range), the
#'   `call` and the fields of the fit ([freg_fit()]; the result
#'   is that fit too, see [update.kalvorn_search()]). `plot()` draws one
#'   panel per weight the search varied: the criterion at every evaluation
#'   against that weight (log axis; later evaluations darker), the chosen
#'   value marked and given in the panel's title.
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
#' # The weights as variance parameters, for bands.
#' freg_select(d, criterion = "reml")
#' @export
freg_select <- function(design, lamphi = NULL, lam = NULL, ridge = 0, select_ridge = FALSE,
                        fit = TRUE, search = select_control(), criterion = "loo", loo = "update") {
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  ridge <- .scalar(ridge, "ridge", call, min = 0)
  select_ridge <- .flag(select_ridge, "select_ridge", call)
  control <- .control(search, select_control, "search", call)
  fit <- .flag(fit, "fit", call)
  criterion <- .choice(criterion, "criterion", call, c("loo", "reml", "ml"))
  loo <- .choice(loo, "loo", call, c("update", "refit"))
  if (criterion != "loo" && loo == "refit")
    .fail("loo", sprintf("\"update\" with criterion = \"%s\" (a likelihood has no left-out refits)", criterion),
          "\"refit\"", call)
  given <- list(lamphi = if (!is.null(lamphi)) .scalar(lamphi, "lamphi", call, min = 0),
                lam = if (!is.null(lam)) .lam(lam, d$q, call))
  .freg_select(d, design, given, ridge, select_ridge, fit, control, loo, match.call(), call,
               criterion)
}

# The selection on a checked design: given the starting weights (NULL
# entries for the automatic start), the ridge, whether to choose it too,
# whether to fit, the optimizer's settings, the path and the criterion.
.freg_select <- function(d, design, given, ridge, select_ridge, fit, control, loo, mc, call,
                         criterion = "loo") {
  # The criterion in the user's units; the problem may rescale it.
  crit <- .select_criterion(d, design, loo, criterion = criterion, call = call)
  p <- .select_problem(d, given, ridge, select_ridge, call, crit)
  # L-BFGS-B stops when the criterion's decrease falls below factr times
  # the machine epsilon times max(|criterion|, 1): relative only above 1.
  # Dividing by the criterion at the start makes the test relative on every
  # scale of the response. A likelihood is on the scale of log-likelihoods
  # whatever the response's units (its differences, not its size, matter),
  # and may be negative: it is not rescaled.
  fnscale <- if (criterion == "loo" && is.finite(p$cv_start) && p$cv_start > 0) p$cv_start else 1
  o <- stats::optim(p$u0, p$fn, p$gr, method = "L-BFGS-B", lower = p$lower, upper = p$upper,
                    control = c(unclass(control), list(fnscale = fnscale)))
  out <- .select_outcome(p, o, control$maxit, criterion)
  w <- .weight_setting(out$best, d$q)
  # The degenerate-choice check reads the leave-one-out criterion's spread
  # over the observations; a likelihood has no such terms and leans toward
  # the smoother fits anyway (crit$terms is NULL for it).
  rough <- .select_roughness(d, design, w, out$best, p, crit)
  out$notes <- c(out$notes, rough$notes)
  .outcome_warning("freg_select", out$notes)
  loo_error <- crit$pure(w)
  problem <- list(method = "L-BFGS-B", family = "functional regression", loo = loo)
  new_kalvorn_search(
    problem, w, out$cv, out$converged,
    list(niter = o$counts[["function"]], interval = NULL, bracket = NULL,
         grid = p$path$table(), minima = numeric(), refined = NA_real_, mode = "optim",
         notes = out$notes),
    if (fit) .freg_fit(d, w, design, "freg_select", .freg_fit_call(mc, w)) else NULL, mc,
    list(cv_start = p$cv_start, loo_error = loo_error, counts = o$counts, message = out$message,
         start = .weight_setting(p$start, d$q), select_ridge = select_ridge,
         recomputed = crit$recomputed(w), unit = "observation", bound = out$bound,
         roughness = rough$table, criterion = criterion, remarks = out$remarks),
    subclass = "kalvorn_fregselect")
}

# A selected weight is degenerate when the criterion cannot tell it from a
# much larger one: along each penalty weight (the others held), the weight
# is raised a decade at a time, up to two (the neighbouring values), while the criterion's increase
# stays within one standard error (paired over the observations: the
# increase is a sum of n per-observation differences, its standard error
# sqrt(n) times their standard deviation, which a flat criterion keeps at
# the level of the differences themselves); if the
# largest such weight gives a fit whose roughness under that penalty is
# more than .rough_ratio times smaller, the data do not support the rough
# surface chosen (an order of magnitude rougher for no gain the data can
# show), and the choice is named in a warning, provided the two
# fits differ materially: by more than .rough_change of the smoother one's
# size in L2 (a penalty whose null space holds the smoother fit makes any
# roughness ratio large, and tiny wiggles are no degenerate choice). `table`
# lists, per weight, the chosen weight, the largest weight within one
# standard error, the two roughnesses and the relative L2 change. The sizes
# need the bases (a design from freg_design()). Only on the update path (the library's refits
# would cost a criterion of n refits per decade) and for designs of at least
# 10 observations (the standard error needs them).
.rough_ratio <- 10
.rough_change <- 0.15
.rough_decades <- 2L
.select_roughness <- function(d, design, w, best, p, crit) {
  none <- list(notes = character(), table = NULL)
  if (d$n < 10L || !inherits(design, "kalvorn_fregdata")) return(none)
  u <- crit$terms
  if (is.null(u)) return(none)
  at0 <- u(w)
  if (!all(is.finite(at0$rss))) return(none)
  pen <- .penalty_blocks(d, design)
  coef_at <- function(w) {
    sys <- .freg_normal(d, w$lamphi, w$lam, w$ridge)
    tryCatch(drop(solve(sys$amat, sys$rhs)), error = function(e) NULL)
  }
  roughness <- function(coef, j) {
    b <- pen[[j]]
    x <- coef[b$at]
    sum(x * (b$P %*% x))
  }
  c0 <- coef_at(w)
  if (is.null(c0)) return(none)
  rows <- list()
  for (j in seq_along(pen)) {
    idx <- pen[[j]]$index
    if (!p$active[idx] || !(best[idx] > 0)) next
    top <- best
    for (k in seq_len(.rough_decades)) {
      v <- replace(best, idx, best[idx] * 10^k)
      diff <- u(.weight_setting(v, d$q))$rss - at0$rss
      if (!(sum(diff) <= sqrt(d$n) * stats::sd(diff))) break
      top <- v
    }
    if (identical(top, best)) next
    c1 <- coef_at(.weight_setting(top, d$q))
    if (is.null(c1)) next
    b <- pen[[j]]$at
    size <- function(x) sum(x * (pen[[j]]$G %*% x))
    rows[[length(rows) + 1L]] <- data.frame(weight = pen[[j]]$name, chosen = best[idx],
                                            within_se = top[idx], roughness = roughness(c0, j),
                                            roughness_within_se = roughness(c1, j),
                                            change = sqrt(size(c0[b] - c1[b]) / size(c1[b])))
  }
  if (!length(rows)) return(none)
  table <- do.call(rbind, rows)
  bad <- table$roughness > .rough_ratio * table$roughness_within_se &
    is.finite(table$change) & table$change > .rough_change
  notes <- if (any(bad))
    sprintf("%s: the criterion rises by less than its standard error up to %s, where the fit is %s times smoother under that penalty; the rough surface chosen is not supported by the data (a degenerate choice): fit with freg_fit() at the larger weight, as a floor, or start the search there (`lamphi`, `lam`)",
            paste(sprintf("%s = %s", table$weight[bad], format(table$chosen[bad], digits = 3)), collapse = ", "),
            paste(format(table$within_se[bad], digits = 3), collapse = ", "),
            paste(format(table$roughness[bad] / table$roughness_within_se[bad], digits = 3), collapse = ", "))
  list(notes = notes, table = table)
}

# Each penalty weight's block of the unknowns, its penalty matrix and the
# Gram matrix of its function (the intercept's, or the surface's
# G_psi (x) G_theta), in the order of the weight vector (lamphi, then lam
# column-major).
.penalty_blocks <- function(d, des) {
  q <- d$q
  gram <- function(k) kronecker(.freg_penalty(des$predictor[[k]], 0L), .freg_penalty(des$response[[k]], 0L))
  out <- list(list(name = "lamphi", index = 1L, at = seq_len(d$m), P = d$rphi,
                   G = .freg_penalty(des$intercept, 0L)))
  off <- d$m + c(0L, cumsum(d$dims[, 1L] * d$dims[, 2L]))
  for (col in 1:2) for (k in seq_len(q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    P <- if (col == 1L) d$pen1[seq_len(K), seq_len(K), k] else d$pen2[seq_len(K), seq_len(K), k]
    out[[length(out) + 1L]] <- list(name = sprintf("lam[%d,%d]", k, col), index = 1L + (col - 1L) * q + k,
                                    at = off[k] + seq_len(K), P = matrix(P, K, K), G = gram(k))
  }
  out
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
  .blas_local()
  .select_settings(maxit, factr, pgtol, sys.call())
}

# The selection's settings, checked (by default the defaults).
.select_settings <- function(maxit = 100L, factr = 1e7, pgtol = 0, call = NULL) {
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

# The criterion freg_select() minimizes, by either path, as functions of the
# full weight vector v in the user's units: cv(v), many(list of v),
# gradient(v, ridge) in the log weights (the ridge's entry 0 unless
# ridge = TRUE), pure(w) the pure leave-one-out prediction error of a
# setting, recomputed(w) the observations the guard recomputed (NULL for
# the refits). rescale(ds, unit) gives the criterion on the design ds whose
# penalties are multiplied by `unit` (the library's differences need that;
# the update differentiates exactly and needs no rescaling). The library
# has no derivative in the ridge: the refits take a central difference in
# its logarithm; the update differentiates it exactly, like the weights,
# and computes the derivatives with every criterion (they cost about as
# much again), since L-BFGS-B asks for both at each point.
.select_criterion <- function(d, design, loo, unit = rep(1, 2L + 2L * d$q), criterion = "loo",
                              call = NULL) {
  q <- d$q
  at <- seq_len(1L + 2L * q)
  if (criterion != "loo") {
    # REML or ML (reml-freg.R): exact derivatives in the log weights, no
    # rescaling needed; the leave-one-out prediction error at the choice
    # comes from the update.
    lik <- .freg_likelihood(d, design, criterion, call)
    u <- .loo_regression(design)
    out <- list(
      cv = function(v) lik(.weight_setting(v, q))$value,
      many = function(vs) vapply(vs, function(v) lik(.weight_setting(v, q))$value, 0),
      gradient = function(v, ridge) {
        g <- lik(.weight_setting(v, q))$gradient
        c(g[at], if (ridge) g[2L + 2L * q] else 0)
      },
      pure = function(w) u(w)$pure,
      recomputed = function(w) NULL,
      likelihood = lik)
    out$rescale <- function(ds, unit) out
    return(out)
  }
  if (loo == "refit" && is.null(d$points)) {
    setting <- function(v) .weight_setting(v / unit, q)
    return(list(
      cv = function(v) {
        w <- setting(v)
        .kalvorncv(d, w$lamphi, w$lam, w$ridge)$cv
      },
      many = function(vs) .freg_criterion(d, lapply(vs, setting))$cv,
      gradient = function(v, ridge) {
        v <- v / unit
        w <- .weight_setting(v, q)
        g <- c(.dkalvorncv(d, w$lamphi, w$lam, w$ridge)$grad * v[at], 0)
        if (ridge) {
          h <- .ridge_log_step
          pm <- .freg_criterion(d, list(replace(w, "ridge", w$ridge * exp(h)),
                                        replace(w, "ridge", w$ridge * exp(-h))))$cv
          g[2L + 2L * q] <- (pm[1L] - pm[2L]) / (2 * h)
        }
        g
      },
      pure = function(w) .freg_pure_error(d, w),
      recomputed = function(w) NULL,
      rescale = function(ds, unit) .select_criterion(ds, design, loo, unit)))
  }
  u <- .loo_regression(design, refit = loo == "refit")
  out <- list(
    cv = function(v) u(.weight_setting(v, q), derivatives = TRUE)$cv,
    many = function(vs) vapply(vs, function(v) u(.weight_setting(v, q))$cv, 0),
    gradient = function(v, ridge) {
      g <- u(.weight_setting(v, q), derivatives = TRUE)$gradient
      unname(c(g[at] * v[at], if (ridge) g[["ridge"]] * v[2L + 2L * q] else 0))
    },
    pure = function(w) u(w)$pure,
    terms = function(w) u(w),
    recomputed = function(w) u(w)$recomputed)
  out$rescale <- function(ds, unit) out
  out
}

# The minimization freg_select() hands to L-BFGS-B: the start (each weight
# where its penalty weighs as much as the data, times the best common factor
# of a first grid, unless weights were given), the weights it varies (on the
# log scale), their bounds, and the criterion and its gradient as functions
# of those log weights; every criterion evaluation is recorded in `path`.
# The functions share the start and the active set, hence one function.
.select_problem <- function(d, given, ridge, select_ridge, call, crit) {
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
  # The library differentiates with a step relative to each weight only
  # above .select_relative_step, and with a fixed step below it; the
  # weights' own scale follows the units of time and of the penalties. The
  # penalties are therefore passed multiplied by a power of 2 per weight,
  # chosen so that the smallest weight the search can reach stays above
  # that threshold; weight * penalty, what enters every fit, is the same
  # number in either unit, and the weights map back exactly.
  unit <- rep(1, 2L + 2L * q)
  auto <- is.null(given$lamphi) && is.null(given$lam)
  reach <- base[seq_len(1L + 2L * q)] * (if (auto) .select_factors[1L] else 1) / .select_width
  unit[seq_len(1L + 2L * q)][keep] <- 2^floor(log2(reach[keep] / .select_relative_step))
  d <- .scaled_penalties(d, unit)
  crit <- crit$rescale(d, unit)
  path <- .path_recorder(q)
  evaluate <- function(v) {
    cv <- crit$cv(v)
    path$add(v, cv)
    cv
  }
  start <- .weight_vector(base[1L], base[1L + seq_len(2L * q)],
                          if (select_ridge) ridge_start else ridge)
  if (auto) {
    at <- seq_len(1L + 2L * q)
    scaled <- lapply(.select_factors, function(f) replace(start, at, start[at] * f))
    first <- crit$many(scaled)
    Map(path$add, scaled, first)
    if (any(is.finite(first))) start <- scaled[[which.min(replace(first, !is.finite(first), Inf))]]
  }
  cv_start <- evaluate(start)
  to_full <- function(u) replace(start, active, exp(u))
  gr <- function(u) {
    g <- crit$gradient(to_full(u), select_ridge)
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
       to_full = to_full, evaluate = evaluate, gr = gr, path = path, q = q, crit = crit,
       fn = function(u) {
         cv <- evaluate(to_full(u))
         if (is.finite(cv)) cv else .Machine$double.xmax
       })
}

# What the optimizer's end means: the best weights (the start when the
# optimizer ended above it), their criterion, the notes and whether the
# selection converged.
.select_outcome <- function(p, o, maxit, criterion = "loo") {
  best <- p$to_full(o$par)
  cv_best <- p$evaluate(best)
  notes <- remarks <- character()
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
  if (criterion != "loo") {
    # A likelihood at the top of a penalty weight's range, falling or flat
    # there, has its minimum at infinite weight (a likelihood tends to a
    # finite limit as a weight grows): that penalized part's variance is
    # zero, and the model reduces to one without it (the penalty's null
    # space). A normal outcome, stated, not warned.
    top <- abs(o$par - p$upper) < 1e-6 & g_end <= level &
      seq_along(o$par) <= sum(p$active[seq_len(2L * p$q + 1L)])
    if (any(top))
      remarks <- sprintf("%s at the top of the search's range, the likelihood falling or flat there: its penalized part has variance 0, and the model reduces to that penalty's null space",
                         paste(.weight_names(p$q)[p$active][top], collapse = ", "))
    at_bound <- at_bound & !top
  }
  bound <- .weight_names(p$q)[p$active][at_bound]
  if (any(at_bound))
    notes <- c(notes, .bound_note(bound))
  # A line search that fails where the criterion is flat to the precision
  # of its differenced derivatives has found the minimum as well as they
  # can tell.
  flat <- o$convergence > 1L && max(abs(g_end)) <= level
  if (o$convergence == 1L)
    notes <- c(notes, sprintf("the optimizer stopped at its iteration limit (maxit = %d)", maxit))
  else if (o$convergence != 0L && !flat)
    notes <- c(notes, sprintf("the optimizer did not converge: %s", o$message))
  list(best = best, cv = cv_best, notes = notes, remarks = remarks, bound = bound,
       converged = (o$convergence == 0L || flat) && !length(notes),
       message = if (flat) "the criterion is flat to the precision of its derivatives" else o$message)
}

# The note of weights that ended at a bound of the selection's search, with
# what to do about it.
.bound_note <- function(bound) {
  sprintf("%s at a bound of the search (its start times 1e-6 or 1e6), where the criterion still falls: the minimum may lie beyond; start the search nearer it (`lamphi`, `lam`), or fit with freg_fit() at a weight you choose as a floor",
          paste(bound, collapse = ", "))
}

#' @export
print.kalvorn_fregselect <- function(x, ...) {
  .blas_local()
  .unused(list(...), sys.call())
  likelihood <- !identical(x$criterion %||% "loo", "loo")
  cat(sprintf("Choice of the penalty weights%s of the functional regression by %s, L-BFGS-B on their logarithms\n",
              if (x$select_ridge) " and the ridge" else "",
              switch(x$criterion %||% "loo", loo = "leave-one-out cross-validation", reml = "REML",
                     ml = "ML")))
  cat(sprintf("  lamphi = %s, lam (lambda_k1, lambda_k2) = %s, ridge = %s\n",
              format(x$lamphi, digits = 5),
              paste(sprintf("(%s, %s)", format(x$lam[, 1L], digits = 5),
                            format(x$lam[, 2L], digits = 5)), collapse = ", "),
              format(x$ridge, digits = 5)))
  if (likelihood) {
    cat(sprintf("  %s criterion %s (at the start %s); leave-one-out prediction error at the choice %s\n",
                toupper(x$criterion), format(x$cv, digits = 8), format(x$cv_start, digits = 8),
                format(x$loo_error, digits = 8)))
  } else {
    cat(sprintf("  criterion %s (at the start %s); pure leave-one-out prediction error %s\n",
                format(x$cv, digits = 8), format(x$cv_start, digits = 8),
                format(x$loo_error, digits = 8)))
  }
  cat(sprintf("  criterion: %s\n", .loo_text(x)))
  if (!is.null(x$df)) cat(sprintf("  degrees of freedom of the fit: %s\n", .df_text(x$df)))
  # One line says how the search ended; a weight at a bound is that line,
  # not the optimizer's message beside it.
  notes <- x$notes
  if (x$converged) {
    cat(sprintf("  converged after %d criterion evaluations (%s)\n", nrow(x$grid), x$message))
  } else if (length(x$bound)) {
    cat(sprintf("  stopped at a bound after %d criterion evaluations: %s\n", nrow(x$grid),
                .bound_note(x$bound)))
    notes <- setdiff(notes, .bound_note(x$bound))
  } else {
    cat(sprintf("  NOT converged after %d criterion evaluations (%s)\n", nrow(x$grid), x$message))
  }
  for (n in x$remarks) cat(sprintf("  %s\n", n))
  for (n in notes) cat(sprintf("  note: %s\n", n))
  invisible(x)
}

# The criterion of a selection against each weight it varied: one panel per
# weight, every evaluation of the path (the first grid's included) at that
# weight's value on a log axis, the later evaluations darker, the chosen
# weights marked, so that each chosen value and how sharply the criterion
# fixes it read at a glance.
#' @export
plot.kalvorn_fregselect <- function(x, which = "criterion", log = "y", main = NULL, ...) {
  .blas_local()
  .label(main, "main", sys.call())
  log <- .plot_fit_or_axes(x, which, .log_axes(log, sys.call()), sys.call(), ...)
  if (is.null(log)) return(invisible(x))
  g <- x$grid
  cv <- g$cv
  names_w <- setdiff(names(g), "cv")
  chosen <- stats::setNames(.weight_vector(x$lamphi, x$lam, x$ridge), names_w)
  varied <- names_w[vapply(names_w, function(nm) {
    v <- g[[nm]]
    all(v > 0) && diff(range(v)) > 0
  }, NA)]
  if (!length(varied)) varied <- names_w[chosen > 0][1L]
  ok <- is.finite(cv)
  logy <- grepl("y", log, fixed = TRUE) && all(cv[ok] > 0)
  crit_name <- switch(x$criterion %||% "loo", loo = "cross-validation criterion",
                      reml = "REML criterion", ml = "ML criterion")
  np <- length(varied)
  old <- graphics::par(mfrow = c(ceiling(np / min(np, 3L)), min(np, 3L)),
                       oma = c(0, 0, 2.5, 0), mar = c(4.2, 4.2, 2.2, 0.8))
  on.exit(graphics::par(old), add = TRUE)
  shade <- grDevices::grey(seq(0.75, 0.1, length.out = max(sum(ok), 1L)))
  # The first grid's far values would flatten the valley: the axis reaches
  # up to the upper quartile of the path, and the values above it are marked
  # on its top edge by open triangles.
  y <- cv[ok]
  top <- if (length(y) > 4L) stats::quantile(y, 0.75, names = FALSE) else max(y)
  if (!(top > min(y))) top <- max(y)
  over <- y > top
  for (nm in varied) {
    graphics::plot(g[[nm]][ok], y, log = if (logy) "xy" else "x", pch = 16, cex = 0.9, col = shade,
                   ylim = c(min(y), top), xlab = sprintf("%s (log scale)", nm),
                   ylab = sprintf("%s%s", crit_name, if (logy) " (log scale)" else ""),
                   main = sprintf("%s chosen: %s", nm, format(chosen[[nm]], digits = 4)),
                   yaxt = "n", ...)
    if (any(over))
      graphics::points(g[[nm]][ok][over], rep(top, sum(over)), pch = 2, cex = 0.9,
                       col = shade[over], xpd = TRUE)
    .criterion_axis()
    graphics::abline(v = chosen[[nm]], col = "firebrick", lty = 2)
    graphics::points(chosen[[nm]], x$cv, pch = 4, cex = 1.8, lwd = 2, col = "firebrick")
  }
  graphics::legend("topright", bty = "n", cex = 0.8, pch = c(16, 2, 4), col = c("grey30", "grey30", "firebrick"),
                   legend = c("criterion evaluation", "above the axis", "chosen"))
  graphics::mtext(if (is.null(main)) sprintf("Penalty weights chosen by %s (%s evaluations, later ones darker)",
                                             switch(x$criterion %||% "loo", loo = "leave-one-out",
                                                    reml = "REML", ml = "ML"), sum(ok)) else main,
                  outer = TRUE, line = 0.8, cex = 1.05, font = 2)
  invisible(x)
}
