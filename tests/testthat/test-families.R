# What every family shares, as tables: each row is one family's call of the
# same behaviour, so a behaviour is written once and holds for all three.

families <- function() {
  fx <- smooth_fixture()
  px <- positive_fixture(m = 12, ncurves = 2)
  fr <- freg_fixture(n = 7)
  list(
    smooth = list(
      interval = c(0, 0.01), methods = c("brent", "golden"), param = "lambda", fun = "smooth_search",
      loo = "update",
      crit = function(v) ref_smooth_cv(fx$y, fx$phi, fx$penalty, v),
      search = function(...) smooth_search(fx$y, fx$phi, fx$penalty, ...),
      fit_at = function(v) smooth_fit(fx$y, fx$phi, fx$penalty, v)),
    positive = list(
      interval = c(0, 0.05), methods = c("brent", "golden"), param = "lambda", fun = "positive_search",
      loo = "refit",
      crit = function(v) positive_cv(px$y, px$phi, px$penalty, v, loo = "refit")$cv,
      search = function(...) positive_search(px$y, px$phi, px$penalty, ..., loo = "refit"),
      fit_at = function(v) positive_fit(px$y, px$phi, px$penalty, v)),
    freg = list(
      interval = c(0, 0.05), methods = "brent", param = "ridge", fun = "freg_search",
      loo = "update",
      crit = function(v) freg_cv(fr$design, lamphi = 1e-4, lam = 1e-4, ridge = v)$cv,
      search = function(...) freg_search(fr$design, lamphi = 1e-4, lam = 1e-4, ...),
      fit_at = function(v) freg_fit(fr$design, lamphi = 1e-4, lam = 1e-4, ridge = v)))
}

test_that("every family's search on an interval finds the criterion's minimizer", {
  for (name in names(families())) {
    f <- families()[[name]]
    best <- optimize(f$crit, f$interval, tol = 1e-10)$minimum
    for (method in f$methods) {
      s <- f$search(lower = f$interval[1], upper = f$interval[2],
                    search = search_control(method, maxit = 200, tol = 1e-6))
      info <- sprintf("%s, %s", name, method)
      expect_true(s$converged, info = info)
      expect_equal(s[[f$param]], best, tolerance = 1e-3, info = info)
      expect_equal(s$cv, f$crit(s[[f$param]]), tolerance = 1e-9, info = info)
      expect_equal(coef(s), coef(f$fit_at(s[[f$param]])), info = info)
      expect_identical(s$loo, f$loo, info = info)
      expect_identical(as.character(s$call[[1]]), f$fun, info = info)
    }
  }
})

test_that("every family's search warns at its iteration limit, and is not converged", {
  for (name in names(families())) {
    f <- families()[[name]]
    w <- warnings_of(f$search(lower = f$interval[1], upper = f$interval[2],
                              search = search_control(maxit = 0)))
    expect_match(w$warnings, "Brent search stopped at its iteration limit \\(maxit = 0\\)",
                 info = name)
    expect_false(w$value$converged, info = name)
  }
})

test_that("every leave-out result has the same shape and one status coding", {
  fx <- smooth_fixture(m = 12, ncurves = 2)
  px <- positive_fixture(m = 12, ncurves = 2)
  fr <- freg_fixture(n = 5)
  loos <- list(smooth = smooth_loo(fx$y, fx$phi, fx$penalty, 1e-3, ileft = 4),
               positive = positive_loo(px$y, px$phi, px$penalty, 1e-3, ileft = 4),
               freg = freg_loo(fr$design, lamphi = 0, lam = 1e-3, ridge = 1e-4, ileft = 4))
  for (name in names(loos)) {
    l <- loos[[name]]
    expect_s3_class(l, "kalvorn_loo")
    expect_true(all(c("coef", "yhat", "error", "status", "left_out", "call", "loo") %in% names(l)),
                info = name)
    expect_identical(l$left_out, 4L, info = name)
    expect_true(all(l$status %in% 0:2), info = name)
    expect_output(print(l), "Leave-out fit")
  }
  # The error is the squared prediction error at the left-out point.
  expect_equal(loos$smooth$error, (loos$smooth$yhat - fx$y[4, ])^2)
  expect_equal(loos$positive$error, (loos$positive$yhat - px$y[4, ])^2)
})

test_that("every fit and search keeps its call, and its methods refuse what they do not use", {
  fx <- smooth_fixture(m = 12, ncurves = 2)
  px <- positive_fixture(m = 12, ncurves = 2)
  fr <- freg_fixture(n = 5)
  results <- list(
    smooth_fit = smooth_fit(fx$y, fx$phi, fx$penalty, 1e-3),
    positive_fit = positive_fit(px$y, px$phi, px$penalty, 1e-3),
    freg_fit = freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4),
    smooth_search = smooth_search(fx$y, fx$phi, fx$penalty),
    positive_search = positive_search(px$y, px$phi, px$penalty, grid = 10^seq(-5, -1)),
    freg_search = suppressWarnings(freg_search(fr$design, lamphi = 1e-3, lam = 1e-3,
                                               grid = c(1e-4, 1e-3, 1e-2))),
    freg_select = suppressWarnings(freg_select(fr$design, search = select_control(maxit = 3))),
    smooth_cv = smooth_cv(fx$y, fx$phi, fx$penalty, c(1e-3, 1e-2)))
  for (name in names(results)) {
    r <- results[[name]]
    expect_identical(as.character(r$call[[1]]), sub("_(fit|search|select|cv)$", "_\\1", name),
                     info = name)
    expect_error(print(r, digits = 3), "unused argument `digits`", info = name)
    if (name == "smooth_cv") next
    for (method in list(coef, fitted, residuals, predict))
      expect_error(method(r, x = 0:12), "unused argument `x`", info = name)
    expect_error(summary(r, extra = 1), "unused argument `extra`", info = name)
  }
  # predict() takes R's newdata, and newx as another name for it.
  fit <- results$smooth_fit
  expect_identical(predict(fit, newdata = c(0.2, 0.4)), predict(fit, newx = c(0.2, 0.4)))
  expect_identical(predict(fit, c(0.2, 0.4)), predict(fit, newdata = c(0.2, 0.4)))
  rf <- results$freg_fit
  expect_identical(predict(rf, newdata = fr$x), fitted(rf))
  expect_error(fitted(freg_fit(unclass(fr$design)[1:11], lamphi = 0, lam = 1e-3, ridge = 1e-4)),
               "`object` must be a fit made from freg_design\\(\\)")
})

test_that("a basis matrix keeps its basis and points through every fit", {
  fx <- smooth_fixture(m = 12, ncurves = 2)
  px <- positive_fixture(m = 12, ncurves = 2)
  expect_identical(attr(fx$phi, "points"), fx$t)
  for (fit in list(smooth_fit(fx$y, fx$phi, fx$penalty, 1e-3),
                   smooth_search(fx$y, fx$phi, fx$penalty),
                   positive_fit(px$y, px$phi, px$penalty, 1e-3))) {
    expect_s3_class(fit$basis, "kalvorn_bspline")
    expect_false(is.null(fit$points))
    # Drawn against the sampling points, without being told them.
    pts <- drawn(if (inherits(fit, "kalvorn_search")) plot(fit, which = "fit") else plot(fit),
                 "matplot")
    expect_identical(pts[[1]]$x, fit$points)
  }
})

test_that("plots draw the criterion, the chosen value and the fit", {
  fx <- smooth_fixture()
  s <- smooth_search(fx$y, fx$phi, fx$penalty)
  curve <- drawn(plot(s), "plot")
  g <- s$grid
  pos <- g$value > 0
  # The candidate 0 sits left of the smallest positive value, not joined to it.
  expect_identical(curve[[1]]$x[-1], g$value[pos])
  expect_lt(curve[[1]]$x[1], min(g$value[pos]))
  expect_identical(curve[[1]]$y, replace(g$cv, g$value == 0, NA))
  chosen <- drawn(plot(s), "points")
  expect_true(any(vapply(chosen, function(p) identical(p[c("x", "y")], list(x = s$lambda, y = s$cv)), NA)))
  # which = "fit" draws the data and the fitted curves on a fine grid.
  fit <- drawn(plot(s, which = "fit"), "matlines")
  expect_identical(fit[[1]]$y, predict(s, fit[[1]]$x))
  fr <- freg_fixture(n = 6)
  rf <- freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)
  lines <- drawn(plot(rf, which = "curves"), "matlines")
  expect_identical(lines[[1]]$y, fitted(rf))
  sel <- suppressWarnings(freg_select(fr$design, search = select_control(maxit = 3)))
  path <- drawn(plot(sel), "plot")
  expect_identical(path[[1]]$y, sel$grid$cv[is.finite(sel$grid$cv)])
  # The criterion's ticks are labelled one by one, plain where they are not
  # extreme (formatted together, 50 next to 1e5 became "5e+01").
  ticks <- c(50, 100, 1e5, 0.5, 0, 2e6, 1e-5, -20)
  expect_identical(kalvorn:::.tick_labels(ticks),
                   c("50", "100", "100000", "0.5", "0", "2e+06", "1e-05", "-20"))
  left <- list()
  suppressMessages(trace("axis", where = asNamespace("graphics"), print = FALSE,
                         tracer = bquote(if (side == 2) assign("left", list(at = at, labels = labels),
                                                               envir = .(environment())))))
  grDevices::pdf(NULL)
  on.exit(suppressMessages(untrace("axis", where = asNamespace("graphics"))), add = TRUE)
  for (draw in list(function() plot(s, log = "xy"), function() plot(sel))) {
    left <- list()
    draw()
    expect_true(length(left$at) >= 2L)
    expect_identical(left$labels, kalvorn:::.tick_labels(left$at))
  }
  grDevices::dev.off()
})
