# The population model of curves against the full mixed model written out
# with base R's linear algebra (all coefficients in one system), and its
# REML choice against mgcv on the same design and penalties.

pop_sim <- function(sizes, seed, level_sd = 0.5, noise = 0.2) {
  set.seed(seed)
  do.call(rbind, lapply(seq_along(sizes), function(i) {
    t <- sort(runif(sizes[i]))
    data.frame(id = i, t = t, y = sin(2 * pi * t) + rnorm(1, sd = level_sd) +
                 rnorm(sizes[i], sd = noise))
  }))
}

# The whole model in one system: X = [Phi | blockdiag(Phi_c)], penalty
# blockdiag(l_mu R, P, ..., P) with P = l_d R + sum_j l_j N_j (the fit's
# null-space parts N_j); sqrt(w) scales rows.
pop_brute <- function(x, b, R, lambda, parts, w = NULL) {
  k <- b$nbasis
  Phis <- lapply(x$t, function(t) eval_basis(b, t))
  N <- length(Phis)
  sw <- if (is.null(w)) rep(1, sum(lengths(x$t))) else sqrt(unlist(w))
  X <- sw * cbind(do.call(rbind, Phis), block_diagonal(Phis))
  y <- sw * unlist(x$y)
  e <- eigen(R, symmetric = TRUE)
  r <- sum(e$values > 1e-9 * max(e$values))
  # The parts are rank-one projectors on an orthonormal basis of R's null
  # space: together its projector.
  expect_equal(apply(parts, 1:2, sum), tcrossprod(e$vectors[, (r + 1):k, drop = FALSE]),
               tolerance = 1e-10)
  P <- lambda[2] * R
  for (j in seq_len(dim(parts)[3])) P <- P + lambda[2 + j] * parts[, , j]
  S <- block_diagonal(c(list(lambda[1] * R), rep(list(P), N)))
  H <- crossprod(X) + S
  theta <- solve(H, crossprod(X, y))
  D <- sum((y - X %*% theta)^2) + drop(crossprod(theta, S %*% theta))
  p <- length(y) - (k - r)
  ldS <- r * log(lambda[1]) + sum(log(e$values[seq_len(r)])) + N * c(determinant(P)$modulus)
  sigma2 <- D / p
  Hi <- solve(H)
  curve_map <- function(j) {
    Tm <- matrix(0, k, k * (N + 1))
    Tm[, 1:k] <- diag(k)
    Tm[, j * k + 1:k] <- diag(k)
    Tm
  }
  list(mean = theta[1:k], coef = theta[1:k] + matrix(theta[-(1:k)], k),
       reml = p * (1 + log(2 * pi * D / p)) + c(determinant(H)$modulus) - ldS,
       df = sum(diag(Hi %*% crossprod(X))), sigma2 = sigma2,
       cov_mean = sigma2 * Hi[1:k, 1:k],
       cov_curve = lapply(seq_len(N), function(j) sigma2 * curve_map(j) %*% Hi %*% t(curve_map(j))),
       cov_new = sigma2 * (Hi[1:k, 1:k] + solve(P)), X = X, y = y, S = S)
}

# Basis rows at points, beyond the span of the data the rows of the Taylor
# polynomial of the given degree at the nearer end.
taylor_rows <- function(b, at, span, degree) {
  X <- eval_basis(b, at)
  for (i in which(at < span[1] | at > span[2])) {
    e <- if (at[i] < span[1]) span[1] else span[2]
    X[i, ] <- eval_basis(b, e)
    for (j in seq_len(degree)) X[i, ] <- X[i, ] + (at[i] - e)^j / factorial(j) * eval_basis(b, e, deriv = j)
  }
  X
}

test_that("the block fit is the full mixed model's: coefficients, REML, df, covariances", {
  # Curves of 1, 2 and more points: all fitted, none dropped.
  x <- curves(pop_sim(c(1, 2, 6, 9, 4, 12), seed = 5), y ~ t | id)
  b <- bspline(seq(0, 1, by = 0.25))
  R <- basis_penalty(b)
  lambda <- c(mean = 1e-3, curve = 0.05, null1 = 0.3, null2 = 2)
  fit <- smooth_population(x, b, R, lambda = lambda)
  expect_identical(names(fit$lambda), names(lambda))
  ref <- pop_brute(x, b, R, lambda, fit$null_parts)
  expect_equal(fit$mean, drop(ref$mean), tolerance = 1e-9)
  expect_equal(unname(coef(fit)), unname(ref$coef), tolerance = 1e-9)
  expect_equal(fit$reml, ref$reml, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(fit$df, ref$df, tolerance = 1e-9)
  expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-10)
  expect_equal(vcov(fit, which = "mean"), ref$cov_mean, tolerance = 1e-8)
  expect_equal(vcov(fit, which = "new"), ref$cov_new, tolerance = 1e-8)
  v <- vcov(fit)
  for (j in seq_along(x)) expect_equal(unname(v[, , j]), ref$cov_curve[[j]], tolerance = 1e-8)
  # Bands: the rows of the basis at new points through those covariances;
  # 0 lies before every curve's first point, where each function goes on
  # as the line of its value and slope at the data's start (both penalties
  # of second derivatives).
  at <- c(0, 0.3, 0.95)
  expect_gt(min(unlist(x$t)), 0)
  Xa <- taylor_rows(b, at, range(unlist(x$t)), 1L)
  p <- predict(fit, at, interval = "confidence")
  expect_equal(unname(p$fit), Xa %*% unname(ref$coef), tolerance = 1e-9)
  expect_equal(unname(p$se.fit[, 3]), sqrt(diag(Xa %*% ref$cov_curve[[3]] %*% t(Xa))),
               tolerance = 1e-8)
  pm <- predict(fit, at, which = "new", interval = "prediction", level = 0.9)
  expect_equal(pm$upper - pm$fit, qnorm(0.95) * sqrt(diag(Xa %*% ref$cov_new %*% t(Xa)) +
                                                       ref$sigma2), tolerance = 1e-8)
})

test_that("every input kind: a complete matrix, a matrix with NA and weights are the curves' model", {
  b <- bspline(seq(0, 1, by = 0.25))
  R <- basis_penalty(b)
  lambda <- c(1e-2, 0.1, 1, 0.5)
  set.seed(3)
  tg <- seq(0, 1, length.out = 9)
  Y <- outer(cos(2 * pi * tg), rep(1, 5)) + rep(rnorm(5, sd = 0.4), each = 9) +
    rnorm(45, sd = 0.1)
  as_curves <- function(Y) curves(Y, time = tg)
  full <- smooth_population(Y, eval_basis(b, tg), R, lambda = lambda)
  expect_equal(coef(full), coef(smooth_population(as_curves(Y), b, R, lambda = lambda)),
               tolerance = 1e-10, ignore_attr = TRUE)
  Yna <- Y
  Yna[cbind(c(1, 2, 9, 5), c(2, 2, 4, 5))] <- NA
  na <- smooth_population(Yna, eval_basis(b, tg), R, lambda = lambda)
  expect_equal(coef(na), coef(smooth_population(as_curves(Yna), b, R, lambda = lambda)),
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(nobs(na), 41L)
  w <- matrix(runif(45, 0.5, 2), 9, 5)
  fw <- smooth_population(Y, eval_basis(b, tg), R, lambda = lambda, weights = w)
  x <- as_curves(Y)
  ref <- pop_brute(x, b, R, lambda, fw$null_parts, w = lapply(1:5, function(j) w[, j]))
  expect_equal(unname(coef(fw)), unname(ref$coef), tolerance = 1e-9)
  expect_equal(fw$reml, ref$reml, tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("REML chooses mgcv's three smoothing parameters on the same design and penalties", {
  skip_if_not_installed("mgcv")
  x <- curves(pop_sim(c(3, 15, 20, 25, 12), seed = 5), y ~ t | id)
  b <- bspline(seq(0, 1, by = 0.2))
  R <- basis_penalty(b)
  fit <- smooth_population(x, b, R)
  ref <- pop_brute(x, b, R, fit$lambda, fit$null_parts)
  k <- b$nbasis
  Z <- matrix(0, k, k)
  bd <- function(A, B) block_diagonal(c(list(A), rep(list(B), length(x))))
  X <- ref$X
  y <- ref$y
  g <- mgcv::gam(y ~ X - 1, paraPen = list(X = list(bd(R, Z), bd(Z, R), bd(Z, fit$null_parts[, , 1]),
                                                    bd(Z, fit$null_parts[, , 2]))),
                 method = "REML")
  # The slope's variance goes to zero in this draw (both weights large,
  # where the criterion is flat): the finite weights agree, and the
  # criterion at ours is within 1e-4 of its value at mgcv's (the flat end).
  expect_equal(unname(fit$lambda[1:3]), unname(g$sp[1:3]), tolerance = 1e-3)
  expect_gt(min(fit$lambda[[4]], g$sp[[4]]), 1e3)
  d <- asNamespace("kalvorn")$.population_data(x, b, R, NULL, NULL)
  expect_lte(fit$reml, asNamespace("kalvorn")$.population_at(d, unname(g$sp), FALSE) + 1e-4)
})

test_that("methods: fitted values at the data, as.data.frame marks extrapolation, logLik", {
  x <- curves(pop_sim(c(2, 5, 8, 3, 6, 7, 4, 9), seed = 9), y ~ t | id)
  b <- bspline(seq(0, 1, by = 0.125))
  fit <- smooth_population(x, b, basis_penalty(b))
  expect_s3_class(fit, "kalvorn_population")
  f <- fitted(fit)
  expect_equal(unlist(f$y), unlist(lapply(seq_along(x), function(j)
    drop(eval_basis(b, x$t[[j]]) %*% coef(fit)[, j]))), ignore_attr = TRUE)
  expect_equal(unlist(residuals(fit)$y), unlist(x$y) - unlist(f$y), ignore_attr = TRUE)
  at <- c(0, 0.5, 1)
  df <- as.data.frame(fit, at = at)
  expect_identical(nrow(df), 3L * length(x))
  from <- rep(vapply(x$t, min, 0), each = 3)
  to <- rep(vapply(x$t, max, 0), each = 3)
  expect_identical(df$extrapolated, unname(df$point < from | df$point > to))
  expect_equal(df$fit, as.vector(predict(fit, at)))
  # Every observation appears at its own time.
  d0 <- as.data.frame(fit)
  expect_equal(sum(!is.na(d0$value)), nobs(fit))
  ci <- confint(fit, parm = 2, at = at, level = 0.9)
  expect_named(ci, c("curve", "point", "estimate", "5 %", "95 %"))
  o <- unlist(residuals(fit)$y)
  n <- length(o)
  expect_equal(as.numeric(logLik(fit)), -n / 2 * (log(2 * pi * sum(o^2) / n) + 1))
  expect_equal(attr(logLik(fit), "df"), fit$df + 1)
  expect_equal(AIC(fit), -2 * as.numeric(logLik(fit)) + 2 * (fit$df + 1))
  expect_output(print(fit), "Population of curves: 8 curves")
  # summary() in a few lines; its deviance explained is 1 - RSS / TSS of
  # the values, the per-curve table kept in the object.
  sm <- summary(fit)
  out <- capture.output(print(sm))
  expect_lte(length(out), 14L)
  expect_match(out, "Variance components", all = FALSE)
  expect_match(out, "Points per curve 2 to 9 \\(median 5.5\\)", all = FALSE)
  yv <- unlist(x$y)
  expect_equal(sm$dev.explained, 1 - sum(o^2) / sum((yv - mean(yv))^2))
  expect_identical(sm$curves$points, unname(lengths(x$t)))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit, curves = 1:3))
})

test_that("a curve with few points is drawn to the mean where its data are silent", {
  x <- curves(pop_sim(c(rep(12, 20), 2), seed = 2, level_sd = 0.3), y ~ t | id)
  b <- bspline(seq(0, 1, by = 0.1))
  fit <- smooth_population(x, b, basis_penalty(b))
  at <- seq(0, 1, by = 0.05)
  p <- predict(fit, at, interval = "confidence")
  mean <- predict(fit, at, which = "mean")
  short <- length(x)
  gap <- at < min(x$t[[short]]) | at > max(x$t[[short]])
  # Away from its two points the curve's shape is the mean's, shifted, and
  # its band widens beyond the band where it has data.
  shift <- p$fit[, short] - mean
  expect_lt(diff(range(shift)), 0.5 * diff(range(mean)))
  expect_gt(min(p$se.fit[gap, short]), min(p$se.fit[!gap, short]))
})

test_that("bad input: one curve, empty curves, an undetermined basis, variances at zero", {
  b <- bspline(seq(0, 1, by = 0.25))
  R <- basis_penalty(b)
  one <- curves(list(a = list(c(0.1, 0.5, 0.9), c(1, 2, 3))))
  expect_error(smooth_population(one, b, R), "at least two.*smooth_search")
  expect_error(smooth_population(one, b), "penalty")
  x <- curves(pop_sim(c(4, 6, 5, 7), seed = 4), y ~ t | id)
  expect_error(smooth_population(x, b, R, lambda = c(1, 2)), "4 positive finite weights c\\(mean, curve, null1, null2\\)")
  expect_error(smooth_population(x, b, R, lambda = c(1, 0, 1, 1)), "positive")
  # A curve without points: named, and fitted as a new curve (the mean).
  Y <- matrix(rnorm(20), 5, 4)
  Y[, 3] <- NA
  tg <- seq(0, 1, length.out = 5)
  expect_warning(e <- smooth_population(Y, eval_basis(b, tg), R, lambda = c(1, 1, 1, 1)),
                 "curve \"3\" has no observed values")
  expect_equal(coef(e)[, 3], e$mean)
  expect_true(all(as.data.frame(e)$extrapolated[as.data.frame(e)$curve == "3"]))
  # Every point at one time: the pooled points cannot fix the mean's slope,
  # which the penalty leaves free.
  few <- curves(list(list(0.2, 1), list(0.2, 0), list(0.2, 3)))
  expect_error(smooth_population(few, b, R), "determine the mean's unpenalized part.*one time")
  # Every curve the same function plus noise: the deviations' variance goes
  # to zero, a remark on the smaller model, not a failure.
  set.seed(8)
  same <- do.call(rbind, lapply(1:15, function(i) {
    t <- sort(runif(8))
    data.frame(id = i, t = t, y = sin(2 * pi * t) + rnorm(8, sd = 0.1))
  }))
  fit <- expect_silent(smooth_population(curves(same, y ~ t | id), b, R))
  expect_match(fit$remarks, "variance zero", all = FALSE)
})

test_that("ML is the likelihood with the mean's null space held fixed, and both criteria's gradients are exact", {
  x <- curves(pop_sim(c(1, 3, 5, 2, 6, 4, 3), seed = 3), y ~ t | id)
  b <- bspline(seq(0, 1, by = 0.25))
  ns <- asNamespace("kalvorn")
  cases <- list(same = basis_penalty(b),
                level_only = list(mean = basis_penalty(b), curve = basis_penalty(b, deriv = 1)))
  for (nm in names(cases)) {
    d <- ns$.population_data(x, b, cases[[nm]], NULL, quote(smooth_population()))
    lam <- c(0.3, 2, rep(5, length(d$weight_names) - 2L))
    fit <- smooth_population(x, b, cases[[nm]], lambda = lam)
    # The brute ML: the dense system rotated so that the mean's null space
    # comes first, its rows and columns struck out.
    # (The brute model's penalty is one for both; the mean's is set apart.)
    ref <- pop_brute(x, b, d$curve_penalty, lam, fit$null_parts)
    ref$S[1:d$k, 1:d$k] <- lam[1] * d$penalty
    H <- crossprod(ref$X) + ref$S
    th <- solve(H, crossprod(ref$X, ref$y))
    D <- sum((ref$y - ref$X %*% th)^2) + drop(crossprod(th, ref$S %*% th))
    Q <- diag(nrow(H))
    Q[1:d$k, 1:d$k] <- qr.Q(qr(d$fixed), complete = TRUE)
    Hr <- (t(Q) %*% H %*% Q)[-seq_len(d$nulldim), -seq_len(d$nulldim)]
    e <- eigen(d$penalty, symmetric = TRUE)$values
    Pm <- lam[2] * d$curve_penalty
    for (j in seq_len(dim(d$null_parts)[3])) Pm <- Pm + lam[2 + j] * d$null_parts[, , j]
    ldS <- (d$k - d$nulldim) * log(lam[1]) + sum(log(e[seq_len(d$k - d$nulldim)])) +
      length(x) * c(determinant(Pm)$modulus)
    n <- length(ref$y)
    expect_equal(fit$ml, n * (1 + log(2 * pi * D / n)) + c(determinant(Hr)$modulus) - ldS,
                 tolerance = 1e-10, label = nm)
    for (cr in c("reml", "ml")) {
      g <- ns$.population_at(d, lam, FALSE, TRUE, cr)
      fd <- vapply(seq_along(lam), function(j) {
        e <- replace(numeric(length(lam)), j, 1e-5)
        (ns$.population_at(d, lam * exp(e), FALSE, criterion = cr) -
           ns$.population_at(d, lam * exp(-e), FALSE, criterion = cr)) / 2e-5
      }, 0)
      expect_equal(g$gradient, fd, tolerance = 1e-6, label = paste(nm, cr))
      expect_equal(g$value, fit[[cr]], tolerance = 1e-12)
    }
  }
  # The ML search lands where the ML criterion is lowest among nearby weights.
  fm <- smooth_population(x, b, cases$level_only, criterion = "ml")
  expect_identical(fm$criterion, "ml")
  d <- ns$.population_data(x, b, cases$level_only, NULL, quote(smooth_population()))
  around <- vapply(seq_along(fm$lambda), function(j) min(
    ns$.population_at(d, fm$lambda * exp(replace(numeric(3), j, 0.1)), FALSE, criterion = "ml"),
    ns$.population_at(d, fm$lambda * exp(replace(numeric(3), j, -0.1)), FALSE, criterion = "ml")), 0)
  expect_true(all(around >= fm$ml - 1e-8))
  expect_error(smooth_population(x, b, cases$same, criterion = "gcv"), "criterion")
})

test_that("beyond the data the mean goes on as a line and a level-only deviation as a constant", {
  x <- curves(pop_sim(c(4, 6, 3, 5, 7, 2), seed = 11), y ~ t | id)
  b <- bspline(c(0, 0.2, 0.4, 0.6, 0.8, 1.2))
  span <- range(unlist(x$t))
  fit <- smooth_population(x, b, list(mean = basis_penalty(b), curve = basis_penalty(b, deriv = 1)))
  at <- c(0, span[1], 0.5, span[2], 1.1, 1.2)
  Xm <- taylor_rows(b, at, span, 1L)
  Xd <- taylor_rows(b, at, span, 0L)
  expect_equal(unname(predict(fit, at)), unname(drop(Xm %*% fit$mean) + Xd %*% fit$deviations),
               tolerance = 1e-10)
  expect_equal(predict(fit, at, which = "mean"), drop(Xm %*% fit$mean), tolerance = 1e-10)
  # Inside the span nothing changes: the basis rows themselves.
  inside <- at >= span[1] & at <= span[2]
  expect_equal(unname(predict(fit, at)[inside, ]),
               unname(eval_basis(b, at[inside]) %*% coef(fit)), tolerance = 1e-12)
  # The bands there: the curve's value is [X_d, X_m - X_d W] (u, beta) with
  # u and beta independent, covariances sigma^2 A^-1 and sigma^2 K.
  p <- predict(fit, at, se.fit = TRUE)
  j <- 2
  cv <- fit$cov
  W <- diag(nrow(fit$coef)) - cv$G[, , cv$group[j]]
  L <- Xm - Xd %*% W
  V <- fit$sigma2 * (Xd %*% cv$Ainv[, , cv$group[j]] %*% t(Xd) + L %*% cv$K %*% t(L))
  expect_equal(unname(p$se.fit[, j]), sqrt(diag(V)), tolerance = 1e-10)
  df <- as.data.frame(fit, at = at)
  expect_equal(df$fit, as.vector(p$fit), tolerance = 1e-12)
  expect_true(all(df$extrapolated[df$point > span[2] | df$point < span[1]]))
})

test_that("simultaneous bands of curves, the mean and a new curve hold over the points asked for", {
  x <- curves(pop_sim(c(2, 5, 8, 3, 6), seed = 21), y ~ t | id)
  b <- bspline(seq(0, 1, by = 0.25))
  fit <- smooth_population(x, b, basis_penalty(b))
  at <- seq(0.1, 0.9, by = 0.1)
  for (which in c("curves", "mean", "new")) {
    pw <- predict(fit, at, which = which, interval = "confidence")
    sim <- predict(fit, at, which = which, interval = "confidence", type = "simultaneous",
                   nsim = 4000, seed = 7)
    expect_equal(sim$fit, pw$fit)
    expect_equal(sim$se.fit, pw$se.fit)
    # Wider than the pointwise band, narrower than Bonferroni's over the points.
    expect_true(all(sim$crit > qnorm(0.975)), label = which)
    expect_true(all(sim$crit < qnorm(1 - 0.025 / length(at))), label = which)
    half <- sweep(matrix(sim$se.fit, length(at)), 2, sim$crit, `*`)
    expect_equal(unname(matrix(sim$upper - sim$fit, length(at))), unname(half), tolerance = 1e-12)
    expect_identical(predict(fit, at, which = which, interval = "confidence", type = "simultaneous",
                             nsim = 4000, seed = 7)$crit, sim$crit)
  }
  expect_error(predict(fit, at, interval = "prediction", type = "simultaneous"), "type")
  expect_error(predict(fit, at, interval = "confidence", type = "simultaneous", nsim = 5), "nsim")
})

test_that("every input kind, the formula's too, takes every method", {
  sim <- pop_sim(c(3, 6, 2, 8, 5, 4), seed = 13)
  b <- bspline(seq(0, 1, by = 0.25))
  R <- basis_penalty(b)
  tg <- seq(0, 1, length.out = 7)
  Y <- outer(sin(2 * pi * tg), rep(1, 4)) + matrix(rnorm(28, sd = 0.2), 7)
  Y[c(1, 2), 2] <- NA
  fits <- list(curves = smooth_population(curves(sim, y ~ t | id), b, R),
               formula = smooth_population(y ~ t | id, b, R, data = sim),
               formula_default = smooth_population(y ~ t | id, data = sim),
               matrix = smooth_population(Y, eval_basis(b, tg), R))
  # The formula with the same basis is the curves' fit.
  expect_equal(coef(fits$formula), coef(fits$curves))
  expect_equal(fits$formula$lambda, fits$curves$lambda)
  at <- c(0.2, 0.5)
  for (nm in names(fits)) {
    f <- fits[[nm]]
    n <- ncol(coef(f))
    expect_output(print(f), "Population of curves", label = nm)
    expect_output(print(summary(f)), "Variance components \\(REML\\)", label = nm)
    p <- predict(f, at, interval = "confidence", type = "simultaneous", nsim = 500, seed = 1)
    expect_equal(dim(p$fit), c(2L, n), label = nm)
    expect_length(predict(f, at, which = "new", interval = "prediction")$upper, 2L)
    expect_equal(dim(vcov(f)), c(nrow(coef(f)), nrow(coef(f)), n), label = nm)
    expect_equal(nrow(confint(f, parm = 1:2, at = at)), 4L, label = nm)
    expect_equal(nrow(as.data.frame(f, at = at)), 2L * n, label = nm)
    expect_true(is.finite(AIC(f)) && is.finite(BIC(f)), label = nm)
    expect_equal(nobs(f), sum(!is.na(unlist(if (is.matrix(fitted(f))) fitted(f) + residuals(f) else
      residuals(f)$y))), label = nm)
    pdf(NULL)
    expect_silent(plot(f, curves = 1:2))
    dev.off()
  }
  expect_error(smooth_population(y ~ t | id, b, R, data = "sim"), "data")
})

test_that("leave-one-curve-out is each curve predicted by the mean of the others, refitted", {
  x <- curves(pop_sim(c(3, 6, 2, 8, 5, 4, 7), seed = 17), y ~ t | id)
  b <- bspline(seq(0, 1, by = 0.25))
  R <- basis_penalty(b)
  fit <- smooth_population(x, b, R, criterion = "loo")
  expect_identical(fit$criterion, "loo")
  reml <- smooth_population(x, b, R)
  # The deviations' weights are REML's; only the mean's is chosen anew.
  expect_equal(fit$lambda[-1], reml$lambda[-1])
  # The oracle: the whole mixed model refitted without each curve in turn
  # (the same weights and null-space parts), its mean at the curve's times.
  loco <- function(lambda) sum(vapply(seq_along(x), function(j) {
    ref <- pop_brute(x[-j], b, R, lambda, fit$null_parts)
    sum((x$y[[j]] - eval_basis(b, x$t[[j]]) %*% ref$mean)^2)
  }, 0))
  # (At moderate weights: the chosen ones put a variance at zero, where
  # the dense system is too ill-conditioned to be an oracle.)
  lambda <- c(1e-2, 0.5, 2, 5)
  at <- smooth_population(x, b, R, lambda = lambda, criterion = "loo")
  expect_equal(at$loo, loco(lambda), tolerance = 1e-9)
  # The chosen weight is the lowest of its neighbours'.
  for (f in c(0.8, 1.25))
    expect_gt(smooth_population(x, b, R, lambda = replace(fit$lambda, 1, fit$lambda[[1]] * f),
                                criterion = "loo")$loo, fit$loo)
  expect_output(print(fit), "LOO")
  two <- curves(pop_sim(c(5, 6), seed = 2), y ~ t | id)
  expect_error(smooth_population(two, b, R, criterion = "loo"), "three curves")
})

test_that("tidy, glance, augment, residuals and simulate read the fit's posterior and its data", {
  b <- bspline(seq(0, 1, by = 0.25))
  R <- basis_penalty(b)
  set.seed(21)
  tg <- seq(0, 1, length.out = 8)
  Y <- outer(sin(2 * pi * tg), rep(1, 5)) + rep(rnorm(5, sd = 0.4), each = 8) + rnorm(40, sd = 0.15)
  Y[cbind(c(1, 2, 8), c(2, 2, 4))] <- NA
  w <- matrix(runif(40, 0.5, 2), 8, 5)
  sim <- pop_sim(c(3, 6, 2, 8, 5, 4), seed = 13)
  fits <- list(matrix = smooth_population(Y, eval_basis(b, tg), R, weights = w),
               formula = smooth_population(y ~ t | id, b, R, data = sim))
  at <- c(0.1, 0.45, 0.9)
  X <- eval_basis(b, at)
  for (nm in names(fits)) {
    f <- fits[[nm]]
    n <- ncol(coef(f))
    # Bands against vcov(): each se the quadratic form of a basis row (the
    # points lie inside every curve's span, where the rows are the basis's).
    td <- tidy(f, at = at, level = 0.9)
    V <- vcov(f)
    se <- as.vector(vapply(seq_len(n), function(j) sqrt(rowSums((X %*% V[, , j]) * X)), at))
    expect_equal(td$std.error, se, tolerance = 1e-9, label = nm)
    expect_equal(td$estimate, as.vector(X %*% coef(f)), tolerance = 1e-12, label = nm)
    expect_equal(td$conf.high - td$estimate, qnorm(0.95) * se, tolerance = 1e-9, label = nm)
    ci <- confint(f, at = at, level = 0.9)
    expect_equal(td$conf.low, ci[[4]], label = nm)
    tm <- tidy(f, what = "mean", at = at)
    expect_equal(tm$std.error, sqrt(rowSums((X %*% vcov(f, which = "mean")) * X)), tolerance = 1e-9)
    expect_equal(tm$estimate, drop(X %*% coef(f, which = "mean")), tolerance = 1e-12)
    tv <- tidy(f, what = "variance")
    expect_equal(setNames(tv$variance, tv$term), f$variances)
    expect_equal(tv$lambda[-1] * tv$variance[-1], rep(f$sigma2, nrow(tv) - 1))
    # glance() against the model methods and a likelihood written out.
    au <- augment(f, se_fit = TRUE)
    wt <- if (is.null(au$.weight)) rep(1, nrow(au)) else au$.weight
    rss <- sum(wt * au$.resid^2)
    N <- nrow(au)
    ll <- -N / 2 * (log(2 * pi * rss / N) + 1) + sum(log(wt)) / 2
    g <- glance(f)
    expect_equal(unlist(g[c("nobs", "df", "sigma", "deviance", "logLik", "AIC", "BIC")]),
                 c(nobs = N, df = f$df, sigma = sigma(f), deviance = rss, logLik = ll,
                   AIC = -2 * ll + 2 * (f$df + 1), BIC = -2 * ll + log(N) * (f$df + 1)),
                 tolerance = 1e-12, label = nm)
    expect_equal(c(g$AIC, g$BIC), c(AIC(f), BIC(f)))
    expect_identical(g$criterion, f$reml)
    # augment(): the data, and the se of each observed point from vcov().
    obs <- if (nm == "matrix") Y[!is.na(Y)] else unlist(split(sim$y, sim$id), use.names = FALSE)
    expect_equal(au[[3]], obs, label = nm)
    expect_equal(au$.fitted + au$.resid, au[[3]], tolerance = 1e-12, label = nm)
    Xo <- eval_basis(b, au[[2]])
    j <- as.integer(au[[1]])   # the curves' factor, in the fit's order
    seo <- vapply(seq_len(N), function(i) sqrt(drop(Xo[i, ] %*% V[, , j[i]] %*% Xo[i, ])), 0)
    expect_equal(au$.se.fit, seo, tolerance = 1e-9, label = nm)
    # Pearson residuals carry sqrt(w); their squares sum to the deviance.
    pr <- residuals(f, type = "pearson")
    pr <- if (is.matrix(pr)) pr[!is.na(pr)] else unlist(pr$y, use.names = FALSE)
    expect_equal(pr, sqrt(wt) * au$.resid, tolerance = 1e-12, label = nm)
    expect_equal(sum(pr^2), deviance(f), tolerance = 1e-12, label = nm)
    expect_identical(residuals(f, type = "deviance"), residuals(f, type = "pearson"))
    expect_identical(residuals(f, type = "response"), residuals(f))
    # simulate(): the fit plus noise of variance sigma^2 / w, reproducibly.
    set.seed(4)
    before <- .Random.seed
    s <- simulate(f, nsim = 500, seed = 9)
    expect_identical(.Random.seed, before)
    expect_identical(s, simulate(f, nsim = 500, seed = 9))
    z <- (as.matrix(s) - au$.fitted) * sqrt(wt) / sigma(f)
    expect_equal(c(mean(z), sd(as.vector(z))), c(0, 1), tolerance = 0.03, label = nm)
  }
  expect_identical(names(augment(fits$formula))[1:5], c("id", "t", "y", ".fitted", ".resid"))
  expect_identical(names(augment(fits$matrix))[6], ".weight")
  expect_error(tidy(fits$formula, what = "fit"), "`what` must be one of")
})

test_that("predict and augment take data frames; formula methods need a formula fit", {
  sim <- pop_sim(c(3, 6, 2, 8, 5, 4), seed = 13)
  sim <- sim[!(sim$id == 2 & sim$t > 0.5), ]
  b <- bspline(seq(0, 1, by = 0.25))
  R <- basis_penalty(b)
  f <- smooth_population(y ~ t | id, b, R, data = sim)
  nd <- data.frame(t = c(0.2, 0.9, 0.9), id = c(2, 2, 5))
  all <- predict(f, c(0.2, 0.9), se.fit = TRUE)
  pick <- cbind(c(1, 2, 2), c(2, 2, 5))
  expect_identical(predict(f, newdata = nd), all$fit[pick])
  expect_identical(predict(f, newdata = nd, se.fit = TRUE)$se.fit, all$se.fit[pick])
  # Without the id column, every curve at each time; the mean ignores the id.
  expect_identical(predict(f, newdata = nd["t"]), predict(f, nd$t))
  expect_identical(predict(f, newdata = nd, which = "mean"), predict(f, nd$t, which = "mean"))
  a <- augment(f, newdata = nd, se_fit = TRUE)
  expect_identical(a$.fitted, all$fit[pick])
  expect_identical(a$.se.fit, all$se.fit[pick])
  # Outside its curve's own times (curve 2 was observed up to t = 0.5 only).
  span <- function(i) range(sim$t[sim$id == i])
  out <- mapply(function(t, i) t < span(i)[1] || t > span(i)[2], nd$t, nd$id)
  expect_true(out[2])
  expect_identical(a$.extrapolated, out)
  expect_error(augment(f, newdata = nd["t"]), "`newdata` must be NULL or a data frame with the time column \"t\" and the id column \"id\"")
  expect_error(predict(f, newdata = data.frame(t = 0.5, id = 99)), "`newdata` must be ids of curves of the fit")
  expect_identical(formula(f), y ~ t | id)
  expect_identical(attr(terms(f), "term.labels"), c("t", "id"))
  expect_equal(model.frame(f)$y, augment(f)$y)
  fc <- smooth_population(curves(sim, y ~ t | id), b, R)
  for (m in list(formula, terms, model.frame))
    expect_error(m(fc), "must be a fit or search made from a formula")
})

test_that("plots colour the curves as every plot of curves and name the data's columns", {
  skip_if_not_installed("ggplot2")
  sim <- pop_sim(c(3, 6, 2, 8, 5, 4), seed = 13)
  names(sim) <- c("subject", "day", "score")
  f <- smooth_population(score ~ day | subject, data = sim)
  g <- ggplot2::autoplot(f, curves = c(1, 4))
  expect_identical(vapply(g$layers, function(l) class(l$geom)[1L], ""),
                   c("GeomRibbon", "GeomRibbon", "GeomPoint", "GeomLine", "GeomLine", "GeomLine"))
  expect_identical(c(g$labels$x, g$labels$y, g$labels$colour), c("day", "score", "subject"))
  built <- ggplot2::ggplot_build(g)
  # The colours are plot()'s: the sequential palette over the drawn curves.
  expect_setequal(unique(built$data[[4]]$colour), kalvorn:::.curve_style(f$names, c(1, 4))$col)
  # The mean's band and line are predict()'s.
  rng <- f$basis$range
  pm <- predict(f, seq(rng[1], rng[2], length.out = 201), which = "mean", interval = "confidence")
  expect_equal(built$data[[1]]$ymin, pm$lower)
  expect_equal(built$data[[6]]$y, pm$fit)
  # Curves on common times extrapolate nowhere: the dashed layer is empty.
  b <- bspline(seq(0, 1, by = 0.25))
  tg <- seq(0, 1, length.out = 8)
  set.seed(2)
  m <- smooth_population(outer(sin(2 * pi * tg), rep(1, 3)) + rnorm(24, sd = 0.1),
                         eval_basis(b, tg), basis_penalty(b))
  gm <- ggplot2::ggplot_build(ggplot2::autoplot(m))
  expect_true(all(is.na(gm$data[[5]]$y)))
  expect_equal(gm$data[[4]]$y, as.vector(predict(m, seq(0, 1, length.out = 201))))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_silent(plot(f, curves = 2))
})
