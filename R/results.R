# What every result object offers the user as an R model object: print,
# summary, plot and the coef/fitted/residuals/predict accessors. A search
# result holds the fit at its chosen value and hands the accessors to it.

#' @importFrom stats residuals
NULL

.cv_result <- function(parameter, values, cv, family, ...) {
  structure(list(parameter = parameter, values = values, cv = cv, family = family, ...),
            class = "kalvorn_cv")
}

.plural <- function(n, word) sprintf("%d %s%s", n, word, if (n == 1L) "" else "s")

.df_text <- function(df) {
  df <- df[is.finite(df)]
  if (!length(df)) return("not available")
  if (length(df) == 1L || diff(range(df)) < 1e-8 * max(abs(df)))
    return(format(df[1L], digits = 4))
  sprintf("%s on average (%s to %s over the curves)", format(mean(df), digits = 4),
          format(min(df), digits = 4), format(max(df), digits = 4))
}

# ---- linear and positive-curve smooths -------------------------------------

#' @export
fitted.kalvorn_smooth <- function(object, ...) object$fitted

#' @export
coef.kalvorn_smooth <- function(object, ...) object$coef

#' @export
residuals.kalvorn_smooth <- function(object, ...) object$residuals

#' @export
print.kalvorn_smooth <- function(x, ...) {
  kind <- if (x$type == "positive") "Positive-curve smooth (exp link)" else "Penalized smooth"
  cat(sprintf("%s: %s, %d basis functions, %d sampling points\n", kind,
              .plural(ncol(x$coef), "curve"), nrow(x$coef), nrow(x$fitted)))
  cat(sprintf("  lambda = %s, degrees of freedom %s\n", format(x$lambda, digits = 6),
              .df_text(x$df)))
  cat(sprintf("  residual sum of squares: %s\n", format(sum(x$residuals^2, na.rm = TRUE),
                                                      digits = 6)))
  if (!is.null(x$status)) {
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
  }
  invisible(x)
}

#' @export
summary.kalvorn_smooth <- function(object, ...) {
  res <- as.matrix(object$residuals)
  structure(list(type = object$type, lambda = object$lambda, df = object$df,
                 ncurves = ncol(object$coef), nbasis = nrow(object$coef),
                 npoints = nrow(object$fitted),
                 rss = colSums(res^2), sigma = sqrt(colMeans(res^2)),
                 failed = object$failed),
            class = "summary.kalvorn_smooth")
}

#' @export
print.summary.kalvorn_smooth <- function(x, ...) {
  kind <- if (x$type == "positive") "Positive-curve smooth (exp link)" else "Penalized smooth"
  cat(sprintf("%s: %s, %d basis functions, %d sampling points\n", kind,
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

#' Plot a fit over its data
#'
#' `plot()` of a smooth ([smooth_fit()], [positive_fit()]) draws the observed
#' curves as points and the fitted curves as lines. `plot()` of a regression
#' fit ([freg_fit()]) draws the observed response curves and
#' the fitted ones over the response grid.
#'
#' @param x a fit.
#' @param x_at the sampling points. With them (and a fit that knows its
#'   basis) the fitted curves are drawn on a fine grid; without them data and
#'   fitted values are drawn against the index of the sampling point.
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
  # The fit does not keep its sampling points: without them the data and the
  # fitted values are drawn against the point index.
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

# ---- regression fits ---------------------------------------------------------

#' @export
residuals.kalvorn_freg <- function(object, ...) {
  if (is.null(object$design))
    stop(simpleError("residuals: `object` must be a fit made from freg_design() (which keeps the curves); got a fit without them", NULL))
  object$design$y - fitted(object)
}

#' @rdname plot.kalvorn_smooth
#' @export
plot.kalvorn_freg <- function(x, curves = NULL, ...) {
  call <- sys.call()
  if (is.null(x$design))
    .fail("x", "a fit made from freg_design() (which keeps the curves)", "a fit without them", call)
  y <- x$design$y
  curves <- if (is.null(curves)) seq_len(ncol(y)) else
    .indices(curves, "curves", call, min = 1L, max = ncol(y), why = "response curves")
  cols <- seq_along(curves)
  graphics::matplot(x$design$t, y[, curves, drop = FALSE], pch = 16, cex = 0.6, col = cols,
                    xlab = "t", ylab = "response", ...)
  graphics::matlines(x$design$t, fitted(x)[, curves, drop = FALSE], lty = 1, col = cols)
  invisible(x)
}

#' @export
print.kalvorn_freg <- function(x, ...) {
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
  if (x$flag != 0L) cat("  SINGULAR system: no coefficients\n")
  invisible(x)
}

#' @export
summary.kalvorn_freg <- function(object, ...) {
  out <- list(fit = object, rss = NULL)
  if (!is.null(object$design) && object$flag == 0L) {
    res <- residuals(object)
    out$rss <- colSums(object$design$wt * res^2)
  }
  structure(out, class = "summary.kalvorn_freg")
}

#' @export
print.summary.kalvorn_freg <- function(x, ...) {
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

# ---- criterion values ----------------------------------------------------------

#' @export
print.kalvorn_cv <- function(x, ...) {
  cat(sprintf("Cross-validation criterion of the %s over %d value%s of %s\n", x$family,
              length(x$values), if (length(x$values) == 1L) "" else "s", x$parameter))
  cv <- as.matrix(x$cv)
  df <- data.frame(x$values, cv, check.names = FALSE)
  names(df) <- c(x$parameter, if (ncol(cv) == 1L) "cv" else paste0("cv[set ", seq_len(ncol(cv)), "]"))
  if (!is.null(x$curves)) {
    curves <- as.matrix(x$curves)
    names_c <- if (ncol(curves) == 1L) "curves" else paste0("curves[set ", seq_len(ncol(curves)), "]")
    df[names_c] <- curves
  }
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
#' @seealso [smooth_cv()], [positive_cv()], [freg_cv()], [plot.kalvorn_search()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' cv <- smooth_cv(sin(2 * pi * t) + rnorm(30, sd = 0.1), eval_basis(b, t),
#'                 basis_penalty(b), 10^seq(-7, -2, by = 0.5))
#' plot(cv, log = "x")
#' @export
plot.kalvorn_cv <- function(x, log = "", ...) {
  log <- .log_axes(log, sys.call())
  cv <- as.matrix(x$cv)
  graphics::matplot(x$values, cv, type = "b", pch = 19, lty = 1, log = log,
                    xlab = x$parameter, ylab = "cross-validation criterion", ...)
  invisible(x)
}

# ---- search results ------------------------------------------------------------

.search_fit <- function(object) {
  if (is.null(object$fit))
    stop(simpleError("`object` must be a search result that holds its fit; got one run with fit = FALSE", NULL))
  object$fit
}

# The plot methods of a selection draw its criterion, or with which = "fit"
# the plot of the fit at the chosen value. Draws that fit and gives NULL, or
# gives the checked log axes for the criterion plot.
.plot_fit_or_axes <- function(x, which, log, call, ...) {
  which <- .choice(which, "which", call, c("criterion", "fit"))
  log <- .log_axes(log, call)
  if (which == "criterion") return(log)
  graphics::plot(.search_fit(x), ...)
  NULL
}

#' @export
coef.kalvorn_search <- function(object, ...) coef(.search_fit(object), ...)

#' @export
fitted.kalvorn_search <- function(object, ...) fitted(.search_fit(object), ...)

#' @export
residuals.kalvorn_search <- function(object, ...) residuals(.search_fit(object), ...)

#' @export
predict.kalvorn_search <- function(object, ...) predict(.search_fit(object), ...)

.method_name <- function(method) {
  switch(method, golden = "golden-section search", brent = "Brent's method",
         `L-BFGS-B` = "L-BFGS-B", method)
}

#' @export
print.kalvorn_search <- function(x, ...) {
  grid_mode <- identical(x$mode, "grid")
  cat(sprintf("Choice of %s for the %s by %s%s\n", x$parameter, x$family,
              if (grid_mode) "a grid, then " else "", .method_name(x$method)))
  cat(sprintf("  %s = %s", x$parameter, format(x[[x$parameter]], digits = 8)))
  if (!is.null(x$cv) && !is.na(x$cv)) cat(sprintf(", criterion = %s", format(x$cv, digits = 8)))
  if (!is.null(x$df)) cat(sprintf(", degrees of freedom %s", .df_text(x$df)))
  cat("\n")
  status <- if (x$converged) "converged" else if (length(x$notes)) "NOT converged (see the notes)"
            else "NOT converged (iteration limit)"
  cat(sprintf("  %s%s; final interval [%s, %s]\n", status,
              if (is.null(x$niter)) "" else sprintf(" after %d iterations", x$niter),
              format(x$interval[1L], digits = 6), format(x$interval[2L], digits = 6)))
  if (!is.null(x$grid)) {
    g <- x$grid
    cat(sprintf("  %s %d values from %s to %s", if (grid_mode) "grid:" else "check grid:",
                nrow(g), format(min(g$value), digits = 4), format(max(g$value), digits = 4)))
    if (grid_mode) cat(sprintf("; refined between %s and %s", format(x$bracket[1L], digits = 4),
                               format(x$bracket[2L], digits = 4)))
    cat("\n")
    if (length(x$minima) > 1L)
      cat(sprintf("  the grid criterion has %d local minima, at %s = %s%s\n", length(x$minima),
                  x$parameter, paste(vapply(x$minima, format, "", digits = 4), collapse = ", "),
                  if (grid_mode) sprintf("; the one at %s was refined", format(x$refined, digits = 4))
                  else ""))
  }
  for (n in x$notes) cat(sprintf("  note: %s\n", n))
  invisible(x)
}

#' @export
summary.kalvorn_search <- function(object, ...) {
  structure(list(search = object, fit = if (is.null(object$fit)) NULL else summary(object$fit)),
            class = "summary.kalvorn_search")
}

#' @export
print.summary.kalvorn_search <- function(x, ...) {
  print(x$search)
  if (!is.null(x$search$grid)) {
    cat("Criterion on the grid:\n")
    g <- x$search$grid
    names(g)[1L] <- x$search$parameter
    print(g, row.names = FALSE, digits = 6)
  }
  if (!is.null(x$fit)) {
    cat("Fit at the chosen value:\n")
    print(x$fit)
  }
  invisible(x)
}

#' Plot a parameter search
#'
#' Draws the criterion on the search's grid (with an explicit interval, its
#' check grid) against the parameter, on a log axis by default, marks the
#' bracket that was refined and the chosen value, and the local minima of
#' the grid. A candidate 0 cannot be drawn on a log axis; its criterion is
#' shown as a dashed horizontal line. For positive curves, values that rest
#' on fewer curves than the best-supported ones are drawn as open circles.
#' With `which = "fit"` the fit at the chosen value is plotted instead.
#'
#' @param x a search result of class `"kalvorn_search"`.
#' @param which `"criterion"` or `"fit"`.
#' @param log which axes to draw on a log scale (as for [plot.default()]).
#' @param ... further graphical parameters.
#' @return `x`, invisibly.
#' @seealso [smooth_search()], [positive_search()], [freg_search()],
#'   [plot.kalvorn_smooth()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 40)
#' b <- bspline(seq(0, 1, by = 0.1))
#' s <- smooth_search(sin(2 * pi * t) + rnorm(40, sd = 0.2), eval_basis(b, t),
#'                    basis_penalty(b))
#' plot(s)
#' plot(s, which = "fit")
#' @export
plot.kalvorn_search <- function(x, which = "criterion", log = "x", ...) {
  log <- .plot_fit_or_axes(x, which, log, sys.call(), ...)
  if (is.null(log)) return(invisible(x))
  g <- x$grid
  p <- x$parameter
  logx <- grepl("x", log, fixed = TRUE)
  show <- is.finite(g$cv) & (!logx | g$value > 0)
  # Values resting on fewer curves than the best-supported ones are drawn open.
  full <- if (is.null(g$curves)) rep(TRUE, nrow(g)) else g$curves == max(g$curves)
  graphics::plot(g$value[show], g$cv[show], type = "b", pch = ifelse(full[show], 16, 1),
                 cex = 0.7, col = "grey30", log = log, xlab = p,
                 ylab = "cross-validation criterion", ...)
  zero <- g$value == 0 & is.finite(g$cv)
  if (logx && any(zero)) graphics::abline(h = g$cv[zero][1L], lty = 2, col = "grey50")
  if (identical(x$mode, "grid"))
    graphics::abline(v = x$bracket[x$bracket > 0 | !logx], col = "steelblue", lty = 3)
  mins <- x$minima[x$minima > 0 | !logx]
  if (length(mins) > 1L)
    graphics::points(mins, g$cv[match(mins, g$value)], pch = 1, cex = 1.6, col = "steelblue")
  chosen <- x[[p]]
  if (is.finite(x$cv) && (chosen > 0 || !logx)) {
    graphics::points(chosen, x$cv, pch = 21, bg = "firebrick", col = "white", cex = 1.6)
  } else if (is.finite(x$cv) && chosen == 0) {
    graphics::abline(h = x$cv, col = "firebrick", lty = 2)
  }
  invisible(x)
}
