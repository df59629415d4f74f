# Argument checks and size limits. Every exported function runs its
# arguments through these before anything reaches compiled code: the routines themselves trust every
# size they are given, so a wrong extent would read or write past an array.
# Each check either returns the argument in the storage mode the routine
# needs or stops with a message that names the argument, says what was
# expected and what was given.

.fail <- function(arg, expected, got, call) {
  msg <- sprintf("`%s` must be %s; got %s.", arg, expected, got)
  .input_error(msg, call)
}

#' Errors and warnings by kind
#'
#' Every error and warning of the package has a class that says what kind
#' of failure it is, beside R's own `"error"` or `"warning"`, so that code
#' can handle one kind with [tryCatch()] or [withCallingHandlers()] and let
#' the others through. The messages name the argument or the function.
#'
#' Errors (all of class `kalvorn_error`):
#' * `kalvorn_input_error`: an argument was refused; the message names it,
#'   says what was expected and what was given. Nothing was computed.
#' * `kalvorn_numerical_error`: the computation failed on accepted input (a
#'   fit without a likelihood, a criterion not finite anywhere).
#' * `kalvorn_memory_error`: a compiled routine could not obtain its scratch
#'   memory; the message says how many megabytes the call needs. No result
#'   is returned.
#'
#' Warnings (all of class `kalvorn_warning`):
#' * `kalvorn_numerical_warning`: a singular system, values that left the
#'   double range, Newton fits that did not converge, degrees of freedom
#'   that could not be computed.
#' * `kalvorn_input_warning`: data that do not determine what was asked of
#'   them (curves too short to leave a point out, curves without a fit),
#'   left out or returned as `NA`.
#' * `kalvorn_search_warning`: where and how a parameter search ended (at
#'   an end of its range, at its iteration limit).
#'
#' A time limit ([setTimeLimit()]) reached inside a compiled call is R's own
#' error, and a user interrupt R's own `interrupt` condition (see
#' [kalvorn-native]).
#'
#' @examples
#' b <- bspline(seq(0, 1, by = 0.25))
#' t <- seq(0, 1, length.out = 20)
#' fit <- function(lambda)
#'   tryCatch(smooth_fit(sin(2 * pi * t), eval_basis(b, t), basis_penalty(b), lambda),
#'            kalvorn_input_error = function(e) conditionMessage(e))
#' fit(-1)
#' @name kalvorn-conditions
#' @keywords misc
NULL

# ---- Conditions by kind ---------------------------------------------------------
# Every error and warning the package raises has a class saying what kind of
# failure it is, beside R's own "error" or "warning", so that a caller can
# handle one kind and let the others through:
#   kalvorn_input_error      an argument was refused (the message names it);
#   kalvorn_numerical_error  the computation failed on accepted input;
#   kalvorn_memory_error     a compiled routine could not obtain its scratch;
# all three inherit from kalvorn_error. Warnings likewise inherit from
# kalvorn_warning: kalvorn_numerical_warning (singular systems, values that
# left the double range, fits that did not converge, digits lost),
# kalvorn_input_warning (data that do not determine what was asked of them,
# left out or unfitted) and kalvorn_search_warning (where and how a parameter
# search ended).
.condition <- function(kind, msg, call, type) {
  structure(class = c(paste0("kalvorn_", kind, "_", type), paste0("kalvorn_", type), type,
                      "condition"),
            list(message = msg, call = call))
}

.input_error <- function(msg, call = NULL) stop(.condition("input", msg, call, "error"))

.numerical_error <- function(msg, call = NULL) stop(.condition("numerical", msg, call, "error"))

.kalvorn_warning <- function(kind, msg) warning(.condition(kind, msg, NULL, "warning"))

# A short description of a value for error messages.
.describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (inherits(x, "kalvorn_curves")) return(sprintf("%d curves made by curves()", length(x)))
  if (inherits(x, "kalvorn_basis")) return(sprintf("a basis of %d functions", x$nbasis))
  if (is.list(x) && !is.data.frame(x)) return(sprintf("a list of length %d", length(x)))
  if (is.data.frame(x)) return(sprintf("a data frame with %d rows and %d columns", nrow(x), ncol(x)))
  type <- if (is.factor(x)) "factor" else typeof(x)
  if (length(dim(x)) == 2L) return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), type))
  if (length(dim(x)) > 2L) return(sprintf("a %s %s array", paste(dim(x), collapse = " x "), type))
  if (length(x) == 0L) return(sprintf("an empty %s vector", type))
  if (length(x) == 1L) {
    val <- if (is.character(x)) dQuote(x, FALSE) else format(x)
    return(sprintf("%s %s", type, val))
  }
  sprintf("a %s vector of length %d", type, length(x))
}

.dims_text <- function(d) paste(d, collapse = " x ")

# Numeric data: refuses logical, character, complex, factors and lists, and
# non-finite values. Returns a double vector or array with dimensions kept.
.num <- function(x, arg, call, finite = TRUE, what = "a numeric vector", na_ok = FALSE) {
  if (!(is.double(x) || is.integer(x)) || is.factor(x))
    .fail(arg, what, .describe(x), call)
  if (length(x) > .max_elements)
    .fail(arg, sprintf("%s of at most %s values (the most a compiled routine can be passed)", what,
                       format(.max_elements)), sprintf("%s values", format(length(x))), call)
  if (finite && !all(is.finite(x) | (na_ok & is.na(x) & !is.nan(x)))) {
    bad <- which(!(is.finite(x) | (na_ok & is.na(x) & !is.nan(x))))[1L]
    .fail(arg, paste(what, if (na_ok) "of finite values (NA for a missing one)" else "of finite values"),
          sprintf("%s with a non-finite value (%s) at position %d",
                  .describe(x), format(x[bad]), bad), call)
  }
  d <- dim(x)
  x <- as.double(x)
  if (!is.null(d)) dim(x) <- d
  x
}

# A numeric matrix; a plain vector becomes a one-column matrix when
# vector_ok. nrow and ncol, when given, are the required extents; why says
# where a required extent comes from.
.matrix <- function(x, arg, call, nrow = NULL, ncol = NULL, vector_ok = FALSE,
                    why_rows = NULL, why_cols = NULL, min_rows = 0L, min_cols = 0L,
                    why_min = NULL, na_ok = FALSE) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (vector_ok && is.null(dim(x)) && (is.double(x) || is.integer(x)))
    x <- matrix(x, ncol = 1L)
  if (length(dim(x)) != 2L) {
    .fail(arg, "a numeric matrix", .describe(x), call)
  }
  x <- .num(x, arg, call, what = "a numeric matrix", na_ok = na_ok)
  if (!is.null(nrow) && nrow(x) != nrow)
    .fail(arg, sprintf("a matrix with %d rows%s", nrow,
                       if (is.null(why_rows)) "" else paste0(" (", why_rows, ")")),
          .describe(x), call)
  if (!is.null(ncol) && ncol(x) != ncol)
    .fail(arg, sprintf("a matrix with %d columns%s", ncol,
                       if (is.null(why_cols)) "" else paste0(" (", why_cols, ")")),
          .describe(x), call)
  if (nrow(x) < min_rows)
    .fail(arg, sprintf("a matrix with at least %d row%s%s", min_rows,
                       if (min_rows == 1L) "" else "s",
                       if (is.null(why_min)) "" else paste0(" (", why_min, ")")),
          .describe(x), call)
  if (ncol(x) < min_cols)
    .fail(arg, sprintf("a matrix with at least %d column%s", min_cols,
                       if (min_cols == 1L) "" else "s"), .describe(x), call)
  x
}

# A square matrix of a given order.
.square <- function(x, arg, call, order, why) {
  x <- .matrix(x, arg, call)
  if (nrow(x) != order || ncol(x) != order)
    .fail(arg, sprintf("a %d x %d matrix (%s)", order, order, why), .describe(x), call)
  x
}

# A penalty matrix must be symmetric (to rounding: within .penalty_sym_tol
# of its largest element) and positive semi-definite (no eigenvalue below
# -.penalty_psd_tol times the largest in magnitude): a penalty that rewards
# roughness has no minimum to fit to. Returns the eigenvalues.
.penalty_sym_tol <- 1e-10
.penalty_psd_tol <- 1e-8
.penalty_shape <- function(penalty, arg, call) {
  scale <- max(abs(penalty))
  asym <- max(abs(penalty - t(penalty)))
  if (asym > .penalty_sym_tol * scale)
    .fail(arg, "a symmetric matrix",
          sprintf("one whose transpose differs by up to %s (%s of its largest element)",
                  format(asym, digits = 3), format(asym / scale, digits = 3)), call)
  if (scale == 0) return(numeric(nrow(penalty)))
  e <- .blas_fixed(eigen(penalty, symmetric = TRUE, only.values = TRUE)$values)
  .finite_product(e, structure(list(penalty), names = arg), call, "its eigendecomposition")
  top <- max(abs(e))
  if (min(e) < -.penalty_psd_tol * top)
    .fail(arg, "positive semi-definite",
          sprintf("an eigenvalue of %s (the largest in magnitude is %s)", format(min(e), digits = 4),
                  format(top, digits = 4)), call)
  e
}

# A numeric array of exactly the given extents.
.array <- function(x, arg, call, dims, why) {
  if (!(is.double(x) || is.integer(x)) || is.null(dim(x)))
    .fail(arg, sprintf("a numeric %s array (%s)", .dims_text(dims), why), .describe(x), call)
  d <- dim(x)
  if (length(d) < length(dims)) d <- c(d, rep(1L, length(dims) - length(d)))
  if (length(d) > length(dims) && all(d[-seq_along(dims)] == 1L)) d <- d[seq_along(dims)]
  if (length(d) != length(dims) || any(d != dims))
    .fail(arg, sprintf("a numeric %s array (%s)", .dims_text(dims), why), .describe(x), call)
  x <- .num(x, arg, call, what = sprintf("a numeric %s array", .dims_text(dims)))
  dim(x) <- dims
  x
}

# One real number.
.scalar <- function(x, arg, call, finite = TRUE, min = NULL, min_strict = FALSE) {
  if (!(is.double(x) || is.integer(x)) || is.factor(x) || length(x) != 1L || !is.null(dim(x)))
    .fail(arg, "a single number", .describe(x), call)
  if (is.na(x) || (finite && !is.finite(x)))
    .fail(arg, "a single finite number", .describe(x), call)
  if (!is.null(min)) {
    if (min_strict && !(x > min)) .fail(arg, sprintf("a number > %s", format(min)), .describe(x), call)
    if (!min_strict && !(x >= min)) .fail(arg, sprintf("a number >= %s", format(min)), .describe(x), call)
  }
  as.double(x)
}

# A vector of real numbers of a given length (NULL: any length >= min_len).
.vector <- function(x, arg, call, len = NULL, min_len = 0L, why = NULL) {
  d <- dim(x)
  one_column <- length(d) == 2L && min(d) == 1L
  if (!(is.double(x) || is.integer(x)) || is.factor(x) || (length(d) > 1L && !one_column))
    .fail(arg, "a numeric vector", .describe(x), call)
  x <- .num(x, arg, call)
  x <- as.vector(x)
  if (!is.null(len) && length(x) != len)
    .fail(arg, sprintf("a numeric vector of length %d%s", len,
                       if (is.null(why)) "" else paste0(" (", why, ")")), .describe(x), call)
  if (length(x) < min_len)
    .fail(arg, sprintf("a numeric vector of length at least %d", min_len), .describe(x), call)
  x
}

# Strictly increasing values; what says what they are.
.increasing <- function(x, arg, call, what = "grid points") {
  j <- which(diff(x) <= 0)[1L] + 1L
  if (!is.na(j))
    .fail(arg, paste("strictly increasing", what),
          sprintf("%s after %s at position %d", format(x[j]), format(x[j - 1L]), j), call)
  x
}

# A whole number within [min, max], returned as integer.
.count <- function(x, arg, call, min = NULL, max = NULL, why = NULL) {
  if (!(is.double(x) || is.integer(x)) || is.factor(x) || length(x) != 1L)
    .fail(arg, "a single whole number", .describe(x), call)
  if (!is.finite(x) || x != round(x) || abs(x) > .Machine$integer.max)
    .fail(arg, "a single whole number", .describe(x), call)
  range_text <- function() {
    r <- if (!is.null(min) && !is.null(max)) sprintf("between %d and %d", min, max)
         else if (!is.null(min)) sprintf(">= %d", min) else sprintf("<= %d", max)
    paste0("a whole number ", r, if (is.null(why)) "" else paste0(" (", why, ")"))
  }
  if ((!is.null(min) && x < min) || (!is.null(max) && x > max))
    .fail(arg, range_text(), .describe(x), call)
  as.integer(x)
}

# Whole numbers, each within [min, max], returned as an integer vector.
.indices <- function(x, arg, call, min, max, min_len = 1L, why = NULL) {
  if (!(is.double(x) || is.integer(x)) || is.factor(x))
    .fail(arg, "a vector of whole numbers", .describe(x), call)
  if (length(x) < min_len)
    .fail(arg, sprintf("a vector of at least %d whole number%s", min_len,
                       if (min_len == 1L) "" else "s"), .describe(x), call)
  if (!all(is.finite(x)) || any(x != round(x)))
    .fail(arg, "a vector of whole numbers", .describe(x), call)
  bad <- which(x < min | x > max)
  if (length(bad))
    .fail(arg, sprintf("indices between %d and %d%s", min, max,
                       if (is.null(why)) "" else paste0(" (", why, ")")),
          sprintf("%s at position %d", format(x[bad[1L]]), bad[1L]), call)
  as.integer(x)
}

# The interval of a search.
.interval <- function(lower, upper, call) {
  lower <- .scalar(lower, "lower", call)
  upper <- .scalar(upper, "upper", call)
  if (!(lower < upper))
    .fail("lower", sprintf("less than `upper` (%s)", format(upper)), format(lower), call)
  c(lower, upper)
}

.tol <- function(tol, call) .scalar(tol, "tol", call, min = 0)

.maxit <- function(maxit, arg, call) .count(maxit, arg, call, min = 0L)

# A choice among named methods; unique prefixes are accepted (so "g" for
# "grid" or "golden"), matching is case-sensitive.
.choice <- function(x, arg, call, choices) {
  expected <- sprintf("one of %s", paste(dQuote(choices, FALSE), collapse = ", "))
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x))
    .fail(arg, expected, .describe(x), call)
  hit <- pmatch(x, choices)
  if (is.na(hit)) .fail(arg, expected, .describe(x), call)
  choices[hit]
}

# Which axes of a plot are logarithmic, as plot.default() takes it.
.log_axes <- function(log, call) {
  axes <- c("", "x", "y", "xy", "yx")
  if (!is.character(log) || length(log) != 1L || is.na(log) || !(log %in% axes))
    .fail("log", sprintf("one of %s", paste(dQuote(axes, FALSE), collapse = ", ")), .describe(log), call)
  log
}

# The first basis matrix a curve argument is checked against: rows of y must
# equal rows of phi.
.curves <- function(y, arg, call, npoints, why = "one row per sampling point of `phi`",
                    na_ok = FALSE) {
  if (is.logical(y) && all(is.na(y))) storage.mode(y) <- "double"
  .matrix(y, arg, call, nrow = npoints, vector_ok = TRUE, why_rows = why, na_ok = na_ok)
}

# A basis matrix: checked as a matrix, with what eval_basis() attached to it
# (the basis, its points and the derivative order) kept, so that whatever is
# computed from it can still evaluate the basis elsewhere.
.basis_matrix <- function(phi, arg, call, min_rows = 1L, why_min = NULL) {
  keep <- attributes(phi)[intersect(.basis_attributes, names(attributes(phi)))]
  phi <- .matrix(phi, arg, call, min_rows = min_rows, min_cols = 1L, why_min = why_min)
  attributes(phi)[names(keep)] <- keep
  phi
}
.basis_attributes <- c("basis", "points", "deriv")

# Candidate values of a tuning parameter: at least two, finite, >= 0 and
# strictly increasing (the refinement runs between neighbours).
.candidate_grid <- function(x, arg, call) {
  x <- .vector(x, arg, call, min_len = 2L)
  if (any(x < 0))
    .fail(arg, "candidate values >= 0", sprintf("%s at position %d", format(x[x < 0][1L]),
                                                which(x < 0)[1L]), call)
  if (any(diff(x) <= 0))
    .fail(arg, "strictly increasing candidate values",
          sprintf("%s after %s at position %d", format(x[which(diff(x) <= 0)[1L] + 1L]),
                  format(x[which(diff(x) <= 0)[1L]]), which(diff(x) <= 0)[1L] + 1L), call)
  x
}

# Target degrees of freedom: strictly above the penalty's null-space
# dimension (reached only as lambda grows without bound) and at most the
# degrees of freedom of the unpenalized fit.
.df_target <- function(df, call, lowest, highest) {
  df <- .scalar(df, "df", call)
  if (!(df > lowest && df <= highest))
    .fail("df", sprintf("a number > %s (the penalty's null-space dimension) and <= %s (the unpenalized fit)",
                        format(lowest), format(highest, digits = 6)), format(df), call)
  df
}

# TRUE or FALSE.
.flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .fail(arg, "TRUE or FALSE", .describe(x), call)
  x
}

# Points at which a basis (or each of a list of bases) is evaluated: at
# least one, all inside its range. of names the basis in the message.
.points_in <- function(x, basis, arg, call, of = "the fit's basis") {
  x <- .vector(x, arg, call, min_len = 1L)
  for (b in if (inherits(basis, "kalvorn_basis")) list(basis) else basis) {
    out <- which(x < b$range[1L] | x > b$range[2L])
    # A point just outside shows as the end it passed at 7 digits: then all 17.
    shown <- format(x[out[1L]])
    if (length(out) && shown %in% format(b$range)) shown <- format(x[out[1L]], digits = 17)
    if (length(out))
      .fail(arg, sprintf("points inside the range [%s, %s] of %s", format(b$range[1L]),
                         format(b$range[2L]), of),
            sprintf("%s at position %d", shown, out[1L]), call)
  }
  x
}

# ---- Sizes and overflow -----------------------------------------------------
# The routines are passed every array by .C, which takes no long vectors, and
# read every extent as a 32-bit integer; a product of extents formed with R's
# integers would itself overflow to NA. So every output size is multiplied
# out in double precision and refused, naming the arguments it comes from,
# before anything is allocated. Numbers the R layer itself multiplies in a
# check are refused when the product leaves the double range. A result that
# is not finite although every input is finite is reported, with the
# largest input, instead of being returned silently.

# The most elements an array handed to compiled code can have: R's largest
# integer, 2^31 - 1, the length limit of .C arguments.
.max_elements <- .Machine$integer.max

# The largest magnitude whose square is still a finite double, sqrt(DBL_MAX).
.max_square <- sqrt(.Machine$double.xmax)

# The smallest magnitude whose square keeps every digit a sum of squared
# deviations needs: sqrt(DBL_MIN) / DBL_EPSILON, so that even a deviation
# of one unit in the last place squares to a normal double.
.min_square <- sqrt(.Machine$double.xmin) / .Machine$double.eps

# Refuses data whose squares, as a criterion sums them, leave the double
# range: above, the sum of the n squares overflows; below, the squared
# deviations fall into the subnormal range and lose their digits, which
# would move the chosen parameter without a sign. Data that are all 0 pass.
.square_range <- function(y, arg, call) {
  y <- y[!is.na(y)]
  top <- max(abs(y), 0)
  if (top > .max_square / sqrt(length(y)))
    .fail(arg, sprintf("values small enough that the criterion's sum of their %d squares stays within the double range (below %s)",
                       length(y), format(.max_square / sqrt(length(y)), digits = 4)),
          sprintf("values as large as %s, which overflow; rescale `%s` (divide it by a power of 10)",
                  format(top, digits = 4), arg), call)
  if (top > 0 && top < .min_square)
    .fail(arg, sprintf("values large enough that the criterion's squared deviations stay normal doubles (at least %s)",
                       format(.min_square, digits = 4)),
          sprintf("values no larger than %s, whose squares underflow; rescale `%s` (multiply it by a power of 10)",
                  format(top, digits = 4), arg), call)
  invisible(top)
}

.arg_list <- function(args) {
  quoted <- paste0("`", args, "`")
  if (length(quoted) == 1L) return(quoted)
  paste(paste(quoted[-length(quoted)], collapse = ", "), "and", quoted[length(quoted)])
}

# Refuses extents whose product exceeds .max_elements. what names the array
# they describe and how its extents follow from the arguments.
.size <- function(extents, args, call, what) {
  extents <- as.double(extents)
  total <- prod(extents)
  if (!(total <= .max_elements)) {
    msg <- sprintf("%s %s too large: %s would have %s = %s elements, more than the %s an array passed to compiled code can hold.",
                   .arg_list(args), if (length(args) == 1L) "is" else "are", what,
                   paste(format(extents, scientific = FALSE, trim = TRUE), collapse = " x "),
                   format(total, digits = 4), format(.max_elements))
    .input_error(msg, call)
  }
  invisible(total)
}

# Refuses the arguments when a product the R layer formed from them, value,
# left the double range (an overflow there would make every later
# comparison or factorization fail without saying why). inputs is a named
# list of the arguments it was formed from, named as the user wrote them;
# the largest is blamed. what names the product.
.finite_product <- function(value, inputs, call, what) {
  if (!all(is.finite(value))) {
    mags <- vapply(inputs, function(x) if (length(x)) max(abs(x)) else 0, 0)
    .fail(names(inputs)[which.max(mags)],
          sprintf("small enough that %s stays within the double range (%s)", what,
                  format(.Machine$double.xmax, digits = 4)),
          sprintf("values as large as %s, for which it overflows", format(max(mags), digits = 4)),
          call)
  }
  invisible(value)
}

# Whole numbers that extents are made of: finite, integral, within
# [min, .max_elements]; returned as integers.
.extents <- function(x, arg, call, min = 1L, what = "whole numbers") {
  expected <- sprintf("%s between %d and %s", what, min, format(.max_elements))
  if (!(is.double(x) || is.integer(x)) || is.factor(x)) .fail(arg, expected, .describe(x), call)
  bad <- which(!is.finite(x) | x != round(x) | x < min | x > .max_elements)
  if (length(bad))
    .fail(arg, expected, sprintf("%s at position %d", format(x[bad[1L]]), bad[1L]), call)
  d <- dim(x)
  x <- as.integer(x)
  dim(x) <- d
  x
}


# ---- Arguments a function does not take, and renamed ones ---------------------

# Refuses every argument left in `...` by name: a method that silently
# ignored a misspelt or foreign argument would return something else than
# what was asked for.
.unused <- function(dots, call) {
  if (!length(dots)) return(invisible(NULL))
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  shown <- ifelse(nzchar(nm), paste0("`", nm, "`"), sprintf("an unnamed argument (position %d)", seq_along(nm)))
  msg <- sprintf("unused argument%s %s: this function does not take %s.",
                 if (length(dots) == 1L) "" else "s", paste(shown, collapse = ", "),
                 if (length(dots) == 1L) "it" else "them")
  .input_error(msg, call)
}

# A plot's title or axis label: NULL (the method's own) or one string.
.label <- function(x, arg, call) {
  if (!is.null(x) && !(is.character(x) && length(x) == 1L && !is.na(x)))
    .fail(arg, "NULL or a single string", .describe(x), call)
  x
}
