test_that("the design arrays are the quadratures of the sampled curves", {
  fx <- freg_fixture(n = 6)
  d <- fx$design
  expect_equal(d$dims, cbind(c(4L, 4L), c(4L, 3L)), ignore_attr = TRUE)
  expect_identical(d$nunk, as.integer(ncol(d$yphi) + 16 + 12))
  theta <- eval_basis(d$response[[2]], fx$t)
  expect_equal(d$ytheta[, 1:4, 2], t(fx$y) %*% (d$wt * theta), ignore_attr = TRUE)
  psi <- eval_basis(d$predictor[[2]], fx$s)
  expect_equal(d$xpsi[, 1:3, 2], t(fx$x[[2]]) %*% (d$ws * psi), ignore_attr = TRUE)
  expect_equal(d$yy, colSums(d$wt * fx$y^2))
  # Pair slice (1, 2): theta_2 (rows) against theta_1.
  theta1 <- eval_basis(d$response[[1]], fx$t)
  expect_equal(d$gthth[1:4, 1:4, 2], t(theta) %*% (d$wt * theta1), ignore_attr = TRUE)
  # The surface penalty in t for a surface whose coefficient matrix is B:
  # by default (marginal) the roughness of B's columns as curves in t,
  # tr(B' R_theta B); integrated, int int (d^2/dt^2 beta)^2 = tr(B' R_theta B G_psi).
  B <- matrix(rnorm(12), 4, 3)
  gpsi <- basis_penalty(d$predictor[[2]], 0)
  rtheta <- basis_penalty(d$response[[2]], 2)
  quad <- function(d) drop(t(as.vector(B)) %*% d$pen1[1:12, 1:12, 2] %*% as.vector(B))
  expect_equal(quad(d), sum(diag(t(B) %*% rtheta %*% B)))
  di <- freg_fixture(n = 6, penalty = "integrated")$design
  expect_equal(quad(di), sum(diag(t(B) %*% rtheta %*% B %*% gpsi)))
})

test_that("freg_system and freg_fit solve the kronecker-built normal equations", {
  fx <- freg_fixture()
  d <- fx$design
  lam <- rbind(c(1e-3, 2e-3), c(5e-4, 1e-3))
  sys <- freg_system(d, lamphi = 1e-3, lam = lam, ridge = 1e-6)
  ref <- ref_freg_system(d, 1e-3, lam, 1e-6)
  expect_equal(sys$amat, ref$A, tolerance = 1e-12)
  expect_equal(sys$rhs, ref$b, tolerance = 1e-12)

  fit <- freg_fit(d, lamphi = 1e-3, lam = lam, ridge = 1e-6)
  expect_identical(fit$status, 0L)
  expect_equal(fit$coef, drop(solve(ref$A, ref$b)), tolerance = 1e-8)
  # The same estimate as weighted least squares on the sampled curves.
  ls <- ref_freg_ls(fx, 1e-3, lam, 1e-6)
  expect_equal(fit$coef, ls$coef, tolerance = 1e-8)
  expect_equal(as.vector(fitted(fit)), drop(ls$X %*% ls$coef), tolerance = 1e-8)
  expect_equal(fit$B[[2]], matrix(fit$coef[ncol(d$yphi) + 16 + 1:12], 4, 3))

  wv <- freg_fit(d, lamphi = 1e-3, lam = lam, ridge = 1e-6, system = TRUE)
  expect_equal(wv$coef, fit$coef)
  expect_equal(wv$rhs0, ref$b, tolerance = 1e-12)
  expect_equal(wv$amat0, ref_freg_system(d, 0, 0 * lam, 0)$A, tolerance = 1e-12)

  surf <- predict(fit, t = c(0, 0.5), s = c(0.25, 1))
  psi <- eval_basis(d$predictor[[1]], c(0.25, 1))
  theta <- eval_basis(d$response[[1]], c(0, 0.5))
  expect_equal(surf$surfaces[[1]], theta %*% fit$B[[1]] %*% t(psi), ignore_attr = TRUE)
})

test_that("a singular regression system warns and gives no coefficients", {
  d <- freg_fixture(n = 4)$design
  zero <- d
  for (a in c("ytheta", "xpsi", "rphi", "gphi", "gphith", "gthth", "yphi")) zero[[a]] <- 0 * d[[a]]
  expect_warning(fit <- freg_fit(zero, lamphi = 0, lam = 0, ridge = 0), "singular system")
  expect_identical(fit$status, 1L)
  expect_true(all(is.na(fit$coef)))
})

test_that("one observation's share of the equations and its residual", {
  fx <- freg_fixture(n = 5)
  d <- fx$design
  shares <- lapply(1:5, function(i) freg_obs_system(d, i))
  total <- freg_system(d)
  expect_equal(Reduce(`+`, lapply(shares, `[[`, "amat")), total$amat, tolerance = 1e-12)
  expect_equal(Reduce(`+`, lapply(shares, `[[`, "rhs")), total$rhs, tolerance = 1e-12)
  fit <- freg_fit(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4)
  yhat <- fitted(fit)
  for (i in c(1, 4)) {
    rss <- sum(d$wt * (fx$y[, i] - yhat[, i])^2) + 1e-4 * sum(fit$coef^2)
    expect_equal(freg_obs_residual(d, i, fit$coef, ridge = 1e-4), rss, tolerance = 1e-8)
  }
})

test_that("leave-one-out fits, the criterion and its gradient", {
  fx <- freg_fixture(n = 7)
  d <- fx$design
  lam <- rbind(c(1e-3, 1e-3), c(2e-3, 5e-4))
  ridge <- 1e-4
  ref_cv <- function(lamphi, lam, ridge) {
    sum(vapply(seq_len(ncol(fx$y)), function(i) {
      coef <- ref_freg_ls(fx, lamphi, lam, ridge, obs = -i)$coef
      x_i <- ref_freg_rows(fx, i)
      sum(d$wt * (fx$y[, i] - drop(x_i %*% coef))^2) + ridge * sum(coef^2)
    }, 0))
  }
  loo <- freg_loo(d, lamphi = 1e-3, lam = lam, ridge = ridge, ileft = 3)
  expect_equal(loo$coef, ref_freg_ls(fx, 1e-3, lam, ridge, obs = -3)$coef, tolerance = 1e-8)
  expect_identical(loo$status, 0L)
  # The left-out fit's prediction of the observation, and its error.
  expect_equal(loo$yhat, drop(ref_freg_rows(fx, 3) %*% loo$coef), tolerance = 1e-8)
  expect_equal(loo$error, sum(d$wt * (fx$y[, 3] - loo$yhat)^2) + ridge * sum(loo$coef^2),
               tolerance = 1e-8)
  cv <- freg_cv(d, lamphi = 1e-3, lam = lam, ridge = c(ridge, 1e-2))
  expect_equal(cv$cv, c(ref_cv(1e-3, lam, ridge), ref_cv(1e-3, lam, 1e-2)), tolerance = 1e-8)
  expect_true(all(cv$status == 0L))

  g <- freg_gradient(d, lamphi = 1e-3, lam = lam, ridge = ridge)
  expect_named(g, c("lamphi", "lam[1,1]", "lam[2,1]", "lam[1,2]", "lam[2,2]"))
  h <- 1e-6
  crit <- function(lamphi, lam) freg_cv(d, lamphi = lamphi, lam = lam, ridge = ridge)$cv
  num <- c((crit(1e-3 + h, lam) - crit(1e-3 - h, lam)) / (2 * h),
           sapply(1:4, function(j) {
             up <- lam; up[j] <- up[j] + h
             dn <- lam; dn[j] <- dn[j] - h
             (crit(1e-3, up) - crit(1e-3, dn)) / (2 * h)
           }))
  expect_equal(unname(g), num, tolerance = 1e-4)
})

test_that("the ridge search fits at its ridge, or not at all", {
  fx <- freg_fixture(n = 7)
  d <- fx$design
  tight <- search_control(tol = 1e-6, maxit = 100)
  # This criterion falls toward ridge = 0; whether the search ends within its
  # tolerance of 0 (silently) or just above it (with a warning saying so)
  # depends on the BLAS kernel's last bits, and is not what is tested here.
  s <- suppressWarnings(freg_search(d, lamphi = 1e-4, lam = 1e-4, lower = 0, upper = 0.05,
                                    search = tight))
  expect_equal(s$coef, freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = s$ridge)$coef)
  nofit <- suppressWarnings(freg_search(d, lamphi = 1e-4, lam = 1e-4, lower = 0, upper = 0.05,
                                        search = tight, fit = FALSE))
  expect_identical(nofit$ridge, s$ridge)
  expect_false(inherits(nofit, "kalvorn_freg"))
  expect_null(nofit$coef)
})

test_that("regression degrees of freedom and the rank-deficiency warning", {
  fx <- freg_fixture(n = 6)
  d <- fx$design
  lam <- matrix(1e-3, 2, 2)
  fit <- freg_fit(d, lamphi = 1e-3, lam = lam, ridge = 1e-6)
  ls <- ref_freg_ls(fx, 1e-3, lam, 1e-6)
  # The hat matrix of the same fit as weighted least squares on the curves.
  X <- ls$X
  P <- crossprod(X, ls$w * X)
  H <- X %*% solve(P + (ref_freg_system(d, 1e-3, lam, 1e-6)$A - P), t(X) * rep(ls$w, each = ncol(X)))
  expect_equal(fit$df, sum(diag(H)), tolerance = 1e-8)
  expect_false(fit$rank_deficient)
  # Six observations cannot determine 35 unknowns without a penalty.
  expect_lt(rcond(freg_system(d)$amat), 1e-14)
  expect_warning(bare <- freg_fit(d, lamphi = 0, lam = 0, ridge = 0), "numerically rank-deficient.*a ridge of at least about .*`lamphi`")
  expect_true(bare$rank_deficient)
  expect_true(is.na(bare$df))
  expect_output(print(bare), "RANK-DEFICIENT")
})

test_that("freg_select lowers the criterion and reports the pure prediction error", {
  fx <- freg_fixture(n = 7)
  d <- fx$design
  for (select_ridge in c(FALSE, TRUE)) {
    # On 7 curves a block weight can end at a bound of the search while
    # the criterion still changes with it, which is warned about.
    sel <- suppressWarnings(freg_select(d, select_ridge = select_ridge))
    expect_lt(sel$cv, sel$cv_start)
    expect_equal(sel$cv, freg_cv(d, lamphi = sel$lamphi, lam = sel$lam, ridge = sel$ridge)$cv)
    expect_equal(sel$cv, min(sel$grid$cv))
    # Each left-out fit's residual at ridge 0, from the curves themselves.
    pure <- sum(vapply(seq_len(ncol(fx$y)), function(i) {
      coef <- ref_freg_ls(fx, sel$lamphi, sel$lam, sel$ridge, obs = -i)$coef
      sum(d$wt * (fx$y[, i] - drop(ref_freg_rows(fx, i) %*% coef))^2)
    }, 0))
    expect_equal(sel$loo_error, pure, tolerance = 1e-8)
    expect_equal(sel$coef, freg_fit(d, lamphi = sel$lamphi, lam = sel$lam, ridge = sel$ridge)$coef)
    expect_output(print(sel), "pure leave-one-out prediction error")
  }
  expect_identical(sel$ridge > 0, TRUE)
  # A weight given as 0 stays 0.
  expect_warning(fixed <- freg_select(d, lamphi = 0, lam = 1e-3, search = select_control(maxit = 2)),
                 "stopped at its iteration limit \\(maxit = 2\\)")
  expect_identical(fixed$lamphi, 0)
  expect_true(all(fixed$grid$lamphi == 0))
})
