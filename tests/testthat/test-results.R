# Every fit and search result behaves like an R model object.

test_that("search results hand coef, fitted, residuals and predict to their fit", {
  fx <- smooth_fixture()
  px <- positive_fixture(m = 12, ncurves = 2)
  fr <- freg_fixture(n = 6)
  searches <- list(smooth_search(fx$y, fx$phi, fx$penalty),
                   positive_search(px$y, px$phi, px$penalty, grid = 10^seq(-5, -1)),
                   freg_search(fr$design, lamphi = 1e-3, lam = 1e-3))
  for (s in searches) {
    expect_identical(coef(s), coef(s$fit))
    expect_identical(fitted(s), fitted(s$fit))
    expect_identical(residuals(s), residuals(s$fit))
    expect_output(print(s), "degrees of freedom")
    expect_output(print(summary(s)), "Criterion on the grid")
  }
  expect_identical(predict(searches[[1]], c(0.2, 0.4)), predict(searches[[1]]$fit, c(0.2, 0.4)))
  nofit <- freg_search(fr$design, lamphi = 1e-3, lam = 1e-3, fit = FALSE)
  expect_error(coef(nofit), "`object` must be a search result that holds its fit")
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
  expect_output(print(summary(fit)), "Residuals per curve")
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
