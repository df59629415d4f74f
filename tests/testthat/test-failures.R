# Failures that say what they are: the class of every condition, memory a
# routine could not obtain, control objects of the wrong kind, and the inputs
# that would otherwise give a wrong result without a word.

test_that("errors and warnings carry their kind as a class, with their messages unchanged", {
  fx <- smooth_fixture()
  cases <- list(
    list(quote(smooth_fit(fx$y, fx$phi, fx$penalty, lambda = -1)), "kalvorn_input_error",
         "`lambda` must be"),
    list(quote(deviance(smooth_fit(fx$y, fx$phi, fx$penalty, lambda = 1), zzz = 1)),
         "kalvorn_input_error", "unused argument `zzz`"),
    list(quote(kalvorn:::.scratch_check(kalvorn:::C_coefest_, 1e300)), "kalvorn_memory_error",
         "coefest_ could not obtain its scratch memory: it needs about 1e\\+294 MB"))
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, c(case[[2]], "kalvorn_error", "error"), exact = FALSE)
    expect_match(conditionMessage(e), case[[3]])
  }
  # A caller can take one kind and let the others through.
  kind <- function(expr) tryCatch(expr, kalvorn_input_error = function(e) "input",
                                  kalvorn_error = function(e) "other")
  expect_identical(kind(smooth_fit(fx$y, fx$phi, fx$penalty, lambda = "a")), "input")
  expect_identical(kind(kalvorn:::.numerical_error("x: failed")), "other")
  # Warnings by kind: a search that ends at its interval, a singular system.
  w <- tryCatch(smooth_search(fx$y, fx$phi, fx$penalty, lower = 10, upper = 100),
                warning = identity)
  expect_s3_class(w, c("kalvorn_search_warning", "kalvorn_warning", "warning"), exact = FALSE)
  expect_match(conditionMessage(w), "^smooth_search: ")
  w <- tryCatch(kalvorn:::.singular_warning("f", "at lambda = 0"), warning = identity)
  expect_s3_class(w, "kalvorn_numerical_warning")
  expect_identical(conditionMessage(w), "f: singular system: at lambda = 0")
  expect_null(conditionCall(w))
})

test_that("a scratch allocation that fails stops the call with the megabytes, never a fit of NaN", {
  ns <- asNamespace("kalvorn")
  # The sizes: coefest_ holds A (k x k), X (k x m), k pivots and the
  # solver's 5000 doubles; crval_ the reduced data and phi twice over.
  k <- 400
  m <- 20000
  expect_equal(ns$.scratch_coefest(k, m), 8 * (k^2 + k * m) + 4 * k + 8 * 5000)
  expect_equal(ns$.scratch_crval(k, m, 3) - ns$.scratch_coefest(k, m - 1),
               8 * ((m - 1) * (3 + 2 * k) + k + 3 * k + 3) + 4 * (m - 1))
  # The positive fit's outer products dominate: k (k + 1) / 2 per point.
  expect_gt(ns$.scratch_newton(150, 5, 2000, 2), 8 * 150 * 151 / 2 * 2000)
  # A routine whose outputs come back as NaN: the scratch is tried, and when
  # it cannot be had the call stops naming the exported function, the
  # routine and the megabytes.
  fx <- smooth_fixture()
  poisoned <- function(...) {
    out <- .C(...)
    out$cv[] <- NaN
    out
  }
  unlockBinding(".dot_c", ns)
  real <- ns$.dot_c
  assign(".dot_c", poisoned, envir = ns)
  on.exit({
    assign(".dot_c", real, envir = ns)
    lockBinding(".dot_c", ns)
  })
  scratch <- ns$.scratch_crval
  unlockBinding(".scratch_crval", ns)
  assign(".scratch_crval", function(k, m, N) 1e300, envir = ns)
  on.exit({
    assign(".scratch_crval", scratch, envir = ns)
    lockBinding(".scratch_crval", ns)
  }, add = TRUE)
  e <- tryCatch(smooth_cv(fx$y, fx$phi, fx$penalty, 1e-3, loo = "refit"), error = identity)
  expect_s3_class(e, "kalvorn_memory_error")
  expect_match(conditionMessage(e),
               "^smooth_cv: the compiled routine crval_ could not obtain its scratch memory: it needs about 1e\\+294 MB")
  # When the scratch can be had the NaN come from the numbers, and the
  # numerical warning says so.
  assign(".scratch_crval", function(k, m, N) 1000, envir = ns)
  expect_warning(smooth_cv(fx$y, fx$phi, fx$penalty, 1e-3, loo = "refit"),
                 class = "kalvorn_numerical_warning")
})

# Under an address-space limit set a little above the child R's size before
# the call, the Newton fit's outer products (about 185 MB here) cannot be
# had. One BLAS thread: a threaded OpenBLAS cannot start its own threads
# under such a limit (see tools/memory-limit.sh).
test_that("under ulimit -v, positive_fit() stops with a memory error stating the megabytes", {
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux" && nzchar(Sys.which("bash")), "needs ulimit -v")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(kalvorn))",
    "t <- seq(0, 1, length.out = 2000); b <- bspline(seq(0, 1, length.out = 149))",
    "set.seed(1); y <- exp(sin(2 * pi * t) + matrix(rnorm(4000, sd = 0.1), 2000))",
    "phi <- eval_basis(b, t); R <- basis_penalty(b); invisible(gc())",
    "vm <- grep('^VmSize:', readLines('/proc/self/status'), value = TRUE)",
    "cat('before', as.numeric(strsplit(trimws(sub('VmSize:', '', vm)), ' +')[[1]][1]), '\\n')",
    "if (identical(commandArgs(TRUE), 'size')) quit(save = 'no')",
    "r <- tryCatch(positive_fit(y, phi, R, lambda = 1e-4), error = identity)",
    "cat(class(r)[1], conditionMessage(r), '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  run <- function(limit, ...) {
    cmd <- sprintf("%sOPENBLAS_NUM_THREADS=1 timeout 60 '%s' '%s' %s 2>&1",
                   if (is.null(limit)) "" else sprintf("ulimit -v %d; ", limit), rscript, script,
                   paste(c(...), collapse = " "))
    system2("bash", c("-c", shQuote(cmd)), stdout = TRUE)
  }
  before <- as.numeric(sub("^before ", "", grep("^before", run(NULL, "size"), value = TRUE)))
  out <- paste(run(as.integer(before + 100000)), collapse = "\n")
  expect_match(out, "kalvorn_memory_error positive_fit: the compiled routine nlcoefest_ could not obtain its scratch memory: it needs about 18[0-9] MB",
               fixed = FALSE)
})

test_that("a control object of another kind is refused by the argument's name, naming the constructor", {
  fx <- smooth_fixture()
  px <- positive_fixture()
  d <- freg_fixture(n = 5)$design
  cases <- list(
    list(quote(smooth_search(fx$y, fx$phi, fx$penalty, search = positive_control())),
         "`search` must be a list from search_control\\(\\); got settings from positive_control\\(\\).*use search_control\\(\\) for `search`"),
    list(quote(positive_fit(px$y, px$phi, px$penalty, lambda = 1e-3, control = search_control())),
         "`control` must be a list from positive_control\\(\\); got settings from search_control\\(\\)"),
    list(quote(freg_search(d, search = select_control())),
         "`search` must be a list from search_control\\(\\); got settings from select_control\\(\\)"),
    list(quote(freg_select(d, search = search_control())),
         "`search` must be a list from select_control\\(\\); got settings from search_control\\(\\)"))
  expect_refused(cases)
})

test_that("curves() refuses a value column that is not a vector, and shows a NaN id as NaN", {
  d <- data.frame(id = rep(1:2, each = 3), time = rep(c(0, 0.5, 1), 2))
  d$value <- cbind(1:6, 7:12)
  expect_refused(list(
    list(quote(curves(d, value ~ time | id)),
         "`value` must be a numeric column of values, one per row; got column \"value\" of `data`, a 6 x 2"),
    list(quote(curves(transform(d, value = 1:6, id = replace(as.double(id), 2, NaN)), value ~ time | id)),
         "`id` must be a column without missing entries .*; got NaN at row 2")))
})

test_that("a lambda that swamps every digit of the positive curves' data is refused with the usable range", {
  px <- positive_fixture()
  top <- kalvorn:::.positive_lambda_limit(list(list(y = px$y, phi = px$phi)), px$penalty)
  # The limit: the smallest curve's data part against lambda max|R| / eps.
  data <- min(apply(crossprod(px$phi^2, px$y^2), 2, max))
  expect_equal(top, data / (max(abs(px$penalty)) * .Machine$double.eps))
  for (lambda in c(10 * top, 1e50, 1e300))
    expect_error(positive_fit(px$y, px$phi, px$penalty, lambda = lambda),
                 sprintf("`lambda` must be at most %s for these data and this `penalty`", format(top, digits = 3)),
                 class = "kalvorn_input_error", fixed = TRUE)
  # The large-lambda limit itself is reached well below, and fits.
  f <- expect_silent(positive_fit(px$y, px$phi, px$penalty, lambda = 1e6))
  expect_true(all(f$status == 0L) && all(is.finite(f$df)))
  # Just below the limit the fit converges but its degrees of freedom are
  # not finite: that is said, not passed for a sound fit.
  expect_warning(positive_fit(px$y, px$phi, px$penalty, lambda = top / 2),
                 "degrees of freedom of curves .* are not finite", class = "kalvorn_numerical_warning")
})

test_that("weights spanning more than 1/DBL_EPSILON within a curve are refused, naming the curve", {
  fx <- smooth_fixture()
  x <- curves(data.frame(id = rep(1:3, each = 25), time = rep(fx$t, 3), value = as.vector(fx$y)),
              value ~ time | id)
  w <- matrix(1, 25, 3)
  for (big in c(1e16, 1e200, 1e308)) {
    w[3, 2] <- big
    expect_error(smooth_fit(x, fx$basis, fx$penalty, lambda = 1e-3, weights = w),
                 sprintf("got weights from 1 to %s in curve \"2\"", format(big)),
                 class = "kalvorn_input_error", fixed = TRUE)
  }
  # Zero weights leave points out and do not count; 1e12 is within range.
  w[3, 2] <- 1e12
  w[4, 2] <- 0
  expect_s3_class(smooth_fit(x, fx$basis, fx$penalty, lambda = 1e-3, weights = w), "kalvorn_smooth")
})

test_that("basis_check() says that a positive fit's curve failed, and warns under its own name", {
  px <- positive_fixture()
  # A fit whose curve 2 stopped at a diverged iterate (a failed fit's
  # values are NA now, so the fixture writes the iterate's values in).
  fit <- suppressWarnings(positive_fit(px$y, px$phi, px$penalty, lambda = 1e-3))
  fit$fitted[, 2] <- Inf
  fit$residuals[, 2] <- -Inf
  expect_error(basis_check(fit, nperm = 9, seed = 1),
               "`object` must be a fit whose curves were all fitted (its fitted values and residuals give back the data); got one where curve \"2\" was not fitted",
               fixed = TRUE, class = "kalvorn_input_error")
  fx <- smooth_fixture(m = 12, ncurves = 1, nbreaks = 12)
  ws <- character()
  withCallingHandlers(
    basis_check(suppressWarnings(smooth_search(fx$y, fx$phi, fx$penalty)), nperm = 9, seed = 1),
    warning = function(w) {
      ws <<- c(ws, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(length(ws) > 0L)
  expect_true(all(startsWith(ws, "basis_check: the search with ")))
  expect_false(any(grepl("smooth_search:", ws, fixed = TRUE)))
})

test_that("smaller ones: logLik without coefficients, and a point just outside the range", {
  fx <- smooth_fixture()
  fit <- smooth_fit(fx$y, fx$phi, fx$penalty, lambda = 1e-3)
  fit$coef[, 2] <- NA
  expect_error(logLik(fit), "curve 2 has no finite coefficients, so the fit has no likelihood",
               class = "kalvorn_numerical_error")
  fit <- smooth_fit(fx$y, fx$phi, fx$penalty, lambda = 1e-3)
  expect_error(predict(fit, newdata = 1 + 2e-16), "got 1.0000000000000002 at position 1",
               fixed = TRUE)
})
