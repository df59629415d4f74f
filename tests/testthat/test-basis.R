test_that("B-spline basis: partition of unity, derivatives, range", {
  b <- bspline(c(0, 0.3, 0.5, 1), order = 4)
  expect_equal(b$nbasis, 6L)
  x <- seq(0, 1, length.out = 41)
  phi <- eval_basis(b, x)
  expect_equal(dim(phi), c(41L, 6L))
  expect_equal(rowSums(phi), rep(1, 41))
  # Derivatives against central differences of the basis itself.
  h <- 1e-6
  xi <- c(0.1, 0.4, 0.77)
  num <- (eval_basis(b, xi + h) - eval_basis(b, xi - h)) / (2 * h)
  expect_equal(unclass(eval_basis(b, xi, deriv = 1))[, ], num[, ], tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_error(eval_basis(b, 1.5), "inside the range \\[0, 1\\] of the basis")
})

test_that("penalties are the exact integrals of products of derivatives", {
  b <- bspline(c(0, 0.2, 0.45, 0.7, 1), order = 4)
  # Piecewise cubic products of second derivatives (degree 2) and of the
  # functions themselves (degree 6): Simpson on many subintervals of every
  # knot interval converges to the integral; compare with the exact rule.
  fine <- function(deriv) {
    out <- 0
    br <- b$breaks
    for (j in seq_len(length(br) - 1)) {
      x <- seq(br[j], br[j + 1], length.out = 801)
      w <- quad_weights(x, "simpson")
      d <- eval_basis(b, x, deriv)
      out <- out + crossprod(d, w * d)
    }
    out
  }
  expect_equal(basis_penalty(b, 2), fine(2), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(basis_penalty(b, 0), fine(0), tolerance = 1e-11, ignore_attr = TRUE)
  # The second-derivative penalty vanishes on linear functions: the
  # coefficients of t are its Greville abscissae.
  knots <- b$knots
  grev <- sapply(seq_len(b$nbasis), function(i) mean(knots[(i + 1):(i + 3)]))
  expect_equal(drop(basis_penalty(b, 2) %*% grev), rep(0, b$nbasis), tolerance = 1e-10)
  expect_true(isSymmetric(basis_penalty(b, 1)))
})

test_that("penalty_factors reproduces the penalty", {
  R <- basis_penalty(bspline(seq(0, 1, by = 0.1)), 2)
  W <- penalty_factors(R)
  expect_equal(nrow(W), nrow(R) + 1L)
  expect_equal(ncol(W), nrow(R) - 2L)  # a two-dimensional null space
  U <- W[-1, ]
  expect_equal(U %*% (W[1, ] * t(U)), R, tolerance = 1e-10)
  expect_error(penalty_factors(matrix(c(1, 0, 0, -1), 2)), "positive semi-definite")
  expect_equal(dim(penalty_factors(matrix(0, 3, 3))), c(4L, 0L))
})

test_that("quadrature weights integrate polynomials", {
  x <- seq(0, 2, length.out = 9)
  expect_equal(sum(quad_weights(x, "simpson") * x^3), 4)
  expect_equal(sum(quad_weights(x) * (3 * x + 1)), 8)
  u <- c(0, 0.1, 0.5, 1.3, 2)
  expect_equal(sum(quad_weights(u) * (2 - u)), 2)
  expect_error(quad_weights(u, "simpson"), "equally spaced")
})
