# The linear smoother on every input kind, every method against an oracle
# that does not share the package's path: each curve refitted alone from
# its own observed points by the weighted normal equations (solve()), with
# the leverages, degrees of freedom, residual variance, standard errors and
# likelihood written out from them. The input kinds: a complete matrix, a
# matrix with missing values, curves on their own points, a matrix with
# weights (some zero: a zero weight is a missing value), and curves with
# weights.

# Five curves on 14 points of [0, 1]; the kinds hold the same curves.
every_fixture <- function() {
  set.seed(31)
  t <- sort(c(0, 1, runif(12)))
  y <- sapply(1:5, function(j) sin(2 * pi * t + j) + j * t) + matrix(rnorm(70, sd = 0.2), 14)
  colnames(y) <- letters[1:5]
  b <- bspline(seq(0, 1, length.out = 6))
  list(t = t, y = y, basis = b, phi = eval_basis(b, t), penalty = basis_penalty(b, 2))
}
fx <- every_fixture()
na <- fx$y
na[c(2, 9), 2] <- NA
na[c(1, 5, 13), 4] <- NA
w <- matrix(seq(0.5, 2, length.out = 70), 14)
w[c(3, 11), 3] <- 0
own <- lapply(1:5, function(j) {
  keep <- sort(sample.int(14, 9 + j))
  list(time = fx$t[keep], value = fx$y[keep, j])
})
names(own) <- letters[1:5]
own_w <- lapply(own, function(p) seq(0.5, 1.5, length.out = length(p$time)))

# Each kind: the call's data, and per curve its observed points (row
# numbers of fx$t), values and weights, as the oracle reads them.
kinds <- list(
  complete = list(y = fx$y, phi = fx$phi, weights = NULL,
                  obs = lapply(1:5, function(j) list(i = 1:14, y = fx$y[, j], w = rep(1, 14)))),
  missing = list(y = na, phi = fx$phi, weights = NULL,
                 obs = lapply(1:5, function(j) {
                   i <- which(!is.na(na[, j]))
                   list(i = i, y = na[i, j], w = rep(1, length(i)))
                 })),
  own_points = list(y = curves(own), phi = fx$basis, weights = NULL,
                    obs = lapply(own, function(p) list(i = match(p$time, fx$t), y = p$value,
                                                       w = rep(1, length(p$time))))),
  weights = list(y = fx$y, phi = fx$phi, weights = w,
                 obs = lapply(1:5, function(j) {
                   i <- which(w[, j] > 0)
                   list(i = i, y = fx$y[i, j], w = w[i, j])
                 })),
  own_weights = list(y = curves(own), phi = fx$basis, weights = own_w,
                     obs = lapply(1:5, function(j) list(i = match(own[[j]]$time, fx$t),
                                                        y = own[[j]]$value, w = own_w[[j]]))))

# The oracle at one lambda: each curve alone.
oracle <- function(kind, lambda) {
  lapply(kind$obs, function(o) {
    X <- fx$phi[o$i, , drop = FALSE]
    W <- diag(o$w, length(o$w))
    A <- crossprod(X, W %*% X) + length(o$i) * lambda * fx$penalty
    Ainv <- solve(A)
    coef <- drop(Ainv %*% crossprod(X, W %*% o$y))
    r <- o$y - drop(X %*% coef)
    H <- sqrt(W) %*% X %*% Ainv %*% t(X) %*% sqrt(W)
    list(coef = coef, r = r, w = o$w, lev = diag(H), df = sum(diag(H)), Ainv = Ainv)
  })
}

test_that("every method on every input kind agrees with each curve refitted alone", {
  lambda <- 2e-4
  at <- c(0.05, 0.3, 0.62, 0.9)
  Xat <- eval_basis(fx$basis, at)
  for (name in names(kinds)) {
    kind <- kinds[[name]]
    fit <- smooth_fit(kind$y, kind$phi, fx$penalty, lambda, weights = kind$weights)
    o <- oracle(kind, lambda)
    info <- name
    o <- unname(o)
    expect_equal(unname(fit$coef), sapply(o, `[[`, "coef"), tolerance = 1e-10, info = info)
    # Counts, sums of squares and the variance over the observed points.
    n <- sum(lengths(lapply(o, `[[`, "r")))
    dev <- sum(unlist(lapply(o, function(c) c$w * c$r^2)))
    edf <- sum(sapply(o, `[[`, "df"))
    expect_identical(nobs(fit), n, info = info)
    expect_equal(deviance(fit), dev, tolerance = 1e-10, info = info)
    expect_equal(df.residual(fit), n - edf, tolerance = 1e-10, info = info)
    expect_equal(sigma(fit), sqrt(dev / (n - edf)), tolerance = 1e-10, info = info)
    r <- unlist(lapply(o, `[[`, "r"))
    wv <- unlist(lapply(o, `[[`, "w"))
    ll <- logLik(fit)
    expect_equal(as.numeric(ll), sum(dnorm(r, sd = sqrt(dev / n / wv), log = TRUE)),
                 tolerance = 1e-10, info = info)
    expect_equal(attr(ll, "df"), edf + 1, tolerance = 1e-10, info = info)
    expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * (edf + 1), tolerance = 1e-10, info = info)
    expect_equal(BIC(fit), -2 * as.numeric(ll) + log(n) * (edf + 1), tolerance = 1e-10, info = info)
    # Residuals in the data's shape, Pearson residuals scaled by sqrt(w).
    res <- residuals(fit)
    pr <- residuals(fit, type = "pearson")
    for (j in 1:5) {
      rj <- if (inherits(res, "kalvorn_curves")) res$y[[j]] else res[kind$obs[[j]]$i, j]
      pj <- if (inherits(pr, "kalvorn_curves")) pr$y[[j]] else pr[kind$obs[[j]]$i, j]
      keep <- if (inherits(res, "kalvorn_curves")) kind$obs[[j]]$w > 0 else TRUE
      expect_equal(unname(rj[keep]), o[[j]]$r, tolerance = 1e-10, info = info)
      expect_equal(unname(pj[keep]), sqrt(o[[j]]$w) * o[[j]]$r, tolerance = 1e-10, info = info)
    }
    # Leverages at the observed points, summing to the degrees of freedom.
    h <- hatvalues(fit)
    for (j in 1:5) {
      hj <- if (inherits(h, "kalvorn_curves")) h$y[[j]] else h[kind$obs[[j]]$i, j]
      keep <- if (inherits(h, "kalvorn_curves")) kind$obs[[j]]$w > 0 else TRUE
      expect_equal(unname(hj[keep]), o[[j]]$lev, tolerance = 1e-10, info = info)
    }
    # Covariances, standard errors and bands at new points, from the
    # pooled variance.
    s2 <- dev / (n - edf)
    V <- vcov(fit)
    for (j in 1:5) expect_equal(V[, , j], s2 * o[[j]]$Ainv, tolerance = 1e-8, info = info)
    p <- predict(fit, at, interval = "confidence")
    se <- sapply(o, function(c) sqrt(diag(Xat %*% c$Ainv %*% t(Xat)) * s2))
    expect_equal(unname(p$se.fit), se, tolerance = 1e-8, info = info)
    expect_equal(unname(p$fit), Xat %*% sapply(o, `[[`, "coef"), tolerance = 1e-10, info = info)
    expect_equal(unname(p$upper - p$fit), qt(0.975, n - edf) * se, tolerance = 1e-8, info = info)
    pi <- predict(fit, at, interval = "prediction")
    expect_equal(unname(pi$upper - pi$fit), qt(0.975, n - edf) * sqrt(se^2 + s2),
                 tolerance = 1e-8, info = info)
    d1 <- predict(fit, at, deriv = 1, se.fit = TRUE)
    X1 <- eval_basis(fx$basis, at, deriv = 1)
    expect_equal(unname(d1$se.fit[, 2]), sqrt(diag(X1 %*% o[[2]]$Ainv %*% t(X1)) * s2),
                 tolerance = 1e-8, info = info)
    sim <- predict(fit, at, interval = "confidence", type = "simultaneous", nsim = 2000, seed = 1)
    expect_true(all(sim$crit >= qt(0.975, n - edf) - 1e-8), info = info)
    # At the data: the band's centre is the fit, for each curve's points.
    b0 <- predict(fit, se.fit = TRUE)
    f0 <- if (inherits(b0$fit, "kalvorn_curves")) b0$fit$y[[3]] else b0$fit[, 3]
    expect_equal(unname(f0), unname(if (inherits(b0$fit, "kalvorn_curves")) fitted(fit)$y[[3]] else
      fitted(fit)[, 3]), tolerance = 1e-10, info = info)
    # confint and as.data.frame: one row per curve and point, with the band.
    ci <- confint(fit, at = at)
    expect_identical(nrow(ci), 5L * length(at), info = info)
    expect_equal(ci[[4]], as.vector(p$lower), tolerance = 1e-10, info = info)
    df0 <- as.data.frame(fit)
    expect_true(all(df0$lower <= df0$fit & df0$fit <= df0$upper, na.rm = TRUE), info = info)
    # update() at another lambda is the fit at that lambda.
    expect_equal(update(fit, lambda = 1e-2)$coef,
                 smooth_fit(kind$y, kind$phi, fx$penalty, 1e-2, weights = kind$weights)$coef,
                 info = info)
    # The plots draw, the fit with its band, and residuals against the fit.
    pdf(NULL)
    expect_silent(plot(fit, curves = 1:2))
    expect_silent(plot(fitted(fit), residuals(fit)))
    dev.off()
  }
})

test_that("the update path on every input kind agrees with the library's refits", {
  lambda <- c(1e-6, 1e-4, 1e-2)
  for (name in names(kinds)) {
    kind <- kinds[[name]]
    cv <- function(path) smooth_cv(kind$y, kind$phi, fx$penalty, lambda, weights = kind$weights,
                                   loo = path)$cv
    u <- cv("update")
    expect_lt(max(abs(u / cv("refit") - 1)), 1e-10, label = name)
    # Each curve's own criterion, from its observed points alone: the sum.
    alone <- sapply(lambda, function(l) sum(vapply(kind$obs, function(o) {
      X <- sqrt(o$w) * fx$phi[o$i, , drop = FALSE]
      smooth_cv(sqrt(o$w) * o$y, X, fx$penalty, l, loo = "refit")$cv
    }, 0)))
    expect_lt(max(abs(u / alone - 1)), 1e-10, label = name)
    # The search's choice lies within its tolerance of the refits' choice.
    su <- smooth_search(kind$y, kind$phi, fx$penalty, weights = kind$weights,
                        search = search_control(tol = 1e-6))
    sr <- smooth_search(kind$y, kind$phi, fx$penalty, weights = kind$weights,
                        search = search_control(tol = 1e-6), loo = "refit")
    expect_equal(su$lambda, sr$lambda, tolerance = 1e-4, label = name)
  }
})

test_that("lambda per curve on every input kind is each curve's own search", {
  for (name in names(kinds)) {
    kind <- kinds[[name]]
    s <- smooth_search(kind$y, kind$phi, fx$penalty, weights = kind$weights, pooled = FALSE,
                       search = search_control(tol = 1e-7))
    for (j in 1:5) {
      o <- kind$obs[[j]]
      X <- sqrt(o$w) * fx$phi[o$i, , drop = FALSE]
      one <- smooth_search(sqrt(o$w) * o$y, X, fx$penalty, search = search_control(tol = 1e-7))
      expect_equal(unname(s$lambda[j]), one$lambda, tolerance = 1e-4, label = sprintf("%s, curve %d", name, j))
      expect_equal(unname(s$coef[, j]), unname(drop(one$coef)), tolerance = 1e-6,
                   label = sprintf("%s, curve %d", name, j))
    }
    # Every method works on the per-curve fit too.
    expect_true(all(is.finite(predict(s, c(0.2, 0.7), se.fit = TRUE)$se.fit)), label = name)
    expect_identical(nobs(s), sum(vapply(kind$obs, function(o) sum(o$w > 0), 0L)), label = name)
  }
})

test_that("a curve with no observed point is named and left out; nothing observed is refused", {
  y <- fx$y
  y[, 3] <- NA
  expect_warning(f <- smooth_fit(y, fx$phi, fx$penalty, 1e-3), "no fit .* curve \"c\"")
  expect_true(all(is.na(f$coef[, 3])))
  expect_identical(nobs(f), 4L * 14L)
  expect_error(smooth_fit(y * NA, fx$phi, fx$penalty, 1e-3), "`y` must be at least one observed value")
  w0 <- matrix(1, 14, 5)
  w0[, 2] <- 0
  expect_error(smooth_fit(fx$y, fx$phi, fx$penalty, 1e-3, weights = w0), "`weights` must be weights that are not all zero")
  # A long data frame as y, and a missing penalty, say where to go.
  long <- data.frame(id = rep(1:2, each = 3), t = rep(1:3, 2), y = rnorm(6))
  expect_error(smooth_fit(long, fx$phi, fx$penalty, 1e-3), "curves\\(data, value ~ time \\| id\\)")
  expect_error(smooth_fit(fx$y, fx$phi, lambda = 1e-3), "`penalty` must be given: .*basis_penalty")
})

test_that("plots of per-curve fits and wide criteria read: one title, the fit's arguments sent to the fit", {
  s <- smooth_search(kinds$own_points$y, fx$basis, fx$penalty, pooled = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(s, curves = 1:2), "`curves` must be given with which = \"fit\"")
  expect_silent(plot(s, which = "fit", curves = 1:2))
  expect_match(kalvorn:::.drawn_lambda(s$lambda, 1:2), "^from .* to .* over the curves")
  # A criterion spanning orders of magnitude is drawn on a log axis too.
  expect_identical(kalvorn:::.criterion_log(NULL, "linear smoother", NULL, c(1, 2, 1e5)), "xy")
  expect_identical(kalvorn:::.criterion_log(NULL, "linear smoother", NULL, c(1, 2, 3)), "x")
})
