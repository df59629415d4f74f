#' Sampled curves, each on its own points
#'
#' `curves()` collects sampled curves into one object, whatever shape they
#' come in: a points by curves matrix with `NA` where a value is missing, a
#' list of per-curve `(time, value)` pairs, or a long data frame with one row
#' per observation (curve, time, value), given by column names or by a
#' formula `value ~ time | id`. Every curve keeps its own sampling points;
#' curves that share them can later be smoothed together.
#'
#' Each curve's points are kept in increasing time order, and the curves in
#' the order given: the columns of a matrix, the elements of a list, the
#' first appearance of each id in a data frame. A missing value (`NA`) is an
#' observation that was not made: it is dropped, and a curve may end up with
#' no points at all. Two values for the same curve at the same time are
#' refused rather than averaged: an average would count as one observation
#' with the noise of one, which misstates the data; aggregate them yourself
#' (for example with [stats::aggregate()]) if that is what they mean.
#'
#' From a data frame, the columns other than `value`, `time` and `id` that
#' are constant within every curve (a subject's dose, a tree's plot) are kept
#' as per-curve information in `x$info`, for [plot()][plot.kalvorn_curves]'s
#' `groups` and for `as.data.frame()`.
#'
#' @param data a numeric matrix (one row per sampling point, one column per
#'   curve; a vector is one curve), a list of curves (each a list or data
#'   frame whose first two components, or those named `time` and `value`,
#'   are the times and the values, or a two-column matrix), or a data frame
#'   in long format.
#' @param value for a data frame: the name of the column of values, or a
#'   formula `value ~ time | id` naming all three columns.
#' @param time for a matrix: the sampling points, one per row. For a data
#'   frame: the name of the column of times.
#' @param id for a data frame: the name of the column that identifies the
#'   curves.
#' @param basis optionally, a basis ([bspline()], [fourier_basis()]): every
#'   time must then lie in its range.
#' @return An object of class `"kalvorn_curves"`: a list with the times `t`
#'   and values `y` of each curve (lists of numeric vectors), the curves'
#'   `names`, the `labels` of value, time and id, the per-curve `info` (a data
#'   frame, possibly without columns) and the `grid`, the sorted distinct
#'   times (for a matrix: its `time`). It has `print`, `plot`, `[`, `length`,
#'   `names` and `as.data.frame` methods.
#' @seealso [bspline()], [fourier_basis()].
#' @examples
#' # Long format: each subject sampled at its own times.
#' th <- curves(Theoph, conc ~ Time | Subject)
#' th
#' plot(th, groups = "Dose", main = "Theophylline concentrations")
#' # A matrix with missing values: airquality's ozone, one curve per month.
#' oz <- matrix(NA_real_, 31, 5, dimnames = list(NULL, month.abb[5:9]))
#' oz[cbind(airquality$Day, airquality$Month - 4)] <- airquality$Ozone
#' oz <- curves(oz, time = 1:31)
#' oz
#' lengths(oz$t)                 # the observed days of each month
#' # A list of (time, value) pairs, and back to long format.
#' l <- curves(list(a = list(c(0, 1, 2), c(5, 3, 4)), b = list(c(0.5, 2), c(1, 2))))
#' as.data.frame(l)
#' l["b"]
#' @export
curves <- function(data, value = NULL, time = NULL, id = NULL, basis = NULL) {
  call <- sys.call()
  # curves(y ~ t | id, df): the formula first, as in lm().
  if (inherits(data, "formula") && is.data.frame(value)) {
    swap <- data
    data <- value
    value <- swap
  }
  x <- if (is.data.frame(data)) {
    .curves_long(data, value, time, id, call)
  } else {
    unused <- c(value = !is.null(value), id = !is.null(id))
    if (any(unused))
      .fail(names(unused)[unused][1L], "NULL unless `data` is a long data frame (it names a column)",
            .describe(if (unused[1L]) value else id), call)
    if (is.list(data)) .curves_list(data, time, call) else .curves_matrix(data, time, call)
  }
  if (!is.null(basis)) .curves_in_range(x, .check_basis(basis, "basis", call), "data", call)
  x
}

# The one validation: every input shape ends here with per-curve times and
# values (in the order given, possibly with NA values and unsorted times)
# and a describer of where each curve's observations came from, for
# messages. Validates, sorts by time and drops the missing values.
.new_curves <- function(t, y, names, labels, call, arg, where, info = NULL, grid = NULL) {
  n <- length(t)
  if (n == 0L) .fail(arg, "at least one curve", "none", call)
  for (c in seq_len(n)) {
    tc <- t[[c]]
    yc <- y[[c]]
    bad <- which(!is.finite(tc))
    if (length(bad))
      .fail(arg, "times that are finite", sprintf("%s at %s of curve %s", format(tc[bad[1L]]),
                                         where(c, bad[1L]), dQuote(names[c], FALSE)), call)
    bad <- which(is.nan(yc) | is.infinite(yc))
    if (length(bad))
      .fail(arg, "values that are finite (NA for a missing one)",
            sprintf("%s at %s of curve %s", format(yc[bad[1L]]), where(c, bad[1L]),
                    dQuote(names[c], FALSE)), call)
    o <- order(tc)
    tc <- tc[o] + 0  # + 0 turns -0 into 0, so that equal times are equal bit for bit
    dup <- which(diff(tc) == 0)
    if (length(dup))
      .fail(arg, "one value at most per curve and time (duplicates are not averaged)",
            sprintf("curve %s with two values at time %s (%s and %s)", dQuote(names[c], FALSE),
                    format(tc[dup[1L]]), where(c, o[dup[1L]]), where(c, o[dup[1L] + 1L])), call)
    keep <- !is.na(yc[o])
    t[[c]] <- tc[keep]
    y[[c]] <- yc[o][keep]
  }
  .curves_object(t, y, names, labels, info, grid)
}

# The class's one constructor, from checked per-curve times (sorted) and
# values (none missing): the curves' names and labels, the per-curve info
# and the grid of distinct times (by default the sorted times that occur).
.curves_object <- function(t, y, names, labels, info = NULL, grid = NULL) {
  if (is.null(grid)) grid <- sort(unique(unlist(t, use.names = FALSE)))
  if (is.null(info)) info <- data.frame(row.names = seq_along(t))[, 0L, drop = FALSE]
  names(t) <- names(y) <- names
  structure(list(t = t, y = y, names = names, labels = labels, info = info, grid = grid),
            class = "kalvorn_curves")
}

.default_labels <- c(value = "value", time = "time", id = "id")

# Curve names: the ones given (distinct), or the curves' positions.
.curve_names <- function(given, n, arg, call) {
  if (is.null(given)) return(as.character(seq_len(n)))
  given <- as.character(given)
  bad <- which(is.na(given) | !nzchar(given))
  if (length(bad)) given[bad] <- as.character(bad)
  dup <- which(duplicated(given))
  if (length(dup))
    .fail(arg, "curves with distinct names", sprintf("the name %s twice", dQuote(given[dup[1L]], FALSE)),
          call)
  given
}

.curves_matrix <- function(data, time, call) {
  if (is.null(dim(data)) && (is.double(data) || is.integer(data) || is.logical(data)))
    data <- matrix(data, ncol = 1L)
  if (is.logical(data) && all(is.na(data))) storage.mode(data) <- "double"
  if (length(dim(data)) != 2L || !(is.double(data) || is.integer(data)) || is.factor(data))
    .fail("data", "a numeric matrix, a list of curves or a long data frame", .describe(data), call)
  if (is.null(time))
    .fail("time", sprintf("the sampling points of the matrix `data` (%d, one per row)", nrow(data)),
          "NULL", call)
  time <- .vector(time, "time", call, len = nrow(data), why = "one per row of `data`")
  dup <- anyDuplicated(time)
  if (dup)
    .fail("time", "distinct sampling points",
          sprintf("%s at rows %d and %d", format(time[dup]), match(time[dup], time), dup), call)
  names <- .curve_names(colnames(data), ncol(data), "data", call)
  cols <- seq_len(ncol(data))
  storage.mode(data) <- "double"
  .new_curves(rep(list(time), ncol(data)), lapply(cols, function(c) data[, c]), names,
              .default_labels, call, "data",
              function(c, i) sprintf("row %d", i), grid = sort(time))
}

# One element of a list of curves: its times and values.
.curve_pair <- function(el, c, name, call) {
  arg <- sprintf("data[[%d]]", c)
  expected <- "a curve: a list or data frame of times and values, or a two-column matrix"
  if (is.matrix(el)) {
    if (ncol(el) != 2L) .fail(arg, expected, .describe(el), call)
    el <- list(el[, 1L], el[, 2L])
  }
  if (!is.list(el) || length(el) < 2L) .fail(arg, expected, .describe(el), call)
  pick <- if (all(c("time", "value") %in% names(el))) c("time", "value")
          else if (all(c("t", "y") %in% names(el))) c("t", "y") else 1:2
  tc <- el[[pick[1L]]]
  yc <- el[[pick[2L]]]
  if (is.logical(yc) && all(is.na(yc))) yc <- as.double(yc)
  if (!(is.double(tc) || is.integer(tc)) || is.factor(tc) || !is.null(dim(tc)))
    .fail(arg, "a curve whose times are a numeric vector", .describe(tc), call)
  if (!(is.double(yc) || is.integer(yc)) || is.factor(yc) || !is.null(dim(yc)))
    .fail(arg, "a curve whose values are a numeric vector", .describe(yc), call)
  if (length(tc) != length(yc))
    .fail(arg, "a curve with as many values as times",
          sprintf("%d times and %d values", length(tc), length(yc)), call)
  list(t = as.double(tc), y = as.double(yc))
}

.curves_list <- function(data, time, call) {
  if (!is.null(time))
    .fail("time", "NULL for a list of curves (each carries its own times)", .describe(time), call)
  names <- .curve_names(names(data), length(data), "data", call)
  pairs <- lapply(seq_along(data), function(c) .curve_pair(data[[c]], c, names[c], call))
  .new_curves(lapply(pairs, `[[`, "t"), lapply(pairs, `[[`, "y"), names, .default_labels,
              call, "data", function(c, i) sprintf("position %d", i))
}

# The column names of a long data frame, from names or a formula.
.long_columns <- function(value, time, id, call) {
  if (inherits(value, "formula")) {
    bad <- function() .fail("value", "a formula value ~ time | id naming three columns",
                            paste(deparse(value), collapse = " "), call)
    if (length(value) != 3L) bad()
    rhs <- value[[3L]]
    if (!is.call(rhs) || !identical(rhs[[1L]], as.name("|"))) bad()
    parts <- list(value[[2L]], rhs[[2L]], rhs[[3L]])
    if (!all(vapply(parts, is.name, TRUE))) bad()
    for (a in c("time", "id")) if (!is.null(get(a)))
      .fail(a, "NULL when `value` is a formula (it names the columns)", .describe(get(a)), call)
    return(c(value = as.character(parts[[1L]]), time = as.character(parts[[2L]]),
             id = as.character(parts[[3L]])))
  }
  cols <- list(value = value, time = time, id = id)
  for (a in names(cols)) {
    v <- cols[[a]]
    if (!is.character(v) || length(v) != 1L || is.na(v))
      .fail(a, "the name of a column of `data` (or give `value` as a formula value ~ time | id)",
            .describe(v), call)
  }
  unlist(cols)
}

.curves_long <- function(data, value, time, id, call) {
  labels <- .long_columns(value, time, id, call)
  for (a in names(labels)) if (!(labels[[a]] %in% names(data)))
    .fail(a, sprintf("a column of `data` (%s)", paste(dQuote(names(data), FALSE), collapse = ", ")),
          dQuote(labels[[a]], FALSE), call)
  ids <- data[[labels[["id"]]]]
  tt <- data[[labels[["time"]]]]
  yy <- data[[labels[["value"]]]]
  if (is.logical(yy) && all(is.na(yy))) yy <- as.double(yy)
  column <- function(a) sprintf("column %s of `data`", dQuote(labels[[a]], FALSE))
  if (!(is.double(tt) || is.integer(tt)) || is.factor(tt))
    .fail("time", "a numeric column of times", sprintf("%s, %s", column("time"), .describe(tt)), call)
  if (!(is.double(yy) || is.integer(yy)) || is.factor(yy))
    .fail("value", "a numeric column of values", sprintf("%s, %s", column("value"), .describe(yy)), call)
  # A matrix column would be read as its first column only.
  if (!is.null(dim(yy)))
    .fail("value", "a numeric column of values, one per row", sprintf("%s, %s", column("value"), .describe(yy)), call)
  if (!is.atomic(ids) || !is.null(dim(ids)))
    .fail("id", "a column of curve identifiers", .describe(ids), call)
  for (a in c("id", "time")) {
    miss <- which(is.na(if (a == "id") ids else tt))
    if (length(miss))
      .fail(a, sprintf("a column without missing entries (%s)", column(a)),
            sprintf("%s at row %d", format((if (a == "id") ids else tt)[miss[1L]]), miss[1L]), call)
  }
  key <- as.character(ids)
  names <- unique(key)
  g <- match(key, names)
  rows <- split(seq_along(g), factor(g, levels = seq_along(names)))
  others <- setdiff(names(data), labels)
  keep <- vapply(others, function(col) {
    v <- data[[col]]
    is.atomic(v) && is.null(dim(v)) &&
      nrow(unique(data.frame(g = g, v = v))) == length(names)
  }, TRUE)
  first <- vapply(rows, `[`, 1L, 1L)
  # A plain data frame, whatever class data had.
  info <- data.frame(row.names = seq_along(first))
  for (col in others[keep]) info[[col]] <- data[[col]][first]
  rownames(info) <- NULL
  .new_curves(lapply(rows, function(r) as.double(tt[r])), lapply(rows, function(r) as.double(yy[r])),
              names, labels, call, "data", function(c, i) sprintf("row %d", rows[[c]][i]),
              info = info)
}

# Refuses times outside the range of a basis, naming the curve.
.curves_in_range <- function(x, basis, arg, call) {
  lo <- basis$range[1L]
  hi <- basis$range[2L]
  t <- unlist(x$t, use.names = FALSE)
  out <- which(t < lo | t > hi)
  if (length(out)) {
    c <- rep(seq_along(x$t), lengths(x$t))[out[1L]]
    .fail(arg, sprintf("curves with their times inside the range [%s, %s] of the basis", format(lo), format(hi)),
          sprintf("time %s in curve %s", format(t[out[1L]]), dQuote(x$names[c], FALSE)), call)
  }
  invisible(x)
}

.check_curves <- function(x, arg, call) {
  if (!inherits(x, "kalvorn_curves")) .fail(arg, "curves made by curves()", .describe(x), call)
  x
}

#' @export
length.kalvorn_curves <- function(x) length(unclass(x)$t)

#' @export
names.kalvorn_curves <- function(x) unclass(x)$names

#' @export
`[.kalvorn_curves` <- function(x, i, ...) {
  call <- sys.call()
  if (...length()) .fail("...", "empty (curves are indexed by one subscript)",
                         sprintf("%d more subscripts", ...length()), call)
  if (missing(i)) return(x)
  n <- length(x)
  idx <- if (is.character(i)) {
    hit <- match(i, x$names)
    if (anyNA(hit)) .fail("i", "names of curves", dQuote(i[is.na(hit)][1L], FALSE), call)
    hit
  } else if (is.logical(i)) {
    if (length(i) != n || anyNA(i))
      .fail("i", sprintf("a logical vector of length %d without NA", n), .describe(i), call)
    which(i)
  } else {
    i <- .indices(i, "i", call, min = -n, max = n, min_len = 0L, why = "positions of curves")
    if (any(i == 0L) || (any(i < 0L) && any(i > 0L)))
      .fail("i", "positive positions or negative ones (no zero, no mix)", .describe(i), call)
    seq_len(n)[i]
  }
  if (anyDuplicated(idx))
    .fail("i", "each curve at most once (curves keep distinct names)",
          sprintf("curve %s twice", dQuote(x$names[idx[anyDuplicated(idx)]], FALSE)), call)
  u <- unclass(x)
  u$t <- u$t[idx]
  u$y <- u$y[idx]
  u$names <- u$names[idx]
  u$info <- u$info[idx, , drop = FALSE]
  rownames(u$info) <- NULL
  structure(u, class = "kalvorn_curves")
}

#' @export
print.kalvorn_curves <- function(x, ...) {
  n <- length(x)
  m <- lengths(x$t)
  shown <- paste(dQuote(x$names[seq_len(min(n, 6L))], FALSE), collapse = ", ")
  plural <- function(k, word) sprintf("%s %s%s", format(k), word, if (k == 1) "" else "s")
  cat(sprintf("%s (%s%s): %s of %s against %s\n", plural(n, "curve"), shown,
              if (n > 6L) ", ..." else "", plural(sum(m), "observation"), x$labels[["value"]],
              x$labels[["time"]]))
  if (n) {
    cat(sprintf("%s per curve, %s of sampling points\n",
                if (min(m) == max(m)) plural(m[1L], "point") else sprintf("%d to %d points", min(m), max(m)),
                plural(length(.curve_groups(x)), "distinct set")))
  }
  if (sum(m)) {
    tr <- range(unlist(x$t, use.names = FALSE))
    yr <- range(unlist(x$y, use.names = FALSE))
    cat(sprintf("%s in [%s, %s], %s in [%s, %s]\n", x$labels[["time"]], format(tr[1L]), format(tr[2L]),
                x$labels[["value"]], format(yr[1L]), format(yr[2L])))
  }
  empty <- which(m == 0L)
  if (length(empty))
    cat(sprintf("no points in %d curve%s: %s\n", length(empty), if (length(empty) == 1L) "" else "s",
                paste(dQuote(x$names[empty[seq_len(min(length(empty), 6L))]], FALSE),
                      collapse = ", ")))
  if (ncol(x$info)) cat("per-curve information:", paste(names(x$info), collapse = ", "), "\n")
  invisible(x)
}

#' Plot sampled curves
#'
#' Draws every curve as a line through its points, with a title naming the
#' curves, their value and their id, and axes in the data's names. The
#' curves are coloured as the fits' plots colour them
#' ([plot.kalvorn_smooth()]): in their order along a sequential palette, with
#' a legend of the curves (all of them up to 12, else five along the
#' palette, the first and the last included), or with `groups` one
#' qualitative colour per group and a legend of the groups. Given two sets of
#' curves on the same points, `plot(x, y)` draws the values of `y` against
#' those of `x`, point by point, as for two vectors: `plot(fitted(fit),
#' residuals(fit))` of a fit of curves on their own points.
#'
#' @param x curves made by [curves()].
#' @param groups optionally, the groups to colour by: the name of a column of
#'   `x$info` or a vector with one entry per curve; or curves on the same
#'   points as `x`, to plot against `x`.
#' @param main,xlab,ylab title and axis labels (by default the value and
#'   time labels of `x`).
#' @param legend whether to draw the legend of the groups or of the curves.
#' @param type,... passed to [graphics::lines()] (`type = "b"` draws the
#'   points too).
#' @return `x`, invisibly.
#' @examples
#' ind <- curves(Indometh, conc ~ time | Subject)
#' plot(ind, main = "Indometacin")
#' b <- bspline(c(0.25, 1, 2, 4, 8))
#' fit <- smooth_search(ind, b, basis_penalty(b))
#' plot(fitted(fit), residuals(fit))
#' @export
plot.kalvorn_curves <- function(x, groups = NULL, main = NULL, xlab = NULL, ylab = NULL,
                                legend = TRUE, type = "b", ...) {
  call <- sys.call()
  n <- length(x)
  if (inherits(groups, "kalvorn_curves"))
    return(.plot_curves_pair(x, groups, main, xlab, ylab, call, ...))
  legend <- .flag(legend, "legend", call)
  for (a in c("main", "xlab", "ylab")) {
    v <- get(a)
    if (!is.null(v) && !(is.character(v) && length(v) == 1L && !is.na(v)))
      .fail(a, "NULL or a single string", .describe(v), call)
  }
  types <- c("p", "l", "b", "o", "c", "h", "s", "S", "n")
  if (!(is.character(type) && length(type) == 1L && !is.na(type) && type %in% types))
    .fail("type", sprintf("one of %s", paste(dQuote(types, FALSE), collapse = ", ")),
          .describe(type), call)
  g <- .plot_groups(groups, n, x$info, "groups", call)
  key <- .curve_style(x$names, seq_len(n), g$groups, title = x$labels[["id"]], group_title = g$title)
  allt <- unlist(x$t, use.names = FALSE)
  ally <- unlist(x$y, use.names = FALSE)
  if (!length(allt)) allt <- ally <- 0
  if (is.null(main))
    main <- sprintf("%s of %s by %s%s", .plural(n, "curve"), x$labels[["value"]], x$labels[["id"]],
                    if (is.null(groups)) "" else sprintf(", coloured by %s", g$title))
  graphics::plot(range(allt, finite = TRUE), .headroom_ylim(ally, if (legend) .legend_lines(key) else 0L),
                 type = "n",
                 main = main, xlab = if (is.null(xlab)) x$labels[["time"]] else xlab,
                 ylab = if (is.null(ylab)) x$labels[["value"]] else ylab)
  for (c in seq_len(n)) if (length(x$t[[c]]))
    graphics::lines(x$t[[c]], x$y[[c]], col = key$col[c], type = type, ...)
  if (legend) .style_legend(key, "topright", lwd = 1)
  invisible(x)
}

# plot(a, b) of two sets of curves on the same points (plot(fitted(fit),
# residuals(fit)) of a fit of curves on their own points): b's values
# against a's, point by point, as plot() of two vectors draws them.
.plot_curves_pair <- function(x, y, main, xlab, ylab, call, ...) {
  if (length(y) != length(x) || !identical(unname(lengths(y$t)), unname(lengths(x$t))) ||
      !isTRUE(all.equal(unlist(y$t, use.names = FALSE), unlist(x$t, use.names = FALSE))))
    .fail("y", "curves on the same points as `x` (as fitted() and residuals() of one fit give them)",
          .describe(y), call)
  for (a in c("main", "xlab", "ylab")) {
    v <- get(a)
    if (!is.null(v) && !(is.character(v) && length(v) == 1L && !is.na(v)))
      .fail(a, "NULL or a single string", .describe(v), call)
  }
  xs <- deparse(call[[2L]], nlines = 1L)
  ys <- deparse(call[[3L]], nlines = 1L)
  graphics::plot(unlist(x$y, use.names = FALSE), unlist(y$y, use.names = FALSE),
                 main = main, xlab = if (is.null(xlab)) xs else xlab,
                 ylab = if (is.null(ylab)) ys else ylab, ...)
  invisible(x)
}

#' Curves in long format
#'
#' One row per observation: the curve's id (a factor whose levels are the
#' curves' names in their order), the time and the value, named by the
#' curves' labels, followed by the per-curve information. Curves without
#' points have no rows (their id stays a level).
#'
#' @param x curves made by [curves()].
#' @param row.names `NULL` or one row name per observation.
#' @param optional ignored (the columns are named by the labels of `x`);
#'   `TRUE` or `FALSE`.
#' @param ... unused.
#' @return A data frame; [curves()] turns it back into `x`.
#' @examples
#' x <- curves(list(a = list(c(0, 1), c(2, 3)), b = list(0.5, 7)))
#' as.data.frame(x)
#' @export
as.data.frame.kalvorn_curves <- function(x, row.names = NULL, optional = FALSE, ...) {
  call <- sys.call()
  if (...length()) .fail("...", "empty (as.data.frame() of curves takes no further arguments)",
                         sprintf("%d more", ...length()), call)
  .flag(optional, "optional", call)
  m <- lengths(x$t)
  if (!is.null(row.names) && (!(is.character(row.names) || is.numeric(row.names)) ||
                              length(row.names) != sum(m) || anyNA(row.names) ||
                              anyDuplicated(row.names)))
    .fail("row.names", sprintf("NULL or %d distinct row names, one per observation", sum(m)),
          .describe(row.names), call)
  out <- data.frame(factor(rep(x$names, m), levels = x$names), unlist(x$t, use.names = FALSE),
                    unlist(x$y, use.names = FALSE))
  names(out) <- x$labels[c("id", "time", "value")]
  if (ncol(x$info)) out <- cbind(out, x$info[rep(seq_len(length(x)), m), , drop = FALSE])
  rownames(out) <- row.names
  out
}

# ---- Machinery for the families ----------------------------------------------

# Groups of curves that share their sampling points (and, with weights,
# their weights at them): the unit in which curves go to the library, which
# takes one basis matrix for all the curves of a call. weights, when given,
# is a per-curve list from .curve_weights(); points of weight 0 are left out
# as if missing. rows(t), when given, gives the basis rows at points t: it is
# called once, at the concatenated points of every group's first curve.
# Returns one list per group, in the order of each group's first curve: the
# `index` of its curves in x (in their order), the points `t`, their number
# `m`, the m x curves matrix `y` of their values and the basis rows `phi`,
# both scaled by the square roots of the weights, the unscaled rows `phi0`
# and the weights `w` (NULL without weights); without rows, phi and phi0
# have no columns. Curves without any point are in no group. The keying and
# the slicing are compiled (src/curve_groups.cpp): with thousands of curves
# on their own points they would cost more in R than the fits.
.curve_groups <- function(x, weights = NULL, rows = NULL) {
  keys <- .Call(C_group_keys, x$t, weights)
  phi <- if (is.null(rows)) matrix(0, length(keys$t), 0L) else rows(keys$t)
  .Call(C_group_build, x$t, x$y, weights, keys, phi)
}

# The curves of a points x curves matrix whose values may be missing: each
# column's observed rows, the row numbers standing for its times.
.matrix_curves <- function(y, names) {
  obs <- !is.na(y)
  cols <- factor(col(y)[obs], levels = seq_len(ncol(y)))
  t <- unname(split(as.double(row(y)[obs]), cols))
  v <- unname(split(y[obs], cols))
  .curves_object(t, v, names, .default_labels, grid = as.double(seq_len(nrow(y))))
}

# The dimension of a penalty's null space: the functions it leaves
# unpenalized (2 for a second-derivative penalty on B-splines, 1 on a
# periodic basis).
.penalty_null_dim <- function(penalty) {
  e <- eigen((penalty + t(penalty)) / 2, symmetric = TRUE, only.values = TRUE)$values
  top <- max(abs(e))
  if (!(top > 0)) return(nrow(penalty))
  sum(e <= .null_space_tol * top)
}

# Fewest points a curve needs for its leave-one-out criterion: with a point
# left out, the others must still determine the unpenalized part of the fit
# (nulldim coefficients), and the library refits on at least one point.
.min_points_loo <- function(nulldim) max(nulldim + 1L, 2L)


# Observed points per curve: those of positive weight.
.observed_points <- function(x, weights = NULL) {
  if (is.null(weights)) lengths(x$t) else vapply(weights, function(w) sum(w > 0), 0L)
}

# Observation weights as a per-curve list aligned with each curve's points
# (in time order). weights is a vector over x$grid (the same weights for
# every curve), a length(x$grid) x length(x) matrix (entries where a curve
# has no point are not read) or a list with one vector per curve. Each
# weight used must be finite and non-negative, and no curve with points may
# have only zero weights.
.curve_weights <- function(x, weights, call, arg = "weights") {
  if (is.null(weights)) return(NULL)
  n <- length(x)
  g <- length(x$grid)
  at_grid <- function(c) match(x$t[[c]], x$grid)
  w <- if (is.list(weights) && !is.data.frame(weights)) {
    if (length(weights) != n)
      .fail(arg, sprintf("a list of %d weight vectors (one per curve)", n), .describe(weights), call)
    lapply(seq_len(n), function(c) {
      wc <- weights[[c]]
      if (!(is.double(wc) || is.integer(wc)) || is.factor(wc) || length(wc) != length(x$t[[c]]))
        .fail(arg, sprintf("one weight per point of each curve (%d for curve %s)", length(x$t[[c]]),
                           dQuote(x$names[c], FALSE)), .describe(wc), call)
      as.double(wc)
    })
  } else if (is.null(dim(weights))) {
    if (!(is.double(weights) || is.integer(weights)) || is.factor(weights) || length(weights) != g)
      .fail(arg, sprintf("a numeric vector of %d weights, one per sampling time of the curves", g),
            .describe(weights), call)
    lapply(seq_len(n), function(c) as.double(weights[at_grid(c)]))
  } else {
    if (!(is.double(weights) || is.integer(weights)) || length(dim(weights)) != 2L ||
        nrow(weights) != g || ncol(weights) != n)
      .fail(arg, sprintf("a numeric %d x %d matrix (sampling times x curves)", g, n),
            .describe(weights), call)
    lapply(seq_len(n), function(c) as.double(weights[at_grid(c), c]))
  }
  for (c in seq_len(n)) {
    wc <- w[[c]]
    curve <- dQuote(x$names[c], FALSE)
    bad <- which(!is.finite(wc))
    if (length(bad))
      .fail(arg, "finite weights", sprintf("%s at time %s of curve %s", format(wc[bad[1L]]),
                                           format(x$t[[c]][bad[1L]]), curve), call)
    bad <- which(wc < 0)
    if (length(bad))
      .fail(arg, "non-negative weights", sprintf("%s at time %s of curve %s", format(wc[bad[1L]]),
                                                 format(x$t[[c]][bad[1L]]), curve), call)
    if (length(wc) && all(wc == 0))
      .fail(arg, "weights that are not all zero for any curve with points",
            sprintf("only zero weights for curve %s", curve), call)
    # A weight scales its row of the fit's system by its square root, so the
    # squares of the rows, as the normal equations sum them, span the
    # weights' range: beyond 1/DBL_EPSILON the rows of the smaller weights
    # lose every digit beside the largest, and the fit is that of the
    # heaviest points alone, without a sign.
    pos <- wc[wc > 0]
    if (length(pos) && max(pos) > min(pos) / .Machine$double.eps)
      .fail(arg, sprintf("positive weights within a factor of 1/DBL_EPSILON = %s of each other in each curve (beyond it the points of the smaller weights lose every digit beside the largest)",
                         format(1 / .Machine$double.eps, digits = 3)),
            sprintf("weights from %s to %s in curve %s", format(min(pos)), format(max(pos)), curve),
            call)
  }
  w
}


# ---- Curves as the families take them -------------------------------------------

# The data of a family call, as groups of curves that go to the library
# together: the one way in for every input kind. y is curves made by
# curves(), whose basis rows come from the basis object phi evaluated at
# each group's points; or a points x curves matrix (NA where a value is
# missing) with a basis matrix phi, whose "times" are the row numbers (so
# that a matrix with missing values or observation weights is grouped by
# its pattern of observed rows and weights, every group taking its own rows
# of phi). A complete matrix without weights is one group, built without
# going through per-curve lists. Returns the curves `x` (NULL for a complete
# matrix), the curves' `names`, their number `n`, the observed points of
# each curve `npoints`, the per-curve `weights` (or NULL), the `groups`
# (.curve_groups()), `rows(t)` giving the basis rows at points t,
# `matrix_in` (whether y was a matrix), the `basis` (or NULL), the number of
# basis functions `k`, and for a matrix the basis matrix `phi`, the data
# `ymat` and its sampling `points` (NULL unless phi came from eval_basis()).
.family_data <- function(y, phi, weights, call) {
  if (inherits(y, "kalvorn_curves")) {
    if (!inherits(phi, "kalvorn_basis"))
      .fail("phi", "a basis (bspline(), fourier_basis()) for curves made by curves(): it is evaluated at each curve's own points",
            .describe(phi), call)
    .curves_in_range(y, phi, "y", call)
    x <- y
    basis <- phi
    rows <- function(t) .basis_values(basis, t, 0L)
    k <- basis$nbasis
    ymat <- NULL
    phi <- NULL
    names <- x$names
  } else {
    if (is.data.frame(y) && (!all(vapply(y, function(v) is.numeric(v) && !is.factor(v), NA)) ||
                             (is.matrix(phi) && nrow(y) != nrow(phi))))
      .fail("y", "a points x curves matrix, or curves made by curves() (for a data frame in long format, one row per observation: curves(data, value ~ time | id))",
            .describe(y), call)
    if (inherits(phi, "kalvorn_basis"))
      .fail("phi", "a basis matrix for curves given as a matrix (or give `y` as curves() to use a basis)",
            .describe(phi), call)
    phi <- .basis_matrix(phi, "phi", call)
    ynames <- colnames(y)
    ymat <- .curves(y, "y", call, nrow(phi), na_ok = TRUE)
    if (ncol(ymat) < 1L) .fail("y", "at least one curve (column)", .describe(ymat), call)
    names <- .curve_names(if (length(ynames) == ncol(ymat)) ynames, ncol(ymat), "y", call)
    colnames(ymat) <- if (length(ynames) == ncol(ymat)) ynames
    # Row names label the sampling points (the residuals keep them, and
    # plots put them on the axis).
    if (is.matrix(y) && length(rownames(y)) == nrow(ymat)) rownames(ymat) <- rownames(y)
    basis <- attr(phi, "basis")
    rows <- function(t) phi[t, , drop = FALSE]
    k <- ncol(phi)
    x <- if (anyNA(ymat) || !is.null(weights)) .matrix_curves(ymat, names)
  }
  w <- if (!is.null(weights)) .curve_weights(x, weights, call)
  if (is.null(x)) {
    m <- nrow(ymat)
    groups <- list(list(index = seq_len(ncol(ymat)), t = as.double(seq_len(m)), m = m,
                        y = unname(ymat), phi = phi, phi0 = phi, w = NULL))
    npoints <- rep(m, ncol(ymat))
  } else {
    groups <- .curve_groups(x, w, rows)
    npoints <- .observed_points(x, w)
  }
  list(x = x, names = names, n = length(names), npoints = npoints, weights = w, groups = groups,
       rows = rows, matrix_in = !is.null(ymat), basis = basis, k = k,
       phi = phi, ymat = ymat, points = if (!is.null(ymat)) attr(phi, "points"))
}

# Runs fun(group, values) over the units (group, value) through the
# parallel machinery, the values of one group in a run going to fun
# together (one library call per group and run). fun returns a list of
# components with one entry per value; the result has, for each component,
# a groups x values matrix. cost is the relative work of one value of each
# group.
.over_groups <- function(groups, values, fun, label, cost = NULL) {
  ng <- length(groups)
  nv <- length(values)
  out_of <- function(rows) lapply(rows, function(r) matrix(NA_real_, ng, nv))
  if (!ng) return(list())
  ug <- rep(seq_len(ng), each = nv)
  uv <- rep(seq_len(nv), ng)
  run <- function(idx) {
    lapply(split(idx, ug[idx]), function(u) {
      g <- ug[u[1L]]
      list(g = g, v = uv[u], r = fun(groups[[g]], values[uv[u]]))
    })
  }
  pieces <- unlist(.chunked(ng * nv, run, label = label,
                            cost = if (!is.null(cost)) rep(cost, each = nv)),
                   recursive = FALSE)
  res <- NULL
  for (p in pieces) {
    if (is.null(res)) res <- out_of(p$r)
    for (nm in names(p$r)) res[[nm]][p$g, p$v] <- p$r[[nm]]
  }
  res
}

# Curves with the same points as x and other values (fitted values,
# residuals), one vector per curve aligned with its points.
.curves_like <- function(x, values) {
  u <- unclass(x)
  u$y <- stats::setNames(values, u$names)
  structure(u, class = "kalvorn_curves")
}


# Per-curve values at each curve's own points from coefficients (basis x
# curves), with the residuals y - values: the groups of all the points (a
# point of weight 0 has a fitted value too), evaluated in one compiled pass.
# transform maps the linear predictor to the values (exp for positive curves).
.curve_values <- function(d, coef, transform = NULL) {
  groups <- if (is.null(d$weights)) d$groups else .curve_groups(d$x, rows = d$rows)
  v <- .Call(C_group_values, groups, coef, d$x$y)
  if (is.null(transform)) return(v)
  fitted <- lapply(v$fitted, transform)
  list(fitted = fitted, residuals = Map(`-`, d$x$y, fitted))
}

.values_at_points <- function(d, coef, transform = identity) .curve_values(d, coef, transform)$fitted

# The leave-out functions take one sampling point of a common grid: curves
# on their own points have none in common.
.loo_matrix_only <- function(y, call, instead) {
  if (inherits(y, "kalvorn_curves"))
    .fail("y", sprintf("a points x curves matrix (`ileft` is a row of it); for curves on their own points, %s() leaves out every point of each curve",
                       instead), .describe(y), call)
}
