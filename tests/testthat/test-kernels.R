test_that("kernels agree with base R's products", {
  set.seed(10)
  a <- matrix(rnorm(6), 2, 3)
  b <- matrix(rnorm(8), 4, 2)
  expect_equal(kron_product(a, b), kronecker(a, b))
  expect_equal(kron_product(3, b), 3 * b)
  expect_equal(kron_product(1:3, b), kronecker(matrix(1:3), b))
  x <- matrix(rnorm(15), 5, 3)
  y <- matrix(rnorm(10), 5, 2)
  expect_equal(cross_product(x, y), crossprod(x, y))
  expect_equal(cross_kron(x, y, b), kronecker(crossprod(x, y), b))
  # One row: the outer product of the two rows.
  expect_equal(cross_product(x[1, , drop = FALSE], y[1, , drop = FALSE]), outer(x[1, ], y[1, ]))
  expect_equal(cross_kron(x[1, , drop = FALSE], y[1, , drop = FALSE], b),
               kronecker(outer(x[1, ], y[1, ]), b))
})

test_that("quad_form reads the lower triangle only", {
  set.seed(11)
  s <- crossprod(matrix(rnorm(16), 4))
  x <- rnorm(4)
  expect_equal(quad_form(s, x), drop(t(x) %*% s %*% x))
  junk <- s
  junk[upper.tri(junk)] <- 1e6
  expect_equal(quad_form(junk, x), quad_form(s, x))
  expect_equal(quad_form(matrix(0, 0, 0), numeric()), 0)
})
