# Speed-up of the library's refits under plan(multisession) over
# plan(sequential), and whether the results are identical. Run by hand after
# `bash tools/test.sh` (which installs the package under build/R/library),
# through tools/bench_parallel.sh, which also fixes the BLAS thread count:
#
#   bash tools/bench_parallel.sh            # w = 2, 4, 8 as the machine allows
#   bash tools/bench_parallel.sh 2 4        # chosen worker counts
#
# Cases: a lambda grid of the linear smoother's refits sized to about 3 s
# sequentially (365 points, 1,000 curves, 40 cubic B-splines); a 16-value
# grid of the positive-curve smoother at 120 points and 8 curves (each
# lambda is 120 x 8 Newton fits); and two calls that should stay in this
# session, no slower than without a plan: the default search of the linear
# smoother on 200 of the curves (the update path), and freg_select() on a
# small regression. Sequential and plan rounds alternate (5 rounds of each);
# the figures are the min and median over rounds.
suppressPackageStartupMessages({
  library(kalvorn)
  library(future)
})

args <- commandArgs(trailingOnly = TRUE)
cores <- parallelly::availableCores(omit = 0)
workers <- if (length(args)) as.integer(args) else c(2L, 4L, 8L)
workers <- workers[workers <= cores]
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))

# The script's own folder, from the --file= argument Rscript passes.
tools_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])))
source(file.path(tools_dir, "parallel-problems.R"))
lambda <- refit_grid(3)
tp <- t[1:120 * 3]
yp <- exp(0.5 + sin(2 * pi * outer(tp, seq_len(8L) / 8, "+"))) * exp(matrix(rnorm(120 * 8L, sd = 0.1), 120))
phip <- eval_basis(b, tp)
plambda <- 10^seq(-5, 1, length.out = 16)

cases <- list(
  list(name = sprintf("smooth_cv refits, %d lambda x %d points x %d curves x %d basis",
                      length(lambda), m, ncol(y), ncol(phi)),
       run = function() smooth_cv(y, phi, R, lambda, loo = "refit"), grid = TRUE),
  list(name = sprintf("positive_cv, %d lambda x %d points x %d curves x %d basis",
                      length(plambda), nrow(yp), ncol(yp), ncol(phip)),
       run = function() suppressWarnings(positive_cv(yp, phip, R, plambda)), grid = TRUE),
  list(name = "smooth_search, defaults, 200 curves", run = function() smooth_search(y[, 1:200], phi, R),
       grid = FALSE),
  list(name = "freg_select, defaults, 40 observations", run = function() suppressWarnings(freg_select(d)),
       grid = FALSE))

load_text <- function() {
  l <- tryCatch(readLines("/proc/loadavg", n = 1L, warn = FALSE), error = function(e) "unknown")
  paste(strsplit(l, " ")[[1L]][1:3], collapse = " ")
}
cat(sprintf("kalvorn %s, R %s, %d cores available, OPENBLAS_NUM_THREADS %s, %d rounds\n",
            packageVersion("kalvorn"), getRversion(), cores,
            Sys.getenv("OPENBLAS_NUM_THREADS", "unset (one per core)"), rounds))
cat(sprintf("load average at start: %s\n", load_text()))

# The reference results, under plan(sequential).
plan(sequential)
reference <- lapply(cases, function(cs) cs$run())
reps <- vapply(cases, function(cs) if (cs$grid) 1L else repeats_for(cs$run), 1L)
for (w in workers) {
  # The workers are started, and have loaded the package, before the clock
  # runs: each future holds its worker a moment, so that the next goes to
  # another one. A plan set again starts new workers, so the plan stays set
  # and the sequential rounds are computed in this session by stating an
  # infinite per-run cost (the package then computes exactly as under
  # plan(sequential)); the results are checked against the reference.
  plan(multisession, workers = w, rscript_libs = .libPaths())
  invisible(future::value(lapply(seq_len(w), function(i)
    future::future(Sys.sleep(0.3), packages = "kalvorn", seed = FALSE))))
  here <- function() options(kalvorn.run_overhead = Inf)
  there <- function() options(kalvorn.run_overhead = NULL)
  cat(sprintf("\n== %d workers\n", w))
  for (i in seq_along(cases)) {
    r <- against_sequential(cases[[i]]$run, there, rounds = rounds, reps = reps[[i]], here = here)
    same <- identical(r$plan$value, reference[[i]]) && identical(r$sequential$value, reference[[i]])
    cat(sprintf("%-58s sequential min %7.3f median %7.3f s | plan min %7.3f median %7.3f s | speed-up %5.2f (min) %5.2f (median) | identical %s | load %s\n",
                cases[[i]]$name, r$sequential$min, r$sequential$median, r$plan$min, r$plan$median,
                r$speedup_min, r$speedup_median, same && r$identical, load_text()))
  }
  there()
}
plan(sequential)
cat(sprintf("\nload average at end: %s\n", load_text()))
