# Positive curves from one fit per lambda: the Poisson and Gamma likelihoods,
# the approximate leave-one-out criterion, the Laplace REML, and what a
# failed fit leaves behind.

count_fixture <- function(m = 30, ncurves = 4, seed = 3) {
  set.seed(seed)
  t <- seq(0, 1, length.out = m)
  b <- bspline(seq(0, 1, length.out = 8))
  mu <- exp(outer(1 + sin(2 * pi * t), seq(-0.3, 0.3, length.out = ncurves), "+"))
  list(t = t, mu = mu, y = matrix(rpois(m * ncurves, mu), m),
       yg = mu * exp(matrix(rnorm(m * ncurves, -0.08, 0.4), m)),
       basis = b, phi = eval_basis(b, t), penalty = basis_penalty(b))
}

# mgcv's fit of one curve with the same basis matrix and penalty.
mgcv_fit <- function(y, phi, penalty, family, sp = NULL) {
  X <- matrix(unclass(phi), nrow(phi))
  if (is.null(sp))
    mgcv::gam(y ~ X - 1, paraPen = list(X = list(penalty)), family = family, method = "REML")
  else mgcv::gam(y ~ X - 1, paraPen = list(X = list(penalty, sp = sp)), family = family)
}

test_that("Poisson, quasi-Poisson and Gamma fits, df and REML's lambda are mgcv's on the same basis and penalty", {
  skip_if_not_installed("mgcv")
  fx <- count_fixture()
  set.seed(4)
  od <- rnbinom(nrow(fx$mu), mu = fx$mu[, 1], size = fx$mu[, 1] / 1.5)
  cases <- list(poisson = list(y = fx$y[, 1], family = stats::poisson()),
                quasipoisson = list(y = od, family = stats::quasipoisson()),
                gamma = list(y = fx$yg[, 1], family = stats::Gamma(link = "log")))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- positive_fit(cs$y, fx$phi, fx$penalty, lambda = 0.02, family = nm)
    g <- mgcv_fit(cs$y, fx$phi, fx$penalty, cs$family, sp = 0.02)
    expect_equal(drop(fit$coef), unname(coef(g)), tolerance = 1e-8, info = nm)
    expect_equal(unname(fit$df), sum(g$edf), tolerance = 1e-6, info = nm)
    expect_equal(drop(fitted(fit)), unname(fitted(g)), tolerance = 1e-8, info = nm)
    expect_equal(deviance(fit), g$deviance, tolerance = 1e-8, info = nm)
    expect_equal(drop(residuals(fit, type = "pearson")), unname(residuals(g, type = "pearson")),
                 tolerance = 1e-6, info = nm)
    if (nm == "poisson") {
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(g)), tolerance = 1e-8)
      expect_identical(sigma(fit), 1)
    } else {
      expect_equal(sigma(fit)^2, sum(residuals(g, type = "pearson")^2) / (length(cs$y) - sum(g$edf)),
                   tolerance = 1e-6)
    }
    r <- mgcv_fit(cs$y, fx$phi, fx$penalty, cs$family)
    s <- positive_search(cs$y, fx$phi, fx$penalty, family = nm, criterion = "reml")
    expect_lt(abs(log(s$lambda / r$sp)), 1e-3)
    expect_identical(s$criterion, "reml")
  }
})

test_that("the approximate leave-one-out criterion is one Newton step from the full fit", {
  fx <- count_fixture(ncurves = 2)
  y <- fx$y[, 1]
  phi <- fx$phi
  R <- fx$penalty
  lambda <- 0.05
  fit <- positive_fit(y, phi, R, lambda = lambda, family = "poisson")
  cf <- drop(fit$coef)
  mu <- drop(exp(phi %*% cf))
  H <- crossprod(phi * sqrt(mu)) + lambda * R
  # Brute force: for each point, the Newton step of the objective without
  # it, from the full fit, by a dense solve.
  eta <- vapply(seq_along(y), function(i) {
    Hi <- H - mu[i] * tcrossprod(phi[i, ])
    drop(phi[i, ] %*% (cf + solve(Hi, (mu[i] - y[i]) * phi[i, ])))
  }, 0)
  dev <- 2 * (ifelse(y > 0, y * log(y / exp(eta)), 0) - (y - exp(eta)))
  a <- positive_cv(y, phi, R, lambda = lambda, family = "poisson", loo = "approx")
  expect_equal(a$cv, mean(dev), tolerance = 1e-10)
  expect_identical(a$guarded, 0L)
  # The exact left-out fits (loo = "refit") by a general optimizer.
  exact <- vapply(seq_along(y), function(i) {
    Q <- function(c) sum(exp(phi[-i, ] %*% c) - y[-i] * (phi[-i, ] %*% c)) + lambda / 2 * sum(c * (R %*% c))
    o <- stats::optim(cf, Q, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
    drop(phi[i, ] %*% o$par)
  }, 0)
  dev_exact <- 2 * (ifelse(y > 0, y * log(y / exp(exact)), 0) - (y - exp(exact)))
  r <- positive_cv(y, phi, R, lambda = lambda, family = "poisson", loo = "refit")
  expect_equal(r$cv, mean(dev_exact), tolerance = 1e-6)
  expect_identical(r$guarded, length(y))
  expect_lt(abs(a$cv / r$cv - 1), 0.02)
})

test_that("on a table of data sets the approximate criterion chooses the refit criterion's lambda", {
  fx <- positive_fixture(m = 25, ncurves = 6)
  cx <- count_fixture(ncurves = 6)
  sets <- list(smooth = list(y = fx$y, phi = fx$phi, R = fx$penalty, family = "gaussian"),
               counts = list(y = cx$y, phi = cx$phi, R = cx$penalty, family = "poisson"),
               lognormal = list(y = cx$yg, phi = cx$phi, R = cx$penalty, family = "gamma"))
  for (nm in names(sets)) {
    s <- sets[[nm]]
    a <- suppressWarnings(positive_search(s$y, s$phi, s$R, family = s$family, loo = "approx"))
    r <- suppressWarnings(positive_search(s$y, s$phi, s$R, family = s$family, loo = "refit"))
    both <- suppressWarnings(positive_cv(s$y, s$phi, s$R, lambda = c(r$lambda, a$lambda),
                                         family = s$family, loo = "refit"))
    close <- abs(a$lambda - r$lambda) <= 1e-3 * r$lambda
    expect_true(close || abs(both$cv[2] / both$cv[1] - 1) < 0.005, info = nm)
    expect_true(is.data.frame(a$guard) && all(a$guard$guarded >= 0L), info = nm)
  }
})

test_that("the Laplace REML is its closed form over curves, with the scale profiled", {
  fx <- positive_fixture(m = 20, ncurves = 3)
  lambda <- c(1e-3, 1e-2)
  cv <- positive_cv(fx$y, fx$phi, fx$penalty, lambda = lambda, criterion = "reml")
  R <- fx$penalty
  k <- ncol(R)
  M <- k - qr(R)$rank
  v <- vapply(lambda, function(l) {
    f <- positive_fit(fx$y, fx$phi, R, lambda = l)
    S <- sum(residuals(f)^2) + l * sum(f$coef * (R %*% f$coef))
    logdet <- sum(vapply(seq_len(ncol(fx$y)), function(j) {
      mu <- drop(exp(fx$phi %*% f$coef[, j]))
      b <- mu * (2 * mu - fx$y[, j])
      determinant(crossprod(fx$phi * b, fx$phi) + l * R)$modulus
    }, 0))
    left <- length(fx$y) - ncol(fx$y) * M
    left / 2 * (log(S / left) + 1) + logdet / 2 - ncol(fx$y) * (k - M) / 2 * log(l)
  }, 0)
  expect_equal(cv$cv, v, tolerance = 1e-8)
})

test_that("data the likelihood does not have are refused by name", {
  fx <- count_fixture(ncurves = 2)
  y <- fx$y
  frac <- y
  frac[3, 2] <- 2.5
  neg <- y
  neg[4, 1] <- -1
  zero <- y
  zero[, 2] <- 0
  pos <- fx$yg
  pos[5, 1] <- 0
  cases <- list(list(frac, "poisson", "2.5 at point 3 in curve 2"),
                list(neg, "poisson", "-1 at point 4 in curve 1"),
                list(zero, "poisson", "curve 2, all zero"),
                list(pos, "gamma", "values > 0"))
  for (cs in cases) {
    expect_error(positive_fit(cs[[1]], fx$phi, fx$penalty, lambda = 0.1, family = cs[[2]]),
                 cs[[3]], fixed = TRUE)
    expect_error(positive_search(cs[[1]], fx$phi, fx$penalty, family = cs[[2]]), cs[[3]], fixed = TRUE)
  }
  expect_error(positive_fit(y, fx$phi, fx$penalty, lambda = 0.1, family = "binomial"), "family")
  f <- positive_fit(y, fx$phi, fx$penalty, lambda = 0.1, family = "poisson")
  expect_output(print(f), "Poisson likelihood")
  expect_error(predict(f, c(0.2, 0.5), interval = "prediction"), "interval")
  # Overdispersed counts are fitted, finite, and named by their dispersion.
  set.seed(9)
  od <- matrix(rnbinom(length(y), mu = fx$mu, size = 1), nrow(y))
  od[, colSums(od) == 0] <- 1
  expect_warning(s <- positive_search(od, fx$phi, fx$penalty, family = "poisson"),
                 "vary more than Poisson counts")
  expect_true(all(is.finite(s$fitted)))
})

test_that("bad values are fitted or refused by name in every family", {
  fx <- count_fixture(ncurves = 2)
  y <- fx$y + 1
  zeros <- fx$y
  zeros[1:8, 1] <- 0
  allzero <- y
  allzero[, 2] <- 0
  huge <- y
  huge[5, 1] <- 1e300
  spike <- y
  spike[5:6, 1] <- c(1e6, 2e6)
  w <- rep(1, nrow(y))
  families <- c("gaussian", "poisson", "quasipoisson", "gamma")
  # Per case and family: NA (fitted, finite) or the error's words.
  cases <- list(
    list("zero counts", zeros, c(NA, NA, NA, "values > 0 for family = \"gamma\"")),
    list("an all-zero curve", allzero,
         c("curve 2 with mean 0", "curve 2, all zero", "curve 2, all zero", "got 0 in curve 2")),
    list("a huge value", huge, rep("rescale `y`", 4)),
    list("a few large values", spike, rep(NA, 4)),
    list("weights", y, c("positive-curve objective", "family = \"poisson\" is fitted without prior weights",
                         "family = \"quasipoisson\" is fitted", "family = \"gamma\" is fitted")))
  for (cs in cases) for (f in seq_along(families)) {
    info <- sprintf("%s, %s", cs[[1]], families[f])
    run <- function() suppressWarnings(positive_search(cs[[2]], fx$phi, fx$penalty, family = families[f],
                                                       weights = if (cs[[1]] == "weights") w))
    fit <- function() suppressWarnings(positive_fit(cs[[2]], fx$phi, fx$penalty, lambda = 0.1,
                                                    family = families[f],
                                                    weights = if (cs[[1]] == "weights") w))
    if (is.na(cs[[3]][f])) {
      expect_true(all(is.finite(run()$fitted)), info = info)
      expect_true(all(is.finite(fit()$fitted)), info = info)
    } else {
      expect_error(run(), cs[[3]][f], fixed = TRUE, info = info)
      if (cs[[1]] != "a huge value" || families[f] != "gaussian")
        expect_error(fit(), cs[[3]][f], fixed = TRUE, info = info)
    }
  }
  # Non-integers are counts under "quasipoisson" only.
  frac <- y + 0.5
  expect_error(positive_fit(frac, fx$phi, fx$penalty, lambda = 0.1, family = "poisson"),
               "whole numbers")
  expect_true(all(is.finite(positive_fit(frac, fx$phi, fx$penalty, lambda = 0.1,
                                         family = "quasipoisson")$fitted)))
})

test_that("overdispersed counts: the Poisson fit warns with Pearson's figure, the quasi-Poisson bands are scaled by it", {
  fx <- count_fixture(ncurves = 1)
  set.seed(2)
  od <- matrix(rnbinom(nrow(fx$mu), mu = fx$mu, size = fx$mu / 2), ncol = 1)
  w <- tryCatch(positive_fit(od, fx$phi, fx$penalty, lambda = 0.02, family = "poisson"),
                warning = function(w) conditionMessage(w))
  pf <- suppressWarnings(positive_fit(od, fx$phi, fx$penalty, lambda = 0.02, family = "poisson"))
  mu <- drop(pf$fitted)
  nu <- length(od) - sum(pf$df)
  disp <- sum((od - mu)^2 / mu) / nu
  expect_gt(disp, 1.5)
  expect_equal(pf$dispersion, disp, tolerance = 1e-12)
  expect_match(w, sprintf("dispersion is %s", format(disp, digits = 3)), fixed = TRUE)
  # Poisson counts do not warn.
  expect_warning(positive_fit(fx$y, fx$phi, fx$penalty, lambda = 0.02, family = "poisson"), NA)
  # The same fit; the log-scale band widened by sqrt(dispersion), with t quantiles.
  qf <- expect_warning(positive_fit(od, fx$phi, fx$penalty, lambda = 0.02, family = "quasipoisson"), NA)
  expect_identical(qf$coef, pf$coef)
  half <- function(f) drop(log(predict(f, interval = "confidence")$upper / f$fitted))
  expect_equal(half(qf), half(pf) * sqrt(disp) * qt(0.975, nu) / qnorm(0.975), tolerance = 1e-10)
  expect_equal(sigma(qf), sqrt(disp))
  expect_error(logLik(qf), "quasi-likelihood only")
  # Coverage: 40 negative binomial curves (dispersion 2.5) about one truth.
  set.seed(2)
  mu <- fx$mu[, 1]
  nb <- matrix(rnbinom(length(mu) * 40, mu = mu, size = mu / 1.5), length(mu))
  covered <- vapply(c("poisson", "quasipoisson"), function(f) {
    b <- predict(suppressWarnings(positive_search(nb, fx$phi, fx$penalty, family = f)),
                 interval = "confidence")
    mean(b$lower <= mu & mu <= b$upper)
  }, 0)
  expect_lt(covered[["poisson"]], 0.9)
  expect_gt(covered[["quasipoisson"]], 0.93)
})

test_that("the default criterion is leave-one-out for least squares and REML for a likelihood, unless asked", {
  fx <- count_fixture(ncurves = 2)
  y <- fx$yg
  # Least squares: leave-one-out, the approximate path unless `loo` says otherwise.
  expect_identical(positive_search(y, fx$phi, fx$penalty)$criterion, "loo")
  # A likelihood family: REML, at its minimum against the values beside it.
  reml <- positive_search(fx$y, fx$phi, fx$penalty, family = "poisson", criterion = "reml")
  pd <- positive_search(fx$y, fx$phi, fx$penalty, family = "poisson")
  expect_identical(pd$criterion, "reml")
  expect_identical(pd$lambda, reml$lambda)
  s <- positive_search(y, fx$phi, fx$penalty, criterion = "reml")
  around <- positive_cv(y, fx$phi, fx$penalty, s$lambda * c(1, 0.97, 1.03), criterion = "reml")$cv
  expect_lte(around[1], min(around[-1]))
  for (path in c("approx", "refit")) {
    l <- positive_search(fx$y, fx$phi, fx$penalty, family = "poisson", loo = path)
    expect_identical(l$criterion, "loo", info = path)
    expect_identical(l$lambda, positive_search(fx$y, fx$phi, fx$penalty, family = "poisson",
                                               criterion = "loo", loo = path)$lambda, info = path)
  }
  expect_identical(positive_search(fx$y, fx$phi, fx$penalty, family = "poisson", leftout = 3:20)$lambda,
                   positive_search(fx$y, fx$phi, fx$penalty, family = "poisson", leftout = 3:20,
                                   criterion = "loo")$lambda)
  expect_error(positive_search(y, fx$phi, fx$penalty, leftout = 3, criterion = "reml"),
               "`leftout` must be NULL for criterion = \"reml\"")
  # A curve of one point does not determine the linear part of its fit: it
  # stays out of REML, which is then the other curves' alone.
  one <- cbind(y, NA)
  one[10, 3] <- y[10, 1]
  w <- warnings_of(positive_search(one, fx$phi, fx$penalty, criterion = "reml"))
  expect_match(w$warnings, "curve \"3\" has fewer than 2 points", all = FALSE, fixed = TRUE)
  s1 <- w$value
  expect_equal(s1$lambda, s$lambda, tolerance = 1e-6)
  expect_true(all(is.finite(s1$coef)))
})

test_that("Poisson and Gamma bands cover mgcv's on the same model", {
  skip_if_not_installed("mgcv")
  fx <- count_fixture()
  f <- positive_fit(fx$y[, 2], fx$phi, fx$penalty, lambda = 0.02, family = "poisson")
  g <- mgcv_fit(fx$y[, 2], fx$phi, fx$penalty, stats::poisson(), sp = 0.02)
  p <- predict(f, se.fit = TRUE)
  X <- matrix(unclass(fx$phi), nrow(fx$phi))
  se_eta <- sqrt(rowSums((X %*% g$Vp) * X))
  # The band is exp of the log-scale band, whose half width is z se_eta.
  b <- predict(f, interval = "confidence")
  expect_equal(drop(log(b$upper / b$fit)), qnorm(0.975) * se_eta, tolerance = 1e-3)
  fg <- positive_fit(fx$yg[, 2], fx$phi, fx$penalty, lambda = 0.02, family = "gamma")
  expect_true(all(is.finite(unlist(predict(fg, interval = "confidence")[c("lower", "upper")]))))
})

test_that("a curve whose final fit fails has NA values, is named and is refitted at a nearby lambda", {
  fx <- positive_fixture(m = 20, ncurves = 3)
  cx <- count_fixture(ncurves = 3)
  for (family in c("gaussian", "poisson")) {
    y <- if (family == "gaussian") fx$y else cx$y
    phi <- if (family == "gaussian") fx$phi else cx$phi
    R <- if (family == "gaussian") fx$penalty else cx$penalty
    d <- kalvorn:::.positive_data(y, phi, R, NULL, NULL, NULL)
    d$family <- family
    d$control <- positive_control()
    r <- kalvorn:::.positive_fit_groups(d, 1e-3, d$control)
    good <- r$coef[, 2]
    r$status[2] <- 1L
    r$coef[, 2] <- NA_real_
    out <- kalvorn:::.positive_refit_failed(d, r, 1e-3)
    expect_identical(out$refitted$curve, "2")
    if (family == "gaussian") {
      # The package's iteration at the same lambda: the library's minimum.
      expect_identical(out$refitted$lambda, 1e-3)
      expect_equal(out$coef[, 2], good, tolerance = 1e-6)
    } else {
      # The package's fit is the one that failed: the nearest lambda.
      expect_equal(out$refitted$lambda, 1e-3 * 10^0.01)
      expect_equal(out$coef[, 2], positive_fit(y[, 2], phi, R, lambda = 1e-3 * 10^0.01,
                                               family = family)$coef[, 1])
      expect_identical(out$refitted$how, "the nearest lambda at which it converged")
    }
  }
  # A fit that fails keeps NA, never its iterate, and says so.
  f <- suppressWarnings(positive_fit(fx$y, fx$phi, fx$penalty, lambda = 1e-3,
                                     control = positive_control(maxit = 0, tol = 0)))
  expect_true(all(is.na(f$coef)) && all(is.na(f$fitted)))
  expect_true(all(is.finite(f$iterate)))
})

test_that("a failed full fit makes its value NA and named, not a jump", {
  fx <- count_fixture(ncurves = 3)
  expect_warning(cv <- positive_cv(fx$y, fx$phi, fx$penalty, lambda = c(1e-2, 1e-1), family = "poisson",
                                   control = positive_control(maxit = 0, tol = 0)),
                 "the criterion is NA there")
  expect_true(all(is.na(cv$cv)))
  expect_identical(cv$unfitted[[1]], c("1", "2", "3"))
})

test_that("the criterion's plot keeps its valley and marks the values it clips", {
  fx <- positive_fixture(m = 20, ncurves = 3)
  cv <- positive_cv(fx$y, fx$phi, fx$penalty, lambda = 10^seq(-4, 0, by = 0.5))
  cv$cv[1] <- 1e97 * min(cv$cv)
  pts <- drawn(plot(cv), "points")
  marked <- Filter(function(p) isTRUE(all.equal(p$y, 1e3 * min(cv$cv))), pts)
  expect_length(marked, 1L)
  s <- positive_search(fx$y, fx$phi, fx$penalty, criterion = "reml")
  expect_output(print(s), "curves behind the grid's values: 3 at every value")
  expect_output(print(s), "REML by the Laplace approximation")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(s))
})

test_that("where the library's Newton fit meets a singular system, the package's iteration finds the minimum", {
  wide <- reshape(ChickWeight[, c("Chick", "Time", "weight")], direction = "wide",
                  idvar = "Chick", timevar = "Time")
  weight <- t(as.matrix(wide[, -1]))
  weight <- weight[, colSums(is.na(weight)) == 0]
  days <- sort(unique(ChickWeight$Time))
  bc <- bspline(c(0, 4, 8, 12, 16, 21))
  phi <- eval_basis(bc, days)[-7, ]
  R <- basis_penalty(bc)
  y <- weight[-7, 7]
  lambda <- 10^3.25
  lib <- suppressWarnings(positive_fit(y, phi, R, lambda))
  expect_identical(lib$status, 1L)
  d <- kalvorn:::.positive_data(y, phi, R, NULL, NULL, NULL)
  u <- kalvorn:::.positive_update(d$groups, d, lambda, positive_control(), "gaussian", coef = TRUE)[[1]]
  expect_identical(c(u$status, u$rescued), c(0L, 1L))
  # A minimum: the gradient vanishes and the exact Hessian is positive definite.
  cf <- drop(u$coef)
  expect_lt(max(abs(ref_grad(y, phi, cf, R, lambda))), 1e-6 * max(abs(ref_grad(y, phi, 0 * cf, R, lambda))))
  expect_gt(min(eigen(ref_hess(y, phi, cf, R, lambda))$values), 0)
  # The search's final fit refits such a curve at its lambda this way.
  r <- list(coef = matrix(NA_real_, ncol(phi), 1), status = 1L, df = NA_real_)
  d$family <- "gaussian"
  d$control <- positive_control()
  out <- kalvorn:::.positive_refit_failed(d, r, lambda)
  expect_equal(out$coef[, 1], cf)
  expect_identical(out$refitted$how, "the package's Newton iteration at lambda")
})

test_that("a search's bands add the uncertainty of its lambda, from finite differences of the fit, its posterior and REML", {
  fx <- count_fixture(ncurves = 2)
  set.seed(5)
  ys <- list(gaussian = fx$mu + matrix(rnorm(length(fx$mu), sd = 0.6), nrow(fx$mu)),
             poisson = fx$y,
             quasipoisson = matrix(rnbinom(length(fx$mu), mu = fx$mu, size = fx$mu / 1.5), nrow(fx$mu)),
             gamma = fx$yg)
  for (nm in names(ys)) {
    y <- ys[[nm]]
    s <- positive_search(y, fx$phi, fx$penalty, family = nm)
    lam <- s$lambda
    # J = dc / dlog(lambda) by central differences of the fits; V_rho the
    # inverse of the second difference of the Laplace REML criterion.
    h <- 1e-3
    coef_at <- function(r) positive_fit(y, fx$phi, fx$penalty, lambda = lam * exp(r), family = nm)$coef
    J <- (coef_at(h) - coef_at(-h)) / (2 * h)
    hr <- 0.01
    v <- vapply(c(-hr, 0, hr), function(r)
      positive_cv(y, fx$phi, fx$penalty, lambda = lam * exp(r), family = nm, criterion = "reml")$cv, 0)
    V_rho <- hr^2 / (v[1L] - 2 * v[2L] + v[3L])
    expect_gt(V_rho, 0)
    fixed <- positive_fit(y, fx$phi, fx$penalty, lambda = lam, family = nm)
    V0 <- vcov(fixed)
    # vcov() is the posterior at the chosen lambda, the fit's own.
    expect_equal(vcov(s), V0, tolerance = 1e-10, info = nm)
    # The posterior's own change with rho, at the scale estimated at the
    # chosen lambda: dC of its Cholesky factor by central differences.
    scale <- function(f) if (nm == "poisson") 1 else sigma(f)^2
    chol_at <- function(r) {
      f <- positive_fit(y, fx$phi, fx$penalty, lambda = lam * exp(r), family = nm)
      vcov(f) * scale(fixed) / scale(f)
    }
    Vp <- chol_at(h)
    Vm <- chol_at(-h)
    # The band's standard errors are those of V0 + V_rho (J J' + dC'dC) on
    # the log scale, at points well beyond the basis' dimension; log(upper
    # / fit) is the t (Poisson: normal) quantile times them. A lambda the
    # user gave carries no such share.
    X <- eval_basis(fx$basis, seq(0, 1, length.out = 41))
    b <- predict(s, seq(0, 1, length.out = 41), interval = "confidence")
    b0 <- predict(fixed, seq(0, 1, length.out = 41), interval = "confidence")
    q <- if (nm == "poisson") qnorm(0.975) else qt(0.975, b$df[1L])
    for (j in 1:2) {
      dC <- (chol(Vp[, , j]) - chol(Vm[, , j])) / (2 * h)
      V <- V0[, , j] + V_rho * (tcrossprod(J[, j]) + crossprod(dC))
      se_eta <- sqrt(rowSums((X %*% V) * X))
      expect_equal(log(b$upper[, j] / b$fit[, j]), q * se_eta, tolerance = 1e-4,
                   info = sprintf("%s, curve %d", nm, j))
      expect_equal(log(b0$upper[, j] / b0$fit[, j]), q * sqrt(rowSums((X %*% V0[, , j]) * X)),
                   tolerance = 1e-8, info = sprintf("%s, curve %d", nm, j))
      expect_true(all(b$upper[, j] > b0$upper[, j] & b$lower[, j] < b0$lower[, j]))
    }
  }
})
