# The same calls under a sequential plan, two background sessions and a
# two-node socket cluster must give identical objects. The workers are R
# processes started here, so they are pointed at the library the tests run
# from (R CMD check and the test script install the package in a private one).

# The fixtures are tiny, so the package would compute them here: splitting is
# forced by a per-run overhead of zero (restored at the end of the file).
split_always <- options(kalvorn.run_overhead = 0)

worker_plans <- list(
  multisession = function() future::plan(future::multisession, workers = 2,
                                         rscript_libs = .libPaths()),
  cluster = function() future::plan(future::cluster, workers = rep("localhost", 2),
                                    rscript_libs = .libPaths()))

# compute() evaluated under plan(sequential) and then under each worker plan.
under_plans <- function(compute) {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  results <- list(sequential = compute())
  for (name in names(worker_plans)) {
    worker_plans[[name]]()
    results[[name]] <- compute()
  }
  results
}

# The state letter of a process (Z for a dead, unreaped child), NA when gone.
process_state <- function(pid) {
  stat <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(stat)) return(NA_character_)
  fields <- strsplit(sub("^.*\\) ", "", readLines(stat, warn = FALSE)), " ")[[1L]]
  fields[1L]
}

parallel_fixture <- function() {
  fx <- smooth_fixture(m = 30, ncurves = 24, nbreaks = 9, seed = 11)
  px <- positive_fixture(m = 20, ncurves = 9, seed = 12)
  c(fx, list(positive = px, lambda = 10^seq(-7, -1, length.out = 7),
             plambda = 10^seq(-4, 0, length.out = 5)))
}

test_that("grid values and positive-curve columns computed apart equal one library call", {
  fx <- parallel_fixture()
  a <- list(y = fx$y, phi = fx$phi, R = fx$penalty, n = ncol(fx$y), k = ncol(fx$phi),
            m = nrow(fx$phi))
  crval <- function(lambda) {
    kalvorn:::.native(kalvorn:::C_crval_, a$y, a$phi, a$n, a$k, a$m, length(lambda), lambda,
                      a$R, cv = rep(NA_real_, length(lambda)))$cv
  }
  lambda <- fx$lambda
  whole <- crval(lambda)
  expect_identical(c(crval(lambda[1]), crval(lambda[2:4]), crval(lambda[5:7])), whole)

  px <- fx$positive
  nlcrval <- function(lambda) {
    k <- ncol(px$phi)
    n <- ncol(px$y)
    m <- nrow(px$phi)
    nl <- length(lambda)
    r <- kalvorn:::.native(kalvorn:::C_nlcrval_, px$y, px$phi, n, k, ncol(px$penfact), m, nl, 1L,
                           k, lambda, px$penalty, px$penfact, 1e-8, 50L,
                           status = rep(NA_integer_, m * n * nl), cv = rep(NA_real_, nl),
                           charToRaw("b"), m, seq_len(m))
    list(cv = r$cv, status = array(r$status, c(m, n, nl)))
  }
  whole <- nlcrval(fx$plambda)
  parts <- list(nlcrval(fx$plambda[1:2]), nlcrval(fx$plambda[3:5]))
  expect_identical(c(parts[[1]]$cv, parts[[2]]$cv), whole$cv)
  expect_identical(c(parts[[1]]$status, parts[[2]]$status), c(whole$status))

  # Newton fits, converged and stopped at the iteration limit, column by
  # column: every curve's coefficients and status depend on its column only.
  for (maxit in c(50L, 0L)) {
    fit <- function(cols) positive_fit(px$y[, cols, drop = FALSE], px$phi, px$penalty, 1e-3,
                                       control = positive_control(maxit = maxit))
    all <- suppressWarnings(fit(seq_len(ncol(px$y))))
    if (maxit == 0L) expect_true(any(all$status != 0L))
    cuts <- list(1L, 2:3, 4:6, 7:9)
    pieces <- lapply(cuts, function(cols) suppressWarnings(fit(cols)))
    expect_identical(do.call(cbind, lapply(pieces, `[[`, "coef")), unname(all$coef))
    expect_identical(unlist(lapply(pieces, `[[`, "status")), all$status)
  }
})

test_that("under a sequential plan every function makes its single library call", {
  fx <- parallel_fixture()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  px <- fx$positive
  expect_identical(native_calls(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit"))$count, 1L)
  expect_identical(native_calls(positive_fit(px$y, px$phi, px$penalty, 1e-3))$count, 1L)
  expect_identical(native_calls(positive_cv(px$y, px$phi, px$penalty, fx$plambda, loo = "refit"))$count, 1L)
  # The oracle is the routine called once on the whole grid.
  whole <- kalvorn:::.native(kalvorn:::C_crval_, fx$y, fx$phi, ncol(fx$y), ncol(fx$phi),
                             nrow(fx$phi), length(fx$lambda), fx$lambda, fx$penalty,
                             cv = rep(NA_real_, length(fx$lambda)))$cv
  expect_identical(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit")$cv, whole)
})

test_that("grids, a search and many-curve fits are identical under every plan", {
  skip_on_cran()
  fx <- parallel_fixture()
  px <- fx$positive
  fr <- freg_fixture(n = 6, q = 1, seed = 13)
  # Enough curves for the fit to be split in two runs.
  many <- positive_fixture(m = 20, ncurves = 200, seed = 14)
  many_fit <- function() suppressWarnings(positive_fit(many$y, many$phi, many$penalty, 1e-3))
  compute <- function() {
    list(grid = smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit"),
         # The searches evaluate a grid in runs, then refine by Brent.
         search = suppressWarnings(smooth_search(fx$y, fx$phi, fx$penalty)),
         positive_search = suppressWarnings(positive_search(px$y, px$phi, px$penalty, loo = "refit")),
         ridge_search = suppressWarnings(freg_search(fr$design)),
         select = suppressWarnings(freg_select(fr$design)),
         positive_grid = positive_cv(px$y, px$phi, px$penalty, fx$plambda, loo = "refit"),
         positive_fit = many_fit(),
         smooth_fit = smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4),
         ridge_grid = freg_cv(fr$design, ridge = c(0, 1e-4, 1e-2, 1)),
         # Library calls made in this session: none for split work. smooth_fit
         # is never split (the BLAS product over the curves is blocked by
         # their number).
         calls = c(grid = native_calls(positive_cv(px$y, px$phi, px$penalty, fx$plambda, loo = "refit"))$count,
                   fit = native_calls(many_fit())$count,
                   smooth = native_calls(smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4))$count))
  }
  results <- under_plans(compute)
  expect_identical(results$sequential$calls, c(grid = 1L, fit = 1L, smooth = 1L))
  for (name in names(worker_plans)) {
    expect_identical(results[[name]]$calls, c(grid = 0L, fit = 0L, smooth = 1L), label = name)
    for (part in setdiff(names(results$sequential), "calls"))
      expect_identical(results[[name]][[part]], results$sequential[[part]],
                       label = sprintf("%s under %s", part, name))
  }
})

test_that("a routine held in a variable or passed as an argument is found on the worker", {
  skip_on_cran()
  fx <- parallel_fixture()
  old <- worker_plans$multisession()
  on.exit(future::plan(old), add = TRUE)
  # A registered routine's address is lost in serialization.
  crval <- function(routine) {
    kalvorn:::.chunked(length(fx$lambda), function(idx, how) {
      kalvorn:::.native(how, fx$y, fx$phi, ncol(fx$y), ncol(fx$phi), nrow(fx$phi), length(idx),
                        fx$lambda[idx], fx$penalty, cv = rep(NA_real_, length(idx)))$cv
    }, routine)
  }
  held <- function() {
    routine <- kalvorn:::C_crval_
    kalvorn:::.chunked(length(fx$lambda), function(idx) {
      kalvorn:::.native(routine, fx$y, fx$phi, ncol(fx$y), ncol(fx$phi), nrow(fx$phi),
                        length(idx), fx$lambda[idx], fx$penalty,
                        cv = rep(NA_real_, length(idx)))$cv
    })
  }
  expected <- smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit")$cv
  expect_identical(unlist(crval(kalvorn:::C_crval_)), expected)
  expect_identical(unlist(held()), expected)
})

test_that("progress is one step per unit, and silent without a handler", {
  skip_on_cran()
  fx <- parallel_fixture()
  # Batch sessions report no progress unless asked to.
  opts <- options(progressr.enable = TRUE)
  on.exit(options(opts), add = TRUE)
  steps <- function(expr) {
    amounts <- numeric()
    withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update")) amounts[length(amounts) + 1L] <<- p$amount
    })
    amounts
  }
  n <- length(fx$lambda)
  expect_identical(sum(steps(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit"))), as.double(n))
  old <- worker_plans$multisession()
  on.exit(future::plan(old), add = TRUE)
  amounts <- steps(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit"))
  expect_identical(sort(amounts), c(3, 4))
  expect_silent(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit"))
})

test_that("a failing run is reported by its units, with the worker's message, and no result", {
  skip_on_cran()
  chunked <- kalvorn:::.chunked
  old <- worker_plans$multisession()
  on.exit(future::plan(old), add = TRUE)
  expect_identical(unlist(chunked(6L, function(idx) idx * 2L)), seq(2L, 12L, by = 2L))
  expect_error(chunked(6L, function(idx) if (5L %in% idx) stop("no memory left") else idx,
                       label = "test grid"),
               "test grid: run 2 of 2 \\(units 4 to 6\\) failed on its worker: no memory left; no result is returned")

  # A worker that dies; the plan set again replaces it.
  expect_error(chunked(6L, function(idx) if (5L %in% idx) tools::pskill(Sys.getpid(), 9L) else idx,
                       label = "killed grid"),
               "killed grid: run 2 of 2 \\(units 4 to 6\\) lost its worker: .*the worker has died: set the plan again to replace it; no result is returned")
  worker_plans$multisession()
  expect_identical(unlist(chunked(4L, function(idx) idx)), 1:4)

  # Workers on which the package is not installed.
  if (nzchar(system.file(package = "kalvorn", lib.loc = c(.Library.site, .Library))))
    skip("kalvorn is installed in the site library, where a bare worker finds it")
  cl <- parallelly::makeClusterPSOCK(2, rscript = c("env", "-u", "R_LIBS", "-u", "R_LIBS_USER",
                                                     "Rscript"))
  future::plan(future::cluster, workers = cl)
  expect_error(smooth_cv(smooth_fixture()$y, smooth_fixture()$phi, smooth_fixture()$penalty,
                         c(1e-4, 1e-3), loo = "refit"),
               "run 1 of 2 \\(units 1 to 1\\) could not start: the package kalvorn is not installed where the worker looks \\(2 of the 2 runs failed\\): .*there is no package called.*R_LIBS")
  parallel::stopCluster(cl)
})

test_that("an interrupt stops the busy background sessions and leaves the plan working", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/stat"), "needs /proc to see the workers' state")
  chunked <- kalvorn:::.chunked
  old <- worker_plans$multisession()
  on.exit(future::plan(old), add = TRUE)
  pids <- unlist(chunked(2L, function(idx) Sys.getpid()))
  main <- Sys.getpid()
  got <- tryCatch(chunked(2L, function(idx) {
    if (idx == 1L) tools::pskill(main, tools::SIGINT)
    Sys.sleep(60)
    idx
  }), interrupt = function(cond) "interrupted")
  expect_identical(got, "interrupted")
  # SIGTERM takes a moment to land.
  for (i in 1:50) {
    state <- vapply(pids, process_state, "")
    if (all(is.na(state) | state == "Z")) break
    Sys.sleep(0.1)
  }
  expect_true(all(is.na(state) | state == "Z"), label = paste(state, collapse = " "))
  expect_identical(unlist(chunked(2L, function(idx) idx)), 1:2)
})

test_that("unknown work is timed here only until it shows itself long enough to split", {
  skip_on_cran()
  old <- worker_plans$multisession()
  on.exit(future::plan(old), add = TRUE)
  opt <- options(kalvorn.run_overhead = 0.3)
  on.exit(options(opt), add = TRUE)
  main <- Sys.getpid()
  # A unit takes 0.11 s here and nothing on a worker: the first unit says
  # the other 29 take 3.2 s, ten times a run's 0.3 s, so no second unit is
  # timed here (before, units were timed here until 0.3 s had passed).
  pids <- unlist(kalvorn:::.chunked(30L, function(idx) {
    if (Sys.getpid() == main) Sys.sleep(0.11 * length(idx))
    rep(Sys.getpid(), length(idx))
  }, label = "timed here"))
  expect_identical(sum(pids == main), 1L)
  expect_length(pids, 30L)
})

test_that("batch jobs give the sequential result, and their end is read from their registry", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  fx <- smooth_fixture(m = 20, ncurves = 4, nbreaks = 6, seed = 3)
  lambda <- c(1e-4, 1e-3, 1e-2, 1e-1)
  reference <- smooth_cv(fx$y, fx$phi, fx$penalty, lambda, loo = "refit")
  opts <- options(future.cache.path = file.path(tempdir(), "batch-registries"))
  on.exit(options(opts), add = TRUE)
  old <- future::plan(future.batchtools::batchtools_multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  ended <- logical()
  suppressMessages(trace(".job_ended", exit = bquote(assign("ended", c(get("ended", envir = .(environment())),
                                                                        returnValue()),
                                                           envir = .(environment()))),
                         where = asNamespace("kalvorn"), print = FALSE))
  on.exit(suppressMessages(untrace(".job_ended", where = asNamespace("kalvorn"))), add = TRUE)
  expect_identical(smooth_cv(fx$y, fx$phi, fx$penalty, lambda, loo = "refit"), reference)
  # Each run was seen to end in its registry before the scheduler was asked.
  expect_identical(sum(ended), 2L)
  f <- future::future(1, seed = FALSE)
  while (!future::resolved(f)) Sys.sleep(0.05)
  expect_true(kalvorn:::.job_ended(f))
  future::value(f)
  expect_false(kalvorn:::.job_ended(future::future(1, lazy = TRUE, seed = FALSE)))
  future::plan(future::sequential)
  expect_false(kalvorn:::.job_ended(future::future(1, seed = FALSE)))
})

test_that("work is split only where the plan's overhead is paid back, into runs of equal work", {
  plan_runs <- kalvorn:::.plan_runs
  cheap <- list(launch = 0.003, latency = 0.03)
  queue <- list(launch = 1.2, latency = 2.5)
  one <- function(runs) length(runs) == 1L
  # seconds of work, overhead, workers -> number of runs
  cases <- list(list(0.01, cheap, 8L, 1L), list(1, cheap, 8L, 8L), list(100, cheap, 8L, 16L),
                list(1, queue, 8L, 1L), list(5, queue, 8L, 1L), list(60, queue, 8L, 7L),
                list(60, queue, 100L, 7L), list(Inf, cheap, 4L, 4L))
  for (case in cases) {
    runs <- plan_runs(1:40, rep(1, 40), case[[3]], 1L, case[[1]], case[[2]])
    expect_identical(length(runs), case[[4]], label = paste(case[[1]], case[[3]]))
    expect_identical(unlist(runs), 1:40)
  }
  # Never shorter than min_run units.
  expect_true(one(plan_runs(1:150, rep(1, 150), 8L, 100L, 100, cheap)))
  # Unequal weights: contiguous runs whose totals are as even as the cuts allow.
  w <- c(8, 1, 1, 1, 1, 1, 1, 1, 1)
  runs <- kalvorn:::.cut_runs(1:9, w, 2L)
  expect_identical(runs, list(1:1, 2:9))
  expect_error(kalvorn:::.unit_weights(c(1, -1), 2L), "cost")
})

options(split_always)
