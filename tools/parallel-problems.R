# The problems both tools/bench_parallel.R and tools/slurm-check.R time and
# compare across plans, and how they time them, sourced by both: 1000 curves
# at 365 points with 38 cubic B-splines for the linear smoother, and a
# functional regression of 40 observations with small bases. Defines t, phi,
# R, y for the smoother and d for the regression, all from fixed seeds.
set.seed(20261222)
m <- 365L
t <- (seq_len(m) - 0.5) / m
b <- bspline(seq(0, 1, length.out = 38))
phi <- eval_basis(b, t)
R <- basis_penalty(b, deriv = 2)
y <- sapply(seq_len(1000L), function(j) sin(2 * pi * (t + j / 1000)) + (j %% 7) * t) +
  matrix(rnorm(m * 1000L, sd = 0.3), m)

set.seed(3)
sx <- seq(0, 1, length.out = 30)
ty <- seq(0, 1, length.out = 24)
x <- sapply(1:40, function(i) rnorm(1) * sin(pi * sx) + rnorm(1) * cos(pi * sx) + rnorm(1))
yr <- 1 + ty %o% colMeans(x) + matrix(rnorm(24 * 40, sd = 0.5), 24)
d <- freg_design(yr, x, ty, sx, intercept = bspline(seq(0, 1, length.out = 5)),
                 response = bspline(seq(0, 1, length.out = 4), order = 3),
                 predictor = bspline(seq(0, 1, length.out = 4), order = 3))

# How both scripts time a call: under plan(sequential) (or what here() sets)
# and under the plan that set_plan() sets, alternately, in one run (sequential, plan,
# sequential, plan, ...), so that a machine that slows down or speeds up
# meanwhile affects both sides alike. A round times the call reps times
# (see repeats_for()) on each side. Returns each side's seconds per call
# over the rounds (min and median) with the value of its last call, and the
# speed-up: min over min, and the median over rounds of the sequential
# round's time over the plan's (a ratio of neighbours in time, which a
# drift of the machine's speed does not bias).
timed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}
against_sequential <- function(run, set_plan, rounds = 3L, reps = 1L,
                               here = function() future::plan(future::sequential)) {
  one_side <- function(setup) {
    setup()
    r <- timed(for (i in seq_len(reps)) value <- run())
    list(value = value, seconds = r$seconds / reps)
  }
  seq_runs <- plan_runs <- list()
  for (i in seq_len(rounds)) {
    seq_runs[[i]] <- one_side(here)
    plan_runs[[i]] <- one_side(set_plan)
  }
  seconds <- function(runs) vapply(runs, `[[`, 0, "seconds")
  side <- function(runs) list(value = runs[[length(runs)]]$value, min = min(seconds(runs)),
                              median = stats::median(seconds(runs)))
  s <- side(seq_runs)
  p <- side(plan_runs)
  list(sequential = s, plan = p, speedup_min = s$min / p$min,
       speedup_median = stats::median(seconds(seq_runs) / seconds(plan_runs)),
       identical = all(vapply(plan_runs, function(r) identical(r$value, s$value), NA)))
}

# The repeats that make a round of a call last about a second: for calls of
# milliseconds, where a round of one call would be decided by the clock's
# resolution and the odd garbage collection, not by the plan.
repeats_for <- function(run) {
  future::plan(future::sequential)
  max(1L, as.integer(ceiling(1 / max(timed(run())$seconds, 1e-3))))
}

# The lambda grid of smooth_cv(loo = "refit") on y that takes about `seconds`
# sequentially, from the time of a few of its values.
refit_grid <- function(seconds, probe = 4L) {
  future::plan(future::sequential)
  per_value <- timed(smooth_cv(y, phi, R, 10^seq(-9, -3, length.out = probe),
                               loo = "refit"))$seconds / probe
  10^seq(-9, -3, length.out = max(8L, as.integer(round(seconds / per_value))))
}
