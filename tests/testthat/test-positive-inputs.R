# The positive-curve family on every input kind: a complete matrix, a matrix
# with NA, curves on their own points, a curve of its own. Each kind is
# fitted at one lambda and every result is checked against an oracle that
# does not share the grouped path: each group of curves that share their
# points refitted alone as a complete matrix, and the Gauss-Newton
# posterior written out with solve() (sigma2 pooled over the observed points
# of all curves, df the trace J G^-1 J', G = J'J + lambda R).

input_kinds <- function() {
  px <- positive_fixture(m = 16, ncurves = 3, seed = 4)
  y <- px$y
  colnames(y) <- c("a", "b", "c")
  holes <- y
  holes[c(3, 9), "a"] <- NA
  holes[5, "b"] <- NA
  set.seed(11)
  own <- lapply(c(a = 14, b = 11, c = 9), function(m) {
    t <- sort(runif(m))
    list(t, exp(0.5 + sin(pi * t)) * exp(rnorm(m, sd = 0.08)))
  })
  list(px = px, kinds = list(
    complete = list(y = y, phi = px$phi),
    holes = list(y = holes, phi = px$phi),
    own = list(y = curves(own), phi = px$basis),
    alone = list(y = curves(own["b"]), phi = px$basis)))
}

# Each curve's points, values and basis rows, as the oracle sees them.
observed_curves <- function(kind, px) {
  if (inherits(kind$y, "kalvorn_curves"))
    return(lapply(seq_along(kind$y$t), function(j) list(
      t = kind$y$t[[j]], y = kind$y$y[[j]], phi = eval_basis(px$basis, kind$y$t[[j]]))))
  lapply(seq_len(ncol(kind$y)), function(j) {
    ok <- !is.na(kind$y[, j])
    list(t = px$t[ok], y = kind$y[ok, j], phi = px$phi[ok, , drop = FALSE])
  })
}

# The posterior of every curve written out: coefficients from the curve
# refitted alone, G = J'J + lambda R, df = tr(G^-1 J'J), the pooled sigma2.
oracle_posterior <- function(obs, px, lambda) {
  per <- lambda_fits <- lapply(obs, function(o) {
    cf <- drop(positive_fit(o$y, o$phi, px$penalty, lambda)$coef)
    mu <- drop(exp(o$phi %*% cf))
    J <- mu * o$phi
    G <- crossprod(J) + lambda * px$penalty
    list(coef = cf, Ginv = solve(G), df = sum(diag(solve(G, crossprod(J)))),
         rss = sum((o$y - mu)^2), m = length(o$y), mu = mu, J = J)
  })
  df_resid <- sum(vapply(per, function(p) p$m - p$df, 0))
  sigma2 <- sum(vapply(per, `[[`, 0, "rss")) / df_resid
  list(per = per, sigma2 = sigma2, df_resid = df_resid)
}

test_that("every input kind fits each group as the library fits it alone, and predicts with the posterior written out", {
  ik <- input_kinds()
  px <- ik$px
  lambda <- 2e-3
  x_new <- c(0.1, 0.45, 0.8)
  B <- eval_basis(px$basis, x_new)
  B1 <- eval_basis(px$basis, x_new, deriv = 1)
  for (kind_name in names(ik$kinds)) {
    kind <- ik$kinds[[kind_name]]
    fit <- positive_fit(kind$y, kind$phi, px$penalty, lambda)
    obs <- observed_curves(kind, px)
    o <- oracle_posterior(obs, px, lambda)
    N <- length(obs)
    expect_s3_class(fit, "kalvorn_positive")
    # Coefficients and degrees of freedom: each curve as its own fit.
    for (j in seq_len(N)) {
      expect_equal(unname(fit$coef[, j]), o$per[[j]]$coef, tolerance = 1e-12, info = kind_name)
      expect_equal(unname(fit$df[j]), o$per[[j]]$df, tolerance = 1e-9, info = kind_name)
    }
    # Values and derivatives on new points.
    expect_equal(unname(predict(fit, x_new)), exp(B %*% sapply(o$per, `[[`, "coef")),
                 tolerance = 1e-12, info = kind_name)
    # Standard errors, pointwise bands and prediction intervals.
    p <- predict(fit, x_new, interval = "confidence")
    tq <- qt(0.975, o$df_resid)
    for (j in seq_len(N)) {
      eta <- drop(B %*% o$per[[j]]$coef)
      se_eta <- sqrt(rowSums((B %*% (o$sigma2 * o$per[[j]]$Ginv)) * B))
      expect_equal(p$se.fit[, j], exp(eta) * se_eta, tolerance = 1e-8, info = kind_name)
      expect_equal(p$lower[, j], exp(eta - tq * se_eta), tolerance = 1e-8, info = kind_name)
      expect_equal(p$upper[, j], exp(eta + tq * se_eta), tolerance = 1e-8, info = kind_name)
    }
    expect_equal(unname(p$df), rep(o$df_resid, N), tolerance = 1e-9, info = kind_name)
    expect_equal(unname(p$residual.scale), rep(sqrt(o$sigma2), N), tolerance = 1e-9, info = kind_name)
    pi <- predict(fit, x_new, interval = "prediction")
    expect_equal(pi$se.fit, sqrt(p$se.fit^2 + o$sigma2), tolerance = 1e-9, info = kind_name)
    # The derivative's standard error: the gradient of f'(x) = eta'(x) exp(eta(x))
    # in the coefficients, by central differences, through the covariance.
    d1 <- predict(fit, x_new, deriv = 1, se.fit = TRUE)
    j <- N
    cf <- o$per[[j]]$coef
    fprime <- function(c) drop(B1 %*% c) * exp(drop(B %*% c))
    grad <- sapply(seq_along(cf), function(i) {
      h <- 1e-6 * max(1, abs(cf[i]))
      e <- replace(numeric(length(cf)), i, h)
      (fprime(cf + e) - fprime(cf - e)) / (2 * h)
    })
    expect_equal(d1$se.fit[, j], sqrt(rowSums((grad %*% (o$sigma2 * o$per[[j]]$Ginv)) * grad)),
                 tolerance = 1e-6, info = kind_name)
    expect_equal(d1$fit[, j], fprime(cf), tolerance = 1e-10, info = kind_name)
    # A simultaneous band is wider than the pointwise one, and reproducible.
    s1 <- predict(fit, x_new, interval = "confidence", type = "simultaneous", nsim = 2000, seed = 3)
    s2 <- predict(fit, x_new, interval = "confidence", type = "simultaneous", nsim = 2000, seed = 3)
    expect_identical(s1, s2)
    expect_true(all(s1$crit > tq), info = kind_name)
    expect_true(all(s1$lower <= p$lower & s1$upper >= p$upper), info = kind_name)
    # The covariance of the coefficients, curve by curve.
    V <- vcov(fit)
    if (N == 1L) V <- array(V, c(dim(V), 1L))
    for (j in seq_len(N))
      expect_equal(unname(V[, , j]), o$sigma2 * o$per[[j]]$Ginv, tolerance = 1e-8, info = kind_name)
    # At the data: the band at each curve's own points, in the shape of the fit.
    at <- predict(fit, se.fit = TRUE)
    j <- 1L
    se_at <- o$per[[j]]$mu * sqrt(rowSums((obs[[j]]$phi %*% (o$sigma2 * o$per[[j]]$Ginv)) * obs[[j]]$phi))
    if (inherits(kind$y, "kalvorn_curves")) {
      expect_s3_class(at$se.fit, "kalvorn_curves")
      expect_equal(at$se.fit$y[[j]], se_at, tolerance = 1e-8, info = kind_name)
      expect_equal(at$fit$y[[j]], fit$fitted$y[[j]], tolerance = 1e-12, info = kind_name)
    } else {
      rows <- match(obs[[j]]$t, px$t)
      expect_equal(at$se.fit[rows, j], se_at, tolerance = 1e-8, info = kind_name)
    }
    # update() refits at another lambda.
    expect_equal(update(fit, lambda = 4e-3)$coef, positive_fit(kind$y, kind$phi, px$penalty, 4e-3)$coef,
                 info = kind_name)
  }
})

test_that("the model methods count only the observed points on every input kind", {
  ik <- input_kinds()
  px <- ik$px
  lambda <- 2e-3
  for (kind_name in names(ik$kinds)) {
    kind <- ik$kinds[[kind_name]]
    fit <- positive_fit(kind$y, kind$phi, px$penalty, lambda)
    obs <- observed_curves(kind, px)
    o <- oracle_posterior(obs, px, lambda)
    n <- sum(vapply(obs, function(x) length(x$y), 0L))
    rss <- sum(vapply(o$per, `[[`, 0, "rss"))
    edf <- sum(vapply(o$per, `[[`, 0, "df"))
    expect_identical(nobs(fit), n, info = kind_name)
    expect_equal(deviance(fit), rss, tolerance = 1e-10, info = kind_name)
    expect_equal(sigma(fit), sqrt(rss / (n - edf)), tolerance = 1e-9, info = kind_name)
    ll <- -n / 2 * (log(2 * pi * rss / n) + 1)
    expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-10, info = kind_name)
    expect_equal(AIC(fit), -2 * ll + 2 * (edf + 1), tolerance = 1e-9, info = kind_name)
    expect_equal(BIC(fit), -2 * ll + log(n) * (edf + 1), tolerance = 1e-9, info = kind_name)
    # Leverages: the diagonal of J G^-1 J' at each curve's observed points.
    h <- hatvalues(fit)
    r <- residuals(fit)
    for (j in seq_along(obs)) {
      lev <- rowSums((o$per[[j]]$J %*% o$per[[j]]$Ginv) * o$per[[j]]$J)
      got_h <- if (inherits(h, "kalvorn_curves")) h$y[[j]] else h[match(obs[[j]]$t, px$t), j]
      got_r <- if (inherits(r, "kalvorn_curves")) r$y[[j]] else r[match(obs[[j]]$t, px$t), j]
      expect_equal(unname(got_h), lev, tolerance = 1e-8, info = kind_name)
      expect_equal(unname(got_r), obs[[j]]$y - o$per[[j]]$mu, tolerance = 1e-10, info = kind_name)
    }
    expect_equal(residuals(fit, type = "pearson"), residuals(fit), info = kind_name)
    ci <- confint(fit, at = c(0.2, 0.6))
    expect_equal(nrow(ci), 2L * length(obs), info = kind_name)
    df <- as.data.frame(fit)
    expect_equal(sum(!is.na(df$value)), n, info = kind_name)
    pdf(NULL)
    expect_silent(plot(fit, band = TRUE))
    dev.off()
  }
})

test_that("a search on every input kind is the criterion's minimum; a complete matrix is today's search", {
  ik <- input_kinds()
  px <- ik$px
  grid <- 10^seq(-4, -1, by = 0.5)
  for (kind_name in c("complete", "holes", "own")) {
    kind <- ik$kinds[[kind_name]]
    obs <- observed_curves(kind, px)
    # The criterion: the mean over all curves of each curve's own criterion
    # (each curve alone is a one-curve matrix leaving out each of its points).
    alone <- sapply(obs, function(o) positive_cv(o$y, o$phi, px$penalty, grid)$cv)
    cv <- positive_cv(kind$y, kind$phi, px$penalty, grid)
    expect_equal(cv$cv, rowMeans(alone), tolerance = 1e-12, info = kind_name)
    expect_identical(cv$curves, rep(length(obs), length(grid)), info = kind_name)
    s <- positive_search(kind$y, kind$phi, px$penalty)
    expect_s3_class(s, "kalvorn_positive")
    near <- s$lambda * c(0.98, 1.02)
    around <- positive_cv(kind$y, kind$phi, px$penalty, c(s$lambda, near))$cv
    expect_lte(around[1], min(around[-1]) + 1e-12)
    expect_equal(s$coef, positive_fit(kind$y, kind$phi, px$penalty, s$lambda)$coef, info = kind_name)
    # The search refits at another lambda.
    expect_equal(update(s, lambda = 1e-3)$coef,
                 positive_fit(kind$y, kind$phi, px$penalty, 1e-3)$coef, info = kind_name)
  }
  # The rows left out of a matrix with NA: each curve's observed points among them.
  holes <- ik$kinds$holes$y
  lo <- c(2, 5, 9, 12)
  part <- positive_cv(holes, px$phi, px$penalty, grid[1:2], leftout = lo, loo = "refit")
  err <- sapply(1:3, function(j) {
    ok <- !is.na(holes[, j])
    rows <- which(ok)
    mean(sapply(match(intersect(lo, rows), rows), function(i)
      (positive_loo(holes[ok, j], px$phi[ok, ], px$penalty, grid[1], ileft = i)$yhat -
         holes[ok, j][i])^2))
  })
  expect_equal(part$cv[1], mean(err), tolerance = 1e-12)
})

test_that("curves without points are named and left out; weights and bad values are refused on every input kind", {
  ik <- input_kinds()
  px <- ik$px
  y <- ik$kinds$holes$y
  y[, "c"] <- NA
  expect_warning(fit <- positive_fit(y, px$phi, px$penalty, 2e-3), "no fit .* curve \"c\"")
  expect_true(all(is.na(fit$coef[, "c"])))
  expect_identical(fit$status[3], NA_integer_)
  expect_equal(fit$coef[, 1:2], positive_fit(y[, 1:2], px$phi, px$penalty, 2e-3)$coef)
  expect_true(all(is.na(vcov(fit)[, , "c"])))
  expect_identical(nobs(fit), sum(!is.na(y)))
  expect_equal(logLik(fit), logLik(positive_fit(y[, 1:2], px$phi, px$penalty, 2e-3)))
  expect_output(print(fit), "1 curve without points, not fitted")
  for (kind_name in names(ik$kinds)) {
    kind <- ik$kinds[[kind_name]]
    ones <- if (inherits(kind$y, "kalvorn_curves")) rep(1, length(kind$y$grid)) else kind$y^0
    neg <- kind$y
    if (inherits(neg, "kalvorn_curves")) neg$y[[1]] <- -neg$y[[1]] else neg[, 1] <- -neg[, 1]
    expect_refused(list(
      list(quote(positive_fit(kind$y, kind$phi, px$penalty, 1e-3, weights = ones)),
           "`weights` must be NULL: the positive-curve objective"),
      list(quote(positive_search(kind$y, kind$phi, px$penalty, weights = ones)), "`weights` must be NULL"),
      list(quote(positive_cv(kind$y, kind$phi, px$penalty, 1e-3, weights = ones)), "`weights` must be NULL"),
      list(quote(positive_fit(neg, kind$phi, px$penalty, 1e-3)), "`y` must be curves with a positive mean"),
      list(quote(positive_fit(kind$y, kind$phi, px$penalty[-1, ], 1e-3)), "`penalty` must be"),
      list(quote(positive_fit(kind$y, kind$phi, px$penalty, -1)), "`lambda` must be"),
      list(quote(positive_fit(kind$y, kind$phi, px$penalty, 1e-3, penfact = px$penfact * 2)),
           "`penfact` must be")))
  }
  # A curve of two points is as short as its degrees of freedom: pooled, it
  # adds nothing to the variance; per curve it has no variance of its own.
  own <- ik$kinds$own$y
  pairs <- Map(function(t, y) list(t, y), own$t, own$y)
  pairs$d <- list(c(0.2, 0.7), c(1.5, 2.2))
  fit2 <- positive_fit(curves(pairs), px$basis, px$penalty, 2e-3)
  fit3 <- positive_fit(own, px$basis, px$penalty, 2e-3)
  expect_equal(predict(fit2, c(0.3, 0.6), se.fit = TRUE)$se.fit[, 1:3],
               predict(fit3, c(0.3, 0.6), se.fit = TRUE)$se.fit, tolerance = 1e-6)
  expect_true(all(is.na(vcov(fit2, sigma = "curve")[, , "d"])))
  expect_true(all(is.finite(vcov(fit2, sigma = "curve")[, , "a"])))
  long <- as.data.frame(ik$kinds$own$y)
  expect_refused(list(
    list(quote(positive_fit(long, px$basis, px$penalty, 1e-3)), "`y` must be .*curves\\(data, value ~ time \\| id\\)"),
    list(quote(positive_search(px$y, px$phi)), "`penalty` must be given: .*basis_penalty"),
    list(quote(positive_cv(px$y, px$phi, lambda = 1e-3)), "`penalty` must be given")))
  nan <- replace(ik$kinds$holes$y, 1, NaN)
  expect_error(positive_fit(nan, px$phi, px$penalty, 1e-3), "`y`")
  expect_error(positive_loo(ik$kinds$holes$y, px$phi, px$penalty, 1e-3, ileft = 2),
               "`y` must be a complete matrix .*positive_cv")
})
