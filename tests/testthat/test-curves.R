curve_groups <- kalvorn:::.curve_groups
curve_weights <- kalvorn:::.curve_weights
observed_points <- kalvorn:::.observed_points
min_points_loo <- kalvorn:::.min_points_loo
penalty_null_dim <- kalvorn:::.penalty_null_dim

# Five curves on the grid t with values missing in three patterns: curves 1
# and 4 complete, 2 and 5 without points 3 and 7, curve 3 without point 1.
ragged_fixture <- function() {
  fx <- smooth_fixture(m = 12, ncurves = 5)
  y <- fx$y
  y[c(3, 7), c(2, 5)] <- NA
  y[1, 3] <- NA
  colnames(y) <- c("a", "b", "c", "d", "e")
  c(fx, list(ragged = y))
}

# The same curves as a list of (time, value) pairs and as a shuffled long
# data frame.
as_pairs <- function(y, t) {
  lapply(setNames(seq_len(ncol(y)), colnames(y)), function(j) {
    ok <- !is.na(y[, j])
    list(time = t[ok], value = y[ok, j])
  })
}
as_long <- function(y, t, seed = 4) {
  d <- data.frame(id = rep(colnames(y), each = nrow(y)), time = rep(t, ncol(y)),
                  value = as.vector(y))
  set.seed(seed)
  first <- match(colnames(y), d$id)  # keep each curve's first row in front
  rest <- setdiff(seq_len(nrow(d)), first)
  d[c(first, rest[sample.int(length(rest))]), ]
}

test_that("a matrix with NA, a list of pairs and a long data frame give the same curves", {
  fx <- ragged_fixture()
  from_matrix <- curves(fx$ragged, time = fx$t)
  from_list <- curves(as_pairs(fx$ragged, fx$t))
  long <- as_long(fx$ragged, fx$t)
  from_long <- curves(long, "value", "time", "id")
  parts <- c("t", "y", "names", "labels")
  expect_identical(unclass(from_list)[parts], unclass(from_matrix)[parts])
  expect_identical(unclass(from_long)[parts], unclass(from_matrix)[parts])
  expect_identical(curves(long, value ~ time | id), from_long)
  expect_identical(curves(value ~ time | id, long), from_long)
  expect_identical(lengths(from_matrix$t), c(a = 12L, b = 10L, c = 11L, d = 12L, e = 10L))
  expect_identical(from_matrix$t$b, fx$t[-c(3, 7)])
  expect_identical(from_matrix$y$c, fx$ragged[-1, 3])
  expect_identical(from_matrix$grid, fx$t)
})

test_that("curves keep their order and names; points are sorted and NA dropped", {
  d <- data.frame(g = c("z", "a", "z", "m", "a", "z", "m"), tt = c(3, 2, 1, 5, 1, 2, 4),
                  v = c(30, 20, 10, NA, 10, 20, NA), dose = c(1, 2, 1, 3, 2, 1, 3),
                  noise = 1:7)
  x <- curves(d, v ~ tt | g)
  expect_identical(names(x), c("z", "a", "m"))
  expect_identical(x$t, list(z = c(1, 2, 3), a = c(1, 2), m = numeric(0)))
  expect_identical(x$y, list(z = c(10, 20, 30), a = c(10, 20), m = numeric(0)))
  expect_identical(x$info, data.frame(dose = c(1, 2, 3)))  # noise varies within curves
  expect_identical(x$labels, c(value = "v", time = "tt", id = "g"))
  expect_identical(names(curves(matrix(1:6, 3), time = 3:1)), c("1", "2"))
  expect_identical(curves(matrix(1:6, 3), time = 3:1)$y[[1]], c(3, 2, 1))
  expect_identical(curves(1:3, time = 1:3)$y, list(`1` = c(1, 2, 3)))
})

test_that("subsetting, length, names and the long format round trip", {
  th <- curves(Theoph, conc ~ Time | Subject)
  expect_length(th, 12L)
  expect_identical(curves(as.data.frame(th), conc ~ Time | Subject), th)
  d <- as.data.frame(th)
  expect_identical(names(d), c("Subject", "Time", "conc", "Wt", "Dose"))
  expect_identical(levels(d$Subject), names(th))
  sub <- th[c("5", "2")]
  expect_identical(names(sub), c("5", "2"))
  expect_identical(sub$y[["2"]], th$y[["2"]])
  expect_identical(sub$info$Dose, th$info$Dose[c(5, 2)])
  expect_identical(th[-(1:10)], th[11:12])
  expect_identical(th[names(th) %in% c("11", "12")], th[11:12])
  expect_identical(th[], th)
  expect_output(print(th), "12 curves .*132 observations of conc against Time")
  expect_output(print(th), "12 distinct sets of sampling points")
  expect_output(print(curves(list(a = list(1, 2), b = list(1, NA)))), "no points in 1 curve: \"b\"")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(th, groups = "Dose", main = "Theoph"), th)
  expect_silent(plot(th[1:3], groups = c("x", "y", "x"), legend = FALSE))
  expect_error(plot(th, groups = "Height"), "`groups` must be a column of the curves' information")
  expect_error(plot(th, groups = 1:3), "`groups` must be one entry per curve \\(12\\)")
})

test_that("bad data are refused, naming the argument and the curve", {
  long <- data.frame(id = c("p", "p", "q", "q"), time = c(0, 1, 0, 1), value = c(1, 2, 3, 4))
  dup <- rbind(long, data.frame(id = "q", time = 1, value = 5))
  noid <- long
  noid$id[3] <- NA
  notime <- long
  notime$time[2] <- NA
  inf <- long
  inf$value[4] <- Inf
  chr <- long
  chr$time <- as.character(chr$time)
  y <- matrix(1:6, 3, dimnames = list(NULL, c("u", "u")))
  b <- bspline(seq(0, 0.5, by = 0.1))
  th <- curves(long, value ~ time | id)
  expect_refused(list(
    list(quote(curves(dup, value ~ time | id)),
         "`data` must be one value at most per curve and time \\(duplicates are not averaged\\); got curve \"q\" with two values at time 1 \\(row 4 and row 5\\)"),
    list(quote(curves(noid, value ~ time | id)), "`id` must be a column without missing entries .*NA at row 3"),
    list(quote(curves(notime, "value", "time", "id")), "`time` must be a column without missing entries .*NA at row 2"),
    list(quote(curves(inf, value ~ time | id)), "`data` must be values that are finite .*Inf at row 4 of curve \"q\""),
    list(quote(curves(chr, value ~ time | id)), "`time` must be a numeric column of times"),
    list(quote(curves(long, value ~ day | id)), "`time` must be a column of `data`.*got \"day\""),
    list(quote(curves(long, value ~ time)), "`value` must be a formula value ~ time \\| id"),
    list(quote(curves(long, "value", "time")), "`id` must be the name of a column"),
    list(quote(curves(long, value ~ time | id, time = "time")), "`time` must be NULL when `value` is a formula"),
    list(quote(curves(long, value ~ time | id, basis = b)),
         "`data` must be curves with their times inside the range \\[0, 0.5\\] of the basis; got time 1 in curve \"p\""),
    list(quote(curves(matrix(1:6, 3))), "`time` must be the sampling points of the matrix `data` \\(3, one per row\\)"),
    list(quote(curves(matrix(1:6, 3), time = 1:2)), "`time` must be a numeric vector of length 3"),
    list(quote(curves(matrix(1:6, 3), time = c(1, 2, 1))), "`time` must be distinct sampling points; got 1 at rows 1 and 3"),
    list(quote(curves(matrix(1:6, 3), time = c(1, NA, 2))), "`time` must be"),
    list(quote(curves(y, time = 1:3)), "`data` must be curves with distinct names; got the name \"u\" twice"),
    list(quote(curves(matrix(c(1, NaN), 2), time = 1:2)), "`data` must be values that are finite .*NaN at row 2 of curve \"1\""),
    list(quote(curves(matrix(1:4, 2), time = 1:2, id = "x")), "`id` must be NULL unless `data` is a long data frame"),
    list(quote(curves(list(a = list(1:2, 1:3)))), "`data\\[\\[1\\]\\]` must be a curve with as many values as times"),
    list(quote(curves(list(a = list(c(0, Inf), 1:2)))), "`data` must be times that are finite; got Inf at position 2 of curve \"a\""),
    list(quote(curves(list(list(1, 2), "x"))), "`data\\[\\[2\\]\\]` must be a curve"),
    list(quote(curves(list())), "`data` must be at least one curve"),
    list(quote(curves("a")), "`data` must be a numeric matrix, a list of curves or a long data frame"),
    list(quote(th[3]), "`i` must be indices between -2 and 2"),
    list(quote(th["r"]), "`i` must be names of curves; got \"r\""),
    list(quote(th[c(1, -2)]), "`i` must be positive positions or negative ones"),
    list(quote(th[1, 2]), "`...` must be empty")))
})

test_that("curves sharing their points form one group; NA patterns split a matrix", {
  fx <- ragged_fixture()
  complete <- curve_groups(curves(fx$y, time = fx$t))
  expect_length(complete, 1L)
  expect_identical(complete[[1]]$y, unname(fx$y))
  expect_identical(complete[[1]]$index, 1:5)
  y <- fx$ragged
  y[, 4] <- NA  # a curve without points is in no group
  g <- curve_groups(curves(y, time = fx$t))
  expect_identical(lapply(g, `[[`, "index"), list(1L, c(2L, 5L), 3L))
  expect_identical(g[[2]]$t, fx$t[-c(3, 7)])
  expect_identical(g[[2]]$y, unname(y[-c(3, 7), c(2, 5)]))
  expect_null(g[[1]]$w)
  # Curves with different weights go to the library apart; a weight of zero
  # leaves the point out as if it were missing.
  x <- curves(fx$y, time = fx$t)
  w <- matrix(1, 12, 5)
  w[, 2] <- 2
  w[4, 3] <- 0
  gw <- curve_groups(x, curve_weights(x, w, NULL))
  expect_identical(lapply(gw, `[[`, "index"), list(c(1L, 4L, 5L), 2L, 3L))
  expect_identical(gw[[3]]$t, fx$t[-4])
  expect_identical(gw[[2]]$w, rep(2, 12))
})

test_that("curves too short to leave a point out are found from the penalty's null space", {
  expect_identical(penalty_null_dim(basis_penalty(bspline(0:5), 2)), 2L)
  expect_identical(penalty_null_dim(basis_penalty(bspline(0:5, periodic = TRUE), 2)), 1L)
  expect_identical(penalty_null_dim(basis_penalty(fourier_basis(c(0, 1), 5), 1)), 1L)
  expect_identical(penalty_null_dim(basis_penalty(bspline(0:5), 0)), 0L)
  x <- curves(list(list(1:5, 1:5), list(1:2, 1:2), list(1, 1), list(numeric(0), numeric(0)),
                   list(1:3, 1:3)))
  short <- function(nulldim, w = NULL) unname(which(observed_points(x, w) < min_points_loo(nulldim)))
  expect_identical(short(2L), 2:4)  # fewer than 3 points
  expect_identical(short(0L), 3:4)  # the library refits on at least one point
  w <- list(rep(1, 5), c(1, 1), 1, numeric(0), c(1, 0, 1))
  expect_identical(short(2L, w), 2:5)
})

test_that("weights are refused when not finite, negative or all zero for a curve", {
  x <- curves(list(p = list(c(0, 1, 2), c(1, 2, 3)), q = list(c(0, 2), c(4, 5))))
  expect_identical(curve_weights(x, c(1, 2, 3), NULL), list(c(1, 2, 3), c(1, 3)))
  expect_identical(curve_weights(x, cbind(1:3, c(4, NA, 6)), NULL), list(c(1, 2, 3), c(4, 6)))
  cases <- list(
    list(list(c(1, 1, 1), c(1, NA)), "`weights` must be finite weights; got NA at time 2 of curve \"q\""),
    list(c(1, Inf, 1), "`weights` must be finite weights; got Inf at time 1 of curve \"p\""),
    list(c(1, -1, 1), "`weights` must be non-negative weights; got -1 at time 1 of curve \"p\""),
    list(list(c(1, 1, 1), c(0, 0)), "`weights` must be weights that are not all zero .*curve \"q\""),
    list(list(c(1, 1, 1)), "`weights` must be a list of 2 weight vectors"),
    list(list(c(1, 1), c(1, 1)), "one weight per point of each curve \\(3 for curve \"p\"\\)"),
    list(c(1, 1), "`weights` must be a numeric vector of 3 weights"),
    list(matrix(1, 2, 2), "`weights` must be a numeric 3 x 2 matrix"),
    list("1", "`weights` must be a numeric vector of 3 weights"))
  for (cs in cases) expect_error(curve_weights(x, cs[[1]], NULL), cs[[2]], info = deparse(cs[[1]]))
})

test_that("weights give the weighted fit, criterion and df, on both paths", {
  fx <- smooth_fixture(m = 15, ncurves = 2)
  set.seed(5)
  w <- runif(15, 0.2, 3)
  lambda <- 3e-4
  W <- diag(w)
  A <- crossprod(fx$phi, W %*% fx$phi) + 15 * lambda * fx$penalty
  expect_equal(smooth_fit(fx$y, fx$phi, fx$penalty, lambda, weights = w)$coef,
               solve(A, crossprod(fx$phi, W %*% fx$y)), tolerance = 1e-10, ignore_attr = TRUE)
  # Weighted leave-one-out: refit on the other points with their weights and
  # penalty weight (m - 1) lambda; square the error, weighted by w_j.
  loo <- sum(vapply(seq_len(15), function(j) {
    Wj <- diag(w[-j])
    c <- solve(crossprod(fx$phi[-j, ], Wj %*% fx$phi[-j, ]) + 14 * lambda * fx$penalty,
               crossprod(fx$phi[-j, ], Wj %*% fx$y[-j, ]))
    sum(w[j] * (drop(fx$phi[j, ] %*% c) - fx$y[j, ])^2)
  }, 0))
  for (path in c("update", "refit"))
    expect_equal(smooth_cv(fx$y, fx$phi, fx$penalty, lambda, weights = w, loo = path)$cv, loo,
                 tolerance = 1e-10, info = path)
  # One group, one weight per point shared by the curves: one df.
  expect_equal(smooth_fit(fx$y, fx$phi, fx$penalty, lambda, weights = w)$df,
               sum(diag(fx$phi %*% solve(A, crossprod(fx$phi, W)))), tolerance = 1e-10)
})

test_that("the grouped criterion sums the library's over groups at a shared lambda", {
  fx <- ragged_fixture()
  lambda <- c(1e-5, 1e-3, 1e-1)
  # A complete matrix is one group: exactly the matrix call's criterion, on
  # either path.
  for (path in c("update", "refit"))
    expect_identical(smooth_cv(curves(fx$y, time = fx$t), fx$basis, fx$penalty, lambda, loo = path)$cv,
                     smooth_cv(fx$y, fx$phi, fx$penalty, lambda, loo = path)$cv, info = path)
  from_matrix <- smooth_cv(curves(fx$ragged, time = fx$t), fx$basis, fx$penalty, lambda)$cv
  expect_identical(smooth_cv(curves(as_pairs(fx$ragged, fx$t)), fx$basis, fx$penalty, lambda)$cv,
                   from_matrix)
  expect_identical(smooth_cv(curves(as_long(fx$ragged, fx$t), value ~ time | id), fx$basis,
                             fx$penalty, lambda)$cv, from_matrix)
  # Each curve on its own points, its own number of points scaling lambda.
  brute <- vapply(lambda, function(l) sum(vapply(seq_len(5), function(j) {
    ok <- !is.na(fx$ragged[, j])
    ref_smooth_cv(fx$ragged[ok, j, drop = FALSE], fx$phi[ok, ], fx$penalty, l)
  }, 0)), 0)
  expect_equal(from_matrix, brute, tolerance = 1e-10)
  # Zero weights are missing values, for curves and for a matrix.
  w <- matrix(1, 12, 5)
  w[is.na(fx$ragged)] <- 0
  expect_identical(smooth_cv(curves(fx$y, time = fx$t), fx$basis, fx$penalty, lambda,
                             weights = w)$cv, from_matrix)
  expect_identical(smooth_cv(fx$y, fx$phi, fx$penalty, lambda, weights = w)$cv, from_matrix)
  # Short curves are warned about by name and left out.
  y <- fx$ragged
  y[-(1:2), 4] <- NA
  expect_warning(short <- smooth_cv(curves(y, time = fx$t), fx$basis, fx$penalty, lambda),
                 "curve \"d\" has too few points")
  expect_identical(short$cv, smooth_cv(curves(y[, -4], time = fx$t), fx$basis, fx$penalty, lambda)$cv)
})

test_that("searches and fits on curves: one group is today's call, the shapes agree, short curves are fitted", {
  fx <- ragged_fixture()
  x <- curves(fx$y, time = fx$t)
  for (path in c("update", "refit")) {
    s0 <- smooth_search(fx$y, fx$phi, fx$penalty, loo = path)
    s1 <- smooth_search(x, fx$basis, fx$penalty, loo = path)
    expect_identical(s1$loo, path)
    expect_identical(s1$lambda, s0$lambda)
    expect_identical(unname(s1$coef), unname(s0$coef))
    expect_identical(smooth_search(fx$y, fx$phi, fx$penalty, weights = matrix(1, 12, 5),
                                   loo = path)$coef, s0$coef)
  }
  px <- positive_fixture()
  p0 <- positive_search(px$y, px$phi, px$penalty)
  p1 <- positive_search(curves(px$y, time = px$t), px$basis, px$penalty)
  expect_identical(p1$lambda, p0$lambda)
  expect_identical(unname(p1$coef), unname(p0$coef))
  # Several groups: matrix with NA, list and long data frame give the same.
  r_m <- smooth_search(curves(fx$ragged, time = fx$t), fx$basis, fx$penalty)
  r_l <- smooth_search(curves(as_long(fx$ragged, fx$t), value ~ time | id), fx$basis, fx$penalty)
  expect_identical(r_l$lambda, r_m$lambda)
  expect_identical(r_l$coef, r_m$coef)
  # The refinement found the summed criterion's minimum between the grid neighbours.
  near <- r_m$lambda * c(0.99, 1.01)
  cv <- smooth_cv(curves(fx$ragged, time = fx$t), fx$basis, fx$penalty, c(r_m$lambda, near))$cv
  expect_lte(cv[1], min(cv[-1]))
  expect_equal(r_m$cv, cv[1])
  # Fitted values and residuals per curve; each curve's coefficients are its
  # own penalized fit with penalty weight m_c lambda.
  f <- r_m
  ok <- !is.na(fx$ragged[, 2])
  expect_equal(unname(f$coef[, 2]), drop(ref_coef(fx$ragged[ok, 2], fx$phi[ok, ], fx$penalty, f$lambda)),
               tolerance = 1e-10)
  expect_equal(f$fitted$y[[2]] + f$residuals$y[[2]], fx$ragged[ok, 2])
  expect_equal(unname(predict(f, fx$t[ok])[, 2]), f$fitted$y[[2]], tolerance = 1e-12)
  # A curve too short for the criterion is fitted at the chosen lambda; one
  # without points has NA coefficients.
  y <- fx$ragged
  y[-(1:2), 4] <- NA
  y[, 5] <- NA
  expect_warning(expect_warning(s <- smooth_search(curves(y, time = fx$t), fx$basis, fx$penalty),
                                "\"d\", \"e\" have too few points"), "no fit .* curve \"e\"")
  expect_true(all(is.finite(s$coef[, 4])))
  expect_true(all(is.na(s$coef[, 5])))
  expect_identical(s$short, c("d", "e"))
})

test_that("the positive-curve criterion over groups is the one average over the curves that entered it", {
  px <- positive_fixture(m = 12, ncurves = 4)
  y <- px$y
  y[c(2, 9), 2] <- NA
  y[5, 3] <- NA
  x <- curves(y, time = px$t)
  lambda <- c(1e-3, 1e-1)
  per_curve <- sapply(seq_len(4), function(j) {
    ok <- !is.na(y[, j])
    positive_cv(y[ok, j], px$phi[ok, ], px$penalty, lambda)$cv
  })
  got <- positive_cv(x, px$basis, px$penalty, lambda)
  expect_equal(got$cv, rowMeans(per_curve), tolerance = 1e-12)
  expect_identical(got$curves, c(4L, 4L))
  s <- positive_search(x, px$basis, px$penalty)
  expect_s3_class(s, "kalvorn_positive")
  expect_equal(unname(s$fitted$y[[3]]),
               unname(drop(predict(s, px$t[-5])[, 3])), tolerance = 1e-12)
})

test_that("the package's own Brent and golden-section refinements find a known minimum", {
  ctl <- search_control(tol = 1e-8)
  f <- function(x) (log(x) - log(3e-4))^2 + 1
  for (method in c("brent", "golden")) {
    r <- kalvorn:::.refine_sum(f, 1e-4, 1e-3, search_control(method = method, tol = 1e-8))
    expect_equal(r$value, 3e-4, tolerance = 1e-6, info = method)
    expect_identical(r$notconv, 0L)
  }
  r <- kalvorn:::.refine_sum(f, 1e-4, 1e-3, search_control(maxit = 2L))
  expect_identical(r$notconv, 1L)
})

test_that("the regression integrates curves on their own points exactly or by their own points", {
  set.seed(7)
  n <- 6
  t <- seq(0, 1, length.out = 11)
  s <- seq(0, 1, length.out = 9)
  x <- sapply(1:n, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * s)
  y <- 1 + t %o% colMeans(x) + matrix(rnorm(11 * n, sd = 0.1), 11)
  colnames(x) <- colnames(y) <- letters[1:n]
  bi <- bspline(c(0, 0.5, 1))
  br <- bspline(c(0, 1), order = 3)
  bp <- bspline(c(0, 0.5, 1), order = 3)
  dm <- freg_design(y, x, t, s, intercept = bi, response = br, predictor = bp)
  yc <- curves(y, time = t)
  xc <- curves(x, time = s)
  # On common points the trapezoidal rule per curve is the matrix design's.
  dq <- freg_design(yc, xc, intercept = bi, response = br, predictor = bp, integrate = "quadrature")
  for (a in c("ytheta", "xpsi", "yphi", "yy")) expect_equal(dq[[a]], dm[[a]], tolerance = 1e-13, info = a)
  # The Gram matrices are exact: a basis with itself is its order-0 penalty,
  # and a cross Gram matrix agrees with adaptive quadrature.
  gram <- kalvorn:::.gram
  expect_equal(gram(bp, bp, 0, 1), basis_penalty(bp, 0), tolerance = 1e-13)
  fb <- fourier_basis(c(0, 1), 5)
  brute <- outer(1:5, 1:4, Vectorize(function(i, j) stats::integrate(function(u)
    eval_basis(fb, u)[, i] * eval_basis(bp, u)[, j], 0, 1, rel.tol = 1e-12)$value))
  expect_equal(gram(fb, bp, 0, 1), brute, tolerance = 1e-9)
  # The response at its own points: its products are its observed values
  # under their trapezoidal weights. Smoothed predictor curves: each score is
  # that of the smooth, integrated over the span.
  ds <- freg_design(yc[-2], xc[-2], intercept = bi, response = br, predictor = bp,
                    smoothing = list(x = bp))
  expect_equal(unname(ds$yy[1]), sum(quad_weights(t) * y[, 1]^2), tolerance = 1e-13)
  sm <- smooth_fit(xc[-2], bp, basis_penalty(bp, 2), lambda = ds$integrators$x[[1]]$lambda)
  f1 <- function(u) predict(sm, u)[, 1] * eval_basis(bp, u)[, 2]
  expect_equal(unname(ds$xpsi[1, 2, 1]), stats::integrate(f1, 0, 1, rel.tol = 1e-12)$value,
               tolerance = 1e-9)
  fit <- freg_fit(ds, lamphi = 1e-3, lam = 1e-3, ridge = 1e-6)
  r <- residuals(fit)
  expect_s3_class(r, "kalvorn_curves")
  expect_equal(fitted(fit)$y[[3]] + r$y[[3]], yc[-2]$y[[3]])
  expect_equal(drop(predict(fit, newdata = xc[4], t = t)), fitted(fit)$y[[3]], tolerance = 1e-12)
})

test_that("curve-specific bad input is refused before any compiled call", {
  fx <- ragged_fixture()
  px <- positive_fixture()
  x <- curves(fx$ragged, time = fx$t)
  xp <- curves(px$y, time = px$t)
  late <- curves(list(a = list(c(0.2, 1), c(1, 2)), b = list(c(0, 1), c(1, 3)), c = list(c(0, 1), c(2, 2))))
  outside <- curves(list(a = list(c(0, 2), c(1, 2))))
  br <- bspline(c(0, 1), order = 3)
  expect_refused(list(
    list(quote(positive_fit(xp, px$basis, px$penalty, lambda = 1, weights = rep(1, 20))),
         "`weights` must be NULL: the positive-curve objective"),
    list(quote(smooth_fit(x, fx$phi, fx$penalty, lambda = 1)), "`phi` must be a basis"),
    list(quote(smooth_fit(fx$y, fx$basis, fx$penalty, lambda = 1)), "`phi` must be a basis matrix"),
    list(quote(smooth_fit(outside, fx$basis, fx$penalty, lambda = 1)), "time 2 in curve \"a\""),
    list(quote(smooth_fit(fx$y, fx$phi, fx$penalty, lambda = 1, weights = -fx$y^0)),
         "non-negative weights"),
    list(quote(smooth_cv(x, fx$basis, fx$penalty, 1, weights = list(1, 2, 3, 4, 5))),
         "one weight per point"),
    list(quote(positive_cv(xp, px$basis, px$penalty, 1, leftout = 1)), "`leftout` must be NULL"),
    list(quote(smooth_loo(x, fx$basis, fx$penalty, 1, ileft = 1)), "smooth_cv[(][)] leaves out"),
    list(quote(freg_design(late, late, intercept = br, integrate = "quadrature")),
         "both ends of the span .* curve \"a\""),
    list(quote(freg_design(late, late["b"], intercept = br)), "3 predictor curves"),
    list(quote(freg_design(late, late, intercept = br, wt = 1)), "`wt` must be left out")))
})
