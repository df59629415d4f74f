# How the package's plots of curves tell their curves apart and name what
# they draw: the colours (a sequential palette in the curves' order, or a
# qualitative one by group), the legend of those colours, the names taken
# from the data for titles and axes, the corner a legend goes to and the
# mark of a chosen value on a criterion. Every plot method of curves (fits,
# searches, curves, and the autoplot methods) draws through these, so that
# a curve has the same colour in every plot of the same data.

# At most this many entries are listed one by one in a legend; beyond it a
# legend of curves in order shows a few of them along the palette.
.legend_max <- 12L

# n colours of the palette of a kind. Sequential: in the curves' order, dark
# to light along viridis, stopping short of its pale yellow end (which does
# not read on white); qualitative: hues of equal lightness ("Dark 3"), so
# that no group stands out by brightness alone.
.plot_palette <- function(n, kind = "sequential") {
  if (n < 1L) return(character(0))
  if (kind == "qualitative") return(grDevices::hcl.colors(max(n, 2L), "Dark 3")[seq_len(n)])
  if (n == 1L) return("grey15")
  grDevices::hcl.colors(n + ceiling(n / 5), "viridis")[seq_len(n)]
}

# The colours of the drawn curves (positions `curves` among the curves named
# `names`) and the legend that explains them:
# * with `groups` (one label per curve, all curves): one qualitative colour
#   per group, the legend listing the groups (titled `group_title`);
# * otherwise one curve: one dark colour, no legend (the title names it);
# * otherwise a sequential colour per curve in order, the legend listing the
#   curves when they are few (at most .legend_max) or else a few of them
#   along the palette, first and last included, titled `title` "in order".
# Returns the per-curve colours `col`, the legend's `labels` and `key`
# colours (empty for no legend), its `title`, and the palette's `kind`.
.curve_style <- function(names, curves = seq_along(names), groups = NULL, title = "curve",
                         group_title = "group") {
  # A group's colour follows its place among all the groups, so that it
  # keeps its colour when only some curves are drawn; a curve's follows its
  # place among the drawn curves, so that a few drawn out of many still
  # span the palette and can be told apart.
  if (!is.null(groups)) {
    f <- factor(groups)
    pal <- .plot_palette(nlevels(f), "qualitative")
    present <- levels(f)[levels(f) %in% as.character(f[curves])]
    show <- length(present) <= 2L * .legend_max
    return(list(col = pal[as.integer(f[curves])], labels = if (show) present else character(0),
                key = if (show) pal[match(present, levels(f))] else character(0),
                title = group_title, kind = "qualitative"))
  }
  n <- length(curves)
  if (n <= 1L)
    return(list(col = .plot_palette(n), labels = character(0), key = character(0), title = title,
                kind = "single"))
  col <- .plot_palette(n, "sequential")
  picked <- if (n <= .legend_max) seq_len(n) else unique(round(seq(1, n, length.out = 5L)))
  list(col = col, labels = names[curves][picked], key = col[picked],
       title = if (n <= .legend_max) title else sprintf("%s (%d, in order)", title, n),
       kind = "sequential")
}

# Groups for a plot: NULL, one label per curve, or for curves with per-curve
# information (curves() and formula fits) the name of one of its columns,
# whose name then titles the legend. A single string for a single curve is
# a column's name only if there is such a column. Returns the labels and
# the legend's title.
.plot_groups <- function(groups, n, info, arg, call) {
  if (is.null(groups)) return(list(groups = NULL, title = "group"))
  if (is.character(groups) && length(groups) == 1L && (n != 1L || groups %in% names(info))) {
    if (!(groups %in% names(info)))
      .fail(arg, sprintf("a column of the curves' information (%s) or one entry per curve",
                         if (length(names(info))) paste(dQuote(names(info), FALSE), collapse = ", ") else "none"),
            dQuote(groups, FALSE), call)
    return(list(groups = info[[groups]], title = groups))
  }
  if (!is.atomic(groups) || length(groups) != n || anyNA(groups))
    .fail(arg, sprintf("one entry per curve (%d), or the name of a column of the curves' information", n),
          .describe(groups), call)
  list(groups = groups, title = "group")
}

# The corner of the plot region where a legend covers least of what is drawn
# (the points x, y in user coordinates, before any log transformation): the
# one whose quarter of the region holds fewest of them, upper corners first
# on a tie. `avoid` excludes a corner already taken.
.emptiest_corner <- function(x, y, avoid = character(0)) {
  u <- graphics::par("usr")
  lg <- graphics::par("xlog", "ylog")
  if (lg$xlog) x <- log10(pmax(x, .Machine$double.xmin))
  if (lg$ylog) y <- log10(pmax(y, .Machine$double.xmin))
  ok <- is.finite(x) & is.finite(y)
  x <- x[ok]
  y <- y[ok]
  fx <- (x - u[1L]) / (u[2L] - u[1L])
  fy <- (y - u[3L]) / (u[4L] - u[3L])
  corners <- c("topleft", "topright", "bottomleft", "bottomright")
  count <- c(sum(fx < 0.45 & fy > 0.55), sum(fx > 0.55 & fy > 0.55),
             sum(fx < 0.45 & fy < 0.45), sum(fx > 0.55 & fy < 0.45))
  count[corners %in% avoid] <- Inf
  corners[which.min(count)]
}

# The columns of a legend of n entries: one up to 4, two up to 8, three
# beyond, so that a legend of curves stays a few lines high.
.legend_columns <- function(n) if (n > 8L) 3L else if (n > 4L) 2L else 1L

# The lines a style's legend takes: its title and its rows (0 without one).
.legend_lines <- function(style) {
  n <- length(style$labels)
  if (!n) 0L else 1L + as.integer(ceiling(n / .legend_columns(n)))
}

# The y range of a plot of curves: that of the values v, with a band across
# the top `lines` legend lines high (about 5% of the plot's height each), so
# that the legends sit above the data instead of on it.
.headroom_ylim <- function(v, lines) {
  r <- range(v, finite = TRUE)
  share <- if (lines > 0) min(0.5, 0.05 * lines + 0.02) else 0
  r + c(0, diff(r) * share / (1 - share))
}

# The legend of a style's colours (nothing when it has none), at `where`.
.style_legend <- function(style, where, lwd = 2) {
  if (!length(style$labels)) return(invisible(NULL))
  graphics::legend(where, bty = "n", cex = 0.75, title = style$title, legend = style$labels,
                   col = style$key, lty = 1, lwd = lwd, ncol = .legend_columns(length(style$labels)))
  invisible(NULL)
}

# The names a plot of a fit takes from its data: the curves' names, the
# time's and the value's labels and the id's, and for a matrix the row names
# (labels of the sampling points, for the axis ticks). For curves and
# formula fits they are the data's own columns; for a matrix the value is
# the response's name in the call (`temp` in smooth_search(temp, phi, R)),
# the time the points' name when the basis matrix was written
# eval_basis(b, month) in the call, and the id "curve".
.fit_names <- function(x) {
  coef <- as.matrix(x$coef)
  curves <- .curve_labels(coef)
  if (inherits(x$data, "kalvorn_curves")) {
    l <- x$data$labels
    return(list(curves = curves, value = l[["value"]], time = l[["time"]], id = l[["id"]],
                rows = NULL))
  }
  arg <- function(name) {
    call <- x$call
    if (is.null(call) || is.null(call[[name]])) return(NULL)
    call[[name]]
  }
  y <- arg("y")
  phi <- arg("phi")
  time <- if (is.call(phi) && identical(phi[[1L]], as.name("eval_basis")) && length(phi) >= 3L &&
              is.name(phi[[3L]])) as.character(phi[[3L]])
  rows <- rownames(x$residuals)
  list(curves = curves, value = if (is.name(y)) as.character(y) else "y",
       time = time, id = "curve", rows = rows)
}

# The title of a fit's plot: the kind of smooth, which curves, lambda and
# the degrees of freedom; one curve is named by its name ("1939: ...").
.fit_title <- function(kind, names, curves, lambda, df, value = NULL) {
  what <- if (length(curves) == 1L) sprintf("%s: %s", names[curves], tolower(kind))
    else sprintf("%s of %s%s", kind, .plural(length(curves), "curve"),
                 if (!is.null(value)) sprintf(" (%s)", value) else "")
  sprintf("%s, lambda %s, df %s", what, .drawn_lambda(lambda, curves), .drawn_df(df, curves))
}

# The mark of a chosen value on a criterion plot, drawn at x position `at`
# (the axis position of the value): a dashed vertical line across the plot,
# and the point on the criterion when its height is known.
.mark_chosen <- function(at, criterion = NA_real_) {
  graphics::abline(v = at, col = "firebrick", lty = 2)
  ok <- is.finite(criterion)
  if (any(ok)) graphics::points(at[ok], criterion[ok], pch = 21, bg = "firebrick", col = "white", cex = 1.6)
  invisible(NULL)
}

# A chosen value in words, with its degrees of freedom when known.
.chosen_text <- function(parameter, value, df = NULL) {
  d <- df[is.finite(df)]
  sprintf("chosen: %s = %s%s", parameter, format(value, digits = 3),
          if (length(d) == 1L) sprintf(" (df %s)", format(d, digits = 3))
          else if (length(d) > 1L) sprintf(" (df %s)", .drawn_df(d, seq_along(d))) else "")
}

# The curves a plot draws: NULL for all, positions among n, or names of
# curves when the curves have names (`names`, else NULL: the labels "1",
# "2", ... of unnamed columns are positions, not names).
.plot_curve_index <- function(curves, n, names, call) {
  if (is.null(curves)) return(seq_len(n))
  if (is.character(curves) && length(names)) {
    at <- match(curves, names)
    if (!length(curves) || anyNA(at))
      .fail("curves", "positions or names of curves of the fit",
            if (length(curves)) dQuote(curves[is.na(at)][1L], FALSE) else .describe(curves), call)
    return(at)
  }
  .indices(curves, "curves", call, min = 1L, max = n, why = "curves of the fit")
}

# The lambda of the drawn curves in a title: one value, or their range when
# each curve has its own.
.drawn_lambda <- function(lambda, curves) {
  .lambda_text(signif(if (length(lambda) > 1L) lambda[curves] else lambda, 3))
}

# The degrees of freedom of the drawn curves in a title, compactly.
.drawn_df <- function(df, curves) {
  d <- if (length(df) > 1L) df[curves] else df
  d <- d[is.finite(d)]
  if (!length(d)) return("not available")
  if (length(d) == 1L || diff(range(d)) < 1e-8 * max(abs(d))) return(format(d[1L], digits = 4))
  sprintf("%s to %s", format(min(d), digits = 3), format(max(d), digits = 3))
}

# Colours of drawn curves as .curve_style() gives them, for plots that name
# the curves by their labels alone (a regression's fitted curves).
.curve_colours <- function(labels, curves, groups) .curve_style(labels, curves, groups)

# The legend of a plot of curves: what the symbols mean (at `where`), then
# the colours of a style (upper left).
.legend_items <- function(what, pch, lty, col, groups = NULL, where = "topright") {
  graphics::legend(where, bty = "n", cex = 0.8, legend = what, pch = pch, lty = lty, col = col,
                   pt.cex = ifelse(pch == 15, 1.8, 1))
  if (!is.null(groups)) .style_legend(groups, if (where == "topleft") "topright" else "topleft")
  invisible(NULL)
}
