# The update identities against the library's refits: the criteria agree
# to 1e-10 relative on a table of shapes, and where the identity alone would
# lose digits the guard recomputes with the library's own left-out fit.

rel <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))

# The engine of groups of curves: the groups as the families make them.
engine_of <- function(y, phi, penalty, threshold = NULL) {
  d <- kalvorn:::.smooth_data(y, phi, penalty, NULL, NULL)
  if (is.null(threshold)) kalvorn:::.smooth_engine(d$groups, penalty) else
    kalvorn:::.smooth_engine(d$groups, penalty, threshold)
}

test_that("the smoother's update equals the library's refits on a table of shapes", {
  # Shapes on both sides of the engine's choice between the many-curves form
  # (more curves than basis functions) and the direct residuals.
  cases <- list(
    list(name = "small m", m = 6, curves = 1, breaks = 4, lambda = c(1e-6, 1e-4, 1)),
    list(name = "m < k with a penalty", m = 7, curves = 2, breaks = 10, lambda = c(1e-6, 1e-3, 1)),
    list(name = "lambda = 0 and up", m = 40, curves = 3, breaks = 8, lambda = c(0, 1e-8, 1e-5, 1e-2)),
    list(name = "many curves", m = 30, curves = 60, breaks = 9, lambda = c(1e-6, 1e-3)),
    list(name = "nearly interpolating", m = 12, curves = 2, breaks = 10, lambda = c(1e-12, 1e-9)),
    list(name = "weights", m = 25, curves = 4, breaks = 7, lambda = c(0, 1e-5, 1e-2),
         weights = TRUE),
    list(name = "weights, many curves", m = 20, curves = 30, breaks = 6, lambda = c(1e-5, 1e-2),
         weights = TRUE))
  for (case in cases) {
    f <- smooth_fixture(m = case$m, ncurves = case$curves, nbreaks = case$breaks)
    w <- if (isTRUE(case$weights)) seq(0.5, 2, length.out = case$m) else NULL
    u <- smooth_cv(f$y, f$phi, f$penalty, case$lambda, weights = w)$cv
    expect_lt(rel(u, smooth_cv(f$y, f$phi, f$penalty, case$lambda, weights = w, loo = "refit")$cv),
              1e-10, label = case$name)
    ys <- if (is.null(w)) f$y else sqrt(w) * f$y
    ps <- if (is.null(w)) f$phi else sqrt(w) * f$phi
    e <- engine_of(ys, ps, f$penalty)
    for (l in seq_along(case$lambda)) {
      per_curve <- e$curves(rep(case$lambda[l], case$curves), seq_len(case$curves), "exact")$value
      lib <- vapply(seq_len(case$curves), function(j)
        smooth_cv(ys[, j], ps, f$penalty, case$lambda[l], loo = "refit")$cv, 0)
      expect_lt(rel(per_curve, lib), 1e-10, label = case$name)
    }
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
  refit <- smooth_cv(y, phi, pen, 1e-12, loo = "refit")$cv
  bare <- engine_of(y, phi, pen, threshold = 0)$pooled(1e-12)
  guarded <- engine_of(y, phi, pen)$pooled(1e-12)
  expect_gt(rel(bare$cv, refit), 1e-9)
  expect_lt(rel(guarded$cv, refit), 1e-10)
  expect_identical(guarded$recomputed, 1L)
  # Smoothing enough moves the point's leverage away from 1: nothing to recompute.
  expect_identical(engine_of(y, phi, pen)$pooled(1e-3)$recomputed, 0L)
  # Per curve the guard flags that point in each curve, and "exact" takes
  # those curves' criteria from the library.
  e <- engine_of(y, phi, pen)
  expect_identical(e$curves(c(1e-12, 1e-12), 1:2, "loo")$flagged, c(1L, 1L))
  exact <- e$curves(c(1e-12, 1e-12), 1:2, "exact")
  expect_identical(exact$flagged, c(1L, 1L))
  expect_identical(exact$value, vapply(1:2, function(j) smooth_cv(y[, j], phi, pen, 1e-12, loo = "refit")$cv, 0))
})

test_that("GCV per curve is RSS over (1 - df/m)^2 of the full fit, with its df", {
  f <- smooth_fixture(m = 30, ncurves = 2)
  lambda <- c(0, 1e-5, 1e-2)
  e <- engine_of(f$y, f$phi, f$penalty)
  for (l in seq_along(lambda)) {
    fit <- smooth_fit(f$y, f$phi, f$penalty, lambda[l])
    gcv <- colSums(fit$residuals^2) / (1 - fit$df / 30)^2
    expect_lt(rel(e$curves(rep(lambda[l], 2), 1:2, "gcv")$value, gcv), 1e-10)
    expect_lt(rel(e$curves(rep(lambda[l], 2), 1:2, "df")$value, rep(fit$df, 2)), 1e-10)
    expect_lt(rel(e$curves(rep(lambda[l], 2), 1:2, "coef"), unname(fit$coef)), 1e-9)
  }
})

# A small regression: one predictor, an intercept whose spline space holds
# the response basis (so the stacked Gram matrix is singular).
freg_fixture <- function(n = 8, seed = 3, odd = FALSE, ...) {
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
              predictor = bspline(c(0, 0.5, 1), order = if (odd) 4 else 3), ...)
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
      freg_loo(d, lamphi = case$lamphi, lam = case$lam, ridge = case$ridge, ileft = i))
    expect_lt(rel(u$rss, vapply(loo, `[[`, 0, "error")), 1e-10)
    expect_lt(rel(u$cv, freg_cv(d, lamphi = case$lamphi, lam = case$lam, ridge = case$ridge, loo = "refit")$cv), 1e-10)
    pure <- sum(vapply(seq_along(loo), function(i) freg_obs_residual(d, i, loo[[i]]$coef), 0))
    expect_lt(rel(u$pure, pure), 1e-10)
    expect_identical(u$recomputed, 0L)
  }
})

test_that("the regression's analytic derivatives match differences of the library's criterion", {
  # On the integrated penalties the library's differences are accurate to
  # the tolerance below (their step is relative to weights of that scale).
  d <- freg_fixture(penalty = "integrated")
  for (w in list(list(1e-3, 1e-3, 1e-4), list(1e-2, c(1e-3, 1e-1), 1e-2))) {
    u <- kalvorn:::.loo_freg(d, w[[1]], w[[2]], w[[3]], derivatives = TRUE)
    g <- freg_gradient(d, lamphi = w[[1]], lam = w[[2]], ridge = w[[3]], loo = "refit")
    # The library's central differences carry a truncation error of about
    # 1e-8 relative here.
    expect_lt(rel(u$gradient[names(g)], g), 1e-6)
    # The ridge: Richardson's extrapolation of central differences.
    cvr <- function(e) freg_cv(d, lamphi = w[[1]], lam = w[[2]], ridge = e, loo = "refit")$cv
    h <- 1e-3 * w[[3]]
    d1 <- (cvr(w[[3]] + h) - cvr(w[[3]] - h)) / (2 * h)
    d2 <- (cvr(w[[3]] + 2 * h) - cvr(w[[3]] - 2 * h)) / (4 * h)
    expect_lt(rel(u$gradient[["ridge"]], (4 * d1 - d2) / 3), 1e-6)
  }
})

test_that("an observation of leverage near 1 is refitted by the library, with its derivatives", {
  d <- freg_fixture(n = 12, seed = 5, odd = TRUE)
  refit <- vapply(1:12, function(i) freg_loo(d, lamphi = 1e-3, lam = 1e-8, ridge = 1e-10, ileft = i)$error, 0)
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

# ---- The families' choice of path ---------------------------------------------

test_that("the smoother's criterion and search agree on both paths, and record the path", {
  nt <- list(y = matrix(as.numeric(datasets::nottem), 12), basis = bspline(seq(0, 12, by = 1.5)))
  nt$phi <- eval_basis(nt$basis, seq(0.5, 11.5))
  nt$penalty <- basis_penalty(nt$basis)
  fx <- smooth_fixture(m = 40, ncurves = 3, nbreaks = 10)
  for (f in list(fx, nt)) {
    lambda <- c(0, 10^seq(-8, 0, by = 2))
    u <- suppressWarnings(smooth_cv(f$y, f$phi, f$penalty, lambda))
    r <- suppressWarnings(smooth_cv(f$y, f$phi, f$penalty, lambda, loo = "refit"))
    expect_identical(c(u$loo, r$loo), c("update", "refit"))
    # Nottem's 12 points on 11 basis functions: singular at lambda = 0 on
    # both paths, nearly interpolating (points recomputed) just above.
    ok <- is.finite(r$cv)
    expect_identical(is.finite(u$cv), ok)
    # Where the fit nearly interpolates (the guard recomputed points), both
    # paths carry the ill-conditioning of the system, and they agree to
    # about 1e-9; elsewhere to rounding.
    tight <- ok & u$recomputed == 0L
    expect_lt(rel(u$cv[tight], r$cv[tight]), 1e-10)
    expect_lt(rel(u$cv[ok], r$cv[ok]), 1e-8)
    if (identical(f, fx)) expect_identical(u$recomputed, integer(length(lambda)))
    for (method in c("brent", "golden")) {
      ctl <- search_control(method, tol = 1e-6, maxit = 200)
      su <- smooth_search(f$y, f$phi, f$penalty, search = ctl)
      sr <- smooth_search(f$y, f$phi, f$penalty, search = ctl, loo = "refit")
      expect_equal(su$lambda, sr$lambda, tolerance = 1e-5)
      expect_lt(rel(su$cv, smooth_cv(f$y, f$phi, f$penalty, su$lambda, loo = "refit")$cv), 1e-10)
      expect_identical(su$recomputed, 0L)
      expect_output(print(su), "update identities")
    }
  }
})

test_that("the guard's recomputations are counted in the result and printed", {
  set.seed(2)
  t <- c(sort(runif(30, 0, 0.6)), 0.95)
  b <- bspline(c(0, 0.2, 0.4, 0.6, 0.8, 1))
  y <- cbind(sin(3 * t), cos(3 * t)) + rnorm(62, sd = 0.1)
  cv <- smooth_cv(y, eval_basis(b, t), basis_penalty(b, 2), c(1e-12, 1e-3))
  expect_identical(cv$recomputed, c(1L, 0L))
  expect_output(print(cv), "recomputed 1 to 0 points per value|recomputed 0 to 1 points per value")
})

test_that("GCV is offered for the smoother and has no refit path", {
  f <- smooth_fixture(m = 30, ncurves = 2)
  lambda <- c(0, 1e-5, 1e-2)
  g <- smooth_cv(f$y, f$phi, f$penalty, lambda, criterion = "gcv")
  oracle <- vapply(lambda, function(l) {
    fit <- smooth_fit(f$y, f$phi, f$penalty, l)
    sum(fit$residuals^2) / (1 - fit$df / 30)^2
  }, 0)
  expect_lt(rel(g$cv, oracle), 1e-10)
  s <- smooth_search(f$y, f$phi, f$penalty, criterion = "gcv", search = search_control(tol = 1e-8))
  h <- function(u) {
    fit <- smooth_fit(f$y, f$phi, f$penalty, exp(u))
    sum(fit$residuals^2) / (1 - fit$df / 30)^2
  }
  expect_equal(s$lambda, exp(optimize(h, log(s$bracket), tol = 1e-10)$minimum), tolerance = 1e-4)
  expect_error(smooth_cv(f$y, f$phi, f$penalty, 1e-3, criterion = "gcv", loo = "refit"),
               "`loo` must be \"update\" with criterion = \"gcv\"")
})

test_that("lambda per curve: each curve's own choice, with a fit that predicts like a pooled one", {
  f <- smooth_fixture(m = 40, ncurves = 4, nbreaks = 12)
  s <- smooth_search(f$y, f$phi, f$penalty, pooled = FALSE, search = search_control(tol = 1e-6))
  expect_s3_class(s, "kalvorn_search_curves")
  expect_length(s$lambda, 4L)
  for (j in 1:4) {
    one <- smooth_search(f$y[, j], f$phi, f$penalty, search = search_control(tol = 1e-6),
                         loo = "refit")
    expect_equal(unname(s$lambda[j]), one$lambda, tolerance = 1e-4)
    fit <- smooth_fit(f$y[, j], f$phi, f$penalty, s$lambda[j])
    expect_equal(unname(s$df[j]), fit$df, tolerance = 1e-10)
    # The reported criterion is the library's at that lambda, and small
    # moves do no better.
    cv <- smooth_cv(f$y[, j], f$phi, f$penalty, s$lambda[j], loo = "refit")$cv
    expect_lt(rel(s$cv[j], cv), 1e-10)
    near <- smooth_cv(f$y[, j], f$phi, f$penalty, s$lambda[j] * c(0.99, 1.01), loo = "refit")$cv
    expect_true(all(near >= cv * (1 - 1e-10)))
    expect_equal(predict(s, c(0.1, 0.55))[, j], drop(predict(fit, c(0.1, 0.55))), tolerance = 1e-10)
  }
  expect_output(print(s), "lambda per curve")
  expect_output(print(summary(s)), "Criterion: leave-one-out")
  expect_error(smooth_search(f$y, f$phi, f$penalty, pooled = FALSE, loo = "refit"),
               "`loo` must be \"update\" with pooled = FALSE")
})

test_that("the positive-curve family has no update path", {
  px <- positive_fixture(m = 12, ncurves = 2)
  expect_error(positive_cv(px$y, px$phi, px$penalty, 1e-3, loo = "update"), "loo")
  expect_error(positive_search(px$y, px$phi, px$penalty, loo = "update"), "loo")
})

test_that("the regression's criterion, gradient, ridge search and selection agree on both paths", {
  d <- freg_fixture(n = 9)
  ridge <- c(0, 1e-4, 1e-2)
  u <- freg_cv(d, lamphi = 1e-3, lam = 1e-3, ridge = ridge)
  r <- freg_cv(d, lamphi = 1e-3, lam = 1e-3, ridge = ridge, loo = "refit")
  expect_lt(rel(u$cv, r$cv), 1e-10)
  expect_identical(u$recomputed, c(0L, 0L, 0L))
  expect_lt(rel(freg_gradient(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4), freg_gradient(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4, loo = "refit")),
            1e-6)
  ctl <- search_control(tol = 1e-7, maxit = 200)
  su <- suppressWarnings(freg_search(d, lamphi = 1e-3, lam = 1e-3, search = ctl))
  sr <- suppressWarnings(freg_search(d, lamphi = 1e-3, lam = 1e-3, search = ctl, loo = "refit"))
  expect_equal(su$ridge, sr$ridge, tolerance = 1e-4)
  expect_lt(rel(su$cv, freg_cv(d, lamphi = 1e-3, lam = 1e-3, ridge = su$ridge, loo = "refit")$cv), 1e-10)
  for (sr_ in c(FALSE, TRUE)) {
    a <- suppressWarnings(freg_select(d, select_ridge = sr_))
    b <- suppressWarnings(freg_select(d, select_ridge = sr_, loo = "refit"))
    expect_identical(c(a$loo, b$loo), c("update", "refit"))
    # The update's exact derivatives end at least as low as the differences.
    expect_lte(a$cv, b$cv * (1 + 1e-6))
    # The chosen weights may leave the system ill-conditioned (large weights
    # at ridge 0, where the criterion is flat): both paths then carry the
    # solve's error, about eps / rcond.
    expect_lt(rel(a$cv, freg_cv(d, lamphi = a$lamphi, lam = a$lam, ridge = a$ridge, loo = "refit")$cv),
              max(1e-10, 10 * .Machine$double.eps / a$rcond))
    expect_identical(a$recomputed, 0L)
  }
})
