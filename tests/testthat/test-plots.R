# What the plots of curves say: colours by order or by group with a legend
# that explains them, titles and axes in the data's names, and the chosen
# value marked on every criterion plot. The drawing calls are recorded on a
# null device (no image comparison).

# The arguments of every call of graphics function `fun` made while expr is
# drawn: its named formals that were given (NULL for the others, whose
# defaults are left unevaluated) and its `...`.
graphics_args <- function(expr, fun) {
  calls <- list()
  record <- function(args) calls[[length(calls) + 1L]] <<- args
  where <- environment(get(fun, envir = asNamespace("graphics")))
  formal <- names(formals(get(fun, envir = where)))
  dots <- if ("..." %in% formal) quote(list(...)) else NULL
  tracer <- bquote({
    .kv_env <- environment()
    .(record)(c(lapply(stats::setNames(nm = .(setdiff(formal, "..."))), function(n)
      if (eval(call("missing", as.name(n)), .kv_env)) NULL else get(n, envir = .kv_env)), .(dots)))
  })
  while_traced(fun, tracer, expr)
  calls
}

# The first recorded call that has argument `arg` (the generic plot() of
# the method itself comes first, without the method's labels).
with_arg <- function(calls, arg) Filter(function(a) !is.null(a[[arg]]), calls)[[1L]]

# Every legend entry and title drawn by expr.
legend_text <- function(expr) {
  l <- graphics_args(expr, "legend")
  list(entries = unlist(lapply(l, `[[`, "legend")), titles = unlist(lapply(l, `[[`, "title")))
}

nottem_data <- function() {
  d <- data.frame(temp = as.numeric(nottem), month = rep(seq(0.5, 11.5), 20),
                  year = rep(1920:1939, each = 12))
  d$decade <- paste0(10 * (d$year %/% 10), "s")
  d
}

test_that("a matrix fit's plot takes its names from the data: rows on the axis, the response, the curve", {
  temp <- matrix(nottem, 12, dimnames = list(month.abb, 1920:1939))
  month <- seq(0.5, 11.5)
  b <- bspline(seq(0, 12, by = 1.5))
  fit <- smooth_fit(temp, eval_basis(b, month), basis_penalty(b), df = 6)
  m <- graphics_args(plot(fit), "matplot")[[1L]]
  expect_match(m$main, "^Penalized smooth of 20 curves \\(temp\\), lambda = ")
  expect_identical(c(m$xlab, m$ylab), c("month", "temp"))
  # The row names label the sampling points.
  ax <- graphics_args(plot(fit), "axis")
  labelled <- function(ax) Filter(function(a) a$side == 1 && !is.null(a$labels), ax)
  bottom <- labelled(ax)[[1L]]
  expect_identical(bottom$labels, month.abb)
  expect_identical(bottom$at, month)
  # 20 curves: 20 colours along the palette, the legend showing five of them
  # in order, first and last included.
  expect_length(unique(m$col), 20L)
  l <- legend_text(plot(fit))
  expect_identical(l$titles, "curve (20, in order)")
  expect_true(all(c("1920", "1939") %in% l$entries))
  # One curve, by name or position, is titled with its name.
  for (which in list("1939", 20)) {
    one <- graphics_args(plot(fit, curves = which), "matplot")[[1L]]
    expect_match(one$main, "^1939: penalized smooth, lambda = ", info = format(which))
  }
  expect_error(plot(fit, curves = "1899"), "`curves` must be positions or names of curves of the fit")
  # A matrix without row names keeps the default axis, a basis matrix not
  # written eval_basis(b, points) in the call the generic x label.
  phi <- eval_basis(b, month)
  plain <- smooth_fit(unname(temp), phi, basis_penalty(b), df = 6)
  pm <- graphics_args(plot(plain, curves = 1:3), "matplot")[[1L]]
  expect_identical(c(pm$xlab, pm$xaxt), c("t (sampling points)", "s"))
  expect_length(labelled(graphics_args(plot(plain), "axis")), 0L)
})

test_that("curves are coloured by order, or by group with the group's legend, in plot() and autoplot()", {
  d <- nottem_data()
  s <- smooth_fit(temp ~ month | year, data = d, df = 5)
  cases <- list(
    order = list(groups = NULL, curves = 1:6, ncol = 6L, title = "year", entries = as.character(1920:1925)),
    column = list(groups = "decade", curves = NULL, ncol = 2L, title = "decade", entries = c("1920s", "1930s")),
    labels = list(groups = rep(c("a", "b"), 10), curves = NULL, ncol = 2L, title = "group",
                  entries = c("a", "b")))
  for (name in names(cases)) {
    k <- cases[[name]]
    drawn <- if (is.null(k$curves)) seq_len(20) else k$curves
    m <- graphics_args(plot(s, groups = k$groups, curves = k$curves), "matplot")[[1L]]
    expect_length(unique(m$col), k$ncol)
    l <- legend_text(plot(s, groups = k$groups, curves = k$curves))
    expect_identical(l$titles, k$title, info = name)
    expect_true(all(k$entries %in% l$entries), info = name)
    # Curves of one group share a colour; curves of different groups do not.
    if (!is.null(k$groups)) {
      g <- if (length(k$groups) == 1L) d[[k$groups]][match(1920:1939, d$year)] else k$groups
      expect_true(all(lengths(lapply(split(m$col, g), unique)) == 1L), info = name)
    }
    # autoplot draws each curve in its colour of plot().
    if (requireNamespace("ggplot2", quietly = TRUE)) {
      gg <- ggplot2::autoplot(s, curves = k$curves, groups = k$groups, band = FALSE)
      lines <- ggplot2::ggplot_build(gg)$data[[2L]]
      first <- lines[!duplicated(lines$group), ]
      expect_identical(first$colour[order(first$group)], m$col, info = name)
    }
  }
  # A group keeps its colour when only some curves are drawn.
  all <- graphics_args(plot(s, groups = "decade"), "matplot")[[1L]]$col
  late <- graphics_args(plot(s, groups = "decade", curves = 11:20), "matplot")[[1L]]$col
  expect_identical(late, all[11:20])
  expect_error(plot(s, groups = "region"), "`groups` must be a column of the curves' information \\(\"decade\"\\)")
  expect_error(plot(s, groups = 1:3), "`groups` must be one entry per curve \\(20\\)")
  # The axes and the title are the data's columns.
  m <- graphics_args(plot(s, curves = "1939"), "matplot")[[1L]]
  expect_identical(c(m$xlab, m$ylab), c("month", "temp"))
  expect_match(m$main, "^1939: penalized smooth")
})

test_that("plot(curves) has a title and a legend of its subjects or groups", {
  th <- curves(Theoph, conc ~ Time | Subject)
  p <- with_arg(graphics_args(plot(th), "plot"), "main")
  expect_identical(p$main, "12 curves of conc by Subject")
  expect_identical(c(p$xlab, p$ylab), c("Time", "conc"))
  l <- legend_text(plot(th))
  expect_identical(l$titles, "Subject")
  expect_identical(l$entries, th$names)
  expect_length(unique(vapply(graphics_args(plot(th), "lines"), `[[`, "", "col")), 12L)
  # By a per-curve column: the groups' legend, titled by the column.
  l <- legend_text(plot(th, groups = "Dose"))
  expect_identical(l$titles, "Dose")
  expect_setequal(l$entries, as.character(unique(th$info$Dose)))
  expect_match(with_arg(graphics_args(plot(th, groups = "Dose"), "plot"), "main")$main, "coloured by Dose$")
  expect_length(graphics_args(plot(th, legend = FALSE), "legend"), 0L)
  # Many curves: five of them named along the palette.
  cw <- curves(ChickWeight, weight ~ Time | Chick)
  l <- legend_text(plot(cw))
  expect_identical(l$titles, "Chick (50, in order)")
  expect_identical(l$entries, cw$names[c(1, 13, 26, 38, 50)])
  # More groups than a legend can list: coloured, without a legend of them.
  fit <- smooth_fit(cw, bspline(seq(0, 21, by = 3)), basis_penalty(bspline(seq(0, 21, by = 3))), lambda = 1)
  many <- paste("g", seq_along(cw$names))
  expect_length(legend_text(plot(fit, groups = many, band = FALSE))$titles, 0L)
  if (requireNamespace("ggplot2", quietly = TRUE))
    expect_length(unique(ggplot2::ggplot_build(ggplot2::autoplot(fit, groups = many, band = FALSE))$data[[2L]]$colour), 50L)
})

test_that("every criterion plot marks the chosen value and names it", {
  temp <- matrix(nottem, 12, dimnames = list(month.abb, 1920:1939))
  b <- bspline(seq(0, 12, by = 1.5))
  phi <- eval_basis(b, seq(0.5, 11.5))
  R <- basis_penalty(b)
  grid <- 10^seq(-4, 1, length.out = 11)
  cv <- smooth_cv(temp, phi, R, grid)
  th <- Theoph[Theoph$Subject %in% c("1", "4", "9"), ]
  cases <- list(
    smooth_search = list(x = smooth_search(temp, phi, R), at = function(x) x$lambda,
                         label = function(x) sprintf("chosen: lambda = %s (df %s)",
                                                     format(x$lambda, digits = 3), format(x$df, digits = 3))),
    positive_search = list(x = positive_search(conc ~ Time | Subject, data = th), at = function(x) x$lambda,
                           label = function(x) sprintf("chosen: lambda = %s", format(x$lambda, digits = 3))),
    per_curve = list(x = smooth_search(temp[, 1:5], phi, R, pooled = FALSE),
                     at = function(x) median(x$lambda),
                     label = function(x) sprintf("median: lambda = %s", format(median(x$lambda), digits = 3))),
    smooth_cv = list(x = cv, at = function(x) grid[which.min(x$cv)],
                     label = function(x) sprintf("smallest: lambda = %s", format(grid[which.min(x$cv)], digits = 3))))
  for (name in names(cases)) {
    k <- cases[[name]]
    lines <- graphics_args(plot(k$x), "abline")
    v <- unlist(lapply(Filter(function(a) identical(a$col, "firebrick"), lines), `[[`, "v"))
    expect_equal(v, k$at(k$x), info = name)
    entries <- legend_text(plot(k$x))$entries
    expect_true(any(startsWith(entries, k$label(k$x))), info = name)
  }
  # The title names the chosen value too.
  s <- cases$smooth_search$x
  main <- with_arg(graphics_args(plot(s), "plot"), "main")$main
  expect_identical(main, sprintf("Choice of lambda for the linear smoother: lambda = %s",
                                 format(s$lambda, digits = 3)))
  pc <- cases$per_curve$x
  # The per-curve plot names each curve at its choice.
  txt <- graphics_args(plot(pc), "text.default")[[1L]]
  expect_identical(txt$labels, names(pc$lambda))
  expect_equal(txt$x, pc$lambda)
})
