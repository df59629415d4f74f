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

test_that("under a sequential plan a grid is one library call per value, a fit one per run of curves", {
  fx <- parallel_fixture()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  px <- fx$positive
  many <- positive_fixture(m = 12, ncurves = 250, seed = 15)
  # (call, library calls made): a grid value each; curves in runs of at least 100.
  cases <- list(
    list(quote(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit")), length(fx$lambda)),
    list(quote(positive_cv(px$y, px$phi, px$penalty, fx$plambda, loo = "refit")), length(fx$plambda)),
    list(quote(positive_fit(px$y, px$phi, px$penalty, 1e-3)), 1L),
    list(quote(suppressWarnings(positive_fit(many$y, many$phi, many$penalty, 1e-3))), 2L))
  for (case in cases)
    expect_identical(native_calls(eval(case[[1]]))$count, case[[2]], label = deparse(case[[1]]))
  # The oracle is the routine called once on the whole grid.
  whole <- kalvorn:::.native(kalvorn:::C_crval_, fx$y, fx$phi, ncol(fx$y), ncol(fx$phi),
                             nrow(fx$phi), length(fx$lambda), fx$lambda, fx$penalty,
                             cv = rep(NA_real_, length(fx$lambda)))$cv
  expect_identical(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit")$cv, whole)
  # Work of many small units moves about a hundredth at a time.
  runs <- kalvorn:::.chunked(1000L, function(idx) length(idx))
  expect_length(runs, 100L)
  expect_identical(sum(unlist(runs)), 1000L)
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
         ridge_grid = freg_cv(fr$design, lamphi = 0, lam = 0, ridge = c(0, 1e-4, 1e-2, 1)),
         # Library calls made in this session: one per grid value and per
         # run of 100 curves sequentially, none for split work. smooth_fit
         # is never split (the BLAS product over the curves is blocked by
         # their number).
         calls = c(grid = native_calls(positive_cv(px$y, px$phi, px$penalty, fx$plambda, loo = "refit"))$count,
                   fit = native_calls(many_fit())$count,
                   smooth = native_calls(smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4))$count))
  }
  results <- under_plans(compute)
  expect_identical(results$sequential$calls, c(grid = 5L, fit = 2L, smooth = 1L))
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

test_that("progress moves per grid value and per refinement step, labelled, and is silent without a handler", {
  skip_on_cran()
  fx <- parallel_fixture()
  # Batch sessions report no progress unless asked to.
  opts <- options(progressr.enable = TRUE)
  on.exit(options(opts), add = TRUE)
  steps <- function(expr) {
    seen <- list()
    value <- withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update"))
        seen[[length(seen) + 1L]] <<- list(amount = p$amount, message = paste(p$message, collapse = ""))
    })
    list(value = value, amount = vapply(seen, `[[`, 0, "amount"),
         message = vapply(seen, `[[`, "", "message"))
  }
  n <- length(fx$lambda)
  grid <- steps(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit"))
  expect_identical(grid$amount, rep(1, n))
  expect_identical(grid$message[n], sprintf("smooth_cv: cross-validation criterion of the linear smoother: %d of %d", n, n))
  # The package's refinement: the grid's values, then one step when it
  # starts, one per criterion evaluation and the rest of maxit + 2 at the end.
  s <- steps(smooth_search(fx$y, fx$phi, fx$penalty))
  refining <- grepl("^smooth_search: refining lambda by Brent's method", s$message)
  evaluations <- grepl("criterion [0-9]+ at", s$message)
  expect_identical(sum(evaluations), s$value$niter)
  expect_true(all(refining))
  maxit <- search_control()$maxit
  expect_identical(sum(s$amount[refining]), maxit + 2)
  # A refinement the library runs in one call: its start and its end.
  r <- steps(smooth_search(fx$y, fx$phi, fx$penalty, loo = "refit"))
  refining <- grepl("refining lambda", r$message)
  expect_identical(r$amount[refining], c(1, maxit + 1))
  old <- worker_plans$multisession()
  on.exit(future::plan(old), add = TRUE)
  amounts <- steps(smooth_cv(fx$y, fx$phi, fx$penalty, fx$lambda, loo = "refit"))$amount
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
  # The next call on the same plan says that a worker is gone, not that a
  # scheduler refused a job.
  expect_error(chunked(6L, function(idx) idx, label = "next grid"),
               "next grid: run 2 of 2 \\(units 4 to 6\\) could not be handed to its worker: .*has died, in this call or an earlier one: set the plan again to replace it; no result is returned")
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

test_that("an interrupt stops the wait at once, the busy workers end their run and exit, the plan works", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/stat"), "needs /proc to see the workers' state")
  chunked <- kalvorn:::.chunked
  old <- worker_plans$multisession()
  on.exit(future::plan(old), add = TRUE)
  pids <- unlist(chunked(2L, function(idx) Sys.getpid()))
  main <- Sys.getpid()
  start <- proc.time()[["elapsed"]]
  # The first run interrupts this session while the second is being sent.
  got <- tryCatch(chunked(2L, function(idx) {
    if (idx == 1L) tools::pskill(main, tools::SIGINT)
    Sys.sleep(2)
    idx
  }), interrupt = function(cond) "interrupted")
  expect_identical(got, "interrupted")
  expect_lt(proc.time()[["elapsed"]] - start, 1.5)
  expect_identical(unlist(chunked(4L, function(idx) idx * 10L)), c(10L, 20L, 30L, 40L))
  for (i in 1:100) {
    state <- vapply(pids, process_state, "")
    if (all(is.na(state) | state == "Z")) break
    Sys.sleep(0.1)
  }
  expect_true(all(is.na(state) | state == "Z"), label = paste(state, collapse = " "))
})

test_that("batch jobs give the sequential result", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  fx <- smooth_fixture(m = 20, ncurves = 4, nbreaks = 6, seed = 3)
  lambda <- c(1e-4, 1e-3, 1e-2, 1e-1)
  reference <- smooth_cv(fx$y, fx$phi, fx$penalty, lambda, loo = "refit")
  opts <- options(future.cache.path = file.path(tempdir(), "batch-registries"))
  on.exit(options(opts), add = TRUE)
  old <- future::plan(future.batchtools::batchtools_multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(native_calls(r <- smooth_cv(fx$y, fx$phi, fx$penalty, lambda, loo = "refit"))$count, 0L)
  expect_identical(r, reference)
})

test_that("the split follows from the sizes of the work and the kind of plan", {
  plan_runs <- kalvorn:::.plan_runs
  local <- list(launch = 0.005, latency = 0.03)
  queue <- list(launch = 0.3, latency = 5)
  # seconds of work, per-run cost, most runs -> number of runs (0: here)
  cases <- list(list(0.01, local, 8L, 0L), list(1, local, 8L, 8L), list(100, local, 4L, 4L),
                list(1, queue, 8L, 0L), list(5, queue, 8L, 0L), list(30, queue, 8L, 8L),
                list(60, queue, 100L, 14L), list(0, list(launch = 0, latency = 0), 3L, 3L))
  for (case in cases) {
    runs <- plan_runs(rep(1, 40), case[[3]], case[[1]], case[[2]])
    expect_identical(length(runs), case[[4]], label = paste(case[[1]], case[[3]]))
    if (length(runs)) expect_identical(unlist(runs), 1:40)
  }
  # Unequal weights: contiguous runs whose totals are as even as the cuts allow.
  expect_identical(kalvorn:::.cut_runs(c(8, 1, 1, 1, 1, 1, 1, 1, 1), 2L), list(1:1, 2:9))
  expect_error(kalvorn:::.unit_weights(c(1, -1), 2L), "cost")
  # The work's size: the data each unit goes over, as the caller counts it or
  # as the run function holds it.
  y <- matrix(0, 100, 50)
  grid <- function(idx) y[1L] + idx
  expect_equal(kalvorn:::.work_seconds(kalvorn:::.portable(grid), list(), 20L, 1L, NULL, rep(1, 20)),
               20 * 5000 * 1e-6)
  expect_equal(kalvorn:::.work_seconds(grid, list(), 20L, 1L, 2e6, rep(2e6, 20)), 40)
  expect_equal(kalvorn:::.work_seconds(kalvorn:::.portable(grid), list(), 20L, 10L, NULL, rep(1, 20)),
               2 * 5000 * 1e-6)
  # The per-run cost from the kind of plan, and the option stating it.
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  skip_if_not_installed("future.batchtools")
  suppressWarnings(future::plan(future.batchtools::batchtools_slurm, scheduler.latency = 0.1,
                                workers = 8))
  opt <- options(kalvorn.run_overhead = NULL)
  on.exit(options(opt), add = TRUE)
  expect_equal(kalvorn:::.run_cost(), list(launch = 0.3, latency = 5))
  options(kalvorn.run_overhead = 2)
  expect_identical(kalvorn:::.run_cost(), list(launch = 2, latency = 0))
  options(kalvorn.run_overhead = "a lot")
  expect_error(kalvorn:::.run_cost(), "kalvorn.run_overhead must be one number")
})

test_that("work too small to pay for its runs is computed here, under any plan", {
  skip_on_cran()
  options(split_always)
  old <- worker_plans$multisession()
  on.exit({
    future::plan(old)
    options(kalvorn.run_overhead = 0)
  }, add = TRUE)
  fx <- smooth_fixture(m = 20, ncurves = 4, nbreaks = 6, seed = 3)
  lambda <- c(1e-4, 1e-3, 1e-2, 1e-1)
  expect_identical(native_calls(smooth_cv(fx$y, fx$phi, fx$penalty, lambda, loo = "refit"))$count, 4L)
})

options(split_always)
