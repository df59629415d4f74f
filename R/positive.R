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
  .positive_control(step, tol, maxit, sys.call())
}

# The checked settings (the package's own callers take the defaults here).
.positive_control <- function(step = "brent", tol = 1e-8, maxit = 50L, call = NULL) {
  structure(list(step = .choice(step, "step", call, c("brent", "grid")),
                 tol = .scalar(tol, "tol", call, min = 0),
                 maxit = .count(maxit, "maxit", call, min = 0L)),
            class = c("kalvorn_positive_control", "kalvorn_control"))
}

# The step rule as the routines read it: the address of one byte, "g" for
# the grid rule and "b" (any other letter) for Brent's rule.
.step_letter <- function(control) charToRaw(if (control$step == "grid") "g" else "b")

.penfact <- function(penfact, penalty, k, call, arg = "penfact", parg = "penalty") {
  if (is.null(penfact)) {
    .penalty_shape(penalty, parg, call)
    return(.penalty_factors(penalty))
  }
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


# ---- The data: groups of curves that share their points ------------------------------
#
# Every input (a points x curves matrix, a matrix with NA where a value is
# missing, curves made by curves() with a basis) becomes groups of curves
# that share their sampling points, each with its basis rows there; a
# complete matrix is one group, whose library calls are those of the matrix
# itself. A shared lambda is the library's lambda in every group: the
# positive-curve objective does not scale it by the number of points, so it
# is the same penalty per curve whatever its number of points.

# Weights are refused on every input kind and in every family, with the
# reason.
.positive_no_weights <- function(weights, call, family = "gaussian") {
  if (is.null(weights)) return(invisible(NULL))
  why <- if (family == "gaussian")
    "NULL: the positive-curve objective sum_i (y_i - exp(phi_i'c))^2 has no observation weights in the library, and scaling the rows by sqrt(w), which weights the linear smoother, does not weight it through the exp link"
  else sprintf("NULL: the penalized deviance of family = \"%s\" is fitted without prior weights (a weight would multiply its point's deviance, and the fits, criteria and bands here carry none)", family)
  .fail("weights", why, .describe(weights), call)
}

# The checked data of a positive-curve call: the groups, the penalty and its
# factored form, and the curves too short to leave a point out. `complete`
# says the data are a complete matrix (one group holding every curve), whose
# criterion is the library's on the whole matrix, short or not. A point left
# out of a matrix needs two sampling points.
.positive_data <- function(y, phi, penalty, penfact, weights, call, leave_out = FALSE,
                           family = "gaussian") {
  .positive_no_weights(weights, call, family)
  if (leave_out && !inherits(y, "kalvorn_curves") && !inherits(phi, "kalvorn_basis"))
    phi <- .basis_matrix(phi, "phi", call, min_rows = 2L, why_min = "a sampling point is left out")
  d <- .family_data(y, phi, NULL, call)
  if (!length(d$groups)) .fail("y", "at least one observed value", "only missing values", call)
  d$colnames <- if (d$matrix_in) colnames(d$ymat) else d$names
  d$penalty <- .square(penalty, "penalty", call, d$k,
                       if (d$matrix_in) "square of the basis size ncol(phi)" else "square of the basis size")
  .penalty_shape(d$penalty, "penalty", call)
  .size(c(d$k, d$n), c("phi", "y"), call, "the coefficients (ncol(phi) x ncol(y))")
  d$penfact <- .penfact(penfact, d$penalty, d$k, call)
  d$q <- ncol(d$penfact)
  d$complete <- d$matrix_in && length(d$groups) == 1L && length(d$groups[[1L]]$index) == d$n
  d$nulldim <- .penalty_null_dim(d$penalty)
  d$need <- .min_points_loo(d$nulldim)
  d$short <- if (d$complete) integer(0) else which(d$npoints < d$need)
  # The candidate bases the criterion compares (one unless positive_cv()
  # is given several), packed for each group's points.
  d$nsets <- 1L
  d$sets <- function(g) .packed_sets(list(g$phi), list(d$penalty), list(d$penfact))
  d
}

# The observed values, as one vector (a complete matrix: the matrix).
.positive_observed <- function(d) if (d$complete) d$ymat else unlist(d$x$y, use.names = FALSE)

# The inputs of a fit as the user wrote them, for .nonfinite_warning().
.positive_values <- function(d, lambda) {
  list(y = .positive_observed(d), phi = if (d$matrix_in) d$phi, penalty = d$penalty, lambda = lambda)
}

# Every curve the Newton iteration starts on must have a positive mean: the
# starting coefficients are the log of that mean. With points left out, the
# mean of the points kept counts: every point of each curve long enough to
# leave one out, or the rows `leftout` of a matrix. Curves without points
# are not fitted and need nothing.
.positive_means <- function(d, call, leave_out = FALSE, leftout = NULL) {
  label <- function(c) if (d$matrix_in) sprintf("curve %d", c) else
    sprintf("curve %s", dQuote(d$names[c], FALSE))
  point <- function(t) if (d$matrix_in) sprintf("point %d", t) else
    sprintf("its point at time %s", format(t))
  means <- rep(1, d$n)
  for (g in d$groups) means[g$index] <- colMeans(g$y)
  .positive_start_means(means, label, call)
  if (!leave_out) return(invisible(NULL))
  for (g in d$groups) {
    if (g$m < 2L || (!d$complete && g$m < d$need)) next
    out <- if (is.null(leftout)) seq_len(g$m) else which(g$t %in% leftout)
    if (!length(out)) next
    sums <- colSums(g$y)
    for (pos in seq_along(g$index)) {
      kept <- (sums[pos] - g$y[out, pos]) / (g$m - 1)
      bad <- which(!(kept > 0))
      if (length(bad))
        .fail("y", "curves with a positive mean over the points kept when one is left out",
              sprintf("%s with mean %s without %s", label(g$index[pos]),
                      format(kept[bad[1L]], digits = 4), point(g$t[out[bad[1L]]])), call)
    }
  }
  invisible(NULL)
}

# The means the Newton iteration starts from, one per curve (label(c) names
# curve c).
.positive_start_means <- function(means, label, call) {
  bad <- which(!(means > 0))
  if (length(bad))
    .fail("y", "curves with a positive mean (the fit starts from the log of each curve's mean)",
          sprintf("%s with mean %s", label(bad[1L]), format(means[bad[1L]], digits = 4)), call)
}

# The points left out in turn: every point (NULL), or for a matrix the rows
# given; curves on their own points leave out every point of each curve.
.positive_leftout <- function(leftout, d, call) {
  if (d$matrix_in) {
    if (is.null(leftout)) return(NULL)
    return(.indices(leftout, "leftout", call, min = 1L, max = nrow(d$ymat),
                    why = "sampling points of `phi`"))
  }
  if (!is.null(leftout))
    .fail("leftout", "NULL for curves on their own points (every point of each curve is left out in turn)",
          .describe(leftout), call)
  NULL
}

# The groups REML runs on: every curve with at least as many points as the
# penalty's null space has dimensions. A curve with fewer does not
# determine the unpenalized part of its fit (its Hessian is singular there,
# and its log determinant would be noise); it is fitted at the chosen lambda
# where its points allow, named in a warning.
.positive_reml_groups <- function(d, fun, call) {
  short <- which(d$npoints > 0L & d$npoints < d$nulldim)
  if (length(short))
    .kalvorn_warning("input", sprintf("%s: %s fewer than %d points (too few to determine the penalty's unpenalized part); left out of the criterion (REML), fitted at the chosen lambda where their points allow",
                                      fun, paste(.curve_list(d$names[short]),
                                                 if (length(short) == 1L) "has" else "have"),
                                      d$nulldim))
  use <- Filter(function(g) g$m >= d$nulldim, d$groups)
  if (!length(use))
    .fail("y", sprintf("at least one curve with %d or more points (they must determine the unpenalized part of the fit)",
                       d$nulldim), "none", call)
  use
}

# Points left out belong to the leave-one-out criterion; REML leaves none out.
.positive_reml_leftout <- function(leftout, criterion, call) {
  if (!is.null(leftout) && criterion == "reml")
    .fail("leftout", "NULL for criterion = \"reml\" (the restricted likelihood leaves no point out; criterion = \"loo\" leaves out the points given)",
          .describe(leftout), call)
}

# The groups the criterion runs on, each with the positions `lo` of its
# points left out in turn. A complete matrix leaves out the rows asked for
# as given; otherwise a group leaves out its points among them, and groups
# too short to leave a point out, or with no point to leave out, stay out.
.positive_cv_groups <- function(d, leftout, call) {
  use <- list()
  for (g in d$groups) {
    if (!d$complete && g$m < d$need) next
    lo <- if (is.null(leftout)) seq_len(g$m) else if (d$complete) leftout else which(g$t %in% leftout)
    if (length(lo)) use[[length(use) + 1L]] <- c(g, list(lo = lo))
  }
  if (!length(use))
    .fail("y", sprintf("at least one curve with %d or more points (one is left out, and the rest must determine the unpenalized part of the fit)",
                       d$need), "none", call)
  use
}

# ---- Fits --------------------------------------------------------------------------

# Newton fits of a run of curves: one nlcoefest_ call for the columns idx.
.positive_fit_run <- function(y, phi, k, q, m, lambda, penalty, penfact, tol, maxit, letter) {
  function(idx) .nlcoefest(y[, idx, drop = FALSE], phi, length(idx), k, q, m, lambda, penalty,
                           penfact, tol, maxit, letter)
}

# The Newton fits of one group's curves, in runs of curves.
.positive_newton <- function(g, d, lambda, control) {
  runs <- .chunked(ncol(g$y), .positive_fit_run(g$y, g$phi, d$k, d$q, g$m, lambda, d$penalty,
                                                d$penfact, control$tol, control$maxit,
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
.positive_df <- function(phi, penalty, coef, status, lambda) {
  vapply(seq_len(ncol(coef)), function(j) {
    if (status[j] != 0L || !all(is.finite(coef[, j]))) return(NA_real_)
    J <- drop(exp(phi %*% coef[, j])) * phi
    S <- crossprod(J)
    tryCatch(sum(diag(solve(S + lambda * penalty, S))), error = function(e) NA_real_)
  }, 0)
}

# The fits of every group at lambda: coefficients (basis x curves), the
# Newton status and the degrees of freedom per curve; a curve without points
# has NA coefficients, status and df (it is not fitted).
.positive_fit_groups <- function(d, lambda, control) {
  family <- d$family %||% "gaussian"
  coef <- matrix(NA_real_, d$k, d$n, dimnames = list(NULL, d$colnames))
  status <- rep(NA_integer_, d$n)
  df <- rep(NA_real_, d$n)
  if (family != "gaussian") {
    r <- .positive_update(d$groups, d, lambda, control, family, coef = TRUE)
    for (i in seq_along(d$groups)) {
      g <- d$groups[[i]]
      coef[, g$index] <- r[[i]]$coef
      status[g$index] <- r[[i]]$status
      df[g$index] <- ifelse(r[[i]]$status == 0L, r[[i]]$df, NA_real_)
    }
  } else for (g in d$groups) {
    r <- .positive_newton(g, d, lambda, control)
    cf <- matrix(r$coef, d$k, ncol(g$y))
    coef[, g$index] <- cf
    status[g$index] <- r$status
    df[g$index] <- .positive_df(g$phi, d$penalty, cf, r$status, lambda)
  }
  names(df) <- d$colnames
  list(coef = coef, status = status, df = df)
}

# A curve whose fit at the chosen lambda failed is refitted alone: for
# "gaussian" first at that lambda by the package's Newton iteration with
# step halving (the same minimum, where the library's iteration met a
# singular system on the way); otherwise, or if that fails too, at the
# nearest lambda at which it converges: lambda times 10^(j/100), j = 1, -1,
# 2, -2, ..., 20, -20 (within about 60% of lambda), the first that
# converges. Returns the fits with those curves replaced and a data frame
# of the curves, the lambda used (NA when none converged) and how.
.positive_refit_failed <- function(d, r, lambda) {
  bad <- which(!is.na(r$status) & r$status != 0L)
  if (!length(bad) || !(lambda > 0)) return(c(r, list(refitted = NULL)))
  control <- d$control
  used <- rep(NA_real_, length(bad))
  how <- rep("none converged", length(bad))
  steps <- as.vector(rbind(1:20, -(1:20)))
  for (b in seq_along(bad)) {
    j <- bad[b]
    g <- Filter(function(g) j %in% g$index, d$groups)[[1L]]
    pos <- match(j, g$index)
    one <- d
    one$groups <- list(c(list(index = j, y = g$y[, pos, drop = FALSE]), g[c("t", "m", "phi", "phi0")]))
    if ((d$family %||% "gaussian") == "gaussian") {
      u <- .positive_update(one$groups, one, lambda, control, "gaussian", coef = TRUE)[[1L]]
      if (identical(as.integer(u$status), 0L) && all(is.finite(u$coef))) {
        r$coef[, j] <- u$coef
        r$df[j] <- .positive_df(g$phi, d$penalty, matrix(u$coef, ncol = 1L), 0L, lambda)
        used[b] <- lambda
        how[b] <- "the package's Newton iteration at lambda"
        next
      }
    }
    for (e in steps) {
      l <- lambda * 10^(e / 100)
      f <- .positive_fit_groups(one, l, control)
      if (identical(f$status[j], 0L) && all(is.finite(f$coef[, j]))) {
        r$coef[, j] <- f$coef[, j]
        r$df[j] <- f$df[j]
        used[b] <- l
        how[b] <- "the nearest lambda at which it converged"
        break
      }
    }
  }
  list(coef = r$coef, status = r$status, df = r$df,
       refitted = data.frame(curve = d$colnames[bad] %||% as.character(bad), lambda = used,
                             how = how, stringsAsFactors = FALSE))
}

# The fit at lambda as a result, with the warnings of fun: values that left
# the double range, curves without points, Newton fits that failed.
# A curve whose Newton fit failed has NA coefficients, fitted values and
# bands, never the iterate the iteration stopped at; with refit, the search's
# final fit, it is refitted at the nearest lambda at which it converges
# (.positive_refit_failed(), `refitted` in the result).
.positive_fit_object <- function(d, lambda, control, call, fun, refit = FALSE) {
  r <- .positive_fit_groups(d, lambda, control)
  fitted_ok <- !is.na(r$status)
  .nonfinite_warning(fun, "the coefficients", r$coef[, fitted_ok], .positive_values(d, lambda),
                     .exp_cause, skip = rep(r$status[fitted_ok] != 0L, each = d$k))
  .unfitted_warning(fun, d$names[!fitted_ok], lambda)
  .status_warning(fun, replace(r$status, !fitted_ok, 0L), labels = d$colnames)
  .df_warning(fun, r$df, r$status, lambda, d$colnames)
  failed <- fitted_ok & r$status != 0L
  # The iterate a failed fit stopped at, kept apart for diagnosis.
  iterate <- if (any(failed)) replace(r$coef, !failed[col(r$coef)], NA_real_)
  r$coef[, failed] <- NA_real_
  refitted <- NULL
  if (refit && any(failed)) {
    d$control <- control
    r <- .positive_refit_failed(d, r, lambda)
    refitted <- r$refitted
    # A curve refitted at a nearby lambda counts as converged there.
    r$status[match(refitted$curve[!is.na(refitted$lambda)], d$colnames %||% as.character(seq_len(d$n)))] <- 0L
    warning(sprintf("%s: %s refitted alone: %s",
                    fun, .plural(nrow(refitted), "curve whose fit failed was"),
                    paste(sprintf("%s by %s%s", refitted$curve, refitted$how,
                                  ifelse(is.na(refitted$lambda), " (NA kept)",
                                         sprintf(" (%s)", format(refitted$lambda, digits = 4)))),
                          collapse = ", ")),
            call. = FALSE)
  }
  if (d$matrix_in) {
    fitted <- exp(d$phi %*% r$coef)
    residuals <- d$ymat - fitted
  } else {
    values <- lapply(d$x$t, function(t) numeric(0))
    for (g in d$groups) {
      v <- exp(g$phi %*% r$coef[, g$index, drop = FALSE])
      for (j in seq_along(g$index)) values[[g$index[j]]] <- v[, j]
    }
    fitted <- .curves_like(d$x, values)
    residuals <- .curves_like(d$x, Map(`-`, d$x$y, values))
  }
  fit <- new_kalvorn_positive(r$coef, fitted, residuals, lambda, r$df, d$basis,
                              if (d$matrix_in) attr(d$phi, "points"), call, r$status, d$colnames,
                              control, phi = if (d$matrix_in) d$phi, penalty = d$penalty,
                              data = if (!d$matrix_in) d$x, groups = d$groups,
                              likelihood = d$family %||% "gaussian", refitted = refitted,
                              iterate = iterate)
  # Pearson's estimate of the scale over the converged curves: the Gamma
  # scale, the quasi-Poisson dispersion, and the check of Poisson counts.
  if (fit$likelihood != "gaussian" && any(fit$status %in% 0L)) {
    fit$dispersion <- .positive_pearson_scale(fit)
    nu <- length(.positive_pairs(fit)$y) - .total_df(fit)
    if (fit$likelihood == "poisson" && .positive_overdispersed(fit$dispersion, nu))
      .positive_overdispersion_warning(fun, fit$dispersion, nu)
  }
  fit
}

# The default range of lambda: as for the linear smoother, with the data's
# cross-product weighted by the squared observations, the weights the
# Gauss-Newton matrix J'J has near a fit that follows the data; over groups,
# the mean over curves of each curve's Phi' diag(y^2) Phi. lambda is not
# scaled by the number of points. Points where every curve is 0 weigh
# nothing: the directions only they would determine are unseen, as for the
# linear smoother.
.positive_scales <- function(d, call = NULL) {
  # The weights the fit's information has near a fit that follows the data:
  # mu^2 for least squares, mu for Poisson counts, 1 for Gamma.
  wfun <- switch(d$family %||% "gaussian", gaussian = function(y) y^2, poisson = function(y) y,
                 quasipoisson = function(y) y, gamma = function(y) 1 + 0 * y)
  if (length(d$groups) == 1L) {
    g <- d$groups[[1L]]
    w <- rowMeans(wfun(g$y))
    .finite_product(w, list(y = g$y), call, "the mean of its squares at each point")
    S <- crossprod(g$phi * sqrt(w))
    .finite_product(S, list(phi = g$phi, y = g$y), call, "the weighted cross-product Phi'W Phi")
  } else {
    n <- sum(vapply(d$groups, function(g) ncol(g$y), 1L))
    S <- Reduce(`+`, lapply(d$groups, function(g) crossprod(g$phi * sqrt(rowSums(wfun(g$y)) / n))))
    .finite_product(S, list(y = .positive_observed(d)), call, "the weighted cross-product Phi'W Phi")
  }
  rel <- .relative_eigen(S, d$penalty)
  range <- .shrinkage_range(rel, 1)
  full <- is.null(rel) || rel$unseen == 0L
  list(d = rel$d, range = range, lowest = .null_dim(rel),
       highest = if (full) d$k else .seen_dim(rel),
       notes = if (!full) .note_unseen(d$k, rel$unseen, rel$blind, range))
}

# ---- The criterion -------------------------------------------------------------------

# One or several candidate bases packed as the criterion takes them: slices
# of common leading extent K = the largest basis size or component count,
# zero beyond each set's own extents.
.packed_sets <- function(phis, pens, facts) {
  nb <- length(phis)
  m <- nrow(phis[[1L]])
  nbases <- vapply(phis, ncol, 1L)
  ncomps <- vapply(facts, ncol, 1L)
  K <- max(nbases, ncomps)
  phi_arr <- array(0, c(m, K, nb))
  pen_arr <- array(0, c(K, K, nb))
  fact_arr <- array(0, c(K + 1L, K, nb))
  for (b in seq_len(nb)) {
    k <- nbases[b]
    phi_arr[, seq_len(k), b] <- phis[[b]]
    pen_arr[seq_len(k), seq_len(k), b] <- pens[[b]]
    fact_arr[seq_len(k + 1L), seq_len(ncomps[b]), b] <- facts[[b]]
  }
  list(m = m, nsets = nb, nbases = as.integer(nbases), ncomps = as.integer(ncomps),
       maxbasis = as.integer(K), phis = phi_arr, penalties = pen_arr, penfacts = fact_arr)
}

# What the statuses of a group's left-out fits (left-out point x curve x
# value x basis) say per value and basis: the curves whose fits all
# converged, and the fits, singular ones, those at the iteration limit and
# whether scratch memory ran out.
.positive_fit_counts <- function(status) {
  dims <- dim(status)
  per <- function(x) matrix(as.integer(colSums(x, dims = 2L)), dims[3L], dims[4L])
  failed_per_curve <- array(colSums(status != 0L), dims[2:4])
  list(curves = per(array(failed_per_curve == 0L, c(1L, dims[2:4]))),
       fits = matrix(as.integer(dims[1L] * dims[2L]), dims[3L], dims[4L]),
       singular = per(status == 1L), limit = per(status == 2L),
       scratch = per(status == .status_no_scratch) > 0)
}

# The criterion at each lambda (rows) and candidate basis (columns). In a
# group it is the library's: the mean, over the curves whose left-out fits
# all converged, of each curve's mean squared error at its left-out points.
# Over groups it is the one mean over all the curves that entered it, each
# group's mean weighted by its number of such curves. One group goes to the
# library in runs of values; several through .over_groups(), one call per
# group and run. Returns cv, the counts of .positive_fit_counts() summed
# over groups and, for one group, the statuses.
.positive_criterion <- function(d, use, lambda, control, fun) {
  nb <- d$nsets
  nl <- length(lambda)
  letter <- .step_letter(control)
  label <- "criterion of the positive-curve smoother"
  one_call <- function(g, l) {
    s <- d$sets(g)
    n <- ncol(g$y)
    r <- .nlcrval(g$y, s$phis, n, s$nbases, s$ncomps, g$m, nb, s$maxbasis, l, s$penalties,
                  s$penfacts, control$tol, control$maxit, letter, g$lo)
    list(cv = matrix(r$cv, length(l), nb), status = array(r$status, c(length(g$lo), n, length(l), nb)))
  }
  if (length(use) == 1L) {
    g <- use[[1L]]
    runs <- .chunked(nl, function(idx) one_call(g, lambda[idx]), label = label)
    cv <- do.call(rbind, unname(lapply(runs, `[[`, "cv")))
    status <- array(NA_integer_, c(length(g$lo), ncol(g$y), nl, nb))
    at <- 0L
    for (run in runs) {
      k <- dim(run$status)[3L]
      status[, , at + seq_len(k), ] <- run$status
      at <- at + k
    }
    .memory_failure(fun, status)
    return(c(list(cv = cv, status = status), .positive_fit_counts(status)))
  }
  # .over_groups() takes one number per value and component: the
  # components per candidate basis are named "<count> <basis>".
  r <- .over_groups(use, lambda, function(g, l) {
    x <- one_call(g, l)
    counts <- c(list(cv = x$cv), .positive_fit_counts(x$status))
    out <- list()
    for (nm in names(counts)) for (b in seq_len(nb)) out[[paste(nm, b)]] <- counts[[nm]][, b]
    out
  }, label = label, cost = vapply(use, function(g) length(g$lo) * g$m * ncol(g$y), 0))
  total <- function(nm) matrix(as.integer(round(vapply(seq_len(nb), function(b)
    colSums(r[[paste(nm, b)]]), numeric(nl)))), nl, nb)
  curves <- total("curves")
  cv <- matrix(vapply(seq_len(nb), function(b) {
    n <- r[[paste("curves", b)]]
    colSums(ifelse(n > 0, r[[paste("cv", b)]] * n, 0))
  }, numeric(nl)), nl, nb) / curves
  .memory_failure(fun, if (any(total("scratch") > 0L)) .status_no_scratch else 0L)
  list(cv = cv, curves = curves, fits = total("fits"), singular = total("singular"),
       limit = total("limit"))
}

# The full fits that failed at some lambda of a criterion from one fit per
# lambda: those values are not comparable (NA).
.positive_unfitted_warning <- function(fun, r, lambda) {
  bad <- vapply(r$unfitted, length, 1L) > 0
  if (any(bad))
    warning(sprintf("%s: the fit of %s failed at lambda = %s; the criterion is NA there",
                    fun, paste(unique(unlist(r$unfitted[bad])), collapse = ", "),
                    paste(format(lambda[bad], digits = 4), collapse = ", ")), call. = FALSE)
}

# The left-out Newton fits of a criterion that failed.
.positive_criterion_warning <- function(fun, r, lambda) {
  failed <- r$singular + r$limit
  if (any(failed > 0))
    warning(sprintf("%s: positive-curve fit not converged: %d of %d Newton fits (%d singular Newton system, %d iteration limit), at lambda = %s; a curve with such a fit is left out of the criterion at that lambda",
                    fun, sum(failed), sum(r$fits), sum(r$singular), sum(r$limit),
                    paste(format(lambda[rowSums(failed) > 0], digits = 4), collapse = ", ")),
            call. = FALSE)
}

# ---- The positive-fit class ---------------------------------------------------------

# A positive-curve smooth: a smooth fit (new_kalvorn_smooth()) with the
# Newton fits' status per curve (NA for a curve without points, which is
# not fitted), the failed curves by name and the control. Its `groups` hold
# what the posterior needs curve by curve: per group of curves that share
# their points, the curves' `index` (columns of coef), the points `t` (row
# numbers for a matrix), the basis rows `phi` there and the observed values
# `y` (points x curves); with the `penalty`, beside them. A fit of a matrix
# also keeps the whole basis matrix `phi`.
new_kalvorn_positive <- function(coef, fitted, residuals, lambda, df, basis, points, call,
                                 status, names, control, ...) {
  new_kalvorn_smooth(coef, fitted, residuals, lambda, df, basis, points, call, status = status,
                     failed = .failed_curves(status, names), control = control, ...,
                     subclass = "kalvorn_positive")
}

# The kind of a positive fit as print and summary name it.
.positive_kind <- function(x) {
  lik <- x$likelihood %||% "gaussian"
  if (lik == "gaussian") "Positive-curve smooth (Gaussian errors, exp link)" else
    sprintf("Positive-curve smooth (%s likelihood, exp link)",
            c(poisson = "Poisson", quasipoisson = "quasi-Poisson", gamma = "Gamma")[[lik]])
}

#' @export
print.kalvorn_positive <- function(x, ...) {
  .unused(list(...), sys.call())
  .print_smooth(x, .positive_kind(x))
  tab <- table(factor(x$status, levels = 0:2,
                      labels = c("converged", "singular", "iteration limit")))
  cat("  Newton fits: ", paste(sprintf("%d %s", tab, names(tab)), collapse = ", "),
      if (anyNA(x$status)) sprintf("; %s without points, not fitted",
                                   .plural(sum(is.na(x$status)), "curve")), "\n", sep = "")
  if (!is.null(x$dispersion))
    cat(sprintf("  Pearson's dispersion: %s%s\n", format(x$dispersion, digits = 4),
                if (x$likelihood == "poisson") " (1 for Poisson counts)" else ""))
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
  out$kind <- .positive_kind(object)
  out$lambda_means <- "a penalty per curve, not scaled by its number of points"
  out$failed <- object$failed
  out
}

# The observed values and fitted means of every fitted curve, as vectors,
# from the fit's groups.
.positive_pairs <- function(object) {
  y <- mu <- list()
  for (g in object$groups) {
    cf <- object$coef[, g$index, drop = FALSE]
    ok <- colSums(!is.finite(cf)) == 0
    if (!any(ok)) next
    y[[length(y) + 1L]] <- as.vector(g$y[, ok, drop = FALSE])
    mu[[length(mu) + 1L]] <- as.vector(exp(g$phi %*% cf[, ok, drop = FALSE]))
  }
  list(y = unlist(y), mu = unlist(mu))
}

# The variance function V(mu) of a family with a log link: the variance of
# an observation is the scale times it.
.positive_variance <- function(family, mu) switch(family, gamma = mu^2, mu)

# The scale by Pearson's estimate over the fitted curves,
# sum (y - mu)^2 / V(mu) over the residual degrees of freedom: the Gamma
# scale, the quasi-Poisson dispersion, and for Poisson counts the check of
# their dispersion (1 for Poisson counts).
.positive_pearson_scale <- function(object, family = object$likelihood) {
  p <- .positive_pairs(object)
  sum((p$y - p$mu)^2 / .positive_variance(family, p$mu)) / (length(p$y) - .total_df(object))
}

# Poisson counts are overdispersed when Pearson's estimate of their
# dispersion is well above 1: at least 1.5, and above the 99.9% point of
# chi2_nu / nu, its law for Poisson counts on nu residual degrees of freedom
# (short curves leave an estimate that varies much).
.positive_overdispersed <- function(dispersion, nu) {
  is.finite(dispersion) && nu > 0 && dispersion > max(1.5, stats::qchisq(0.999, nu) / nu)
}

# The warning for overdispersed Poisson counts, with the figure and the
# remedy: the Poisson bands take the dispersion as 1.
.positive_overdispersion_warning <- function(fun, dispersion, nu) {
  warning(sprintf("%s: the counts vary more than Poisson counts: Pearson's estimate of their dispersion is %s (1 for Poisson counts: sum (y - mu)^2 / mu over %s residual degrees of freedom), so the Poisson bands, which take it as 1, are too narrow by a factor of about %s; family = \"quasipoisson\" fits the same curves and scales the bands by the estimated dispersion",
                  fun, format(dispersion, digits = 3), format(nu, digits = 4),
                  format(sqrt(dispersion), digits = 3)), call. = FALSE)
}

# For family = "poisson" and "gamma" the methods that rest on a likelihood
# use the family's: the deviance, the log-likelihood (the Gamma shape from
# the Pearson scale, one more parameter), sigma as the square root of the
# scale, Pearson residuals (y - mu) / sqrt(V(mu)); "gaussian" fits are
# kalvorn_smooth's.
#' @rdname positive_fit
#' @export
deviance.kalvorn_positive <- function(object, ...) {
  if (identical(object$likelihood %||% "gaussian", "gaussian")) return(NextMethod())
  .unused(list(...), sys.call())
  p <- .positive_pairs(object)
  if (object$likelihood != "gamma")
    2 * sum(ifelse(p$y > 0, p$y * log(p$y / p$mu), 0) - (p$y - p$mu))
  else 2 * sum(-log(p$y / p$mu) + (p$y - p$mu) / p$mu)
}

#' @rdname positive_fit
#' @export
logLik.kalvorn_positive <- function(object, ...) {
  if (identical(object$likelihood %||% "gaussian", "gaussian")) return(NextMethod())
  call <- sys.call()
  .unused(list(...), call)
  if (object$likelihood == "quasipoisson")
    .fail("object", "a fit with a likelihood (family = \"quasipoisson\" has a quasi-likelihood only; family = \"poisson\" has one)",
          "a quasi-Poisson fit", call)
  .all_converged(object, call)
  p <- .positive_pairs(object)
  df <- .total_df(object)
  if (object$likelihood == "poisson") {
    val <- sum(stats::dpois(p$y, p$mu, log = TRUE))
  } else {
    phi <- .positive_pearson_scale(object)
    val <- sum(stats::dgamma(p$y, shape = 1 / phi, scale = p$mu * phi, log = TRUE))
    df <- df + 1
  }
  structure(val, df = df, nobs = length(p$y), class = "logLik")
}

#' @rdname positive_fit
#' @export
sigma.kalvorn_positive <- function(object, ...) {
  if (identical(object$likelihood %||% "gaussian", "gaussian")) return(NextMethod())
  call <- sys.call()
  .unused(list(...), call)
  .all_converged(object, call)
  if (object$likelihood == "poisson") 1 else sqrt(.positive_pearson_scale(object))
}

#' @rdname positive_fit
#' @export
residuals.kalvorn_positive <- function(object, type = "response", ...) {
  if (identical(object$likelihood %||% "gaussian", "gaussian")) return(NextMethod())
  call <- sys.call()
  .unused(list(...), call)
  type <- .choice(type, "type", call, c("response", "pearson"))
  r <- object$residuals
  if (type == "response") return(r)
  sd <- function(mu) sqrt(.positive_variance(object$likelihood, mu))
  fit <- object$fitted
  if (inherits(r, "kalvorn_curves")) return(.curves_like(r, Map(function(v, f) v / sd(f), r$y, fit$y)))
  r / sd(fit)
}

.posterior.kalvorn_positive <- function(object, form = "bayesian", sigma = "pooled", call = NULL) {
  if (is.null(object$groups) || is.null(object$penalty))
    .fail("object", "a positive-curve fit that keeps its groups of curves and its penalty",
          "a fit without them", call)
  lambda <- .positive_curve_lambdas(object)
  .positive_posterior_groups(object$groups, object$penalty, lambda, object$coef,
                             object$status, sigma, form, .fun_name(call), call,
                             family = object$likelihood %||% "gaussian")
}

# The lambda of each curve: the fit's, or the one a failed curve was
# refitted at.
.positive_curve_lambdas <- function(object) {
  lambda <- rep(object$lambda, ncol(object$coef))
  re <- object$refitted
  if (!is.null(re)) {
    at <- match(re$curve, colnames(object$coef) %||% as.character(seq_len(ncol(object$coef))))
    lambda[at[!is.na(re$lambda)]] <- re$lambda[!is.na(re$lambda)]
  }
  lambda
}

# The posterior the bands of a fit rest on. A lambda the search chose from
# the data is uncertain, and so is the fit through it: a search's bands
# average the posterior over log lambda (.positive_lambda_uncertainty());
# a lambda the user gave is known. The posterior at the chosen lambda
# (vcov(), the leverages, df) is the smoother's own and stays as it is.
.positive_band_posterior <- function(object, call) {
  post <- .posterior(object, call = call)
  if (!inherits(object, "kalvorn_search")) return(post)
  ok <- !vapply(post$cov, anyNA, NA)
  rho <- .positive_rho_variance(object$groups, object$penalty, .positive_curve_lambdas(object),
                                object$coef, ok, object$likelihood %||% "gaussian",
                                .penalty_null_dim(object$penalty))
  .positive_lambda_uncertainty(post, rho)
}

# The basis rows of a fit's basis at checked points (derivative deriv).
.positive_basis_rows <- function(basis, x, deriv = 0L) .basis_values(basis, x, deriv)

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
  if (is.data.frame(newdata)) return(.predict_frame(object, newdata, function(t) predict.kalvorn_positive(object, t, newphi, deriv, se.fit, interval, level, type, nsim, seed, ...), call))
  p <- .prediction_points(object, .newdata(newdata, list(...), call), newphi, deriv, call)
  opts <- .band_options(se.fit, interval, level, type, nsim, seed, call)
  d <- if (is.null(p$deriv)) 0L else p$deriv
  rows <- function() lapply(0:d, function(j) .positive_basis_rows(object$basis, p$newdata, j))
  if (opts$wanted) {
    if (d > 0L && opts$interval == "prediction")
      .fail("interval", "\"none\" or \"confidence\" for a derivative (a new observation is of the curve itself)",
            .describe(opts$interval), call)
    if (opts$interval == "prediction" && !identical(object$likelihood %||% "gaussian", "gaussian"))
      .fail("interval", sprintf("\"none\" or \"confidence\" for family = \"%s\" (a new observation is a count or a gamma value, not the curve plus normal noise)",
                                object$likelihood), .describe(opts$interval), call)
    post <- .positive_band_posterior(object, call)
    if (p$at_data && is.null(object$phi)) return(.positive_band_own_points(object, post, opts, call))
    Xs <- if (p$at_data) list(object$phi) else if (!is.null(p$newphi)) list(p$newphi) else rows()
    b <- .positive_band(post, Xs, d, opts$level, opts$type, opts$nsim, opts$seed, call)
    if (opts$interval == "prediction") b <- .prediction_interval(b, post)
    return(.band_value(b, post, opts))
  }
  if (p$at_data) return(object$fitted)
  if (!is.null(p$newphi)) return(exp(p$newphi %*% object$coef))
  # Derivatives of eta, then of f = exp(eta) by the recursion of the help page.
  .exp_derivative(lapply(rows(), function(X) X %*% object$coef), d)
}

# The band of a fit of curves on their own points at those points: each
# group's curves at the group's basis rows, returned as curves like the
# fit's fitted values (crit one per curve). The draws of a simultaneous band
# come from one stream for all groups.
.positive_band_own_points <- function(object, post, opts, call) {
  parts <- c("fit", "se", "lower", "upper")
  vals <- stats::setNames(lapply(parts, function(p) lapply(object$data$t, function(t)
    rep(NA_real_, length(t)))), parts)
  crit <- rep(NA_real_, ncol(object$coef))
  .with_seed(opts$seed, for (g in object$groups) {
    sub <- .posterior_subset(post, g$index)
    b <- .positive_band(sub, list(g$phi), 0L, opts$level, opts$type, opts$nsim, NULL, call)
    if (opts$interval == "prediction") b <- .prediction_interval(b, sub)
    for (pos in seq_along(g$index)) for (p in parts) vals[[p]][[g$index[pos]]] <- b[[p]][, pos]
    crit[g$index] <- b$crit
  })
  b <- c(lapply(vals, function(v) .curves_like(object$data, v)),
         list(crit = crit, level = opts$level, type = opts$type))
  .band_value(b, post, opts)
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
#' multiplied by the number of points.
#'
#' @param y positive curves, one per column, one row per sampling point (a
#'   vector is one curve), with `NA` where a value is missing, or curves on
#'   their own points made by [curves()] (a data frame in long format goes
#'   through [curves()] first), or a formula `value ~ time | id` naming
#'   columns of `data` (see [kalvorn-formula]); every curve needs a positive
#'   mean over its observed values.
#' @param data with a formula `y`: a data frame in long format, one row per
#'   observation.
#' @param phi basis matrix at the sampling points; for curves made by
#'   [curves()], the basis itself.
#' @param weights must be `NULL`: the objective has no observation weights
#'   in the library, and scaling rows by \eqn{\sqrt w}{sqrt(w)}, which
#'   weights the linear smoother exactly, does not weight it through the
#'   exp link; the penalized deviance of the other families is fitted
#'   without prior weights.
#' @param penalty penalty matrix \eqn{R}, used for the Hessian.
#' @param lambda smoothing parameter, \eqn{\ge 0}.
#' @param penfact factored penalty (`nbasis + 1` by `q`: weights in row 1,
#'   components below), used for the objective and the gradient; by default
#'   [penalty_factors()] of `penalty`. Must agree with `penalty`.
#' @param control the settings of the Newton fits, from [positive_control()]
#'   (`step`, `tol`, `maxit`).
#' @param family the likelihood, all with the log link: `"gaussian"` (the
#'   default, least squares on \eqn{\exp(\Phi c)}{exp(phi c)} by the library's
#'   Newton fits), `"poisson"` (counts: whole numbers \eqn{\ge 0}, each curve
#'   with some positive count), `"quasipoisson"` (the Poisson fits, values
#'   \eqn{\ge 0}, with the variance the dispersion times the mean) or
#'   `"gamma"` (values \eqn{> 0}). For the last three \eqn{c} minimizes the
#'   penalized deviance
#'   \eqn{D(c) + \lambda c^T R c}{D(c) + lambda c'Rc} by penalized
#'   iteratively reweighted least squares (Newton's method with step halving,
#'   in the package's compiled code), the model `gam()` of \pkg{mgcv} fits
#'   with the same basis matrix and penalty; their degrees of freedom and
#'   bands come from the Fisher information, with the scale 1 (Poisson) or
#'   the pooled Pearson estimate (quasi-Poisson, Gamma) and then Student's
#'   \eqn{t} on its residual degrees of freedom, and prediction intervals are
#'   refused. Pearson's estimate, \eqn{\sum (y - \mu)^2 / V(\mu)}{sum (y - mu)^2 / V(mu)}
#'   over the residual degrees of freedom (\eqn{V(\mu) = \mu}{V(mu) = mu},
#'   or \eqn{\mu^2}{mu^2} for Gamma), is the fit's `dispersion`; Poisson
#'   counts whose dispersion is well above 1 (at least 1.5, and above the
#'   99.9\% point of its law for Poisson counts, \eqn{\chi^2_\nu/\nu}{chi2_nu / nu})
#'   warn with the figure: their Poisson bands are too narrow by about its
#'   square root, and `"quasipoisson"` scales them by it.
#' @param object a fit from `positive_fit()` or `positive_search()`: for
#'   `family = "poisson"`, `"quasipoisson"` and `"gamma"`, `deviance()`,
#'   `logLik()` (the Gamma shape from the Pearson scale, one more parameter;
#'   refused for `"quasipoisson"`, which has no likelihood), `sigma()` (the
#'   square root of the scale: 1 for Poisson) and `residuals(type =
#'   "pearson")`, \eqn{(y - \mu)/\sqrt{V(\mu)}}{(y - mu) / sqrt(V(mu))}, are
#'   the family's; for `"gaussian"` they are those of [smooth_fit()].
#' @param type `"response"` or `"pearson"`.
#' @param ... unused.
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
#' @section Missing values and curves on their own points:
#'   Every input becomes groups of curves that share their sampling points,
#'   each fitted with its own rows of the basis: a complete matrix is one
#'   group, a matrix with `NA` is grouped by the rows each column observes,
#'   and curves made by [curves()] by their points. A shared \eqn{\lambda}
#'   is the library's \eqn{\lambda} in every group; since this objective
#'   does not multiply \eqn{\lambda} by the number of points, it is the same
#'   penalty per curve whatever its number of points. Each curve's fit is the
#'   fit of its observed values alone. The criterion of [positive_cv()] and
#'   [positive_search()] is the one mean, over all the curves that entered
#'   it (those whose left-out fits all converged), of each curve's mean
#'   squared leave-one-out error; curves too short to leave a point out are
#'   fitted but stay out of it, with a warning. REML (the default of
#'   [positive_search()]) sums over every curve with at least as many points
#'   as the penalty's null space has dimensions; a curve with fewer is fitted
#'   but stays out of it, with a warning. A curve without any observed
#'   value is named in a warning and not fitted: its coefficients, `status`
#'   and `df` are `NA`. Standard errors and bands ([predict.kalvorn_smooth()],
#'   [vcov.kalvorn_smooth()]) are per curve, from its own points, with the
#'   variance pooled over the observed values of all curves (the standard
#'   errors and bands of a [positive_search()] add the uncertainty of its
#'   \eqn{\lambda}; see its section on bands). For curves made
#'   by [curves()] `fitted` and `residuals` are curves; for a matrix with
#'   `NA`, `fitted` is complete and `residuals` is `NA` where `y` is.
#' @return `positive_fit()`: an object of class `"kalvorn_positive"` (a
#'   `"kalvorn_smooth"` whose fitted curves are \eqn{\exp(\Phi c)}{exp(phi c)})
#'   with `coef`, `status` (per curve: 0 converged, 1 singular Newton system,
#'   2 iteration limit), `failed` (a data frame of the curves that did not
#'   converge, by column name or index, and their status), `fitted`
#'   (\eqn{\exp(\Phi c)}{exp(phi c)} at the sampling points), `residuals`,
#'   `lambda`, `df` (per curve), the `control` used, the `basis`, the
#'   sampling `points`, the `penalty`, the basis matrix `phi` (for a matrix
#'   `y`) or the curves `data` (for [curves()]), the `groups` of curves that
#'   share their points (each with the curves' `index`, the points `t`, the
#'   basis rows `phi` there and the observed values `y`) and the `call`.
#'   A curve whose fit did not converge has `NA` coefficients, fitted values
#'   and bands, never the iterate the iteration stopped at (that is kept in
#'   `iterate`, `NA` for the converged curves); `likelihood` is the family,
#'   and `dispersion` (not `"gaussian"`) Pearson's estimate of its scale.
#'   A fit that did not converge warns, saying which curves and why.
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
#' positive_fit(y, eval_basis(b, t), basis_penalty(b), df = 5)$lambda
#' # All 50 ChickWeight chicks, weighed 2 to 12 times: one lambda.
#' cw <- curves(ChickWeight, weight ~ Time | Chick)
#' bc <- bspline(c(0, 3, 6, 9, 12, 15, 18, 21))
#' fc <- positive_fit(cw, bc, basis_penalty(bc), lambda = 1)
#' fc
#' # Standard errors and bands per chick, from its own weighings.
#' predict(fc, c(5, 20), interval = "confidence")$upper[, 1:3]
#' @export
positive_fit <- function(y, phi, penalty, lambda = NULL, df = NULL, penfact = NULL,
                         control = positive_control(), weights = NULL, family = "gaussian",
                         data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  .penalty_given(missing(penalty), call)
  control <- .control(control, positive_control, "control", call)
  family <- .choice(family, "family", call, names(.positive_families))
  d <- .positive_data(y, phi, penalty, penfact, weights, call, family = family)
  d$family <- family
  .positive_family_data(d, family, call)
  .positive_means(d, call)
  lambda <- .lambda_or_df(lambda, df, call, function() .positive_df_scales(d, control, call))
  .positive_lambda_digits(lambda, d$groups, d$penalty, call)
  .positive_fit_object(d, lambda, control, match.call(), "positive_fit")
}

# The scales of the data with the conversion from degrees of freedom (the
# mean over the curves of the linearized fits' at a lambda) to lambda.
.positive_df_scales <- function(d, control, call) {
  s <- .positive_scales(d, call)
  s$lambda_for <- function(target) {
    dfun <- function(l) mean(.positive_fit_groups(d, l, control)$df, na.rm = TRUE)
    .lambda_for_df(dfun, target, s$range)
  }
  s
}

#' @section One curve with its ends repeated:
#' `kalvorn:::positive_fit_padded(y, phi, penalty, lambda, penfact = NULL, control = positive_control())`
#' fits one curve `y` as [positive_fit()] does, after repeating its first and
#' its last observation: `phi` has a row for each of the `length(y) + 2`
#' positions. It returns a list with `coef` and `status` and warns when the
#' fit did not converge.
#' @examples
#' # One positive curve with its end values repeated: phi has a row per
#' # padded position.
#' tc <- seq(0, 1, length.out = 25)
#' bc <- bspline(seq(0, 1, by = 0.125))
#' kalvorn:::positive_fit_padded(exp(1 + sin(2 * pi * tc)), eval_basis(bc, c(0, tc, 1)),
#'                               basis_penalty(bc), lambda = 1e-4)$status
#' @rdname kalvorn-native
#' @usage NULL
positive_fit_padded <- function(y, phi, penalty, lambda, penfact = NULL,
                                control = positive_control()) {
  .blas_local()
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
  .positive_start_means(mean(c(y[1L], y, y[n])), function(c) sprintf("curve %d", c), call)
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
#' `positive_cv()` takes `y` as [positive_fit()] does: a matrix with `NA`
#' where a value is missing, or curves made by [curves()] with a basis; each
#' curve then leaves out its own observed points in turn (those among
#' `leftout` for a matrix), and the criterion is the one mean over all the
#' curves that entered it (see the section on missing values in
#' [positive_fit()]). `positive_loo()` leaves out one row of a complete
#' matrix.
#'
#' @inheritParams positive_fit
#' @param y `positive_loo()`: a complete matrix (or vector) of positive
#'   curves, one per column; `positive_cv()`: as for [positive_fit()].
#' @param ileft the sampling point left out, 1 to `nrow(phi)`.
#' @param lambda `positive_cv()`: a vector of smoothing parameters.
#' @param df `positive_cv()`: alternatively, a vector of degrees of freedom
#'   (one basis only), each converted to the \eqn{\lambda}{lambda} that has
#'   them as for [positive_fit()]; the print shows both.
#' @param phi,penalty,penfact `positive_cv()`: a basis matrix, its penalty and
#'   (optionally) its factored form, or lists of them for several candidate
#'   bases on the same sampling points.
#' @param leftout the sampling points left out in turn, rows of `phi`
#'   (default: all); `NULL` for curves made by [curves()], which leave out
#'   every point of each curve.
#' @param criterion `"loo"` (leave-one-out, the default) or `"reml"` (the
#'   restricted likelihood by the Laplace approximation, see
#'   [positive_search()]).
#' @param loo how the left-out fits are made: `"approx"` (the default, one
#'   Newton step from each \eqn{\lambda}'s full fit, see [positive_search()])
#'   or `"refit"` (every left-out fit iterated to convergence: the library's
#'   Newton refits for `family = "gaussian"`, bit for bit, and the penalized
#'   IRLS from the full fit for the other families). Several candidate bases
#'   are compared by the refits.
#' @return `positive_loo()`: a leave-out fit of class `"kalvorn_loo"` as for
#'   [smooth_loo()] (without coefficients, which the library does not return):
#'   the predictions `yhat`, their squared errors `error`, the fits' `status`,
#'   `left_out` and the `call`. `positive_cv()`: an object of class
#'   `"kalvorn_cv"` with `values` (the \eqn{\lambda}), `cv` (a vector, or a
#'   matrix with one column per candidate basis), `status` (for a complete
#'   matrix: left-out point x curve x \eqn{\lambda} x basis), `curves` (the
#'   number of curves behind each value), `short` (the curves too short to
#'   leave a point out) and the `call`. Fits that did not converge warn; `cv` is
#'   `NaN` when no curve has all its fits converged. From one fit per
#'   \eqn{\lambda} (`loo = "approx"`, `criterion = "reml"` or another family)
#'   there is no `status`; `guarded` gives the left-out points refitted at
#'   each \eqn{\lambda}, `unfitted` the curves whose full fit failed there
#'   (the value is then `NA`: it would not be comparable), `criterion`,
#'   `loo` and `likelihood` say which criterion it is. For `"gaussian"` the
#'   left-out error is the squared error, for `"poisson"` and `"gamma"` the
#'   deviance of the left-out point.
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
#' positive_cv(y, phi, R, lambda = 10^(-4:0), loo = "refit")  # the library's
#' @export
positive_loo <- function(y, phi, penalty, lambda, ileft, penfact = NULL,
                         control = positive_control()) {
  .blas_local()
  call <- sys.call()
  control <- .control(control, positive_control, "control", call)
  .penalty_given(missing(penalty), call)
  .loo_matrix_only(y, call, "positive_cv")
  d <- .positive_data(y, phi, penalty, penfact, NULL, call, leave_out = TRUE)
  if (!d$complete)
    .fail("y", "a complete matrix (`ileft` is a row of every curve); with missing values, positive_cv() leaves out every observed point of each curve",
          "one with missing values", call)
  lambda <- .lambda(lambda, call)
  g <- d$groups[[1L]]
  ileft <- .count(ileft, "ileft", call, min = 1L, max = g$m, why = "a sampling point of `phi`")
  .positive_means(d, call, leave_out = TRUE, leftout = ileft)
  r <- .nlyhati(g$y, g$phi, d$n, d$k, d$q, g$m, lambda, d$penalty, ileft, d$penfact,
                control$tol, control$maxit, .step_letter(control))
  .status_warning("positive_loo", r$status, sprintf(" without point %d", ileft))
  .nonfinite_warning("positive_loo", "the predictions", r$yhat, .positive_values(d, lambda),
                     .exp_cause, skip = r$status != 0L)
  new_kalvorn_loo(NULL, r$yhat, (r$yhat - g$y[ileft, ])^2, r$status, ileft,
                  "positive-curve smoother", match.call(), lambda = lambda,
                  left_out_text = sprintf("point %d", ileft))
}

# Several candidate bases for positive_cv() on a matrix: each checked (and
# named phi[[b]], penalty[[b]], penfact[[b]] in messages), then the data
# checked with the first, and every group's rows of each basis packed for
# the criterion.
.positive_candidates <- function(y, phi, penalty, penfact, weights, call, family = "gaussian") {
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
  label <- function(arg, b) sprintf("%s[[%d]]", arg, b)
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
  K <- max(vapply(phis, ncol, 1L), vapply(facts, ncol, 1L))
  .size(c(max(m, K + 1L), K, nb), c("phi", "penalty"), call,
        "the packed bases (max(nrow(phi), K + 1) x K x bases, K the largest basis)")
  d <- .positive_data(y, phis[[1L]], pens[[1L]], facts[[1L]], weights, call, leave_out = TRUE,
                      family = family)
  d$nsets <- nb
  d$sets <- function(g) .packed_sets(lapply(phis, function(p) p[g$t, , drop = FALSE]), pens, facts)
  d
}

#' @rdname positive_loo
#' @export
positive_cv <- function(y, phi, penalty, lambda = NULL, df = NULL, leftout = NULL, penfact = NULL,
                        control = positive_control(), weights = NULL, family = "gaussian",
                        criterion = "loo", loo = "approx", data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  control <- .control(control, positive_control, "control", call)
  .penalty_given(missing(penalty), call)
  several <- is.list(phi) && !is.data.frame(phi) && !inherits(phi, "kalvorn_basis")
  family <- .choice(family, "family", call, names(.positive_families))
  d <- if (several) .positive_candidates(y, phi, penalty, penfact, weights, call, family) else
    .positive_data(y, phi, penalty, penfact, weights, call, leave_out = TRUE, family = family)
  .square_range(.positive_observed(d), "y", call)
  criterion <- .choice(criterion, "criterion", call, c("loo", "reml"))
  # Several candidate bases are compared by the library's refits.
  if (several && missing(loo)) loo <- "refit"
  loo <- .choice(loo, "loo", call, c("approx", "refit"))
  d$family <- family
  .positive_family_data(d, family, call)
  if (several && !is.null(df))
    .fail("df", "NULL with several bases (degrees of freedom are a basis's own)", .describe(df), call)
  lambda <- .lambdas_or_df(lambda, df, call, function() .positive_df_scales(d, control, call))
  .positive_reml_leftout(leftout, criterion, call)
  leftout <- .positive_leftout(leftout, d, call)
  reml <- criterion == "reml"
  .positive_means(d, call, leave_out = !reml, leftout = leftout)
  if (!reml) .short_curves_warning("positive_cv", d$names[d$short], d$need)
  use <- if (reml) .positive_reml_groups(d, "positive_cv", call) else .positive_cv_groups(d, leftout, call)
  if (criterion == "reml" || loo == "approx" || family != "gaussian") {
    if (several) .fail("phi", "one basis for criterion = \"reml\", loo = \"approx\" or a family other than \"gaussian\" (several are compared by the library's refits, loo = \"refit\")",
                       "a list of bases", call)
    r <- .positive_onefit_criterion(d, use, lambda, control, family, criterion, loo)
    .positive_unfitted_warning("positive_cv", r, lambda)
    return(new_kalvorn_cv("lambda", lambda, r$cv, "positive-curve smoother", match.call(),
                          curves = r$curves, short = d$names[d$short],
                          loo = if (criterion == "reml") "reml" else if (loo == "approx") "approx" else "refit",
                          criterion = criterion, likelihood = family, guarded = r$guarded,
                          left_out_points = r$points, unfitted = r$unfitted, rescued = r$rescued,
                          df = df))
  }
  g <- use[[1L]]
  if (length(use) == 1L)
    .size(c(length(g$lo), ncol(g$y), length(lambda), d$nsets), c("leftout", "y", "lambda", "phi"),
          call, "the fit statuses (left-out points x curves x lambda values x bases)")
  r <- .positive_criterion(d, use, lambda, control, "positive_cv")
  .positive_criterion_warning("positive_cv", r, lambda)
  if (any(is.nan(r$cv)))
    warning("positive_cv: no curve had all its fits converged at some lambda; the criterion is NaN there",
            call. = FALSE)
  status <- r$status
  if (!is.null(status))
    dimnames(status) <- list(leftout = g$t[g$lo], curve = NULL, lambda = NULL, set = NULL)
  one <- function(v) if (d$nsets == 1L) drop(v) else v
  new_kalvorn_cv("lambda", lambda, one(r$cv), "positive-curve smoother", match.call(),
                 status = status, curves = one(r$curves), short = d$names[d$short], df = df)
}

#' Choose the smoothing parameter of the positive-curve smoother
#'
#' Minimizes the criterion of [positive_cv()] (one basis) over \eqn{\lambda},
#' then fits at the chosen value with [positive_fit()].
#'
#' @section The criteria:
#'   Every criterion but the library's refits needs one fit per
#'   \eqn{\lambda}. Write the fit's objective as
#'   \eqn{Q(c) = \sum_i l_i(\eta_i) + (\lambda/2) c^T R c}{Q(c) = sum_i l_i(eta_i) + (lambda/2) c'Rc},
#'   \eqn{\eta = \Phi c}{eta = phi c}, with \eqn{l_i = (y_i - \mu_i)^2/2}{l_i = (y_i - mu_i)^2 / 2}
#'   (`"gaussian"`), \eqn{\mu_i - y_i\eta_i}{mu_i - y_i eta_i} (`"poisson"`, `"quasipoisson"`) or
#'   \eqn{y_i/\mu_i + \eta_i}{y_i / mu_i + eta_i} (`"gamma"`), \eqn{a_i} and
#'   \eqn{b_i} the first and second derivatives of \eqn{l_i} in
#'   \eqn{\eta_i}, and \eqn{H = \Phi^T diag(b) \Phi + \lambda R}{H = phi' diag(b) phi + lambda R}
#'   the Hessian at the fit.
#'
#'   *Approximate leave-one-out* (`loo = "approx"`, the default). Without
#'   point \eqn{i} the objective's gradient at the full fit is
#'   \eqn{-a_i\phi_i}{-a_i phi_i} and its Hessian
#'   \eqn{H - b_i\phi_i\phi_i^T}{H - b_i phi_i phi_i'}, so one Newton step
#'   from the full fit predicts
#'   \deqn{\eta_{-i} = \eta_i + a_i h_i / (1 - b_i h_i), \quad h_i = \phi_i^T H^{-1}\phi_i,}{eta_-i = eta_i + a_i h_i / (1 - b_i h_i),   h_i = phi_i' H^-1 phi_i,}
#'   all of a curve's left-out predictions from one Cholesky factor of
#'   \eqn{H}. A point whose reduced Hessian is not positive definite
#'   (\eqn{1 - b_i h_i < 10^{-6}}{1 - b_i h_i < 1e-6}) or whose step moves
#'   \eqn{\eta_i} by more than 1 is refitted instead (by the library's
#'   left-out Newton fit for `"gaussian"`); the counts are in `guard`. The
#'   criterion is the mean over curves of each curve's mean squared error
#'   (deviance for `"poisson"` and `"gamma"`) at its left-out points.
#'
#'   *REML* (`criterion = "reml"`). The Laplace approximation of the
#'   restricted likelihood at the penalized fit, summed over the curves that
#'   share \eqn{\lambda}:
#'   \deqn{V(\lambda) = -l(c) + \frac{\lambda}{2\phi} c^T R c + \frac12 \sum \log|H/\phi| - \frac n2 \log|\lambda R/\phi|_+,}{V(lambda) = -l(c) + lambda c'Rc / (2 phi) + (1/2) sum log|H / phi| - (n/2) log|lambda R / phi|_+,}
#'   \eqn{l} the log-likelihood, \eqn{n} the number of curves and
#'   \eqn{\phi} the scale: 1 for `"poisson"`, \eqn{\sigma^2} for `"gaussian"`
#'   (profiled out: \eqn{\sum 2Q(c) / (N - nM)}{sum 2 Q(c) / (N - n M)}, \eqn{N}
#'   points and \eqn{M} the dimension of the penalty's null space), the
#'   dispersion for `"quasipoisson"` (\eqn{l} the extended quasi-likelihood,
#'   \eqn{-D/(2\phi) - (N/2)\log\phi}{-D / (2 phi) - (N/2) log phi} with
#'   \eqn{D} the deviance, and \eqn{\phi} profiled out in the same way), and
#'   minimized numerically for `"gamma"`. For one curve and `"poisson"` or
#'   `"gamma"` this is the criterion `gam(method = "REML")` of \pkg{mgcv}
#'   minimizes with the same basis and penalty.
#'
#'   The default depends on the objective, and was chosen by measurement.
#'   For the likelihood families (`"poisson"`, `"quasipoisson"`,
#'   `"gamma"`) it is REML: the bands are the posterior at the chosen
#'   \eqn{\lambda}, REML chooses it from that posterior's own model, for
#'   one curve it is the choice of `gam(method = "REML")`, and it is the
#'   fastest (200 Poisson count curves on 50 points: 0.45 s against 0.59 s
#'   for the approximate leave-one-out criterion, 21 s for the refits and
#'   1.60 s for a loop of per-curve `gam(method = "REML")` fits). For the
#'   least-squares objective (`"gaussian"`) it is the approximate
#'   leave-one-out criterion. REML covers better there in simulation (the
#'   leave-one-out \eqn{\lambda} is larger and more variable on short
#'   curves: at 30 points and noise sd 0.6 the whole-curve band covered
#'   0.927 of 1,000 replicates, with the share of \eqn{\lambda}'s
#'   uncertainty below, against 0.952 by REML, `tools/coverage.R`),
#'   but on curves with a sharp feature it can oversmooth badly: on
#'   `Theoph`, whose concentrations rise tenfold within an hour and then
#'   decay, REML (as `gam(family = gaussian(link = "log"), method =
#'   "REML")` on the same basis) chooses 3.6 degrees of freedom per curve
#'   and explains 56\% of the variance, where leave-one-out chooses 7.7 and
#'   explains 95\%; on `Indometh`, `ChickWeight`, `Loblolly`, `Orange` and
#'   `CO2` the two agree to within a few percent. A default that can miss a
#'   peak by 40\% is worse for users than bands slightly narrow in one
#'   setting; ask for `criterion = "reml"` where the curves are smooth and
#'   the bands matter most. The approximate leave-one-out criterion chooses
#'   the refit criterion's \eqn{\lambda} to within its tolerance or 0.5\%
#'   of its value and keeps the library's meaning, a prediction error,
#'   which [basis_check()] compares between bases.
#'   With one fit per \eqn{\lambda}, where the library's Newton fit of a
#'   curve meets a singular system the package's Newton iteration with step
#'   halving (the Gauss-Newton matrix where the Hessian is indefinite) finds
#'   the same minimum, counted in `guard$rescued`; a value at which some
#'   curve's fit still fails is `NA` and the curves are named in
#'   `unfitted`: it is not compared, so the criterion does not jump.
#'
#' Called with the data alone, the search evaluates the criterion on a grid
#' of candidates, \eqn{\lambda = 0} and powers of 10 four to a decade, and
#' refines the best one by Brent's method (or the golden section) between its
#' grid neighbours, as [smooth_search()] does. The grid follows from the
#' degrees of freedom of the linearized fit (see [positive_fit()]): with
#' \eqn{d_j} the eigenvalues of the penalty relative to
#' \eqn{\Phi^T W \Phi}{phi' W phi}, \eqn{W} the mean over curves of the
#' squared observations at each point (the weights \eqn{\mu^2} of a fit that
#' follows the data; for `"poisson"` the observations themselves, the weights
#' \eqn{\mu}, and for `"gamma"` 1), it runs from \eqn{0.01/\max d_j}{0.01 / max d_j} to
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
#' @section Bands of a search:
#'   The search's \eqn{\lambda} is estimated, and the fit moves with it. The
#'   standard errors and bands of a search average the Bayesian posterior
#'   of its coefficients over the uncertainty of
#'   \eqn{\rho = \log\lambda}{rho = log lambda}, as in Wood, Pya and
#'   Säfken (2016): per curve
#'   \deqn{V' = V + V_\rho (J J^T + \dot C^T \dot C), \quad J = \frac{\partial c}{\partial\rho} = -\lambda H^{-1} R c,}{V' = V + V_rho (J J' + dC' dC),   J = dc/drho = -lambda H^-1 R c,}
#'   \eqn{V} the posterior at the chosen \eqn{\lambda} (see
#'   [positive_fit()]), \eqn{C} its Cholesky factor (\eqn{C^T C = V}{C'C = V})
#'   and \eqn{\dot C = \partial C / \partial\rho}{dC = dC/drho} at the
#'   estimated scale, \eqn{H} the exact Hessian at the fit (see the criteria
#'   above) and \eqn{V_\rho = 1 / V''(\rho)}{V_rho = 1 / V''(rho)} from the
#'   curvature of the Laplace REML criterion \eqn{V} at the chosen
#'   \eqn{\lambda}, whichever criterion chose it, with the scale profiled
#'   out as REML does (the curvature is computed exactly, from the
#'   derivatives in \eqn{\rho} of the fit, of \eqn{\log|H|}{log|H|} and
#'   of the penalized likelihood). \eqn{J J^T}{J J'} is the spread of the
#'   fit as \eqn{\lambda} varies, \eqn{\dot C^T \dot C}{dC' dC} the change
#'   of the posterior's own size. The share is largest on few short noisy
#'   curves, where \eqn{\lambda} is least determined, and vanishes as the
#'   curves sharing \eqn{\lambda} grow in number; on `Theoph` it widens
#'   the bands by 3.7\% at most. Where the criterion is not convex at the
#'   chosen value (no finite variance), the posterior is the one at the
#'   chosen \eqn{\lambda}. A fit at a \eqn{\lambda} given to
#'   [positive_fit()] carries no such share, and `vcov()` (either form) is
#'   the posterior at the chosen \eqn{\lambda}, the smoother's own, which
#'   `df` and `hatvalues()` rest on. In
#'   simulation (`tools/coverage.R`, 1,000 replicates per setting;
#'   pointwise / whole-curve) the default criterion's bands under least
#'   squares cover 0.948 / 0.951, 0.942 / 0.927, 0.953 / 0.961 and
#'   0.948 / 0.943 at 30 and 100 points with noise sd 0.2 and 0.6
#'   (0.944 / 0.943, 0.934 / 0.911, 0.951 / 0.959, 0.944 / 0.935 at the
#'   chosen \eqn{\lambda} alone), Poisson counts 0.961 / 0.968 and Gamma
#'   data 0.962 / 0.974; with 3,000 replicates 0.942 / 0.931 at 30 points
#'   and sd 0.6.
#'
#' @inheritParams positive_fit
#' @inheritParams smooth_search
#' @param leftout the sampling points left out in turn by `criterion =
#'   "loo"`, rows of `phi` (default: all); `NULL` for curves made by
#'   [curves()] and for REML.
#' @param criterion `"loo"` or `"reml"`; see the section on the criteria.
#'   `NULL` (the default) is `"loo"` for `family = "gaussian"` and
#'   `"reml"` for the likelihood families; giving `loo` or `leftout` alone
#'   chooses `"loo"`.
#' @param loo `"approx"` (the default) or `"refit"`, as for [positive_cv()]:
#'   how the left-out fits of `criterion = "loo"` are made.
#' @return An object of class `"kalvorn_search"` as for [smooth_search()],
#'   with the fields of the fit from [positive_fit()] (its `df` per curve and
#'   its `failed` curves), `curves`, the number of curves behind the criterion at
#'   the chosen value, and the number of curves behind every grid value in
#'   `grid$curves`, and `short`, the curves too short to leave a point out;
#'   from one fit per \eqn{\lambda}, `guard` (per \eqn{\lambda} evaluated,
#'   the left-out points refitted, of `left_out_points`, and the full fits
#'   `rescued` by the package's Newton iteration where the library's failed)
#'   and `unfitted` (the curves
#'   whose full fit failed, by \eqn{\lambda}). A curve whose fit at the chosen
#'   \eqn{\lambda} fails is refitted alone at the nearest \eqn{\lambda} at
#'   which it converges, \eqn{\lambda 10^{\pm j/100}}{lambda 10^(+-j/100)},
#'   \eqn{j = 1, \dots, 20}{j = 1, ..., 20}, with a warning; `refitted` names
#'   those curves and the \eqn{\lambda} each got (`NA`, and `NA` values, when
#'   none converged).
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
#' # Counts, with the Poisson likelihood and REML.
#' set.seed(2)
#' yc <- matrix(rpois(30 * 5, exp(1 + sin(2 * pi * t))), 30)
#' positive_search(yc, eval_basis(b, t), basis_penalty(b), family = "poisson",
#'                 criterion = "reml")$lambda
#' @export
positive_search <- function(y, phi, penalty, lower = NULL, upper = NULL, grid = NULL,
                            leftout = NULL, penfact = NULL, search = search_control(),
                            control = positive_control(), weights = NULL, family = "gaussian",
                            criterion = NULL, loo = "approx", data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  .penalty_given(missing(penalty), call)
  control <- .control(control, positive_control, "control", call)
  family <- .choice(family, "family", call, names(.positive_families))
  # How the left-out fits are made, and which points they leave out, are
  # choices within the leave-one-out criterion: `loo` or `leftout` given
  # alone asks for it.
  if (is.null(criterion))
    criterion <- if (family == "gaussian" || !missing(loo) || !is.null(leftout)) "loo" else "reml"
  criterion <- .choice(criterion, "criterion", call, c("loo", "reml"))
  loo <- .choice(loo, "loo", call, c("approx", "refit"))
  d <- .positive_data(y, phi, penalty, penfact, weights, call, leave_out = TRUE, family = family)
  d$family <- family
  d$criterion <- criterion
  d$loo <- loo
  .positive_family_data(d, family, call)
  .square_range(.positive_observed(d), "y", call)
  mode <- .search_mode(grid, lower, upper, call)
  .positive_reml_leftout(leftout, criterion, call)
  leftout <- .positive_leftout(leftout, d, call)
  tuning <- .control(search, search_control, "search", call)
  .positive_search_data(d, mode, tuning, control, leftout, call, match.call())
}

# The search by the approximate leave-one-out criterion, on checked data
# (.positive_data() with leave_out), for basis_check(), which compares the
# criterion's value between two bases: a prediction error is comparable
# across bases, a restricted likelihood (whose penalty changes with the
# basis) is not.
.positive_search_default <- function(d, fun) {
  d$family <- d$family %||% "gaussian"
  d$criterion <- "loo"
  d$loo <- "approx"
  .positive_search_data(d, list(), .search_control(), .positive_control(), NULL, NULL, NULL, fun)
}

# The search on checked data: mode from .search_mode(), tuning a
# search_control(), control a positive_control(), leftout from
# .positive_leftout(); mc is the call the result keeps.
.positive_search_data <- function(d, mode, tuning, control, leftout, call, mc,
                                  fun = "positive_search") {
  reml <- identical(d$criterion, "reml")
  .positive_means(d, call, leave_out = !reml, leftout = leftout)
  if (!reml) .short_curves_warning(fun, d$names[d$short], d$need)
  use <- if (reml) .positive_reml_groups(d, fun, call) else .positive_cv_groups(d, leftout, call)
  library_path <- (d$family %||% "gaussian") == "gaussian" && (d$criterion %||% "loo") == "loo" &&
    identical(d$loo %||% "refit", "refit")
  record <- new.env()
  record$lambda <- numeric(0)
  record$guarded <- integer(0)
  record$rescued <- integer(0)
  record$unfitted <- list()
  crit <- if (library_path) function(values) {
    r <- .positive_criterion(d, use, values, control, fun)
    list(cv = drop(r$cv), support = drop(r$curves))
  } else function(values) {
    r <- .positive_onefit_criterion(d, use, values, control, d$family, d$criterion, d$loo)
    record$lambda <- c(record$lambda, values)
    record$guarded <- c(record$guarded, r$guarded)
    record$rescued <- c(record$rescued, r$rescued)
    record$unfitted <- c(record$unfitted, r$unfitted)
    record$points <- r$points
    list(cv = r$cv, support = r$curves)
  }
  # One group: the library's own search, on the penalty in the units of the
  # grid (its factored form's weights, row 1, scale with it). Several, or a
  # criterion from one fit per lambda: the package's refinement.
  one <- length(use) == 1L && library_path
  refine <- if (one) function(lower, upper, unit) {
    g <- use[[1L]]
    penfact <- d$penfact
    penfact[1L, ] <- penfact[1L, ] * unit
    r <- .nllamsearch(tuning$method == "golden", g$y, g$phi, ncol(g$y), d$k, d$q, g$m, lower,
                      upper, d$penalty * unit, penfact, control$tol, control$maxit, tuning$maxit,
                      tuning$tol, .step_letter(control), g$lo)
    list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
         interval = c(lower = r$lower, upper = r$upper))
  } else function(lower, upper, unit = 1) .refine_sum(function(l) crit(l)$cv, lower, upper, tuning)
  scales <- .positive_scales(d, call)
  m <- d$npoints
  problem <- .tuning(
    fun, "positive-curve smoother", "lambda", "no smoothing",
    range = scales$range, control = tuning, rescale = one, notes = scales$notes,
    no_range = function() .no_range(call),
    crit = crit, support = function(value) crit(value)$support, refine = refine,
    fit = function(value, refined)
      .positive_fit_object(d, value, control, mc, fun, refit = TRUE),
    fit_check = function(fit) .note_interpolating(mean(fit$df, na.rm = TRUE), mean(m[m > 0])),
    loo = if (library_path) "refit" else if (d$criterion == "reml") "reml" else d$loo)
  extra <- list(leftout = if (d$matrix_in) leftout %||% seq_len(nrow(d$ymat)),
                short = d$names[d$short],
                criterion = d$criterion %||% "loo")
  res <- .tune(problem, mode, mc, extra)
  if (!library_path) {
    o <- order(record$lambda)
    keep <- o[!duplicated(record$lambda[o])]
    res$guard <- data.frame(lambda = record$lambda[keep], guarded = record$guarded[keep],
                            rescued = record$rescued[keep])
    res$left_out_points <- record$points
    bad <- vapply(record$unfitted[keep], length, 1L) > 0
    res$unfitted <- if (any(bad)) stats::setNames(record$unfitted[keep][bad],
                                                 format(record$lambda[keep][bad], digits = 6))
  }
  res
}

# ---- One fit per lambda: the package's compiled update ------------------------------
#
# Every family minimizes, per curve, Q(c) = sum_i l_i(phi_i'c) + (lambda/2) c'Rc
# (src/positive_update.cpp): "gaussian" the library's least squares
# (l_i = (y_i - mu_i)^2 / 2, the fits the library's own), "poisson" and
# "gamma" half the deviance of the log-link model (penalized IRLS in full
# Newton form). The approximate leave-one-out criterion and the Laplace REML
# both come from the full fit at each lambda.

# The families and their codes in the compiled update.
# Quasi-Poisson fits are the Poisson fits (the quasi-likelihood has the
# Poisson's estimating equations); only its scale is estimated.
.positive_families <- c(gaussian = 0L, poisson = 1L, quasipoisson = 1L, gamma = 2L)

# A left-out point whose one Newton step from the full fit moves its linear
# predictor by more than this (a factor of about 2.7 in the fitted value) is
# refitted: the one step is then not to be trusted.
.positive_step_limit <- 1

# Refuses data the family's likelihood does not have, naming the value.
.positive_family_data <- function(d, family, call) {
  if (family == "gaussian") return(invisible(NULL))
  # Values so large that the fit's information overflows are refused here,
  # for the fit as for the criterion, before a Newton system meets them.
  .square_range(.positive_observed(d), "y", call)
  label <- function(c) if (d$matrix_in) sprintf("curve %d", c) else
    sprintf("curve %s", dQuote(d$names[c], FALSE))
  for (g in d$groups) {
    y <- g$y
    if (family != "gamma") {
      bad <- which(!(y >= 0) | (family == "poisson" & y != round(y)), arr.ind = TRUE)
      if (length(bad))
        .fail("y", if (family == "poisson") "counts (whole numbers >= 0) for family = \"poisson\"" else
                "values >= 0 for family = \"quasipoisson\"",
              sprintf("%s at %s in %s", format(y[bad[1L, , drop = FALSE]], digits = 8),
                      if (d$matrix_in) sprintf("point %d", g$t[bad[1L, 1L]]) else
                        sprintf("time %s", format(g$t[bad[1L, 1L]])),
                      label(g$index[bad[1L, 2L]])), call)
      zero <- which(colSums(y) == 0)
      if (length(zero))
        .fail("y", sprintf("curves with at least one positive count for family = \"%s\" (the log of an all-zero curve's mean has no finite fit)", family),
              sprintf("%s, all zero", label(g$index[zero[1L]])), call)
    } else {
      bad <- which(!(y > 0), arr.ind = TRUE)
      if (length(bad))
        .fail("y", "values > 0 for family = \"gamma\" (its log-likelihood has log y)",
              sprintf("%s in %s", format(y[bad[1L, , drop = FALSE]], digits = 8),
                      label(g$index[bad[1L, 2L]])), call)
    }
  }
  invisible(NULL)
}

# The compiled update on groups (each with `y`, `phi` and, with loo, `lo`)
# at every lambda: per group the status, mean left-out error, guard counts,
# point terms, c'Rc, log det H, df and (coef = TRUE) coefficients, each
# curves x lambda (coef: k * curves x lambda). limit < 0 refits every point.
.positive_update <- function(groups, d, lambda, control, family, loo = FALSE, coef = FALSE,
                             limit = .positive_step_limit) {
  gs <- lapply(groups, function(g) list(y = g$y, phi = g$phi,
                                        lo = if (loo) as.integer(g$lo) else integer(0)))
  settings <- list(family = .positive_families[[family]], loo = as.integer(loo),
                   coef = as.integer(coef), tol = as.double(control$tol),
                   maxit = as.integer(control$maxit), step = .step_letter(control),
                   limit = as.double(limit))
  .native(C_positive_update, gs, d$penalty, d$penfact, as.double(lambda), settings)
}

# The criterion at each lambda from one fit per lambda, over the groups
# `use`: for leave-one-out those that leave points out, for REML those that
# determine the unpenalized part of their fits (.positive_reml_groups()).
#   loo:  the mean over curves of each curve's mean error at its left-out
#         points (squared error; deviance for "poisson" and "gamma"), each
#         left-out fit one Newton step from the full fit (guarded).
#   reml: the Laplace approximation of the restricted likelihood.
# A value at which some curve's full fit failed is not comparable: it is NA
# and the curves are named in `unfitted`.
.positive_onefit_criterion <- function(d, use, lambda, control, family, criterion, loo = "approx") {
  groups <- use
  r <- .positive_update(groups, d, lambda, control, family, loo = criterion == "loo",
                        limit = if (loo == "refit") -1 else .positive_step_limit)
  nl <- length(lambda)
  cat_cols <- function(part) do.call(rbind, lapply(r, function(x) x[[part]]))
  status <- cat_cols("status")
  index <- unlist(lapply(groups, `[[`, "index"), use.names = FALSE)
  failed <- status != 0L
  unfitted <- lapply(seq_len(nl), function(l) d$colnames[index[failed[, l]]] %||%
                       as.character(index[failed[, l]]))
  any_failed <- colSums(failed) > 0
  if (criterion == "loo") {
    err <- cat_cols("loo")
    ok <- !failed & is.finite(err)
    curves <- colSums(ok)
    cv <- ifelse(curves > 0, colSums(ifelse(ok, err, 0)) / curves, NaN)
    guarded <- colSums(cat_cols("guarded"))
    points <- sum(vapply(use, function(g) length(g$lo) * ncol(g$y), 0))
    rescued <- colSums(cat_cols("rescued"))
  } else {
    cv <- .positive_reml(d, groups, r, lambda, family)
    curves <- colSums(!failed)
    guarded <- integer(nl)
    points <- 0
    rescued <- colSums(cat_cols("rescued"))
  }
  cv[any_failed] <- NA_real_
  list(cv = cv, curves = as.integer(curves), guarded = as.integer(guarded), points = points,
       unfitted = unfitted, rescued = as.integer(rescued))
}

# The Laplace approximation of the restricted likelihood at each lambda, as
# -log of the integral of the penalized likelihood over the coefficients of
# every curve, up to constants free of lambda. With l the log-likelihood,
# c the fit, H = Phi' diag(b) Phi + lambda R the Hessian of Q at c, r the
# rank of R, M = k - r the dimension of its null space, n curves and N points,
#   V = -l(c) + lambda c'Rc / (2 phi) + (1/2) sum_curves log|H / phi|
#       - (n/2) log|lambda R / phi|_+,
# phi the scale: 1 for "poisson"; for "gaussian" sigma^2, profiled out in
# closed form (sigma^2 = sum S(c) / (N - n M)); for "quasipoisson" the
# dispersion, profiled out of the extended quasi-likelihood in the same way
# (phi = D / (N - n M), D the deviance and the penalty); for "gamma" the
# shape's reciprocal, minimized numerically.
.positive_reml <- function(d, groups, r, lambda, family) {
  cat_cols <- function(part) do.call(rbind, lapply(r, function(x) x[[part]]))
  nll <- colSums(cat_cols("nll"))
  pen <- colSums(cat_cols("pen"))
  logdet <- colSums(cat_cols("logdet"))
  n <- sum(vapply(groups, function(g) ncol(g$y), 1L))
  N <- sum(vapply(groups, function(g) length(g$y), 1L))
  rk <- d$k - d$nulldim
  M <- d$nulldim
  A <- nll + lambda / 2 * pen
  base <- 0.5 * logdet - n * rk / 2 * log(lambda)
  v <- switch(family,
    poisson = A + base,
    quasipoisson = {
      # The extended quasi-likelihood, D / (2 phi) + (N/2) log phi: half the
      # deviance is the point terms less their saturated values (at mu = y),
      # and phi is profiled out as for "gaussian".
      sat <- sum(vapply(groups, function(g)
        sum(g$y - ifelse(g$y > 0, g$y * log(g$y), 0) + lgamma(g$y + 1)), 0))
      left <- N - n * M
      left / 2 * (log(2 * (A - sat) / left) + 1) + base
    },
    gaussian = {
      left <- N - n * M
      s2 <- 2 * A / left
      left / 2 * (log(s2) + 1) + base
    },
    gamma = {
      slogy <- sum(vapply(groups, function(g) sum(log(g$y)), 0))
      vapply(seq_along(lambda), function(l) {
        if (!is.finite(A[l])) return(NA_real_)
        f <- function(lp) {
          p <- exp(lp)
          A[l] / p + N * (lp / p + lgamma(1 / p)) + slogy - n * M / 2 * lp
        }
        stats::optimize(f, c(-25, 5))$objective
      }, 0) + base
    })
  v[lambda <= 0] <- Inf
  v
}
