# Argument checks. Every exported function runs its arguments through these
# before anything reaches compiled code: the routines themselves trust every
# size they are given, so a wrong extent would read or write past an array.
# Each check either returns the argument in the storage mode the routine
# needs or stops with a message that names the argument, says what was
# expected and what was given.

.fail <- function(arg, expected, got, call) {
  msg <- sprintf("`%s` must be %s; got %s.", arg, expected, got)
  stop(simpleError(msg, call))
}

# A short description of a value for error messages.
.describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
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
.num <- function(x, arg, call, finite = TRUE, what = "a numeric vector") {
  if (!(is.double(x) || is.integer(x)) || is.factor(x))
    .fail(arg, what, .describe(x), call)
  if (finite && !all(is.finite(x))) {
    bad <- which(!is.finite(x))[1L]
    .fail(arg, paste(what, "of finite values"),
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
                    why_min = NULL) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (vector_ok && is.null(dim(x)) && (is.double(x) || is.integer(x)))
    x <- matrix(x, ncol = 1L)
  if (length(dim(x)) != 2L) {
    .fail(arg, "a numeric matrix", .describe(x), call)
  }
  x <- .num(x, arg, call, what = "a numeric matrix")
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

# The method letter as the routines read it: the address of one byte.
.letter <- function(x, arg, call) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || nchar(x, type = "bytes") != 1L)
    .fail(arg, "a single one-byte character", .describe(x), call)
  charToRaw(x)
}

# The step rule of the positive-curve smoother: "grid" (the library's letter
# "g") or "brent" (any other letter; "b" is passed).
.step_letter <- function(step, call) {
  step <- .choice(step, "step", call, c("brent", "grid"))
  .letter(if (step == "grid") "g" else "b", "step", call)
}

# The first basis matrix a curve argument is checked against: rows of y must
# equal rows of phi.
.curves <- function(y, arg, call, npoints, why = "one row per sampling point of `phi`") {
  .matrix(y, arg, call, nrow = npoints, vector_ok = TRUE, why_rows = why)
}

.basis_matrix <- function(phi, arg, call, min_rows = 1L, why_min = NULL) {
  .matrix(phi, arg, call, min_rows = min_rows, min_cols = 1L, why_min = why_min)
}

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

# Points at which a fit made on a basis is evaluated: inside its range.
.points_in <- function(x, basis, arg, call) {
  x <- .vector(x, arg, call, min_len = 1L)
  out <- which(x < basis$range[1L] | x > basis$range[2L])
  if (length(out))
    .fail(arg, sprintf("points inside the range [%s, %s] of the fit's basis",
                       format(basis$range[1L]), format(basis$range[2L])),
          sprintf("%s at position %d", format(x[out[1L]]), out[1L]), call)
  x
}

# Strictly increasing grid points.
.increasing <- function(x, arg, call) {
  if (any(diff(x) <= 0)) {
    j <- which(diff(x) <= 0)[1L] + 1L
    .fail(arg, "strictly increasing grid points",
          sprintf("%s after %s at position %d", format(x[j]), format(x[j - 1L]), j), call)
  }
  x
}
