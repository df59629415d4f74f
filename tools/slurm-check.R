# The R half of tools/slurm-check.sh (run it through that script, which
# starts the one-node Slurm this needs): the README's example on Slurm,
# identical() against plan(sequential), timings, and a cancelled job.
suppressPackageStartupMessages({
  library(kalvorn)
  library(future)
  library(future.batchtools)
})
cpus <- as.integer(Sys.getenv("SLURM_CHECK_CPUS", "8"))
rounds <- as.integer(Sys.getenv("SLURM_CHECK_ROUNDS", "3"))

# The script's own folder, from the --file= argument Rscript passes.
tools_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])))
source(file.path(tools_dir, "parallel-problems.R"))
# The criterion grid of the library's refits, sized to about 30 s of
# sequential work on this machine.
lambda <- refit_grid(30)
nlambda <- length(lambda)
ys <- y[, 1:200]
yp <- exp(0.5 + sin(2 * pi * outer(t[1:120 * 3], seq_len(4L) / 4, "+"))) *
  exp(matrix(rnorm(120 * 4L, sd = 0.1), 120))
bp <- bspline(seq(0, 1, length.out = 10))
phip <- eval_basis(bp, t[1:120 * 3])
Rp <- basis_penalty(bp, deriv = 2)

grid_case <- sprintf("smooth_cv refits, %d lambda", nlambda)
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
  suppressMessages(plan(batchtools_slurm, workers = jobs, scheduler.latency = 0.1,
                        template = system.file("templates", "slurm.tmpl", package = "kalvorn")))
}

# Each case under plan(sequential) and under the Slurm plan in turn (see
# against_sequential()), in interleaved rounds; the searches, which should
# stay in this session, in rounds of about a second each.
reps <- vapply(names(cases), function(name) if (name == grid_case) 1L else repeats_for(cases[[name]]), 1L)
rows <- list()
for (jobs in intersect(c(2L, 4L, 8L), seq_len(cpus))) {
  for (name in names(cases)) {
    r <- against_sequential(cases[[name]], function() slurm_plan(jobs),
                            rounds = if (name == grid_case && jobs != 8L) 1L else rounds,
                            reps = reps[[name]])
    same <- r$identical
    rows[[length(rows) + 1L]] <- data.frame(case = name, jobs = jobs, sequential_min = r$sequential$min,
                                            sequential_median = r$sequential$median,
                                            slurm_min = r$plan$min, slurm_median = r$plan$median,
                                            speedup_min = r$speedup_min,
                                            speedup_median = r$speedup_median, identical = same)
    cat(sprintf("%d jobs  %-30s sequential min %7.3f median %7.3f s | Slurm min %7.3f median %7.3f s | speed-up %5.2f (min) %5.2f (median) | identical %s\n",
                jobs, name, r$sequential$min, r$sequential$median, r$plan$min, r$plan$median,
                r$speedup_min, r$speedup_median, same))
  }
}
rows <- do.call(rbind, rows)
cat("\nSpeed-up table (sequential seconds / seconds on Slurm, median of the interleaved rounds):\n")
tab <- reshape(rows[, c("case", "jobs", "speedup_median")], idvar = "case", timevar = "jobs",
               direction = "wide")
print(tab, digits = 3, row.names = FALSE)

# A job cancelled in the middle of a call: the call stops and says so; the
# same plan then works without being set again.
jobs <- min(4L, cpus)
slurm_plan(jobs)
victim <- sprintf("kalvorn-smooth_cv-2of%d", jobs)
system(sprintf("sh -c 'for i in $(seq 120); do id=$(squeue -h -n %s -t R -o %%i); if [ -n \"$id\" ]; then sleep 2; scancel $id; echo \"cancelled job $id ($0)\"; exit; fi; sleep 0.5; done' %s &",
               victim, victim))
msg <- tryCatch({
  smooth_cv(y, phi, R, lambda, loo = "refit")
  "no error"
}, error = function(e) conditionMessage(e))
cat("\nMessage after cancelling a job:\n", msg, "\n", sep = "")
after <- identical(smooth_cv(y, phi, R, lambda[1:16], loo = "refit"),
                   { plan(sequential); v <- smooth_cv(y, phi, R, lambda[1:16], loo = "refit"); slurm_plan(jobs); v })
plan(sequential)

grid8 <- rows$speedup_median[rows$jobs == 8L & rows$case == grid_case]
ok <- c(identity = all(rows$identical),
        grid_speedup_8 = !(8L <= cpus) || grid8 >= 3,
        searches_not_slower = all(rows$speedup_median[rows$case != grid_case] >= 0.9),
        cancel_message = grepl("was cancelled", msg) && grepl("job [0-9]+", msg) && !grepl("set the plan again", msg),
        plan_works_after_cancel = after)
cat("\nChecks:\n")
print(ok)
if (!all(ok)) quit(status = 1L)
