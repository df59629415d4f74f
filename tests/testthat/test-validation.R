# One row per rule: the call, and what its error must say (the argument
# named, the expectation stated). None of them may reach compiled code.
test_that("invalid arguments are refused before any native call", {
  sf <- smooth_fixture(m = 12, ncurves = 2)
  y <- sf$y
  phi <- sf$phi
  R <- sf$penalty
  pf <- positive_fixture(m = 12, ncurves = 2)
  py <- pf$y
  pphi <- pf$phi
  pR <- pf$penalty
  fr <- freg_fixture(n = 5)
  d <- fr$design
  bad_maxr <- d
  bad_maxr$dims[1, 1] <- d$maxr + 1L
  bad_nunk <- d
  bad_nunk$nunk <- d$nunk + 1L
  bad_slice <- d
  bad_slice$gphith <- d$gphith[, -1, , drop = FALSE]
  neg_mean <- py
  neg_mean[, 2] <- -neg_mean[, 2]
  loo_neg <- py
  loo_neg[, 1] <- c(100, rep(-1, 11))

  cases <- list(
    list(quote(smooth_fit(letters, phi, R, 1)), "`y` must be a numeric matrix; got a character vector"),
    list(quote(smooth_fit(y, phi, R, TRUE)), "`lambda` must be a single number; got logical"),
    list(quote(smooth_fit(y[-1, ], phi, R, 1)), "`y` must be a matrix with 12 rows"),
    list(quote(smooth_fit(y, phi, R[, -1], 1)), "`penalty` must be a 10 x 10 matrix \\(square of the basis size"),
    list(quote(smooth_fit(replace(y, 3, NaN), phi, R, 1)), "`y` must be a numeric matrix of finite values"),
    list(quote(smooth_fit(y, phi, R, Inf)), "`lambda` must be a single finite number"),
    list(quote(smooth_fit(y, phi, R, -1)), "`lambda` must be a number >= 0"),
    list(quote(smooth_cv(y[1, , drop = FALSE], phi[1, , drop = FALSE], R, 1)),
         "`y` must be at least one curve with 3 or more points \\(one is left out"),
    list(quote(smooth_loo(y, phi, R, 1, ileft = 13)), "`ileft` must be a whole number between 1 and 12"),
    list(quote(smooth_loo(y, phi, R, 1, ileft = 1.5)), "`ileft` must be a single whole number"),
    list(quote(smooth_search(y, phi, R, 1, 1)), "`lower` must be less than `upper`"),
    list(quote(smooth_search(y, phi, R, 0, 1, search = list(tol = -1))), "`search\\$tol` must be a number >= 0"),
    list(quote(smooth_search(y, phi, R, 0, 1, search = list(maxit = -2))), "`search\\$maxit` must be a whole number >= 0"),
    list(quote(smooth_search(y, phi, R, 0, 1, search = list(method = "newton"))), "`search\\$method` must be one of \"brent\", \"golden\""),
    list(quote(smooth_search(y, phi, R, 0, 1, search = list(steps = 1))), "`search` must be settings of search_control\\(\\) \\(method, maxit, tol\\); got a list with `steps`"),
    list(quote(positive_fit(py, pphi, pR, 1, control = positive_control(step = c("g", "b")))), "`step` must be one of"),
    list(quote(positive_fit(py, pphi, pR, 1, control = list(step = "G"))), "`control\\$step` must be one of \"brent\", \"grid\"; got character \"G\""),
    list(quote(positive_fit(py, pphi, pR, 1, control = "grid")), "`control` must be a list from positive_control\\(\\); got character"),
    list(quote(positive_fit(py, pphi, pR, 1, controls = list())), "unused argument \\(controls"),
    list(quote(positive_fit(neg_mean, pphi, pR, 1)), "`y` must be curves with a positive mean.*curve 2"),
    list(quote(positive_loo(loo_neg, pphi, pR, 1, ileft = 1)), "positive mean over the points kept.*without point 1"),
    list(quote(positive_fit(py, pphi, pR, 1, penfact = pf$penfact * 2)), "`penfact` must be the factored form of `penalty`"),
    list(quote(suppressWarnings(positive_fit(py, pphi, pR, 1, control = list(tol = -1)))), "`control\\$tol` must be a number >= 0"),
    list(quote(positive_cv(py, pphi, pR, 1, leftout = c(1, 13))), "`leftout` must be indices between 1 and 12"),
    list(quote(positive_cv(py, pphi, pR, 1, leftout = integer(0))), "`leftout` must be a vector of at least 1 whole number"),
    list(quote(positive_cv(py, list(pphi, pphi), pR, 1)), "`penalty` must be a list of 2 penalty matrices"),
    list(quote(positive_fit_padded(py[, 1], pphi, pR, 1)), "`phi` must be a matrix with 14 rows"),
    list(quote(positive_objective(py[, 1], pphi, numeric(3), pf$penfact)), "`coef` must be a numeric vector of length 8"),
    list(quote(freg_fit(bad_maxr, lamphi = 0, lam = 0, ridge = 0)), "`design\\$dims` must be response block sizes r_k within maxr"),
    list(quote(freg_fit(bad_nunk, lamphi = 0, lam = 0, ridge = 0)), "`design\\$nunk` must be m \\+ sum\\(r_k \\* s_k\\)"),
    list(quote(freg_fit(bad_slice, lamphi = 0, lam = 0, ridge = 0)), "`design\\$gphith` must be a numeric 7 x 4 x 2 array \\(m x maxr x q\\)"),
    list(quote(freg_fit(d[c("ytheta", "xpsi")], lamphi = 0, lam = 0, ridge = 0)), "`design` must be a list with components"),
    list(quote(freg_fit(d, lamphi = 0, lam = 1:3, ridge = 0)), "`lam` must be a number, a pair, or a 2 x 2 matrix"),
    list(quote(freg_loo(d, lamphi = 0, lam = 0, ridge = 0, ileft = 6)), "`ileft` must be a whole number between 1 and 5"),
    list(quote(freg_obs_residual(d, 1, coef = 1:3)), "`coef` must be a numeric vector of length"),
    list(quote(freg_search(d, lower = 0, upper = 1, search = list(tol = NA_real_))), "`search\\$tol` must be a single finite number"),
    list(quote(freg_search(d, search = search_control(method = "golden"))), "`search` must be search_control\\(method = \"brent\"\\)"),
    list(quote(eval_basis(sf$basis, c(0.5, 2))), "`x` must be points inside the range \\[0, 1\\] of the basis"),
    list(quote(freg_design(fr$y, fr$x, fr$t * 2, fr$s, intercept = bspline(0:1))),
         "`t` must be points inside the range \\[0, 1\\] of `intercept`"),
    list(quote(bspline(c(0, 1, 1))), "`breaks` must be strictly increasing"),
    list(quote(kron_product(list(1), 1)), "`a` must be a numeric matrix; got a list")
  )
  expect_refused(cases)
  # The counter does count: a valid call goes through once.
  expect_identical(native_calls(smooth_fit(y, phi, R, 1))$count, 1L)
})
