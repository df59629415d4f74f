# REML and ML of the functional regression against oracles that do not
# share its path: the model matrix built from the bases themselves, mgcv's
# paraPen on that matrix and the same penalties (mgcv's sp is the package's
# weight itself: both penalize X'WX + sum_j lambda_j P_j with the same W),
# and -2 log-likelihoods from determinant() of the full marginal covariance.

# A small complete-grid design, its model matrix at the grid points row by
# row (curve i, point t_j: phi(t_j), then z_i' (x) theta(t_j), the order of
# vec(B)), the weights of its rows and its penalties padded to the unknowns.
reml_design <- function(n = 25, seed = 4, sd = 0.3,
                        beta = function(t, s) 2 * sin(pi * t) * cos(pi * s) + t * s) {
  set.seed(seed)
  t <- seq(0, 1, length.out = 9)
  s <- seq(0, 1, length.out = 11)
  x <- sapply(seq_len(n), function(i) rnorm(1) + rnorm(1) * cos(pi * s) + rnorm(1) * sin(pi * s) +
                rnorm(1) * cos(2 * pi * s) + rnorm(1) * sin(2 * pi * s))
  y <- sin(2 * pi * t) + outer(t, s, beta) %*% (quad_weights(s) * x) +
    matrix(rnorm(length(t) * n, sd = sd), length(t))
  b <- bspline(c(0, 0.5, 1))
  d <- freg_design(y, x, t, s, intercept = b, response = b, predictor = b)
  a <- kalvorn:::.freg_arrays(d, NULL)
  th <- eval_basis(b, t)
  X <- do.call(rbind, lapply(seq_len(n), function(i) cbind(th, kronecker(t(a$xpsi[i, , 1]), th))))
  N <- ncol(X)
  pad <- function(P, at) {
    M <- matrix(0, N, N)
    M[at, at] <- P
    M
  }
  blk <- a$m + seq_len(N - a$m)
  list(d = d, a = a, X = X, y = as.vector(y), w = rep(d$wt, n),
       P = list(pad(a$rphi, seq_len(a$m)), pad(a$pen1[, , 1], blk), pad(a$pen2[, , 1], blk)))
}

test_that("the model matrix built from the bases gives the arrays' normal equations", {
  f <- reml_design()
  A0 <- kalvorn:::.freg_normal(f$a, 0, matrix(0, 1, 2), 0)
  expect_equal(crossprod(f$X, f$w * f$X), A0$amat, tolerance = 1e-12)
  expect_equal(drop(crossprod(f$X, f$w * f$y)), A0$rhs, tolerance = 1e-12)
})

# -2 log-likelihood of y ~ N(X_f b, sigma^2 V0), V0 = W^-1 + Z S_+^-1 Z',
# the fixed effects X_f = X U_0 on an orthonormal basis of the penalty's
# null space, Z = X U_+ on its range, sigma^2 and b at their (restricted)
# maximum; the package's criterion leaves out the constant -log|W|.
brute_likelihood <- function(f, lam, ridge, criterion) {
  S <- Reduce(`+`, Map(`*`, f$P, lam)) + ridge * diag(ncol(f$X))
  e <- eigen(S, symmetric = TRUE)
  r <- sum(e$values > 1e-9 * e$values[1L])
  Up <- e$vectors[, seq_len(r), drop = FALSE]
  U0 <- e$vectors[, -seq_len(r), drop = FALSE]
  Z <- f$X %*% Up
  V0 <- diag(1 / f$w) + Z %*% solve(crossprod(Up, S %*% Up), t(Z))
  Vi <- solve(V0)
  Xf <- f$X %*% U0
  n <- length(f$y)
  p <- ncol(Xf)
  bf <- if (p) solve(crossprod(Xf, Vi %*% Xf), crossprod(Xf, Vi %*% f$y)) else numeric()
  res <- f$y - Xf %*% bf
  Q <- drop(crossprod(res, Vi %*% res))
  ldet <- function(M) determinant(M, logarithm = TRUE)$modulus[[1L]]
  if (criterion == "ml") return(n * log(2 * pi * Q / n) + n + ldet(V0) + sum(log(f$w)))
  (n - p) * log(2 * pi * Q / (n - p)) + (n - p) + ldet(V0) +
    (if (p) ldet(crossprod(Xf, Vi %*% Xf)) else 0) + sum(log(f$w))
}

test_that("REML and ML are -2 log-likelihoods of the full marginal covariance", {
  f <- reml_design(n = 8)
  lik <- list(reml = kalvorn:::.freg_likelihood(f$a, f$d, "reml"),
              ml = kalvorn:::.freg_likelihood(f$a, f$d, "ml"))
  # Weights of one size, far apart, a penalty held at 0, and a ridge (no
  # fixed effects then).
  cases <- list(c(1e-3, 1e-3, 1e-3, 0), c(1e-6, 10, 1e-5, 0), c(1e-2, 0, 1e-3, 0),
                c(1e-3, 1e-2, 1e-4, 1e-5))
  for (cs in cases) for (cr in names(lik)) {
    ours <- lik[[cr]](list(lamphi = cs[1L], lam = matrix(cs[2:3], 1L), ridge = cs[4L]))$value
    expect_equal(ours, brute_likelihood(f, cs[1:3], cs[4L], cr), tolerance = 1e-9,
                 label = sprintf("%s at %s", cr, paste(cs, collapse = ", ")))
  }
})

test_that("the gradient is the central difference of the criterion, on every kind of design", {
  f <- reml_design()
  set.seed(2)
  kd <- f$d
  ymiss <- kd$y
  ymiss[sample(length(ymiss), 30)] <- NA
  b <- bspline(c(0, 0.5, 1))
  designs <- list(
    grid = kd,
    points = freg_design(ymiss, kd$x[[1]], kd$t, kd$s, intercept = b, response = b, predictor = b),
    scalar_response = freg_design(colSums(kd$ws * kd$x[[1]]) + rnorm(ncol(kd$y), sd = 0.1),
                                  kd$x[[1]], s = kd$s, predictor = b),
    scalar_predictor = freg_design(kd$y, list(rnorm(ncol(kd$y))), t = kd$t, intercept = b,
                                   response = b))
  h <- 1e-4
  for (nm in names(designs)) for (cr in c("reml", "ml")) for (ridge in c(0, 1e-4)) {
    a <- kalvorn:::.freg_arrays(designs[[nm]], NULL)
    lik <- kalvorn:::.freg_likelihood(a, designs[[nm]], cr)
    v <- c(1e-3, 3e-3, 2e-4, ridge)
    at <- function(v) lik(kalvorn:::.weight_setting(v, 1L))
    g <- at(v)$gradient
    num <- vapply(seq_along(v), function(j) {
      if (v[j] == 0) return(0)
      up <- replace(v, j, v[j] * exp(h))
      down <- replace(v, j, v[j] * exp(-h))
      (at(up)$value - at(down)$value) / (2 * h)
    }, 0)
    # A weight whose penalty is zero (a scalar side) has no derivative.
    expect_equal(g, num, tolerance = 1e-5, label = sprintf("%s %s ridge %g", nm, cr, ridge))
  }
})

test_that("the choice is mgcv's REML and ML on the same matrix and penalties", {
  skip_if_not_installed("mgcv")
  # A surface the data determine in both directions: every weight interior.
  f <- reml_design(beta = function(t, s) 3 * exp(-10 * (t - s)^2))
  g_of <- function(cr, sp = NULL)
    mgcv::gam(f$y ~ f$X - 1, weights = f$w, method = toupper(cr),
              paraPen = list(`f$X` = c(f$P, if (!is.null(sp)) list(sp = sp))))
  for (cr in c("reml", "ml")) {
    sel <- freg_select(f$d, criterion = cr)
    g <- g_of(cr)
    expect_true(sel$converged)
    expect_equal(c(sel$lamphi, sel$lam), unname(g$sp), tolerance = 1e-3, label = cr)
    # Values: 2 x mgcv's score plus sum(log w), at mgcv's choice and at a
    # fixed setting far from it.
    lik <- kalvorn:::.freg_likelihood(f$a, f$d, cr)
    for (sp in list(unname(g$sp), c(1e-6, 1, 1e-2))) {
      ours <- lik(list(lamphi = sp[1L], lam = matrix(sp[2:3], 1L), ridge = 0))$value
      expect_equal(ours, 2 * as.numeric(g_of(cr, sp)$gcv.ubre) + sum(log(f$w)), tolerance = 1e-8)
    }
    expect_equal(sel$cv, 2 * as.numeric(g$gcv.ubre) + sum(log(f$w)), tolerance = 1e-6)
  }
  # The response at its own points: the weighted rows of its system are the
  # model matrix, unweighted for mgcv (the constant is then 0).
  set.seed(8)
  ymiss <- f$d$y
  ymiss[sample(length(ymiss), 40)] <- NA
  b <- bspline(c(0, 0.5, 1))
  dp <- freg_design(ymiss, f$d$x[[1]], f$d$t, f$d$s, intercept = b, response = b, predictor = b)
  S <- dp$points$S
  ys <- dp$points$ys
  sel <- freg_select(dp, criterion = "reml")
  g <- mgcv::gam(ys ~ S - 1, method = "REML", paraPen = list(S = f$P))
  expect_equal(c(sel$lamphi, sel$lam), unname(g$sp), tolerance = 1e-3)
  expect_equal(sel$cv, 2 * as.numeric(g$gcv.ubre), tolerance = 1e-6)
  # The ridge as a fourth variance parameter, at fixed weights (the values
  # agree at every setting; the likelihood can have a plateau toward
  # lamphi = 0 once the ridge covers the intercept's null space).
  lik <- kalvorn:::.freg_likelihood(kalvorn:::.freg_arrays(dp, NULL), dp, "reml")
  for (sp in list(c(1e-5, 1e-3, 1e-3, 1e-3), c(1e-3, 1e-2, 1e-4, 1e-5))) {
    g <- mgcv::gam(ys ~ S - 1, method = "REML",
                   paraPen = list(S = c(f$P, list(diag(ncol(S))), list(sp = sp))))
    ours <- lik(list(lamphi = sp[1L], lam = matrix(sp[2:3], 1L), ridge = sp[4L]))$value
    expect_equal(ours, 2 * as.numeric(g$gcv.ubre), tolerance = 1e-9)
  }
})

test_that("the pseudo-determinant keeps its small eigenvalues when the weights are far apart", {
  # Two penalties on one orthonormal frame with overlapping ranges and a
  # common null direction: |S|_+ is the product of l1 e1 + l2 e2 over the
  # directions where either is non-zero.
  set.seed(5)
  K <- 8
  Q <- qr.Q(qr(matrix(rnorm(K * K), K)))
  e1 <- c(5, 3, 1, 0.5, 0, 0, 0, 0)
  e2 <- c(0, 0, 2, 1, 4, 0.1, 3, 0)
  P <- list(Q %*% (e1 * t(Q)), Q %*% (e2 * t(Q)))
  for (l in list(c(1, 1), c(1e10, 1), c(1, 1e10), c(1e-6, 1e8))) {
    ev <- (l[1L] * e1 + l[2L] * e2)[1:7]
    r <- kalvorn:::.block_pseudo_logdet(P, l, rank = 7L)
    expect_equal(r$logdet, sum(log(ev)), tolerance = 1e-12, label = paste(l, collapse = ", "))
    expect_equal(r$trace, c(sum(l[1L] * e1[1:7] / ev), sum(l[2L] * e2[1:7] / ev)), tolerance = 1e-10)
  }
})

test_that("the selection records its criterion, and its fit is the penalized fit there", {
  f <- reml_design()
  sel <- freg_select(f$d, criterion = "reml")
  expect_identical(sel$criterion, "reml")
  expect_identical(freg_select(f$d)$criterion, "loo")
  fit <- freg_fit(f$d, lamphi = sel$lamphi, lam = sel$lam, ridge = sel$ridge)
  expect_identical(coef(sel), coef(fit))
  expect_identical(sel$df, fit$df)
  expect_output(print(sel), "by REML")
  expect_output(print(sel), "REML criterion")
  # One panel per weight: the criterion along the path against that weight,
  # the chosen weight and criterion marked.
  panels <- drawn(expect_identical(plot(sel), sel), "plot")
  expect_length(panels, 3L)
  for (j in 1:3) {
    expect_identical(panels[[j]]$x, sel$grid[[j]])
    expect_identical(panels[[j]]$y, sel$grid$cv)
  }
  marks <- drawn(plot(sel), "points")
  chosen <- c(sel$lamphi, sel$lam)
  for (j in 1:3)
    expect_true(any(vapply(marks, function(p) identical(p, list(x = chosen[j], y = sel$cv)), NA)))
  expect_error(freg_select(f$d, criterion = "reml", loo = "refit"), "criterion = \"reml\"")
  expect_error(freg_select(f$d, criterion = "gcv"), "criterion")
  arrays <- unclass(f$d)[c("ytheta", "xpsi", "rphi", "pen1", "pen2", "gphi", "gphith", "gthth",
                           "yphi", "yy", "dims")]
  expect_error(freg_select(arrays, criterion = "ml"), "design.*freg_design")
})

test_that("a surface in the null space of a penalty is a remark, not a warning", {
  # The s-roughness weight runs to the top of its range (these draws see
  # beta's bend in s too faintly), where the model drops that penalized part.
  f <- reml_design(sd = 0.3)
  sel <- expect_silent(freg_select(f$d, criterion = "reml"))
  expect_match(sel$remarks, "lam\\[1,2\\].*variance 0", all = FALSE)
  expect_output(print(sel), "null space")
})
