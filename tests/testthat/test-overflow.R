# Overflow at the R layer: sizes whose product exceeds what a compiled
# routine can be passed, numbers whose products leave the double range, and
# finite inputs that give non-finite results.

test_that("an output larger than 2^31 - 1 elements is refused before anything is allocated", {
  wide <- matrix(0, 1, 5e4)
  tall <- matrix(0, 5e4, 1)
  fine <- bspline(seq(0, 1, length.out = 5e4))
  many <- bspline(seq(0, 1, length.out = 300))
  fr <- freg_fixture(n = 5)
  big_block <- fr$design
  big_block$maxr <- 5e4
  big_block$maxs <- 5e4
  # Each output size is the product of extents the call is given: 5e4 * 5e4,
  # 1.5e3^2 * 1e3 and (301 * 301)^2, all past 2^31 - 1 = 2147483647.
  cases <- list(
    list(quote(kron_product(tall, tall)), "`a` and `b` are too large: the Kronecker product.* = 2.5e\\+09 elements"),
    list(quote(cross_product(wide, wide)), "`x` and `y` are too large: the product \\(ncol\\(x\\) x ncol\\(y\\)\\)"),
    list(quote(cross_kron(wide, matrix(0, 1, 1), wide)), "`x`, `y` and `b` are too large"),
    list(quote(eval_basis(fine, seq(0, 1, length.out = 5e4))), "`x` and `basis` are too large: the basis matrix"),
    list(quote(positive_outer(matrix(1, 1e3, 1.5e3))), "`phi` is too large: the outer products.* = 2.25e\\+09"),
    list(quote(freg_fit(big_block, lamphi = 0, lam = 0, ridge = 0)), "`design\\$maxr` and `design\\$maxs` are too large"),
    list(quote(freg_design(fr$y, fr$x[[1]], fr$t, fr$s, intercept = bspline(0:1),
                           response = many, predictor = many)),
         "`response` and `predictor` are too large: the penalty arrays")
  )
  expect_refused(cases)
  # No integer product overflowed on the way (R would have warned NA).
  for (case in cases) expect_no_warning(tryCatch(eval(case[[1]]), error = function(e) NULL))
  # The limit is exactly R's largest integer: one element more is refused,
  # exactly that many is not (checked on the extents alone).
  expect_error(kalvorn:::.size(c(46341, 46341), "a", NULL, "it"), "46341 x 46341 = 2.147e\\+09")
  expect_silent(kalvorn:::.size(c(.Machine$integer.max, 1), "a", NULL, "it"))
  expect_error(kalvorn:::.size(c(.Machine$integer.max, 2), "a", NULL, "it"), "`a` is too large")
})

test_that("an input longer than a compiled routine can be passed is refused, naming it", {
  sf <- smooth_fixture(m = 12, ncurves = 2)
  # 2^31 values would take 16 GiB; the limit is lowered for the test instead.
  ns <- asNamespace("kalvorn")
  limit <- get(".max_elements", envir = ns)
  unlockBinding(".max_elements", ns)
  assign(".max_elements", 100, envir = ns)
  on.exit({
    assign(".max_elements", limit, envir = ns)
    lockBinding(".max_elements", ns)
  })
  r <- native_calls(smooth_fit(sf$y, sf$phi, sf$penalty, 1))
  expect_match(conditionMessage(r$value), "`phi` must be a numeric matrix of at most 100 values .*; got 120 values")
  expect_identical(r$count, 0L)
  expect_identical(native_calls(smooth_fit(sf$y, sf$phi[, 1:8], sf$penalty[1:8, 1:8], 1))$count, 1L)
})

test_that("numbers whose products overflow are refused, naming the argument", {
  fr <- freg_fixture(n = 5)
  d <- fr$design
  pf <- positive_fixture(m = 12, ncurves = 2)
  huge_dims <- d
  huge_dims$dims <- d$dims * 1e300
  expect_error(freg_fit(huge_dims, lamphi = 0, lam = 0, ridge = 0), "`design\\$dims` must be whole numbers between 1 and 2147483647; got 4e\\+300 at position 1")
  # The factored penalty is compared with the matrix by rebuilding it, which
  # overflows from components of 1e300.
  expect_error(positive_fit(pf$y, pf$phi, pf$penalty, 1, penfact = pf$penfact * 1e300),
               "`penfact` must be small enough that the sum of w_j u_j u_j' stays within the double range")
  # Just inside: the same check with components that rebuild to a finite
  # matrix still reports the mismatch, not an overflow.
  expect_error(positive_fit(pf$y, pf$phi, pf$penalty, 1, penfact = pf$penfact * 1e100),
               "`penfact` must be the factored form of `penalty`")
  # The default ranges of the searches come from the data's scales: the
  # system's eigenvalues for the ridge, its diagonal for the penalty weights,
  # the mean squares of the curves for lambda.
  scores <- d
  scores$xpsi <- d$xpsi * 1e300
  expect_error(freg_search(scores, lamphi = 0, lam = 0), "`design\\$xpsi` must be small enough that the system without ridge stays within the double range")
  expect_error(freg_search(scores), "`design\\$xpsi` must be small enough that the unpenalized system stays within")
  expect_error(freg_select(scores), "`design\\$xpsi` must be small enough that the unpenalized system stays within")
  expect_error(positive_search(pf$y * 1e300, pf$phi, pf$penalty),
               "`y` must be values small enough that the criterion's sum of their [0-9]+ squares")
  # A positive definite matrix whose eigenvalues overflow (the larger is
  # 2.7e308) would otherwise factor into no components at all.
  expect_error(penalty_factors(matrix(c(1.7e308, 1e308, 1e308, 1.7e308), 2)),
               "`penalty` must be small enough that its eigendecomposition stays within the double range")
})

test_that("a non-finite result from finite input warns, naming the output and the input", {
  fr <- freg_fixture(n = 5)
  d <- fr$design
  big <- d
  big$yphi <- d$yphi * 1e300
  sf <- smooth_fixture(m = 12, ncurves = 2)
  pf <- positive_fixture(m = 12, ncurves = 1)
  coef <- penalty_factors(pf$penalty)
  beyond <- "inputs as large as [0-9.e+]+ \\(in `design\\$yphi`\\) exceed sqrt\\(DBL_MAX\\)"
  cases <- list(
    list(quote(freg_cv(big, lamphi = 0, lam = 0, ridge = c(0, 1e-3))), "freg_cv: non-finite values in the criterion \\(2 of 2, the first NaN at ridge = 0\\)"),
    list(quote(freg_gradient(big, lamphi = 0, lam = 0, ridge = 0)), "freg_gradient: non-finite values in the gradient"),
    list(quote(freg_loo(big, lamphi = 0, lam = 0, ridge = 0, ileft = 1)), "freg_loo: non-finite values in the left-out fit"),
    list(quote(freg_fit(big, lamphi = 0, lam = 0, ridge = 0)), "freg_fit: non-finite values in the coefficients"),
    list(quote(freg_search(big, lower = 0, upper = 1e-2, search = search_control(maxit = 3))), "freg_search: non-finite values in the criterion at the chosen ridge")
  )
  for (case in cases) {
    w <- character()
    withCallingHandlers(eval(case[[1]]), warning = function(x) {
      w <<- c(w, conditionMessage(x))
      invokeRestart("muffleWarning")
    })
    info <- deparse(case[[1]])
    expect_true(any(grepl(case[[2]], w)), info = info)
    expect_true(any(grepl(beyond, w)), info = info)
  }
  # Scores this large overflow the normal equations, which the solver then
  # finds singular: the warning names the overflow besides the singularity.
  scores <- d
  scores$xpsi <- d$xpsi * 1e300
  w <- character()
  withCallingHandlers(freg_fit(scores, lamphi = 0, lam = 0, ridge = 0), warning = function(x) {
    w <<- c(w, conditionMessage(x))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("freg_fit: singular system", w)))
  expect_true(any(grepl("freg_fit: non-finite values in the coefficients.*inputs as large as [0-9.e+]+ \\(in `design\\$xpsi`\\)", w)))
  # A singular system from modest inputs keeps its one warning.
  zero <- d
  for (a in c("ytheta", "xpsi", "rphi", "gphi", "gphith", "gthth", "yphi")) zero[[a]] <- 0 * d[[a]]
  w <- capture_warnings(freg_fit(zero, lamphi = 0, lam = 0, ridge = 0))
  expect_length(w, 1L)
  expect_match(w, "singular system")
  # The residual product holds the quadratic form of the coefficients.
  fit <- freg_fit(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-3)
  expect_warning(r <- freg_obs_residual(d, 1, fit$coef * 1e160),
                 "freg_obs_residual: non-finite values in the residual product.*in `coef`")
  expect_false(is.finite(r))
  # Products of two numbers whose product alone is beyond the range.
  expect_warning(k <- kron_product(1e200, 1e200), "kron_product: non-finite values in the Kronecker product.*in `a`")
  expect_identical(k, matrix(Inf))
  # Data whose squares overflow are refused before the criterion is computed.
  expect_error(smooth_cv(sf$y * 1e300, sf$phi, sf$penalty, c(1e-3, 1)),
               "`y` must be values small enough.*overflow")
  # exp overflows for eta = phi c above log(DBL_MAX) although every number is modest.
  expect_warning(positive_objective(pf$y[, 1], pf$phi, rep(800, ncol(pf$phi)), coef),
                 "positive_objective: non-finite values in the objective.*exp\\(phi c\\) overflows where phi c exceeds log\\(DBL_MAX\\) = 709.78")
  # Below the square limit (here every |y| < 1.32e154) the criterion's sum
  # of squares is still past 1.8e308: refused as well.
  expect_lt(max(abs(sf$y * 6.8e153)), sqrt(.Machine$double.xmax))
  expect_error(smooth_cv(sf$y * 6.8e153, sf$phi, sf$penalty, 1e-3),
               "`y` must be values small enough that the criterion's sum of their 24 squares")
  # R-side computations: weights from a grid spanning more than DBL_MAX, and
  # B-spline derivatives on breakpoints 1e-300 apart.
  expect_warning(quad_weights(c(-1.7e308, 0, 1.7e308)),
                 "quad_weights: non-finite values in the weights \\(1 of 3, the first Inf at position 2\\)")
  tiny <- bspline(c(0, 1e-300, 2e-300))
  expect_warning(basis_penalty(tiny), "basis_penalty: non-finite values in the penalty.*breakpoints as close as 1e-300 make derivatives of order 2 too large")
  expect_warning(eval_basis(tiny, 5e-301, 3), "eval_basis: non-finite values in the basis values")
  # Finite results give no such warning.
  expect_no_warning(freg_cv(d, lamphi = 0, lam = 0, ridge = c(0, 1e-3)))
  expect_no_warning(kron_product(1e150, 1e150))
})
