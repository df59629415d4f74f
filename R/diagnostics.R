# Every warning and note the package emits, built by small constructors so
# that the functions computing a result read as control flow. A note is one
# clause ("the minimum may lie above ..."); the notes of one call are joined
# into one warning by .outcome_warning(), prefixed with the function's name.

.fmt <- function(x) format(x, digits = 6)

# Column-major index helpers for the warnings.
.which_text <- function(idx, noun = "curve") {
  idx <- as.integer(idx)
  shown <- if (length(idx) > 8L) c(idx[1:8], "...") else idx
  sprintf("%s%s %s", noun, if (length(idx) == 1L) "" else "s", paste(shown, collapse = ", "))
}

.outcome_warning <- function(fun, notes) {
  if (length(notes))
    .kalvorn_warning("search", sprintf("%s: %s", fun, paste(notes, collapse = "; ")))
}

# ---- Notes of a parameter search ------------------------------------------------
# p is the parameter's name, none what a value of 0 means ("no smoothing").

.note_limit <- function(method, maxit) {
  name <- if (method == "golden") "golden-section search" else "Brent search"
  sprintf("the %s stopped at its iteration limit (maxit = %d) before converging; the best point found is returned",
          name, maxit)
}

# A result at an end of the candidates (grid = TRUE) or of the interval.
.note_at_end <- function(p, end, at, grid) {
  if (grid && end == "upper")
    return(sprintf("the minimum may lie above the largest candidate %s = %s: widen the range upward (a `grid` reaching higher, or a larger `upper`)",
                   p, .fmt(at)))
  if (grid)
    return(sprintf("the minimum may lie below the smallest candidate %s = %s: widen the range downward (a `grid` reaching lower, down to 0)",
                   p, .fmt(at)))
  if (end == "upper")
    return(sprintf("the result lies at the upper end of the interval (%s = %s): the minimum may lie above; widen it upward (a larger `upper`)",
                   p, .fmt(at)))
  sprintf("the result lies at the lower end of the interval (%s = %s): the minimum may lie below; widen it downward (a smaller `lower`, down to 0)",
          p, .fmt(at))
}

# The criterion smallest at 0 (how = "smallest"), falling toward 0 with the
# smallest value next to it ("falling"), or falling toward 0 where it is not
# finite ("not finite"); interval = TRUE words the interval search's cases.
.note_toward_zero <- function(none, p, how, value = NULL, cv0 = NULL, interval = FALSE) {
  switch(how,
    smallest = if (interval)
      sprintf("%s preferred: the criterion keeps falling toward %s = 0 and is smallest there", none, p)
    else sprintf("%s preferred: the criterion is smallest at %s = 0", none, p),
    falling = if (interval)
      sprintf("%s preferred: the criterion keeps falling toward %s = 0; the smallest value reached, %s = %s, is returned",
              none, p, p, .fmt(value))
    else sprintf("%s preferred: the criterion keeps falling toward %s = 0 (%s there); the smallest value was reached next to it, at %s = %s",
                 none, p, .fmt(cv0), p, .fmt(value)),
    `not finite` = sprintf("%s preferred: the criterion keeps falling toward %s = 0, where it is not finite; the smallest value reached, %s = %s, is returned",
                           none, p, p, .fmt(value)))
}

.note_not_finite_at <- function(p, value) {
  sprintf("the criterion is not finite at the returned %s = %s", p, .fmt(value))
}

.note_missed_lower <- function(p, at, cv_at, cv) {
  sprintf("the criterion is lower at %s = %s (%s) than at the result (%s): the search, on the linear scale of the interval, missed it; call without `lower` and `upper` for the grid search, or narrow the interval",
          p, .fmt(at), .fmt(cv_at), .fmt(cv))
}

# A basis with directions the data do not see: k basis functions, unseen of
# them unseen (blind of those not penalized either), range the default
# range computed on the seen ones.
.note_unseen <- function(k, unseen, blind, range) {
  sprintf("the basis has %d functions but the data determine only %d directions of them (%d unseen: more functions than sampling points, or functions over a gap in the data); the penalty alone sets those%s, and a fit with little smoothing interpolates the data: use fewer basis functions (breakpoints no closer than the sampling points), or keep lambda above a floor (the default range starts at %s)",
          k, k - unseen, unseen,
          if (blind > 0L) sprintf(", except %d it does not penalize either, which no lambda determines (every fit is singular)", blind) else "",
          if (is.null(range)) "no lambda" else .fmt(range[1L]))
}

# A fit at the chosen value that (nearly) interpolates its m points.
.interpolating_share <- 0.99
.note_interpolating <- function(df, m) {
  if (!is.finite(df) || df < .interpolating_share * m) return(NULL)
  sprintf("the chosen fit has %s degrees of freedom on %d sampling points: it interpolates the data rather than smoothing them; check that the basis has fewer functions than points and widen the range upward",
          format(df, digits = 4), m)
}

# Notes on the number of curves behind a positive-curve criterion value.
.note_smallest_fewer <- function(p, cv, at, curves, top, best) {
  sprintf("the smallest criterion on the grid (%s at %s = %s) rests on %d curves, too few beside the %d of the best-supported values; the best of the values resting on enough curves (%s = %s) is refined instead",
          .fmt(cv), p, .fmt(at), curves, top, p, .fmt(best))
}

.note_refined_fewer <- function(p, refined, curves, top, candidate) {
  sprintf("the refined value %s = %s rests on %d curves, too few beside the %d of the best-supported values; the grid candidate %s = %s is returned",
          p, .fmt(refined), curves, top, p, .fmt(candidate))
}

.note_chosen_fewer <- function(p, value, curves, top, grid) {
  sprintf("the criterion at %s = %s rests on %d curves, fewer than the %d %s",
          p, .fmt(value), curves, top,
          if (grid) "of the grid's best-supported values" else "behind other values of the check grid")
}

# ---- Failed fits -------------------------------------------------------------------

# The one status coding of every fit, leave-out fit and criterion: 0 the fit
# was computed, 1 its system is singular, 2 its iteration limit was reached.
# The routines write 3 for every fit of a call whose scratch memory could not
# be obtained; that is no outcome of a fit, so it stops the call
# (.memory_failure) and never reaches a result.
.status_labels <- c("converged", "singular Newton system", "Newton iteration limit")
.status_no_scratch <- 3L

.memory_failure <- function(fun, status) {
  if (any(status == .status_no_scratch))
    .memory_error(fun, NULL, .scratch_state$bytes)
}

# A compiled routine that could not obtain its scratch memory: bytes, what it
# needs for the call's sizes (see .scratch_bytes in R/native.R), NULL when
# not known.
.memory_error <- function(fun, routine, bytes) {
  need <- if (is.null(bytes)) "" else sprintf(": it needs about %s MB for these sizes",
                                              format(signif(bytes / 1e6, 3), big.mark = ","))
  msg <- sprintf("%s: the compiled routine%s could not obtain its scratch memory%s; free memory or raise the memory limit, or use fewer basis functions, points or curves",
                 if (is.null(fun)) routine else fun,
                 if (is.null(routine)) "" else paste0(" ", routine), need)
  stop(.condition("memory", msg, NULL, "error"))
}

.status_warning <- function(fun, status, context = "", labels = NULL) {
  .memory_failure(fun, status)
  singular <- which(status == 1L)
  limit <- which(status == 2L)
  if (!length(singular) && !length(limit)) return(invisible(NULL))
  curves <- function(idx) {
    if (is.null(labels)) return(.which_text(idx))
    shown <- if (length(idx) > 8L) c(labels[idx[1:8]], "...") else labels[idx]
    sprintf("curve%s %s", if (length(idx) == 1L) "" else "s", paste(shown, collapse = ", "))
  }
  parts <- c(if (length(singular))
               sprintf("singular Newton system for %s", curves(singular)),
             if (length(limit))
               sprintf("Newton iteration limit reached for %s", curves(limit)))
  .kalvorn_warning("numerical", sprintf("%s: positive-curve fit not converged%s: %s", fun, context,
                  paste(parts, collapse = "; ")))
}

# The curves whose Newton fit failed, by column name (or index) and status.
.failed_curves <- function(status, names) {
  bad <- which(status != 0L)
  data.frame(curve = if (is.null(names)) as.character(bad) else names[bad],
             status = .status_labels[status[bad] + 1L], stringsAsFactors = FALSE)
}

# Curve names for a message: the first eight, quoted.
.curve_list <- function(names) {
  shown <- dQuote(names[seq_len(min(8L, length(names)))], FALSE)
  sprintf("curve%s %s%s", if (length(names) == 1L) "" else "s", paste(shown, collapse = ", "),
          if (length(names) > 8L) sprintf(" and %d more", length(names) - 8L) else "")
}

# Curves too short for a leave-one-out criterion (fewer than need points,
# or none at all): they stay out of the criterion.
.short_curves_warning <- function(fun, names, need) {
  if (!length(names)) return(invisible(NULL))
  .kalvorn_warning("input", sprintf("%s: %s too few points to leave one out (fewer than %d: a point left out must leave the penalty's unpenalized part determined); left out of the criterion, fitted at the chosen lambda where their points allow",
                  fun, paste(.curve_list(names), if (length(names) == 1L) "has" else "have"), need))
}

# Curves whose points do not determine a fit at lambda (none at all, or too
# few for the basis where the penalty does not act): their coefficients are NA.
.unfitted_warning <- function(fun, names, lambda) {
  if (!length(names)) return(invisible(NULL))
  .kalvorn_warning("input", sprintf("%s: no fit at lambda = %s for %s: %s no points or too few to determine the coefficients; their coefficients are NA",
                  fun, .fmt(lambda), .curve_list(names), if (length(names) == 1L) "it has" else "they have"))
}

.singular_warning <- function(fun, what) {
  .kalvorn_warning("numerical", sprintf("%s: singular system: %s", fun, what))
}

# ---- Values that left the double range ------------------------------------------

# Warns when a routine's output (output names it in words) is not finite
# although every input was (the validators refuse non-finite input). inputs
# is a named list of the arrays the routine read, named as the user wrote
# them; the largest of them is named in the warning. cause, when given, is
# the other way the output can lose finiteness (a singular system) that the
# caller cannot tell apart from overflow. at, a one-element named list of
# one label per value (the lambda of each criterion value), places the first
# bad value; skip marks values the caller's own warnings explain (a singular
# system, a failed Newton fit). Those count too when the inputs exceed
# sqrt(DBL_MAX): the failure itself then comes from overflow, which the
# caller's warning does not say. Returns TRUE when it warned.
.nonfinite_warning <- function(fun, output, value, inputs, cause = NULL, at = NULL,
                               skip = FALSE) {
  mags <- vapply(inputs, function(x) if (length(x)) max(abs(x)) else 0, 0)
  top <- names(inputs)[which.max(mags)]
  big <- max(mags)
  bad <- which(!is.finite(value) & (!skip | big > .max_square))
  if (!length(bad)) return(invisible(FALSE))
  why <- if (big > .max_square) {
    sprintf("the computation overflowed the double range: inputs as large as %s (in `%s`) exceed sqrt(DBL_MAX) = %s, beyond which even their squares are not finite; rescale `%s`",
            format(big, digits = 4), top, format(.max_square, digits = 4), top)
  } else {
    sprintf("%sa product overflowed the double range (the largest input magnitude is %s, in `%s`)",
            if (is.null(cause)) "" else paste0(cause, ", or "), format(big, digits = 4), top)
  }
  where <- if (is.null(at)) sprintf("at position %d", bad[1L]) else
    sprintf("at %s = %s", names(at)[1L], format(at[[1L]][bad[1L]]))
  .kalvorn_warning("numerical", sprintf("%s: non-finite values in %s (%d of %d, the first %s %s) although every input is finite: %s",
                  fun, output, length(bad), length(value), format(value[bad[1L]]), where, why))
  invisible(TRUE)
}

# The other way a positive-curve value leaves the double range: exp(eta)
# overflows once eta = phi'c exceeds log(DBL_MAX) = 709.78.
.exp_cause <- sprintf("exp(phi c) overflows where phi c exceeds log(DBL_MAX) = %s",
                      format(log(.Machine$double.xmax), digits = 5))

# ---- Digits lost to the penalty ---------------------------------------------------

# The largest lambda at which the data still count in a positive-curve
# Newton system. Its matrix is J'J + lambda R (up to a factor 2), whose data
# part J'J = sum_i mu_i^2 phi_i phi_i' has, near a fit (mu close to y), the
# diagonal sum_i y_i^2 phi_il^2. Once lambda max|R| exceeds the largest of
# these by 1/DBL_EPSILON, the data part lies below the rounding of lambda R:
# no digit of the data is left in the system, and the Newton iteration
# returns what the rounding makes of the penalty's null space, which it
# reports as converged. The curve with the smallest data part sets the limit
# (curves that are 0 everywhere have none and do not count). groups: the
# curves by groups sharing their points, each with its `y` and `phi` rows.
.positive_lambda_limit <- function(groups, penalty) {
  data <- unlist(lapply(groups, function(g)
    apply(.blas_fixed(crossprod(g$phi^2, g$y^2)), 2L, max)))
  data <- data[is.finite(data) & data > 0]
  scale <- max(abs(penalty))
  if (!length(data) || scale == 0) return(Inf)
  min(data) / (scale * .Machine$double.eps)
}

# Refuses a lambda beyond .positive_lambda_limit(), naming the usable range.
.positive_lambda_digits <- function(lambda, groups, penalty, call) {
  top <- .positive_lambda_limit(groups, penalty)
  if (any(lambda > top))
    .fail("lambda", sprintf("at most %s for these data and this `penalty` (beyond it lambda times the penalty exceeds the data's part of the Newton system by more than 1/DBL_EPSILON, so that no digit of the data is left in the fit; the large-lambda limit is reached well below)",
                            format(top, digits = 3)),
          format(max(lambda)), call)
  invisible(lambda)
}

# Converged fits whose degrees of freedom could not be computed: the system
# J'J + lambda R behind them is singular to working precision (lambda close
# to where the penalty swamps the data, see .positive_lambda_limit()), so the
# fit must not pass for a sound one.
.df_warning <- function(fun, df, status, lambda, names) {
  bad <- which(status == 0L & !is.finite(df))
  if (!length(bad)) return(invisible(NULL))
  .kalvorn_warning("numerical", sprintf("%s: the degrees of freedom of %s are not finite at lambda = %s although the Newton fit converged: the system J'J + lambda R is singular to working precision, the penalty swamping the data; use a smaller `lambda`",
                                        fun, .curve_list(if (is.null(names)) as.character(bad) else names[bad]),
                                        .fmt(lambda)))
}
