test_that("every routine is registered for .C with its argument count", {
  have <- registered()
  expect_setequal(names(have), names(routine_arity))
  expect_equal(have[names(routine_arity)], routine_arity)
})

test_that("registered routines are callable by name and checked by R", {
  a <- matrix(c(2, 1, 1, 3), 2)
  r <- .C("sysquadra_", a, 2L, c(1, 2), val = 0, PACKAGE = "kalvorn")
  expect_equal(r$val, 2 + 2 * 2 + 3 * 4)
  # Argument count and argument types are checked against the registration.
  expect_error(.C("sysquadra_", a, 2L, c(1, 2), PACKAGE = "kalvorn"), "number of arguments")
  expect_error(.C("sysquadra_", a, 2, c(1, 2), val = 0, PACKAGE = "kalvorn"), "type")
  # No symbol outside the registered table is found.
  expect_error(.C("R_init_kalvorn", PACKAGE = "kalvorn"))
})

test_that("the step rule letter reaches the library as one raw byte", {
  fx <- positive_fixture(ncurves = 1)
  k <- ncol(fx$phi)
  call <- function(letter)
    .C("nlcoefest_", fx$y, fx$phi, 1L, k, ncol(fx$penfact), nrow(fx$phi), 1e-3, fx$penalty,
       fx$penfact, 1e-10, 0L, status = 0L, coef = double(k), letter, PACKAGE = "kalvorn")
  # A character string would arrive as char**, so registration refuses it.
  expect_error(call("g"), "type")
  grid <- call(charToRaw("g"))$coef
  expect_equal(call(charToRaw("b"))$coef, call(charToRaw("G"))$coef)
  expect_false(isTRUE(all.equal(grid, call(charToRaw("b"))$coef)))
})
