# A long call is interrupted as Ctrl-C interrupts one: each case starts an
# interactive R reading a script, sends it SIGINT twice while the call runs
# (once under tryCatch(interrupt = ), once with nothing to catch it, which
# returns R to its prompt) and reads the marks the script leaves in a log.
# Uninterrupted, every call here runs for many seconds (the search for ever).

# The child's script: `long` builds the data and returns the long call as a
# function; `check` is a short call whose value the parent knows.
interrupt_script <- function(long, check, log) {
  code <- function(f) paste(deparse(f), collapse = "\n")
  mark <- function(...) sprintf("cat(%s, '\\n', file = %s, append = TRUE)",
                                paste(c(...), collapse = ", "), deparse(log))
  c(sprintf(".libPaths(%s)", code(.libPaths())),
    "suppressPackageStartupMessages(library(kalvorn))",
    sprintf("run <- (%s)()", code(long)),
    sprintf("check <- %s", code(check)),
    mark("'pid'", "Sys.getpid()"),
    "r <- tryCatch(run(), interrupt = function(c) paste(class(c), collapse = '/'))",
    mark("'caught'", "if (is.character(r)) r else 'finished'"),
    mark("'again'"),
    # One line: an uncaught interrupt abandons the rest of it.
    paste("run();", mark("'not-reached'")),
    mark("'usable'", "format(check(), digits = 17)"))
}

# Waits until the log has a line whose first word is `key`, for at most
# `within` seconds; that line's words, or NULL.
await_mark <- function(log, key, within) {
  deadline <- Sys.time() + within
  repeat {
    lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character()
    hit <- Filter(function(w) identical(w[1L], key), strsplit(trimws(lines), " +"))
    if (length(hit)) return(hit[[1L]])
    if (Sys.time() > deadline) return(NULL)
    Sys.sleep(0.02)
  }
}

# Runs the script in a child R; returns the log and the seconds from each
# SIGINT to the mark that shows the call stopped (Inf when it did not).
interrupt_child <- function(long, check) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(interrupt_script(long, check, log), script)
  system2(file.path(R.home("bin"), "R"), c("--vanilla", "--interactive", "--no-echo", "-q"),
          stdin = script, stdout = out, stderr = out, wait = FALSE)
  pid <- await_mark(log, "pid", 60)
  if (is.null(pid)) stop("the child R did not start:\n", paste(readLines(out), collapse = "\n"))
  pid <- as.integer(pid[2L])
  # A child that did not reach its end is still running: it is killed.
  done <- FALSE
  on.exit(if (!done) tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)

  # Half a second into the call the child is well inside compiled code.
  interrupt_after <- function(key) {
    Sys.sleep(0.5)
    sent <- Sys.time()
    tools::pskill(pid, tools::SIGINT)
    if (is.null(await_mark(log, key, 30))) return(Inf)
    as.numeric(difftime(Sys.time(), sent, units = "secs"))
  }
  first <- interrupt_after("caught")
  second <- if (is.null(await_mark(log, "again", 5))) NA else interrupt_after("usable")
  done <- !is.null(await_mark(log, "usable", 5))
  list(log = paste(readLines(log), collapse = "\n"), latency = c(first, second))
}

# The long calls: each function builds the data and returns the call as a
# function. Uninterrupted, each runs for many seconds (the search for ever).
long_calls <- list(
  # Golden section with tol = 0 never meets its tolerance.
  smooth_search = function() {
    set.seed(1)
    t <- seq(0, 1, length.out = 400)
    y <- sin(2 * pi * t) + matrix(rnorm(1200, sd = 0.1), 400)
    b <- bspline(seq(0, 1, length.out = 12))
    function() smooth_search(y, eval_basis(b, t), basis_penalty(b, 2), 1e-8, 1,
                             search = search_control(method = "golden", maxit = .Machine$integer.max, tol = 0))
  },
  # Some twenty minutes of Newton fits: 2000 values of lambda, half a
  # second each.
  positive_cv = function() {
    set.seed(2)
    t <- seq(0, 1, length.out = 200)
    y <- sapply(1:10, function(j) exp(0.5 + sin(pi * t * j / 2))) *
      exp(matrix(rnorm(2000, sd = 0.08), 200))
    b <- bspline(seq(0, 1, by = 0.1))
    function() positive_cv(y, eval_basis(b, t), basis_penalty(b, 2),
                           lambda = 10^seq(-4, 0, length.out = 2000))
  },
  # 4000 refits of a system of order 407 in one call: many seconds even
  # with every core in the BLAS.
  freg_cv = function() {
    set.seed(3)
    n <- 4000
    t <- seq(0, 1, length.out = 21)
    b <- bspline(seq(0, 1, length.out = 18))
    d <- freg_design(matrix(rnorm(21 * n), 21), matrix(rnorm(21 * n), 21), t,
                     intercept = bspline(seq(0, 1, by = 0.25)), response = b, predictor = b)
    function() freg_cv(d, lamphi = 0, lam = 0, ridge = 1e-3, loo = "refit")
  })


test_that("long smoothing, positive-curve and regression calls stop at an interrupt and leave R usable", {
  skip_on_cran()
  skip_on_os("windows")
  check <- function() {
    set.seed(4)
    t <- seq(0, 1, length.out = 15)
    b <- bspline(seq(0, 1, by = 0.25))
    smooth_cv(sin(2 * pi * t) + rnorm(15, sd = 0.1), eval_basis(b, t), basis_penalty(b, 2),
              1e-3)$cv
  }
  usable <- paste("usable", format(check(), digits = 17))

  for (name in names(long_calls)) {
    res <- interrupt_child(long_calls[[name]], check)
    # The condition tryCatch() receives is R's own interrupt condition.
    expect_match(res$log, "caught interrupt/condition", fixed = TRUE, info = name)
    expect_false(grepl("not-reached", res$log), info = name)
    # After two interrupts the child goes on, and the library answers right.
    expect_match(res$log, usable, fixed = TRUE, info = name)
    expect_true(all(res$latency < 2),
                info = sprintf("%s: stopped %s s after SIGINT", name,
                               paste(format(res$latency, digits = 3), collapse = " and ")))
  }
})

# A time limit reached inside a compiled call is R's ordinary error: try()
# and tryCatch() catch it, the script goes on and the library answers right.
test_that("a time limit inside a compiled call is an error that try() catches, on every family's long path", {
  skip_on_cran()
  fx <- smooth_fixture()
  want <- smooth_cv(fx$y, fx$phi, fx$penalty, 1e-3)$cv
  for (name in names(long_calls)) {
    run <- long_calls[[name]]()
    started <- Sys.time()
    r <- try({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      run()
    }, silent = TRUE)
    setTimeLimit()
    took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    expect_s3_class(r, "try-error")
    expect_s3_class(attr(r, "condition"), "error")
    expect_match(conditionMessage(attr(r, "condition")), "reached elapsed time limit", info = name)
    expect_lt(took, 5)
    # The same through tryCatch(error = ), and nothing is left pending.
    caught <- tryCatch({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      run()
    }, error = function(e) "error", interrupt = function(e) "interrupt")
    setTimeLimit()
    expect_identical(caught, "error", info = name)
    expect_identical(smooth_cv(fx$y, fx$phi, fx$penalty, 1e-3)$cv, want, info = name)
  }
})
