# The model methods on every family's fits and searches, predict()'s bands
# as the methods see them, and what the plot methods draw.

# One fit and one search of every family, small enough to be quick, made
# in the caller's frame (with their data there, so that update() finds it).
method_objects <- function(env = parent.frame()) {
  env$fx <- smooth_fixture(m = 20, ncurves = 2)
  env$px <- positive_fixture(m = 16, ncurves = 2)
  env$fr <- freg_fixture(n = 8)
  evalq(list(
    smooth_fit = smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4),
    smooth_search = smooth_search(fx$y, fx$phi, fx$penalty),
    positive_fit = positive_fit(px$y, px$phi, px$penalty, 1e-3),
    positive_search = positive_search(px$y, px$phi, px$penalty),
    freg_fit = freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6),
    freg_search = suppressWarnings(freg_search(fr$design, lamphi = 1e-3, lam = 1e-3)),
    freg_select = suppressWarnings(freg_select(fr$design, search = select_control(maxit = 5)))), env)
}

test_that("every model method works on every family's fits and searches, with its identities", {
  objs <- method_objects()
  for (name in names(objs)) {
    x <- f <- objs[[name]]
    info <- name
    freg <- inherits(f, "kalvorn_freg")
    edf <- if (freg) f$df else if (length(f$df) == 1L) ncol(f$coef) * f$df else sum(f$df)
    n <- nobs(x)
    expect_identical(n, if (freg) length(f$design$y) else length(f$residuals), info = info)
    expect_equal(df.residual(x), n - edf, info = info)
    # The leverages sum to the effective degrees of freedom.
    expect_equal(sum(hatvalues(x)), edf, tolerance = 1e-8, info = info)
    r <- as.vector(residuals(x))
    w <- if (freg) rep(f$design$wt, ncol(f$design$y)) else rep(1, length(r))
    expect_equal(deviance(x), sum(w * r^2), info = info)
    expect_equal(sigma(x), sqrt(sum(r^2) / df.residual(x)), info = info)
    # The Gaussian log-likelihood at the ML variance, by hand.
    s2 <- sum(w * r^2) / n
    ll <- logLik(x)
    expect_equal(as.numeric(ll), sum(dnorm(r, sd = sqrt(s2 / w), log = TRUE)), info = info)
    expect_equal(attr(ll, "df"), edf + 1, info = info)
    expect_equal(AIC(x), -2 * as.numeric(ll) + 2 * (edf + 1), info = info)
    expect_equal(BIC(x), -2 * as.numeric(ll) + log(n) * (edf + 1), info = info)
    V <- vcov(x)
    k <- if (freg) length(f$coef) else nrow(f$coef)
    expect_identical(dim(V), if (freg || ncol(f$coef) == 1L) c(k, k) else c(k, k, ncol(f$coef)),
                     info = info)
    ci <- confint(x, level = 0.9)
    expect_true(all(ci[[ncol(ci) - 1L]] < ci$estimate & ci$estimate < ci[[ncol(ci)]]), info = info)
    expect_identical(names(ci)[ncol(ci) - 1:0], c("5 %", "95 %"), info = info)
    d <- as.data.frame(x)
    expect_identical(names(d), c("curve", "point", "value", "fit", "se", "lower", "upper"), info = info)
    expect_equal(d$value - d$fit, as.vector(residuals(x)), info = info)
    expect_true(all(d$lower <= d$fit & d$fit <= d$upper), info = info)
    # update() with nothing changed makes the same object again.
    expect_identical(coef(suppressWarnings(update(x))), coef(x), info = info)
  }
  # vcov() is what the bands are built from: se = sqrt(diag(X V X')).
  s <- objs$smooth_fit
  X <- eval_basis(s$basis, c(0.2, 0.7))
  p <- predict(s, c(0.2, 0.7), se.fit = TRUE)
  expect_equal(p$se.fit[, 2], sqrt(diag(X %*% vcov(s)[, , 2] %*% t(X))))
  ci <- confint(s, parm = 2, at = c(0.2, 0.7))
  b <- predict(s, c(0.2, 0.7), interval = "confidence")
  expect_equal(ci[["97.5 %"]], b$upper[, 2])
})

test_that("prediction intervals, simultaneous bands and seeds behave as intervals should", {
  objs <- method_objects()
  s <- objs$smooth_fit
  conf <- predict(s, interval = "confidence")
  pred <- predict(s, interval = "prediction")
  # A new observation adds the error variance: se^2 + sigma^2.
  expect_equal(pred$se.fit^2, conf$se.fit^2 + sigma(s)^2)
  fr <- objs$freg_fit
  x1 <- fr$design$x[[1]][, 1:2]
  x2 <- fr$design$x[[2]][, 1:2]
  pc <- predict(fr, newdata = list(x1, x2), interval = "confidence")
  pp <- predict(fr, newdata = list(x1, x2), interval = "prediction")
  expect_equal(pc$fit, predict(fr, newdata = list(x1, x2)))
  expect_equal(pp$se.fit^2, pc$se.fit^2 + sigma(fr)^2)
  # A simultaneous band is wider than the pointwise one; a seed reproduces
  # it and leaves the session's random numbers alone.
  set.seed(7)
  before <- .Random.seed
  a <- predict(s, seq(0, 1, by = 0.05), interval = "confidence", type = "simultaneous",
               nsim = 500, seed = 3)
  expect_identical(.Random.seed, before)
  expect_identical(a, predict(s, seq(0, 1, by = 0.05), interval = "confidence",
                              type = "simultaneous", nsim = 500, seed = 3))
  expect_true(all(a$crit > qt(0.975, a$df)))
  # Bands of a positive fit's values stay positive; derivatives get bands.
  pf <- objs$positive_fit
  bp <- predict(pf, seq(0, 1, by = 0.1), interval = "confidence", level = 0.999)
  expect_true(all(bp$lower > 0))
  bd <- predict(pf, seq(0, 1, by = 0.1), deriv = 1, interval = "confidence")
  expect_equal(bd$fit, predict(pf, seq(0, 1, by = 0.1), deriv = 1))
  expect_error(predict(pf, 0.5, deriv = 1, interval = "prediction"),
               "`interval` must be \"none\" or \"confidence\" for a derivative")
  expect_error(predict(fr, interval = "prediction"), "`interval` must be .* without `newdata`")
  expect_error(predict(s, 0.5, interval = "confidence", type = "simultaneous", nsim = 2.5),
               "`nsim` must be a positive whole number")
})

test_that("se.fit on a rank-deficient fit says so and names the penalty that fixes it", {
  fx <- smooth_fixture(m = 6, ncurves = 1, nbreaks = 8)
  expect_warning(f0 <- smooth_fit(fx$y, fx$phi, fx$penalty, 0), "singular system")
  expect_error(predict(f0, 0.5, se.fit = TRUE),
               "^predict: the covariance .* rank-deficient .*a positive `lambda` would make it determined")
  expect_error(vcov(f0), "rank-deficient")
})

test_that("the criterion summary reports the grid, its smallest value and an end", {
  fx <- smooth_fixture()
  cv <- smooth_cv(fx$y, fx$phi, fx$penalty, 10^seq(-8, -6))
  sm <- summary(cv)
  expect_identical(sm$table$cv, cv$cv)
  expect_identical(sm$best$value, cv$values[which.min(cv$cv)])
  expect_output(print(sm), "smallest: lambda")
  expect_identical(sm$at_end, which.min(cv$cv) %in% c(1L, 3L))
})

# What legend() was asked to show, over the calls made while drawing expr.
legends <- function(expr) {
  shown <- character()
  where <- environment(graphics::legend)
  suppressMessages(trace("legend", tracer = bquote(.(function(l) shown <<- c(shown, l))(legend)),
                         where = where, print = FALSE))
  on.exit(suppressMessages(untrace("legend", where = where)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(expr)
  shown
}

test_that("plots draw bands, legends and the regression surface with its significance region", {
  objs <- method_objects()
  s <- objs$smooth_fit
  # One band per curve, exactly predict()'s band on the plotted grid.
  bands <- drawn(plot(s), "polygon")
  expect_length(bands, 2L)
  grid <- bands[[1]]$x[seq_len(length(bands[[1]]$x) / 2)]
  b <- predict(s, grid, interval = "confidence")
  expect_equal(bands[[2]]$y, c(b$lower[, 2], rev(b$upper[, 2])))
  expect_true(all(c("observations", "fitted curve", "95% pointwise band") %in% legends(plot(s))))
  # Curves coloured by group get a legend of the groups.
  expect_true(all(c("a", "b") %in% legends(plot(s, groups = c("a", "b")))))
  # Every mark of the search plot is in the legend.
  sh <- legends(plot(objs$smooth_search))
  expect_true(all(c("criterion on the grid", "bracket refined", "lambda = 0 (left of the break)") %in% sh))
  expect_true(any(startsWith(sh, "chosen: lambda")))
  # The surface: dots exactly where the pointwise band excludes 0.
  fr <- objs$freg_fit
  dots <- drawn(plot(fr, ngrid = 11), "points")
  des <- fr$design
  sg <- seq(min(des$s), max(des$s), length.out = 11)
  tg <- seq(min(des$t), max(des$t), length.out = 11)
  p <- predict(fr, t = tg, s = sg, interval = "confidence")
  away <- p$lower$surfaces[[1]] > 0 | p$upper$surfaces[[1]] < 0
  expect_true(any(away))
  expect_equal(dots[[1]]$x, sg[col(away)[away]])
  expect_equal(dots[[1]]$y, tg[row(away)[away]])
  expect_true("95% pointwise band excludes 0" %in% legends(plot(fr, ngrid = 11)))
  surf <- drawn(plot(fr, ngrid = 11), "filled.contour")
  expect_equal(surf[[1]]$x, sg)
  expect_true("95% pointwise band" %in% legends(plot(fr, which = "intercept")))
  # A search passes which on to its fit's plots.
  expect_length(drawn(plot(objs$freg_search, which = "surface", ngrid = 11), "filled.contour"), 1L)
})

test_that("basis_check() is a method for fits and searches of both smooth families", {
  set.seed(1)
  t <- seq(0, 1, length.out = 60)
  y <- sin(6 * pi * t) + rnorm(60, sd = 0.2)
  small <- bspline(seq(0, 1, by = 0.25))
  chk <- basis_check(smooth_search(y, eval_basis(small, t), basis_penalty(small)), nperm = 99, seed = 1)
  expect_s3_class(chk, "kalvorn_basis_check")
  expect_match(chk$verdict, "too small")
  expect_output(print(chk), "Basis check")
  expect_length(drawn(plot(chk), "matplot"), 1L)
  px <- positive_fixture(m = 16, ncurves = 2)
  pc <- basis_check(positive_fit(px$y, px$phi, px$penalty, 1e-3), nperm = 19, seed = 1)
  expect_identical(pc$table$nbasis, c(px$basis$nbasis, px$basis$nbasis + length(px$basis$breaks) - 1L))
})

# The k-index written out for curves at common points (one per column), as
# the mean squared step between neighbours over twice the variance.
k_index_by_hand <- function(r) {
  m <- nrow(r)
  n <- ncol(r)
  num <- 0
  den <- 0
  for (c in seq_len(n)) {
    for (j in seq_len(m - 1)) num <- num + (r[j + 1, c] - r[j, c])^2
    for (j in seq_len(m)) den <- den + (r[j, c] - mean(r[, c]))^2
  }
  (num / (2 * (m - 1) * n)) / (den / ((m - 1) * n))
}

test_that("basis_check() takes every kind of basis, and refits the data the fit saw", {
  set.seed(3)
  t <- sort(runif(50))
  y <- sapply(1:2, function(i) sin(2 * pi * t) + rnorm(50, sd = 0.2))
  # Each kind with the larger basis it is compared with by default.
  kinds <- list(
    bspline = list(bspline(seq(0, 1, by = 0.25)), bspline(seq(0, 1, by = 0.125))),
    periodic = list(bspline(seq(0, 1, by = 0.2), periodic = TRUE),
                    bspline(seq(0, 1, by = 0.1), periodic = TRUE)),
    fourier = list(fourier_basis(c(0, 1), 5), fourier_basis(c(0, 1), 9)))
  for (name in names(kinds)) {
    b <- kinds[[name]][[1]]
    big <- kinds[[name]][[2]]
    s <- smooth_search(y, eval_basis(b, t), basis_penalty(b))
    chk <- basis_check(s, nperm = 19, seed = 1)
    expect_identical(chk$table$nbasis, c(b$nbasis, big$nbasis), info = name)
    # The fitted basis's row is the search itself; the larger one's its search.
    expect_identical(chk$table$cv[1], s$cv, info = name)
    expect_equal(chk$table$cv[2], smooth_search(y, eval_basis(big, t), basis_penalty(big))$cv,
                 tolerance = 1e-12, info = name)
    expect_equal(chk$k_index, k_index_by_hand(residuals(s)[order(t), ]), tolerance = 1e-12,
                 info = name)
  }
  # Zero weights are missing values: the refits keep the weights, and the
  # k-index reads the observed points only.
  b <- kinds$bspline[[1]]
  w <- matrix(1, 50, 2)
  w[seq(1, 50, by = 5), 1] <- 0
  sw <- smooth_search(y, eval_basis(b, t), basis_penalty(b), weights = w)
  chk <- basis_check(sw, nperm = 19, seed = 1)
  expect_identical(chk$table$cv[1], sw$cv)
  seen <- w[, 1] > 0
  r <- residuals(sw)
  steps <- c(diff(r[seen, 1]), diff(r[, 2]))
  spread <- c(r[seen, 1] - mean(r[seen, 1]), r[, 2] - mean(r[, 2]))
  dof <- sum(seen) - 1 + 49
  expect_equal(chk$k_index, (sum(steps^2) / (2 * dof)) / (sum(spread^2) / dof), tolerance = 1e-12)
  expect_identical(sum(is.na(chk$residuals)), sum(!seen))
  # Curves on their own points, with the basis given as such.
  cw <- curves(ChickWeight[ChickWeight$Chick %in% 1:6, ], weight ~ Time | Chick)
  bc <- bspline(c(0, 7, 14, 21))
  sc <- positive_search(cw, bc, basis_penalty(bc), criterion = "loo")
  chk <- basis_check(sc, nperm = 19, seed = 1)
  expect_identical(chk$table$cv[1], sc$cv)
  expect_identical(lengths(chk$points), lengths(cw$t))
  expect_length(drawn(plot(chk), "matplot"), 1L)
})
