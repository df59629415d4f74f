# The R half of tools/slurm-check.sh (run it through that script, which
# starts the one-node Slurm this needs): the README's example on Slurm,
# identical() against plan(sequential), timings, and a cancelled job.
suppressPackageStartupMessages({
  library(kalvorn)
  library(future)
  library(future.batchtools)
})
cpus <- as.integer(Sys.getenv("SLURM_CHECK_CPUS", "8"))
timed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

# The script's own folder, from the --file= argument Rscript passes.
tools_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])))
source(file.path(tools_dir, "parallel-problems.R"))
lambda <- 10^seq(-9, -3, length.out = 160)
ys <- y[, 1:200]
yp <- exp(0.5 + sin(2 * pi * outer(t[1:120 * 3], seq_len(4L) / 4, "+"))) *
  exp(matrix(rnorm(120 * 4L, sd = 0.1), 120))
bp <- bspline(seq(0, 1, length.out = 10))
phip <- eval_basis(bp, t[1:120 * 3])
Rp <- basis_penalty(bp, deriv = 2)

cases <- list(
  "smooth_cv, 160 lambda (criterion grid)" = function() smooth_cv(y, phi, R, lambda, loo = "refit"),
  "smooth_search, defaults" = function() smooth_search(ys, phi, R),
  "positive_search, defaults" = function() suppressWarnings(positive_search(yp, phip, Rp)),
  "freg_search, defaults" = function() suppressWarnings(freg_search(d, lamphi = 1e-4, lam = 1e-4)),
  "freg_select, defaults" = function() suppressWarnings(freg_select(d)))

plan(sequential)
# The searches take a second or less, where one round's time is mostly
# noise: they are timed as the fastest of three rounds, the grid once.
rounds <- function(name) if (grepl("criterion grid", name)) 1L else 3L
best_of <- function(name) {
  runs <- lapply(seq_len(rounds(name)), function(i) timed(cases[[name]]()))
  runs[[which.min(vapply(runs, `[[`, 0, "seconds"))]]
}
reference <- lapply(setNames(nm = names(cases)), best_of)
for (name in names(cases)) cat(sprintf("sequential  %-40s %7.2f s\n", name, reference[[name]]$seconds))

# The README's example, with the package's template.
slurm_plan <- function(jobs) {
  plan(batchtools_slurm, workers = jobs, scheduler.latency = 0.1,
       template = system.file("templates", "slurm.tmpl", package = "kalvorn"))
}

rows <- list()
for (jobs in intersect(c(2L, 4L, 8L), seq_len(cpus))) {
  slurm_plan(jobs)
  # The plan's overhead (trivial jobs), measured once as the package does
  # before its first split, outside the timings.
  oh <- kalvorn:::.plan_overhead(Inf)
  cat(sprintf("\n%d jobs: measured per-run overhead %.2f s to submit, %.2f s to run and collect\n",
              jobs, oh$launch, oh$latency))
  for (name in names(cases)) {
    r <- best_of(name)
    same <- identical(r$value, reference[[name]]$value)
    rows[[length(rows) + 1L]] <- data.frame(case = name, jobs = jobs, seconds = r$seconds,
                                            speedup = reference[[name]]$seconds / r$seconds,
                                            identical = same)
    cat(sprintf("%d jobs  %-40s %7.2f s  speed-up %5.2f  identical %s\n", jobs, name, r$seconds,
                reference[[name]]$seconds / r$seconds, same))
  }
}
rows <- do.call(rbind, rows)
cat("\nIdentity table (identical() against plan(sequential)):\n")
print(xtabs(identical ~ case + jobs, rows))
cat("\nSpeed-up table (sequential seconds / seconds on the plan):\n")
tab <- reshape(rows[, c("case", "jobs", "speedup")], idvar = "case", timevar = "jobs", direction = "wide")
tab$sequential <- vapply(tab$case, function(n) reference[[n]]$seconds, 0)
print(tab, digits = 3, row.names = FALSE)

# A job cancelled in the middle of a call: the call stops and says so; the
# same plan then works without being set again.
jobs <- min(4L, cpus)
slurm_plan(jobs)
invisible(kalvorn:::.plan_overhead(Inf))
victim <- sprintf("kalvorn-smooth_cv-2of%d", jobs)
system(sprintf("sh -c 'for i in $(seq 120); do id=$(squeue -h -n %s -t R -o %%i); if [ -n \"$id\" ]; then sleep 2; scancel $id; echo \"cancelled job $id ($0)\"; exit; fi; sleep 0.5; done' %s &",
               victim, victim))
msg <- tryCatch({
  smooth_cv(y, phi, R, lambda[1:80], loo = "refit")
  "no error"
}, error = function(e) conditionMessage(e))
cat("\nMessage after cancelling a job:\n", msg, "\n", sep = "")
after <- identical(smooth_cv(y[, 1:100], phi, R, lambda[1:16], loo = "refit"),
                   { plan(sequential); v <- smooth_cv(y[, 1:100], phi, R, lambda[1:16], loo = "refit"); slurm_plan(jobs); v })
plan(sequential)

ok <- c(identity = all(rows$identical),
        grid_speedup_8 = !(8L <= cpus) || rows$speedup[rows$jobs == 8L & grepl("criterion grid", rows$case)] >= 4,
        searches_not_slower = all(rows$speedup[!grepl("criterion grid", rows$case)] >= 0.9),
        cancel_message = grepl("was cancelled", msg) && grepl("job [0-9]+", msg) && !grepl("set the plan again", msg),
        plan_works_after_cancel = after)
cat("\nChecks:\n")
print(ok)
if (!all(ok)) quit(status = 1L)
