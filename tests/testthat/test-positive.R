test_that("starting values, outer products, objective and derivatives", {
  fx <- positive_fixture()
  phi <- fx$phi
  k <- ncol(phi)
  expect_equal(positive_start(fx$y, phi), ref_start(fx$y, phi))
  # B-splines sum to one: the start is the log of the mean.
  expect_equal(positive_start(fx$y, phi)[1, ], log(colMeans(fx$y)))

  o <- positive_outer(phi)
  expect_equal(dim(o), c(k, k, nrow(phi)))
  for (i in c(1, 7, nrow(phi))) {
    full <- outer(phi[i, ], phi[i, ])
    expect_equal(o[, , i][upper.tri(full, diag = TRUE)], full[upper.tri(full, diag = TRUE)])
    expect_true(all(o[, , i][lower.tri(full)] == 0))
  }

  set.seed(5)
  c0 <- rnorm(k, 0.8, 0.3)
  y1 <- fx$y[, 1]
  for (lambda in c(0, 0.01)) {
    expect_equal(positive_objective(y1, phi, c0, fx$penfact, lambda),
                 ref_pssr(y1, phi, c0, fx$penalty, lambda), tolerance = 1e-10)
    der <- positive_derivatives(y1, phi, c0, fx$penalty, lambda = lambda)
    expect_equal(der$gradient, ref_grad(y1, phi, c0, fx$penalty, lambda), tolerance = 1e-10)
    expect_equal(der$hessian, ref_hess(y1, phi, c0, fx$penalty, lambda), tolerance = 1e-10,
                 ignore_attr = TRUE)
  }
})

test_that("line searches: the grid rule and Brent's rule", {
  fx <- positive_fixture()
  phi <- fx$phi
  y1 <- fx$y[, 2]
  c0 <- drop(ref_start(y1, phi))
  lambda <- 1e-3
  f <- function(c) ref_pssr(y1, phi, c, fx$penalty, lambda)
  d <- -solve(ref_hess(y1, phi, c0, fx$penalty, lambda), ref_grad(y1, phi, c0, fx$penalty, lambda))
  grid <- positive_linesearch(y1, phi, c0, d, fx$penfact, lambda, step = "grid")
  expect_equal(grid, ref_grid_step(f, c0, d))
  # Away from the Newton direction the best grid step is negative.
  expect_equal(positive_linesearch(y1, phi, c0, -d, fx$penfact, lambda, step = "grid"), -grid)
  expect_equal(positive_linesearch(y1, phi, c0, 0 * d, fx$penfact, lambda, step = "grid"),
               step_grid[1])
  brent <- positive_linesearch(y1, phi, c0, d, fx$penfact, lambda, tol = 1e-8, maxit = 100)
  best <- optimize(function(t) f(c0 + t * d), c(-4, 4), tol = 1e-10)$minimum
  expect_equal(brent, best, tolerance = 1e-6)
})

test_that("Newton fits converge to a stationary point of the objective", {
  fx <- positive_fixture()
  lambda <- 1e-3
  for (step in c("brent", "grid")) {
    fit <- positive_fit(fx$y, fx$phi, fx$penalty, lambda,
                        control = positive_control(step = step, tol = 1e-10))
    expect_equal(fit$status, rep(0L, ncol(fx$y)))
    for (j in seq_len(ncol(fx$y))) {
      g <- ref_grad(fx$y[, j], fx$phi, fit$coef[, j], fx$penalty, lambda)
      expect_lt(max(abs(g)), 1e-7)
    }
    expect_equal(fitted(fit), exp(fx$phi %*% fit$coef), ignore_attr = TRUE)
    grid <- seq(0, 1, by = 0.01)
    expect_equal(predict(fit, grid), exp(eval_basis(fx$basis, grid) %*% fit$coef),
                 ignore_attr = TRUE)
  }
})

test_that("the step letter selects the step rule of the Newton fits", {
  fx <- positive_fixture(ncurves = 1)
  phi <- fx$phi
  y <- fx$y[, 1]
  lambda <- 1e-3
  c0 <- drop(ref_start(y, phi))
  f <- function(c) ref_pssr(y, phi, c, fx$penalty, lambda)
  d <- solve(ref_hess(y, phi, c0, fx$penalty, lambda), ref_grad(y, phi, c0, fx$penalty, lambda))
  # One Newton step (newton_maxit = 0): c0 - s d with the rule's own s.
  one <- function(step) suppressWarnings(
    positive_fit(y, phi, fx$penalty, lambda, control = positive_control(step, tol = 0, maxit = 0)))
  g <- one("grid")
  expect_identical(g$status, 2L)
  expect_equal(drop(g$iterate), c0 - ref_grid_step(f, c0, -d) * d, tolerance = 1e-10)
  sb <- optimize(function(t) f(c0 - t * d), c(-4, 4), tol = 1e-12)$minimum
  b <- one("b")
  expect_equal(drop(b$iterate), c0 - sb * d, tolerance = 1e-3)
  expect_gt(max(abs(b$iterate - g$iterate)), 1e-6)
  expect_true(all(is.na(c(g$coef, fitted(g)))))  # never the iterate
  expect_warning(one_fit <- positive_fit(y, phi, fx$penalty, lambda,
                                         control = positive_control(tol = 0, maxit = 0)),
                 "Newton iteration limit reached for curve 1")
})

test_that("a singular Newton system is reported", {
  fx <- positive_fixture(ncurves = 2)
  keep <- fx$t <= 0.5  # no data under the last basis functions
  expect_warning(fit <- positive_fit(fx$y[keep, ], fx$phi[keep, ], fx$penalty, 0),
                 "singular Newton system for curves 1, 2")
  expect_equal(fit$status, c(1L, 1L))
  expect_true(all(is.na(fit$coef)))
})

test_that("the padded fit is the fit of the padded curve", {
  fx <- positive_fixture(ncurves = 1)
  y <- fx$y[, 1]
  m <- length(y)
  tp <- c(fx$t[1], fx$t, fx$t[m])
  phip <- eval_basis(fx$basis, tp)
  grid <- positive_control(step = "grid")
  padded <- positive_fit_padded(y, phip, fx$penalty, 1e-3, control = grid)
  direct <- positive_fit(c(y[1], y, y[m]), phip, fx$penalty, 1e-3, control = grid)
  expect_equal(padded$coef, drop(direct$coef))
  expect_identical(padded$status, direct$status)
})

test_that("leave-out predictions and the criterion over points, lambdas and bases", {
  fx <- positive_fixture(m = 14, ncurves = 3)
  lambda <- 2e-3
  grid <- positive_control(step = "grid")
  for (t in c(1, 6, 14)) {
    loo <- positive_loo(fx$y, fx$phi, fx$penalty, lambda, ileft = t, control = grid)
    ref <- positive_fit(fx$y[-t, ], fx$phi[-t, ], fx$penalty, lambda, control = grid)
    expect_equal(loo$yhat, drop(exp(fx$phi[t, ] %*% ref$coef)), tolerance = 1e-12)
    expect_equal(loo$status, ref$status)
  }
  # A second candidate basis, smaller, on the same points.
  b2 <- bspline(c(0, 0.5, 1))
  phi2 <- eval_basis(b2, fx$t)
  R2 <- basis_penalty(b2, 2)
  leftout <- c(2, 5, 9, 13)
  lambdas <- c(1e-4, 1e-2)
  cv <- positive_cv(fx$y, list(fx$phi, phi2), list(fx$penalty, R2), lambdas, leftout = leftout)
  expect_equal(dim(cv$cv), c(2L, 2L))
  expect_true(all(cv$status == 0L))
  sets <- list(list(fx$phi, fx$penalty), list(phi2, R2))
  for (b in 1:2) for (l in 1:2) {
    err <- sapply(leftout, function(t)
      (positive_loo(fx$y, sets[[b]][[1]], sets[[b]][[2]], lambdas[l], ileft = t)$yhat -
         fx$y[t, ])^2)
    expect_equal(cv$cv[l, b], mean(rowMeans(err)), tolerance = 1e-12)
  }
  one <- positive_cv(fx$y, fx$phi, fx$penalty, lambdas, leftout = leftout, loo = "refit")
  expect_equal(one$cv, cv$cv[, 1])
})

test_that("degrees of freedom of positive fits and fits by df", {
  fx <- positive_fixture(m = 15, ncurves = 2)
  lambda <- 1e-3
  fit <- positive_fit(fx$y, fx$phi, fx$penalty, lambda, control = positive_control(tol = 1e-10))
  # The hat matrix of the weighted linear smoother at the fit, formed in
  # full: H = M phi (phi' M^2 phi + lambda R)^-1 phi' M, M = diag(mu).
  for (j in 1:2) {
    mu <- drop(exp(fx$phi %*% fit$coef[, j]))
    H <- diag(mu) %*% fx$phi %*%
      solve(t(fx$phi) %*% diag(mu^2) %*% fx$phi + lambda * fx$penalty, t(fx$phi) %*% diag(mu))
    expect_equal(fit$df[j], sum(diag(H)), tolerance = 1e-9)
  }
  by_df <- positive_fit(fx$y, fx$phi, fx$penalty, df = 4.5)
  expect_equal(mean(by_df$df), 4.5, tolerance = 1e-6)
  bad <- suppressWarnings(positive_fit(fx$y, fx$phi, fx$penalty, lambda,
                                       control = positive_control(tol = 0, maxit = 0)))
  expect_true(all(is.na(bad$df)))
})

test_that("derivatives of positive fits follow the chain rule through exp", {
  fx <- positive_fixture(m = 15, ncurves = 2)
  fit <- positive_fit(fx$y, fx$phi, fx$penalty, 1e-3)
  x <- c(0.13, 0.5, 0.77)
  h <- 1e-4
  f <- function(x) predict(fit, x)
  expect_equal(predict(fit, x, deriv = 1), (f(x + h) - f(x - h)) / (2 * h), tolerance = 1e-6)
  expect_equal(predict(fit, x, deriv = 2), (f(x + h) - 2 * f(x) + f(x - h)) / h^2,
               tolerance = 1e-4)
  d1 <- function(x) predict(fit, x, deriv = 1)
  expect_equal(predict(fit, x, deriv = 3), (d1(x + h) - 2 * d1(x) + d1(x - h)) / h^2,
               tolerance = 1e-4)
  expect_error(predict(fit, newphi = fx$phi, deriv = 1), "`deriv` must be 0 when `newphi`")
})
