# Functional principal components: the pieces against brute-force loops and
# closed forms on tiny cases, the estimator against simulated truth.

ns <- asNamespace("kalvorn")

# Curves with mean mu, three known eigenfunctions and noise; n curves with
# their own points (a number of them drawn from `points`), or a common grid.
fpca_truth <- list(
  mu = function(t) sin(2 * pi * t) + t,
  phi = list(function(t) sqrt(2) * cos(2 * pi * t), function(t) sqrt(2) * sin(2 * pi * t),
             function(t) sqrt(2) * cos(4 * pi * t)),
  lambda = c(1, 0.5, 0.25), sigma = 0.2)
fpca_draw <- function(n, points, seed, grid = NULL) {
  set.seed(seed)
  xi <- sapply(fpca_truth$lambda, function(l) rnorm(n, sd = sqrt(l)))
  curve <- function(i, t) fpca_truth$mu(t) +
    Reduce(`+`, lapply(1:3, function(k) xi[i, k] * fpca_truth$phi[[k]](t)))
  pts <- lapply(seq_len(n), function(i)
    if (is.null(grid)) sort(runif(if (length(points) == 1L) points else sample(points, 1))) else grid)
  list(t = pts, y = lapply(seq_len(n), function(i) curve(i, pts[[i]]) +
                             rnorm(length(pts[[i]]), sd = fpca_truth$sigma)),
       xi = xi, curve = curve)
}
fpca_l2_errors <- function(fit) {
  g <- fit$grid
  vapply(1:3, function(k) {
    f <- g$fun[, k]
    tr <- fpca_truth$phi[[k]](g$x)
    sqrt(sum(g$w * (sign(sum(g$w * f * tr)) * f - tr)^2))
  }, 0)
}

test_that("the product sums equal the loop over every pair of points within each curve", {
  set.seed(1)
  b <- bspline(seq(0, 1, length.out = 4))
  t <- list(c(0.1, 0.4, 0.8), c(0.3), c(0.2, 0.5, 0.6, 0.9), c(0.05, 0.95))
  obs <- list(t = unlist(t), id = rep(seq_along(t), lengths(t)), n = length(t))
  obs$phi <- ns$.basis_values(b, obs$t, 0L)
  r <- rnorm(length(obs$t))
  k <- b$nbasis
  # The design row of a product: the tensor basis at the pair, and 1 on the
  # diagonal for the noise; the curve with one point is in no fold.
  fold <- c(1, 0, 2, 1)
  design <- function(cs) {
    X <- NULL
    z <- NULL
    for (i in cs) {
      rows <- which(obs$id == i)
      for (j in rows) for (l in rows) {
        X <- rbind(X, c(kronecker(obs$phi[l, ], obs$phi[j, ]), j == l))
        z <- c(z, r[j] * r[l])
      }
    }
    list(X = X, z = z)
  }
  all <- design(which(fold > 0))
  p <- ns$.fpca_pairs(obs, r, k, folds = 2L)
  expect_equal(p$gram, crossprod(all$X), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(p$rhs, as.vector(crossprod(all$X, all$z)), tolerance = 1e-12)
  expect_equal(p$tss, sum(all$z^2), tolerance = 1e-12)
  expect_identical(p$npairs, 6 + 12 + 2)
  # The same from every curve's Phi_i'Phi_i given (the one-point curve's too).
  G <- ns$.by_curve(ns$.row_kron(obs$phi), obs$id, obs$n)
  expect_equal(ns$.fpca_pairs(obs, r, k, folds = 2L, G = G)[c("gram", "rhs", "tss")],
               p[c("gram", "rhs", "tss")], tolerance = 1e-12)
  # The folds' criterion: every fold fitted on the other curves' products
  # alone, by R's solve on the stacked design, scored on its own products.
  P <- ns$.fpca_surface_penalty(basis_penalty(b))
  lambda <- 1e-3
  err <- 0
  for (f in 1:2) {
    fit <- design(which(fold != f & fold > 0))
    theta <- solve(crossprod(fit$X) + lambda * P, crossprod(fit$X, fit$z))
    out <- design(which(fold == f))
    err <- err + sum((out$z - out$X %*% theta)^2)
  }
  expect_equal(ns$.fpca_surface_cv(p, P, lambda), err / length(all$z), tolerance = 1e-8)
})

test_that("the pooled mean is the penalized least-squares fit of every value pooled", {
  d <- fpca_draw(30, 2:6, 2)
  x <- curves(lapply(1:30, function(i) list(t = d$t[[i]], y = d$y[[i]])))
  b <- bspline(seq(0, 1, length.out = 7))
  R <- basis_penalty(b)
  fit <- suppressWarnings(fpca(x, b, R, npc = 1))
  X <- eval_basis(b, unlist(d$t))
  m <- length(unique(unlist(d$t)))
  ref <- solve(crossprod(X) + m * fit$mean$lambda * R, crossprod(X, unlist(d$y)))
  expect_equal(fit$mean$coef, as.vector(ref), tolerance = 1e-8)
})

test_that("the eigenpairs of a rank-two surface are its two functions, L2-normalised and signed", {
  b <- bspline(seq(0, 1, length.out = 6))
  grid <- list(x = seq(0, 1, length.out = 201))
  h <- grid$x[2L]
  grid$w <- h / 3 * c(1, rep(c(4, 2), 99), 4, 1)
  grid$rows <- ns$.basis_values(b, grid$x, 0L)
  # Two B-spline combinations orthogonal under the quadrature: f1 = B a,
  # f2 the part of B c orthogonal to f1.
  a <- c(1, 2, 3, 3, 2, 1, 0.5, 0.2)
  c2 <- c(-1, -0.5, 0, 0.3, 0.6, 1, 2, 3)
  f1 <- grid$rows %*% a
  J <- crossprod(grid$rows, grid$w * grid$rows)
  c2 <- c2 - sum(a * (J %*% c2)) / sum(a * (J %*% a)) * a
  f2 <- grid$rows %*% c2
  n1 <- sqrt(sum(grid$w * f1^2))
  n2 <- sqrt(sum(grid$w * f2^2))
  theta <- 3 * tcrossprod(a / n1) + tcrossprod(c2 / n2)
  e <- ns$.fpca_eigen(theta, grid)
  expect_equal(e$values, c(3, 1), tolerance = 1e-10)
  s2 <- sign(sum(grid$w * f2))
  expect_equal(e$fun[, 1], as.vector(f1 / n1), tolerance = 1e-8)
  expect_equal(e$fun[, 2], as.vector(s2 * f2 / n2), tolerance = 1e-8)
  # The basis coefficients reproduce the eigenfunctions on the grid.
  expect_equal(grid$rows %*% e$coef, e$fun, tolerance = 1e-8)
  expect_true(all(colSums(grid$w * e$fun) > 0))
})

test_that("the batched Cholesky gives each system's log-determinant, quadratic form and inverse", {
  set.seed(5)
  for (K in 1:4) {
    mats <- lapply(1:6, function(i) crossprod(matrix(rnorm(K * (K + 2)), K + 2)) + diag(K))
    b <- matrix(rnorm(6 * K), 6)
    ch <- ns$.batched_cholesky(matrix(unlist(mats), 6, K * K, byrow = TRUE), b, K)
    expect_equal(ch$logdet, vapply(mats, function(A) c(determinant(A)$modulus), 0), tolerance = 1e-10)
    expect_equal(ch$quad, vapply(1:6, function(i) sum(b[i, ] * solve(mats[[i]], b[i, ])), 0),
                 tolerance = 1e-10)
    inv <- ns$.batched_inverse(matrix(unlist(mats), 6, K * K, byrow = TRUE), K)
    for (i in 1:6) expect_equal(matrix(inv[i, ], K, K), solve(mats[[i]]), tolerance = 1e-10)
  }
})

test_that("conditional scores are the best linear prediction, their covariance its error's", {
  d <- fpca_draw(80, 4:8, 3)
  x <- curves(lapply(1:80, function(i) list(t = d$t[[i]], y = d$y[[i]])))
  b <- bspline(seq(0, 1, length.out = 8))
  fit <- fpca(x, b, basis_penalty(b), npc = 2)
  for (i in c(1, 40)) {
    E <- eval_basis(b, d$t[[i]]) %*% fit$efun
    L <- diag(fit$values[1:2])
    S <- E %*% L %*% t(E) + fit$sigma2 * diag(length(d$t[[i]]))
    r <- d$y[[i]] - eval_basis(b, d$t[[i]]) %*% fit$mean$coef
    expect_equal(unname(fit$scores[i, ]), as.vector(L %*% t(E) %*% solve(S, r)), tolerance = 1e-8)
    expect_equal(fit$score_cov[, , i], L - L %*% t(E) %*% solve(S, E %*% L), tolerance = 1e-8)
  }
})

test_that("without the bootstrap, a band's variance is the mean's posterior variance plus the scores'", {
  d <- fpca_draw(40, 3:6, 4)
  x <- curves(lapply(1:40, function(i) list(t = d$t[[i]], y = d$y[[i]])))
  b <- bspline(seq(0, 1, length.out = 7))
  R <- basis_penalty(b)
  fit <- fpca(x, b, R, npc = 2, nboot = 0)
  # The mean's covariance by the exported smoother of every value pooled as
  # one curve (distinct times: the pooled data are the values themselves).
  tt <- unlist(d$t)
  o <- order(tt)
  V <- vcov(smooth_fit(curves(list(list(t = tt[o], y = unlist(d$y)[o]))), b, R,
                       lambda = fit$mean$lambda))
  at <- c(0, 0.3, 0.75, 1)
  X <- eval_basis(b, at)
  p <- predict(fit, at = at, band = "pointwise")
  for (i in c(2, 31)) {
    Ei <- eval_basis(b, d$t[[i]]) %*% fit$efun
    L <- diag(fit$values[1:2])
    H <- L - L %*% t(Ei) %*% solve(Ei %*% L %*% t(Ei) + fit$sigma2 * diag(nrow(Ei)), Ei %*% L)
    E <- X %*% fit$efun
    expect_equal(unname(p$se[, i])^2, diag(X %*% V %*% t(X)) + diag(E %*% H %*% t(E)),
                 tolerance = 1e-8)
  }
})

test_that("a refit with curves counted c_i times is the refit of the data with them repeated", {
  d <- fpca_draw(25, 1:6, 6)
  b <- bspline(seq(0, 1, length.out = 6))
  obs_of <- function(curves) {
    t <- d$t[curves]
    o <- list(t = unlist(t), id = rep(seq_along(t), lengths(t)), y = unlist(d$y[curves]),
              n = length(t))
    o$w <- rep(1, length(o$t))
    o$phi <- eval_basis(b, o$t)
    o
  }
  cw <- rep(c(0, 1, 3, 2, 1), 5)
  grid <- list(x = seq(0, 1, length.out = 201))
  grid$w <- quad_weights(grid$x)
  grid$rows <- eval_basis(b, grid$x)
  P <- ns$.fpca_surface_penalty(basis_penalty(b))
  pen <- 2 * basis_penalty(b)
  f <- ns$.fpca_refit(ns$.fpca_sums(obs_of(1:25)), cw, pen, P, 1e-3, grid, 2L)
  g <- ns$.fpca_refit(ns$.fpca_sums(obs_of(rep(1:25, cw))), rep(1, sum(cw)), pen, P, 1e-3, grid, 2L)
  expect_equal(f$mean, g$mean, tolerance = 1e-10)
  expect_equal(f$values, g$values, tolerance = 1e-8)
  expect_equal(f$efun, g$efun, tolerance = 1e-6)
  expect_equal(f$sigma2, g$sigma2, tolerance = 1e-4)
  # Counting every curve once refits the data: the mean by R's solve of the
  # pooled penalized least squares, the eigenvalues those of fpca() at the
  # same smoothing parameters (its own surface's).
  x <- curves(lapply(1:25, function(i) list(t = d$t[[i]], y = d$y[[i]])))
  fit <- suppressWarnings(fpca(x, b, basis_penalty(b), npc = 2, nboot = 0))
  m_pool <- length(unique(unlist(d$t)))
  one <- ns$.fpca_refit(ns$.fpca_sums(obs_of(1:25)), rep(1, 25),
                        m_pool * fit$mean$lambda * basis_penalty(b), P, fit$surface$lambda,
                        fit$grid, 2L)
  X <- eval_basis(b, unlist(d$t))
  expect_equal(one$mean, as.vector(solve(crossprod(X) + m_pool * fit$mean$lambda * basis_penalty(b),
                                         crossprod(X, unlist(d$y)))), tolerance = 1e-8)
  expect_equal(one$values, fit$values[1:2], tolerance = 1e-8)
  expect_equal(one$sigma2, fit$sigma2, tolerance = 1e-4)
})

test_that("a bootstrap band's variance is the scores' plus the resampled reconstructions'", {
  d <- fpca_draw(40, 3:6, 4)
  x <- curves(lapply(1:40, function(i) list(t = d$t[[i]], y = d$y[[i]])))
  b <- bspline(seq(0, 1, length.out = 7))
  fit <- fpca(x, b, basis_penalty(b), npc = 2, nboot = 8, seed = 3)
  expect_identical(fit$boot, fpca(x, b, basis_penalty(b), npc = 2, nboot = 8, seed = 3)$boot)
  at <- c(0, 0.3, 0.75, 1)
  X <- eval_basis(b, at)
  p <- predict(fit, at = at, band = "pointwise")
  new <- predict(fit, newdata = x[c(5, 17)], at = at, band = "pointwise")
  bt <- fit$boot
  for (i in c(5, 17)) {
    Phi <- eval_basis(b, d$t[[i]])
    # Curve i's reconstruction under each resampled model by Woodbury-free
    # best linear prediction, L E' S^-1 r.
    xb <- sapply(1:8, function(j) {
      E <- Phi %*% bt$efun[, , j]
      L <- diag(bt$values[, j])
      S <- E %*% L %*% t(E) + bt$sigma2[j] * diag(nrow(E))
      X %*% bt$mean[, j] + X %*% bt$efun[, , j] %*% L %*% t(E) %*% solve(S, d$y[[i]] - Phi %*% bt$mean[, j])
    })
    E <- X %*% fit$efun
    H <- fit$score_cov[, , i]
    expect_equal(unname(p$se[, i])^2, diag(E %*% H %*% t(E)) + apply(xb, 1, var), tolerance = 1e-8)
    expect_equal(new$se[, match(i, c(5, 17))], p$se[, i], tolerance = 1e-10, ignore_attr = TRUE)
  }
  s <- predict(fit, at = at, band = "simultaneous", nsim = 400, seed = 2)
  expect_true(all(s$crit > qnorm(0.975)))
  expect_equal(s$se, p$se)
  # A complete matrix: each resample's scores by quadrature of the curve
  # centred at the resample's mean against its eigenfunctions.
  tt <- seq(0, 1, length.out = 15)
  dd <- fpca_draw(30, NULL, 5, grid = tt)
  Y <- do.call(cbind, dd$y)
  Phi <- eval_basis(b, tt)
  fit <- fpca(Y, Phi, basis_penalty(b), npc = 2, nboot = 6, seed = 1)
  w <- quad_weights(tt)
  bt <- fit$boot
  xb <- sapply(1:6, function(j) {
    F <- Phi %*% bt$efun[, , j]
    Phi %*% bt$mean[, j] + F %*% crossprod(F, w * (Y[, 4] - Phi %*% bt$mean[, j]))
  })
  E <- Phi %*% fit$efun
  V <- fit$sigma2 * crossprod(w * E)
  expect_equal(predict(fit, band = "pointwise")$se[, 4]^2,
               diag(E %*% V %*% t(E)) + apply(xb, 1, var), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("sparse curves: eigenfunctions, eigenvalues, noise and bands near the truth", {
  b <- bspline(seq(0, 1, length.out = 11))
  for (seed in 1:2) {
    d <- fpca_draw(300, 2:12, seed)
    x <- curves(lapply(1:300, function(i) list(t = d$t[[i]], y = d$y[[i]])))
    fit <- fpca(x, b, basis_penalty(b))
    expect_equal(fit$method, "conditional")
    expect_gte(fit$npc, 3)
    expect_lt(max(fpca_l2_errors(fit)), 0.45)
    expect_lt(max(abs(fit$values[1:3] / fpca_truth$lambda - 1)), 0.45)
    expect_lt(abs(fit$sigma2 - fpca_truth$sigma^2), 0.05)
    p <- predict(fit, at = seq(0, 1, by = 0.05), band = "pointwise")
    truth <- sapply(1:300, function(i) d$curve(i, seq(0, 1, by = 0.05)))
    cover <- mean(truth >= p$lower & truth <= p$upper)
    # With the bootstrap the bands carry the estimation error of the mean,
    # eigenfunctions, eigenvalues and noise beside the scores': close to
    # their level at 300 curves.
    expect_gt(cover, 0.85)
    expect_lt(cover, 0.99)
    expect_gt(cover, 0.93)
    expect_lt(cover, 0.98)
    # The simultaneous band is wider than the pointwise band.
    s <- predict(fit, newdata = x[1:3], at = seq(0, 1, by = 0.05), band = "simultaneous",
                 nsim = 500, seed = 1)
    expect_true(all(s$crit > qnorm(0.975)))
  }
})

test_that("dense curves: the components of the true curves' sample covariance, scores by quadrature", {
  # The oracle: the eigenpairs of the sample covariance of the noiseless
  # curves on the same grid with the same trapezoid weights, which the
  # estimator approaches up to the noise and the smoothing (the sample's own
  # departure from the population is no error of the estimator).
  t <- seq(0, 1, length.out = 50)
  d <- fpca_draw(100, NULL, 4, grid = t)
  Y <- do.call(cbind, d$y)
  X <- sapply(1:100, function(i) d$curve(i, t))
  w <- quad_weights(t)
  S <- cov(t(X))
  o <- eigen(sqrt(w) * S * rep(sqrt(w), each = 50), symmetric = TRUE)
  b <- bspline(seq(0, 1, length.out = 11))
  fit <- fpca(Y, eval_basis(b, t), basis_penalty(b))
  expect_equal(fit$method, "quadrature")
  expect_gte(fit$npc, 3)
  expect_lt(max(abs(fit$values[1:3] / o$values[1:3] - 1)), 0.05)
  for (k in 1:3) {
    f <- o$vectors[, k] / sqrt(w)
    g <- fit$grid$fun[, k]
    expect_lt(sqrt(sum(w * (sign(sum(w * f * g)) * f - g)^2)), 0.1)
    # The scores: the centred true curves projected on the oracle's function.
    xi <- crossprod(X - rowMeans(X), w * f)
    expect_gt(abs(cor(fit$scores[, k], xi)), 0.99)
  }
  expect_lt(abs(fit$sigma2 - fpca_truth$sigma^2), 0.01)
})

test_that("methods: fitted and residuals add up to the data, predict rescores the data", {
  fx <- smooth_fixture(m = 15, ncurves = 8, nbreaks = 6)
  Y <- fx$y
  Y[c(2, 20, 33)] <- NA
  # (The mean of these few curves is smoother than the search's range: its
  # warning says so.)
  fits <- suppressWarnings(list(
    matrix = fpca(fx$y, fx$phi, fx$penalty, npc = 2),
    missing = fpca(Y, fx$phi, fx$penalty, npc = 2),
    curves = fpca(curves(Y, time = fx$t), fx$basis, fx$penalty, npc = 2)))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    f <- fitted(fit)
    r <- residuals(fit)
    if (is.matrix(f)) {
      expect_equal(f + r, fit$data, info = nm)
    } else {
      expect_equal(unlist(f$y) + unlist(r$y), unlist(fit$data$y), info = nm, ignore_attr = TRUE)
    }
    expect_identical(nobs(fit), sum(!is.na(Y)) + if (nm == "matrix") 3L else 0L, info = nm)
    p <- predict(fit, newdata = fit$data, type = "scores")
    expect_equal(unname(p$scores), unname(fit$scores), info = nm)
    df <- as.data.frame(fit)
    expect_identical(nrow(df), 2L * length(fit$grid$x), info = nm)
    s <- summary(fit)
    expect_equal(s$table$cumulative[2], sum(fit$values[1:2]) / sum(fit$values), info = nm)
    expect_output(print(fit), "2 components", info = nm)
    expect_output(print(s), "Variance explained", info = nm)
  }
  # The tidy summaries: the table of summary(), the glance's counts, and one
  # augmented row per observed value whose columns add up.
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    td <- tidy(fit)
    expect_equal(td$cumulative, summary(fit)$table$cumulative, info = nm)
    expect_equal(td$eigenvalue, fit$values[1:2], info = nm)
    ef <- tidy(fit, matrix = "eigenfunctions")
    expect_equal(ef$value[ef$component == 2], fit$grid$fun[, 2], info = nm)
    gl <- glance(fit)
    expect_identical(c(nrow(gl), gl$ncurves, gl$nobs, gl$npc), c(1L, 8L, nobs(fit), 2L), info = nm)
    expect_identical(gl$nboot, 20L, info = nm)
    au <- augment(fit)
    expect_identical(nrow(au), nobs(fit), info = nm)
    expect_equal(au$.fitted + au$.resid, au$value, info = nm)
    f <- fitted(fit)
    expect_equal(au$.fitted, if (is.matrix(f)) f[!is.na(f)] else unlist(f$y), info = nm,
                 ignore_attr = TRUE)
  }
  expect_error(tidy(fits$matrix, matrix = "u"), "`matrix` must be")
  # The matrix with missing values and its curves have the same mean (their
  # operators differ by their grids: the matrix's rows, 201 points for curves).
  expect_equal(fits$missing$mean, fits$curves$mean, tolerance = 1e-8)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (w in c("components", "scree", "curves")) {
    expect_invisible(plot(fits$curves, which = w))
    # The plot's own exit handlers leave the call's BLAS scope to close.
    expect_false(ns$.blas_scope$active, info = w)
  }
})

test_that("bad input is named: too many components, one-point curves, too few times", {
  fx <- smooth_fixture(m = 15, ncurves = 8, nbreaks = 6)
  expect_error(fpca(fx$y, fx$phi, fx$penalty, npc = 8), "`npc` must be at most 7 \\(8 curves with pairs")
  expect_error(fpca(fx$y[, 1:2], fx$phi, fx$penalty, npc = 2), "`npc` must be at most 1")
  expect_error(fpca(fx$y[, 1, drop = FALSE], fx$phi, fx$penalty), "`y` must be at least 2 curves")
  # All curves at the same four points: nothing determines the surface off them.
  few <- fx$y[c(1, 5, 9, 13), ]
  expect_error(fpca(few, fx$phi[c(1, 5, 9, 13), ], fx$penalty), "cannot determine the covariance")
  # Curves with one point enter the mean only, and say so.
  x <- curves(c(lapply(1:8, function(i) list(t = fx$t, y = fx$y[, i])),
                list(list(t = 0.5, y = 1))))
  expect_warning(fit <- fpca(x, fx$basis, fx$penalty, npc = 2), "curve \"9\", with one point") |>
    suppressWarnings()
  expect_identical(fit$surface$npairs, 8 * 15 * 14)
  expect_error(fpca(fx$y, fx$phi, fx$penalty, pve = 1.5), "`pve` must be a fraction")
  expect_error(fpca(fx$y, fx$phi, fx$penalty, nboot = 1), "`nboot` must be 0 \\(no bootstrap\\) or at least 2")
})
