# The R half of tools/slurm-check.sh (run it through that script, which
# starts the one-node Slurm this needs): the README's example on Slurm,
# identical() against plan(sequential), timings, and a cancelled job.
suppressPackageStartupMessages({
  library(kalvorn)
  library(future)
  library(future.batchtools)
})
cpus <- as.integer(Sys.getenv("SLURM_CHECK_CPUS", "8"))

# The script's own folder, from the --file= argument Rscript passes.
tools_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])))
source(file.path(tools_dir, "parallel-problems.R"))
# The criterion grid is sized to about a minute of sequential work on this
# machine, timed on a few of its values first.
per_value <- timed(smooth_cv(y, phi, R, 10^seq(-9, -3, length.out = 4), loo = "refit"))$seconds / 4
nlambda <- max(80L, min(400L, as.integer(round(60 / per_value))))
lambda <- 10^seq(-9, -3, length.out = nlambda)
ys <- y[, 1:200]
yp <- exp(0.5 + sin(2 * pi * outer(t[1:120 * 3], seq_len(4L) / 4, "+"))) *
  exp(matrix(rnorm(120 * 4L, sd = 0.1), 120))
bp <- bspline(seq(0, 1, length.out = 10))
phip <- eval_basis(bp, t[1:120 * 3])
Rp <- basis_penalty(bp, deriv = 2)

grid_case <- sprintf("smooth_cv, %d lambda (criterion grid)", nlambda)
cases <- setNames(list(
  function() smooth_cv(y, phi, R, lambda, loo = "refit"),
  function() smooth_search(ys, phi, R),
  function() suppressWarnings(positive_search(yp, phip, Rp)),
  function() suppressWarnings(freg_search(d, lamphi = 1e-4, lam = 1e-4)),
  function() suppressWarnings(freg_select(d))),
  c(grid_case, "smooth_search, defaults", "positive_search, defaults", "freg_search, defaults",
    "freg_select, defaults"))

# The README's example, with the package's template.
slurm_plan <- function(jobs) {
  plan(batchtools_slurm, workers = jobs, scheduler.latency = 0.1,
       template = system.file("templates", "slurm.tmpl", package = "kalvorn"))
}

# Each case is timed under plan(sequential) and under the Slurm plan in
# turn (see against_sequential()): the grid once each way, the searches in
# nine rounds each way, a round lasting about a second.
reps <- vapply(names(cases), function(name) if (name == grid_case) 1L else repeats_for(cases[[name]]), 1L)
rows <- list()
for (jobs in intersect(c(2L, 4L, 8L), seq_len(cpus))) {
  set_plan <- keep_measured(function() slurm_plan(jobs))
  oh <- kalvorn:::.plan_overhead(Inf)
  cat(sprintf("\n%d jobs: measured per-run overhead %.2f s to submit, %.2f s to run and collect\n",
              jobs, oh$launch, oh$latency))
  for (name in names(cases)) {
    r <- against_sequential(cases[[name]], set_plan, rounds = if (name == grid_case) 1L else 9L,
                            reps = reps[[name]])
    s <- r$sequential
    p <- r$plan
    same <- identical(p$value, s$value)
    rows[[length(rows) + 1L]] <- data.frame(case = name, jobs = jobs, sequential = s$seconds,
                                            seconds = p$seconds, speedup = r$speedup,
                                            identical = same)
    cat(sprintf("%d jobs  %-40s sequential %8.3f s  on Slurm %8.3f s  speed-up %5.2f  identical %s\n",
                jobs, name, s$seconds, p$seconds, r$speedup, same))
  }
}
rows <- do.call(rbind, rows)
cat("\nIdentity table (identical() against plan(sequential)):\n")
print(xtabs(identical ~ case + jobs, rows))
cat("\nSpeed-up table (sequential seconds / seconds on the plan, median over rounds):\n")
tab <- reshape(rows[, c("case", "jobs", "speedup")], idvar = "case", timevar = "jobs", direction = "wide")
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
        grid_speedup_8 = !(8L <= cpus) || rows$speedup[rows$jobs == 8L & rows$case == grid_case] >= 4,
        searches_not_slower = all(rows$speedup[rows$case != grid_case] >= 0.9),
        cancel_message = grepl("was cancelled", msg) && grepl("job [0-9]+", msg) && !grepl("set the plan again", msg),
        plan_works_after_cancel = after)
cat("\nChecks:\n")
print(ok)
if (!all(ok)) quit(status = 1L)
