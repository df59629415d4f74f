# Choice of a tuning parameter (a smoothing parameter or a ridge) by
# minimizing a cross-validation criterion, the same way for every family:
#
# - by default, the criterion on a log-spaced grid of candidates (with 0
#   among them), evaluated a run of values at a time, then the library's own
#   one-dimensional search between the grid neighbours of the best candidate;
# - with an explicit interval, the library's search on that interval exactly
#   as it always ran, followed by a coarse check grid over the interval that
#   shows whether the search, which works on the linear scale, missed a lower
#   part of the criterion.
#
# Either way every doubtful outcome (an end of the range, a criterion that is
# not finite, an iteration limit, a criterion that keeps falling toward 0)
# becomes one warning that says what happened and what to change.
#
# A family hands over two functions:
#   crit(values)          -> list(cv = criterion per value, support = number
#                            of curves behind each value, or NULL)
#   refine(lower, upper)  -> list(value, cv, notconv, niter, interval) from
#                            one library search on [lower, upper]
# and, for the positive-curve smoother, support(value) gives the number of
# curves behind the criterion at the refined value.

# Candidates per decade of the default grid: the neighbours of the best
# candidate, which bracket the refinement, are then a factor 10^0.5 apart.
.per_decade <- 4
# Candidates per decade of the check grid behind an explicit interval.
.check_per_decade <- 2

# The default range in terms of how much the penalty shrinks the fit. With
# d_j the eigenvalues of the penalty relative to the data's cross-product
# matrix, the effective degrees of freedom are sum_j 1 / (1 + s lambda d_j)
# (s the scale the family applies to lambda). The range starts where even
# the roughest direction keeps 1 / (1 + 0.01) of its size (a nearly
# interpolating fit) and ends where the smoothest penalized direction is
# shrunk 101-fold (a fit close to the penalty's null space).
.shrink_rough <- 0.01
.shrink_smooth <- 100
# Relative eigenvalues below this fraction of the largest belong to the
# penalty's null space (rounding leaves them at about 1e-13 of it).
.null_space_tol <- 1e-9

# Powers of 10 on a grid of per_decade steps per decade covering [lo, hi].
.log_grid <- function(lo, hi, per_decade = .per_decade) {
  a <- floor(log10(lo) * per_decade + 1e-9)
  b <- ceiling(log10(hi) * per_decade - 1e-9)
  10^(seq(a, max(a, b)) / per_decade)
}

# Eigenvalues of the penalty relative to a symmetric positive semi-definite
# cross-product matrix S: the d solving R v = d S v. A rank-deficient S is
# lifted by a negligible multiple of its mean diagonal, which only matters
# for the directions the data do not see.
.relative_eigen <- function(S, R) .blas_fixed({
  k <- nrow(S)
  U <- tryCatch(chol(S), error = function(e) NULL)
  if (is.null(U)) {
    lift <- 1e-10 * max(mean(diag(S)), .Machine$double.xmin)
    U <- tryCatch(chol(S + diag(lift, k)), error = function(e) NULL)
    if (is.null(U)) return(NULL)
  }
  Ui <- backsolve(U, diag(k))
  M <- crossprod(Ui, R %*% Ui)
  eigen((M + t(M)) / 2, symmetric = TRUE, only.values = TRUE)$values
})

# The default range of lambda from the relative eigenvalues d; NULL when the
# penalty is zero (lambda then changes nothing).
.shrinkage_range <- function(d, scale) {
  if (is.null(d) || !any(is.finite(d))) return(NULL)
  top <- max(d)
  if (!(top > 0)) return(NULL)
  pos <- d[d > .null_space_tol * top]
  c(.shrink_rough / (scale * top), .shrink_smooth / (scale * min(pos)))
}

# The penalty's null-space dimension: the fewest degrees of freedom a fit
# can have.
.null_dim <- function(d) {
  if (is.null(d)) return(NA_integer_)
  sum(d <= .null_space_tol * max(d))
}

# The candidates of the default search: 0, then the log grid.
.default_grid <- function(range) c(0, .log_grid(range[1L], range[2L]))

# Grid points for the check of an explicit interval: its ends and a coarse
# log grid inside it, reaching down to the default range's lower end.
.check_grid <- function(iv, range) {
  lo <- max(iv[1L], if (is.null(range)) 0 else min(range[1L], iv[2L] / 100))
  if (!(lo > 0)) lo <- iv[2L] * 1e-6
  inner <- .log_grid(lo, iv[2L], .check_per_decade)
  inner <- inner[inner > iv[1L] & inner < iv[2L]]
  c(iv[1L], inner, iv[2L])
}

# Whether x lies within the search tolerance of an end of the range: a
# search closing in on an end stops about 2 tol |x| from it (the golden
# section at tol |x|), so 4 tol |x| covers both with room.
.at_end <- function(x, end, tol) {
  abs(x - end) <= 4 * max(tol, 1e-8) * max(abs(x), abs(end))
}

# Indices of the local minima of a criterion along a grid, the values that
# are not finite left out: runs of equal values below the nearest different
# value on either side (an end counts when it is below its neighbour); a
# run is reported by its first index.
.local_minima <- function(cv) {
  idx <- which(is.finite(cv))
  if (length(idx) < 2L) return(idx)
  runs <- rle(cv[idx])
  v <- runs$values
  k <- length(v)
  first <- cumsum(c(1L, runs$lengths[-k]))
  idx[first[v < c(Inf, v[-k]) & v < c(v[-1L], Inf)]]
}

# The words a family's messages use: the function, the parameter, and what
# a value of 0 means.
.search_words <- function(fun, parameter, none) {
  list(fun = fun, parameter = parameter, none = none)
}

.outcome_warning <- function(fun, notes) {
  if (length(notes))
    warning(sprintf("%s: %s", fun, paste(notes, collapse = "; ")), call. = FALSE)
}

.fmt <- function(x) format(x, digits = 6)

.limit_note <- function(method, maxit) {
  name <- if (method == "golden") "golden-section search" else "Brent search"
  sprintf("the %s stopped at its iteration limit (maxit = %d) before converging; the best point found is returned",
          name, maxit)
}

# The grid table a result keeps.
.grid_table <- function(values, cv, support = NULL) {
  out <- data.frame(value = values, cv = cv)
  if (!is.null(support)) out$curves <- support
  out
}

# Grid then refinement. `method` and `maxit` only word the messages.
.grid_search <- function(grid, crit, refine, support = NULL, tol, method, maxit, words) {
  p <- words$parameter
  g <- crit(grid)
  cv <- g$cv
  n <- length(grid)
  ok <- is.finite(cv)
  if (!any(ok))
    stop(simpleError(sprintf("%s: the criterion is not finite at any of the %d candidate values of %s (%s to %s); every fit is singular or failed",
                             words$fun, n, p, .fmt(grid[1L]), .fmt(grid[n])), NULL))
  # The positive-curve criterion is a mean over the curves whose fits all
  # converged: values that rest on fewer curves are not comparable with the
  # others, so the best candidate is taken among the best-supported ones.
  top_support <- NULL
  eligible <- ok
  if (!is.null(g$support)) {
    top_support <- max(g$support[ok])
    eligible <- ok & g$support == top_support
  }
  best <- which(eligible)[which.min(cv[eligible])]
  overall <- which(ok)[which.min(cv[ok])]
  minima <- .local_minima(cv)
  notes <- character()
  if (overall != best)
    notes <- c(notes, sprintf("the smallest criterion on the grid (%s at %s = %s) rests on %d curves, fewer than the %d of the best-supported values; the best of those (%s = %s) is refined instead",
                              .fmt(cv[overall]), p, .fmt(grid[overall]), g$support[overall],
                              top_support, p, .fmt(grid[best])))

  lo_i <- max(best - 1L, 1L)
  hi_i <- min(best + 1L, n)
  r <- NULL
  if (lo_i < hi_i) r <- refine(grid[lo_i], grid[hi_i])
  value <- grid[best]
  crit_value <- cv[best]
  refined_support <- if (is.null(g$support)) NULL else g$support[best]
  converged <- TRUE
  if (!is.null(r) && is.finite(r$cv) && r$cv <= cv[best]) {
    s <- if (is.null(support)) NULL else support(r$value)
    if (is.null(s) || s >= g$support[best]) {
      value <- r$value
      crit_value <- r$cv
      refined_support <- s
    } else {
      converged <- FALSE
      notes <- c(notes, sprintf("the refined value %s = %s rests on %d curves, fewer than the %d behind the grid candidate; the candidate %s = %s is returned",
                                p, .fmt(r$value), s, g$support[best], p, .fmt(value)))
    }
  }
  zero_first <- grid[1L] == 0
  toward_zero <- !is.null(r) && zero_first && lo_i == 1L && r$notconv != 0L &&
    r$value <= 1e-3 * grid[hi_i]
  if (zero_first && (best == 1L || toward_zero)) {
    zero_ok <- is.finite(cv[1L]) && (is.null(g$support) || g$support[1L] == top_support)
    if (zero_ok && cv[1L] <= crit_value) {
      value <- 0
      crit_value <- cv[1L]
      refined_support <- if (is.null(g$support)) NULL else g$support[1L]
      notes <- c(notes, sprintf("%s preferred: the criterion is smallest at %s = 0", words$none, p))
    } else if (zero_ok) {
      notes <- c(notes, sprintf("%s preferred: the criterion keeps falling toward %s = 0 (%s there); the smallest value was reached next to it, at %s = %s",
                                words$none, p, .fmt(cv[1L]), p, .fmt(value)))
    } else {
      converged <- FALSE
      notes <- c(notes, sprintf("%s preferred: the criterion keeps falling toward %s = 0, where it is not finite; the smallest value reached, %s = %s, is returned",
                                words$none, p, p, .fmt(value)))
    }
  } else if (!is.null(r) && r$notconv != 0L) {
    converged <- FALSE
    notes <- c(notes, .limit_note(method, maxit))
  }
  if (best == n || .at_end(value, grid[n], tol)) {
    converged <- FALSE
    notes <- c(notes, sprintf("the minimum may lie above the largest candidate %s = %s: widen the range upward (a `grid` reaching higher, or a larger `upper`)",
                              p, .fmt(grid[n])))
  } else if (!zero_first && (best == 1L || .at_end(value, grid[1L], tol))) {
    converged <- FALSE
    notes <- c(notes, sprintf("the minimum may lie below the smallest candidate %s = %s: widen the range downward (a `grid` reaching lower, down to 0)",
                              p, .fmt(grid[1L])))
  }
  if (!is.null(refined_support) && refined_support < top_support)
    notes <- c(notes, sprintf("the criterion at %s = %s rests on %d curves, fewer than the %d of the grid's best-supported values",
                              p, .fmt(value), refined_support, top_support))
  .outcome_warning(words$fun, notes)
  list(value = value, cv = crit_value, converged = converged,
       niter = if (is.null(r)) 0L else r$niter,
       interval = if (is.null(r)) c(lower = grid[lo_i], upper = grid[hi_i]) else r$interval,
       bracket = c(lower = grid[lo_i], upper = grid[hi_i]),
       grid = .grid_table(grid, cv, g$support), minima = grid[minima], refined = grid[best],
       support = refined_support, notes = notes, mode = "grid")
}

# The library's search on the caller's interval, then the honest account.
.interval_search <- function(iv, crit, refine, range, tol, method, maxit, words,
                             support = NULL) {
  p <- words$parameter
  r <- refine(iv[1L], iv[2L])
  check <- .check_grid(iv, range)
  g <- crit(check)
  value <- r$value
  crit_value <- r$cv
  converged <- r$notconv == 0L
  notes <- character()
  near_zero <- iv[1L] == 0 && value <= 1e-3 * iv[2L]
  if (!is.finite(crit_value)) {
    converged <- FALSE
    notes <- c(notes, sprintf("the criterion is not finite at the returned %s = %s", p, .fmt(value)))
  }
  if (r$notconv != 0L && near_zero) {
    if (is.finite(g$cv[1L]) && (!is.finite(crit_value) || g$cv[1L] <= crit_value)) {
      value <- 0
      crit_value <- g$cv[1L]
      converged <- TRUE
      notes <- c(notes, sprintf("%s preferred: the criterion keeps falling toward %s = 0 and is smallest there",
                                words$none, p))
    } else {
      notes <- c(notes, sprintf("%s preferred: the criterion keeps falling toward %s = 0; the smallest value reached, %s = %s, is returned",
                                words$none, p, p, .fmt(value)))
    }
  } else if (r$notconv != 0L) {
    notes <- c(notes, .limit_note(method, maxit))
  }
  if (.at_end(value, iv[2L], tol)) {
    converged <- FALSE
    notes <- c(notes, sprintf("the result lies at the upper end of the interval (%s = %s): the minimum may lie above; widen it upward (a larger `upper`)",
                              p, .fmt(iv[2L])))
  } else if (iv[1L] > 0 && .at_end(value, iv[1L], tol)) {
    converged <- FALSE
    notes <- c(notes, sprintf("the result lies at the lower end of the interval (%s = %s): the minimum may lie below; widen it downward (a smaller `lower`, down to 0)",
                              p, .fmt(iv[1L])))
  }
  # A check value next to the result only restates it.
  lower_seen <- is.finite(g$cv) & (!is.finite(crit_value) | g$cv < crit_value * (1 - 1e-8)) &
    !vapply(check, .at_end, NA, x = value, tol = tol)
  if (!is.null(g$support) && any(is.finite(g$cv)))
    lower_seen <- lower_seen & g$support >= max(g$support[is.finite(g$cv)])
  if (any(lower_seen)) {
    j <- which(lower_seen)[which.min(g$cv[lower_seen])]
    converged <- FALSE
    notes <- c(notes, sprintf("the criterion is lower at %s = %s (%s) than at the result (%s): the search, on the linear scale of the interval, missed it; call without `lower` and `upper` for the grid search, or narrow the interval",
                              p, .fmt(check[j]), .fmt(g$cv[j]), .fmt(crit_value)))
  }
  chosen_support <- NULL
  if (!is.null(support)) {
    chosen_support <- support(value)
    top <- if (any(is.finite(g$cv))) max(g$support[is.finite(g$cv)]) else 0L
    if (chosen_support < top)
      notes <- c(notes, sprintf("the criterion at %s = %s rests on %d curves, fewer than the %d behind other values of the check grid",
                                p, .fmt(value), chosen_support, top))
  }
  .outcome_warning(words$fun, notes)
  list(value = value, cv = crit_value, converged = converged, niter = r$niter,
       interval = r$interval, bracket = iv, grid = .grid_table(check, g$cv, g$support),
       minima = check[.local_minima(g$cv)], refined = NA_real_, support = chosen_support,
       notes = notes, mode = "interval")
}

# What a search was asked to do: the candidates, or the interval. Exactly one
# of grid and (lower, upper) may be given; upper alone searches from 0.
.search_mode <- function(grid, lower, upper, call) {
  if (!is.null(grid)) {
    if (!is.null(lower) || !is.null(upper))
      .fail("grid", "NULL when `lower` or `upper` is given (one or the other)",
            .describe(grid), call)
    return(list(grid = .candidate_grid(grid, "grid", call)))
  }
  if (is.null(lower) && is.null(upper)) return(list())
  if (is.null(upper))
    .fail("upper", "given together with `lower`", "NULL", call)
  if (is.null(lower)) lower <- 0
  iv <- .interval(lower, upper, call)
  if (iv[1L] < 0) .fail("lower", "a number >= 0", format(iv[1L]), call)
  list(interval = iv)
}

# A search result. `fit` is the fit at the chosen value.
.search_result <- function(s, parameter, method, fit, family, extra = list()) {
  out <- list(parameter = parameter, value = s$value, cv = s$cv, niter = s$niter,
              converged = s$converged, interval = s$interval, method = method, fit = fit,
              family = family, df = if (is.null(fit)) NULL else fit$df, grid = s$grid,
              bracket = s$bracket, minima = s$minima, refined = s$refined, mode = s$mode,
              notes = s$notes)
  out[[parameter]] <- s$value
  structure(c(out, extra), class = "kalvorn_search")
}

# The lambda giving target degrees of freedom: dfun(lambda) decreases from
# its value at 0 toward the penalty's null-space dimension.
.lambda_for_df <- function(dfun, target, range) {
  f <- function(u) dfun(exp(u)) - target
  # Widened by two decades at a time, up to 40 each way, until the target
  # is bracketed.
  lo <- log(range[1L])
  hi <- log(range[2L])
  for (i in 1:20) {
    if (is.finite(f(lo)) && f(lo) > 0) break
    lo <- lo - log(100)
  }
  for (i in 1:20) {
    if (is.finite(f(hi)) && f(hi) < 0) break
    hi <- hi + log(100)
  }
  if (!(is.finite(f(lo)) && f(lo) > 0 && is.finite(f(hi)) && f(hi) < 0))
    stop(simpleError(sprintf("`df` = %s is not reached by any lambda whose fit can be computed",
                             format(target)), NULL))
  exp(stats::uniroot(f, c(lo, hi), tol = 1e-10)$root)
}
