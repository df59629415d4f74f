# The package runs its compiled calls (and the linear algebra around them)
# with a fixed BLAS thread count, so a result does not depend on the thread
# count the session was started with.

# Runs `code` in a fresh R session with the given environment and returns
# the value it saved.
in_child <- function(code, env) {
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(out, script)))
  writeLines(c(code, sprintf("saveRDS(value, %s)", deparse(out))), script)
  lib <- paste(.libPaths(), collapse = .Platform$path.sep)
  rscript <- file.path(R.home("bin"), "Rscript")
  log <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE,
                                  stderr = TRUE, env = c(sprintf("R_LIBS=%s", lib), env)))
  if (!file.exists(out)) stop("the child R session failed:\n", paste(log, collapse = "\n"))
  readRDS(out)
}

test_that("a criterion grid and a positive-curve fit do not depend on OPENBLAS_NUM_THREADS", {
  skip_on_cran()
  # Large enough for OpenBLAS to split its work between threads: the same
  # calls left to the session's 1 and 8 threads differ in their last bits.
  code <- c(
    "library(kalvorn)",
    "set.seed(1)",
    "t <- seq(0, 1, length.out = 120)",
    "b <- bspline(seq(0, 1, length.out = 18))",
    "phi <- eval_basis(b, t)",
    "R <- basis_penalty(b)",
    "y <- sapply(1:150, function(i) sin(2 * pi * (t + i / 150)) * (1 + i / 150) +",
    "  rnorm(length(t), sd = 0.2))",
    "value <- list(cv = smooth_cv(y, phi, R, lambda = 10^seq(-6, 0, length.out = 5)),",
    "              fit = positive_fit(exp(y / 2), phi, R, lambda = 1e-3),",
    "              blas = kalvorn_blas())")
  one <- in_child(code, "OPENBLAS_NUM_THREADS=1")
  eight <- in_child(code, "OPENBLAS_NUM_THREADS=8")
  expect_identical(one$cv, eight$cv)
  expect_identical(one$fit, eight$fit)
  expect_identical(one$blas$call_threads, eight$blas$call_threads)
  if (identical(eight$blas$vendor, "OpenBLAS")) {
    expect_identical(one$blas$session_threads, 1L)
    expect_identical(eight$blas$session_threads, 8L)
  }
})

test_that("the thread-count option must be a positive whole number", {
  # .native() reads the option before it enters compiled code.
  y <- matrix(1:4, 2)
  for (bad in list(0, -1, 1.5, NA, NaN, Inf, "2", c(1, 2), TRUE, 2^31)) {
    saved <- options(kalvorn.blas_threads = bad)
    r <- tryCatch(smooth_fit(y, diag(2), diag(2), lambda = 1), error = identity)
    options(saved)
    expect_match(conditionMessage(r),
                 "options\\(kalvorn.blas_threads = \\) must be a positive whole number, not",
                 info = deparse(bad))
  }
  old <- options(kalvorn.blas_threads = 3)
  on.exit(options(old))
  expect_identical(kalvorn_blas()$call_threads,
                   if (is.na(kalvorn_blas()$vendor)) NA_integer_ else 3L)
})

test_that("a call gives the BLAS its thread count back, also when it fails", {
  blas <- kalvorn_blas()
  skip_if(is.na(blas$vendor), "the BLAS has no thread control")
  set_threads <- function(n) .Call(kalvorn:::C_blas_threads, n)
  before <- set_threads(2L)
  on.exit(set_threads(before))
  expect_identical(kalvorn_blas()$session_threads, 2L)
  quad_form(diag(3), 1:3)
  expect_identical(kalvorn_blas()$session_threads, 2L)
  # A call R refuses after the count was set: one argument short.
  expect_error(kalvorn:::.native(kalvorn:::C_sysquadra_, 1, 1L, 1))
  expect_identical(kalvorn_blas()$session_threads, 2L)
})

test_that("kalvorn_blas() says what it found", {
  blas <- kalvorn_blas()
  expect_s3_class(blas, "kalvorn_blas")
  expect_named(blas, c("vendor", "library", "config", "session_threads", "call_threads",
                       "concurrent_safe", "safety"))
  expect_true(is.na(blas$concurrent_safe) || is.logical(blas$concurrent_safe))
  shown <- capture.output(print(blas))
  expect_match(shown[1], "BLAS of kalvorn's compiled calls")
  expect_true(any(grepl("concurrent calls: ", shown)))
  # The concurrency verdicts the package documents.
  verdict <- function(vendor, parallel) kalvorn:::.blas_concurrent_safe(
    list(vendor = vendor, parallel = parallel), !is.na(vendor))$safe
  expect_identical(verdict("OpenBLAS", 0L), FALSE)
  expect_identical(verdict("OpenBLAS", 1L), TRUE)
  expect_identical(verdict("MKL", NA_integer_), TRUE)
  expect_identical(verdict(NA_character_, NA_integer_), NA)
})

test_that("no function that opens the BLAS scope replaces its exit handler", {
  # .blas_local() closes the scope through an on.exit() handler of its
  # caller: a later on.exit() without add = TRUE in the same function would
  # drop it and leave every later call at the session's thread count.
  ns <- asNamespace("kalvorn")
  offenders <- Filter(function(name) {
    f <- get(name, envir = ns)
    if (!is.function(f)) return(FALSE)
    calls <- character()
    walk <- function(e) {
      if (is.call(e)) {
        head <- deparse(e[[1L]])
        if (head %in% c(".blas_local", "on.exit")) calls <<- c(calls, head)
        if (identical(head, "on.exit") && !isTRUE(as.list(e)$add)) calls <<- c(calls, "replacing")
        for (a in as.list(e)[-1L]) if (!missing(a)) walk(a)
      }
    }
    walk(body(f))
    ".blas_local" %in% calls && "replacing" %in% calls
  }, ls(ns, all.names = TRUE))
  expect_identical(offenders, character(0))
  # And a call leaves the scope closed.
  fx <- smooth_fixture()
  smooth_fit(fx$y, fx$phi, fx$penalty, 1e-3)
  expect_false(ns$.blas_scope$active)
})
