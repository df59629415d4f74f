# Every fit and search result behaves like an R model object.

test_that("a search is its fit with the search's record beside it", {
  fx <- smooth_fixture()
  px <- positive_fixture(m = 12, ncurves = 2)
  fr <- freg_fixture(n = 6)
  g <- 10^seq(-5, -1)
  cases <- list(
    list(s = smooth_search(fx$y, fx$phi, fx$penalty), class = "kalvorn_smooth",
         fit = function(s) smooth_fit(fx$y, fx$phi, fx$penalty, lambda = s$lambda)),
    list(s = positive_search(px$y, px$phi, px$penalty, grid = g), class = "kalvorn_positive",
         fit = function(s) positive_fit(px$y, px$phi, px$penalty, lambda = s$lambda)),
    list(s = freg_search(fr$design, lamphi = 1e-3, lam = 1e-3), class = "kalvorn_freg",
         fit = function(s) freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = s$ridge)))
  for (case in cases) {
    s <- case$s
    info <- case$class
    # The search's classes come first, then the whole class of its fit.
    expect_identical(class(s)[1:2], c("kalvorn_search", case$class), info = info)
    # Every value is stored once; there is no fit inside.
    expect_false(anyDuplicated(names(s)) > 0, info = info)
    expect_false("fit" %in% names(s), info = info)
    # The fit's own methods apply to the search: they give the fit at the
    # chosen value as the fit function computes it.
    fit <- case$fit(s)
    expect_equal(coef(s), coef(fit), tolerance = 1e-12, info = info)
    expect_equal(fitted(s), fitted(fit), tolerance = 1e-12, info = info)
    expect_equal(s$df, fit$df, tolerance = 1e-12, info = info)
    # print and summary stay the search's.
    expect_output(print(s), "degrees of freedom", info = info)
    expect_output(print(summary(s), grid = TRUE), "Criterion on the grid", info = info)
  }
  expect_equal(predict(cases[[1]]$s, c(0.2, 0.4)), predict(cases[[1]]$fit(cases[[1]]$s), c(0.2, 0.4)),
               tolerance = 1e-12)
  # A search run without its fit is the search alone.
  nofit <- freg_search(fr$design, lamphi = 1e-3, lam = 1e-3, fit = FALSE)
  expect_identical(class(nofit), "kalvorn_search")
  expect_identical(nofit$ridge, cases[[3]]$s$ridge)
  expect_null(coef(nofit))
  expect_error(predict(nofit), "no applicable method")
  expect_error(plot(nofit, which = "fit"), "`object` must be a search result that holds its fit")
})

test_that("update() refits a fit, reruns a search, or gives the search's fit at a value", {
  fx <- smooth_fixture()
  px <- positive_fixture(m = 12, ncurves = 2)
  fr <- freg_fixture(n = 6)
  s <- smooth_search(fx$y, fx$phi, fx$penalty)
  ps <- positive_search(px$y, px$phi, px$penalty, grid = 10^seq(-5, -1))
  rs <- freg_search(fr$design, lamphi = 1e-3, lam = 1e-3)
  # Each case: what update() made, and the same thing called directly.
  cases <- list(
    fit_lambda = list(update(smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4), lambda = 1e-2),
                      smooth_fit(fx$y, fx$phi, fx$penalty, lambda = 1e-2)),
    # lambda replaces the df the fit was asked for, and df the lambda.
    fit_df_to_lambda = list(update(smooth_fit(fx$y, fx$phi, fx$penalty, df = 6), lambda = 1e-2),
                            smooth_fit(fx$y, fx$phi, fx$penalty, lambda = 1e-2)),
    fit_lambda_to_df = list(update(positive_fit(px$y, px$phi, px$penalty, 1e-3), df = 5),
                            positive_fit(px$y, px$phi, px$penalty, df = 5)),
    # A positional argument of the call is changed, not given twice.
    fit_data = list(update(smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4), y = 2 * fx$y),
                    smooth_fit(2 * fx$y, fx$phi, fx$penalty, 1e-4)),
    freg_fit = list(update(freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 0), ridge = 1e-2),
                    freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 1e-2)),
    search_lambda = list(update(s, lambda = 1e-2), smooth_fit(fx$y, fx$phi, fx$penalty, lambda = 1e-2)),
    search_df = list(update(s, df = 6), smooth_fit(fx$y, fx$phi, fx$penalty, df = 6)),
    positive_lambda = list(update(ps, lambda = 1e-2), positive_fit(px$y, px$phi, px$penalty, lambda = 1e-2)),
    freg_ridge = list(update(rs, ridge = 1e-2), freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 1e-2)),
    search_grid = list(update(s, grid = 10^seq(-9, -1)),
                       smooth_search(fx$y, fx$phi, fx$penalty, grid = 10^seq(-9, -1))))
  for (name in names(cases)) {
    got <- cases[[name]][[1]]
    want <- cases[[name]][[2]]
    expect_identical(class(got), class(want), info = name)
    expect_identical(coef(got), coef(want), info = name)
    expect_identical(got[setdiff(names(got), "call")], want[setdiff(names(want), "call")], info = name)
  }
  # The fit at a value is the fit function's call on the search's data.
  expect_identical(update(s, lambda = 0.1, evaluate = FALSE),
                   quote(smooth_fit(y = fx$y, phi = fx$phi, penalty = fx$penalty, lambda = 0.1)))
  expect_identical(update(rs, lam = 1e-2, evaluate = FALSE),
                   quote(freg_search(design = fr$design, lamphi = 1e-3, lam = 1e-2)))
  expect_error(update(s, lambda = 1, grid = 1:2),
               "`grid` must be an argument of smooth_fit\\(\\) when `lambda` is given")
  expect_error(update(s, foo = 1), "`foo` must be an argument of smooth_search\\(\\) or of smooth_fit\\(\\)")
  expect_error(update(smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4), grid = 1:2),
               "`grid` must be an argument of smooth_fit\\(\\)")
  expect_error(update(s, 1), "`...` must be named arguments")
})

test_that("residuals are the data minus the fitted values", {
  fx <- smooth_fixture()
  fit <- smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4)
  expect_equal(residuals(fit) + fitted(fit), fx$y, ignore_attr = TRUE)
  fr <- freg_fixture(n = 6)
  rf <- freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)
  ls <- ref_freg_ls(fr, 1e-3, matrix(1e-3, 2, 2), 1e-6)
  expect_equal(as.vector(residuals(rf)), as.vector(fr$y) - drop(ls$X %*% ls$coef),
               tolerance = 1e-8)
  expect_output(print(summary(rf)), "integrated squared residual")
})

test_that("print and summary show the parameter with the degrees of freedom", {
  fx <- smooth_fixture()
  fit <- smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4)
  expect_output(print(fit), sprintf("lambda = 1e-04, degrees of freedom %s",
                                    format(fit$df, digits = 4)))
  expect_output(print(summary(fit)), "Deviance explained")
  px <- positive_fixture(m = 12, ncurves = 2)
  colnames(px$y) <- c("a", "b")
  limit <- positive_control(tol = 0, maxit = 0)
  bad <- suppressWarnings(positive_fit(px$y, px$phi, px$penalty, 1e-3, control = limit))
  expect_identical(bad$failed$curve, c("a", "b"))
  expect_identical(bad$failed$status, rep("Newton iteration limit", 2))
  expect_output(print(bad), "failed: a \\(Newton iteration limit\\), b")
  expect_output(print(summary(bad)), "Failed Newton fits")
  expect_warning(positive_fit(px$y, px$phi, px$penalty, 1e-3, control = limit),
                 "Newton iteration limit reached for curves a, b")
})
