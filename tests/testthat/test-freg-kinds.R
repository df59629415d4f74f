# The regression on every kind of input: a complete matrix, matrices with
# missing values (response or predictor), and curves on their own points made
# by curves() (response, predictor, or both; integrated through smooths or by
# the trapezoidal rule). For each kind, the update path of the criterion
# against the library's refits, the searches on the update path, and every
# model method against oracles built from the raw data: R's solve() on the
# normal equations, the basis evaluated at each observed point, and the
# weighted least-squares formulas written out by hand.

kinds_data <- function(n = 9, seed = 11) {
  set.seed(seed)
  t <- seq(0, 1, length.out = 15)
  s <- seq(0, 1, length.out = 13)
  x <- sapply(seq_len(n), function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
  ws <- quad_weights(s)
  y <- sapply(seq_len(n), function(i) 0.5 + t^2 + drop(outer(t, s, function(a, b) 1 + a * b) %*% (ws * x[, i]))) +
    matrix(rnorm(length(t) * n, sd = 0.1), length(t))
  colnames(y) <- colnames(x) <- sprintf("c%d", seq_len(n))
  # Missing values: a few inside, one at an end of the span.
  ymiss <- y
  ymiss[cbind(c(3, 7, 1, 15, 9), c(1, 2, 4, 5, 7))] <- NA
  xmiss <- x
  xmiss[cbind(c(2, 11, 5), c(3, 6, 8))] <- NA
  # Curves on their own points: each curve its own subset of the grid (some
  # sharing theirs), kept at both ends so the trapezoidal rule covers the span.
  own <- function(m, grid) {
    keep <- lapply(seq_len(ncol(m)), function(i)
      sort(unique(c(1, length(grid), sample(2:(length(grid) - 1), 8 + i %% 3)))))
    keep[[2]] <- keep[[1]]
    curves(lapply(seq_len(ncol(m)), function(i) list(t = grid[keep[[i]]], y = m[keep[[i]], i])))
  }
  list(t = t, s = s, y = y, x = x, ymiss = ymiss, xmiss = xmiss,
       ycur = own(y, t), xcur = own(x, s))
}

kd <- kinds_data()
kind_bases <- list(intercept = bspline(seq(0, 1, by = 0.5)),
                   response = bspline(c(0, 0.5, 1), order = 3),
                   predictor = bspline(c(0, 0.5, 1), order = 3))

# name = list(y, x, integrate): the design's inputs.
design_kinds <- list(
  complete = list(kd$y, kd$x, "smooth"),
  y_missing = list(kd$ymiss, kd$x, "smooth"),
  x_missing = list(kd$y, kd$xmiss, "smooth"),
  y_curves = list(kd$ycur, kd$x, "smooth"),
  x_curves = list(kd$y, kd$xcur, "smooth"),
  both_curves = list(kd$ycur, kd$xcur, "smooth"),
  both_quadrature = list(kd$ycur, kd$xcur, "quadrature"))

kind_design <- function(kind) {
  k <- design_kinds[[kind]]
  args <- c(list(y = k[[1]], x = k[[2]], intercept = kind_bases$intercept,
                 response = kind_bases$response, predictor = kind_bases$predictor,
                 integrate = k[[3]]),
            if (!inherits(k[[1]], "kalvorn_curves")) list(t = kd$t),
            if (!inherits(k[[2]], "kalvorn_curves")) list(s = kd$s))
  suppressWarnings(do.call(freg_design, args))
}
designs <- lapply(stats::setNames(nm = names(design_kinds)), kind_design)

# The observed response values of a kind as the raw data give them: points,
# values, and the weight of each squared residual (the grid's trapezoidal
# weights for a complete matrix; for curves on their own points, the
# trapezoidal weights of their points with the end points reaching to the
# ends of the span).
observed_of <- function(y, t = kd$t) {
  span <- function(tp) {
    m <- length(tp)
    w <- numeric(m)
    for (j in seq_len(m)) {
      left <- if (j == 1) tp[1] - min(t) else (tp[j] - tp[j - 1]) / 2
      right <- if (j == m) max(t) - tp[m] else (tp[j + 1] - tp[j]) / 2
      w[j] <- left + right
    }
    w
  }
  if (inherits(y, "kalvorn_curves"))
    return(list(t = unname(y$t), y = unname(y$y), w = lapply(y$t, span)))
  if (!anyNA(y))
    return(list(t = rep(list(t), ncol(y)), y = lapply(seq_len(ncol(y)), function(i) y[, i]),
                w = rep(list(quad_weights(t)), ncol(y))))
  ok <- lapply(seq_len(ncol(y)), function(i) !is.na(y[, i]))
  list(t = lapply(ok, function(k) t[k]), y = lapply(seq_len(ncol(y)), function(i) y[ok[[i]], i]),
       w = lapply(ok, function(k) span(t[k])))
}

# The rows of observation i at points tp: [phi(tp), z_i' (x) theta(tp)],
# z_i the design's predictor scores.
rows_of <- function(d, i, tp) {
  cbind(eval_basis(d$intercept, tp),
        kronecker(t(d$xpsi[i, seq_len(d$dims[1, 2]), 1]), eval_basis(d$response[[1]], tp)))
}

# A value of a method in the response's shape, as one vector per curve.
per_curve <- function(v, obs, t = kd$t) {
  if (inherits(v, "kalvorn_curves")) return(unname(lapply(v$y, unname)))
  lapply(seq_along(obs$t), function(i) unname(v[match(obs$t[[i]], t), i]))
}

test_that("the update path agrees with the library's refits on every kind of design", {
  for (kind in names(designs)) {
    d <- designs[[kind]]
    lam <- c(1e-3, 2e-3)
    up <- freg_cv(d, lamphi = 1e-3, lam = lam, ridge = c(1e-6, 1e-3))
    re <- freg_cv(d, lamphi = 1e-3, lam = lam, ridge = c(1e-6, 1e-3), loo = "refit")
    expect_equal(up$cv, re$cv, tolerance = 1e-10, label = kind)
    expect_equal(freg_gradient(d, lamphi = 1e-3, lam = lam, ridge = 1e-6),
                 freg_gradient(d, lamphi = 1e-3, lam = lam, ridge = 1e-6, loo = "refit"), tolerance = 1e-5, label = kind)
    # The searches run on the update path: their criterion at the weights
    # chosen is the library's.
    sel <- suppressWarnings(freg_select(d, search = select_control(maxit = 4)))
    expect_identical(sel$loo, "update")
    expect_false(is.null(sel$recomputed))
    expect_equal(sel$cv, freg_cv(d, lamphi = sel$lamphi, lam = sel$lam, ridge = sel$ridge, loo = "refit")$cv,
                 tolerance = 1e-10, label = kind)
    s <- suppressWarnings(freg_search(d, lamphi = 1e-3, lam = lam))
    expect_identical(s$loo, "update")
    expect_equal(s$cv, freg_cv(d, lamphi = 1e-3, lam = lam, ridge = s$ridge, loo = "refit")$cv, tolerance = 1e-10,
                 label = kind)
  }
})

test_that("every method works on every kind, counting only the observed values", {
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  lam <- c(1e-3, 2e-3)
  for (kind in names(designs)) {
    d <- designs[[kind]]
    fit <- freg_fit(d, lamphi = 1e-3, lam = lam, ridge = 1e-5)
    A <- freg_system(d, 1e-3, lam, 1e-5)$amat
    A0 <- freg_system(d)$amat
    expect_equal(fit$coef, drop(solve(A, freg_system(d, 1e-3, lam, 1e-5)$rhs)), tolerance = 1e-8,
                 label = kind)
    obs <- observed_of(design_kinds[[kind]][[1]])
    n <- length(obs$t)
    M <- sum(lengths(obs$t))
    X <- lapply(seq_len(n), function(i) rows_of(d, i, obs$t[[i]]))
    f <- lapply(X, function(x) drop(x %*% fit$coef))
    r <- Map(`-`, obs$y, f)
    w <- unname(unlist(obs$w))
    rv <- unname(unlist(r))
    df <- sum(diag(solve(A, A0)))
    s2 <- sum(w * rv^2) / (M - df)
    V <- s2 * solve(A)

    expect_identical(nobs(fit), M, label = kind)
    expect_equal(fit$df, df, tolerance = 1e-8)
    expect_equal(unlist(per_curve(fitted(fit), obs)), unlist(f), tolerance = 1e-8, label = kind)
    expect_equal(unlist(per_curve(residuals(fit), obs)), rv, tolerance = 1e-6, label = kind)
    expect_equal(unlist(per_curve(residuals(fit, type = "pearson"), obs)), sqrt(w) * rv,
                 tolerance = 1e-6, label = kind)
    expect_equal(deviance(fit), sum(w * rv^2), tolerance = 1e-8, label = kind)
    expect_equal(df.residual(fit), M - df, tolerance = 1e-8)
    expect_equal(sigma(fit), sqrt(sum(rv^2) / (M - df)), tolerance = 1e-8, label = kind)
    ll <- -M / 2 * (log(2 * pi * sum(w * rv^2) / M) + 1) + sum(log(w)) / 2
    expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-8, label = kind)
    expect_equal(AIC(fit), -2 * ll + 2 * (df + 1), tolerance = 1e-8)
    expect_equal(BIC(fit), -2 * ll + log(M) * (df + 1), tolerance = 1e-8)
    expect_equal(vcov(fit), V, tolerance = 1e-8, label = kind)
    # The sandwich from each observation's own share of the equations, as
    # the library assembles it.
    g <- sapply(seq_len(n), function(i) {
      o <- freg_obs_system(d, i)
      o$rhs - drop(o$amat %*% fit$coef)
    })
    Ai <- solve(A)
    expect_equal(vcov(fit, form = "frequentist"), Ai %*% (tcrossprod(g) * n / (n - 1)) %*% Ai,
                 tolerance = 1e-6, label = kind)
    expect_equal(unlist(per_curve(hatvalues(fit), obs)),
                 unlist(Map(function(x, wi) wi * rowSums((x %*% solve(A)) * x), X, obs$w)),
                 tolerance = 1e-8, label = kind)
    if (!inherits(design_kinds[[kind]][[1]], "kalvorn_curves"))
      expect_identical(dim(hatvalues(fit)), dim(kd$y))

    # The long data frame: one row per observed value, its pointwise band.
    ad <- as.data.frame(fit)
    expect_identical(nrow(ad), M)
    se <- sqrt(unlist(lapply(X, function(x) rowSums((x %*% V) * x))))
    expect_equal(ad$fit, unlist(f), tolerance = 1e-8)
    expect_equal(ad$se, se, tolerance = 1e-6, label = kind)
    expect_equal(ad$upper - ad$fit, qt(0.975, M - df) * se, tolerance = 1e-6)

    # New predictor curves, as the design took its own: predicted as the
    # design's observations 1 and 3, with standard errors and intervals.
    xin <- design_kinds[[kind]][[2]]
    newx <- if (inherits(xin, "kalvorn_curves")) xin[c(1, 3)] else xin[, c(1, 3)]
    tg <- c(0, 0.3, 1)
    Xn <- lapply(c(1, 3), function(i) rows_of(d, i, tg))
    p <- predict(fit, newdata = newx, t = tg, interval = "prediction")
    expect_equal(p$fit, sapply(Xn, function(x) drop(x %*% fit$coef)), tolerance = 1e-6, label = kind)
    se_n <- sapply(Xn, function(x) sqrt(rowSums((x %*% V) * x)))
    expect_equal(p$se.fit, sqrt(se_n^2 + sum(rv^2) / (M - df)), tolerance = 1e-6, label = kind)
    expect_equal(p$upper - p$fit, qt(0.975, M - df) * p$se.fit, tolerance = 1e-8)
    expect_equal(predict(fit, newdata = newx, t = tg, se.fit = TRUE)$se.fit, se_n,
                 tolerance = 1e-6, label = kind)
    # A matrix of new predictor curves is the curves of its columns.
    expect_identical(predict(fit, newdata = kd$x[, 4:5], t = tg),
                     predict(fit, newdata = curves(kd$x[, 4:5], time = kd$s), t = tg), label = kind)

    # A surface band, and the intercept's.
    ci <- confint(fit, parm = 1, t = 0.5, s = c(0.25, 0.75))
    Xs <- cbind(matrix(0, 2, ncol(d$yphi)),
                kronecker(eval_basis(d$predictor[[1]], c(0.25, 0.75)), eval_basis(d$response[[1]], 0.5)))
    expect_equal(ci$estimate, drop(Xs %*% fit$coef), tolerance = 1e-8)
    expect_equal(ci[["97.5 %"]] - ci$estimate, qt(0.975, M - df) * sqrt(rowSums((Xs %*% V) * Xs)),
                 tolerance = 1e-6, label = kind)
    expect_true(all(is.finite(confint(fit)[["2.5 %"]])))

    for (which in c("surface", "intercept", "curves")) expect_silent(plot(fit, which = which))
    expect_equal(update(fit, ridge = 1e-2)$coef, freg_fit(d, lamphi = 1e-3, lam = lam, ridge = 1e-2)$coef)
    expect_equal(update(fit, lam = 1e-2)$coef, freg_fit(d, lamphi = 1e-3, lam = 1e-2, ridge = 1e-5)$coef)
  }
})

test_that("a search refits with update() at another ridge", {
  d <- designs$y_missing
  s <- suppressWarnings(freg_search(d, lamphi = 1e-3, lam = 1e-3))
  expect_equal(update(s, ridge = 1e-2)$coef, freg_fit(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-2)$coef)
})

test_that("missing values: what is observed is used, what is not is named or refused", {
  # A column whose values are all missing is an observation without a
  # response: named and left out, with its predictor curve.
  y <- kd$ymiss
  y[, 4] <- NA
  expect_warning(d <- freg_design(y, kd$x, kd$t, kd$s, intercept = kind_bases$intercept,
                                  response = kind_bases$response, predictor = kind_bases$predictor),
                 "1 observation without any observed value left out: \"c4\" \\(response\\)")
  expect_identical(nrow(d$yphi), ncol(y) - 1L)
  expect_identical(nobs(freg_fit(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-5)), sum(!is.na(y)))
  x <- kd$x
  x[, 2] <- NA
  expect_warning(freg_design(kd$y, x, kd$t, kd$s, intercept = kind_bases$intercept),
                 "\"c2\" \\(predictor `x`\\)")
  # NaN and infinite values are no missing values.
  bad <- replace(kd$y, 5, NaN)
  expect_error(freg_design(bad, kd$x, kd$t, kd$s, intercept = kind_bases$intercept),
               "`y` must be a numeric matrix of finite values")
  # Quadrature weights are the grid's; a matrix with missing values is
  # integrated as curves are.
  expect_error(freg_design(kd$ymiss, kd$x, kd$t, kd$s, intercept = kind_bases$intercept,
                           wt = quad_weights(kd$t)),
               "`wt` must be left out for response curves made by curves\\(\\) or with missing values")
  # A long data frame is what curves() reads.
  long <- data.frame(id = rep(1:9, each = 15), time = rep(kd$t, 9), value = as.vector(kd$y))
  expect_error(freg_design(long, kd$x, kd$t, kd$s, intercept = kind_bases$intercept),
               "`y` must be a matrix with one row per point of `t`, or curves made by curves\\(\\) \\(a data frame in long format is read by curves\\(data, value ~ time \\| id\\)\\)")
})

test_that("the regression's results do not depend on the session's BLAS thread count", {
  fx <- freg_fixture(n = 30, q = 1)
  # The session's count (not the calls' own, which each exported call sets).
  run <- function(threads) {
    old <- .Call(kalvorn:::C_blas_threads, threads)
    on.exit(.Call(kalvorn:::C_blas_threads, old), add = TRUE)
    suppressWarnings(freg_select(fx$design, select_ridge = TRUE))
  }
  one <- run(1L)
  eight <- run(8L)
  expect_identical(eight$lamphi, one$lamphi)
  expect_identical(eight$lam, one$lam)
  expect_identical(eight$ridge, one$ridge)
  expect_identical(eight$cv, one$cv)
  expect_identical(eight$fit$coef, one$fit$coef)
})
