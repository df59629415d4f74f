# The trapezoid rule on N equally spaced points over whole periods integrates
# every trigonometric polynomial of degree below N exactly: an oracle for the
# Fourier penalty that shares nothing with its closed form.
periodic_trapezoid <- function(basis, deriv, n = 64) {
  x <- basis$range[1] + diff(basis$range) * (seq_len(n) - 1) / n
  d <- unclass(eval_basis(basis, x, deriv))[, , drop = FALSE]
  diff(basis$range) / n * crossprod(d)
}

# Simpson on many subintervals of every knot interval, as for the ordinary
# B-splines.
fine_penalty <- function(basis, deriv) {
  out <- 0
  br <- basis$breaks
  for (j in seq_len(length(br) - 1)) {
    x <- seq(br[j], br[j + 1], length.out = 801)
    d <- eval_basis(basis, x, deriv)
    out <- out + crossprod(d, quad_weights(x, "simpson") * d)
  }
  out
}

test_that("the Fourier penalty is the exact, diagonal integral of squared derivatives", {
  cases <- list(list(range = c(0, 12), nbasis = 7, period = NULL),
                list(range = c(-1, 3), nbasis = 5, period = 2),  # two periods
                list(range = c(0.5, 1.5), nbasis = 9, period = 1),
                list(range = c(0, 2), nbasis = 1, period = NULL))
  for (cs in cases) for (q in 0:3) {
    b <- fourier_basis(cs$range, cs$nbasis, cs$period)
    R <- basis_penalty(b, q)
    info <- sprintf("range %s, nbasis %d, deriv %d", toString(cs$range), cs$nbasis, q)
    expect_equal(R, periodic_trapezoid(b, q), tolerance = 1e-12, info = info)
    h <- seq_len((cs$nbasis - 1) / 2)
    P <- if (is.null(cs$period)) diff(cs$range) else cs$period
    expect_identical(R, diag(diff(cs$range) / P * c(q == 0, rep((2 * pi * h / P)^(2 * q), each = 2)),
                             cs$nbasis), info = info)
  }
})

test_that("Fourier functions and derivatives are periodic and differentiate correctly", {
  b <- fourier_basis(c(2, 7), 7)
  ends <- lapply(0:5, function(q) unclass(eval_basis(b, c(2, 7), q))[, ])
  for (q in 0:5) expect_equal(ends[[q + 1]][1, ], ends[[q + 1]][2, ],
                              tolerance = 1e-12 * max(1, abs(ends[[q + 1]])), info = q)
  x <- c(2.3, 4.1, 6.95)
  hstep <- 1e-5
  for (q in 1:3) {
    num <- (eval_basis(b, x + hstep, q - 1) - eval_basis(b, x - hstep, q - 1)) / (2 * hstep)
    expect_equal(unclass(eval_basis(b, x, q))[, ], unclass(num)[, ], tolerance = 1e-7, info = q)
  }
  expect_equal(unclass(eval_basis(b, x))[, 1], rep(1 / sqrt(5), 3))
})

test_that("a periodic B-spline basis is a kind of B-spline basis, not a flag on one", {
  p <- bspline(0:6, periodic = TRUE)
  expect_identical(class(p), c("kalvorn_pbspline", "kalvorn_bspline", "kalvorn_basis"))
  expect_false("periodic" %in% names(p))
  expect_identical(p$period, 6)
  expect_output(print(p), "^Periodic B-spline basis of order 4 on \\[0, 6\\]: 6 functions, 7 breakpoints")
  expect_output(print(bspline(0:6)), "^B-spline basis of order 4 on \\[0, 6\\]: 9 functions")
})

test_that("periodic B-splines sum to one, join at the ends and translate on even breaks", {
  for (order in 2:5) {
    br <- c(0, 0.7, 1.1, 2, 2.4, 3.3, 4)
    b <- bspline(br, order = order, periodic = TRUE)
    expect_equal(b$nbasis, length(br) - 1L)
    x <- c(0, 0.05, 1.1, 2.77, 3.999, 4)
    expect_equal(rowSums(eval_basis(b, x)), rep(1, length(x)), info = order)
    for (q in seq_len(order - 1) - 1) {
      v <- unclass(eval_basis(b, c(0, 4), q))[, ]
      expect_equal(v[1, ], v[2, ], tolerance = 1e-12, info = sprintf("order %d, deriv %d", order, q))
    }
  }
  # Equally spaced breaks: each function is the previous one moved by a
  # spacing, around the circle.
  h <- 0.5
  b <- bspline(seq(0, 4, by = h), periodic = TRUE)
  x <- seq(0, 4, length.out = 37)
  phi <- unclass(eval_basis(b, x))[, ]
  shifted <- unclass(eval_basis(b, (x - h) %% 4))[, ]
  expect_equal(phi[, c(2:8, 1)], shifted, tolerance = 1e-14)
})

test_that("periodic B-spline penalties are exact integrals with the constants as null space", {
  b <- bspline(c(0, 0.2, 0.45, 0.7, 0.8, 1), order = 4, periodic = TRUE)
  for (q in 0:2) expect_equal(basis_penalty(b, q), fine_penalty(b, q), tolerance = 1e-11,
                              ignore_attr = TRUE, info = q)
  R <- basis_penalty(b, 2)
  expect_equal(drop(R %*% rep(1, b$nbasis)), rep(0, b$nbasis), tolerance = 1e-12)
  expect_equal(sum(eigen(R, symmetric = TRUE)$values > 1e-10 * max(R)), b$nbasis - 1L)
  # On equally spaced breaks the penalty is circulant.
  R <- basis_penalty(bspline(0:6, periodic = TRUE), 2)
  expect_equal(R[-1, -1], R[-6, -6], tolerance = 1e-14)
  expect_equal(R[1, ], R[2, c(2:6, 1)], tolerance = 1e-14)
})

test_that("fits on periodic bases predict values and derivatives that meet at the ends", {
  t <- seq(0.5, 11.5)
  omega <- 2 * pi / 12
  truth <- function(x, q = 0) {
    switch(q + 1, 3 + sin(omega * x) + 0.5 * cos(2 * omega * x),
           omega * cos(omega * x) - omega * sin(2 * omega * x),
           -omega^2 * sin(omega * x) - 2 * omega^2 * cos(2 * omega * x))
  }
  f <- fourier_basis(c(0, 12), 5)
  fit <- smooth_fit(truth(t), eval_basis(f, t), basis_penalty(f), lambda = 0)
  x <- c(0, 2.2, 9.9, 12)
  for (q in 0:2) expect_equal(drop(predict(fit, x, deriv = q)), truth(x, q), tolerance = 1e-10, info = q)
  p <- bspline(seq(0, 12, by = 1.5), periodic = TRUE)
  fit <- smooth_fit(truth(t), eval_basis(p, t), basis_penalty(p), lambda = 1e-3)
  ends <- sapply(0:2, function(q) drop(predict(fit, c(0, 12), deriv = q)))
  expect_equal(ends[1, ], ends[2, ], tolerance = 1e-12)
})

test_that("periodic bases refuse bad input before any compiled call", {
  f <- fourier_basis(c(0, 1), 3)
  expect_refused(list(
    list(quote(fourier_basis(c(0, 12), 6)), "`nbasis` must be an odd number"),
    list(quote(fourier_basis(c(0, 12), 0)), "`nbasis` must be a whole number >= 1"),
    list(quote(fourier_basis(c(1, 12), 7, period = 12)), "`period` must be .*spans a whole number of times.*0.916667"),
    list(quote(fourier_basis(c(0, 12), 7, period = 5)), "`period` must be"),
    list(quote(fourier_basis(c(0, 12), 7, period = -12)), "`period` must be a number > 0"),
    list(quote(fourier_basis(c(12, 0), 7)), "`range` must be an interval"),
    list(quote(fourier_basis(c(0, Inf), 7)), "`range` must be"),
    list(quote(eval_basis(f, 1.5)), "`x` must be points inside the range \\[0, 1\\]"),
    list(quote(eval_basis(f, 0.5, deriv = 30)), "`deriv` must be a whole number between 0 and 29"),
    list(quote(bspline(0:3, periodic = TRUE)), "`breaks` must be at least 5 breakpoints for periodic"),
    list(quote(bspline(0:5, periodic = NA)), "`periodic` must be TRUE or FALSE"),
    list(quote(eval_basis(list(range = c(0, 1)), 0.5)), "`basis` must be a basis made by bspline\\(\\) or fourier_basis\\(\\)")))
})
