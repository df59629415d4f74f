# Predictors on grids of their own, and the models whose predictor term
# depends on t: concurrent beta(t) x_i(t) and historical
# int_{s <= t} beta(t, s) x_i(s) ds. Oracles: scores by each grid's own
# trapezoidal rule written out, lm() with weights on rows built by hand from
# eval_basis(), approx() for a predictor read between its grid points,
# brute-force integrals for the historical term, brute-force refits without each
# curve, and mgcv's equivalent models on simulated data.

# Trapezoidal weights of points tp over the span [lo, hi], the end points'
# weights reaching to the ends.
span_w <- function(tp, lo = 0, hi = 1) {
  m <- length(tp)
  if (m == 1L) return(hi - lo)
  vapply(seq_len(m), function(j)
    (if (j == 1) tp[1] - lo else (tp[j] - tp[j - 1]) / 2) + (if (j == m) hi - tp[m] else (tp[j + 1] - tp[j]) / 2), 0)
}
trap <- function(s) span_w(s, s[1], s[length(s)])

# Penalized weighted least squares on hand-built rows: the fit, and the
# leave-one-curve-out criterion by refits without each curve.
pwls <- function(rows, P) {
  X <- do.call(rbind, lapply(rows, `[[`, "X"))
  w <- unlist(lapply(rows, `[[`, "w"))
  y <- unlist(lapply(rows, `[[`, "y"))
  drop(solve(crossprod(X, w * X) + P, crossprod(X, w * y)))
}
brute_loo <- function(rows, P) {
  sum(vapply(seq_along(rows), function(i) {
    th <- pwls(rows[-i], P)
    sum(rows[[i]]$w * (rows[[i]]$y - rows[[i]]$X %*% th)^2)
  }, 0))
}
design_penalty <- function(d, lamphi, lam) {
  P <- matrix(0, d$nunk, d$nunk)
  m <- ncol(d$yphi)
  P[seq_len(m), seq_len(m)] <- lamphi * d$rphi
  K <- prod(d$dims[1, ])
  P[m + seq_len(K), m + seq_len(K)] <- lam[1] * d$pen1[1:K, 1:K, 1] + lam[2] * d$pen2[1:K, 1:K, 1]
  P
}

set.seed(4)
gn <- 8
gt <- seq(0, 1, length.out = 9)
gs1 <- seq(0, 1, length.out = 11)
gs2 <- seq(0, 2, length.out = 7)
gx1 <- matrix(rnorm(11 * gn), 11)
gx2 <- matrix(rnorm(7 * gn), 7)
gy <- matrix(rnorm(9 * gn), 9)
gb <- bspline(c(0, 0.5, 1), order = 3)
gp2 <- bspline(c(0, 1, 2), order = 3)

test_that("each predictor on its own grid is integrated by its own quadrature", {
  d <- freg_design(gy, list(gx1, gx2), gt, s = list(gs1, gs2), intercept = gb, response = gb,
                   predictor = list(gb, gp2))
  expect_equal(d$xpsi[, 1:4, 1], crossprod(gx1, trap(gs1) * eval_basis(gb, gs1)), tolerance = 1e-13)
  expect_equal(d$xpsi[, 1:4, 2], crossprod(gx2, trap(gs2) * eval_basis(gp2, gs2)), tolerance = 1e-13)
  # Each predictor's block is that of a design with it alone on its grid.
  d1 <- freg_design(gy, gx1, gt, gs1, intercept = gb, response = gb, predictor = gb)
  d2 <- freg_design(gy, gx2, gt, gs2, intercept = gb, response = gb, predictor = gp2)
  expect_identical(d$xpsi[, , 2], d2$xpsi[, , 1])
  expect_identical(d$pen2[, , 2], d2$pen2[, , 1])
  expect_identical(d$xpsi[, , 1], d1$xpsi[, , 1])
  # Weights of their own, one set per grid.
  dw <- freg_design(gy, list(gx1, gx2), gt, s = list(gs1, gs2), intercept = gb, response = gb,
                    predictor = list(gb, gp2), ws = list(quad_weights(gs1, "simpson"), quad_weights(gs2, "simpson")))
  simpson <- function(s) (diff(s)[1] / 3) * c(1, rep(c(4, 2), length.out = length(s) - 2), 1)
  expect_equal(dw$xpsi[, 1:4, 2], crossprod(gx2, simpson(gs2) * eval_basis(gp2, gs2)), tolerance = 1e-13)
  # The fit's surfaces are each on its own grid, and new curves on each
  # grid predict as the design's own.
  fit <- freg_fit(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)
  p <- predict(fit)
  expect_identical(p$s, list(gs1, gs2))
  expect_identical(dim(p$surfaces[[2]]), c(9L, 7L))
  expect_equal(p$surfaces[[2]], eval_basis(gb, gt) %*% fit$B[[2]] %*% t(eval_basis(gp2, gs2)), tolerance = 1e-12)
  expect_equal(predict(fit, newdata = list(gx1, gx2)), fitted(fit), tolerance = 1e-12)
  band <- confint(fit, parm = 2, s = list(0.5, c(0.5, 1.5)))
  expect_identical(band$s, rep(c(0.5, 1.5), each = length(gt)))
})

test_that("a shared grid gives the same design whether given once or once per predictor", {
  x1b <- gx1^2
  ds <- freg_design(gy, list(gx1, x1b), gt, gs1, intercept = gb, response = gb, predictor = gb)
  dl <- freg_design(gy, list(gx1, x1b), gt, list(gs1, gs1), intercept = gb, response = gb, predictor = gb)
  for (nm in c("ytheta", "xpsi", "rphi", "pen1", "pen2", "gphi", "gphith", "gthth", "yphi", "yy", "dims"))
    expect_identical(dl[[nm]], ds[[nm]], info = nm)
  # The shared grid's scores are its quadrature's, as the library's arrays
  # have always been built.
  expect_identical(ds$xpsi[, 1:4, 2], crossprod(x1b, quad_weights(gs1) * eval_basis(gb, gs1)))
  expect_identical(freg_fit(dl, lamphi = 1e-3, lam = 1e-3, ridge = 0)$coef, freg_fit(ds, lamphi = 1e-3, lam = 1e-3, ridge = 0)$coef)
})

test_that("predictors made by curves() keep their own grids and spans", {
  set.seed(9)
  own <- function(m, grid) curves(lapply(seq_len(ncol(m)), function(i) {
    keep <- sort(unique(c(1, length(grid), sample(2:(length(grid) - 1), 5))))
    list(t = grid[keep], y = m[keep, i])
  }))
  c1 <- own(gx1, gs1)
  c2 <- own(gx2, gs2)
  d <- suppressWarnings(freg_design(gy, list(c1, c2), gt, intercept = gb, response = gb,
                                    predictor = list(gb, gp2)))
  expect_identical(d$s, list(c1$grid, c2$grid))
  expect_identical(unlist(d$integrators$x[[2]][c("lo", "hi")]), c(lo = 0, hi = 2))
  d2 <- suppressWarnings(freg_design(gy, c2, gt, intercept = gb, response = gb, predictor = gp2))
  expect_identical(d$xpsi[, , 2], d2$xpsi[, , 1])
})

# ---- The concurrent model --------------------------------------------------------

set.seed(12)
cn <- 9
ct <- seq(0, 1, length.out = 11)
cfine <- seq(0, 1, length.out = 21)
cx <- sapply(seq_len(cn), function(i) rnorm(1) + rnorm(1) * cos(pi * cfine) + rnorm(1) * sin(2 * pi * cfine))
cy <- sapply(seq_len(cn), function(i) 0.5 + ct + (1 + ct) * cx[match(ct, cfine), i]) +
  matrix(rnorm(length(ct) * cn, sd = 0.1), length(ct))
cy_na <- cy
cy_na[cbind(c(1, 4, 11, 6), c(1, 3, 5, 8))] <- NA
cy_cur <- curves(lapply(seq_len(cn), function(i) {
  tp <- sort(runif(5 + i %% 3))
  list(t = tp, y = 0.5 + tp + (1 + tp) * approx(cfine, cx[, i], tp)$y + rnorm(length(tp), sd = 0.1))
}))

# name = list(response, its points and values per curve, predictor and its
# grid): each curve's observed points, values and weights, and the
# predictor at those points (approx(): a matrix predictor is read linearly
# between its grid points).
concurrent_cases <- list(
  complete = list(y = cy, t = ct, x = cx[match(ct, cfine), ], s = ct,
                  obs = lapply(seq_len(cn), function(i) list(t = ct, y = cy[, i], w = trap(ct)))),
  missing = list(y = cy_na, t = ct, x = cx[match(ct, cfine), ], s = ct,
                 obs = lapply(seq_len(cn), function(i) {
                   ok <- !is.na(cy_na[, i])
                   list(t = ct[ok], y = cy_na[ok, i], w = span_w(ct[ok]))
                 })),
  own_points = list(y = cy_cur, t = c(0, 1), x = cx, s = cfine,
                    obs = lapply(seq_len(cn), function(i) list(t = cy_cur$t[[i]], y = cy_cur$y[[i]],
                                                              w = span_w(cy_cur$t[[i]])))))
concurrent_design <- function(cs, intercept, response)
  freg_design(cs$y, cs$x, t = cs$t, s = cs$s, intercept = intercept, response = response,
              model = "concurrent")
concurrent_rows <- function(cs, intercept, response) {
  lapply(seq_len(cn), function(i) {
    o <- cs$obs[[i]]
    xi <- approx(cs$s, cs$x[, i], o$t)$y
    c(o, list(X = cbind(eval_basis(intercept, o$t), xi * eval_basis(response, o$t))))
  })
}

test_that("a concurrent model with a constant beta is lm() on the stacked observed values", {
  lin <- bspline(c(0, 1), order = 2)
  const <- bspline(c(0, 1), order = 1)
  for (kind in names(concurrent_cases)) {
    cs <- concurrent_cases[[kind]]
    fit <- freg_fit(concurrent_design(cs, lin, const), lamphi = 0, lam = 0, ridge = 0)
    tt <- unlist(lapply(cs$obs, `[[`, "t"))
    yy <- unlist(lapply(cs$obs, `[[`, "y"))
    w <- unlist(lapply(cs$obs, `[[`, "w"))
    xx <- unlist(lapply(seq_len(cn), function(i) approx(cs$s, cs$x[, i], cs$obs[[i]]$t)$y))
    ref <- lm(yy ~ tt + xx, weights = w)
    expect_equal(predict(fit, t = c(0, 0.5))$surfaces[[1]][, 1], rep(unname(coef(ref)["xx"]), 2),
                 tolerance = 1e-10, info = kind)
    expect_equal(predict(fit, t = c(0, 1))$intercept, unname(coef(ref)[1] + coef(ref)[2] * c(0, 1)),
                 tolerance = 1e-10, info = kind)
    df <- as.data.frame(fit)
    expect_equal(df$value - df$fit, unname(residuals(ref)), tolerance = 1e-9, info = kind)
  }
})

test_that("a concurrent fit and its leave-one-curve-out criterion are those of its rows", {
  ib <- bspline(seq(0, 1, by = 0.25))
  rb <- bspline(c(0, 0.5, 1), order = 3)
  for (kind in names(concurrent_cases)) {
    cs <- concurrent_cases[[kind]]
    d <- concurrent_design(cs, ib, rb)
    # beta(t) = theta(t)'b: its roughness alone, no penalty across s.
    expect_equal(d$pen1[1:4, 1:4, 1], basis_penalty(rb, 2), tolerance = 1e-12, info = kind)
    expect_identical(max(abs(d$pen2)), 0, info = kind)
    rows <- concurrent_rows(cs, ib, rb)
    P <- design_penalty(d, 1e-3, c(1e-2, 0))
    expect_equal(freg_fit(d, lamphi = 1e-3, lam = c(1e-2, 0), ridge = 0)$coef, pwls(rows, P), tolerance = 1e-9, info = kind)
    cv <- freg_cv(d, lamphi = 1e-3, lam = c(1e-2, 0), ridge = 0)
    expect_equal(cv$cv, brute_loo(rows, P), tolerance = 1e-9, info = kind)
    expect_equal(cv$cv, freg_cv(d, lamphi = 1e-3, lam = c(1e-2, 0), ridge = 0, loo = "refit")$cv, tolerance = 1e-9,
                 info = kind)
  }
})

test_that("a concurrent fit predicts, bands and summarizes from its rows", {
  ib <- bspline(seq(0, 1, by = 0.25))
  rb <- bspline(c(0, 0.5, 1), order = 3)
  cs <- concurrent_cases$complete
  fit <- freg_fit(concurrent_design(cs, ib, rb), lamphi = 1e-3, lam = c(1e-2, 0), ridge = 0)
  rows <- concurrent_rows(cs, ib, rb)
  expect_equal(predict(fit, newdata = cs$x), fitted(fit), tolerance = 1e-12)
  expect_equal(fitted(fit)[, 4], drop(rows[[4]]$X %*% fit$coef), tolerance = 1e-12)
  # New curves on the predictor's grid, read at the response's points.
  tp <- c(0.05, 0.5, 0.95)
  xi <- approx(ct, cs$x[, 2], tp)$y
  band <- predict(fit, newdata = cs$x[, 2], t = tp, se.fit = TRUE)
  X <- cbind(eval_basis(ib, tp), xi * eval_basis(rb, tp))
  expect_equal(drop(band$fit), drop(X %*% fit$coef), tolerance = 1e-12)
  expect_equal(drop(band$se), sqrt(rowSums((X %*% vcov(fit)) * X)), tolerance = 1e-10)
  b <- predict(fit, t = tp, s = 0.3, interval = "confidence")
  expect_equal(drop(b$surfaces[[1]]), drop(eval_basis(rb, tp) %*% fit$B[[1]]), tolerance = 1e-12)
  expect_true(all(b$lower$surfaces[[1]] < b$surfaces[[1]] & b$surfaces[[1]] < b$upper$surfaces[[1]]))
  df <- as.data.frame(fit)
  expect_identical(nrow(df), length(cs$y))
  expect_equal(df$fit, as.vector(fitted(fit)), tolerance = 1e-12)
  expect_equal(attr(logLik(fit), "df"), fit$df + 1)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

# ---- The historical model --------------------------------------------------------

set.seed(31)
hn <- 8
hs <- seq(0, 1, length.out = 9)
ht <- c(0, 0.07, 0.2, 0.33, 0.5, 0.61, 0.8, 0.93, 1)   # between the grid's points too
hx <- sapply(seq_len(hn), function(i) rnorm(1) + rnorm(1) * cos(pi * hs) + rnorm(1) * sin(2 * pi * hs))
hy <- matrix(rnorm(length(ht) * hn), length(ht)) + 0.3 * ht
hb <- list(intercept = bspline(c(0, 1), order = 2), response = bspline(c(0, 1), order = 2),
           predictor = bspline(c(0, 0.5, 1), order = 2))

# The historical scores z_iv(t) = int_0^t psi_v(s) x_i(s) ds of the line
# through the grid values of psi_v x_i (what the trapezoidal rule integrates
# over each panel): the polygon's area up to t, its last vertex the line's
# value at t (approx()).
brute_scores <- function(x, tp, basis) {
  psi <- eval_basis(basis, hs)
  vapply(seq_len(ncol(psi)), function(v) {
    f <- psi[, v] * x
    vapply(tp, function(a) {
      u <- c(hs[hs < a], a)
      fu <- c(f[hs < a], approx(hs, f, a)$y)
      sum(diff(u) * (fu[-1] + fu[-length(fu)]) / 2)
    }, 0)
  }, numeric(length(tp)))
}

test_that("historical rows are the lower-triangular quadrature checked by brute-force integration", {
  d <- freg_design(hy, hx, ht, hs, intercept = hb$intercept, response = hb$response,
                   predictor = hb$predictor, model = "historical")
  w <- trap(ht)
  rows <- lapply(seq_len(hn), function(i) {
    z <- brute_scores(hx[, i], ht, hb$predictor)
    th <- eval_basis(hb$response, ht)
    list(X = cbind(eval_basis(hb$intercept, ht),
                   do.call(cbind, lapply(seq_len(ncol(z)), function(v) z[, v] * th))),
         y = hy[, i], w = w)
  })
  X <- do.call(rbind, lapply(rows, `[[`, "X"))
  expect_equal(d$points$S, sqrt(rep(w, hn)) * X, tolerance = 1e-9)
  # The unpenalized fit is weighted least squares on those rows.
  fit <- freg_fit(d, lamphi = 0, lam = 0, ridge = 0)
  ref <- lm(unlist(lapply(rows, `[[`, "y")) ~ X - 1, weights = rep(w, hn))
  expect_equal(fit$coef, unname(coef(ref)), tolerance = 1e-7)
  P <- design_penalty(d, 1e-3, c(1e-3, 1e-2))
  expect_equal(freg_cv(d, lamphi = 1e-3, lam = c(1e-3, 1e-2), ridge = 0)$cv, brute_loo(rows, P), tolerance = 1e-8)
  # The surface exists below the diagonal only; new curves predict as the
  # design's own.
  fit <- freg_fit(d, lamphi = 1e-3, lam = c(1e-3, 1e-2), ridge = 0)
  p <- predict(fit, t = c(0.2, 0.8), s = c(0.1, 0.5, 0.9), se.fit = TRUE)
  expect_identical(is.na(p$surfaces[[1]]), outer(c(0.2, 0.8), c(0.1, 0.5, 0.9), "<"))
  expect_identical(is.na(p$se$surfaces[[1]]), is.na(p$surfaces[[1]]))
  expect_equal(p$surfaces[[1]][2, 1:2],
               drop(eval_basis(hb$response, 0.8) %*% fit$B[[1]] %*% t(eval_basis(hb$predictor, c(0.1, 0.5)))),
               tolerance = 1e-12)
  expect_equal(predict(fit, newdata = hx[, 1:3]), fitted(fit)[, 1:3], tolerance = 1e-12)
  expect_true(all(is.na(confint(fit, parm = 1, t = 0.3, s = c(0.2, 0.6))[2, 3:5])))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("historical scores of smoothed curves are the integrals of the smooths", {
  set.seed(5)
  xc <- curves(lapply(seq_len(hn), function(i) {
    tp <- sort(c(0, 1, runif(6)))
    list(t = tp, y = approx(hs, hx[, i], tp)$y)
  }))
  d <- freg_design(hy, xc, ht, intercept = hb$intercept, response = bspline(c(0, 1), order = 1),
                   predictor = hb$predictor, model = "historical")
  omega <- d$integrators$x[[1]]$basis
  for (i in c(1, 6)) {
    a <- d$xrep[[1]][i, ]
    z <- vapply(1:3, function(v) vapply(ht, function(u) if (u == 0) 0 else
      integrate(function(s) drop(eval_basis(omega, s) %*% a) * eval_basis(hb$predictor, s)[, v], 0, u,
                rel.tol = 1e-12)$value, 0), numeric(length(ht)))
    r <- d$points$rows[[i]]
    S <- d$points$S[r, , drop = FALSE] / sqrt(trap(ht))
    expect_equal(S[, 3:5], z, tolerance = 1e-9)
  }
})

test_that("the concurrent and historical fits are as close to the truth as mgcv's", {
  skip_if_not_installed("mgcv")
  set.seed(2024)
  n <- 60
  g <- seq(0, 1, length.out = 21)
  A <- cbind(rnorm(n), sapply(1:5, function(j) rnorm(n, sd = 1.5 / j)))
  X <- t(A %*% t(cbind(1, sapply(1:5, function(j) cos(j * pi * g)))))
  b <- bspline(seq(0, 1, by = 0.125))
  long <- data.frame(t = rep(g, n), x = as.vector(X))
  # Concurrent: beta(t) = 1 + t + cos(2 pi t) / 2.
  beta <- function(t) 1 + t + cos(2 * pi * t) / 2
  Y <- sin(2 * pi * g) + beta(g) * X + matrix(rnorm(length(X), sd = 0.3), length(g))
  sel <- suppressWarnings(freg_select(freg_design(Y, X, g, intercept = b, model = "concurrent")))
  long$y <- as.vector(Y)
  gm <- mgcv::gam(y ~ s(t, k = 11) + s(t, by = x, k = 11), data = long, method = "REML")
  eg <- seq(0, 1, length.out = 101)
  err_k <- sqrt(mean((predict(sel, t = eg)$surfaces[[1]][, 1] - beta(eg))^2))
  err_m <- sqrt(mean((predict(gm, data.frame(t = eg, x = 1), type = "terms")[, 2] - beta(eg))^2))
  expect_lt(err_k, 1.1 * err_m)
  # Historical: beta(t, s) = 3 exp(-10 (t - s)^2) - 1.5 s t over s <= t, on
  # the shared grid (where the rule is the trapezoidal rule up to each t).
  bh <- function(t, s) 3 * exp(-10 * (t - s)^2) - 1.5 * s * t
  m <- length(g)
  Q <- t(vapply(seq_len(m), function(j) {
    w <- numeric(m)
    if (j > 1) w[seq_len(j)] <- trap(g[seq_len(j)])
    w
  }, numeric(m)))
  Y <- sin(2 * pi * g) + (Q * outer(g, g, bh)) %*% X + matrix(rnorm(length(X), sd = 0.4), m)
  b5 <- bspline(seq(0, 1, by = 0.25), order = 3)
  sel <- suppressWarnings(freg_select(freg_design(Y, X, g, intercept = b, response = b5,
                                                  predictor = b5, model = "historical")))
  long$y <- as.vector(Y)
  long$Tm <- matrix(long$t, nrow(long), m)
  long$Sm <- matrix(g, nrow(long), m, byrow = TRUE)
  long$Lm <- Q[rep(seq_len(m), n), ] * t(X)[rep(seq_len(n), each = m), ]
  gm <- mgcv::gam(y ~ s(t, k = 11) + te(Tm, Sm, by = Lm, k = c(6, 6)), data = long, method = "REML")
  sg <- seq(0, 1, length.out = 31)
  below <- outer(sg, sg, ">=")
  nd <- list(t = rep(0.5, 31^2), Tm = matrix(rep(sg, 31)), Sm = matrix(rep(sg, each = 31)),
             Lm = matrix(1, 31^2))
  err_k <- sqrt(mean((predict(sel, t = sg, s = sg)$surfaces[[1]] - outer(sg, sg, bh))[below]^2))
  err_m <- sqrt(mean((matrix(predict(gm, nd, type = "terms")[, 2], 31) - outer(sg, sg, bh))[below]^2))
  expect_lt(err_k, 1.1 * err_m)
})

test_that("the models and grids are refused where they do not apply, naming the argument", {
  xs <- concurrent_cases$complete$x
  cases <- list(
    list(quote(freg_design(cy, xs, ct, model = "lagged", intercept = gb)), "`model`.*linear"),
    list(quote(freg_design(cy, list(xs, rnorm(cn)), ct, model = c("concurrent", "historical"),
                           intercept = gb)), "`model`.*scalar covariate"),
    list(quote(freg_design(cy[3, ], xs, s = ct, predictor = gb, model = "concurrent")),
         "`model`.*scalar response"),
    list(quote(freg_design(cy, xs[3:11, ], ct, s = ct[3:11], intercept = gb, model = "concurrent")),
         "`s`.*covers the response's span"),
    list(quote(freg_design(cy_cur, cy_cur, intercept = gb, model = "concurrent", integrate = "quadrature")),
         "`integrate`.*smooth"),
    list(quote(freg_design(gy, list(gx1, gx2), gt, s = list(gs1), intercept = gb)), "`s`.*list of 2 grids"),
    list(quote(freg_design(gy, list(gx1, gx2), gt, s = list(gs1, gs2), intercept = gb,
                           predictor = list(gb, gp2), ws = quad_weights(gs1))), "`ws`.*list of 2"),
    list(quote(freg_design(gy, list(gx1, gx2), gt, s = list(gs1, gs1), intercept = gb)),
         "`x\\[\\[2\\]\\]`.*one row per point of `s\\[\\[2\\]\\]`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  fit <- freg_fit(freg_design(hy, hx, ht, hs, intercept = hb$intercept, response = hb$response,
                              predictor = hb$predictor, model = "historical"), lamphi = 1e-3, lam = 1e-3, ridge = 0)
  expect_error(predict(fit, newdata = curves(list(list(t = hs, y = hx[, 1])))), "`newdata`.*complete matrix")
})

test_that("concurrent, historical and scalar terms together: leaving a curve out is refitting without it", {
  set.seed(3)
  n <- 7
  t <- seq(0, 1, length.out = 11)
  s2 <- seq(0, 2, length.out = 9)
  x <- sapply(1:n, function(i) rnorm(1) + rnorm(1) * sin(2 * pi * t))
  x2 <- matrix(rnorm(9 * n), 9)
  z <- rnorm(n)
  y <- sin(2 * pi * t) + (1 + t) * x + outer(t, z) + matrix(rnorm(length(t) * n, sd = 0.2), length(t))
  b <- bspline(seq(0, 1, by = 0.25))
  make <- function(keep) freg_design(y[, keep], list(x[, keep], x2[, keep], z[keep]), t, s = list(t, s2, NULL),
                                     intercept = b, response = b, predictor = list(b, bspline(c(0, 1, 2), 3), NULL),
                                     model = c("concurrent", "historical", "linear"))
  d <- make(seq_len(n))
  lam <- matrix(1e-3, 3, 2)
  w <- quad_weights(t)
  brute <- vapply(seq_len(n), function(i) {
    f <- freg_fit(make(-i), lamphi = 1e-3, lam = lam, ridge = 1e-6)
    sum(w * (y[, i] - predict(f, newdata = list(x[, i], x2[, i], z[i])))^2)
  }, 0)
  expect_equal(freg_cv(d, lamphi = 1e-3, lam = lam, ridge = 1e-6)$loo_error, sum(brute), tolerance = 1e-9)
  expect_equal(freg_loo(d, lamphi = 1e-3, lam = lam, ridge = 1e-6, ileft = 4)$loo_error, brute[4], tolerance = 1e-9)
})
