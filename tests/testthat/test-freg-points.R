# The regression with its response at its own points: curves made by
# curves() and matrices with missing values are fitted at their observed
# values. Oracles: lm() with weights on rows built by hand from eval_basis()
# and the design's predictor scores, brute-force refits without each curve,
# central differences of that brute-force criterion; a fixture on which the
# selection chooses a surface the data do not support.

points_data <- function(n = 12, seed = 21) {
  set.seed(seed)
  s <- seq(0, 1, length.out = 11)
  x <- sapply(seq_len(n), function(i) rnorm(1) + rnorm(1) * cos(pi * s) + rnorm(1) * sin(pi * s))
  ws <- quad_weights(s)
  tt <- lapply(seq_len(n), function(i) sort(runif(sample(4:9, 1))))
  yv <- lapply(seq_len(n), function(i)
    sin(2 * pi * tt[[i]]) + drop(outer(tt[[i]], s, function(a, b) 1 + a * b) %*% (ws * x[, i])) +
      rnorm(length(tt[[i]]), sd = 0.2))
  list(s = s, x = x, tt = tt, yv = yv,
       y = curves(Map(function(t, y) list(t = t, y = y), tt, yv)))
}
pd <- points_data()
pb <- list(intercept = bspline(c(0, 0.5, 1), order = 3), response = bspline(c(0, 1), order = 3),
           predictor = bspline(c(0, 0.5, 1), order = 3))
pdes <- freg_design(pd$y, pd$x, t = c(0, 1), s = pd$s, intercept = pb$intercept,
                    response = pb$response, predictor = pb$predictor)

# Observation i's rows at its own points, its values and the trapezoidal
# weights of its points over [0, 1], from the raw data.
hand_rows <- function(d, i) {
  tp <- pd$tt[[i]]
  m <- length(tp)
  w <- vapply(seq_len(m), function(j)
    (if (j == 1) tp[1] else (tp[j] - tp[j - 1]) / 2) + (if (j == m) 1 - tp[m] else (tp[j + 1] - tp[j]) / 2), 0)
  list(X = cbind(eval_basis(pb$intercept, tp),
                 kronecker(t(d$xpsi[i, seq_len(d$dims[1, 2]), 1]), eval_basis(pb$response, tp))),
       y = pd$yv[[i]], w = w)
}
hand <- lapply(seq_along(pd$tt), hand_rows, d = pdes)

# The penalty of the weights, from the design's penalty arrays.
hand_penalty <- function(d, lamphi, lam) {
  m <- ncol(d$yphi)
  K <- prod(d$dims[1, ])
  P <- matrix(0, m + K, m + K)
  P[1:m, 1:m] <- lamphi * d$rphi
  P[m + 1:K, m + 1:K] <- lam[1] * d$pen1[1:K, 1:K, 1] + lam[2] * d$pen2[1:K, 1:K, 1]
  P
}

# The brute-force criterion: each curve predicted by the fit without it,
# weighted squared errors at its points, plus ridge * ||theta_-i||^2.
brute_cv <- function(lamphi, lam, ridge) {
  P <- hand_penalty(pdes, lamphi, lam) + diag(ridge, pdes$nunk)
  terms <- vapply(seq_along(hand), function(i) {
    X <- do.call(rbind, lapply(hand[-i], `[[`, "X"))
    w <- unlist(lapply(hand[-i], `[[`, "w"))
    y <- unlist(lapply(hand[-i], `[[`, "y"))
    th <- solve(crossprod(X, w * X) + P, crossprod(X, w * y))
    c(pure = sum(hand[[i]]$w * (hand[[i]]$y - hand[[i]]$X %*% th)^2), share = ridge * sum(th^2))
  }, c(pure = 0, share = 0))
  c(cv = sum(terms), pure = sum(terms["pure", ]))
}

test_that("the fit is weighted least squares at the observed points", {
  X <- do.call(rbind, lapply(hand, `[[`, "X"))
  w <- unlist(lapply(hand, `[[`, "w"))
  y <- unlist(lapply(hand, `[[`, "y"))
  # lm() with the points' weights on the rows, and the penalties (the
  # arrays') and the ridge as rows of zero response beneath them.
  P <- hand_penalty(pdes, 1e-3, c(1e-2, 2e-3)) + diag(1e-5, pdes$nunk)
  e <- eigen(P, symmetric = TRUE)
  R <- sqrt(pmax(e$values, 0)) * t(e$vectors)
  fit <- freg_fit(pdes, lamphi = 1e-3, lam = c(1e-2, 2e-3), ridge = 1e-5)
  expect_equal(fit$coef, unname(coef(lm(c(y, 0 * R[, 1]) ~ rbind(X, R) - 1, weights = c(w, 1 + 0 * R[, 1])))),
               tolerance = 1e-8)
  expect_equal(freg_system(pdes, 1e-3, c(1e-2, 2e-3), 1e-5)$amat, crossprod(X, w * X) + P,
               tolerance = 1e-12)
  # An observation's share and residual product at its own points.
  share <- freg_obs_system(pdes, 3, ridge = 1e-5)
  expect_equal(share$amat, crossprod(hand[[3]]$X, hand[[3]]$w * hand[[3]]$X) + diag(1e-5, pdes$nunk),
               tolerance = 1e-12)
  expect_equal(freg_obs_residual(pdes, 3, fit$coef),
               sum(hand[[3]]$w * (hand[[3]]$y - hand[[3]]$X %*% fit$coef)^2), tolerance = 1e-10)
  # Fitted values and residuals are at each curve's own points.
  expect_equal(fitted(fit)$y[[5]], drop(hand[[5]]$X %*% fit$coef), tolerance = 1e-10)
  expect_equal(summary(fit)$rss[5], sum(hand[[5]]$w * residuals(fit)$y[[5]]^2), tolerance = 1e-10)
})

test_that("leave-one-curve-out: update and refits against brute force, pure error beside the criterion", {
  lam <- c(1e-2, 2e-3)
  ref <- rbind(brute_cv(1e-3, lam, 1e-6), brute_cv(1e-3, lam, 1e-2))
  for (loo in c("update", "refit")) {
    cv <- freg_cv(pdes, lamphi = 1e-3, lam = lam, ridge = c(1e-6, 1e-2), loo = loo)
    expect_equal(cv$cv, unname(ref[, "cv"]), tolerance = 1e-9, label = loo)
    expect_equal(cv$loo_error, unname(ref[, "pure"]), tolerance = 1e-9, label = loo)
    # Exact derivatives against central differences of the brute force.
    g <- freg_gradient(pdes, lamphi = 1e-3, lam = lam, ridge = 1e-6, loo = loo)
    h <- 1e-4
    num <- c((brute_cv(1e-3 + h * 1e-3, lam, 1e-6)["cv"] - brute_cv(1e-3 - h * 1e-3, lam, 1e-6)["cv"]) / (2e-3 * h),
             vapply(1:2, function(j) {
               up <- replace(lam, j, lam[j] * (1 + h))
               dn <- replace(lam, j, lam[j] * (1 - h))
               (brute_cv(1e-3, up, 1e-6)["cv"] - brute_cv(1e-3, dn, 1e-6)["cv"]) / (2 * h * lam[j])
             }, 0))
    expect_equal(unname(g), unname(num), tolerance = 1e-5, label = loo)
  }
  l <- freg_loo(pdes, lamphi = 1e-3, lam = lam, ridge = 1e-2, ileft = 4)
  P <- hand_penalty(pdes, 1e-3, lam) + diag(1e-2, pdes$nunk)
  X <- do.call(rbind, lapply(hand[-4], `[[`, "X"))
  w <- unlist(lapply(hand[-4], `[[`, "w"))
  th <- drop(solve(crossprod(X, w * X) + P, crossprod(X, w * unlist(lapply(hand[-4], `[[`, "y")))))
  expect_equal(l$coef, th, tolerance = 1e-9)
  pure <- sum(hand[[4]]$w * (hand[[4]]$y - hand[[4]]$X %*% th)^2)
  expect_equal(l$loo_error, pure, tolerance = 1e-9)
  expect_equal(l$error, pure + 1e-2 * sum(th^2), tolerance = 1e-9)
  expect_output(print(l), "criterion term .* pure prediction error")
  # The searches report the pure error at their choice, labelled.
  s <- freg_search(pdes, lamphi = 1e-3, lam = lam)
  expect_equal(s$loo_error, unname(brute_cv(1e-3, lam, s$ridge)["pure"]), tolerance = 1e-8)
  expect_lte(s$loo_error, s$cv)
  expect_output(print(s), "criterion = .* \\(pure leave-one-out prediction error")
  expect_output(print(freg_cv(pdes, lamphi = 1e-3, lam = lam, ridge = 1e-2)), "loo_error: the pure leave-one-out")
})

test_that("a matrix with missing values is its observed values as curves; complete columns as the grid", {
  set.seed(4)
  tg <- seq(0, 1, length.out = 9)
  y <- sapply(seq_len(10), function(i) sin(2 * pi * tg) + 0.3 * i + rnorm(9, sd = 0.1))
  x <- sapply(seq_len(10), function(i) 0.3 * i + cos(pi * pd$s) * rnorm(1))
  ymiss <- replace(y, cbind(c(2, 5, 9, 1), c(1, 3, 3, 7)), NA)
  keep <- lapply(seq_len(10), function(i) which(!is.na(ymiss[, i])))
  ycur <- curves(lapply(seq_len(10), function(i) list(t = tg[keep[[i]]], y = y[keep[[i]], i])))
  args <- list(x = x, t = tg, s = pd$s, intercept = pb$intercept, response = pb$response,
               predictor = pb$predictor)
  dm <- do.call(freg_design, c(list(y = ymiss), args))
  dc <- do.call(freg_design, c(list(y = ycur), args))
  expect_equal(freg_fit(dm, lamphi = 1e-3, lam = 1e-3, ridge = 0)$coef, freg_fit(dc, lamphi = 1e-3, lam = 1e-3, ridge = 0)$coef, tolerance = 1e-12)
  expect_equal(freg_cv(dm, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)$cv, freg_cv(dc, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)$cv,
               tolerance = 1e-12)
  # On the complete matrix the same weights give the same fit as the
  # library's grid path (a complete matrix never takes the observed-points
  # path, which keeps its results bit for bit).
  dfull <- do.call(freg_design, c(list(y = y), args))
  expect_null(dfull$points)
  dall <- do.call(freg_design, c(list(y = curves(y, time = tg)), args))
  expect_equal(freg_fit(dall, lamphi = 1e-3, lam = 1e-3, ridge = 0)$coef, freg_fit(dfull, lamphi = 1e-3, lam = 1e-3, ridge = 0)$coef, tolerance = 1e-10)
  expect_equal(freg_cv(dall, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)$cv, freg_cv(dfull, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)$cv,
               tolerance = 1e-10)
})

test_that("the design says which side is smoothed and where curves must lie", {
  expect_error(freg_design(pd$y, curves(pd$x, time = pd$s), t = c(0, 1), intercept = pb$intercept,
                           smoothing = list(y = pb$response)),
               "the response is fitted at its own points, never smoothed")
  # A time outside the span of `t` is named with that span and the bases' range.
  expect_error(freg_design(pd$y, pd$x, t = c(0.25, 1), s = pd$s,
                           intercept = bspline(c(0, 0.5, 1.01), order = 3),
                           response = bspline(c(0.24, 1.01), order = 3), predictor = pb$predictor),
               "inside the span \\[0.25, 1\\] of `t` .* the bases cover \\[0.24, 1.01\\]")
})

test_that("a degenerate choice of a weight is a warning with what to do", {
  fx <- readRDS(test_path("fixtures", "freg-degenerate.rds"))
  y <- curves(Map(function(t, y) list(t = t, y = y), fx$yt, fx$yv))
  x <- curves(Map(function(t, y) list(t = t, y = y), fx$xt, fx$xv))
  b <- bspline(seq(0, 1, by = 0.25))
  g <- seq(0, 1, length.out = 21)
  d <- freg_design(y, x, t = g, s = g, intercept = bspline(seq(0, 1, by = 0.1)), response = b,
                   predictor = b)
  expect_warning(sel <- freg_select(d), "lam\\[1,2\\] = .*degenerate choice.*freg_fit\\(\\) at the larger weight")
  r <- sel$roughness[sel$roughness$weight == "lam[1,2]", ]
  expect_gt(r$roughness / r$roughness_within_se, 10)
  # The surface at the weight the warning names is closer to the truth
  # (beta(t, s) = 3 exp(-10 (t - s)^2) - 1.5 st), and its criterion within
  # the standard error the warning speaks of.
  truth <- outer(g, g, function(t, s) 3 * exp(-10 * (t - s)^2) - 1.5 * s * t)
  err <- function(f) sqrt(mean((predict(f, t = g, s = g)$surfaces[[1]] - truth)^2))
  floor_fit <- freg_fit(d, lamphi = sel$lamphi, lam = replace(sel$lam, 2, r$within_se), ridge = 0)
  expect_lt(err(floor_fit), 0.6 * err(sel))
})

test_that("a weight at a bound of the selection is one line that says so, and a warning", {
  # The surface's block weight lambda_k1 ends at its upper bound here.
  expect_warning(sel <- freg_select(pdes), "lam\\[1,1\\] at a bound of the search .* start the search nearer it")
  expect_false(sel$converged)
  out <- capture.output(print(sel))
  expect_length(grep("stopped at a bound after", out), 1L)
  expect_length(grep("NOT converged|CONVERGENCE", out), 0L)
  # A constant surface and little noise: the search ends inside its bounds,
  # without a warning, and says it converged.
  set.seed(8)
  ws <- quad_weights(pd$s)
  yc <- curves(lapply(seq_along(pd$tt), function(i)
    list(t = pd$tt[[i]], y = 1 + sum(ws * pd$x[, i]) + rnorm(length(pd$tt[[i]]), sd = 0.05))))
  d <- freg_design(yc, pd$x, t = c(0, 1), s = pd$s, intercept = pb$intercept,
                   response = pb$response, predictor = pb$predictor)
  expect_silent(sel <- freg_select(d))
  expect_output(print(sel), "converged after")
})

# ---- Scalars: scalar-on-function, function-on-scalar and mixtures --------------------

scalar_data <- function(n = 25, seed = 6) {
  set.seed(seed)
  s <- seq(0, 1, length.out = 21)
  A <- matrix(rnorm(5 * n), n)
  x <- t(A %*% t(cbind(1, cos(pi * s), sin(pi * s), cos(2 * pi * s), sin(2 * pi * s))))
  z <- rnorm(n)
  y <- 1 + colSums(quad_weights(s) * sin(pi * s) * x) + 0.5 * z + rnorm(n, sd = 0.1)
  list(s = s, x = x, z = z, y = y)
}

test_that("scalar-on-function regression is least squares on the predictor scores", {
  sd <- scalar_data()
  pb4 <- bspline(c(0, 0.5, 1), order = 3)
  d <- freg_design(sd$y, sd$x, s = sd$s, predictor = pb4)
  Z <- crossprod(sd$x, quad_weights(sd$s) * eval_basis(pb4, sd$s))
  l <- lm(sd$y ~ Z)
  fit <- freg_fit(d, lamphi = 0, lam = 0, ridge = 0)
  expect_equal(fit$coef, unname(coef(l)), tolerance = 1e-9)
  expect_equal(unname(fitted(fit)), unname(fitted(l)), tolerance = 1e-9)
  expect_equal(unname(residuals(fit)), unname(residuals(l)), tolerance = 1e-9)
  # Leave-one-out: the closed form e_i / (1 - h_ii).
  press <- sum((residuals(l) / (1 - hatvalues(l)))^2)
  expect_equal(freg_cv(d, lamphi = 0, lam = 0, ridge = 0)$cv, press, tolerance = 1e-9)
  expect_equal(freg_cv(d, lamphi = 0, lam = 0, ridge = 0, loo = "refit")$cv, press, tolerance = 1e-9)
  l3 <- freg_loo(d, lamphi = 0, lam = 0, ridge = 0, ileft = 3)
  expect_equal(l3$yhat, unname(sd$y[3] - residuals(l)[3] / (1 - hatvalues(l)[3])), tolerance = 1e-9)
  # New predictor curves give one value each.
  p <- predict(fit, newdata = sd$x[, 1:3])
  expect_equal(unname(p), unname(fitted(l)[1:3]), tolerance = 1e-9)
  # The constant bases carry no penalty: only the roughness of beta(s) is
  # weighed (on these 25 observations the criterion barely tells it from a
  # straight line, which the selection warns of).
  sel <- suppressWarnings(freg_select(d))
  expect_identical(c(sel$lamphi, sel$lam[1, 1]), c(0, 0))
  expect_gt(sel$lam[1, 2], 0)
  # With a scalar covariate beside the curve: lm on the scores and z.
  dm <- freg_design(sd$y, list(sd$x, sd$z), s = sd$s, predictor = list(pb4, NULL))
  expect_equal(freg_fit(dm, lamphi = 0, lam = 0, ridge = 0)$coef, unname(coef(lm(sd$y ~ Z + sd$z))), tolerance = 1e-9)
  expect_equal(unname(predict(freg_fit(dm, lamphi = 0, lam = 0, ridge = 0), newdata = list(sd$x[, 1:2], sd$z[1:2]))),
               unname(fitted(lm(sd$y ~ Z + sd$z))[1:2]), tolerance = 1e-9)
})

test_that("function-on-scalar regression projects the pointwise least squares on the bases", {
  set.seed(9)
  n <- 20
  tg <- seq(0, 1, length.out = 13)
  z <- cbind(rnorm(n), rnorm(n))
  Y <- outer(sin(2 * pi * tg), rep(1, n)) + outer(tg^2, z[, 1]) + outer(cos(pi * tg), z[, 2]) +
    matrix(rnorm(13 * n, sd = 0.1), 13)
  b <- bspline(c(0, 0.5, 1))
  d <- freg_design(Y, list(z[, 1], z[, 2]), t = tg, intercept = b)
  fit <- freg_fit(d, lamphi = 0, lam = 0, ridge = 0)
  # Unpenalized, with the intercept and response bases equal, the
  # coefficient functions are the W-projections of the per-point fits.
  pointwise <- t(coef(lm(t(Y) ~ z)))
  Th <- eval_basis(b, tg)
  W <- quad_weights(tg)
  proj <- solve(crossprod(Th, W * Th), crossprod(Th, W * pointwise))
  expect_equal(cbind(fit$intercept, fit$B[[1]], fit$B[[2]]), unname(proj), tolerance = 1e-10)
  f <- predict(fit, t = tg)
  expect_equal(f$surfaces[[1]][, 1], drop(Th %*% proj[, 2]), tolerance = 1e-10)
  expect_equal(predict(fit, newdata = list(z[1:2, 1], z[1:2, 2]), t = tg), fitted(fit)[, 1:2],
               tolerance = 1e-10, ignore_attr = TRUE)
  # The constant predictor basis has no roughness in s: only lambda_k1 is weighed.
  sel <- suppressWarnings(freg_select(d))
  expect_identical(unname(sel$lam[, 2]), c(0, 0))
  # Missing values: the response at its own points.
  Ym <- replace(Y, c(3, 40, 77, 150), NA)
  dm <- freg_design(Ym, list(z[, 1], z[, 2]), t = tg, intercept = b)
  expect_false(is.null(dm$points))
  expect_identical(nobs(freg_fit(dm, lamphi = 1e-4, lam = 1e-4, ridge = 0)), sum(!is.na(Ym)))
})

test_that("scalar sides are refused where they have no meaning", {
  sd <- scalar_data()
  expect_error(freg_design(sd$y, sd$x, t = c(0, 1), s = sd$s, predictor = bspline(c(0, 1))),
               "`t` must be NULL for a scalar response")
  expect_error(freg_design(sd$y, sd$x, s = sd$s, intercept = bspline(c(0, 1))),
               "`intercept` must be left out for a scalar response")
  expect_error(freg_design(sd$y, sd$z[-1]), "one value per observation")
})
