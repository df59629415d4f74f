# The default searches on bases the data do not fully see, on every scale of
# the data, and every failure under its own name. Each block holds the
# fixture that showed the fault.

airquality_fixture <- function() {
  aq <- sapply(5:9, function(mo) airquality$Temp[airquality$Month == mo][1:30])
  b <- bspline(1:30)
  list(y = aq, phi = eval_basis(b, 1:30), penalty = basis_penalty(b))
}

test_that("directions the data do not see neither stretch the range nor count as null space", {
  aq <- airquality_fixture()
  w <- warnings_of(smooth_search(aq$y, aq$phi, aq$penalty))
  expect_match(w$warnings, "32 functions but the data determine only 30 directions")
  # The explicit grid's answer, which the old range (topping out near 1e-11) missed.
  expect_equal(w$value$df, 7.72, tolerance = 1e-3)
  expect_true(w$value$converged)
  # 42 functions on 30 points: the search finds the grid's optimum.
  set.seed(1)
  t <- seq(0, 1, length.out = 30)
  b <- bspline(seq(0, 1, length.out = 40))
  y <- sin(2 * pi * t) + rnorm(30, sd = 0.15)
  phi <- eval_basis(b, t)
  R <- basis_penalty(b)
  w <- warnings_of(smooth_search(y, phi, R))
  expect_match(w$warnings, "42 functions but the data determine only 30 directions.*fewer basis functions")
  s <- w$value
  cv <- s$grid$cv
  expect_identical(s$refined, s$grid$value[which.min(replace(cv, !is.finite(cv), Inf))])
  expect_lt(s$df, 15)
  # The null-space dimension and the most degrees of freedom, by R's own
  # linear algebra: the penalty's null space on the span of the data (the
  # lines) and the rank of Phi.
  sc <- kalvorn:::.smooth_scales(kalvorn:::.smooth_data(y, phi, R, NULL, NULL))
  expect_identical(sc$lowest, 2L)
  expect_identical(sc$highest, qr(phi)$rank)
  f <- suppressWarnings(smooth_fit(y, phi, R, df = 8))
  expect_equal(f$df, 8, tolerance = 1e-8)
  expect_error(suppressWarnings(smooth_fit(y, phi, R, df = 30)), "below 30")
  # Positive curves with more functions than points warn too.
  oy <- matrix(Orange$circumference, 7)
  ob <- bspline(seq(118, 1582, length.out = 6))
  expect_warning(positive_search(oy, eval_basis(ob, Orange$age[1:7]), basis_penalty(ob)),
                 "8 functions but the data determine only 7 directions")
})

test_that("a positive curve with a run of zeros gets the explicit grid's answer", {
  set.seed(2)
  t <- seq(0, 1, length.out = 25)
  b <- bspline(seq(0, 1, by = 0.1))
  phi <- eval_basis(b, t)
  R <- basis_penalty(b)
  y <- rpois(25, exp(2 * cos(2 * pi * t) + 1))
  y[8:18] <- 0
  s <- suppressWarnings(positive_search(y, phi, R))
  g <- suppressWarnings(positive_search(y, phi, R, grid = c(0, 10^seq(-6, 3, by = 0.25))))
  expect_true(s$converged)
  expect_equal(s$lambda, g$lambda, tolerance = 1e-6)
})

test_that("the default searches give the same degrees of freedom in any unit", {
  aq <- airquality_fixture()
  run <- function(unit, scale) {
    b <- bspline(c(seq(1, 29, by = 2), 30) * unit)
    phi <- eval_basis(b, (1:30) * unit)
    R <- basis_penalty(b)
    c(smooth = smooth_search(aq$y * scale, phi, R)$df,
      positive = mean(positive_search(aq$y * scale, phi, R)$df))
  }
  # 1e-7 puts lambda near 1e-22, where the minimizer's absolute tolerance
  # would stop it at its first step.
  cases <- rbind(expand.grid(unit = c(1, 1e-5, 1e5), scale = c(1, 0.03, 1e3)),
                 data.frame(unit = 1e-7, scale = 1))
  df <- t(mapply(run, cases$unit, cases$scale))
  for (j in seq_len(ncol(df)))
    expect_equal(unname(df[, j]), rep(unname(df[1L, j]), nrow(df)), tolerance = 1e-3,
                 info = colnames(df)[j])
  # The search runs to its tolerance at small lambda (time on [1e-5, 3e-4]):
  # the refined value is the reference criterion's minimizer in the bracket.
  b <- bspline(c(seq(1, 29, by = 2), 30) * 1e-5)
  phi <- eval_basis(b, (1:30) * 1e-5)
  R <- basis_penalty(b)
  s <- smooth_search(aq$y, phi, R)
  f <- function(u) ref_smooth_cv(aq$y, phi, R, exp(u))
  best <- exp(optimize(f, log(s$bracket), tol = 1e-10)$minimum)
  expect_equal(s$lambda, best, tolerance = 1e-3)
})

test_that("freg_select and freg_search give the same degrees of freedom in any unit", {
  fx <- freg_fixture(n = 20)
  design <- function(unit, scale) {
    freg_design(fx$y * scale, fx$x, fx$t * unit, fx$s * unit,
                intercept = bspline(seq(0, 1, by = 0.25) * unit),
                response = bspline(seq(0, 1, by = 0.5) * unit, order = 3),
                predictor = list(bspline(seq(0, 1, by = 0.5) * unit, order = 3),
                                 bspline(c(0, 1) * unit, order = 3)))
  }
  cases <- expand.grid(unit = c(1, 1e-5, 1e5), scale = c(1, 0.03, 1e3))
  out <- t(mapply(function(u, a) {
    sel <- freg_select(design(u, a))
    c(df = sel$df, converged = sel$converged)
  }, cases$unit, cases$scale))
  expect_true(all(out[, "converged"] == 1))
  expect_equal(unname(out[, "df"]), rep(unname(out[1L, "df"]), nrow(out)), tolerance = 1e-3)
  # Without weights, the ridge search chooses them first and says so.
  s <- freg_search(design(1e-5, 0.03))
  expect_match(s$remarks[1], "penalty weights were chosen first by freg_select")
  expect_equal(s$df, unname(out[1L, "df"]), tolerance = 1e-3)
})

test_that("every failure is named by its cause and its argument", {
  set.seed(3)
  t <- seq(0, 1, length.out = 25)
  b <- bspline(seq(0, 1, by = 0.1))
  phi <- eval_basis(b, t)
  R <- basis_penalty(b)
  z <- sin(2 * pi * t) + rnorm(25, sd = 0.2)
  pos <- exp(z)
  cases <- list(
    list(quote(smooth_search(z * 1e160, phi, R)), "`y` must be values small enough.*overflow"),
    list(quote(smooth_search(z * 1e-160, phi, R)), "`y` must be values large enough.*underflow"),
    list(quote(smooth_cv(z * 1e-200, phi, R, 1e-4)), "`y` must be values large enough"),
    list(quote(positive_search(pos * 1e160, phi, R)), "`y` must be values small enough"),
    list(quote(positive_cv(pos * 1e-160, phi, R, 1e-3)), "`y` must be values large enough"),
    list(quote(smooth_search(z, phi * 1e160, R)), "`phi` must be small enough that its cross-product"),
    list(quote(smooth_fit(z, phi, -R, 1e-3)), "`penalty` must be positive semi-definite"),
    list(quote(smooth_search(z, phi, R - 2 * diag(diag(R)))), "`penalty` must be positive semi-definite"),
    list(quote(smooth_fit(z, phi, R + upper.tri(R) * 1e-3 * max(R), 1e-3)),
         "`penalty` must be a symmetric matrix.*0.001 of its largest"),
    list(quote(positive_fit(pos, phi, R + upper.tri(R) * 1e-3 * max(R), 1e-3)),
         "`penalty` must be a symmetric matrix"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # One point, a second-derivative penalty: the system is singular and says so.
  w <- warnings_of(smooth_fit(z[1], phi[1, , drop = FALSE], R, 1e-3))
  expect_match(w$warnings[1], "reciprocal condition .*more sampling points than the penalty's null-space dimension")
  # A penalty symmetric to rounding passes.
  expect_silent(smooth_fit(z, phi, R + 1e-13 * max(R) * upper.tri(R), 1e-3))
})

test_that("a value stays eligible when a few curves drop out of its criterion", {
  # The engine's rule on a criterion in closed form: 40 curves, and one
  # left-out fit fails at the optimum, lambda = 0.1, so 39 curves enter
  # there; 39 is within the stated 10% of 40.
  support <- function(v) ifelse(abs(log10(v) + 1) < 0.2, 39L, 40L)
  problem <- kalvorn:::.tuning("positive_search", "positive-curve smoother", "lambda", "no smoothing",
                            range = c(1e-3, 1), control = search_control(),
                            crit = function(v) list(cv = (log10(v) + 1)^2, support = support(v)),
                            support = support,
                            refine = function(lower, upper, unit) list(value = 0.1, cv = 0, notconv = 0L,
                                                                       niter = 5L, interval = c(lower = 0.09, upper = 0.11)),
                            fit = function(value, refined) NULL)
  grid <- 10^seq(-3, 0, by = 0.25)
  s <- kalvorn:::.grid_search(problem, grid)
  expect_identical(s$refined, 0.1)
  expect_identical(s$value, 0.1)
  expect_true(s$converged)
  expect_length(s$notes, 0L)
  expect_match(s$remarks, "rests on 39 curves, fewer than the 40")
  # Losing more than 10% is not compared: 35 of 40.
  few <- function(v) ifelse(abs(log10(v) + 1) < 0.2, 35L, 40L)
  problem$crit <- function(v) list(cv = (log10(v) + 1)^2, support = few(v))
  problem$support <- few
  s <- kalvorn:::.grid_search(problem, grid)
  expect_false(isTRUE(all.equal(s$value, 0.1)))
  expect_match(s$notes, "rests on 35 curves, too few beside the 40")
})

test_that("a search ending in an interpolating fit warns", {
  expect_null(kalvorn:::.note_interpolating(7.7, 30))
  expect_match(kalvorn:::.note_interpolating(29.9, 30), "interpolates the data")
})
