# The update identities against the library's refits: the criteria agree
# to 1e-10 relative on a table of shapes, and where the identity alone would
# lose digits the guard recomputes with the library's own left-out fit.

rel <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))

test_that("the smoother's update equals the library's refits on a table of shapes", {
  cases <- list(
    list(name = "small m", m = 6, curves = 1, breaks = 4, lambda = c(1e-6, 1e-4, 1)),
    list(name = "m < k with a penalty", m = 7, curves = 2, breaks = 10, lambda = c(1e-6, 1e-3, 1)),
    list(name = "lambda = 0 and up", m = 40, curves = 3, breaks = 8, lambda = c(0, 1e-8, 1e-5, 1e-2)),
    list(name = "many curves", m = 30, curves = 60, breaks = 9, lambda = c(1e-6, 1e-3)),
    list(name = "nearly interpolating", m = 12, curves = 2, breaks = 10, lambda = c(1e-12, 1e-9)),
    list(name = "weights", m = 25, curves = 4, breaks = 7, lambda = c(0, 1e-5, 1e-2),
         weights = TRUE))
  for (case in cases) {
    f <- smooth_fixture(m = case$m, ncurves = case$curves, nbreaks = case$breaks)
    w <- if (isTRUE(case$weights)) seq(0.5, 2, length.out = case$m) else NULL
    u <- kalvorn:::.loo_smooth(f$y, f$phi, f$penalty, case$lambda, weights = w)
    ys <- if (is.null(w)) f$y else sqrt(w) * f$y
    ps <- if (is.null(w)) f$phi else sqrt(w) * f$phi
    expect_lt(rel(u$cv, smooth_cv(ys, ps, f$penalty, case$lambda)$cv), 1e-10)
    per_curve <- sapply(seq_len(case$curves), function(j)
      smooth_cv(ys[, j], ps, f$penalty, case$lambda)$cv)
    expect_lt(rel(u$per_curve, t(matrix(per_curve, ncol = case$curves))), 1e-10)
  }
})

test_that("a point of leverage near 1 is recomputed, and only that point", {
  # One sampling point alone in the last two knot intervals: with little
  # smoothing the fit passes through it, 1 - h there is about 1e-7, and the
  # identity alone loses digits in its term.
  set.seed(2)
  t <- c(sort(runif(30, 0, 0.6)), 0.95)
  b <- bspline(c(0, 0.2, 0.4, 0.6, 0.8, 1))
  phi <- eval_basis(b, t)
  pen <- basis_penalty(b, 2)
  y <- cbind(sin(3 * t), cos(3 * t)) + rnorm(62, sd = 0.1)
  refit <- smooth_cv(y, phi, pen, 1e-12)$cv
  bare <- kalvorn:::.loo_smooth(y, phi, pen, 1e-12, threshold = 0)
  guarded <- kalvorn:::.loo_smooth(y, phi, pen, 1e-12)
  expect_gt(rel(bare$cv, refit), 1e-9)
  expect_lt(rel(guarded$cv, refit), 1e-10)
  expect_identical(guarded$recomputed, 1L)
  # Smoothing enough moves the point's leverage away from 1: nothing to recompute.
  expect_identical(kalvorn:::.loo_smooth(y, phi, pen, 1e-3)$recomputed, 0L)
})

test_that("GCV is RSS over (1 - df/m)^2 of the full fit", {
  f <- smooth_fixture(m = 30, ncurves = 2)
  lambda <- c(0, 1e-5, 1e-2)
  u <- kalvorn:::.loo_smooth(f$y, f$phi, f$penalty, lambda, gcv = TRUE)
  for (l in seq_along(lambda)) {
    fit <- smooth_fit(f$y, f$phi, f$penalty, lambda[l])
    gcv <- colSums(fit$residuals^2) / (1 - fit$df / 30)^2
    expect_lt(rel(u$gcv_curve[, l], gcv), 1e-10)
    expect_lt(rel(u$df[l], fit$df), 1e-10)
  }
})

test_that("lambda per curve: the chosen values minimize each curve's own criterion", {
  f <- smooth_fixture(m = 40, ncurves = 4, nbreaks = 12)
  grid <- c(0, 10^seq(-9, -1, by = 0.25))
  s <- kalvorn:::.loo_search(f$y, f$phi, f$penalty, grid, tol = 1e-6)
  for (j in 1:4) {
    cv <- smooth_cv(f$y[, j], f$phi, f$penalty, s$lambda[j])$cv
    expect_lt(rel(s$cv[j], cv), 1e-10)
    expect_lt(rel(s$df[j], smooth_fit(f$y[, j], f$phi, f$penalty, s$lambda[j])$df), 1e-10)
    # No grid value of that curve does better, nor do small moves.
    near <- smooth_cv(f$y[, j], f$phi, f$penalty, s$lambda[j] * c(0.99, 1.01))$cv
    expect_true(all(near >= cv * (1 - 1e-10)))
    expect_true(all(smooth_cv(f$y[, j], f$phi, f$penalty, grid)$cv >= cv * (1 - 1e-10)))
  }
  # Pooled: one lambda for all, matching the library's search within its tolerance.
  p <- kalvorn:::.loo_search(f$y, f$phi, f$penalty, grid, pooled = TRUE, tol = 1e-6)
  lib <- smooth_search(f$y, f$phi, f$penalty, grid = grid, tol = 1e-6)
  expect_equal(unname(p$lambda[1]), lib$lambda, tolerance = 1e-4)
  expect_lte(p$cv, lib$cv * (1 + 1e-10))
})

# A small regression: one predictor, an intercept whose spline space holds
# the response basis (so the stacked Gram matrix is singular).
freg_fixture <- function(n = 8, seed = 3, odd = FALSE) {
  set.seed(seed)
  s <- seq(0, 1, length.out = 15)
  t <- seq(0, 1, length.out = 12)
  x <- sapply(seq_len(n), function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
  # One curve with a shape no other has: its observation alone determines
  # that direction, and its leverage approaches 1 as the weights vanish.
  if (odd) x[, n] <- x[, n] + 20 * (s - 0.5)^3
  y <- 1 + t %o% colMeans(x) + matrix(rnorm(12 * n, sd = 0.5), 12)
  freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
              response = bspline(c(0, 1), order = 3),
              predictor = bspline(c(0, 0.5, 1), order = if (odd) 4 else 3))
}

test_that("the regression's block update equals the library's leave-one-out fits", {
  d1 <- freg_fixture()
  set.seed(4)
  x2 <- list(d1$x[[1]], matrix(rnorm(15 * 8), 15))
  d2 <- freg_design(d1$y, x2, d1$t, d1$s, intercept = bspline(c(0, 0.5, 1)),
                    response = list(bspline(c(0, 1), order = 3), bspline(c(0, 0.5, 1), order = 3)),
                    predictor = bspline(c(0, 0.5, 1), order = 3))
  cases <- list(
    list(d = d1, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4),
    list(d = d1, lamphi = 0, lam = 0, ridge = 1e-6),
    list(d = d1, lamphi = 1e-2, lam = c(1e-3, 1e-1), ridge = 1e-2),
    list(d = d2, lamphi = 1e-3, lam = matrix(c(1e-3, 1e-2, 1e-4, 1e-1), 2), ridge = 1e-5))
  for (case in cases) {
    d <- case$d
    u <- kalvorn:::.loo_freg(d, case$lamphi, case$lam, case$ridge)
    loo <- lapply(seq_len(nrow(d$yphi)), function(i)
      freg_loo(d, i, case$lamphi, case$lam, case$ridge))
    expect_lt(rel(u$rss, vapply(loo, `[[`, 0, "rss")), 1e-10)
    expect_lt(rel(u$cv, freg_cv(d, case$ridge, case$lamphi, case$lam)$cv), 1e-10)
    pure <- sum(vapply(seq_along(loo), function(i) freg_obs_residual(d, i, loo[[i]]$coef), 0))
    expect_lt(rel(u$pure, pure), 1e-10)
    expect_identical(u$recomputed, 0L)
  }
})

test_that("the regression's analytic derivatives match differences of the library's criterion", {
  d <- freg_fixture()
  for (w in list(list(1e-3, 1e-3, 1e-4), list(1e-2, c(1e-3, 1e-1), 1e-2))) {
    u <- kalvorn:::.loo_freg(d, w[[1]], w[[2]], w[[3]], derivatives = TRUE)
    g <- freg_gradient(d, w[[1]], w[[2]], w[[3]])
    # The library's central differences carry a truncation error of about
    # 1e-8 relative here.
    expect_lt(rel(u$gradient[names(g)], g), 1e-6)
    # The ridge: Richardson's extrapolation of central differences.
    cvr <- function(e) freg_cv(d, e, w[[1]], w[[2]])$cv
    h <- 1e-3 * w[[3]]
    d1 <- (cvr(w[[3]] + h) - cvr(w[[3]] - h)) / (2 * h)
    d2 <- (cvr(w[[3]] + 2 * h) - cvr(w[[3]] - 2 * h)) / (4 * h)
    expect_lt(rel(u$gradient[["ridge"]], (4 * d1 - d2) / 3), 1e-6)
  }
})

test_that("an observation of leverage near 1 is refitted by the library, with its derivatives", {
  d <- freg_fixture(n = 12, seed = 5, odd = TRUE)
  refit <- vapply(1:12, function(i) freg_loo(d, i, 1e-3, 1e-8, 1e-10)$rss, 0)
  bare <- kalvorn:::.loo_freg(d, 1e-3, 1e-8, 1e-10, threshold = 0)
  guarded <- kalvorn:::.loo_freg(d, 1e-3, 1e-8, 1e-10, derivatives = TRUE)
  expect_gt(abs(bare$rss[12] - refit[12]) / refit[12], 1e-9)
  expect_identical(guarded$flagged, 12L)
  expect_identical(guarded$rss[12], refit[12])
  expect_lt(rel(guarded$cv, sum(refit)), 1e-10)
  # The derivatives with that observation taken from its left-out system.
  w <- list(1e-3, 1e-6, 1e-6)
  g <- kalvorn:::.loo_freg(d, w[[1]], w[[2]], w[[3]], derivatives = TRUE)
  gl <- kalvorn:::.loo_freg(d, w[[1]], w[[2]], w[[3]], derivatives = TRUE, threshold = 0.5)
  expect_gt(gl$recomputed, g$recomputed)
  expect_lt(rel(gl$gradient, g$gradient), 1e-6)
})
