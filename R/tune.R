# The one tuning engine: the choice of a tuning parameter (a smoothing
# parameter or a ridge) by minimizing a cross-validation criterion, the same
# way for every family, and the result classes of criteria, leave-out fits
# and searches with all their methods.
#
# - By default the criterion is evaluated on a log-spaced grid of candidates
#   (with 0 among them), a run of values at a time, then refined by the
#   library's own one-dimensional search between the grid neighbours of the
#   best candidate.
# - With an explicit interval, the library's search runs on that interval
#   exactly as it always ran, followed by a coarse check grid over the
#   interval that shows whether the search, which works on the linear scale,
#   missed a lower part of the criterion.
#
# Either way every doubtful outcome (an end of the range, a criterion that is
# not finite, an iteration limit, a criterion that keeps falling toward 0)
# becomes one warning that says what happened and what to change.

# ---- The family's tuning problem ----------------------------------------------
#
# A family describes itself to the engine by one object made by .tuning().
# Its fields, and the protocol of its functions:
#
#   fun        the exported function's name, for messages ("smooth_search")
#   family     the family in words ("linear smoother"), for print methods
#   parameter  the parameter's name ("lambda", "ridge")
#   none       what a value of 0 means ("no smoothing"), for the notes
#   range      the default range c(lower, upper), or NULL when there is none;
#              no_range() then signals the family's error for the default
#              search (an explicit grid or interval needs no range)
#   crit(values)
#              the criterion at a vector of values: list(cv = one value per
#              value, support = the number of curves behind each value, or
#              NULL when every value rests on all the data)
#   refine(lower, upper, unit)
#              one library search on [lower, upper], with the penalty
#              multiplied by unit (a power of 2, see .refine_in_unit; 1
#              unless rescale is TRUE): list(value, cv,
#              notconv (0 when it converged), niter (or NULL when the
#              routine does not count), interval = c(lower =, upper =) as the
#              search left it, fit = whatever the search computed at value
#              beside the criterion, or NULL)
#   support(value)
#              the number of curves behind the criterion at one value, or
#              NULL for a family whose criterion always rests on all curves
#   check(value, cv)
#              called once with the chosen value and its criterion, to warn
#              about what the family can tell (an overflow), or NULL
#   fit(value, refined)
#              the fit at the chosen value; refined is the refinement's
#              result when the chosen value is the one it found (so its
#              `fit` can be reused), otherwise NULL
#   method, maxit, tol
#              the refinement's search settings, from search_control()
#   rescale    whether refine() can run in another unit of the parameter
#   notes      what the family found about its data before the search (the
#              directions a basis has beyond what the data see), reported
#              with the search's own notes
#   remarks    what the family did before the search that the result states
#              (weights chosen first), without a warning
#   fit_check(fit)
#              the notes on the fit at the chosen value (an interpolating
#              fit), or NULL
#   upper_remark
#              for a criterion with a finite limit as the parameter grows
#              (a likelihood, whose model then reduces to a smaller one):
#              the remark that replaces the warning when the choice lies at
#              the grid's upper end, or NULL
#   loo        the leave-out path the criterion is computed by: "refit",
#              the library's refits; a faster exact path records its own
#              name here and in every result
#
# The engine calls crit() on the grid (or the check grid), refine() once,
# support() and check() as described, and fit() last; a field a family
# does not need is NULL. Results built from a tuning problem carry `loo`.
.tuning <- function(fun, family, parameter, none, range, crit, refine, fit, control,
                    support = NULL, check = NULL, no_range = NULL, loo = "refit",
                    rescale = FALSE, notes = character(), fit_check = NULL,
                    remarks = character(), upper_remark = NULL) {
  list(fun = fun, family = family, parameter = parameter, none = none, range = range,
       crit = crit, refine = refine, fit = fit, support = support, check = check,
       no_range = no_range, method = control$method, maxit = control$maxit,
       tol = control$tol, loo = loo, rescale = rescale, notes = notes, fit_check = fit_check,
       remarks = remarks, upper_remark = upper_remark)
}

#' Settings of a parameter search
#'
#' The options of the one-dimensional search that refines a smoothing
#' parameter or a ridge ([smooth_search()], [positive_search()],
#' [freg_search()]), in the way of [stats::nls.control()].
#'
#' @param method `"brent"` (golden section combined with parabolic
#'   interpolation) or `"golden"`; [freg_search()] has Brent's method only.
#' @param maxit iteration limit of the search (\eqn{\ge 0}).
#' @param tol relative tolerance of the search (\eqn{\ge 0}). The golden
#'   section stops when \eqn{\lambda \cdot tol > |b - a|}{lambda * tol > |b - a|}
#'   for the bracket \eqn{[a, b]}; Brent's method when the best point is within
#'   about \eqn{2 tol |\lambda|} of the middle of a bracket of about that width.
#' @return A list of class `"kalvorn_control"` with the checked settings.
#' @seealso [positive_control()] for the Newton fits of positive curves,
#'   [select_control()] for [freg_select()].
#' @examples
#' search_control(method = "golden", tol = 1e-6)
#' @export
search_control <- function(method = "brent", maxit = 50L, tol = 1e-4) {
  .search_control(method, maxit, tol, sys.call())
}

# The checked settings (the package's own callers take the defaults here).
.search_control <- function(method = "brent", maxit = 50L, tol = 1e-4, call = NULL) {
  structure(list(method = .choice(method, "method", call, c("brent", "golden")),
                 maxit = .maxit(maxit, "maxit", call), tol = .tol(tol, call)),
            class = c("kalvorn_search_control", "kalvorn_control"))
}

#' @export
print.kalvorn_control <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("%s\n", paste(sprintf("%s = %s", names(x), vapply(x, format, "")), collapse = ", ")))
  invisible(x)
}

# A control object given as such, as a list of its settings, or (the
# deprecated form) as loose arguments, merged over the control's defaults.
.control <- function(control, maker, arg, call, loose = list()) {
  name <- paste(deparse(substitute(maker)), collapse = "")
  # Each function takes the settings of its own kind only: another kind's
  # object has other names, and would fail later without saying why.
  kind <- paste0("kalvorn_", name)
  if (inherits(control, "kalvorn_control") && !inherits(control, kind)) {
    other <- sub("^kalvorn_", "", setdiff(class(control), "kalvorn_control")[1L])
    .fail(arg, sprintf("a list from %s()", name),
          sprintf("settings from %s(), which are for another kind of call; use %s() for `%s`",
                  other, name, arg), call)
  }
  if (inherits(control, "kalvorn_control") && !length(loose)) return(control)
  if (!is.list(control))
    .fail(arg, sprintf("a list from %s()", name), .describe(control), call)
  settings <- utils::modifyList(unclass(control), loose)
  unknown <- setdiff(names(settings), names(formals(maker)))
  if (length(unknown))
    .fail(arg, sprintf("settings of %s() (%s)", name,
                       paste(names(formals(maker)), collapse = ", ")),
          sprintf("a list with %s", paste0("`", unknown, "`", collapse = ", ")), call)
  # A setting's own error names it as an element of the control argument.
  tryCatch(do.call(maker, settings), error = function(e)
    stop(simpleError(sub("^`", paste0("`", arg, "$"), conditionMessage(e)), call)))
}

# ---- Default ranges and grids ------------------------------------------------------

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

# Eigenvalues of the cross-product matrix below this fraction of its largest
# belong to directions of the basis the data do not see (functions between
# or beyond the sampling points): an exactly singular cross-product leaves
# them at the rounding level, about 1e-16 of the largest.
.unseen_tol <- 1e-10

# Eigenvalues of the penalty relative to a symmetric positive semi-definite
# cross-product matrix S, on the directions the data see: list(d, unseen,
# blind). With S = V1 diag(s) V1' on its range and V2 the directions S
# does not see, a coefficient vector V1 a + V2 b fits the data by a alone,
# and the penalty chooses b to be as small as it can: what is left on a is
# the Schur complement P = R11 - R12 R22^+ R21 of the rotated penalty. d
# solves P v = d diag(s) v, so the degrees of freedom of any fit are
# sum_j 1 / (1 + lambda d_j) over the seen directions, and unseen ones
# neither stretch the range nor count as null space. unseen counts the
# directions S does not see; blind those of them the penalty does not
# reach either (no lambda then determines the fit). A full-rank S takes the
# Cholesky factor instead (the same d, computed as it always was).
.relative_eigen <- function(S, R) .blas_fixed({
  k <- nrow(S)
  if (!all(is.finite(S)) || !all(is.finite(R))) return(NULL)
  e <- eigen(S, symmetric = TRUE)
  top <- max(e$values, 0)
  if (!is.finite(top) || !(top > 0)) return(NULL)
  seen <- e$values > .unseen_tol * top
  if (all(seen)) {
    U <- tryCatch(chol(S), error = function(e) NULL)
    if (!is.null(U)) {
      Ui <- backsolve(U, diag(k))
      M <- crossprod(Ui, R %*% Ui)
      d <- eigen((M + t(M)) / 2, symmetric = TRUE, only.values = TRUE)$values
      return(list(d = d, unseen = 0L, blind = 0L))
    }
  }
  V1 <- e$vectors[, seen, drop = FALSE]
  V2 <- e$vectors[, !seen, drop = FALSE]
  P <- crossprod(V1, R %*% V1)
  blind <- 0L
  if (ncol(V2)) {
    R22 <- crossprod(V2, R %*% V2)
    f <- eigen((R22 + t(R22)) / 2, symmetric = TRUE)
    rtop <- max(abs(eigen((R + t(R)) / 2, symmetric = TRUE, only.values = TRUE)$values))
    reach <- f$values > .null_space_tol * rtop
    blind <- sum(!reach)
    if (any(reach)) {
      G <- crossprod(V1, R %*% V2) %*% f$vectors[, reach, drop = FALSE]
      P <- P - G %*% (t(G) / f$values[reach])
    }
  }
  w <- 1 / sqrt(e$values[seen])
  M <- P * outer(w, w)
  d <- eigen((M + t(M)) / 2, symmetric = TRUE, only.values = TRUE)$values
  list(d = d, unseen = ncol(V2), blind = blind)
})

# The default range of lambda from the relative eigenvalues (a result of
# .relative_eigen()); NULL when the penalty is zero on what the data see
# (lambda then changes nothing).
.shrinkage_range <- function(rel, scale) {
  d <- rel$d
  if (is.null(d) || !any(is.finite(d))) return(NULL)
  top <- max(d)
  if (!(top > 0)) return(NULL)
  pos <- d[d > .null_space_tol * top]
  c(.shrink_rough / (scale * top), .shrink_smooth / (scale * min(pos)))
}

# The penalty's null-space dimension on what the data see: the fewest
# degrees of freedom a fit can have.
.null_dim <- function(rel) {
  if (is.null(rel$d)) return(NA_integer_)
  sum(rel$d <= .null_space_tol * max(rel$d))
}

# The most degrees of freedom a fit can have: one per direction the data
# see (reached as lambda falls to 0).
.seen_dim <- function(rel) if (is.null(rel$d)) NA_integer_ else length(rel$d)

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

# The absolute part of the library's one-dimensional searches' tolerance,
# beside the relative part tol |x| (the minimizer's eps).
.search_abs_tol <- 2.220446154715841e-19

# The unit, a power of 2, in which the refinement on [lower, upper] runs:
# 1 while the absolute part of the tolerance is below a thousandth of the
# relative part across the bracket, else one near the bracket's upper end,
# so that a change of the time unit or of the penalty's scale (which moves
# lambda by any factor) cannot stop the search at its first step.
.search_unit <- function(lower, upper, tol) {
  ref <- if (lower > 0) lower else upper
  if (tol * ref >= 1e3 * .search_abs_tol) return(1)
  2^round(log2(upper))
}

# The family's refinement on [lower, upper] in the unit of .search_unit():
# the family scales its penalty by the unit and searches unit-free values,
# mapped back here. A power of 2 scales exactly, so value * penalty, the
# product every fit uses, is the same number in either unit. A family whose
# refinement cannot be rescaled (problem$rescale FALSE) runs in the unit 1.
.refine_in_unit <- function(problem, lower, upper) {
  unit <- if (isTRUE(problem$rescale)) .search_unit(lower, upper, problem$tol) else 1
  if (unit == 1) return(problem$refine(lower, upper, 1))
  r <- problem$refine(lower / unit, upper / unit, unit)
  r$value <- r$value * unit
  r$interval <- r$interval * unit
  r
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

# The grid table a result keeps.
.grid_table <- function(values, cv, support = NULL) {
  out <- data.frame(value = values, cv = cv)
  if (!is.null(support)) out$curves <- support
  out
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

# ---- The searches ------------------------------------------------------------------

# Runs the search a mode asks for, then the family's checks and fit, and
# builds the result.
.tune <- function(problem, mode, call, extra = list()) {
  if (is.null(mode$grid) && is.null(mode$interval)) {
    if (is.null(problem$range)) problem$no_range()
    mode$grid <- .default_grid(problem$range)
  }
  problem$refine <- .refine_progress(problem$refine, sprintf("%s: refining %s by %s", problem$fun,
                                     problem$parameter, .method_name(problem$method)), problem$maxit)
  s <- if (!is.null(mode$interval)) .interval_search(problem, mode$interval) else
    .grid_search(problem, mode$grid)
  s$notes <- c(problem$notes, s$notes)
  s$remarks <- c(problem$remarks, s$remarks)
  .outcome_warning(problem$fun, s$notes)
  if (!is.null(problem$check)) problem$check(s$value, s$cv)
  refined <- if (!is.null(s$refinement) && identical(s$refinement$value, s$value)) s$refinement
  fit <- problem$fit(s$value, refined)
  after <- if (!is.null(problem$fit_check) && !is.null(fit)) problem$fit_check(fit)
  if (length(after)) {
    s$converged <- FALSE
    s$notes <- c(s$notes, after)
    .outcome_warning(problem$fun, after)
  }
  value <- structure(list(s$value), names = problem$parameter)
  if (!is.null(problem$support)) extra$curves <- s$support
  new_kalvorn_search(problem, value, s$cv, s$converged, s[c("niter", "interval", "bracket", "grid",
                                                        "minima", "refined", "mode", "notes",
                                                        "remarks")],
                     fit, call, extra)
}

# The positive-curve criterion is a mean over the curves whose left-out fits
# all converged. A value stays comparable with the best-supported ones while
# no more than this fraction of their curves drop out of it: a handful of
# failed fits among many curves then neither moves the choice away from the
# criterion's minimum nor overturns the refinement; a value that loses more
# is not compared.
.support_slack <- 0.1

# The fewest curves a value may rest on to be compared with values resting
# on `top` curves.
.support_floor <- function(top) ceiling((1 - .support_slack) * top - 1e-9)

# The best candidate of a grid: among the values that rest on enough
# curves (.support_floor of the most).
.best_candidate <- function(cv, support) {
  ok <- is.finite(cv)
  top <- NULL
  eligible <- ok
  if (!is.null(support)) {
    top <- max(support[ok])
    eligible <- ok & support >= .support_floor(top)
  }
  list(best = which(eligible)[which.min(cv[eligible])], overall = which(ok)[which.min(cv[ok])],
       top = top)
}

# Grid then refinement. The outcome rules run in one sequence, each
# depending on the ones before (which value stands, then what is warned),
# so they stay together in one function.
.grid_search <- function(problem, grid) {
  p <- problem$parameter
  g <- problem$crit(grid)
  cv <- g$cv
  n <- length(grid)
  if (!any(is.finite(cv)))
    stop(simpleError(sprintf("%s: the criterion is not finite at any of the %d candidate values of %s (%s to %s); every fit is singular or failed",
                             problem$fun, n, p, .fmt(grid[1L]), .fmt(grid[n])), NULL))
  b <- .best_candidate(cv, g$support)
  best <- b$best
  top_support <- b$top
  notes <- character()
  # Normal outcomes the result states without a warning.
  remarks <- character()
  if (b$overall != best)
    notes <- c(notes, .note_smallest_fewer(p, cv[b$overall], grid[b$overall],
                                           g$support[b$overall], top_support, grid[best]))
  lo_i <- max(best - 1L, 1L)
  hi_i <- min(best + 1L, n)
  r <- if (lo_i < hi_i) .refine_in_unit(problem, grid[lo_i], grid[hi_i])
  value <- grid[best]
  crit_value <- cv[best]
  refined_support <- if (is.null(g$support)) NULL else g$support[best]
  converged <- TRUE
  if (!is.null(r) && is.finite(r$cv) && r$cv <= cv[best]) {
    s <- if (is.null(problem$support)) NULL else problem$support(r$value)
    if (is.null(s) || s >= .support_floor(top_support)) {
      value <- r$value
      crit_value <- r$cv
      refined_support <- s
    } else {
      converged <- FALSE
      notes <- c(notes, .note_refined_fewer(p, r$value, s, top_support, value))
    }
  }
  zero_first <- grid[1L] == 0
  toward_zero <- !is.null(r) && zero_first && lo_i == 1L && r$notconv != 0L &&
    r$value <= 1e-3 * grid[hi_i]
  if (zero_first && (best == 1L || toward_zero)) {
    zero_ok <- is.finite(cv[1L]) && (is.null(g$support) || g$support[1L] >= .support_floor(top_support))
    if (zero_ok && cv[1L] <= crit_value) {
      value <- 0
      crit_value <- cv[1L]
      refined_support <- if (is.null(g$support)) NULL else g$support[1L]
      remarks <- c(remarks, .note_toward_zero(problem$none, p, "smallest"))
    } else if (zero_ok) {
      remarks <- c(remarks, .note_toward_zero(problem$none, p, "falling", value, cv[1L]))
    } else {
      converged <- FALSE
      notes <- c(notes, .note_toward_zero(problem$none, p, "not finite", value))
    }
  } else if (!is.null(r) && r$notconv != 0L) {
    converged <- FALSE
    notes <- c(notes, .note_limit(problem$method, problem$maxit))
  }
  if ((best == n || .at_end(value, grid[n], problem$tol)) && !is.null(problem$upper_remark)) {
    remarks <- c(remarks, problem$upper_remark)
  } else if (best == n || .at_end(value, grid[n], problem$tol)) {
    converged <- FALSE
    notes <- c(notes, .note_at_end(p, "upper", grid[n], grid = TRUE))
  } else if (!zero_first && (best == 1L || .at_end(value, grid[1L], problem$tol))) {
    converged <- FALSE
    notes <- c(notes, .note_at_end(p, "lower", grid[1L], grid = TRUE))
  }
  if (!is.null(refined_support) && refined_support < top_support)
    remarks <- c(remarks, .note_chosen_fewer(p, value, refined_support, top_support, grid = TRUE))
  list(value = value, cv = crit_value, converged = converged,
       niter = if (is.null(r)) 0L else r$niter,
       interval = if (is.null(r)) c(lower = grid[lo_i], upper = grid[hi_i]) else r$interval,
       bracket = c(lower = grid[lo_i], upper = grid[hi_i]),
       grid = .grid_table(grid, cv, g$support), minima = grid[.local_minima(cv)],
       refined = grid[best], support = refined_support, notes = notes, remarks = remarks,
       mode = "grid", refinement = r)
}

# The library's search on the caller's interval, then the honest account.
.interval_search <- function(problem, iv) {
  p <- problem$parameter
  tol <- problem$tol
  r <- problem$refine(iv[1L], iv[2L], 1)
  check <- .check_grid(iv, problem$range)
  g <- problem$crit(check)
  value <- r$value
  crit_value <- r$cv
  converged <- r$notconv == 0L
  notes <- character()
  remarks <- character()
  near_zero <- iv[1L] == 0 && value <= 1e-3 * iv[2L]
  if (!is.finite(crit_value)) {
    converged <- FALSE
    notes <- c(notes, .note_not_finite_at(p, value))
  }
  if (r$notconv != 0L && near_zero) {
    if (is.finite(g$cv[1L]) && (!is.finite(crit_value) || g$cv[1L] <= crit_value)) {
      value <- 0
      crit_value <- g$cv[1L]
      converged <- TRUE
      remarks <- c(remarks, .note_toward_zero(problem$none, p, "smallest", interval = TRUE))
    } else {
      notes <- c(notes, .note_toward_zero(problem$none, p, "falling", value, interval = TRUE))
    }
  } else if (r$notconv != 0L) {
    notes <- c(notes, .note_limit(problem$method, problem$maxit))
  }
  if (.at_end(value, iv[2L], tol)) {
    converged <- FALSE
    notes <- c(notes, .note_at_end(p, "upper", iv[2L], grid = FALSE))
  } else if (iv[1L] > 0 && .at_end(value, iv[1L], tol)) {
    converged <- FALSE
    notes <- c(notes, .note_at_end(p, "lower", iv[1L], grid = FALSE))
  }
  # A check value next to the result only restates it.
  lower_seen <- is.finite(g$cv) & (!is.finite(crit_value) | g$cv < crit_value * (1 - 1e-8)) &
    !vapply(check, .at_end, NA, x = value, tol = tol)
  if (!is.null(g$support) && any(is.finite(g$cv)))
    lower_seen <- lower_seen & g$support >= .support_floor(max(g$support[is.finite(g$cv)]))
  if (any(lower_seen)) {
    j <- which(lower_seen)[which.min(g$cv[lower_seen])]
    converged <- FALSE
    notes <- c(notes, .note_missed_lower(p, check[j], g$cv[j], crit_value))
  }
  chosen_support <- NULL
  if (!is.null(problem$support)) {
    chosen_support <- problem$support(value)
    top <- if (any(is.finite(g$cv))) max(g$support[is.finite(g$cv)]) else 0L
    if (chosen_support < .support_floor(top))
      notes <- c(notes, .note_chosen_fewer(p, value, chosen_support, top, grid = FALSE))
    else if (chosen_support < top)
      remarks <- c(remarks, .note_chosen_fewer(p, value, chosen_support, top, grid = FALSE))
  }
  list(value = value, cv = crit_value, converged = converged, niter = r$niter,
       interval = r$interval, bracket = iv, grid = .grid_table(check, g$cv, g$support),
       minima = check[.local_minima(g$cv)], refined = NA_real_, support = chosen_support,
       notes = notes, remarks = remarks, mode = "interval", refinement = r)
}

# ---- Refinement of a criterion the package computes ---------------------------------

# The refinement for a criterion the library cannot search itself: the
# library's criterion summed over groups of curves on their own points, and
# the exact leave-one-out update criteria. The same one-dimensional search
# as the library's on [lower, upper], on the linear scale as the library's,
# run here over f, the summed criterion at one value. Brent's method is the
# classical golden section with parabolic interpolation (the minimizer of
# stats::optimize()), stopping when the best point lies within 2 tol |x| of
# the middle of a bracket of about that width; the golden section stops when
# tol |x| > |b - a|. Both count criterion calls in niter and stop at maxit
# iterations with notconv = 1. A value that is not finite counts as +Inf.
# Returns what a family's refine() returns.
.refine_sum <- function(f, lower, upper, control) {
  finite <- function(value) {
    cv <- f(value)
    .refine_step(value)
    ifelse(is.finite(cv), cv, Inf)
  }
  minimize <- if (control$method == "golden") .golden_min else .brent_min
  r <- minimize(function(x, units) finite(x), lower, upper, control$tol, control$maxit)
  list(value = r$x, cv = r$fx, notconv = r$notconv, niter = r$niter,
       interval = c(lower = r$a, upper = r$b))
}

# The golden-section ratio (3 - sqrt(5)) / 2: the fraction of a bracket
# between its end and the next trial point.
.golden_step <- (3 - sqrt(5)) / 2

# Brent's method on brackets [a_i, b_i] of several units at once (one
# lambda per curve; a single unit for a pooled criterion): the classical
# golden section with parabolic interpolation (the minimizer of
# stats::optimize()), each unit's steps exactly those of the scalar method.
# f(x, units) returns the criterion of units `units` at the values x, one
# each, so that every step is one evaluation of the units still refining. A
# unit stops when its best point lies within 2 tol |x| of the middle of a
# bracket of about that width (relative alone, floored away from 0 only, so
# that the result does not depend on the units of the parameter), or after
# maxit steps (notconv 1); niter counts its criterion calls. A value that is
# not finite counts as +Inf, and no parabola goes through it.
.brent_min <- function(f, a, b, tol, maxit) {
  eval <- function(x, units) {
    v <- f(x, units)
    v[!is.finite(v)] <- Inf
    v
  }
  U <- length(a)
  x <- w <- v <- a + .golden_step * (b - a)
  fx <- fw <- fv <- eval(x, seq_len(U))
  niter <- rep(1L, U)
  d <- e <- numeric(U)
  notconv <- rep(1L, U)
  live <- seq_len(U)
  for (it in seq_len(maxit)) {
    xm <- (a[live] + b[live]) / 2
    tol1 <- pmax(tol * abs(x[live]), .Machine$double.xmin)
    tol2 <- 2 * tol1
    done <- abs(x[live] - xm) <= tol2 - (b[live] - a[live]) / 2
    notconv[live[done]] <- 0L
    live <- live[!done]
    if (!length(live)) break
    xm <- xm[!done]
    tol1 <- tol1[!done]
    tol2 <- tol2[!done]
    L <- live
    xl <- x[L]
    # A parabola through x, w and v.
    r <- (xl - w[L]) * (fx[L] - fv[L])
    q <- (xl - v[L]) * (fx[L] - fw[L])
    p <- (xl - v[L]) * q - (xl - w[L]) * r
    q <- 2 * (q - r)
    p <- ifelse(q > 0, -p, p)
    q <- abs(q)
    ok <- abs(e[L]) > tol1 & is.finite(fx[L]) & is.finite(fw[L]) & is.finite(fv[L]) &
      is.finite(p) & is.finite(q) & abs(p) < abs(q * e[L] / 2) & p > q * (a[L] - xl) &
      p < q * (b[L] - xl)
    ok[is.na(ok)] <- FALSE
    dn <- d[L]
    en <- e[L]
    en[ok] <- d[L][ok]
    dn[ok] <- p[ok] / q[ok]
    u <- xl + dn
    near <- ok & (u - a[L] < tol2 | b[L] - u < tol2)
    dn[near] <- ifelse(xm[near] >= xl[near], tol1[near], -tol1[near])
    g <- !ok
    en[g] <- ifelse(xl[g] >= xm[g], a[L][g] - xl[g], b[L][g] - xl[g])
    dn[g] <- .golden_step * en[g]
    d[L] <- dn
    e[L] <- en
    u <- ifelse(abs(dn) >= tol1, xl + dn, xl + ifelse(dn > 0, tol1, -tol1))
    fu <- eval(u, L)
    niter[L] <- niter[L] + 1L
    # The bracket and the three best points.
    better <- fu <= fx[L]
    B <- L[better]
    uB <- u[better]
    up <- uB >= x[B]
    a[B[up]] <- x[B[up]]
    b[B[!up]] <- x[B[!up]]
    v[B] <- w[B]
    fv[B] <- fw[B]
    w[B] <- x[B]
    fw[B] <- fx[B]
    x[B] <- uB
    fx[B] <- fu[better]
    W <- L[!better]
    uW <- u[!better]
    fW <- fu[!better]
    below <- uW < x[W]
    a[W[below]] <- uW[below]
    b[W[!below]] <- uW[!below]
    second <- fW <= fw[W] | w[W] == x[W]
    third <- !second & (fW <= fv[W] | v[W] == x[W] | v[W] == w[W])
    W2 <- W[second]
    v[W2] <- w[W2]
    fv[W2] <- fw[W2]
    w[W2] <- uW[second]
    fw[W2] <- fW[second]
    W3 <- W[third]
    v[W3] <- uW[third]
    fv[W3] <- fW[third]
  }
  list(x = x, fx = fx, notconv = notconv, niter = niter, a = a, b = b)
}

# The golden section on brackets [a_i, b_i] of several units at once (one
# lambda per curve; a single unit for a pooled criterion). f(x, units)
# returns the criterion of units `units` at the values x, one each, so that
# every step is one evaluation of the units still refining. Each unit stops
# when tol |best| > |b - a|, or after maxit steps (notconv 1); niter counts
# its evaluations after the first pair. A value that is not finite counts as
# +Inf.
.golden_min <- function(f, a, b, tol, maxit) {
  eval <- function(x, units) {
    v <- f(x, units)
    v[!is.finite(v)] <- Inf
    v
  }
  all <- seq_along(a)
  x1 <- a + .golden_step * (b - a)
  x2 <- b - .golden_step * (b - a)
  f1 <- eval(x1, all)
  f2 <- eval(x2, all)
  niter <- integer(length(a))
  notconv <- rep(1L, length(a))
  live <- all
  for (it in seq_len(maxit)) {
    best <- ifelse(f1[live] <= f2[live], x1[live], x2[live])
    done <- tol * abs(best) > abs(b[live] - a[live])
    notconv[live[done]] <- 0L
    live <- live[!done]
    if (!length(live)) break
    left <- live[f1[live] <= f2[live]]
    right <- live[f1[live] > f2[live]]
    b[left] <- x2[left]
    x2[left] <- x1[left]
    f2[left] <- f1[left]
    x1[left] <- a[left] + .golden_step * (b[left] - a[left])
    a[right] <- x1[right]
    x1[right] <- x2[right]
    f1[right] <- f2[right]
    x2[right] <- b[right] - .golden_step * (b[right] - a[right])
    fv <- eval(c(x1[left], x2[right]), c(left, right))
    f1[left] <- fv[seq_along(left)]
    f2[right] <- fv[length(left) + seq_along(right)]
    niter[live] <- niter[live] + 1L
  }
  pick <- f1 <= f2
  list(x = ifelse(pick, x1, x2), fx = ifelse(pick, f1, f2), notconv = notconv, niter = niter,
       a = a, b = b)
}

# ---- Degrees of freedom and lambda ---------------------------------------------------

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

.lambda <- function(lambda, call) .scalar(lambda, "lambda", call, min = 0)

.no_range <- function(call) {
  .fail("penalty", "a penalty that is not zero on the data's span (lambda would change nothing)",
        "one whose relative eigenvalues are all zero", call)
}

# lambda from `lambda` or from `df` (exactly one of them). scales() gives
# the family's relative eigenvalues `d`, default `range`, the `lowest` and
# `highest` degrees of freedom and `lambda_for(target)`.
.lambda_or_df <- function(lambda, df, call, scales) {
  if (is.null(df)) {
    if (is.null(lambda)) .fail("lambda", "given (or `df`)", "neither", call)
    return(.lambda(lambda, call))
  }
  if (!is.null(lambda)) .fail("df", "NULL when `lambda` is given (one or the other)", .describe(df), call)
  # The type first: the scales may need compiled calls.
  .scalar(df, "df", call)
  s <- scales()
  if (is.null(s$range)) .no_range(call)
  highest <- if (is.finite(s$highest)) s$highest else length(s$d)
  target <- .df_target(df, call, s$lowest, highest)
  .outcome_warning(deparse(call[[1L]]), s$notes)
  if (target >= highest - 1e-10) {
    # lambda = 0 leaves the unseen directions undetermined.
    if (length(s$notes))
      .fail("df", sprintf("below %s, the directions the data see (their number is reached only at lambda = 0, where the fit is not determined)",
                          format(highest)), format(df), call)
    return(0)
  }
  s$lambda_for(target)
}

# The values of lambda of a criterion, given directly or as degrees of
# freedom, each converted as .lambda_or_df() converts one (the scales
# computed once, when the first is).
.lambdas_or_df <- function(lambda, df, call, scales) {
  if (is.null(df)) {
    if (is.null(lambda)) .fail("lambda", "given (or `df`)", "neither", call)
    lambda <- .vector(lambda, "lambda", call, min_len = 1L)
    if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
    return(lambda)
  }
  if (!is.null(lambda)) .fail("df", "NULL when `lambda` is given (one or the other)", .describe(df), call)
  df <- .vector(df, "df", call, min_len = 1L)
  s <- NULL
  once <- function() {
    if (is.null(s)) s <<- scales()
    s
  }
  vapply(df, function(v) .lambda_or_df(NULL, v, call, once), 0)
}

# ---- Criteria: class kalvorn_cv -------------------------------------------------------

# A criterion over values of one parameter. status, when the family's fits
# can fail, codes every fit behind the criterion as .status_labels does
# (0, 1 singular, 2 iteration limit); curves is the number of curves behind
# each value when that can be fewer than all.
new_kalvorn_cv <- function(parameter, values, cv, family, call, status = NULL, curves = NULL,
                           loo = "refit", ...) {
  structure(list(parameter = parameter, values = values, cv = cv, family = family,
                 status = status, curves = curves, loo = loo, call = call, ...),
            class = "kalvorn_cv")
}

#' @export
print.kalvorn_cv <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("Cross-validation criterion of the %s over %d value%s of %s\n", x$family,
              length(x$values), if (length(x$values) == 1L) "" else "s", x$parameter))
  cv <- as.matrix(x$cv)
  df <- data.frame(x$values, cv, check.names = FALSE)
  names(df) <- c(x$parameter, if (ncol(cv) == 1L) "cv" else paste0("cv[set ", seq_len(ncol(cv)), "]"))
  if (!is.null(x$loo_error)) df$loo_error <- x$loo_error
  if (!is.null(x$df)) df <- cbind(df[1L], df = x$df, df[-1L])
  if (!is.null(x$curves)) {
    curves <- as.matrix(x$curves)
    names_c <- if (ncol(curves) == 1L) "curves" else paste0("curves[set ", seq_len(ncol(curves)), "]")
    df[names_c] <- curves
  }
  print(df, row.names = FALSE, digits = 6)
  if (!is.null(x$loo_error))
    cat("cv: the criterion (prediction error plus the ridge's share); loo_error: the pure leave-one-out prediction error\n")
  if (!is.null(x$loo)) cat(sprintf("criterion: %s\n", .loo_text(x)))
  best <- which.min(cv[, 1L])
  if (length(best))
    cat(sprintf("smallest: %s = %s\n", x$parameter, format(x$values[best], digits = 6)))
  invisible(x)
}

# ---- Drawing a criterion ------------------------------------------------------------

# The default axes of a criterion plot: lambda and the ridge on a log axis;
# a positive-curve criterion, which falls by orders of magnitude from small
# lambda, on a log y axis as well.
# By default a positive-curve criterion, and any criterion whose finite
# positive values span more than .criterion_span (a nearly interpolating
# fit at lambda = 0 can lie orders of magnitude above the valley), is drawn
# on a log axis too, so that its valley shows.
.criterion_span <- 100
.criterion_log <- function(log, family, call, cv = NULL) {
  if (!is.null(log)) return(.log_axes(log, call))
  v <- cv[is.finite(cv) & cv > 0]
  wide <- length(v) > 1L && max(v) > .criterion_span * min(v)
  if (identical(family, "positive-curve smoother") || wide) "xy" else "x"
}

# Where a candidate 0 is drawn on a log axis: one grid step (the ratio of the
# two smallest positive values, at least a decade) left of the smallest
# positive value, beyond a break in the axis.
.zero_position <- function(values) {
  pos <- sort(unique(values[values > 0]))
  if (!length(pos)) return(1)
  step <- if (length(pos) > 1L) max(pos[2L] / pos[1L], 10) else 10
  pos[1L] / step
}

# Axis labels for tick values, each formatted alone: plain digits from 1e-4
# to 1e6, powers of ten beyond. Formatted together, as R's own axis does, a
# log axis's 50 and 100000 would both come out as powers of ten.
.tick_labels <- function(v) {
  vapply(v, function(x) format(x, digits = 6, trim = TRUE,
                               scientific = x != 0 && (abs(x) >= 1e6 || abs(x) < 1e-4)), "")
}

# The criterion's axis (left) of a plot drawn with yaxt = "n".
.criterion_axis <- function() {
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = .tick_labels(at))
}

# Draws the criterion (a matrix, one column per candidate set) against the
# values, with the title, labels and the 0 placed visibly at the left edge
# of a log axis; returns what the legend needs and a function that maps a
# value to its position on the x axis.
.draw_criterion <- function(values, cv, parameter, main, log, pch = 16, col = NULL, ...) {
  cv <- as.matrix(cv)
  logx <- grepl("x", log, fixed = TRUE)
  logy <- grepl("y", log, fixed = TRUE)
  zero <- logx && any(values == 0 & is.finite(cv[, 1L]))
  z0 <- if (zero) .zero_position(values) else NA_real_
  at <- function(v) ifelse(v == 0 & logx, z0, v)
  x <- at(values)
  keep <- (!logx | x > 0)
  y <- cv
  # A criterion with values <= 0 (a restricted likelihood) has no log axis.
  if (logy && any(is.finite(y) & y <= 0)) {
    logy <- FALSE
    log <- sub("y", "", log, fixed = TRUE)
  }
  y[!is.finite(y) | (logy & y <= 0)] <- NA
  # Values far above the smallest (three decades on a log axis, twenty times
  # the spread of the lower half on a linear one) are drawn at that height,
  # marked, so that the valley stays visible.
  fin <- y[keep, ][is.finite(y[keep, ])]
  clipped <- matrix(FALSE, nrow(y), ncol(y))
  if (length(fin) > 2L) {
    lo <- min(fin)
    cap <- if (logy) lo * 1e3 else lo + 20 * (stats::median(fin) - lo)
    if (cap > lo) {
      clipped <- is.finite(y) & y > cap
      y[clipped] <- cap
    }
  }
  if (is.null(col)) col <- if (ncol(cv) == 1L) "grey30" else seq_len(ncol(cv))
  labels <- list(xlab = sprintf("%s%s", parameter, if (logx) " (log scale)" else ""),
                 ylab = sprintf("cross-validation criterion%s", if (logy) " (log scale)" else ""),
                 main = main, log = log, xaxt = if (zero) "n" else "s", yaxt = "n", cex = 0.8)
  # Headroom above the curve for the legend.
  yr <- range(y[keep, ], na.rm = TRUE)
  if (all(is.finite(yr))) {
    labels$ylim <- if (logy) yr * c(1, (yr[2L] / yr[1L])^0.35) else yr + c(0, 0.35 * diff(yr))
  }
  # One curve is drawn point by point (its symbols may differ), several by
  # matplot (one colour each). A candidate 0 is not joined to the rest.
  join <- keep & !(zero & values == 0)
  y0 <- y
  y0[!join, ] <- NA
  if (ncol(cv) == 1L) {
    do.call(graphics::plot, c(list(x[keep], y0[keep, 1L], type = "b", pch = pch, col = col), labels,
                              list(...)))
  } else {
    do.call(graphics::matplot, c(list(x[keep], y0[keep, , drop = FALSE], type = "b", lty = 1,
                                      pch = pch, col = col), labels, list(...)))
  }
  .criterion_axis()
  if (zero) {
    pos <- min(values[values > 0])
    brk <- sqrt(z0 * pos)
    # The break: a wide light band, and the axis's own ticks only right of it.
    graphics::abline(v = brk, col = "grey88", lwd = 8)
    ticks <- graphics::axTicks(1)
    graphics::axis(1, at = ticks[ticks > brk])
    graphics::axis(1, at = z0, labels = "0", font = 2)
    i0 <- which(values == 0)
    graphics::points(rep(z0, length(i0) * ncol(cv)), y[i0, ], pch = 15, col = rep(col, each = length(i0)),
                     cex = 1.1)
  }
  # The legend goes to the upper corner with fewer points under it.
  u <- graphics::par("usr")
  px <- if (logx) log10(pmax(x, .Machine$double.xmin)) else x
  py <- if (logy) log10(y[, 1L]) else y[, 1L]
  high <- is.finite(py) & py > u[3L] + 0.6 * (u[4L] - u[3L])
  crowd <- function(side) sum(high & (if (side == "left") px < u[1L] + 0.4 * (u[2L] - u[1L])
                                      else px > u[2L] - 0.4 * (u[2L] - u[1L])), na.rm = TRUE)
  where <- if (crowd("left") <= crowd("right")) "topleft" else "topright"
  if (any(clipped))
    graphics::points(x[row(y)[clipped]], y[clipped], pch = 2, cex = 1.2,
                     col = rep(col, each = nrow(y))[clipped])
  list(at = at, zero = zero, col = col, where = where, clipped = any(clipped))
}

#' Summary of a cross-validation criterion
#'
#' @param object a criterion of class `"kalvorn_cv"`.
#' @param x a summary of class `"summary.kalvorn_cv"`.
#' @param ... refused.
#' @return `summary()`: an object of class `"summary.kalvorn_cv"` with the
#'   `family`, the `parameter`, the `table` of values and criteria (and the
#'   curves behind each, for positive curves), per candidate set (column) the
#'   smallest value `best` and its criterion, the grid's local `minima`, the
#'   number of values whose criterion is not finite and whether the smallest
#'   lies at an end of the values (`at_end`: the minimum may lie beyond).
#'   Its print method shows them.
#' @seealso [smooth_cv()], [positive_cv()], [freg_cv()], [plot.kalvorn_cv()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' summary(smooth_cv(sin(2 * pi * t) + rnorm(30, sd = 0.1), eval_basis(b, t),
#'                   basis_penalty(b), 10^seq(-7, -2, by = 0.5)))
#' @export
summary.kalvorn_cv <- function(object, ...) {
  .unused(list(...), sys.call())
  cv <- as.matrix(object$cv)
  best <- apply(cv, 2L, function(v) if (any(is.finite(v))) which.min(replace(v, !is.finite(v), Inf)) else NA_integer_)
  sets <- if (ncol(cv) == 1L) "" else paste0("set ", seq_len(ncol(cv)))
  tab <- data.frame(object$values, cv, check.names = FALSE)
  names(tab) <- c(object$parameter, if (ncol(cv) == 1L) "cv" else paste0("cv[", sets, "]"))
  if (!is.null(object$curves)) {
    curves <- as.matrix(object$curves)
    tab[if (ncol(curves) == 1L) "curves" else paste0("curves[", sets, "]")] <- curves
  }
  structure(list(family = object$family, parameter = object$parameter, table = tab,
                 best = data.frame(set = seq_len(ncol(cv)), value = object$values[best],
                                   cv = cv[cbind(best, seq_len(ncol(cv)))]),
                 minima = lapply(seq_len(ncol(cv)), function(j) object$values[.local_minima(cv[, j])]),
                 nonfinite = colSums(!is.finite(cv)),
                 at_end = !is.na(best) & (best == 1L | best == nrow(cv))),
            class = "summary.kalvorn_cv")
}

#' @rdname summary.kalvorn_cv
#' @export
print.summary.kalvorn_cv <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("Cross-validation criterion of the %s over %d values of %s (%s to %s)\n", x$family,
              nrow(x$table), x$parameter, format(min(x$table[[1L]]), digits = 4),
              format(max(x$table[[1L]]), digits = 4)))
  print(x$table, row.names = FALSE, digits = 6)
  for (j in seq_len(nrow(x$best))) {
    set <- if (nrow(x$best) > 1L) sprintf(" (set %d)", j) else ""
    cat(sprintf("smallest%s: %s = %s, criterion %s%s\n", set, x$parameter,
                format(x$best$value[j], digits = 6), format(x$best$cv[j], digits = 6),
                if (x$at_end[j]) " -- at an end of the values: the minimum may lie beyond" else ""))
    if (length(x$minima[[j]]) > 1L)
      cat(sprintf("  %d local minima, at %s\n", length(x$minima[[j]]),
                  paste(format(x$minima[[j]], digits = 4), collapse = ", ")))
    if (x$nonfinite[j] > 0L)
      cat(sprintf("  %d value%s not finite\n", x$nonfinite[j], if (x$nonfinite[j] > 1L) "s" else ""))
  }
  invisible(x)
}

#' Plot a cross-validation curve
#'
#' Draws the criterion against the parameter, on a log axis by default, with
#' a candidate 0 drawn at the left edge beyond a break in the axis (labelled
#' 0), the smallest value of each curve marked (a red dashed line and point,
#' named in the title and the legend), a title and a legend. Several
#' candidate bases ([positive_cv()] with lists) get one colour each.
#'
#' @param x a criterion of class `"kalvorn_cv"`.
#' @param log which axes to draw on a log scale (as for [plot.default()]);
#'   by default `"x"`, and `"xy"` for positive curves and for any criterion
#'   whose values span more than a factor of 100 (a nearly interpolating fit
#'   at \eqn{\lambda = 0} can lie orders of magnitude above the valley).
#' @param main the title (default: what is plotted).
#' @param ... further graphical parameters.
#' @return `x`, invisibly.
#' @seealso [smooth_cv()], [positive_cv()], [freg_cv()], [plot.kalvorn_search()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' b <- bspline(seq(0, 1, by = 0.1))
#' cv <- smooth_cv(sin(2 * pi * t) + rnorm(30, sd = 0.1), eval_basis(b, t),
#'                 basis_penalty(b), c(0, 10^seq(-7, -2, by = 0.5)))
#' plot(cv)
#' @export
plot.kalvorn_cv <- function(x, log = NULL, main = NULL, ...) {
  call <- sys.call()
  .label(main, "main", call)
  log <- .criterion_log(log, x$family, call, x$cv)
  cv <- as.matrix(x$cv)
  best <- apply(cv, 2L, function(v) if (any(is.finite(v))) which.min(replace(v, !is.finite(v), Inf)) else NA)
  ok <- !is.na(best)
  # Several candidate bases get one qualitative colour each, as groups do.
  col <- if (ncol(cv) > 1L) .plot_palette(ncol(cv), "qualitative")
  if (is.null(main))
    main <- sprintf("Criterion of the %s%s", x$family,
                    if (ncol(cv) == 1L && ok[1L]) sprintf(": smallest at %s = %s", x$parameter,
                                                          format(x$values[best[1L]], digits = 3)) else "")
  d <- .draw_criterion(x$values, cv, x$parameter, main, log, col = col, ...)
  # The smallest value of each curve: a dashed line through it and its point.
  .mark_chosen(d$at(x$values[best[ok]]), cv[cbind(best[ok], which(ok))])
  sets <- if (ncol(cv) > 1L) paste("basis", seq_len(ncol(cv))) else "criterion"
  smallest <- if (ncol(cv) == 1L && ok[1L]) .chosen_text(x$parameter, x$values[best[1L]],
                                                          x$df[best[1L]])
  smallest <- if (is.null(smallest)) "smallest" else sub("^chosen", "smallest", smallest)
  graphics::legend(d$where, bty = "n", cex = 0.85,
                   legend = c(sets, smallest, if (d$zero) sprintf("%s = 0 (left of the break)", x$parameter),
                              if (d$clipped) "above the axis (clipped)"),
                   col = c(d$col, "firebrick", if (d$zero) "grey30", if (d$clipped) "grey30"),
                   pch = c(rep(16, length(sets)), 21, if (d$zero) 15, if (d$clipped) 2),
                   pt.bg = c(rep(NA, length(sets)), "firebrick", if (d$zero) NA, if (d$clipped) NA),
                   lty = c(rep(1, length(sets)), 2, if (d$zero) NA, if (d$clipped) NA))
  invisible(x)
}

# ---- Leave-out fits: class kalvorn_loo ------------------------------------------------

# One leave-out fit of any family: the coefficients of the fit without the
# left-out item (NULL where the library does not return them), the
# predictions `yhat` at the item, its squared prediction error `error` per
# curve (for the regression, the residual product the criterion sums),
# `status` in the one coding, and `left_out`.
new_kalvorn_loo <- function(coef, yhat, error, status, left_out, family, call, loo = "refit", ...) {
  structure(list(coef = coef, yhat = yhat, error = error, status = status,
                 left_out = left_out, family = family, loo = loo, call = call, ...),
            class = "kalvorn_loo")
}

#' @export
print.kalvorn_loo <- function(x, ...) {
  .unused(list(...), sys.call())
  cat(sprintf("Leave-out fit of the %s without %s\n", x$family, x$left_out_text %||%
                sprintf("item %d", x$left_out)))
  if (is.null(x$loo_error)) {
    cat(sprintf("  prediction error %s; %s\n", format(sum(x$error), digits = 6),
                .status_text(x$status)))
  } else {
    cat(sprintf("  criterion term %s (prediction error plus the ridge's share); pure prediction error %s; %s\n",
                format(sum(x$error), digits = 6), format(sum(x$loo_error), digits = 6),
                .status_text(x$status)))
  }
  invisible(x)
}

.status_text <- function(status) {
  tab <- table(factor(status, levels = 0:2, labels = c("computed", "singular", "iteration limit")))
  paste(sprintf("%d %s", tab, names(tab)), collapse = ", ")
}

#' @export
coef.kalvorn_loo <- function(object, ...) {
  .unused(list(...), sys.call())
  object$coef
}

# ---- Searches: class kalvorn_search ---------------------------------------------------

# A search result. value is a named list of the chosen values (one entry
# for a one-parameter search: lambda or ridge), each stored once under its
# name; search holds the search's own record (niter, interval, bracket,
# grid, minima, refined, mode, notes); fit is the fit at the chosen values,
# or NULL when none was wanted. subclass, when given, is prepended to the
# class for a search whose record needs its own print and plot methods.
#
# A search with its fit is that fit with the search's record beside its
# fields, of class c(subclass, "kalvorn_search", class(fit)): every method of
# the fit applies to it as it is, and print(), summary(), plot() and update()
# are the search's. A name both carry is stored once, as the fit has it: the
# chosen values are the fit's lambda, ridge, lamphi and lam, the degrees of
# freedom `df` the fit's (of one value per curve with lambda per curve), and
# `call` is the search's call, the one update() reruns. A search without its
# fit is the record alone, of class c(subclass, "kalvorn_search").
new_kalvorn_search <- function(problem, value, cv, converged, search, fit, call, extra = list(),
                               subclass = NULL) {
  record <- c(list(parameter = names(value)), value,
              list(cv = cv, converged = converged),
              search, list(method = problem$method, family = problem$family, loo = problem$loo,
                           call = call), extra)
  if (is.null(fit)) return(structure(record, class = c(subclass, "kalvorn_search")))
  fit$call <- call
  structure(c(unclass(fit), record[!names(record) %in% names(fit)]),
            class = c(subclass, "kalvorn_search", class(fit)))
}

# Whether a search result carries its fit.
.has_fit <- function(object) !identical(utils::tail(class(object), 1L), "kalvorn_search")

# The search as its fit alone, for the fit's own print, summary and plot
# methods (the search's record stays among its fields, which those methods
# do not read).
.search_fit <- function(object) {
  if (!.has_fit(object))
    stop(simpleError("`object` must be a search result that holds its fit; got one run with fit = FALSE", NULL))
  cl <- class(object)
  structure(object, class = cl[-seq_len(match("kalvorn_search", cl))])
}

# The path a criterion was computed by, in words, for the print methods.
.loo_text <- function(x) {
  if (identical(x$criterion, "gcv"))
    return("generalized cross-validation (the full fits' leverages)")
  # The positive family's REML (its path is named "reml"), before the
  # linear smoother's exact one.
  if (identical(x$loo, "reml")) return("REML by the Laplace approximation at each lambda's fit")
  if (identical(x$criterion, "reml"))
    return("REML: -2 restricted log-likelihood of the mixed-model form, up to a constant")
  if (identical(x$criterion, "ml"))
    return("ML: -2 marginal log-likelihood of the mixed-model form, up to a constant")
  if (identical(x$loo, "approx")) {
    guarded <- x$guarded %||% x$guard$guarded
    return(sprintf("approximate leave-one-out, one Newton step from each lambda's fit%s",
                   if (is.null(guarded) || all(guarded == 0L)) "" else
                     sprintf("; the guard refitted %d to %d points per value", min(guarded),
                             max(guarded))))
  }
  if (!identical(x$loo, "update")) return("leave-one-out by the library's refits")
  r <- x$recomputed
  sprintf("leave-one-out by the exact update identities%s",
          if (is.null(r) || all(r == 0L)) "" else
            sprintf("; the guard recomputed %s with the library's left-out fit",
                    if (length(r) == 1L) .plural(r, x$unit %||% "point")
                    else sprintf("%d to %d %ss per value", min(r), max(r), x$unit %||% "point")))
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

# The plot methods of a selection draw its criterion, or the plot of the fit
# at the chosen value: which = "fit" its default plot, and for a regression
# "surface", "intercept" or "curves". Draws that fit and gives NULL, or
# gives the checked log axes for the criterion plot.
.plot_fit_or_axes <- function(x, which, log, call, ...) {
  which <- .choice(which, "which", call, c("criterion", "fit", "surface", "intercept", "curves"))
  log <- .criterion_log(log, x$family, call, x$grid$cv)
  if (which == "criterion") {
    # The fit plot's own arguments would reach the graphics as unknown
    # parameters: say where they belong.
    fit_args <- intersect(names(list(...)), c("curves", "groups", "band", "level", "x_at", "predictor"))
    if (length(fit_args))
      .fail(fit_args[1L], sprintf("given with which = \"fit\" (it is an argument of the fit's plot; plot(x) draws the criterion): plot(x, which = \"fit\", %s = ...)",
                                  fit_args[1L]), "which = \"criterion\"", call)
    return(log)
  }
  fit <- .search_fit(x)
  if (which == "fit") graphics::plot(fit, ...)
  else if (inherits(fit, "kalvorn_freg")) graphics::plot(fit, which = which, ...)
  else .fail("which", "\"criterion\" or \"fit\" for a smooth", .describe(which), call)
  NULL
}

.method_name <- function(method) {
  switch(method, golden = "golden-section search", brent = "Brent's method",
         `L-BFGS-B` = "L-BFGS-B", method)
}

#' @export
print.kalvorn_search <- function(x, ...) {
  .unused(list(...), sys.call())
  grid_mode <- identical(x$mode, "grid")
  p <- x$parameter
  cat(sprintf("Choice of %s for the %s by %s%s\n", p, x$family,
              if (grid_mode) "a grid, then " else "", .method_name(x$method)))
  cat(sprintf("  %s = %s", p, format(x[[p]], digits = 8)))
  if (!is.null(x$cv) && !is.na(x$cv)) cat(sprintf(", criterion = %s", format(x$cv, digits = 8)))
  if (!is.null(x$loo_error))
    cat(sprintf(" (pure leave-one-out prediction error %s)", format(x$loo_error, digits = 8)))
  if (!is.null(x$df)) cat(sprintf(", degrees of freedom %s", .df_text(x$df)))
  cat("\n")
  if (!is.null(.model_of(x))) cat(sprintf("  %s; basis: %s; penalty: %s\n", .formula_text(x), .basis_text(x)[["basis"]], .basis_text(x)[["penalty"]]))
  if (!is.null(x$loo)) cat(sprintf("  criterion: %s\n", .loo_text(x)))
  status <- if (x$converged) "converged" else if (length(x$notes)) "NOT converged (see the notes)"
            else "NOT converged (iteration limit)"
  cat(sprintf("  %s%s; final interval [%s, %s]\n", status,
              if (is.null(x$niter)) "" else sprintf(" after %d iterations", x$niter),
              format(x$interval[1L], digits = 6), format(x$interval[2L], digits = 6)))
  g <- x$grid
  cat(sprintf("  %s %d values from %s to %s", if (grid_mode) "grid:" else "check grid:",
              nrow(g), format(min(g$value), digits = 4), format(max(g$value), digits = 4)))
  if (grid_mode) cat(sprintf("; refined between %s and %s", format(x$bracket[1L], digits = 4),
                             format(x$bracket[2L], digits = 4)))
  cat("\n")
  if (!is.null(g$curves) && length(g$curves))
    cat(sprintf("  curves behind the grid's values: %s\n",
                if (min(g$curves) == max(g$curves)) sprintf("%d at every value", max(g$curves)) else
                  sprintf("%d to %d", min(g$curves), max(g$curves))))
  if (length(x$unfitted))
    cat(sprintf("  fits failed (value not compared) at %s = %s\n", p,
                paste(names(x$unfitted), collapse = ", ")))
  if (length(x$minima) > 1L)
    cat(sprintf("  the grid criterion has %d local minima, at %s = %s%s\n", length(x$minima),
                p, paste(vapply(x$minima, format, "", digits = 4), collapse = ", "),
                if (grid_mode) sprintf("; the one at %s was refined", format(x$refined, digits = 4))
                else ""))
  for (n in x$remarks) cat(sprintf("  %s\n", n))
  for (n in x$notes) cat(sprintf("  note: %s\n", n))
  invisible(x)
}

#' @rdname summary.kalvorn_smooth
#' @export
summary.kalvorn_search <- function(object, ...) {
  .unused(list(...), sys.call())
  structure(list(search = object, fit = if (.has_fit(object)) summary(.search_fit(object))),
            class = "summary.kalvorn_search")
}

#' @rdname summary.kalvorn_smooth
#' @export
print.summary.kalvorn_search <- function(x, grid = FALSE, ...) {
  call <- sys.call()
  .unused(list(...), call)
  grid <- .flag(grid, "grid", call)
  s <- x$search
  if (inherits(x$fit, "summary.kalvorn_smooth")) {
    cat(.summary_lines(x$fit), sep = "\n")
    crit <- if (length(s$cv) == 1L) format(s$cv, digits = 6) else
      sprintf("%s summed over the curves", format(sum(s$cv), digits = 6))
    cat(sprintf("Criterion: %s = %s at the chosen %s, by %s%s (%s)\n",
                switch(s$criterion %||% "loo", gcv = "GCV", reml = "REML", ml = "ML", "leave-one-out"),
                crit, s$parameter,
                if (identical(s$mode, "grid")) "a grid, then " else "", .method_name(s$method),
                if (all(s$converged)) "converged" else "NOT converged"))
    for (n in s$notes) cat(sprintf("  note: %s\n", n))
    if (NROW(x$fit$failed)) {
      cat("Failed Newton fits:\n")
      print(x$fit$failed, row.names = FALSE)
    }
  } else {
    print(s)
    if (!is.null(x$fit)) {
      cat("Fit at the chosen value:\n")
      print(x$fit)
    }
  }
  g <- s$grid
  if (!grid) {
    cat(sprintf("(the criterion at the %d grid values: print(summary(x), grid = TRUE) or tidy(x, what = \"criterion\"))\n",
                nrow(g)))
    return(invisible(x))
  }
  cat(sprintf("%s:\n", if (inherits(s, "kalvorn_fregselect")) "Criterion along the path"
                       else "Criterion on the grid"))
  if (!inherits(s, "kalvorn_fregselect")) names(g)[1L] <- s$parameter
  print(g, row.names = FALSE, digits = 6)
  bad <- if (!is.null(g$cv)) which(!is.finite(g$cv)) else integer(0)
  if (length(bad))
    cat(sprintf("Not finite at %s = %s: the left-out fits there have no determined solution (at %s = 0 the basis is fitted unpenalized, and with more basis functions than a curve's points, or points a left-out fit cannot do without, the system is singular) or, for positive curves, none converged; those values are not candidates.\n",
                s$parameter, paste(format(g[[1L]][bad], digits = 4), collapse = ", "), s$parameter))
  invisible(x)
}

# ---- update(): refits and reruns --------------------------------------------------
#
# A fit or a search is remade from its call, as for any model, with the
# arguments named in update() changed. A search's call asks for the search:
# changing any of its arguments reruns it. Naming an argument that only the
# family's fit takes (lambda or df for the smoothers, ridge for freg_search())
# asks for the fit there instead, made from the search's data: the search's
# call becomes the fit's, keeping the arguments the fit function takes. For
# the smoothers, lambda and df say the same thing two ways, so giving one
# drops the other from the call.

# The fit function of each search function.
.fit_of_search <- c(smooth_search = "smooth_fit", positive_search = "positive_fit",
                    freg_search = "freg_fit", freg_select = "freg_fit")
# Arguments that choose the same thing in two ways: one given drops the other.
.same_choice <- list(c("lambda", "df"))

# The exported function a call calls, by name ("smooth_search" also for
# kalvorn::smooth_search), or NULL when the call names none of the package's.
.called_function <- function(call) {
  head <- call[[1L]]
  if (is.call(head) && as.character(head[[1L]]) %in% c("::", ":::")) head <- head[[3L]]
  if (!is.name(head)) return(NULL)
  name <- as.character(head)
  if (!name %in% c(names(.fit_of_search), .fit_of_search)) return(NULL)
  name
}

# The call update() evaluates: the object's call, its arguments named, with
# `changes` (a named list of expressions; NULL removes an argument) put in,
# calling the fit function instead of the search when a change names an
# argument only the fit takes.
.update_call <- function(object, changes, call) {
  old <- object$call
  name <- if (is.call(old)) .called_function(old)
  if (is.null(name))
    stop(simpleError("`object` must be a fit or search made by one of kalvorn's functions (its `call` names none)", call))
  if (length(changes) && (is.null(names(changes)) || any(!nzchar(names(changes)))))
    .fail("...", "named arguments (the arguments to change)", "an unnamed one", call)
  fun <- get(name, mode = "function")
  new <- as.list(match.call(fun, old))
  to_fit <- setdiff(names(changes), names(formals(fun)))
  if (length(to_fit) && name %in% names(.fit_of_search)) {
    search <- name
    name <- .fit_of_search[[search]]
    taken <- names(formals(get(name, mode = "function")))
    neither <- setdiff(to_fit, taken)
    if (length(neither))
      .fail(neither[1L], sprintf("an argument of %s() or of %s()", search, name), "one neither takes", call)
    only <- setdiff(names(changes), taken)
    if (length(only))
      .fail(only[1L], sprintf("an argument of %s() when `%s` is given (it asks for the fit there; the search is rerun when every argument changed is the search's)",
                              name, to_fit[1L]), sprintf("an argument of %s() only", search), call)
    head <- new[[1L]]
    new[[1L]] <- if (is.call(head)) { head[[3L]] <- as.name(name); head } else as.name(name)
    new <- new[c(TRUE, names(new)[-1L] %in% taken)]
    # The regression's fit starts from the values the search chose (the
    # arguments changed replace them): a weight the search chose is in no
    # argument of its call.
    if ("tuning" %in% taken)
      new$tuning <- unclass(object)[intersect(c("lamphi", "lam", "ridge"), names(object))]
  } else if (length(to_fit)) {
    .fail(to_fit[1L], sprintf("an argument of %s()", name), "one it does not take", call)
  }
  for (pair in .same_choice)
    if (any(pair %in% names(changes))) new[setdiff(pair, names(changes))] <- NULL
  for (a in names(changes)) new[a] <- list(changes[[a]])
  as.call(new[!vapply(new, is.null, FALSE)])
}

.update <- function(object, changes, evaluate, env, call) {
  evaluate <- .flag(evaluate, "evaluate", call)
  new <- .update_call(object, changes, call)
  if (evaluate) eval(new, env) else new
}

#' Refit a fit, rerun a search
#'
#' `update()` remakes a fit or a search from its call with the arguments
#' given changed, as for any model. On a fit it refits: `update(fit, lambda
#' = 0.1)` is the fit at \eqn{\lambda = 0.1}{lambda = 0.1} with the same data
#' (for [smooth_fit()] and [positive_fit()], `lambda` and `df` replace each
#' other). On a search it reruns the search with the arguments of the search
#' function changed (`update(s, grid = 10^(-6:0))`); naming an argument that
#' only the family's fit function takes (`lambda` or `df` for
#' [smooth_search()] and [positive_search()], `ridge` for [freg_search()])
#' gives that fit instead, made from the search's data and the arguments of
#' its call that the fit function takes: `update(s, lambda = 0.1)` is
#' `smooth_fit()` at 0.1 on the search's `y`, `phi`, `penalty` and
#' `weights`; for [freg_search()] the fit starts from the weights the search
#' chose (`update(s, ridge = 0.1)` is [freg_fit()]`(design, s, ridge = 0.1)`).
#' [freg_select()] takes every number [freg_fit()] takes, so its update
#' always reruns the selection. An argument given as `NULL` is
#' removed from the call (its default applies).
#'
#' A search result is the fit at the chosen value with the search's record
#' beside the fit's fields, so `update(s, lambda = x)` and every other method
#' of the fit apply to the search itself; there is no separate fit to
#' extract.
#'
#' @param object a fit ([smooth_fit()], [positive_fit()], [freg_fit()]) or a
#'   search ([smooth_search()], [positive_search()], [freg_search()],
#'   [freg_select()]).
#' @param ... the arguments to change, named as in the call.
#' @param evaluate `TRUE` to evaluate the new call, `FALSE` to return it.
#' @return The new fit or search, or with `evaluate = FALSE` its call.
#' @seealso [smooth_search()], [smooth_fit()], [stats::update()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 40)
#' b <- bspline(seq(0, 1, by = 0.1))
#' y <- sin(2 * pi * t) + rnorm(40, sd = 0.2)
#' s <- smooth_search(y, eval_basis(b, t), basis_penalty(b))
#' coef(s)[1:3]                            # the search is its fit
#' f <- update(s, lambda = 10 * s$lambda)  # the fit at another lambda
#' f$lambda
#' update(f, df = 5)$df                    # refitted at 5 degrees of freedom
#' update(s, grid = 10^seq(-8, -2), evaluate = FALSE)
#' @name update.kalvorn_search
#' @export
update.kalvorn_search <- function(object, ..., evaluate = TRUE) {
  .update(object, as.list(match.call(expand.dots = FALSE)$...), evaluate, parent.frame(), sys.call())
}

#' @rdname update.kalvorn_search
#' @export
update.kalvorn_smooth <- function(object, ..., evaluate = TRUE) {
  .update(object, as.list(match.call(expand.dots = FALSE)$...), evaluate, parent.frame(), sys.call())
}

#' @rdname update.kalvorn_search
#' @export
update.kalvorn_freg <- function(object, ..., evaluate = TRUE) {
  .update(object, as.list(match.call(expand.dots = FALSE)$...), evaluate, parent.frame(), sys.call())
}

#' Plot a parameter search
#'
#' Draws the criterion on the search's grid (with an explicit interval, its
#' check grid) against the parameter, on a log axis by default (log on both
#' axes for positive curves), with a title and a legend for every mark: the
#' bracket that was refined (dotted lines), the chosen value (a red dashed
#' line and point, with its degrees of freedom in the legend and the title), the
#' grid's local minima when there are several (open circles), a candidate 0
#' (drawn at the left edge, beyond a break in the axis labelled 0) and, for
#' positive curves, values that rest on fewer curves than the best-supported
#' ones (open points). With `which = "fit"` the fit at the chosen value is
#' plotted instead; for a regression search `"surface"`, `"intercept"` and
#' `"curves"` choose among the plots of [plot.kalvorn_freg()].
#'
#' A search with one \eqn{\lambda}{lambda} per curve
#' ([smooth_search()] with `pooled = FALSE`) has a choice per curve rather
#' than one criterion: its plot draws each curve's chosen
#' \eqn{\lambda}{lambda} against the degrees of freedom it gives that curve,
#' in the curve's colour of the fit's plot and labelled with the curve's name
#' (up to 24 curves; beyond, a legend of the colours), with the median choice
#' marked by a dashed line and named in the title.
#'
#' @param x a search result of class `"kalvorn_search"`.
#' @param which `"criterion"`, `"fit"`, or for a regression `"surface"`,
#'   `"intercept"`, `"curves"`.
#' @param log which axes to draw on a log scale (as for [plot.default()]);
#'   by default `"x"`, and `"xy"` for positive curves and for a criterion
#'   whose values span more than a factor of 100.
#' @param main the title (default: what is plotted).
#' @param ... further graphical parameters (for `which = "fit"` and the
#'   regression's plots, the arguments of the fit's plot method).
#' @return `x`, invisibly.
#' @seealso [smooth_search()], [positive_search()], [freg_search()],
#'   [plot.kalvorn_smooth()], [plot.kalvorn_freg()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 40)
#' b <- bspline(seq(0, 1, by = 0.1))
#' s <- smooth_search(sin(2 * pi * t) + rnorm(40, sd = 0.2), eval_basis(b, t),
#'                    basis_penalty(b))
#' plot(s)
#' plot(s, which = "fit")
#' @export
plot.kalvorn_search <- function(x, which = "criterion", log = NULL, main = NULL, ...) {
  .label(main, "main", sys.call())
  log <- .plot_fit_or_axes(x, which, log, sys.call(), ...)
  if (is.null(log)) return(invisible(x))
  g <- x$grid
  p <- x$parameter
  logx <- grepl("x", log, fixed = TRUE)
  # Values resting on fewer curves than the best-supported ones are drawn open.
  full <- if (is.null(g$curves)) rep(TRUE, nrow(g)) else g$curves == max(g$curves)
  chosen <- x[[p]]
  if (is.null(main))
    main <- sprintf("Choice of %s for the %s: %s = %s", p, x$family, p, format(chosen, digits = 3))
  d <- .draw_criterion(g$value, g$cv, p, main, log, pch = ifelse(full, 16, 1)[g$value > 0 | !logx], ...)
  grid_mode <- identical(x$mode, "grid")
  if (grid_mode) graphics::abline(v = d$at(x$bracket), col = "steelblue", lty = 3)
  mins <- x$minima
  if (length(mins) > 1L)
    graphics::points(d$at(mins), g$cv[match(mins, g$value)], pch = 1, cex = 1.8, col = "steelblue")
  # The chosen value: a dashed line across the plot, and its point on the
  # criterion when the criterion there is finite.
  .mark_chosen(d$at(chosen), x$cv)
  items <- list(list(label = if (grid_mode) "criterion on the grid" else "criterion on the check grid",
                     col = "grey30", pch = 16, lty = 1))
  if (!all(full)) items <- c(items, list(list(label = "resting on fewer curves", col = "grey30", pch = 1, lty = NA)))
  if (grid_mode) items <- c(items, list(list(label = "bracket refined", col = "steelblue", pch = NA, lty = 3)))
  if (length(mins) > 1L) items <- c(items, list(list(label = "local minima of the grid", col = "steelblue", pch = 1, lty = NA)))
  items <- c(items, list(list(label = .chosen_text(p, chosen, if (p == "lambda") x$df),
                              col = "firebrick", pch = if (is.finite(x$cv)) 16 else NA, lty = 2)))
  if (d$zero) items <- c(items, list(list(label = sprintf("%s = 0 (left of the break)", p), col = "grey30", pch = 15, lty = NA)))
  if (d$clipped) items <- c(items, list(list(label = "above the axis (clipped)", col = "grey30", pch = 2, lty = NA)))
  if (!is.null(g$curves) && !all(full))
    items[[2L]]$label <- sprintf("resting on fewer curves (%d to %d of %d)", min(g$curves),
                                 max(g$curves[!full]), max(g$curves))
  graphics::legend(d$where, bty = "n", cex = 0.85, legend = vapply(items, `[[`, "", "label"),
                   col = vapply(items, function(i) as.character(i$col), ""),
                   pch = vapply(items, function(i) as.numeric(i$pch), 0),
                   lty = vapply(items, function(i) as.numeric(i$lty), 0))
  invisible(x)
}
