test_that("the routines of the installed header are registered for .C, each by its name", {
  have <- registered()
  # The library's interface is 31 routines.
  expect_length(have, 31L)
  header <- readLines(system.file("include", "kalvorn.h", package = "kalvorn"))
  declared <- vapply(names(have), function(name)
    any(startsWith(header, paste0("KALVORN_API void ", name, "("))), TRUE)
  expect_true(all(declared), info = paste(names(have)[!declared], collapse = ", "))
  # The package reaches each one through the object useDynLib made for it.
  ns <- asNamespace("kalvorn")
  for (name in names(have))
    expect_s3_class(get(paste0("C_", name), envir = ns), "NativeSymbolInfo")
})

test_that("registered routines are callable by name and checked by R", {
  a <- matrix(c(2, 1, 1, 3), 2)
  r <- .C("sysquadra_", a, 2L, c(1, 2), val = 0, PACKAGE = "kalvorn")
  expect_equal(r$val, 2 + 2 * 2 + 3 * 4)
  # Argument count and argument types are checked against the registration.
  expect_error(.C("sysquadra_", a, 2L, c(1, 2), PACKAGE = "kalvorn"), "number of arguments")
  expect_error(.C("sysquadra_", a, 2, c(1, 2), val = 0, PACKAGE = "kalvorn"), "type")
  # The package's own entry point is held to the same checks.
  ns <- asNamespace("kalvorn")
  expect_equal(ns$.native(ns$C_sysquadra_, a, 2L, c(1, 2), val = 0)$val, r$val)
  expect_error(ns$.native(ns$C_sysquadra_, a, 2L, c(1, 2)), "number of arguments")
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
