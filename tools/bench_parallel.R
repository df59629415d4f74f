# Speed-up of the criterion grids under plan(multisession) over
# plan(sequential), and whether the results are identical. Run by hand after
# `bash tools/test.sh` (which installs the package under build/R/library),
# through tools/bench_parallel.sh, which also fixes the BLAS thread count:
#
#   bash tools/bench_parallel.sh            # w = 2, 4, 8 as the machine allows
#   bash tools/bench_parallel.sh 2 4        # chosen worker counts
#
# Sizes: a 40-value lambda grid of the linear smoother at 365 points, 1,000
# curves, 40 cubic B-splines; a 16-value grid of the positive-curve smoother
# at 365 points and 8 curves (each lambda is 365 x 8 Newton fits); the
# default search of the linear smoother on 200 of the curves, and
# freg_select() on a small regression, which should run here, no slower
# than without a plan.
suppressPackageStartupMessages({
  library(kalvorn)
  library(future)
})

args <- commandArgs(trailingOnly = TRUE)
cores <- parallelly::availableCores(omit = 0)
workers <- if (length(args)) as.integer(args) else c(2L, 4L, 8L)
workers <- workers[workers <= cores]

# The script's own folder, from the --file= argument Rscript passes.
tools_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])))
source(file.path(tools_dir, "parallel-problems.R"))
lambda <- 10^seq(-9, -3, length.out = 40)
yp <- exp(0.5 + sin(2 * pi * outer(t, seq_len(8L) / 8, "+"))) * exp(matrix(rnorm(m * 8L, sd = 0.1), m))
plambda <- 10^seq(-5, 1, length.out = 16)

cases <- list(
  list(name = sprintf("linear smoother, %d lambda x %d points x %d curves x %d basis",
                      length(lambda), m, ncol(y), ncol(phi)),
       run = function() smooth_cv(y, phi, R, lambda, loo = "refit")),
  list(name = sprintf("positive curves, %d lambda x %d points x %d curves x %d basis",
                      length(plambda), m, ncol(yp), ncol(phi)),
       run = function() suppressWarnings(positive_cv(yp, phi, R, plambda))),
  list(name = "smooth_search, defaults, 200 curves", run = function() smooth_search(y[, 1:200], phi, R)),
  list(name = "freg_select, defaults, 40 observations", run = function() suppressWarnings(freg_select(d))))

load_text <- function() {
  l <- tryCatch(readLines("/proc/loadavg", n = 1L, warn = FALSE), error = function(e) "unknown")
  paste(strsplit(l, " ")[[1L]][1:3], collapse = " ")
}
blas_threads <- Sys.getenv("OPENBLAS_NUM_THREADS", "unset (one per core)")

cat(sprintf("kalvorn %s, R %s, %d cores available, OPENBLAS_NUM_THREADS %s\n",
            packageVersion("kalvorn"), getRversion(), cores, blas_threads))
cat(sprintf("load average at start: %s\n\n", load_text()))

# Each case is timed under plan(sequential) and under the plan in turn (see
# against_sequential()): the grids once each way, the searches in nine
# rounds each way, a round lasting about a second.
grids <- 1:2
reps <- vapply(seq_along(cases), function(i) if (i %in% grids) 1L else repeats_for(cases[[i]]$run), 1L)
rows <- list()
for (w in workers) {
  # Workers start and load the package, and the package measures the
  # plan's per-run overhead (once per plan), before the clock runs.
  set_plan <- keep_measured(function() {
    plan(multisession, workers = w, rscript_libs = .libPaths())
    # Each future holds its worker a moment, so that the next goes to
    # another one: every worker has loaded the package before the clock runs.
    invisible(future::value(lapply(seq_len(w), function(i)
      future::future(Sys.sleep(0.3), packages = "kalvorn", seed = FALSE))))
  })
  for (i in seq_along(cases)) {
    r <- against_sequential(cases[[i]]$run, set_plan, rounds = if (i %in% grids) 1L else 9L,
                            reps = reps[[i]])
    rows[[length(rows) + 1L]] <- data.frame(
      case = i, workers = w, sequential = r$sequential$seconds, seconds = r$plan$seconds,
      speedup = r$speedup,
      identical = identical(r$plan$value, r$sequential$value),
      load = load_text())
  }
}
plan(sequential)
rows <- do.call(rbind, rows)
for (i in seq_along(cases)) {
  cat(sprintf("\n%s\n", cases[[i]]$name))
  r <- rows[rows$case == i, ]
  cat(sprintf("  w = %d: %8.3f s against %8.3f s sequential, speed-up %5.2f (%.2f per worker; median of neighbouring rounds), identical to sequential: %s, load %s\n",
              r$workers, r$seconds, r$sequential, r$speedup, r$speedup / r$workers, r$identical, r$load),
      sep = "")
}
cat(sprintf("\nload average at end: %s\n", load_text()))
