# The population model of curves: a mean curve, each curve's deviation from
# it shrunk toward zero, one noise variance, every smoothing and variance
# parameter chosen by REML. The fit and the criterion are computed exactly
# through the model's block structure by src/population.cpp (the formulas
# are written out there); this file chooses the parameters, builds the one
# result class and holds its methods.
#
# Parametrization. With basis rows Phi and penalty R shared by every curve,
#   y_c(t) = phi(t)'(beta + b_c) + e,  e ~ N(0, sigma^2 / w),
# the mean's coefficients beta penalized by lambda_mu beta'R beta (R's null
# space fixed), each curve's deviation b_c ~ N(0, sigma^2 P^-1) with
# P = lambda_d R + sum_j lambda_j N_j, the N_j rank-one projectors on the
# directions of R's null space that the pooled data see independently
# space. These weights are variance ratios of the mixed model, not
# penalties per point: a curve's deviation is shrunk by the same prior
# whatever its number of points, so that a curve with two points borrows
# nearly all its shape from the mean and one with fifty is nearly its own.

# The data of a population call (every input kind through .family_data()),
# with the penalty's null space: its dimension, its parts for the deviations (null_parts) and
# the log pseudo-determinant of R.
.population_data <- function(y, phi, penalty, weights, call) {
  d <- .family_data(y, phi, weights, call)
  if (!length(d$groups))
    .fail("y", "at least one observed value", "none (every value is missing or of weight 0)", call)
  if (is.list(penalty) && !is.data.frame(penalty)) {
    if (!identical(sort(names(penalty)), c("curve", "mean")))
      .fail("penalty", "a penalty matrix, or a list of two, `mean` and `curve`", .describe(penalty),
            call)
    d$penalty <- .square(penalty$mean, "penalty$mean", call, d$k, "square of the basis size")
    .penalty_shape(d$penalty, "penalty$mean", call)
    d$curve_penalty <- .square(penalty$curve, "penalty$curve", call, d$k, "square of the basis size")
    .penalty_shape(d$curve_penalty, "penalty$curve", call)
  } else {
    d$penalty <- d$curve_penalty <- .square(penalty, "penalty", call, d$k, "square of the basis size")
    .penalty_shape(d$penalty, "penalty", call)
  }
  fitted <- unlist(lapply(d$groups, `[[`, "index"), use.names = FALSE)
  if (length(fitted) < 2L)
    .fail("y", "curves of a population: at least two with observed values (for one curve, smooth_search(criterion = \"reml\"))",
          sprintf("%s with observed values", .plural(length(fitted), "curve")), call)
  d$empty <- setdiff(seq_len(d$n), fitted)
  e <- eigen((d$penalty + t(d$penalty)) / 2, symmetric = TRUE)
  d$nulldim <- .penalty_null_dim(d$penalty)
  r <- d$k - d$nulldim
  U0 <- e$vectors[, r + seq_len(d$nulldim), drop = FALSE]
  d$fixed <- U0
  ec <- eigen((d$curve_penalty + t(d$curve_penalty)) / 2, symmetric = TRUE)
  nc <- .penalty_null_dim(d$curve_penalty)
  d$curve_nulldim <- nc
  # The deviations' null space split into directions uncorrelated over the
  # pooled points (for a second-derivative penalty, close to a level and a
  # centred slope), each with its own variance: the eigenvectors of
  # V0'S V0, S the mean cross-product per curve.
  V0 <- ec$vectors[, d$k - nc + seq_len(nc), drop = FALSE]
  Sbar <- Reduce(`+`, lapply(d$groups, function(g) ncol(g$y) * crossprod(g$phi)))
  if (nc > 0L && all(is.finite(Sbar))) V0 <- V0 %*% eigen(crossprod(V0, Sbar %*% V0), symmetric = TRUE)$vectors
  d$null_parts <- array(0, c(d$k, d$k, nc))
  for (j in seq_len(nc)) d$null_parts[, , j] <- tcrossprod(V0[, j])
  d$weight_names <- c("mean", "curve", if (nc == 1L) "null" else if (nc > 1L) paste0("null", seq_len(nc)))
  size <- vapply(d$groups, function(g) ncol(g$y) * sum(g$phi^2), 0)
  if (!all(is.finite(size)))
    .fail("phi", "basis values whose cross-products stay finite", "values whose squares overflow",
          call)
  if (!all(is.finite(c(d$penalty, d$curve_penalty) * sum(size))))
    .fail("penalty", "values whose products with the data's cross-products stay finite",
          "values that overflow", call)
  # The mean's unpenalized part is fixed by the pooled points alone (the
  # deviations' null space is shrunk, the mean's is not): its cross-product
  # over all curves must be nonsingular.
  if (d$nulldim > 0L) {
    C <- Reduce(`+`, lapply(d$groups, function(g) ncol(g$y) * crossprod(g$phi %*% U0)))
    ev <- eigen(C, symmetric = TRUE, only.values = TRUE)$values
    if (!(min(ev) > 1e-10 * max(ev)))
      .fail("y", sprintf("points that determine the mean's unpenalized part (%s of the penalty's null space, for example a line): together the curves' points must fix it",
                         .plural(d$nulldim, "function")),
            sprintf("points that leave %s of it free (all %d observations at %s)",
                    .plural(sum(ev <= 1e-10 * max(ev)), "direction"),
                    sum(vapply(d$groups, function(g) g$m * ncol(g$y), 0)),
                    if (length(unique(unlist(lapply(d$groups, `[[`, "t")))) == 1L) "one time" else "too few distinct times"),
            call)
  }
  d$logdet_r <- sum(log(e$values[seq_len(r)]))
  # The size of the data's cross-product per curve, for the starting values.
  d$scale <- sum(size) / length(fitted)
  d
}

# The compiled model at the weights lambda = c(mean, curve, null parts):
# with full the fit (both criteria beside it); otherwise the criterion
# ("reml" or "ml") alone, or with gradient a list of it and its gradient in
# log lambda.
.population_at <- function(d, lambda, full, gradient = FALSE, criterion = "reml") {
  .native(C_population, d$groups, d$penalty, d$curve_penalty, d$null_parts,
          as.double(lambda), d$fixed, d$logdet_r, identical(criterion, "ml"),
          if (full) 2L else if (gradient) 1L else 0L)
}

# The likelihood choice (REML or ML) of the weights: a coarse grid over the
# mean's and the deviations' weights, then a quasi-Newton search (BFGS)
# on their logarithms with the criterion's exact gradient, within 12
# decades of the start either way, from the start and from the grid's best,
# the lower kept. A weight at a bound is a variance driven to zero or to
# infinity: the model reduces to a smaller one, which the remarks say.
.population_likelihood <- function(d, criterion = "reml") {
  q <- length(d$weight_names) - 2L
  start <- stats::setNames(log(c(d$scale / sum(diag(d$penalty)) * 1e-2,
                                 d$scale / sum(diag(d$curve_penalty)), rep(d$scale / d$k, q))),
                           d$weight_names)
  crit <- function(rho) {
    v <- .population_at(d, exp(unname(rho)), FALSE, criterion = criterion)
    if (is.finite(v)) v else 1e300
  }
  # optim asks for the value and the gradient at the same point one after
  # the other: the compiled call gives both, kept for the second request.
  last <- NULL
  both <- function(rho) {
    if (is.null(last) || !identical(last$rho, rho)) {
      r <- .population_at(d, exp(unname(rho)), FALSE, TRUE, criterion)
      ok <- is.finite(r$value) && all(is.finite(r$gradient))
      last <<- list(rho = rho, value = if (ok) r$value else 1e300,
                    gradient = if (ok) r$gradient else rep(0, length(rho)))
    }
    last
  }
  # The grid spans every weight, the null space's too: the criterion can
  # have more than one valley (a roughness variance traded against the null
  # space's), and a search from one start finds the nearest.
  grid <- do.call(expand.grid, c(list(mean = start[1L] + log(10) * c(-4, -2, 0, 2),
                                      curve = start[2L] + log(10) * c(-4, -2, 0, 2, 4)),
                                 lapply(start[-(1:2)], function(s) s + log(10) * c(-3, 0, 3))))
  vals <- apply(grid, 1L, function(r) crit(r))
  if (!any(vals < 1e300))
    stop(simpleError("smooth_population: the pooled points do not determine the mean curve at any penalty weight: the basis has more functions than the data can fix (fewer basis functions, or more points over the basis's range)", NULL))
  froms <- list(start, stats::setNames(unlist(grid[which.min(vals), ]), d$weight_names))
  lower <- start - 12 * log(10)
  upper <- start + 12 * log(10)
  # From the start and from the grid's best: the criterion can have flat
  # stretches (a variance near zero) in which a quasi-Newton step stalls.
  # Quasi-Newton (BFGS) with the arguments held within the bounds, the
  # criterion flat beyond them (its gradient there zero); a point where the
  # systems are not positive definite is refused by the line search
  # (L-BFGS-B stops there instead of stepping back).
  held <- function(rho) pmin(pmax(rho, lower), upper)
  runs <- lapply(froms, function(from)
    stats::optim(from, function(rho) both(held(rho))$value,
                 function(rho) ifelse(rho < lower | rho > upper, 0, both(held(rho))$gradient),
                 method = "BFGS", control = list(reltol = 1e-10, maxit = 500L)))
  o <- runs[[which.min(vapply(runs, `[[`, 0, "value"))]]
  o$counts <- Reduce(`+`, lapply(runs, function(r) replace(r$counts, is.na(r$counts), 0L)))
  rho <- pmin(pmax(o$par, lower), upper)
  value <- crit(rho)
  # A variance heading to zero or infinity flattens the criterion, and the
  # search stops on the flat short of the bound: a weight whose bound is no
  # worse (within 1e-6 of -2 log-likelihood) is taken to the bound.
  for (j in seq_along(rho)) for (end in list(upper, lower)) {
    trial <- replace(rho, j, end[j])
    v <- crit(trial)
    if (v <= value + 1e-6) {
      rho <- trial
      value <- min(v, value)
      break
    }
  }
  o$value <- value
  names(rho) <- d$weight_names
  nulls <- d$weight_names[-(1:2)]
  at_upper <- rho > upper - 1e-3 * log(10)
  at_lower <- rho < lower + 1e-3 * log(10)
  remarks <- c(
    if (at_upper[["mean"]]) "the mean's penalized part has variance zero: the mean is in the penalty's null space (a straight line for a second-derivative penalty)",
    if (at_lower[["mean"]]) "the mean is barely penalized (its weight at the lower bound)",
    if (at_upper[["curve"]]) "the deviations' penalized part has variance zero: each curve is the mean plus a function of the penalty's null space (a line)",
    if (at_lower[["curve"]]) "the deviations are barely penalized: each curve is nearly its own smooth",
    vapply(nulls[at_upper[nulls]], function(j) sprintf("the deviations' unpenalized direction %s has variance zero: the curves share the mean's %s there",
                                                   j, if (length(nulls) == 1L) "level" else "level or slope"), ""),
    vapply(nulls[at_lower[nulls]], function(j) sprintf("the deviations' unpenalized direction %s is barely shrunk: each curve has its own", j), ""))
  list(lambda = exp(rho), value = o$value, converged = o$convergence == 0L,
       evaluations = o$counts[["function"]] + nrow(grid), remarks = remarks)
}

# Leave-one-curve-out for the mean's weight: each curve predicted by the
# mean of the others, sum_c ||y_c - Phi_c beta_(-c)||^2 (the values and
# rows carry the weights' square roots), with the deviations' weights held
# at their REML values. Leaving curve c out takes its terms out of the
# Schur complement system: with G_c = A_c^-1 P,
#   (M - S_c G_c + lambda_mu R) beta_(-c) = sum_e G_e'r_e - G_c'r_c,
# M = sum_e S_e G_e; curves sharing their points share the matrix, so a
# group costs one k x k factorization whatever its number of curves.
.population_loco <- function(d, lambda) {
  r <- .population_at(d, lambda, TRUE)
  if (!isTRUE(r$ok)) return(NULL)
  S <- lapply(d$groups, function(g) crossprod(g$phi))
  SG <- lapply(seq_along(d$groups), function(g) S[[g]] %*% r$G[, , g])
  Gr <- lapply(seq_along(d$groups), function(g) crossprod(r$G[, , g], crossprod(d$groups[[g]]$phi, d$groups[[g]]$y)))
  M <- Reduce(`+`, lapply(seq_along(d$groups), function(g) ncol(d$groups[[g]]$y) * SG[[g]]))
  M <- (M + t(M)) / 2
  rhs <- Reduce(`+`, lapply(Gr, rowSums))
  function(lmu) {
    total <- 0
    for (g in seq_along(d$groups)) {
      B <- M - (SG[[g]] + t(SG[[g]])) / 2 + lmu * d$penalty
      beta <- tryCatch(solve(B, rhs - Gr[[g]]), error = function(e) NULL)
      if (is.null(beta)) return(Inf)
      total <- total + sum((d$groups[[g]]$y - d$groups[[g]]$phi %*% beta)^2)
    }
    total
  }
}

# The leave-one-curve-out choice of the mean's weight, the deviations' at
# their REML values (s, the REML search): a grid over 12 decades around the
# REML weight, then a one-dimensional search between the best point's
# neighbours.
.population_loo <- function(d, s) {
  if (sum(vapply(d$groups, function(g) ncol(g$y), 1L)) < 3L)
    stop(simpleError("smooth_population: leave-one-curve-out needs at least three curves with observed values (two leave one curve to fix the mean)", NULL))
  crit <- .population_loco(d, s$lambda)
  if (is.null(crit))
    stop(simpleError("smooth_population: the system at the REML weights is not positive definite", NULL))
  centre <- log(s$lambda[["mean"]])
  rho <- centre + log(10) * seq(-6, 6, by = 0.5)
  vals <- vapply(rho, function(v) crit(exp(v)), 0)
  if (!any(is.finite(vals)))
    stop(simpleError("smooth_population: no curve can be left out at any weight of the mean: the other curves' points do not determine its unpenalized part", NULL))
  i <- which.min(vals)
  lo <- rho[max(i - 1L, 1L)]
  hi <- rho[min(i + 1L, length(rho))]
  o <- stats::optimize(function(v) crit(exp(v)), c(lo, hi), tol = 1e-8)
  best <- if (o$objective < vals[i]) o$minimum else rho[i]
  value <- min(o$objective, vals[i])
  lambda <- s$lambda
  lambda[["mean"]] <- exp(best)
  edge <- i %in% c(1L, length(rho))
  list(lambda = lambda, value = value, converged = TRUE,
       evaluations = s$evaluations + length(rho),
       remarks = c(s$remarks[!grepl("^the mean", s$remarks)],
                   if (edge) sprintf("leave-one-curve-out is lowest at the end of its range (the mean's weight %s the REML weight times 1e%s)",
                                     if (i == 1L) "below" else "above", if (i == 1L) "-6" else "6")),
       loo = value)
}

#' A population of curves: a mean, and each curve borrowing strength from the others
#'
#' Fits every curve as the population's mean curve plus its own deviation,
#' \deqn{y_c(t) = \mu(t) + d_c(t) + \varepsilon,}{y_c(t) = mu(t) + d_c(t) + e,}
#' with \eqn{\mu = \phi^T\beta}{mu = phi'beta} and \eqn{d_c = \phi^T b_c}{d_c = phi'b_c}
#' on one basis, the mean penalized by \eqn{\lambda_\mu\beta^TR\beta}{lambda_mu beta'R beta},
#' and each deviation a random curve with precision
#' \eqn{(\lambda_d R + \sum_j \lambda_j N_j)/\sigma^2}{(lambda_d R + sum_j lambda_j N_j) / sigma^2}:
#' \eqn{\lambda_d} penalizes its roughness, and the \eqn{\lambda_j} shrink its
#' unpenalized part (the penalty's null space: a level and a slope for a
#' second-derivative penalty) as random effects, one variance per direction
#' of the null space, the directions (\eqn{N_j = v_jv_j^T}{N_j = v_j v_j'})
#' chosen uncorrelated over the pooled points (close to a level and a
#' centred slope).
#' All curves share the variance parameters, as in the factor-smooth model
#' of mgcv (`s(t) + s(t, id, bs = "fs")`). A curve with few points, or
#' points over part of the range only, is then drawn toward the mean where
#' its data are silent rather than extrapolated on its own; a curve with
#' one or two points is fitted. The weights are the mixed model's variance
#' ratios (not penalties per point, as in [smooth_fit()]).
#'
#' The three weights are chosen by REML (by default), the restricted
#' likelihood of the mixed model with \eqn{\sigma^2}{sigma^2} profiled out and
#' the mean's null space as fixed effects:
#' \deqn{(n - p_0)(1 + \log(2\pi D/(n - p_0))) + \log|H| - \log|S_\lambda|_+,}{(n - p0)(1 + log(2 pi D / (n - p0))) + log|H| - log|S_lambda|_+,}
#' with \eqn{n} observations, \eqn{p_0} the null space's dimension,
#' \eqn{D} the penalized residual sum of squares, \eqn{H} the system of
#' all coefficients and \eqn{S_\lambda}{S_lambda} its penalty. The fit is
#' exact through the block structure: given \eqn{\beta} the deviations are
#' independent, \eqn{b_c = A_c^{-1}(\Phi_c^T y_c - S_c\beta)}{b_c = A_c^-1 (Phi_c'y_c - S_c beta)}
#' with \eqn{A_c = S_c + P}{A_c = S_c + P}, \eqn{P}{P} the deviations' precision,
#' and \eqn{\beta} solves a \eqn{k \times k}{k x k} Schur complement,
#' \eqn{O(N k^3)} for \eqn{N} curves. A weight driven to a bound of the
#' search (12 decades from its start) is a variance at zero or infinity:
#' the model reduces to a smaller one, and the result's `remarks` say
#' which. The search is quasi-Newton on the logarithms of the weights with
#' the criterion's exact gradient, computed from the same blocks
#' (\eqn{\partial/\partial\log\lambda_j = (n - p_0)\lambda_j\theta^TS_j\theta/D + \lambda_j tr(H^{-1}S_j) - \partial\log|S_\lambda|_+/\partial\log\lambda_j}{d/d log lambda_j = (n - p0) lambda_j theta'S_j theta / D + lambda_j tr(H^-1 S_j) - d log|S_lambda|_+ / d log lambda_j}),
#' from the start and from the best point of a coarse grid over all
#' weights.
#'
#' `criterion = "ml"` takes the likelihood with the mean's null space held
#' at its estimate rather than integrated:
#' \eqn{n(1 + \log(2\pi D/n)) + \log|H_r| - \log|S_\lambda|_+}{n (1 + log(2 pi D / n)) + log|H_r| - log|S_lambda|_+},
#' \eqn{H_r}{H_r} the system without the null space's rows and columns
#' (\eqn{|H_r| = |H||U_0^TKU_0|}{|H_r| = |H| |U0'K U0|}, \eqn{U_0} the null
#' space and \eqn{K} the mean's block of \eqn{H^{-1}}). ML is the one to
#' compare models with different fixed parts (by `logLik()`); REML, the
#' default, is less biased for the variances, above all with few curves.
#'
#' `criterion = "loo"` chooses the mean's weight by leaving out one curve
#' at a time, predicting it by the mean of the others and summing the
#' squared errors over the curves' points (the criterion of Rice and
#' Silverman for a mean curve, which whole curves left out keep honest
#' when a curve's points are correlated); the deviations' weights stay at
#' their REML values, since a curve left out whole says nothing of how it
#' deviates. It is exact through the blocks (a curve's terms leave the
#' mean's system), one \eqn{k \times k}{k x k} factorization per group of
#' curves sharing their points and weight. Choose it for the mean's
#' prediction of new curves; REML for the curves' own fits and bands.
#'
#' **Beyond the data.** Where there are no points at all (before the first
#' or after the last time of every curve, inside the basis's range) a
#' penalized spline is held by its penalty alone, and a B-spline's empty end
#' intervals carry the boundary's curvature on. There the mean and each
#' deviation go on as their penalty's natural spline does: by the
#' polynomial of their value and derivatives at the data's end of degree
#' one less than the penalty's null space (a line for a second-derivative
#' penalty, a constant for a first-derivative one). `predict()`,
#' `as.data.frame()` and `plot()` evaluate so; `as.data.frame()` marks as
#' `extrapolated` every point outside a curve's own points, and `plot()`
#' draws those dashed. For forecasts beyond the data, take breakpoints at
#' the data's times (or their quantiles) over the data's range and extend
#' the basis to the points wanted with one more breakpoint: the fit is
#' then close to the natural spline's, and its continuation is the
#' natural spline's.
#'
#' @param y curves made by [curves()] (with `phi` a basis), or a points x
#'   curves matrix (`NA` where a value is missing) with `phi` its basis
#'   matrix, as for [smooth_fit()]; or a formula `value ~ time | id` with `data`.
#' @param phi a basis ([bspline()], [fourier_basis()]) for curves, or the
#'   basis matrix at the rows of a matrix `y`.
#' @param penalty the roughness penalty of the basis (for example
#'   [basis_penalty()]), shared by the mean and the deviations; or a list of
#'   two, `mean` and `curve`, the mean's and the deviations' (for example a
#'   second-derivative penalty for the mean and a first-derivative one for
#'   the deviations, whose null space is then the level alone, as in mgcv's
#'   `bs = "fs", m = 1`).
#' @param lambda `NULL` (choose by REML) or the weights
#'   `c(mean, curve, null1, ..., nullq)` (one per direction of the
#'   deviations' null space; `null` when it has one), each positive.
#' @param weights observation weights, as for [smooth_fit()].
#' @param data a data frame in long format when `y` is a formula
#'   `value ~ time | id` (see [kalvorn-formula]); `phi` and `penalty` may
#'   then be left out (the default basis, and its second-derivative penalty
#'   for the mean and the deviations).
#' @param criterion `"reml"` (the default), `"ml"` or `"loo"`
#'   (leave-one-curve-out for the mean's weight): what the weights are
#'   chosen by (ignored when `lambda` is given, where the result carries
#'   the criterion's value at it).
#' @return An object of class `"kalvorn_population"`: `coef` (each curve's
#'   coefficients \eqn{\beta + b_c}{beta + b_c}, basis x curves), `mean`
#'   (\eqn{\beta}{beta}), `deviations` (the \eqn{b_c}), `lambda`, `sigma2`
#'   (the REML variance \eqn{D/(n - p_0)}{D / (n - p0)}), the variance
#'   components `variances` (noise \eqn{\sigma^2}, and
#'   \eqn{\sigma^2/\lambda_d}{sigma^2 / lambda_d} and the \eqn{\sigma^2/\lambda_j}{sigma^2 / lambda_j}
#'   of the deviations), the deviations' `null_parts` (the \eqn{N_j}, an
#'   array), `df` (all coefficients) and `df_mean`, `criterion`, `reml`
#'   and `ml` (both likelihood criteria at the weights) and `loo` (the
#'   leave-one-curve-out sum of squares, for `criterion = "loo"`), `fitted`, `residuals`, each curve's observed `range`,
#'   the curves `empty` without points (fitted as new curves: the mean,
#'   with the population's band), `remarks` and the `call`. Its methods:
#'   `print`, `summary`, `plot` (the mean with its band and the curves, each
#'   dashed where it extrapolates beyond its own points),
#'   [predict()][predict.kalvorn_population] (curves, the mean, a new
#'   curve; with bands), `vcov`, `confint`, `as.data.frame` (with a column
#'   saying where a curve extrapolates), `coef`, `fitted`, `residuals`,
#'   `nobs`, `logLik` (so `AIC()` and `BIC()`).
#' @seealso [smooth_search()] for curves smoothed one by one (with
#'   `criterion = "reml"`), [predict.kalvorn_population()].
#' @examples
#' set.seed(1)
#' # 40 subjects, 3 to 8 observations each at their own times.
#' sim <- do.call(rbind, lapply(1:40, function(i) {
#'   t <- sort(runif(sample(3:8, 1)))
#'   data.frame(id = i, t = t,
#'              y = sin(2 * pi * t) + rnorm(1, sd = 0.5) + rnorm(length(t), sd = 0.2))
#' }))
#' x <- curves(sim, y ~ t | id)
#' b <- bspline(seq(0, 1, by = 0.1))
#' fit <- smooth_population(x, b, basis_penalty(b))
#' fit
#' plot(fit, curves = 1:5)
#' p <- predict(fit, c(0, 0.5, 1), which = "mean", interval = "confidence")
#' cbind(p$lower, p$fit, p$upper)
#' head(as.data.frame(fit, at = c(0, 0.5, 1)))
#' @export
smooth_population <- function(y, phi, penalty, lambda = NULL, weights = NULL, criterion = "reml",
                              data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  .penalty_given(missing(penalty), call)
  criterion <- .choice(criterion, "criterion", call, c("reml", "ml", "loo"))
  d <- .population_data(y, phi, penalty, weights, call)
  if (length(d$empty))
    warning(sprintf("smooth_population: %s no observed values: fitted as new curves of the population (the mean, with its band)",
                    paste(.curve_list(d$names[d$empty]), if (length(d$empty) == 1L) "has" else "have")),
            call. = FALSE)
  if (is.null(lambda)) {
    s <- .population_likelihood(d, if (criterion == "loo") "reml" else criterion)
    if (criterion == "loo") s <- .population_loo(d, s)
  } else {
    nw <- length(d$weight_names)
    expected <- sprintf("%d positive finite weights c(%s)", nw, paste(d$weight_names, collapse = ", "))
    if (!(is.double(lambda) || is.integer(lambda)) || is.factor(lambda) || length(lambda) != nw)
      .fail("lambda", expected, .describe(lambda), call)
    if (any(!(lambda > 0)) || any(!is.finite(lambda))) .fail("lambda", expected, .describe(lambda), call)
    s <- list(lambda = stats::setNames(as.double(lambda), d$weight_names), converged = TRUE,
              evaluations = 0L, remarks = character())
  }
  r <- .population_at(d, s$lambda, TRUE)
  if (!isTRUE(r$ok))
    stop(simpleError(sprintf("smooth_population: the system of `lambda` = c(%s) and the `penalty` is not positive definite: the pooled points do not determine the mean curve (fewer basis functions, or more points over the basis's range)",
                             paste(format(s$lambda, digits = 4), collapse = ", ")), call))
  s$criterion <- criterion
  if (criterion == "loo" && is.null(s$loo)) s$loo <- .population_loco(d, s$lambda)(s$lambda[["mean"]])
  new_kalvorn_population(d, r, s, match.call())
}

# ---- The population-fit class ----------------------------------------------------

# The one constructor: from the data d (.population_data()), the compiled
# fit r at the chosen weights and the search s.
new_kalvorn_population <- function(d, r, s, call) {
  slots <- .group_slots(d)
  k <- d$k
  dev <- matrix(0, k, d$n)
  dev[, slots] <- r$b
  coef <- r$beta + dev
  colnames(coef) <- colnames(dev) <- if (d$matrix_in) colnames(d$ymat) else d$names
  group <- integer(d$n)
  group[slots] <- rep(seq_along(d$groups), vapply(d$groups, function(g) ncol(g$y), 1L))
  p <- r$nobs - d$nulldim
  sigma2 <- r$deviance / p
  if (d$matrix_in) {
    fitted <- d$phi %*% coef
    dimnames(fitted) <- list(NULL, colnames(coef))
    residuals <- d$ymat - fitted
    times <- lapply(seq_len(d$n), function(j) {
      pts <- if (is.null(d$points)) seq_len(nrow(d$ymat)) else d$points
      pts[!is.na(d$ymat[, j])]
    })
  } else {
    values <- .values_at_points(d, coef)
    fitted <- .curves_like(d$x, values)
    residuals <- .curves_like(d$x, Map(`-`, d$x$y, values))
    times <- d$x$t
  }
  range <- t(vapply(times, function(t) if (length(t)) range(t) else c(NA_real_, NA_real_), c(0, 0)))
  dimnames(range) <- list(d$names, c("from", "to"))
  span <- if (is.null(d$points) && d$matrix_in) NULL else range(range, na.rm = TRUE)
  structure(list(coef = coef, mean = r$beta, deviations = dev, lambda = s$lambda,
                 sigma2 = sigma2,
                 variances = c(noise = sigma2, roughness = sigma2 / s$lambda[["curve"]],
                               sigma2 / s$lambda[-(1:2)]),
                 df = r$df, df_mean = r$df_mean, criterion = s$criterion, reml = r$reml,
                 ml = r$ml, loo = s$loo, nobs = r$nobs,
                 converged = s$converged, remarks = s$remarks, fitted = fitted,
                 residuals = residuals, range = range, empty = d$names[d$empty],
                 basis = d$basis, points = d$points, phi = d$phi, data = if (!d$matrix_in) d$x,
                 weights = d$weights, matrix_in = d$matrix_in, names = d$names,
                 cov = list(K = r$K, Ainv = r$Ainv, G = r$G, Pinv = r$Pinv, group = group),
                 penalty = d$penalty, curve_penalty = d$curve_penalty,
                 null_parts = d$null_parts, nulldim = d$nulldim, curve_nulldim = d$curve_nulldim,
                 span = span, call = call),
            class = "kalvorn_population")
}

# A population fit, or an error naming the argument.
.population_object <- function(x, arg, call) {
  if (!inherits(x, "kalvorn_population"))
    .fail(arg, "a population fit from smooth_population()", .describe(x), call)
  x
}

# The posterior covariance (in units of sigma^2) of curve j's coefficients,
# of the mean's or of a new curve's.
.population_cov <- function(object, which, j = NULL) {
  cv <- object$cov
  switch(which,
         mean = cv$K,
         new = cv$K + cv$Pinv,
         curves = {
           g <- cv$group[j]
           if (g == 0L) return(cv$K + cv$Pinv)
           G <- cv$G[, , g]
           cv$Ainv[, , g] + G %*% cv$K %*% t(G)
         })
}

#' @export
print.kalvorn_population <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("Population of curves: %s, %d basis functions, %d observations\n",
              .plural(ncol(x$coef), "curve"), nrow(x$coef), as.integer(x$nobs)))
  cat(sprintf("  lambda: mean %s, curves %s, their null space %s (%s %s)\n",
              format(x$lambda[["mean"]], digits = 4), format(x$lambda[["curve"]], digits = 4),
              paste(format(x$lambda[-(1:2)], digits = 4), collapse = ", "),
              toupper(x$criterion), format(x[[x$criterion]], digits = 8)))
  cat(sprintf("  noise sd %s; degrees of freedom %s in all, %s of the mean\n",
              format(sqrt(x$sigma2), digits = 4), format(x$df, digits = 4),
              format(x$df_mean, digits = 4)))
  if (length(x$empty)) cat(sprintf("  %s without points, fitted as new curves\n", .curve_list(x$empty)))
  for (r in x$remarks) cat(sprintf("  %s\n", r))
  invisible(x)
}

#' @export
summary.kalvorn_population <- function(object, ...) {
  .unused(list(...), sys.call())
  o <- .population_residuals(object)
  per <- vapply(split(o$w * o$r^2, factor(o$curve, levels = seq_len(ncol(object$coef)))), sum, 0)
  npts <- tabulate(o$curve, ncol(object$coef))
  # Deviance explained: one minus the weighted residual sum of squares over
  # the weighted sum of squares about the weighted mean of all values.
  ob <- .population_observations(object)
  y <- ob[[3L]]
  w <- if (is.null(ob$.weight)) rep(1, length(y)) else ob$.weight
  tss <- sum(w * (y - sum(w * y) / sum(w))^2)
  structure(list(lambda = object$lambda, variances = object$variances, df = object$df,
                 df_mean = object$df_mean, criterion = object$criterion,
                 value = object[[object$criterion]], nobs = object$nobs,
                 ncurves = ncol(object$coef), nbasis = nrow(object$coef),
                 model = .model_of(object), basis = .basis_text(object),
                 dev.explained = if (tss > 0) 1 - sum(w * ob$.resid^2) / tss else NA_real_,
                 curves = data.frame(points = npts, rss = per, rms = sqrt(per / pmax(npts, 1)),
                                     row.names = object$names),
                 remarks = object$remarks),
            class = "summary.kalvorn_population")
}

#' @export
print.summary.kalvorn_population <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("Population of curves: %s, %d basis functions, %d observations\n",
              .plural(x$ncurves, "curve"), x$nbasis, as.integer(x$nobs)))
  if (!is.null(x$model)) cat(sprintf("Formula: %s\n", paste(deparse(x$model$formula), collapse = " ")))
  cat(sprintf("Basis: %s\nPenalty: %s\n", x$basis[["basis"]], x$basis[["penalty"]]))
  cat(sprintf("Variance components (%s):\n", toupper(x$criterion)))
  print(data.frame(variance = x$variances, sd = sqrt(x$variances),
                   row.names = c("noise", "deviations' roughness (sigma^2 / lambda_curve)",
                                 sprintf("deviations' null space %s (sigma^2 / lambda_%s)",
                                         names(x$lambda)[-(1:2)], names(x$lambda)[-(1:2)]))),
        digits = 4)
  cat(sprintf("degrees of freedom %s in all, %s of the mean; %s criterion %s\n",
              format(x$df, digits = 4), format(x$df_mean, digits = 4), toupper(x$criterion),
              format(x$value, digits = 8)))
  pts <- x$curves$points
  rms <- x$curves$rms[pts > 0]
  cat(sprintf("Points per curve %s; residual rms per curve %s; deviance explained = %s\n",
              if (min(pts) == max(pts)) format(min(pts)) else
                sprintf("%d to %d (median %s)", min(pts), max(pts), format(stats::median(pts))),
              if (!length(rms)) "none" else if (length(rms) == 1L) format(rms, digits = 4) else
                sprintf("%s to %s", format(min(rms), digits = 4), format(max(rms), digits = 4)),
              if (is.na(x$dev.explained)) "NA (all values equal)" else
                sprintf("%.1f%%", 100 * x$dev.explained)))
  cat("(each curve's points, residual sum of squares and rms: summary(x)$curves)\n")
  for (r in x$remarks) cat(sprintf("%s\n", r))
  invisible(x)
}

# The residuals at the observed points with their weights and curves.
.population_residuals <- function(object) {
  r <- object$residuals
  if (inherits(r, "kalvorn_curves")) {
    curve <- rep(seq_along(r$y), lengths(r$y))
    w <- if (is.null(object$weights)) NULL else unlist(object$weights, use.names = FALSE)
    r <- unlist(r$y, use.names = FALSE)
  } else {
    curve <- as.vector(col(r))
    w <- NULL
    if (!is.null(object$weights)) {
      w <- matrix(0, nrow(r), ncol(r))
      for (j in seq_len(ncol(r))) w[!is.na(r[, j]), j] <- object$weights[[j]]
      w <- as.vector(w)
    }
    r <- as.vector(r)
  }
  if (is.null(w)) w <- rep(1, length(r))
  keep <- !is.na(r) & w > 0
  list(r = r[keep], w = w[keep], curve = curve[keep])
}

#' @export
coef.kalvorn_population <- function(object, which = "curves", ...) {
  call <- sys.call()
  .unused(list(...), call)
  .population_object(object, "object", call)
  which <- .choice(which, "which", call, c("curves", "mean"))
  if (which == "mean") object$mean else object$coef
}

#' @export
fitted.kalvorn_population <- function(object, ...) {
  .unused(list(...), sys.call())
  object$fitted
}

#' @export
nobs.kalvorn_population <- function(object, ...) {
  .unused(list(...), sys.call())
  as.integer(object$nobs)
}

#' @export
logLik.kalvorn_population <- function(object, ...) {
  .unused(list(...), sys.call())
  .population_loglik(object)
}

# The Gaussian log-likelihood at the fit, its degrees of freedom those of
# all coefficients plus one for the noise variance.
.population_loglik <- function(object) {
  o <- .population_residuals(object)
  n <- length(o$r)
  rss <- sum(o$w * o$r^2)
  structure(-n / 2 * (log(2 * pi * rss / n) + 1) + sum(log(o$w)) / 2, df = object$df + 1,
            nobs = n, class = "logLik")
}

#' Evaluate a population fit: curves, the mean and new curves, with bands
#'
#' Evaluates each curve of [smooth_population()], the population's mean
#' curve or a new curve of the population on new points, with pointwise
#' standard errors and bands from the mixed model's posterior.
#'
#' The posterior covariance of the mean's coefficients is
#' \eqn{\sigma^2 K}{sigma^2 K}, \eqn{K = (M + \lambda_\mu R)^{-1}}{K = (M + lambda_mu R)^-1}
#' the inverse of the mean's Schur complement system; of curve \eqn{c}'s,
#' \eqn{\sigma^2 (A_c^{-1} + G_c K G_c^T)}{sigma^2 (A_c^-1 + G_c K G_c')} with
#' \eqn{G_c = A_c^{-1}P}{G_c = A_c^-1 P} (\eqn{P} the deviations' precision);
#' of a new curve (or one without points), \eqn{\sigma^2(K + P^{-1})}{sigma^2 (K + P^-1)}:
#' the mean's uncertainty plus the population's spread of curves. Where a
#' curve extrapolates beyond its own points its band widens toward the new
#' curve's. Pointwise bands are `fit +- z * se` at the normal quantile;
#' `"prediction"` adds the noise variance of one new observation.
#' Simultaneous bands (`type = "simultaneous"`) hold over all the points
#' asked for, for each curve separately: the `level` quantile of the
#' largest standardized deviation among `nsim` draws from the posterior
#' (returned as `crit`, one per curve). Beyond the span of the data the
#' values and their bands are those of the continuation described in
#' [smooth_population()].
#'
#' @param object a fit of class `"kalvorn_population"`.
#' @param newdata points inside the basis's range, or a data frame with the
#'   time column (named as in the data) and, for `which = "curves"` and one
#'   value per row, the id column (each row then gets its curve's value at
#'   its time); `NULL` gives the fitted values at the data (for
#'   `which = "curves"`).
#' @param which `"curves"` (each curve), `"mean"` or `"new"` (a new curve:
#'   the mean, with the population's band).
#' @param se.fit whether to return standard errors.
#' @param interval `"none"`, `"confidence"` or `"prediction"`.
#' @param level the level of the band.
#' @param type `"pointwise"` or `"simultaneous"` (over the points asked
#'   for, by simulation from the posterior; with `interval = "confidence"`).
#' @param nsim the number of posterior draws of a simultaneous band (at
#'   least `1 / (1 - level)`).
#' @param seed `NULL` (draw from the session's random numbers) or a whole
#'   number for reproducible draws that leave the session's stream as it was.
#' @param ... unused.
#' @return Without `se.fit` and `interval`, a matrix (points x curves) for
#'   `"curves"`, a vector otherwise. With them, a list with `fit`, `se.fit`,
#'   `lower` and `upper` (when an interval is asked for), `residual.scale`,
#'   `level`, `interval`, `type` and `crit` (the critical value per curve).
#' @seealso [smooth_population()].
#' @examples
#' set.seed(2)
#' sim <- do.call(rbind, lapply(1:30, function(i) {
#'   t <- sort(runif(sample(2:6, 1)))
#'   data.frame(id = i, t = t, y = cos(2 * pi * t) + rnorm(1, sd = 0.3) +
#'                rnorm(length(t), sd = 0.1))
#' }))
#' b <- bspline(seq(0, 1, by = 0.125))
#' fit <- smooth_population(curves(sim, y ~ t | id), b, basis_penalty(b))
#' predict(fit, c(0.25, 0.75), which = "new", interval = "prediction")$upper
#' predict(fit, c(0.25, 0.75))[, 1:4]
#' @export
predict.kalvorn_population <- function(object, newdata = NULL, which = "curves", se.fit = FALSE,
                                       interval = c("none", "confidence", "prediction"),
                                       level = 0.95, type = c("pointwise", "simultaneous"),
                                       nsim = 10000L, seed = NULL, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .population_object(object, "object", call)
  which <- .choice(which, "which", call, c("curves", "mean", "new"))
  opts <- .band_options(se.fit, interval, level, type, nsim, seed, call)
  at <- function(t) .population_band(object, .population_rows(object, t, "newdata", call), which,
                                     opts$se, opts$interval, opts$level, opts$type, opts$nsim,
                                     opts$seed, call)
  if (is.data.frame(newdata)) {
    # The mean and a new curve are one function: an id column is not read.
    if (which != "curves") newdata[[.population_labels(object)[["id"]]]] <- NULL
    return(.predict_frame(object, newdata, at, call))
  }
  if (is.null(newdata)) {
    if (which != "curves" || opts$wanted)
      .fail("newdata", "the points to evaluate at (the fitted values alone come without them)",
            "NULL", call)
    return(object$fitted)
  }
  at(newdata)
}

# Values, standard errors and bands at the rows X (from .population_rows():
# the mean's and the deviations'), of every curve (a points x curves
# matrix), of the mean or of a new curve (vectors); type "pointwise" or
# "simultaneous" over the points (nsim posterior draws).
#
# Given beta, curve c's deviation is u_c = b_c + W_c beta with W_c = A_c^-1 S_c
# (its data's part), independent of beta with covariance sigma^2 A_c^-1; so
# the curve's values X_mean beta + X_curve b_c are
# [X_curve, X_mean - X_curve W_c] (u_c, beta), whose posterior covariance is
# sigma^2 blockdiag(A_c^-1, K). (With equal rows this is the covariance
# A_c^-1 + G_c K G_c' of beta + b_c, G_c = I - W_c.) A new curve's values
# are X_mean beta + X_curve b with b ~ N(0, sigma^2 P^-1) apart from beta.
.population_band <- function(object, X, which, se.fit, interval, level, type = "pointwise",
                             nsim = 10000L, seed = NULL, call = NULL) {
  Xm <- X$mean
  Xd <- X$curve
  k <- nrow(object$coef)
  if (which == "curves") {
    fit <- as.vector(Xm %*% object$mean) + Xd %*% object$deviations
    colnames(fit) <- colnames(object$coef)
  } else {
    fit <- Xm %*% object$mean
  }
  if (!se.fit && interval == "none") return(if (which == "curves") fit else drop(fit))
  cv <- object$cov
  post <- function(rows, coef, V) {
    list(rows = rows, post = list(coef = matrix(coef, ncol = 1L), cov = list(object$sigma2 * V),
                                  sigma2 = object$sigma2, df_resid = Inf))
  }
  blocks <- function(A, B) {
    V <- matrix(0, nrow(A) + nrow(B), ncol(A) + ncol(B))
    V[seq_len(nrow(A)), seq_len(ncol(A))] <- A
    V[nrow(A) + seq_len(nrow(B)), ncol(A) + seq_len(ncol(B))] <- B
    V
  }
  parts <- if (which == "curves") {
    lapply(seq_len(ncol(object$coef)), function(j) {
      g <- cv$group[j]
      if (g == 0L) return(post(cbind(Xm, Xd), c(object$mean, object$deviations[, j]),
                               blocks(cv$K, cv$Pinv)))
      W <- diag(k) - cv$G[, , g]
      post(cbind(Xd, Xm - Xd %*% W), c(object$deviations[, j] + W %*% object$mean, object$mean),
           blocks(cv$Ainv[, , g], cv$K))
    })
  } else if (which == "mean") {
    list(post(Xm, object$mean, cv$K))
  } else {
    list(post(cbind(Xm, Xd), c(object$mean, numeric(k)), blocks(cv$K, cv$Pinv)))
  }
  bands <- lapply(parts, function(p) .linear_band(p$post, p$rows, level, type, nsim, seed, call))
  se <- matrix(vapply(bands, function(b) b$se[, 1L], numeric(nrow(Xm))), nrow(Xm))
  crit <- vapply(bands, `[[`, 0, "crit")
  dimnames(se) <- dimnames(fit)
  out <- list(fit = fit, se.fit = se)
  if (interval != "none") {
    width <- if (interval == "prediction") sqrt(se^2 + object$sigma2) else se
    width <- sweep(width, 2L, crit, `*`)
    out$lower <- fit - width
    out$upper <- fit + width
  }
  if (which != "curves") out <- lapply(out, drop)
  c(out, list(residual.scale = sqrt(object$sigma2), level = level, interval = interval,
              type = type, crit = crit))
}

# The rows mapping the mean's and the deviations' coefficients to their
# values at new points (the fit's basis, from curves() or eval_basis()).
# Inside the span of the pooled data these are the basis rows; beyond it a
# penalized spline is held only by its penalty, and a B-spline's empty end
# intervals carry the boundary's curvature on. There each function is
# continued as its penalty's natural spline is: by its Taylor polynomial at
# the data's end of degree one less than the penalty's null space (a line
# for a second-derivative penalty, a constant for a first-derivative one),
# which is also the polynomial the unpenalized part of the model allows.
# Periodic bases have no end and keep their rows.
.population_rows <- function(object, newdata, arg, call) {
  if (is.null(object$basis))
    .fail(arg, "points of a fit whose basis is known (phi from eval_basis(), or a basis with curves())",
          .describe(newdata), call)
  newdata <- .points_in(newdata, object$basis, arg, call)
  X <- .basis_values(object$basis, newdata, 0L)
  rows <- list(mean = X, curve = X)
  span <- object$span
  if (is.null(span) || !inherits(object$basis, "kalvorn_bspline") ||
      inherits(object$basis, "kalvorn_pbspline"))
    return(rows)
  out <- newdata < span[1L] | newdata > span[2L]
  if (!any(out)) return(rows)
  end <- pmin(pmax(newdata[out], span[1L]), span[2L])
  h <- newdata[out] - end
  degree <- c(mean = object$nulldim, curve = object$curve_nulldim)
  for (part in names(rows)) {
    m <- min(max(degree[[part]], 1L) - 1L, object$basis$order - 1L)
    Y <- .basis_values(object$basis, end, 0L)
    for (j in seq_len(m)) Y <- Y + h^j / factorial(j) * .basis_values(object$basis, end, j)
    rows[[part]][out, ] <- Y
  }
  rows
}

#' @rdname predict.kalvorn_population
#' @param parm for `vcov()` and `confint()`: the curves (numbers or names;
#'   default all).
#' @param at for `confint()` and `as.data.frame()`: the points (by default
#'   every curve's sampling times, those of all curves together).
#' @return `vcov()`: the posterior covariance of the coefficients: for
#'   `which = "mean"` or `"new"` a basis x basis matrix, for `"curves"` an
#'   array basis x basis x curves. `confint()`: a data frame with `curve`,
#'   `point`, `estimate` and the band's ends.
#' @export
vcov.kalvorn_population <- function(object, which = "curves", parm = NULL, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .population_object(object, "object", call)
  which <- .choice(which, "which", call, c("curves", "mean", "new"))
  if (which != "curves") return(object$sigma2 * .population_cov(object, which))
  idx <- .population_parm(object, parm, call)
  k <- nrow(object$coef)
  arr <- array(0, c(k, k, length(idx)), dimnames = list(NULL, NULL, object$names[idx]))
  for (i in seq_along(idx)) arr[, , i] <- object$sigma2 * .population_cov(object, "curves", idx[i])
  arr
}

# Curves by number or name (the names a matrix's columns had, or the
# curves'), NULL for all; arg names the argument in errors.
.population_parm <- function(object, parm, call, arg = "parm") {
  n <- ncol(object$coef)
  if (is.null(parm)) return(seq_len(n))
  if (is.character(parm)) {
    hit <- match(parm, colnames(object$coef))
    if (anyNA(hit) || !length(hit)) .fail(arg, "curve names of the fit", .describe(parm), call)
    return(hit)
  }
  .indices(parm, arg, call, min = 1L, max = n, why = "curves of the fit")
}

# The points of confint() and as.data.frame(), checked; by default every
# time observed.
.population_points <- function(object, at, call) {
  if (is.null(at)) {
    at <- if (object$matrix_in) object$points else object$data$grid
    if (is.null(at))
      .fail("at", "given for a fit whose basis matrix did not come from eval_basis()", "NULL", call)
  }
  X <- .population_rows(object, at, "at", call)
  list(at = as.double(at), X = X)
}

#' @rdname predict.kalvorn_population
#' @export
confint.kalvorn_population <- function(object, parm = NULL, level = 0.95, ..., at = NULL) {
  call <- sys.call()
  .unused(list(...), call)
  .population_object(object, "object", call)
  idx <- .population_parm(object, parm, call)
  level <- .level(level, call)
  pts <- .population_points(object, at, call)
  at <- pts$at
  p <- .population_band(object, pts$X, "curves", TRUE, "confidence", level)
  lo <- sprintf("%g %%", 100 * (1 - level) / 2)
  hi <- sprintf("%g %%", 100 * (1 - (1 - level) / 2))
  out <- data.frame(curve = rep(object$names[idx], each = length(at)), point = rep(at, length(idx)),
                    estimate = as.vector(p$fit[, idx]), lower = as.vector(p$lower[, idx]),
                    upper = as.vector(p$upper[, idx]), stringsAsFactors = FALSE)
  names(out)[4:5] <- c(lo, hi)
  out
}

#' @rdname predict.kalvorn_population
#' @param x a fit of class `"kalvorn_population"`.
#' @param row.names,optional as for [as.data.frame()] (unused).
#' @return `as.data.frame()`: a long data frame, one row per curve and
#'   point, with `curve`, `point`, `value` (the observation, `NA` where the
#'   curve has none), `fit`, `se`, `lower`, `upper` (a pointwise band at
#'   `level`) and `extrapolated` (`TRUE` outside the curve's own points,
#'   where its fit is the mean's shape carried beyond its data; always for
#'   a curve without points).
#' @export
as.data.frame.kalvorn_population <- function(x, row.names = NULL, optional = FALSE, ..., at = NULL,
                                             level = 0.95) {
  call <- sys.call()
  .unused(list(...), call)
  .population_object(x, "x", call)
  .frame_args(row.names, optional, call)
  level <- .level(level, call)
  pts <- .population_points(x, at, call)
  at <- pts$at
  p <- .population_band(x, pts$X, "curves", TRUE, "confidence", level)
  n <- ncol(x$coef)
  value <- matrix(NA_real_, length(at), n)
  if (x$matrix_in) {
    if (!is.null(x$points) && identical(as.double(at), as.double(x$points)))
      value <- x$fitted + x$residuals
  } else {
    for (j in seq_len(n)) {
      hit <- match(x$data$t[[j]], at)
      value[hit[!is.na(hit)], j] <- x$data$y[[j]][!is.na(hit)]
    }
  }
  from <- rep(x$range[, 1L], each = length(at))
  to <- rep(x$range[, 2L], each = length(at))
  pts <- rep(at, n)
  data.frame(curve = rep(x$names, each = length(at)), point = pts, value = as.vector(value),
             fit = as.vector(p$fit), se = as.vector(p$se.fit), lower = as.vector(p$lower),
             upper = as.vector(p$upper),
             extrapolated = is.na(from) | pts < from | pts > to, stringsAsFactors = FALSE)
}

#' @rdname predict.kalvorn_population
#' @param curves for `plot()`: the curves to draw (numbers or names;
#'   default the first 10).
#' @param band for `plot()`: whether to draw the mean's pointwise 95% band
#'   (and a new curve's band, dashed, when a drawn curve has no points).
#' @param main,xlab,ylab as for [plot()]; by default the title names the
#'   population and the drawn curves, and the axes the data's time and
#'   value (for a matrix, the names in the call).
#' @export
plot.kalvorn_population <- function(x, curves = NULL, band = TRUE, main = NULL, xlab = NULL,
                                    ylab = NULL, ...) {
  .blas_local()
  call <- sys.call()
  .population_object(x, "x", call)
  band <- .flag(band, "band", call)
  .label(main, "main", call)
  .label(xlab, "xlab", call)
  .label(ylab, "ylab", call)
  if (is.null(x$basis)) .fail("x", "a fit whose basis is known (to draw its curves between points)",
                              "a fit of a bare basis matrix", call)
  idx <- .population_parm(x, if (is.null(curves)) seq_len(min(10L, ncol(x$coef))) else curves,
                          call, "curves")
  nm <- .fit_names(x)
  at <- seq(x$basis$range[1L], x$basis$range[2L], length.out = 201L)
  dr <- .population_drawn(x, idx, at, FALSE, 0.95)
  fits <- dr$fit
  m <- dr$mean
  empty <- is.na(x$range[idx, 1L])
  newb <- if (band && any(empty))
    .population_band(x, .population_rows(x, at, "x", call), "new", TRUE, "confidence", 0.95)
  obs <- if (!x$matrix_in) x$data[idx] else NULL
  # The colours of every plot of curves: along the palette over the drawn
  # curves, with their legend (by name when few) above the data.
  style <- .curve_style(x$names, idx, title = nm$id)
  items <- c("mean", if (band) "mean's 95% band", if (!is.null(newb)) "a new curve's 95% band",
             if (any(dr$outside)) "beyond a curve's points")
  ylim <- .headroom_ylim(c(fits, m$lower, m$upper, if (!is.null(newb)) c(newb$lower, newb$upper),
                           if (!is.null(obs)) unlist(obs$y)),
                         max(.legend_lines(style), length(items)))
  if (is.null(main))
    main <- if (length(idx) == 1L)
      sprintf("%s: a curve of a population of %s, and the mean", x$names[idx], .plural(ncol(x$coef), "curve"))
    else sprintf("Population of %s (%s): the mean and %s", .plural(ncol(x$coef), "curve"), nm$value,
                 .plural(length(idx), "curve"))
  graphics::plot(range(at), ylim, type = "n", main = main, xlab = xlab %||% nm$time %||% "t",
                 ylab = ylab %||% nm$value, ...)
  if (band) graphics::polygon(c(at, rev(at)), c(m$lower, rev(m$upper)), col = "grey85", border = NA)
  if (!is.null(newb)) {
    graphics::lines(at, newb$lower, lty = 3, col = "grey40")
    graphics::lines(at, newb$upper, lty = 3, col = "grey40")
  }
  for (i in seq_along(idx)) {
    # Solid over the curve's own points, dashed where it extrapolates.
    graphics::lines(at, ifelse(dr$outside[, i], NA, fits[, i]), col = style$col[i])
    graphics::lines(at, ifelse(dr$outside[, i], fits[, i], NA), col = style$col[i], lty = 2)
    if (!is.null(obs)) graphics::points(obs$t[[i]], obs$y[[i]], col = style$col[i], pch = 16, cex = 0.6)
  }
  graphics::lines(at, m$fit, lwd = 3)
  keep <- c(TRUE, band, !is.null(newb), any(dr$outside))
  .legend_items(items, pch = c(NA, 15, NA, NA)[keep], lty = c(1, NA, 3, 2)[keep],
                col = c("black", "grey85", "grey40", "grey40")[keep], groups = style)
  invisible(x)
}

# ---- Tidy conventions and the model methods -----------------------------------

#' Tidy summaries, simulation and ggplot2 plots of a population fit
#'
#' The broom conventions and R's model methods for [smooth_population()]:
#'
#' * `tidy()`: with `what = "curves"` (the default) one row per curve and
#'   point (by default every time observed in the data), with the data's id
#'   and time columns, the fitted curve's `estimate`, its posterior
#'   `std.error`, the pointwise band `conf.low`, `conf.high` at `level`, and
#'   `extrapolated` (`TRUE` outside the curve's own points, as in
#'   [as.data.frame()][predict.kalvorn_population]); `what = "mean"` the
#'   same for the population's mean curve (time, `estimate`, `std.error`,
#'   `conf.low`, `conf.high`); `what = "variance"` one row per variance
#'   component (`term`: `noise`, the deviations' `roughness` and their
#'   null-space directions), with its weight `lambda` (`NA` for the noise),
#'   `variance` and `sd`.
#' * `glance()`: one row: `ncurves`, `nobs`, `df` (all coefficients) and
#'   `df_mean`, the weights `lambda_mean`, `lambda_curve`, `lambda_null...`,
#'   the deviations' variance components `var_roughness`, `var_null...`,
#'   `sigma` (the noise's standard deviation), `deviance` (the weighted
#'   residual sum of squares), `logLik`, `AIC`, `BIC`, `df.residual`, the
#'   `method` the weights were chosen by and the `criterion` there, and
#'   whether the search `converged`.
#' * `augment()`: one row per observation, with the data's id, time and
#'   value columns, `.fitted`, `.resid` (response residuals), `.weight`
#'   with weights and `.se.fit` with `se_fit = TRUE`. With `newdata` (a data
#'   frame with the time and id columns), its rows with `.fitted` (and
#'   `.se.fit`) and `.extrapolated` (`TRUE` outside the row's curve's own
#'   points).
#' * `simulate()`: `nsim` new data sets, the fitted values plus Gaussian
#'   errors of standard deviation \eqn{\hat\sigma/\sqrt{w}}{sigma / sqrt(w)},
#'   one column per data set, one row per observation in `augment()`'s order.
#' * `autoplot()` (with ggplot2): the observations, the drawn curves with
#'   their pointwise bands (dashed where a curve extrapolates beyond its
#'   own points), coloured as [plot()][predict.kalvorn_population] colours
#'   them, and the mean (black) with its band (grey), in the data's names.
#' * `residuals(type =)`: `"response"` \eqn{y - \hat y}{y - fit};
#'   `"pearson"` scaled by the square roots of the weights, and
#'   `"deviance"`, the same for Gaussian errors: their squares sum to
#'   `deviance()`.
#' * `formula()`, `terms()`, `model.frame()`: for a fit made from a formula,
#'   as for the smoothers ([kalvorn-formula]).
#'
#' @param x,object a fit of class `"kalvorn_population"`.
#' @param what for `tidy()`: `"curves"`, `"mean"` or `"variance"`.
#' @param at for `tidy()`: the points (by default every time observed).
#' @param level the level of the pointwise bands.
#' @param newdata for `augment()`: `NULL` (the observations) or a data frame
#'   with the time and id columns.
#' @param se_fit whether to add the standard errors of the fitted values.
#' @param nsim the number of simulated data sets.
#' @param seed `NULL` or a whole number: the data sets are then drawn from
#'   that seed and the session's random numbers are left as they were.
#' @param curves for `autoplot()`: the curves to draw (positions or names;
#'   default the first 10).
#' @param band for `autoplot()`: whether to draw the bands.
#' @param type for `residuals()`: `"response"`, `"pearson"` or `"deviance"`.
#' @param ... not used.
#' @return `tidy()`, `glance()`, `augment()`: data frames as described above;
#'   `simulate()`: a data frame with columns `sim_1`, ..., `sim_<nsim>`;
#'   `autoplot()`: a ggplot object; `residuals()`: shaped as the data.
#' @seealso [smooth_population()], [predict.kalvorn_population()],
#'   [tidy.kalvorn_smooth()].
#' @examples
#' fit <- smooth_population(weight ~ Time | Chick,
#'                          data = ChickWeight[ChickWeight$Chick %in% c(1:8, 16), ])
#' tidy(fit, what = "variance")
#' glance(fit)
#' head(augment(fit, se_fit = TRUE))
#' head(tidy(fit, what = "mean"))
#' # Chick 16 was last weighed on day 12: on day 20 it follows the mean's shape.
#' augment(fit, newdata = data.frame(Time = c(5, 20), Chick = c("1", "16")))
#' dim(simulate(fit, nsim = 3, seed = 1))
#' if (requireNamespace("ggplot2", quietly = TRUE))
#'   print(ggplot2::autoplot(fit, curves = 1:4))
#' @name tidy.kalvorn_population
NULL

# The weights in the shape of the residuals: for curves one vector per
# curve (as kept), for a matrix a points x curves matrix (0 where a value is
# missing); NULL without weights.
.population_weights <- function(object) {
  if (is.null(object$weights) || inherits(object$residuals, "kalvorn_curves")) return(object$weights)
  r <- object$residuals
  w <- matrix(0, nrow(r), ncol(r), dimnames = dimnames(r))
  for (j in seq_len(ncol(r))) w[!is.na(r[, j]), j] <- object$weights[[j]]
  w
}

# The observations in the table the smoothers' tidy methods share (id, time
# and value named as in the data, .fitted, .resid, .weight).
.population_observations <- function(object) {
  x <- object
  x$weights <- .population_weights(object)
  .observations(x)
}

# The data's labels (id, time, value) of a fit.
.population_labels <- function(object) {
  if (inherits(object$data, "kalvorn_curves")) object$data$labels else .default_labels
}

# Posterior standard errors of every curve's fitted value at its observed
# points, in the order of .population_observations(). A matrix's rows are
# its basis matrix's; curves are evaluated once at the distinct times.
.population_obs_se <- function(object, o) {
  if (object$matrix_in) {
    X <- list(mean = object$phi, curve = object$phi)
    at <- attr(o, "at")
    pick <- cbind(row(object$residuals)[at], col(object$residuals)[at])
  } else {
    u <- sort(unique(o[[2L]]))
    X <- .population_rows(object, u, "object", NULL)
    pick <- cbind(match(o[[2L]], u), match(as.character(o[[1L]]), colnames(object$coef)))
  }
  .population_band(object, X, "curves", TRUE, "none", 0.95)$se.fit[pick]
}

#' @rdname tidy.kalvorn_population
#' @export
tidy.kalvorn_population <- function(x, what = "curves", at = NULL, level = 0.95, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  what <- .choice(what, "what", call, c("curves", "mean", "variance"))
  if (what == "variance") {
    v <- x$variances
    lambda <- c(NA_real_, x$lambda[["curve"]], x$lambda[-(1:2)])
    return(data.frame(term = names(v), lambda = unname(lambda), variance = unname(v),
                      sd = sqrt(unname(v)), stringsAsFactors = FALSE))
  }
  level <- .level(level, call)
  pts <- .population_points(x, at, call)
  labels <- .population_labels(x)
  p <- .population_band(x, pts$X, if (what == "mean") "mean" else "curves", TRUE, "confidence",
                        level)
  if (what == "mean") {
    out <- data.frame(pts$at, estimate = p$fit, std.error = p$se.fit, conf.low = p$lower,
                      conf.high = p$upper)
    names(out)[1L] <- labels[["time"]]
    return(out)
  }
  n <- ncol(x$coef)
  m <- length(pts$at)
  t <- rep(pts$at, n)
  out <- data.frame(factor(rep(x$names, each = m), levels = x$names), t,
                    estimate = as.vector(p$fit), std.error = as.vector(p$se.fit),
                    conf.low = as.vector(p$lower), conf.high = as.vector(p$upper),
                    extrapolated = is.na(rep(x$range[, 1L], each = m)) |
                      t < rep(x$range[, 1L], each = m) | t > rep(x$range[, 2L], each = m))
  names(out)[1:2] <- labels[c("id", "time")]
  out
}

#' @rdname tidy.kalvorn_population
#' @export
glance.kalvorn_population <- function(x, ...) {
  .unused(list(...), sys.call())
  n <- as.integer(x$nobs)
  ll <- .population_loglik(x)
  k <- attr(ll, "df")
  lam <- as.list(x$lambda)
  names(lam) <- paste0("lambda_", names(lam))
  v <- as.list(x$variances[-1L])
  names(v) <- paste0("var_", names(v))
  data.frame(ncurves = ncol(x$coef), nobs = n, df = x$df, df_mean = x$df_mean, lam, v,
             sigma = sqrt(x$sigma2), deviance = .population_deviance(x),
             logLik = as.numeric(ll), AIC = -2 * as.numeric(ll) + 2 * k,
             BIC = -2 * as.numeric(ll) + log(n) * k, df.residual = n - x$df,
             method = toupper(x$criterion), criterion = unname(x[[x$criterion]]),
             converged = isTRUE(x$converged), stringsAsFactors = FALSE)
}

#' @rdname tidy.kalvorn_population
#' @export
augment.kalvorn_population <- function(x, newdata = NULL, se_fit = FALSE, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  se_fit <- .flag(se_fit, "se_fit", call)
  if (!is.null(newdata)) {
    labels <- .population_labels(x)
    icol <- labels[["id"]]
    if (!is.data.frame(newdata) || !(icol %in% names(newdata)))
      .fail("newdata", sprintf("NULL or a data frame with the time column %s and the id column %s",
                               dQuote(labels[["time"]], FALSE), dQuote(icol, FALSE)),
            .describe(newdata), call)
    p <- .predict_frame(x, newdata, function(t)
      .population_band(x, .population_rows(x, t, "newdata", call), "curves", se_fit, "none", 0.95),
      call)
    col <- match(as.character(newdata[[icol]]), colnames(x$coef) %||% as.character(seq_len(ncol(x$coef))))
    t <- newdata[[labels[["time"]]]]
    newdata$.fitted <- if (se_fit) p$fit else p
    if (se_fit) newdata$.se.fit <- p$se.fit
    from <- x$range[col, 1L]
    newdata$.extrapolated <- is.na(from) | t < from | t > x$range[col, 2L]
    return(newdata)
  }
  o <- .population_observations(x)
  if (se_fit) o$.se.fit <- .population_obs_se(x, o)
  attr(o, "at") <- NULL
  o
}

#' @rdname tidy.kalvorn_population
#' @export
simulate.kalvorn_population <- function(object, nsim = 1L, seed = NULL, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .simulate_observed(.population_observations(object), sqrt(object$sigma2), nsim, seed, call)
}

#' @rdname tidy.kalvorn_population
#' @export
residuals.kalvorn_population <- function(object, type = "response", ...) {
  call <- sys.call()
  .unused(list(...), call)
  type <- .choice(type, "type", call, c("response", "pearson", "deviance"))
  r <- object$residuals
  if (type == "response" || is.null(object$weights)) return(r)
  # Gaussian errors of variance sigma^2 / w: scaled by sqrt(w), each has
  # the variance of an observation of weight 1, and the deviance residuals
  # (whose squares sum to the weighted residual sum of squares) are these.
  w <- .population_weights(object)
  if (inherits(r, "kalvorn_curves")) return(.curves_like(r, Map(function(v, w) sqrt(w) * v, r$y, w)))
  sqrt(w) * r
}

#' @rdname tidy.kalvorn_population
#' @export
deviance.kalvorn_population <- function(object, ...) {
  .unused(list(...), sys.call())
  .population_deviance(object)
}

# The weighted residual sum of squares at the observed points.
.population_deviance <- function(object) {
  o <- .population_residuals(object)
  sum(o$w * o$r^2)
}

#' @rdname tidy.kalvorn_population
#' @export
sigma.kalvorn_population <- function(object, ...) {
  .unused(list(...), sys.call())
  sqrt(object$sigma2)
}

# What a plot of a population fit draws at the points `at` (a grid over
# the basis's range): the drawn curves' values and, with band, their
# pointwise bands, whether each point is outside the curve's own points,
# and the mean with its band.
.population_drawn <- function(x, idx, at, band, level) {
  X <- .population_rows(x, at, "x", NULL)
  p <- .population_band(x, X, "curves", band, if (band) "confidence" else "none", level)
  fit <- if (band) p$fit else p
  from <- x$range[idx, 1L]
  to <- x$range[idx, 2L]
  outside <- vapply(seq_along(idx), function(i) is.na(from[i]) | at < from[i] | at > to[i],
                    logical(length(at)))
  list(fit = fit[, idx, drop = FALSE],
       lower = if (band) p$lower[, idx, drop = FALSE], upper = if (band) p$upper[, idx, drop = FALSE],
       outside = matrix(outside, length(at)),
       mean = .population_band(x, X, "mean", TRUE, "confidence", level))
}

#' @rdname tidy.kalvorn_population
#' @exportS3Method ggplot2::autoplot
autoplot.kalvorn_population <- function(object, curves = NULL, band = TRUE, level = 0.95, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  .need_ggplot(call)
  band <- .flag(band, "band", call)
  level <- .level(level, call)
  if (is.null(object$basis))
    .fail("object", "a fit whose basis is known (to draw its curves between points)",
          "a fit of a bare basis matrix", call)
  nm <- .fit_names(object)
  labels <- .population_labels(object)
  idx <- .population_parm(object, if (is.null(curves)) seq_len(min(10L, ncol(object$coef))) else curves,
                          call, "curves")
  pick <- object$names[idx]
  at <- seq(object$basis$range[1L], object$basis$range[2L], length.out = 201L)
  dr <- .population_drawn(object, idx, at, band, level)
  key <- .curve_style(object$names, idx, title = labels[["id"]])
  values <- stats::setNames(key$col, pick)
  m <- length(at)
  lines <- data.frame(curve = factor(rep(pick, each = m), levels = pick), time = rep(at, length(idx)),
                      fit = as.vector(dr$fit))
  # Numeric columns even when no point (or every point) is beyond its curve's data.
  lines$inside <- replace(lines$fit, as.vector(dr$outside), NA_real_)
  lines$beyond <- replace(lines$fit, !as.vector(dr$outside), NA_real_)
  if (band) {
    lines$lower <- as.vector(dr$lower)
    lines$upper <- as.vector(dr$upper)
  }
  mn <- data.frame(time = at, fit = dr$mean$fit, lower = dr$mean$lower, upper = dr$mean$upper)
  o <- .population_observations(object)
  o <- o[o[[1L]] %in% pick, , drop = FALSE]
  pts <- data.frame(curve = factor(as.character(o[[1L]]), levels = pick), time = o[[2L]], value = o[[3L]])
  gg <- ggplot2::ggplot(lines, .aes(x = "time"))
  if (band)
    gg <- gg + ggplot2::geom_ribbon(data = mn, .aes(ymin = "lower", ymax = "upper"), fill = "grey80",
                                    alpha = 0.8) +
      ggplot2::geom_ribbon(.aes(ymin = "lower", ymax = "upper", group = "curve", fill = "curve"),
                           alpha = 0.15, colour = NA, show.legend = FALSE)
  gg <- gg + ggplot2::geom_point(data = pts, .aes(y = "value", colour = "curve"), size = 1, alpha = 0.7) +
    ggplot2::geom_line(.aes(y = "inside", group = "curve", colour = "curve"), na.rm = TRUE) +
    ggplot2::geom_line(.aes(y = "beyond", group = "curve", colour = "curve"), linetype = 2, na.rm = TRUE) +
    ggplot2::geom_line(data = mn, .aes(y = "fit"), colour = "black", linewidth = 1.2) +
    ggplot2::scale_colour_manual(values = values, breaks = key$labels, aesthetics = c("colour", "fill")) +
    ggplot2::labs(x = nm$time %||% labels[["time"]], y = nm$value, colour = key$title,
                  title = sprintf("Population of %s (%s): the mean and %s", .plural(ncol(object$coef), "curve"),
                                  nm$value, if (length(idx) == 1L) pick else .plural(length(idx), "curve")),
                  subtitle = sprintf("mean in black%s; dashed beyond a curve's own points",
                                     if (band) sprintf(", %g%% pointwise bands", 100 * level) else ""))
  if (!length(key$labels)) gg <- gg + ggplot2::guides(colour = "none", fill = "none")
  view <- range(c(pts$value, lines$fit, mn$fit), finite = TRUE)
  gg + ggplot2::coord_cartesian(ylim = view + c(-0.1, 0.1) * diff(view))
}
