# The grid-then-refine selection shared by the three families, and the
# outcomes it must report honestly. Each rule has a small fixture that
# shows it.

nottem_fixture <- function() {
  temp <- matrix(as.numeric(datasets::nottem), nrow = 12)
  b <- bspline(seq(0, 12, by = 1.5))
  phi <- eval_basis(b, seq(0.5, 11.5, by = 1))
  list(y = temp, phi = phi, penalty = basis_penalty(b, 2))
}

test_that("the default search refines the grid minimum and keeps the grid", {
  fx <- smooth_fixture()
  s <- smooth_search(fx$y, fx$phi, fx$penalty)
  g <- s$grid
  expect_identical(g$value[1], 0)
  expect_true(all(diff(g$value) > 0))
  # Four candidates per decade above 0.
  expect_equal(diff(log10(g$value[-1])), rep(0.25, nrow(g) - 2L), tolerance = 1e-12)
  expect_identical(s$loo, "update")
  expect_equal(g$cv, smooth_cv(fx$y, fx$phi, fx$penalty, g$value, loo = "refit")$cv, tolerance = 1e-10)
  # The refined value is the minimizer of the reference criterion inside
  # the bracket, and below every grid value.
  f <- function(u) ref_smooth_cv(fx$y, fx$phi, fx$penalty, exp(u))
  best <- exp(optimize(f, log(s$bracket), tol = 1e-8)$minimum)
  expect_true(s$converged)
  expect_equal(s$lambda, best, tolerance = 1e-3)
  expect_lte(s$cv, min(g$cv, na.rm = TRUE))
  expect_equal(s$bracket[["lower"]], g$value[which(g$value == s$refined) - 1L])
})

test_that("the default range follows the time unit", {
  # Time in units ten times smaller: a second-derivative penalty shrinks
  # 1000-fold, so the same fit has a lambda 1000 times larger.
  fx <- smooth_fixture()
  b10 <- bspline(seq(0, 10, length.out = 8))
  s1 <- smooth_search(fx$y, fx$phi, fx$penalty)
  s10 <- smooth_search(fx$y, eval_basis(b10, 10 * fx$t), basis_penalty(b10, 2))
  expect_equal(s10$lambda / 1000, s1$lambda, tolerance = 1e-3)
  expect_equal(s10$df, s1$df, tolerance = 1e-4)
  expect_equal(s10$grid$value[-1] / 1000, s1$grid$value[-1], tolerance = 1e-9)
})

test_that("the README example: nottem's optimum from the data alone", {
  nt <- nottem_fixture()
  s <- expect_silent(smooth_search(nt$y, nt$phi, nt$penalty))
  expect_equal(s$lambda, 0.0373, tolerance = 1e-3)
  expect_equal(s$cv, 2578.47, tolerance = 1e-5)
  expect_true(s$df > 5 && s$df < 6.5)
  # A wide interval on the linear scale: the library's search misses the
  # optimum, and says so. Far wider still, whether its criterion at the
  # returned lambda overflows depends on rounding; either way the outcome
  # is reported, not claimed as converged.
  w <- warnings_of(smooth_search(nt$y, nt$phi, nt$penalty, lower = 0, upper = 1e10, loo = "refit"))
  expect_match(w$warnings, "criterion is lower at lambda = 0.0316228")
  expect_false(w$value$converged)
  w <- warnings_of(smooth_search(nt$y, nt$phi, nt$penalty, lower = 0, upper = 1e15, loo = "refit"))
  expect_match(w$warnings[1], "not finite at the returned lambda|criterion is lower at lambda")
  if (!is.finite(w$value$cv)) expect_match(w$warnings[1], "not finite at the returned lambda")
  expect_false(w$value$converged)
})

test_that("an explicit interval runs the library's search unchanged", {
  fx <- smooth_fixture()
  iv <- c(0, 0.01)
  tight <- search_control(tol = 1e-6, maxit = 200)
  s <- smooth_search(fx$y, fx$phi, fx$penalty, iv[1], iv[2], search = tight, loo = "refit")
  r <- .C("lambrent_", fx$y, fx$phi, ncol(fx$y), ncol(fx$phi), nrow(fx$phi), iv[1], iv[2],
          fx$penalty, 200L, 1e-6, notconv = 0L, niter = 0L, lambdaopt = 0, cvopt = 0,
          PACKAGE = "kalvorn")
  expect_identical(s$lambda, r$lambdaopt)
  expect_identical(s$cv, r$cvopt)
  expect_identical(s$niter, r$niter)
  expect_identical(s$mode, "interval")
  # `upper` alone searches from 0.
  expect_identical(smooth_search(fx$y, fx$phi, fx$penalty, upper = 0.01, search = tight,
                                 loo = "refit")$lambda,
                   s$lambda)
})

test_that("a result at an end of the range warns which way to widen", {
  fx <- smooth_fixture()
  best <- smooth_search(fx$y, fx$phi, fx$penalty)$lambda
  cases <- list(
    list(quote(smooth_search(fx$y, fx$phi, fx$penalty, 0, best / 100)),
         "upper end of the interval.*widen it upward"),
    list(quote(smooth_search(fx$y, fx$phi, fx$penalty, best * 100, best * 1000)),
         "lower end of the interval.*widen it downward"),
    list(quote(smooth_search(fx$y, fx$phi, fx$penalty, grid = best * 10^seq(-6, -2))),
         "above the largest candidate.*widen the range upward"),
    list(quote(smooth_search(fx$y, fx$phi, fx$penalty, grid = best * 10^seq(2, 6))),
         "below the smallest candidate.*widen the range downward"))
  for (case in cases) {
    w <- warnings_of(eval(case[[1]]))
    expect_length(w$warnings, 1L)
    expect_match(w$warnings, case[[2]], info = deparse(case[[1]]))
    expect_false(w$value$converged)
  }
})

test_that("a criterion falling toward 0 says that no smoothing is preferred", {
  # Curves inside the spline space with almost no noise: every penalty only
  # adds bias.
  set.seed(4)
  t <- seq(0, 1, length.out = 20)
  b <- bspline(seq(0, 1, by = 0.25))
  phi <- eval_basis(b, t)
  y <- phi %*% matrix(rnorm(2 * ncol(phi)), ncol(phi)) + rnorm(40, sd = 1e-9)
  R <- basis_penalty(b)
  # A normal outcome: stated in the result and by print, not warned.
  for (args in list(list(), list(lower = 0, upper = 1))) {
    w <- warnings_of(do.call(smooth_search, c(list(y, phi, R), args)))
    expect_length(w$warnings, 0L)
    expect_match(w$value$remarks, "no smoothing preferred")
    expect_output(print(w$value), "no smoothing preferred")
    expect_lt(w$value$lambda, 1e-12)
    expect_equal(w$value$df, ncol(phi), tolerance = 1e-6)
  }
  # On the interval the criterion at 0 is evaluated and 0 returned.
  expect_identical(w$value$lambda, 0)
  expect_true(w$value$converged)
})

test_that("the iteration limit inside the bracket is reported as such", {
  fx <- smooth_fixture()
  w <- warnings_of(smooth_search(fx$y, fx$phi, fx$penalty, search = search_control(maxit = 0)))
  expect_match(w$warnings, "Brent search stopped at its iteration limit \\(maxit = 0\\)")
  expect_false(w$value$converged)
  # Never above the grid's best value.
  expect_lte(w$value$cv, min(w$value$grid$cv, na.rm = TRUE))
})

test_that("several local minima of the grid are reported", {
  fx <- smooth_fixture()
  g <- c(1e-8, 1e-6, 1e-4, 1e-2, 1)
  cv <- smooth_cv(fx$y, fx$phi, fx$penalty, g)$cv
  # Brute force: the interior values below both neighbours.
  expect_identical(kalvorn:::.local_minima(c(3, 1, 2, 0.5, 4, 4, 5, 2)), c(2L, 4L, 8L))
  expect_identical(kalvorn:::.local_minima(c(3, 1, 1, 2, 2, 0)), c(2L, 6L))
  expect_identical(kalvorn:::.local_minima(c(NaN, 2, 1, NaN, 3)), 3L)
  s <- smooth_search(fx$y, fx$phi, fx$penalty, grid = g)
  expect_identical(s$minima, g[kalvorn:::.local_minima(cv)])
  two <- s
  two$minima <- g[c(2, 4)]
  expect_output(print(two), "2 local minima.*refined")
})

test_that("positive curves: every criterion value carries its curves", {
  fx <- positive_fixture(m = 12, ncurves = 3)
  y <- fx$y
  y[6, 3] <- 40  # a spike: with few Newton steps this curve fails at small lambda
  lambdas <- 10^seq(-6, 1)
  few <- positive_control(maxit = 6)
  # Brute force: a curve enters at lambda when every left-out fit converged.
  counts <- vapply(lambdas, function(l) {
    ok <- sapply(seq_len(nrow(y)), function(t)
      suppressWarnings(positive_loo(y, fx$phi, fx$penalty, l, ileft = t,
                                    control = few)$status) == 0L)
    sum(rowSums(!ok) == 0L)
  }, 1L)
  expect_identical(counts[c(1, 8)], c(2L, 3L))
  cv <- suppressWarnings(positive_cv(y, fx$phi, fx$penalty, lambdas, control = few, loo = "refit"))
  expect_identical(as.integer(cv$curves), counts)
  w <- warnings_of(positive_search(y, fx$phi, fx$penalty, grid = lambdas, control = few,
                                   loo = "refit"))
  s <- w$value
  expect_identical(as.integer(s$grid$curves), counts)
  # The smallest value rests on two curves; the choice is made among the
  # values with all three, and the warning says so.
  expect_match(w$warnings, "rests on 2 curves, too few beside the 3")
  expect_identical(s$curves, 3L)
  expect_identical(s$refined, lambdas[which.min(ifelse(counts == 3L, s$grid$cv, Inf))])
})

test_that("a refinement resting on fewer curves than its candidate is not taken", {
  # The engine's rule on a criterion given in closed form: the refinement
  # lands where one of three curves is missing, so the best-supported
  # candidate is returned, and not as converged; with all curves behind it
  # the refinement is taken.
  spec_with <- function(support_at)
    kalvorn:::.tuning("positive_search", "positive-curve smoother", "lambda", "no smoothing",
                      range = c(1e-3, 1), control = search_control(),
                      crit = function(v) list(cv = (log10(v) + 0.8)^2, support = rep(3L, length(v))),
                      support = support_at,
                      refine = function(lower, upper, unit) list(value = 0.1, cv = 0, notconv = 0L, niter = 5L,
                                                           interval = c(lower = 0.09, upper = 0.11)),
                      fit = function(value, refined) NULL)
  grid <- c(0.01, 0.05, 0.2, 1)
  fewer <- kalvorn:::.grid_search(spec_with(function(v) 2L), grid)
  expect_identical(fewer$value, 0.2)
  expect_false(fewer$converged)
  expect_match(fewer$notes, "the refined value lambda = 0.1 rests on 2 curves, too few beside the 3")
  all3 <- kalvorn:::.grid_search(spec_with(function(v) 3L), grid)
  expect_identical(all3$value, 0.1)
  expect_true(all3$converged)
  expect_length(all3$notes, 0L)
})

test_that("the ridge search: 0 is a candidate, and the ends of the range warn", {
  fx <- freg_fixture(n = 7)
  d <- fx$design
  # On this fixture every ridge only adds bias.
  w <- warnings_of(freg_search(d, lamphi = 1e-4, lam = 1e-4))
  s <- w$value
  expect_length(w$warnings, 0L)
  expect_match(s$remarks, "no ridge preferred: the criterion is smallest at ridge = 0")
  expect_identical(s$ridge, 0)
  expect_true(s$converged)
  expect_identical(s$grid$value[1], 0)
  expect_identical(s$grid$cv, freg_cv(d, lamphi = 1e-4, lam = 1e-4, ridge = s$grid$value)$cv)
  expect_identical(s$cv, s$grid$cv[1])
  expect_equal(s$coef, freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = 0)$coef)
  w <- warnings_of(freg_search(d, lamphi = 1e-4, lam = 1e-4, grid = c(1e-3, 1e-2, 1e-1)))
  expect_match(w$warnings, "below the smallest candidate ridge = 0.001: widen the range downward")
  expect_false(w$value$converged)
})

test_that("a search without a finite criterion anywhere is an error", {
  fx <- smooth_fixture()
  keep <- fx$t < 0.5  # singular without a penalty
  expect_error(suppressWarnings(
    smooth_search(fx$y[keep, ], fx$phi[keep, ], 0 * fx$penalty, grid = c(1e-3, 1))),
    "not finite at any of the 2 candidate values")
})

test_that("every grid is evaluated in runs that combine in order", {
  # Runs of two units instead of one run: the same numbers, bit for bit.
  ns <- asNamespace("kalvorn")
  single <- get(".chunked", envir = ns)
  in_pairs <- function(n, fun, ..., label = NULL, min_run = 1L) {
    lapply(split(seq_len(n), ceiling(seq_len(n) / 2)), function(idx) fun(idx, ...))
  }
  fx <- smooth_fixture(m = 12, ncurves = 2)
  px <- positive_fixture(m = 12, ncurves = 5)
  b2 <- bspline(c(0, 0.5, 1))
  fr <- freg_fixture(n = 5)
  lambdas <- c(1e-6, 1e-4, 1e-2)
  run <- function() {
    list(smooth = smooth_search(fx$y, fx$phi, fx$penalty)[c("lambda", "grid")],
         cv = positive_cv(px$y, list(px$phi, eval_basis(b2, px$t)),
                          list(px$penalty, basis_penalty(b2)), lambdas)[c("cv", "status", "curves")],
         fit = positive_fit(px$y, px$phi, px$penalty, 1e-3)[c("coef", "status", "df")],
         freg = freg_cv(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = c(0, 1e-3, 1e-2))$cv)
  }
  one <- run()
  unlockBinding(".chunked", ns)
  assign(".chunked", in_pairs, envir = ns)
  on.exit({
    assign(".chunked", single, envir = ns)
    lockBinding(".chunked", ns)
  })
  expect_identical(run(), one)
})

test_that("bad search and degrees-of-freedom arguments fail before any native call", {
  sf <- smooth_fixture(m = 12, ncurves = 2)
  y <- sf$y
  phi <- sf$phi
  R <- sf$penalty
  pf <- positive_fixture(m = 12, ncurves = 2)
  d <- freg_fixture(n = 5)$design
  fit <- smooth_fit(y, phi, R, 1e-3)
  cases <- list(
    list(quote(smooth_search(y, phi, R, grid = numeric(0))), "`grid` must be a numeric vector of length at least 2"),
    list(quote(smooth_search(y, phi, R, grid = c(1, NA))), "`grid` must be a numeric vector of finite values"),
    list(quote(smooth_search(y, phi, R, grid = c(1, 0.1))), "`grid` must be strictly increasing candidate values; got 0.1 after 1 at position 2"),
    list(quote(smooth_search(y, phi, R, grid = c(-1, 1))), "`grid` must be candidate values >= 0; got -1"),
    list(quote(smooth_search(y, phi, R, grid = 1:3, upper = 2)), "`grid` must be NULL when `lower` or `upper` is given"),
    list(quote(smooth_search(y, phi, R, lower = 1)), "`upper` must be given together with `lower`"),
    list(quote(smooth_search(y, phi, R, lower = 2, upper = 1)), "`lower` must be less than `upper`"),
    list(quote(positive_search(pf$y, pf$phi, pf$penalty, grid = "a")), "`grid` must be a numeric vector"),
    list(quote(freg_search(d, grid = c(0, 0))), "`grid` must be strictly increasing"),
    list(quote(smooth_fit(y, phi, R, df = 11)), "`df` must be a number > 2 \\(the penalty's null-space dimension\\) and <= 10"),
    list(quote(smooth_fit(y, phi, R, df = 2)), "`df` must be a number > 2"),
    list(quote(smooth_fit(y, phi, R, lambda = 1, df = 4)), "`df` must be NULL when `lambda` is given"),
    list(quote(smooth_fit(y, phi, R)), "`lambda` must be given \\(or `df`\\)"),
    list(quote(positive_fit(pf$y, pf$phi, pf$penalty, df = 100)), "`df` must be a number > 2 .* and <= 8"),
    list(quote(freg_select(d, select_ridge = NA)), "`select_ridge` must be TRUE or FALSE"),
    list(quote(freg_select(d, lam = -1)), "`lam` must be weights >= 0"),
    list(quote(predict(fit, c(-1, 10))), "`newdata` must be points inside the range \\[0, 1\\] of the fit's basis; got -1 at position 1"),
    list(quote(predict(fit, 0.5, deriv = 9)), "`deriv` must be a whole number between 0 and 3"),
    list(quote(freg_design(matrix(1, 3, 2), matrix(1, 3, 2), t = 1:3 / 3, s = 3:1 / 3,
                           intercept = bspline(0:1))), "`s` must be strictly increasing grid points; got 0.66+7 after 1 at position 2"))
  expect_refused(cases)
})
