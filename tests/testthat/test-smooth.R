test_that("smooth_fit solves the penalized normal equations", {
  fx <- smooth_fixture()
  for (lambda in c(0, 1e-4, 0.1)) {
    fit <- smooth_fit(fx$y, fx$phi, fx$penalty, lambda)
    expect_equal(fit$coef, ref_coef(fx$y, fx$phi, fx$penalty, lambda), tolerance = 1e-9,
                 ignore_attr = TRUE)
  }
  expect_equal(fitted(fit), fx$phi %*% fit$coef, ignore_attr = TRUE)
  # One curve as a vector; evaluation on a new grid from the basis.
  one <- smooth_fit(fx$y[, 2], fx$phi, fx$penalty, 1e-3)
  expect_equal(drop(one$coef), drop(ref_coef(fx$y[, 2], fx$phi, fx$penalty, 1e-3)),
               tolerance = 1e-9)
  grid <- seq(0, 1, by = 0.05)
  expect_equal(predict(one, grid), eval_basis(fx$basis, grid) %*% one$coef, ignore_attr = TRUE)
  expect_equal(predict(one, newphi = fx$phi[1:3, ]), fx$phi[1:3, ] %*% one$coef,
               ignore_attr = TRUE)
})

test_that("a singular smoothing system warns", {
  # No sampling point in the support of the last basis functions: without a
  # penalty their rows of the system are exactly zero.
  fx <- smooth_fixture()
  keep <- fx$t < 0.5
  w <- warnings_of(smooth_fit(fx$y[keep, ], fx$phi[keep, ], fx$penalty, 0))
  expect_match(w$warnings[1], "singular system: .*reciprocal condition")
  expect_false(all(is.finite(w$value$coef)))
})

test_that("smooth_loo refits without the point and predicts it", {
  fx <- smooth_fixture()
  for (j in c(1, 12, nrow(fx$phi))) {
    loo <- smooth_loo(fx$y, fx$phi, fx$penalty, 1e-3, ileft = j)
    ref <- ref_coef(fx$y[-j, ], fx$phi[-j, ], fx$penalty, 1e-3)
    expect_equal(loo$coef, ref, tolerance = 1e-9, ignore_attr = TRUE)
    expect_equal(loo$yhat, drop(fx$phi[j, ] %*% ref), tolerance = 1e-9)
  }
})

test_that("smooth_cv is the sum of squared leave-one-out errors", {
  fx <- smooth_fixture()
  lambdas <- c(1e-6, 1e-4, 1e-2)
  cv <- smooth_cv(fx$y, fx$phi, fx$penalty, lambdas)
  expect_s3_class(cv, "kalvorn_cv")
  ref <- vapply(lambdas, function(l) ref_smooth_cv(fx$y, fx$phi, fx$penalty, l), 0)
  expect_equal(cv$cv, ref, tolerance = 1e-9)
  expect_output(print(cv), "smallest")
})

test_that("the method argument picks the search and the limit warns", {
  fx <- smooth_fixture()
  # With no iteration allowed after the first pair, Brent's method returns
  # the better interior point; the golden section has evaluated one more.
  x1 <- 0.6180340051651001 * 0 + 0.3819659948348999 * 0.01
  x2 <- 0.3819659948348999 * 0 + 0.6180340051651001 * 0.01
  expect_warning(b <- smooth_search(fx$y, fx$phi, fx$penalty, 0, 0.01,
                                    search = search_control(maxit = 0), loo = "refit"),
                 "Brent search stopped at its iteration limit")
  cv <- smooth_cv(fx$y, fx$phi, fx$penalty, c(x1, x2))$cv
  expect_equal(b$lambda, if (cv[2] > cv[1]) x1 else x2)
  expect_identical(b$niter, 1L)
  expect_false(b$converged)
  expect_warning(g <- smooth_search(fx$y, fx$phi, fx$penalty, 0, 0.01,
                                    search = search_control("golden", maxit = 3, tol = 0),
                                    loo = "refit"),
                 "golden-section search stopped at its iteration limit")
  expect_identical(g$niter, 4L)
  expect_lt(g$interval[["upper"]] - g$interval[["lower"]], 0.01 * 0.6180340051651001^4 * 1.0001)
  expect_output(print(g), "NOT converged")
})

test_that("degrees of freedom: the trace of the smoother matrix, and fits by df", {
  fx <- smooth_fixture()
  m <- nrow(fx$phi)
  hat_trace <- function(lambda) {
    H <- fx$phi %*% solve(crossprod(fx$phi) + m * lambda * fx$penalty, t(fx$phi))
    sum(diag(H))
  }
  for (lambda in c(0, 1e-6, 1e-3, 10)) {
    fit <- smooth_fit(fx$y, fx$phi, fx$penalty, lambda)
    expect_equal(fit$df, hat_trace(lambda), tolerance = 1e-9)
  }
  # From the number of basis functions at 0 toward the null space (2 for a
  # second-derivative penalty).
  expect_equal(smooth_fit(fx$y, fx$phi, fx$penalty, 0)$df, ncol(fx$phi), tolerance = 1e-9)
  expect_lt(smooth_fit(fx$y, fx$phi, fx$penalty, 1e6)$df, 2.01)
  for (df in c(2.5, 4, 9.5)) {
    fit <- smooth_fit(fx$y, fx$phi, fx$penalty, df = df)
    expect_equal(hat_trace(fit$lambda), df, tolerance = 1e-8)
  }
  expect_identical(smooth_fit(fx$y, fx$phi, fx$penalty, df = ncol(fx$phi))$lambda, 0)
})
