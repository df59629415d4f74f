# The linear smoother's posterior of a matrix and its basis matrix, as the
# fits compute it from their groups of curves (coef: zero where not given,
# for the systems that fail before any coefficient is read).
smooth_post <- function(y, phi, penalty, lambda, coef = NULL, ...) {
  d <- kalvorn:::.smooth_data(y, phi, penalty, NULL, NULL)
  if (is.null(coef)) coef <- matrix(0, ncol(phi), ncol(as.matrix(y)))
  kalvorn:::.smooth_posterior(d$groups, penalty, lambda, coef, ...)
}

# Covariances and bands. The oracles: a penalized fit is ordinary least
# squares on the design augmented by rows L with L'L = w R (and zero
# responses), so lm() on that design gives the coefficients, the unscaled
# covariance (vcov / sigma^2 = (X'X + wR)^-1) and, through its hat values on
# the data rows, the effective degrees of freedom.

# Rows whose cross product is P (P symmetric positive semi-definite).
root_rows <- function(P) {
  e <- eigen(P, symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values)
  t(e$vectors[, keep, drop = FALSE] %*% diag(sqrt(e$values[keep]), sum(keep)))
}

augmented_lm <- function(X, y, P, w = rep(1, nrow(X))) {
  L <- root_rows(P)
  Xa <- rbind(sqrt(w) * X, L)
  ya <- c(sqrt(w) * y, rep(0, nrow(L)))
  fit <- lm(ya ~ 0 + Xa)
  list(coef = unname(coef(fit)), unscaled = unname(vcov(fit)) / sigma(fit)^2,
       df = sum(hatvalues(fit)[seq_len(nrow(X))]))
}

test_that("the linear smoother's covariance is the closed form of the augmented least squares", {
  fx <- smooth_fixture(m = 25, ncurves = 3)
  lambda <- 2e-4
  m <- nrow(fx$phi)
  fit <- smooth_fit(fx$y, fx$phi, fx$penalty, lambda)
  refs <- lapply(1:3, function(j) augmented_lm(fx$phi, fx$y[, j], m * lambda * fx$penalty))
  U <- refs[[1]]$unscaled
  df <- refs[[1]]$df
  rss <- colSums((fx$y - fx$phi %*% sapply(refs, `[[`, "coef"))^2)
  X <- eval_basis(fx$basis, seq(0, 1, by = 0.05), deriv = 1)
  for (sigma in c("pooled", "curve")) {
    p <- smooth_post(fx$y, fx$phi, fx$penalty, lambda, fit$coef, sigma = sigma)
    s2 <- if (sigma == "pooled") rep(sum(rss) / (3 * (m - df)), 3) else rss / (m - df)
    expect_equal(p$df, rep(df, 3), tolerance = 1e-10)
    expect_equal(p$sigma2, s2, tolerance = 1e-8)
    for (j in 1:3) expect_equal(p$cov[[j]], s2[j] * U, tolerance = 1e-8)
    # Standard errors of the derivative at new points: the diagonal of X V X'.
    b <- kalvorn:::.linear_band(p, X, level = 0.9)
    expect_equal(b$se[, 2], sqrt(diag(X %*% (s2[2] * U) %*% t(X))), tolerance = 1e-8)
    expect_equal(b$upper - b$fit, qt(0.95, p$df_resid[1]) * b$se)
  }
  # The frequentist form: the sampling covariance of A^-1 Phi'y.
  p <- smooth_post(fx$y, fx$phi, fx$penalty, lambda, fit$coef, form = "frequentist")
  H <- U %*% t(fx$phi)
  expect_equal(p$cov[[1]], p$sigma2[1] * H %*% t(H), tolerance = 1e-8)
})

test_that("a positive fit's covariance is the Gauss-Newton closed form and its bands stay positive", {
  fx <- positive_fixture(m = 20, ncurves = 2)
  # Noise large against the curve's level, so that a band symmetric on the
  # original scale would cross zero.
  set.seed(4)
  y <- exp(-1 + sin(2 * pi * fx$t)) + matrix(rnorm(40, sd = 0.15), 20)
  y <- abs(y) + 0.01
  lambda <- 1e-3
  fit <- positive_fit(y, fx$phi, fx$penalty, lambda)
  expect_true(all(fit$status == 0L))
  p <- kalvorn:::.positive_posterior(y, fx$phi, fx$penalty, lambda, fit$coef, fit$status)
  for (j in 1:2) {
    mu <- drop(exp(fx$phi %*% fit$coef[, j]))
    ref <- augmented_lm(mu * fx$phi, y[, j], lambda * fx$penalty)
    expect_equal(p$df[j], ref$df, tolerance = 1e-8)
    expect_equal(p$cov[[j]] / p$sigma2[j], ref$unscaled, tolerance = 1e-8)
  }
  expect_equal(p$sigma2[1], sum(fit$residuals^2) / sum(20 - p$df), tolerance = 1e-10)
  x <- seq(0, 1, by = 0.02)
  Xs <- lapply(0:2, function(d) eval_basis(fx$basis, x, deriv = d))
  for (type in c("pointwise", "simultaneous")) {
    b <- kalvorn:::.positive_band(p, Xs, level = 0.99, type = type, nsim = 2000, seed = 1)
    expect_true(all(b$lower > 0))
    expect_true(all(b$lower < b$fit & b$fit < b$upper))
  }
  expect_true(any(b$fit - qnorm(0.995) * b$se < 0))
  # Derivatives by the chain rule: the delta-method gradient of f^(d)(x)
  # against central differences in the coefficients.
  c1 <- fit$coef[, 1]
  fd <- function(d, c) {
    eta <- lapply(Xs, function(X) drop(X %*% c))
    f <- exp(eta[[1]])
    switch(d, f * eta[[2]], f * (eta[[3]] + eta[[2]]^2))
  }
  for (d in 1:2) {
    G <- sapply(seq_along(c1), function(l) {
      h <- 1e-6 * max(1, abs(c1[l]))
      e <- replace(numeric(length(c1)), l, h)
      (fd(d, c1 + e) - fd(d, c1 - e)) / (2 * h)
    })
    b <- kalvorn:::.positive_band(p, Xs, deriv = d)
    expect_equal(b$fit[, 1], fd(d, c1), tolerance = 1e-10)
    expect_equal(b$se[, 1], sqrt(diag(G %*% p$cov[[1]] %*% t(G))), tolerance = 1e-5)
  }
})

test_that("simultaneous bands lie between the pointwise and the Bonferroni bands, reproducibly", {
  fx <- smooth_fixture(m = 30, ncurves = 2)
  fit <- smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4)
  p <- smooth_post(fx$y, fx$phi, fx$penalty, 1e-4, fit$coef)
  X <- eval_basis(fx$basis, seq(0, 1, by = 0.01))
  set.seed(10)
  before <- .Random.seed
  b1 <- kalvorn:::.linear_band(p, X, type = "simultaneous", nsim = 4000, seed = 3)
  expect_identical(.Random.seed, before)
  b2 <- kalvorn:::.linear_band(p, X, type = "simultaneous", nsim = 4000, seed = 3)
  expect_identical(b1, b2)
  df <- p$df_resid[1]
  expect_true(all(b1$crit > qt(0.975, df) & b1$crit < qt(1 - 0.025 / nrow(X), df)))
  # One curve alone draws its own deviations from the same law.
  one <- lapply(p, function(v) if (is.list(v)) v[1] else v)
  one$coef <- p$coef[, 1, drop = FALSE]
  one$sigma2 <- p$sigma2[1]
  b3 <- kalvorn:::.linear_band(one, X, type = "simultaneous", nsim = 4000, seed = 3)
  expect_equal(b3$crit, b1$crit[1], tolerance = 0.05)
})

test_that("the regression's posterior matches weighted least squares and its band covers beta", {
  fx <- freg_fixture(n = 9, q = 2)
  d <- fx$design
  lam <- rbind(c(1e-3, 2e-3), c(5e-4, 1e-3))
  fit <- freg_fit(d, lamphi = 1e-3, lam = lam, ridge = 1e-6)
  A <- freg_system(d, 1e-3, lam, 1e-6)$amat
  A0 <- freg_system(d)$amat
  r <- residuals(fit)
  p <- kalvorn:::.freg_posterior(A, A0, fit$coef, r, d$wt)
  ls <- ref_freg_ls(fx, 1e-3, lam, 1e-6)
  P <- A - crossprod(ls$X, ls$w * ls$X)
  ref <- augmented_lm(ls$X, as.vector(fx$y), P, ls$w)
  expect_equal(p$df, ref$df, tolerance = 1e-8)
  expect_equal(p$sigma2, sum(ls$w * (as.vector(fx$y) - ls$X %*% ls$coef)^2) / (length(fx$y) - ref$df),
               tolerance = 1e-8)
  expect_equal(p$cov[[1]], p$sigma2 * ref$unscaled, tolerance = 1e-6)
  # The sandwich: scores from each observation's own unpenalized share of the
  # normal equations, against the rows' weighted residual products.
  scores <- sapply(1:9, function(i) {
    o <- freg_obs_system(d, i)
    o$rhs - drop(o$amat %*% fit$coef)
  })
  rows <- split(seq_len(nrow(ls$X)), rep(1:9, each = length(fx$t)))
  ref_scores <- sapply(1:9, function(i) {
    k <- rows[[i]]
    drop(crossprod(ls$X[k, ], ls$w[k] * (fx$y[, i] - ls$X[k, ] %*% ls$coef)))
  })
  expect_equal(scores, ref_scores, tolerance = 1e-8)
  ps <- kalvorn:::.freg_posterior(A, A0, fit$coef, r, d$wt, form = "frequentist", scores = scores)
  Ai <- solve(A)
  expect_equal(ps$cov[[1]], Ai %*% tcrossprod(ref_scores) %*% Ai * 9 / 8, tolerance = 1e-6)
  # The rows give the surfaces, the intercept and the predicted curves.
  tg <- seq(0, 1, by = 0.1)
  sg <- seq(0, 1, by = 0.125)
  pr <- predict(fit, t = tg, s = sg)
  theta <- eval_basis(d$response[[2]], tg)
  psi <- eval_basis(d$predictor[[2]], sg)
  Xb <- kalvorn:::.freg_surface_rows(theta, psi, ncol(d$yphi) + 16, d$nunk)
  expect_equal(matrix(Xb %*% fit$coef, length(tg)), pr$surfaces[[2]], tolerance = 1e-12)
  Xi <- kalvorn:::.freg_intercept_rows(eval_basis(d$intercept, tg), d$nunk)
  expect_equal(drop(Xi %*% fit$coef), pr$intercept, tolerance = 1e-12)
  z <- lapply(1:2, function(k) drop(crossprod(eval_basis(d$predictor[[k]], fx$s), d$ws * fx$x[[k]][, 4])))
  Xc <- kalvorn:::.freg_curve_rows(eval_basis(d$intercept, fx$t),
                                   lapply(d$response, eval_basis, x = fx$t), z)
  expect_equal(drop(Xc %*% fit$coef), fitted(fit)[, 4], tolerance = 1e-10)
  pb <- kalvorn:::.freg_band(p, Xc, interval = "prediction")
  cb <- kalvorn:::.freg_band(p, Xc)
  expect_equal(as.vector(pb$se^2 - cb$se^2), rep(p$sigma2_point, length(fx$t)), tolerance = 1e-10)
})

test_that("the pointwise band of beta covers the truth near the nominal rate", {
  # beta(t, s) = 1 + t s lies in the span of the bases and the penalties are
  # light, so the band's coverage is the variance's alone. 40 replicates,
  # 95% bands on a 9 x 9 grid: the average coverage has a standard error of
  # about 0.01 (less, as neighbouring points agree), far inside the bounds.
  t <- seq(0, 1, length.out = 15)
  s <- seq(0, 1, length.out = 13)
  tg <- seq(0, 1, by = 0.125)
  truth <- outer(tg, tg, function(a, b) 1 + a * b)
  ws <- quad_weights(s)
  covered <- replicate(40, {
    x <- sapply(1:25, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * s + rnorm(1))
    y <- 0.5 + outer(t, s, function(a, b) 1 + a * b) %*% (ws * x) + rnorm(15 * 25, sd = 0.3)
    d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1), order = 2),
                     response = bspline(c(0, 1), order = 2), predictor = bspline(c(0, 1), order = 2))
    fit <- freg_fit(d, lamphi = 1e-6, lam = 1e-6, ridge = 1e-8)
    p <- kalvorn:::.freg_posterior(freg_system(d, 1e-6, 1e-6, 1e-8)$amat, freg_system(d)$amat,
                                   fit$coef, residuals(fit), d$wt)
    X <- kalvorn:::.freg_surface_rows(eval_basis(d$response[[1]], tg),
                                      eval_basis(d$predictor[[1]], tg), ncol(d$yphi), d$nunk)
    b <- kalvorn:::.freg_band(p, X)
    mean(b$lower <= as.vector(truth) & as.vector(truth) <= b$upper)
  })
  expect_gt(mean(covered), 0.88)
  expect_lt(mean(covered), 0.99)
})

test_that("bad levels, draw counts and seeds, and rank-deficient systems are refused with the reason", {
  fx <- smooth_fixture(m = 25, ncurves = 2)
  fit <- smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4)
  p <- smooth_post(fx$y, fx$phi, fx$penalty, 1e-4, fit$coef)
  X <- fx$phi
  band <- function(...) kalvorn:::.linear_band(p, X, ...)
  cases <- list(
    list(quote(band(level = 0)), "`level` must be a number strictly between 0 and 1; got double 0"),
    list(quote(band(level = 1)), "strictly between 0 and 1; got double 1"),
    list(quote(band(level = 95)), "strictly between 0 and 1"),
    list(quote(band(level = NA_real_)), "`level` must be a single finite number"),
    list(quote(band(level = "0.9")), "`level` must be a single number"),
    list(quote(band(type = "simultaneous", nsim = 0)), "`nsim` must be a positive whole number up to 1e\\+07; got double 0"),
    list(quote(band(type = "simultaneous", nsim = 100.5)), "`nsim` must be a positive whole number"),
    list(quote(band(type = "simultaneous", nsim = "100")), "`nsim` must be a positive whole number"),
    list(quote(band(type = "simultaneous", nsim = 10)), "`nsim` must be at least 20 for level 0.95"),
    list(quote(band(type = "simultaneous", seed = 1.5)), "`seed` must be NULL or a single whole number"),
    list(quote(band(type = "joint")), "`type` must be one of \"pointwise\", \"simultaneous\""),
    list(quote(kalvorn:::.freg_band(p, X, interval = "tolerance")), "`interval` must be one of"),
    list(quote(smooth_post(fx$y, fx$phi, fx$penalty, 1e-4, sigma = "each")),
         "`sigma` must be one of"))
  expect_refused(cases)

  # Fewer points than basis functions and no smoothing: lambda > 0 fixes it.
  few <- fx$phi[1:6, ]
  expect_error(smooth_post(fx$y[1:6, ], few, fx$penalty, 0),
               "rank-deficient .*a positive `lambda` would make it determined")
  # A basis function without data and a penalty that cannot reach it.
  keep <- fx$t < 0.6
  phi <- eval_basis(fx$basis, fx$t[keep])
  unseen <- which(colSums(phi) == 0)
  expect_length(unseen, 2L)
  expect_error(smooth_post(fx$y[keep, ], phi, 0 * fx$penalty, 1e-3),
               sprintf("no penalty of this fit would determine it; coefficients %s",
                       paste(unseen, collapse = ", ")))
  # Positive curves: the same check per curve.
  pf <- positive_fixture(m = 6, ncurves = 1)
  pb <- bspline(seq(0, 1, by = 0.1))
  expect_error(kalvorn:::.positive_posterior(pf$y, eval_basis(pb, pf$t), basis_penalty(pb), 0,
                                             matrix(0, pb$nbasis, 1)),
               "curve 1.*rank-deficient .*a positive `lambda`")
})

test_that("the basis check flags a basis too small for the curve", {
  set.seed(7)
  t <- seq(0, 1, length.out = 60)
  y <- sin(6 * pi * t) + rnorm(60, sd = 0.1)
  small <- kalvorn:::.basis_check(y, t, bspline(seq(0, 1, by = 0.2)), seed = 1)
  expect_true(small$close)
  expect_gt(small$gain, 0.5)
  expect_match(small$verdict, "too small")
  expect_lt(small$p_value, 0.01)
  ok <- kalvorn:::.basis_check(y, t, bspline(seq(0, 1, by = 0.05)), seed = 1)
  expect_match(ok$verdict, "suffices")
  expect_gt(ok$p_value, 0.01)
})

test_that("a covariance is defined when the system is ill-conditioned only through its units", {
  # A = D B D: B well conditioned, D spanning 18 decades (blocks in other
  # units), so rcond(A) is below the singular level while D A D is not.
  set.seed(2)
  M <- matrix(rnorm(36), 6)
  B <- crossprod(M) + diag(6)
  D <- diag(10^seq(0, 9, length.out = 6))
  A <- D %*% B %*% D
  expect_lt(rcond(A), 6 * .Machine$double.eps)
  V <- kalvorn:::.covariance_inverse(A, list(), "vcov", NULL)
  Di <- diag(1 / diag(D))
  expect_equal(V, Di %*% solve(B) %*% Di, tolerance = 1e-10)
  # A system singular whatever its scaling stays refused.
  S <- B
  S[, 6] <- S[6, ] <- 0
  expect_error(kalvorn:::.covariance_inverse(D %*% S %*% D + 0, list(), "vcov", NULL),
               "the covariance of the coefficients is undefined")
})
