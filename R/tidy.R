# The tidy conventions for fits and searches of the smoothing families:
# tidy(), glance() and augment() (generics from the generics package, which
# broom re-exports), simulate() and autoplot() (ggplot2 suggested, the
# method registered when ggplot2 is loaded). All read the fit through its
# methods and the one table of observations below. The search's methods
# serve every family's searches; the regression's and fpca's fit methods
# sit beside their classes (R/freg.R, R/fpca.R) and use the helpers here.

#' @importFrom generics tidy glance augment
#' @export
generics::tidy
#' @export
generics::glance
#' @export
generics::augment

#' Tidy summaries, simulation and ggplot2 plots of smooths
#'
#' The broom conventions for the fits and searches of [smooth_fit()],
#' [smooth_search()], [positive_fit()] and [positive_search()] (a search is
#' its fit at the chosen value, so each method applies to it as to a fit):
#'
#' * `tidy()`: one row per curve, with its `lambda`, degrees of freedom
#'   `df`, number of observations `nobs`, residual sum of squares `rss` and
#'   root mean square `rms` (and for positive curves the Newton `status`).
#'   For a search, `what = "fit"` (the default) is its fit's table and
#'   `what = "criterion"` gives the criterion on the search's grid instead
#'   (one row per candidate, `lambda` and `criterion`; for the regression's
#'   searches the `ridge`, or every evaluation of [freg_select()] with the
#'   weights it tried).
#'   For [smooth_cv()] and [positive_cv()], the criterion at each value.
#' * `glance()`: one row for the fit: `ncurves`, `nobs`, `lambda` (`NA`
#'   when it differs between curves), `df` (the total over the curves),
#'   `sigma`, `deviance`, `null.deviance` (each curve about its own weighted
#'   mean), `dev.explained`, `r.squared.adj` (as mgcv's `summary.gam()` defines
#'   it, the residual variance on its degrees of freedom against the data's
#'   variance about the curves' means), `logLik`, `AIC`, `BIC`,
#'   `df.residual`; a search adds the `criterion` at the chosen value and
#'   whether it `converged` (the regression's searches also the pure
#'   leave-one-out prediction error `loo_error`). The likelihood-based columns are `NA` when a
#'   Newton fit failed (see [positive_fit()]).
#' * `augment()`: one row per observation, with the data's id, time and
#'   value columns (named as in the data), `.fitted`, `.resid` (response
#'   residuals), `.weight` with weights, and `.se.fit` with `se_fit = TRUE`.
#'   With `newdata` (a data frame with the time column, and the id column
#'   for one value per row), the rows of `newdata` with `.fitted` (and
#'   `.se.fit`) from [predict()][predict.kalvorn_smooth].
#' * `simulate()`: `nsim` new data sets from the fitted model, the fitted
#'   values plus Gaussian errors of standard deviation
#'   \eqn{\hat\sigma/\sqrt{w}}{sigma / sqrt(w)} ([sigma()][stats::sigma]),
#'   one column per data set and one row per observation in the order of
#'   `augment()`, as [stats::simulate()] gives them (its attribute `"seed"`
#'   says how to reproduce them). For a positive-curve fit the errors are on
#'   the scale of the data, as the least-squares fit reads them, so a
#'   simulated value can be negative where the fit is close to zero.
#' * `autoplot()` (with ggplot2): for a fit, the observations and the fitted
#'   curves with their pointwise bands ([predict()][predict.kalvorn_smooth]
#'   with `interval = "confidence"`), coloured as [plot()][plot.kalvorn_smooth]
#'   colours them: one colour per curve along a sequential palette in the
#'   curves' order (the legend lists them up to 12, else five along the
#'   palette), or with `groups` one qualitative colour per group; the axes,
#'   the legend and the title (the curve's name for one curve) in the data's
#'   names. For a search, `which = "criterion"` (the default) draws the
#'   criterion against \eqn{\lambda}{lambda} on a log axis with the chosen
#'   value marked and named (with its degrees of freedom), `which = "fit"`
#'   the fit (for the regression's searches also `"surface"`,
#'   `"intercept"`, `"curves"`: see [tidy.kalvorn_freg()]).
#'
#' **Comparing fits.** There is no `anova()` method: two penalized fits, at
#' different \eqn{\lambda}{lambda} or with different bases, are not nested
#' linear models (their smoothers are not projections and their degrees of
#' freedom are not whole numbers), so the F and chi-squared reference
#' distributions of an analysis of deviance do not hold. Fits of the same
#' data are compared by [AIC()] (or [BIC()]), whose [logLik()] counts each
#' fit's effective degrees of freedom plus one for the variance, and by
#' the cross-validation criterion, which is what the searches minimize.
#'
#' @param x,object a fit or search of the smoothing families (for `tidy()`,
#'   also a criterion from [smooth_cv()] or [positive_cv()]).
#' @param what for a search: `"fit"` (the fit's table) or
#'   `"criterion"` (the criterion on the grid).
#' @param newdata `NULL` (the observations) or a data frame of new points.
#' @param se_fit whether to add the standard errors of the fitted values.
#' @param nsim the number of simulated data sets.
#' @param seed `NULL` or a whole number: the data sets are then drawn from
#'   that seed and the session's random numbers are left as they were.
#' @param curves for `autoplot()`: the curves to draw (positions or names;
#'   default all).
#' @param groups for `autoplot()`: optionally, one label per curve of the
#'   fit, or for a fit of curves or from a formula the name of a column of
#'   the curves' per-curve information: the curves are coloured by group.
#' @param band for `autoplot()`: whether to draw the pointwise bands.
#' @param level the level of the bands.
#' @param which for `autoplot()` of a search: `"criterion"` or `"fit"` (and a
#'   regression fit's plots, `"surface"`, `"intercept"`, `"curves"`).
#' @param ... not used.
#' @return `tidy()`, `glance()`, `augment()`: data frames as described above.
#'   `simulate()`: a data frame with columns `sim_1`, ..., `sim_<nsim>`.
#'   `autoplot()`: a ggplot object.
#' @seealso [kalvorn-formula], [summary.kalvorn_smooth()], [AIC()].
#' @examples
#' s <- smooth_search(weight ~ Time | Chick, data = ChickWeight[ChickWeight$Chick %in% 1:5, ])
#' tidy(s)
#' glance(s)
#' head(augment(s))
#' head(tidy(s, what = "criterion"))
#' dim(simulate(s, nsim = 3, seed = 1))
#' AIC(s, update(s, df = 4))
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   print(ggplot2::autoplot(s))                # the criterion
#'   print(ggplot2::autoplot(s, which = "fit"))  # the curves with their bands
#' }
#' @name tidy.kalvorn_smooth
NULL

# The observations of a fit, one row per value observed (in the curves'
# order, each curve's in time order): the id, time and value (named as in
# the data), the fitted value and response residual, the weight. For a
# matrix, the times are the fit's sampling points (or the row numbers) and
# `at` gives each row's position in the matrix.
.observations <- function(x) {
  fitted <- x$fitted
  if (inherits(fitted, "kalvorn_curves")) {
    labels <- fitted$labels
    m <- lengths(fitted$t)
    out <- data.frame(factor(rep(fitted$names, m), levels = fitted$names),
                      unlist(fitted$t, use.names = FALSE),
                      unlist(fitted$y, use.names = FALSE) + unlist(x$residuals$y, use.names = FALSE))
    fit <- unlist(fitted$y, use.names = FALSE)
    res <- unlist(x$residuals$y, use.names = FALSE)
    w <- if (!is.null(x$weights)) unlist(x$weights, use.names = FALSE)
    at <- NULL
  } else {
    labels <- .default_labels
    fitted <- as.matrix(fitted)
    res <- as.matrix(x$residuals)
    names <- .curve_labels(as.matrix(x$coef))
    times <- if (!is.null(x$points)) x$points else seq_len(nrow(fitted))
    at <- which(!is.na(res))
    out <- data.frame(factor(names[col(res)[at]], levels = names), times[row(res)[at]],
                      fitted[at] + res[at])
    fit <- fitted[at]
    res <- res[at]
    w <- if (!is.null(x$weights)) as.matrix(x$weights)[at]
  }
  names(out) <- labels[c("id", "time", "value")]
  out$.fitted <- fit
  out$.resid <- res
  if (!is.null(w)) out$.weight <- w
  attr(out, "at") <- at
  out
}

# Per curve: observations of positive weight, weighted residual and total
# sums of squares (the total about the curve's weighted mean).
.curve_sums <- function(x) {
  o <- .observations(x)
  id <- o[[1L]]
  w <- if (is.null(o$.weight)) rep(1, nrow(o)) else o$.weight
  keep <- w > 0 & !is.na(o$.resid)
  y <- o[[3L]]
  per <- function(f) vapply(split(seq_len(nrow(o))[keep], id[keep]), f, 0)
  list(n = per(length),
       rss = per(function(i) sum(w[i] * o$.resid[i]^2)),
       tss = per(function(i) sum(w[i] * (y[i] - sum(w[i] * y[i]) / sum(w[i]))^2)))
}

# A likelihood-based value, NA when the fit has none (a failed Newton fit).
.or_na <- function(expr) tryCatch(expr, error = function(e) NA_real_)

#' @rdname tidy.kalvorn_smooth
#' @export
tidy.kalvorn_smooth <- function(x, ...) {
  .unused(list(...), sys.call())
  s <- .curve_sums(x)
  names <- .curve_labels(as.matrix(x$coef))
  n <- length(names)
  out <- data.frame(curve = names, lambda = rep_len(unname(x$lambda), n),
                    df = rep_len(unname(x$df), n), nobs = as.integer(s$n[names]),
                    rss = unname(s$rss[names]), rms = unname(sqrt(s$rss[names] / s$n[names])),
                    stringsAsFactors = FALSE)
  if (!is.null(x$status)) out$status <- .status_labels_of(x$status)
  if (!is.null(.model_of(x))) names(out)[1L] <- x$data$labels[["id"]]
  out
}

.status_labels_of <- function(status) {
  as.character(factor(status, levels = 0:2, labels = c("converged", "singular", "iteration limit")))
}

#' @rdname tidy.kalvorn_smooth
#' @export
tidy.kalvorn_search <- function(x, what = "fit", ...) {
  call <- sys.call()
  what <- .choice(what, "what", call, c("fit", "criterion"))
  if (what == "fit") {
    if (!.has_fit(x)) .fail("what", "\"criterion\" for a search run without its fit", "\"fit\"", call)
    # The fit's own tidy(), with its arguments (a regression's grids and level).
    return(tidy(.search_fit(x), ...))
  }
  .unused(list(...), call)
  g <- x$grid
  names(g)[names(g) == "value"] <- x$parameter
  names(g)[names(g) == "cv"] <- "criterion"
  rownames(g) <- NULL
  g
}

#' @rdname tidy.kalvorn_smooth
#' @export
tidy.kalvorn_cv <- function(x, ...) {
  .unused(list(...), sys.call())
  out <- data.frame(x$values, criterion = x$cv)
  names(out)[1L] <- x$parameter
  if (!is.null(x$curves) && length(x$curves) == length(x$values)) out$curves <- x$curves
  out
}

#' @rdname tidy.kalvorn_smooth
#' @export
glance.kalvorn_smooth <- function(x, ...) {
  .unused(list(...), sys.call())
  s <- .curve_sums(x)
  n <- sum(s$n)
  rss <- sum(s$rss)
  tss <- sum(s$tss)
  edf <- .total_df(x)
  lambda <- unique(unname(x$lambda))
  ll <- .or_na(stats::logLik(x))
  data.frame(ncurves = ncol(as.matrix(x$coef)), nobs = n,
             lambda = if (length(lambda) == 1L) lambda else NA_real_, df = edf,
             sigma = .or_na(stats::sigma(x)), deviance = rss, null.deviance = tss,
             dev.explained = 1 - rss / tss,
             r.squared.adj = 1 - (rss / (n - edf)) / (tss / (n - length(s$n))),
             logLik = as.numeric(ll), AIC = .or_na(stats::AIC(x)), BIC = .or_na(stats::BIC(x)),
             df.residual = n - edf)
}

#' @rdname tidy.kalvorn_smooth
#' @export
glance.kalvorn_search <- function(x, ...) {
  .unused(list(...), sys.call())
  # Without its fit, the values the search chose (a regression's weights
  # and ridge).
  out <- if (.has_fit(x)) glance(.search_fit(x)) else if (!is.null(x$lamphi)) .weights_frame(x)
         else data.frame(lambda = x$lambda)
  out$criterion <- if (length(x$cv) == 1L) x$cv else sum(x$cv)
  if (!is.null(x$loo_error)) out$loo_error <- x$loo_error
  out$converged <- all(x$converged)
  out
}

#' @rdname tidy.kalvorn_smooth
#' @export
augment.kalvorn_smooth <- function(x, newdata = NULL, se_fit = FALSE, ...) {
  call <- sys.call()
  .unused(list(...), call)
  se_fit <- .flag(se_fit, "se_fit", call)
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata))
      .fail("newdata", "NULL or a data frame with the time column of the data", .describe(newdata), call)
    p <- stats::predict(x, newdata = newdata, se.fit = se_fit)
    fit <- if (se_fit) p$fit else p
    if (is.matrix(fit))
      .fail("newdata", sprintf("a data frame with the id column %s too (one fitted value per row)",
                               dQuote((x$data$labels %||% .default_labels)[["id"]], FALSE)),
            "one without it", call)
    newdata$.fitted <- fit
    if (se_fit) newdata$.se.fit <- p$se.fit
    return(newdata)
  }
  o <- .observations(x)
  if (se_fit) {
    p <- stats::predict(x, se.fit = TRUE)
    se <- p$se.fit
    o$.se.fit <- if (inherits(se, "kalvorn_curves")) unlist(se$y, use.names = FALSE)
                 else as.matrix(se)[attr(o, "at")]
  }
  attr(o, "at") <- NULL
  o
}

#' @rdname tidy.kalvorn_smooth
#' @importFrom stats simulate
#' @export
simulate.kalvorn_smooth <- function(object, nsim = 1L, seed = NULL, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .simulate_observed(.observations(object), stats::sigma(object), nsim, seed, call)
}

# New responses at a fit's observed points `o` (augment()'s rows): the
# fitted values plus Gaussian noise of sd sigma / sqrt(weight), nsim draws.
.simulate_observed <- function(o, sigma, nsim, seed, call) {
  nsim <- .count(nsim, "nsim", call, min = 1L)
  if (!is.null(seed)) seed <- .count(seed, "seed", call, min = 0L)
  w <- if (is.null(o$.weight)) rep(1, nrow(o)) else o$.weight
  .simulate_draws(o$.fitted, sigma / sqrt(w), nsim, seed)
}

# nsim sets of values drawn as fitted + sd * N(0, 1), one column each, in
# the data frame simulate() returns. A point of weight 0 (sd not finite) is
# not observed: its value is the fit.
.simulate_draws <- function(fitted, sd, nsim, seed) {
  sd[!is.finite(sd)] <- 0
  n <- length(fitted)
  draw <- function() matrix(fitted + sd * stats::rnorm(n * nsim), n, nsim)
  sims <- if (is.null(seed)) draw() else .with_seed(seed, draw())
  out <- as.data.frame(sims)
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- if (is.null(seed)) "the session's random numbers" else seed
  out
}

# The regression's penalty weights and ridge, one column each: `lamphi`,
# then `lam[k,j]` in the matrix's column-major order, then `ridge` (the
# names of freg_select()'s path).
.weights_frame <- function(x) {
  lam <- as.matrix(x$lam)
  v <- c(x$lamphi, as.vector(lam), x$ridge)
  names(v) <- c("lamphi", sprintf("lam[%d,%d]", row(lam), col(lam)), "ridge")
  as.data.frame(as.list(v), check.names = FALSE)
}

# An aesthetic mapping from column names (NULL entries dropped), so that no
# column name appears as a free variable in the package's code.
.aes <- function(...) {
  a <- unlist(list(...))
  do.call(ggplot2::aes, lapply(as.list(a), as.name))
}

.need_ggplot <- function(call) {
  if (!requireNamespace("ggplot2", quietly = TRUE))
    stop(simpleError("autoplot() needs the ggplot2 package (Debian: apt-get install r-cran-ggplot2)", call))
}

#' @rdname tidy.kalvorn_smooth
#' @exportS3Method ggplot2::autoplot
autoplot.kalvorn_smooth <- function(object, curves = NULL, groups = NULL, band = TRUE, level = 0.95,
                                    ...) {
  call <- sys.call()
  .unused(list(...), call)
  .need_ggplot(call)
  band <- .flag(band, "band", call)
  o <- .observations(object)
  labels <- names(o)[1:3]
  all <- levels(o[[1L]])
  pick <- if (is.null(curves)) all else if (is.character(curves)) {
    if (anyNA(match(curves, all)) || !length(curves))
      .fail("curves", "names of curves of the fit", .describe(curves), call)
    curves
  } else all[.indices(curves, "curves", call, min = 1L, max = length(all), why = "curves of the fit")]
  cols <- match(pick, all)
  g <- .plot_groups(groups, length(all), if (inherits(object$data, "kalvorn_curves")) object$data$info,
                    "groups", call)
  # The colours of plot(): along the palette over the drawn curves, or by group.
  key <- .curve_style(all, cols, g$groups, title = labels[1L], group_title = g$title)
  o <- o[o[[1L]] %in% pick, , drop = FALSE]
  o[[1L]] <- factor(o[[1L]], levels = pick)
  if (!is.null(object$basis)) {
    t <- seq(object$basis$range[1L], object$basis$range[2L], length.out = 201L)
    p <- stats::predict(object, t, interval = if (band) "confidence" else "none", level = level)
    part <- function(v) as.vector(as.matrix(v)[, cols, drop = FALSE])
    lines <- data.frame(curve = factor(rep(pick, each = length(t)), levels = pick),
                        time = rep(t, length(pick)), fit = part(if (band) p$fit else p))
    if (band) {
      lines$lower <- part(p$lower)
      lines$upper <- part(p$upper)
    }
  } else {
    lines <- data.frame(curve = o[[1L]], time = o[[2L]], fit = o$.fitted)
    band <- FALSE
  }
  pts <- data.frame(curve = o[[1L]], time = o[[2L]], value = o[[3L]])
  # The colour aesthetic is the curve, or its group; the manual scale gives
  # each level its colour of the style and lists the style's legend entries.
  if (is.null(g$groups)) {
    hue <- c(colour = "curve")
    values <- stats::setNames(key$col, pick)
  } else {
    grp <- stats::setNames(as.character(g$groups), all)
    drawn <- grp[pick]
    values <- stats::setNames(key$col, drawn)[!duplicated(drawn)]
    lines$group <- factor(grp[as.character(lines$curve)], levels = names(values))
    pts$group <- factor(grp[as.character(pts$curve)], levels = names(values))
    hue <- c(colour = "group")
  }
  gg <- ggplot2::ggplot(lines, .aes(x = "time"))
  if (band)
    gg <- gg + ggplot2::geom_ribbon(.aes(ymin = "lower", ymax = "upper", group = "curve",
                                         fill = hue[["colour"]]),
                                    alpha = 0.2, colour = NA, show.legend = FALSE)
  kind <- if (inherits(object, "kalvorn_positive")) "Positive-curve smooth" else "Penalized smooth"
  one <- length(pick) == 1L
  gg <- gg + ggplot2::geom_point(data = pts, .aes(y = "value", group = "curve", hue), size = 1,
                                 alpha = 0.7) +
    ggplot2::geom_line(.aes(y = "fit", group = "curve", hue)) +
    ggplot2::scale_colour_manual(values = values, breaks = key$labels,
                                 aesthetics = c("colour", "fill")) +
    ggplot2::labs(x = labels[2L], y = labels[3L], colour = key$title,
                  title = if (one) sprintf("%s: %s", pick, tolower(kind))
                          else sprintf("%s of %s (%s)", kind, .plural(length(pick), "curve"), labels[3L]),
                  subtitle = sprintf("lambda %s, df %s%s", .drawn_lambda(object$lambda, cols),
                                     .drawn_df(object$df, cols),
                                     if (band) sprintf("; %g%% pointwise bands", 100 * level) else ""))
  if (!length(key$labels)) gg <- gg + ggplot2::guides(colour = "none", fill = "none")
  # The view is that of the data and the fitted curves: a band that widens
  # where the design has a gap is cut at the edge rather than shrinking
  # everything else to a line.
  view <- range(c(pts$value, lines$fit), finite = TRUE)
  gg + ggplot2::coord_cartesian(ylim = view + c(-0.1, 0.1) * diff(view))
}

#' @rdname tidy.kalvorn_smooth
#' @exportS3Method ggplot2::autoplot
autoplot.kalvorn_search <- function(object, which = "criterion", ...) {
  call <- sys.call()
  .need_ggplot(call)
  # A regression's search also draws its fit's plots by their names.
  fit_plots <- if (inherits(object, "kalvorn_freg")) c("surface", "intercept", "curves")
  which <- .choice(which, "which", call, c("criterion", "fit", fit_plots))
  if (which == "fit") return(ggplot2::autoplot(.search_fit(object), ...))
  if (which %in% fit_plots) return(ggplot2::autoplot(.search_fit(object), which = which, ...))
  .unused(list(...), call)
  g <- tidy.kalvorn_search(object, what = "criterion")
  p <- object$parameter
  shown <- g[g[[p]] > 0 & is.finite(g$criterion), , drop = FALSE]
  left <- nrow(g) - nrow(shown)
  chosen <- data.frame(x = object[[p]], y = if (length(object$cv) == 1L) object$cv else NA_real_)
  names(shown)[1L] <- "value"
  # A criterion spanning many decades (the near-interpolating end of a
  # positive-curve search) reads only on a log axis.
  logy <- nrow(shown) && min(shown$criterion) > 0 && max(shown$criterion) > 1e3 * min(shown$criterion)
  g <- ggplot2::ggplot(shown, .aes(x = "value", y = "criterion")) +
    ggplot2::geom_line(colour = "grey50") + ggplot2::geom_point(size = 1.2) +
    ggplot2::geom_vline(xintercept = object[[p]], colour = "firebrick", linetype = 2) +
    ggplot2::geom_point(data = chosen, .aes(x = "x", y = "y"), colour = "firebrick", size = 3) +
    ggplot2::scale_x_log10() +
    ggplot2::labs(x = p, y = sprintf("cross-validation criterion%s", if (logy) " (log scale)" else ""),
                  title = sprintf("Choice of %s for the %s: %s", p, object$family,
                                  sub("^chosen: ", "", .chosen_text(p, object[[p]],
                                                                   if (p == "lambda") object$df))),
                  subtitle = if (left) sprintf("%s not shown (%s = 0 on a log axis, or a criterion that is not finite)",
                                               .plural(left, "grid value"), p))
  if (logy) g <- g + ggplot2::scale_y_log10()
  g
}
