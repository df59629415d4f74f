# Where the work of one R call is split into independent units: the values of
# a criterion grid, the curves of a many-curve fit. Every caller hands over
# the number of units and a function of a contiguous run of unit indices that
# makes one library call for that run; the runs' results come back as a list
# in unit order, for the caller to put together.
#
# A unit is only ever a whole library call's worth of independent work (one
# grid value, one curve): no floating-point sum is split between runs, so a
# run computes exactly the numbers the single call would have computed for
# its units, and the result cannot depend on how the units were cut.

#' Running kalvorn in parallel: sequential, local cores, a cluster
#'
#' The compiled library starts no threads; the R functions spread their
#' independent work over the workers of the [future][future::plan] framework.
#' You choose nothing but the plan: the same call gives the same answer, bit
#' for bit, whatever the plan and however many workers.
#'
#' @section What is split:
#' * the values of a criterion grid: \eqn{\lambda} in [smooth_cv()] and
#'   [positive_cv()], the ridge in [freg_cv()], and the grids the searches
#'   ([smooth_search()], [positive_search()], [freg_search()]) start from;
#'   each worker evaluates a contiguous run of the grid with one library
#'   call, and the runs are put back in grid order (the refinement by Brent's
#'   method that follows is one call in this session);
#' * the left-out observations of the regression's pure prediction error in
#'   [freg_select()], which the package computes one observation at a time;
#'   the per-observation values are summed once, in order, after the runs;
#' * the curves of [positive_fit()], from 200 curves on (runs of at least 100
#'   curves): each curve's Newton fit
#'   reads only its own column, so column runs fitted separately give the
#'   same coefficients and statuses as one call.
#'
#' A criterion's sum over sampling points and curves is never split: it is
#' computed by one library call in its fixed order. [smooth_fit()] is not
#' split either: its coefficients come from one matrix product over all the
#' curves, and an optimized BLAS may block that product differently for a
#' different number of columns, which changes the last bit of some
#' coefficients; one curve's fit costs microseconds anyway. With one worker,
#' under `plan(sequential)` (the default), the library is called once, in this
#' R session, exactly as without a plan; when splitting would not pay (see
#' below) the work is computed in this session too, in one call or a few.
#' Each run's data is shipped to its worker once per call, not once per grid
#' value.
#'
#' @section Choosing a plan:
#' ```
#' library(future)
#' plan(multisession, workers = 4)      # four background R sessions here
#' plan(cluster, workers = c("node1", "node1", "node2", "node2"))  # over ssh
#' plan(sequential)                      # back to this session alone
#' ```
#' On a Slurm cluster, through `future.batchtools` (one job per run), with
#' the template shipped with the package:
#' ```
#' library(future.batchtools)
#' plan(batchtools_slurm, workers = 8, scheduler.latency = 0.1,
#'      template = system.file("templates", "slurm.tmpl", package = "kalvorn"),
#'      resources = list(ncpus = 1, memory = 2048, walltime = 3600))
#' ```
#' The template gives every resource a default (1 CPU, 2048 MB per CPU, one
#' hour; `partition`, `account` and `qos` only when given), quotes the job
#' name and the log path, and sets the BLAS to one thread. The package names
#' its jobs like `kalvorn-smooth_cv-3of8` (the function called, the run and
#' the number of runs): one word, valid for Slurm, PBS, SGE and LSF.
#' `scheduler.latency` is the pause batchtools makes after each submission
#' (1 s by default), paid once per job and one job after the other.
#'
#' Every worker needs R with kalvorn installed (the same version as here) in
#' a library it searches. Start R with `R_LIBS` naming that library: local
#' workers and Slurm jobs inherit the environment. (`rscript_libs =
#' .libPaths()` in the [future::plan()] call works for `multisession` and
#' `cluster` workers, see [parallelly::makeClusterPSOCK()], but not for
#' batchtools plans.) On other machines, install the package there.
#' batchtools finds its jobs by the `USER` environment variable; unset, a
#' running job looks as if it had ended without a result. The package sets
#' `USER` for the duration of its calls when it is unset.
#'
#' @section When splitting pays:
#' Each run costs the plan something: handing it over (in this session, one
#' run after the other) and bringing its result back. The package measures
#' this once per plan, with two trivial runs (one if it took seconds), and
#' keeps it until the plan changes. Under a batch scheduler it does not
#' measure for work too short to pay a job's least cost (about a second):
#' that work is simply computed here. `options(kalvorn.run_overhead =
#' seconds)` gives it instead (0 splits whenever there are workers). It also
#' remembers, per kind of work and size of data, what a unit took; for work
#' it has not seen yet, under a plan whose runs cost more than 0.1 s, it
#' first computes a few units here to find out, and stops as soon as they
#' show the rest to be long enough to split. A call is split only if that
#' saves at least a tenth of its time, into as many runs as make it fastest
#' (at most one per worker, or two per worker for long work on local
#' workers, so that uneven runs even out); otherwise it is computed here, as
#' under `plan(sequential)`.
#'
#' Measured on a one-node Slurm 22.05 with 8 CPUs and `scheduler.latency =
#' 0.1` (`tools/slurm-check.sh`, each case timed against `plan(sequential)`
#' in the same run): a job costs 0.16-0.4 s to submit and 1.1-2.2 s to
#' start R and the package and to be collected. Slurm starts batch jobs in
#' passes, by default 3 s apart (`SchedulerParameters=batch_sched_delay`),
#' so jobs submitted across a pass start 3 s apart. A criterion grid of
#' about a minute ([smooth_cv()] with `loo = "refit"`, 200-220 values) ran
#' 1.9-2.0, 3.0 and 4.1-4.2 times faster on 2, 4 and 8 jobs (two runs); the
#' default searches and [freg_select()] (20 ms to 3 s, computed here) ran
#' at 0.96-1.11 times the sequential speed. So a cluster pays off for calls
#' of more than about 20 s of work; ask for as many workers as CPUs you can
#' get at once (not more than the grid has values). Local background
#' sessions cost about 3 ms and 30 ms per run, and pay off from a fraction
#' of a second.
#'
#' @section The guarantee, and what it needs:
#' A run computes exactly what the single call computes for its units, so
#' the result does not depend on the plan, the number of workers or the
#' order in which runs finish, provided every worker does its arithmetic as
#' this session does: the same BLAS and LAPACK. The thread count is taken
#' care of: a multithreaded BLAS (OpenBLAS by default uses one thread per
#' core) may change the last bits of a result with its thread count, so every
#' compiled call, here and on every worker, runs with the BLAS at one thread
#' ([kalvorn_blas()], `options(kalvorn.blas_threads)`) whatever
#' `OPENBLAS_NUM_THREADS` says; with several workers per machine that is also
#' the faster choice.
#'
#' @section Progress:
#' Grids and large fits report one step per grid value or curve through
#' \pkg{progressr}; nothing is shown unless you ask for it, for example with
#' `progressr::with_progress(smooth_cv(y, phi, R, lambda))` or once per
#' session with `progressr::handlers(global = TRUE)`; a non-interactive
#' session (`Rscript`) also needs `options(progressr.enable = TRUE)`. A step
#' is reported when the run holding it has finished.
#'
#' @section Failures and interrupts:
#' If a run fails, the call waits for the other runs and then stops with one
#' error naming the failing run, its range of units, what happened and the
#' worker's own message; no partial result is returned. What happened is one
#' of: the run "could not be submitted" (the scheduler refused the job: see
#' the template and resources), "could not start: the package kalvorn is not
#' installed where the worker looks" (install it, or set `R_LIBS`), "was
#' cancelled" or "ended without a result" (a job stopped by `scancel` or by
#' its time or memory limit), "lost its worker" (a background session or
#' cluster node died: set the plan again to replace it), or "failed on its
#' worker" (an error in the run itself). For a batch job the message gives
#' its id and log file, for example
#' ```
#' cross-validation criterion of the linear smoother: run 2 of 4 (units 21 to
#' 40) was cancelled (job 28, log .../logs/job4571b312d2b35641.log):
#' BatchtoolsExpiration: ... CANCELLED ...; no result is returned
#' ```
#' and the job's files are kept. After a cancelled or failed job the same
#' plan goes on working. While it waits for batch jobs the package reads
#' their registry files (five times a second) and asks the scheduler about
#' one job every two seconds, and once more when a job's files show its end,
#' whatever the number of runs. An interrupt (Ctrl-C) stops the
#' wait at once and discards the runs; under `plan(multisession)` the
#' workers still busy with them are stopped and replaced, so that no stray
#' process keeps computing. Workers of other plans finish their current run
#' and are then free again. Workers started by a plan are shut down when the
#' plan changes (`plan(sequential)`) and when R exits.
#'
#' @name kalvorn-parallel
#' @aliases kalvorn-parallel
#' @seealso [future::plan()], [progressr::with_progress()]
NULL

# The package the workers load; registered routines are looked up in it.
.package <- "kalvorn"

# Splits units 1..n into contiguous runs, calls fun(idx, ...) for each run and
# returns the list of results in unit order (contiguous runs, each one library
# call). label (for example "smooth_cv: lambda grid") names the work in
# progress reports and in errors; the scheduler's job names are derived from
# the calling function instead (see .job_name()).
#
# The work is split only where it pays: a plan's per-run cost (measured once
# per plan by .plan_overhead(), or the option kalvorn.run_overhead) is set
# against the work's expected duration, which comes from cost, the caller's
# estimate of each unit's work in floating-point operations (a number, or one
# per unit), or else from what the same computation took earlier in this
# session, or else from timing its first units here. Runs are never shorter
# than min_run units.
.chunked <- function(n, fun, ..., label = NULL, min_run = 1L, cost = NULL) {
  if (n == 0L) return(list())
  progress <- progressr::progressor(steps = n, label = if (is.null(label)) NA_character_ else label)
  weights <- .unit_weights(cost, n)
  workers <- .workers()
  local <- function(idx) {
    value <- .timed_run(fun, idx, list(...))
    .remember_rate(fun, label, weights[idx], value$seconds)
    progress(amount = length(idx))
    value$value
  }
  if (workers == 1L || n < 2L * min_run) return(list(local(seq_len(n))))
  done <- list()
  todo <- seq_len(n)
  seconds <- .expected_seconds(fun, label, cost, weights)
  overhead <- .plan_overhead(seconds)
  if (is.null(seconds) && overhead$launch + overhead$latency <= .optimistic) {
    # Nothing known about this work, and a split costs next to nothing: it
    # is split, and what the runs took is remembered for the next call.
    seconds <- Inf
  } else if (is.null(seconds)) {
    # Nothing known about this work, and a run costs time: its first units
    # are computed here (their results are kept), as many as take one run's
    # overhead, or fewer once what they took says that the rest is long
    # enough to be worth splitting many times over: while they are computed
    # here, no worker computes anything.
    # (The loop runs at least once: n >= 2 min_run, and a run costs time.)
    spent <- 0
    take <- 1L
    cost_of_run <- overhead$launch + overhead$latency
    while (length(todo) >= 2L * min_run && spent < cost_of_run) {
      idx <- todo[seq_len(min(take, length(todo)))]
      start <- .now()
      done[[length(done) + 1L]] <- local(idx)
      spent <- spent + (.now() - start)
      todo <- todo[-seq_along(idx)]
      take <- 2L * take
      rest <- .expected_seconds(fun, label, NULL, weights[todo])
      if (spent >= .timing_floor && !is.null(rest) && rest >= .decisive * cost_of_run) break
    }
    if (!length(todo)) return(done)
    seconds <- rest
    overhead <- .plan_overhead(seconds)
  }
  runs <- .plan_runs(todo, weights, workers, min_run, seconds, overhead)
  if (length(runs) == 1L) return(c(done, list(local(todo))))
  c(done, .run_futures(runs, fun, list(...), label, progress, weights))
}

# The number of workers the current plan offers; an unbounded scheduler
# queue counts as one worker per unit.
.workers <- function() {
  w <- future::nbrOfWorkers()
  if (is.finite(w)) max(1L, as.integer(w)) else .Machine$integer.max
}

# Per-unit weights: the caller's cost (one number for every unit, or one per
# unit), or equal weights.
.unit_weights <- function(cost, n) {
  if (is.null(cost)) return(rep(1, n))
  cost <- as.numeric(cost)
  if (!(length(cost) %in% c(1L, n)) || anyNA(cost) || any(!is.finite(cost) | cost < 0))
    stop(sprintf("internal: cost must be one finite non-negative number or %d of them", n),
         call. = FALSE)
  rep_len(pmax(cost, 1), n)
}

# One core's speed on the library's loops, in floating-point operations per
# second, for turning a caller's flop count into seconds: a conservative
# figure for the blocked loops of these routines on a current x86-64 core.
.flops_per_second <- 1e9

# Time-stamps in seconds.
.now <- function() proc.time()[["elapsed"]]

# What this session remembers: the per-plan overhead, and for each kind of
# work (its label) the seconds per unit weight seen last.
.state <- new.env(parent = emptyenv())

# The expected duration of the units with the given weights, or NULL when
# nothing is known: from the caller's flop count, else from the rate seen
# for the same label earlier in this session.
.expected_seconds <- function(fun, label, cost, weights) {
  if (!is.null(cost)) return(sum(weights) / .flops_per_second)
  rate <- .state$rates[[.rate_key(fun, label)]]
  if (is.null(rate)) NULL else rate * sum(weights)
}

# The rates are kept per label and data size: the same computation on the
# same amount of data costs about the same per unit.
.rate_key <- function(fun, label) {
  paste(label %||% "kalvorn", signif(.data_size(environment(fun)), 2L))
}

# The number of values a closure's data holds (vectors, lists of vectors).
.data_size <- function(env) {
  if (is.null(env) || isNamespace(env)) return(0)
  size <- function(x) if (is.list(x)) sum(vapply(x, size, 0)) else if (is.atomic(x)) length(x) else 0
  sum(vapply(ls(env, all.names = TRUE), function(v) size(get(v, envir = env)), 0))
}

.remember_rate <- function(fun, label, weights, seconds) {
  # Timings under 10 ms are mostly the clock's resolution.
  if (seconds < 0.01) seconds <- 0.01
  if (is.null(.state$rates)) .state$rates <- list()
  .state$rates[[.rate_key(fun, label)]] <- seconds / sum(weights)
}

# One run, timed where it runs.
.timed_run <- function(fun, idx, args) {
  start <- .now()
  value <- do.call(fun, c(list(idx), args))
  list(value = value, seconds = .now() - start)
}

# The current plan's overhead per run, in seconds: launch is the time this
# session spends handing a run over (serial: runs are handed over one after
# the other), latency the time from there until its result is back (in
# parallel). From the option kalvorn.run_overhead (one number: all of it
# counted as launch) if set, else measured once per plan by a trivial run
# that loads the package, and kept until the plan changes. Measuring is
# skipped (NULL) when the known work is too small for any backend to pay,
# and the overhead then counts as infinite.
.plan_overhead <- function(seconds) {
  opt <- getOption("kalvorn.run_overhead")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0)
      stop(sprintf("option kalvorn.run_overhead must be one number of seconds >= 0, not %s",
                   paste(deparse(opt), collapse = " ")), call. = FALSE)
    return(list(launch = opt, latency = 0))
  }
  plan <- future::plan("next")
  if (!is.null(.state$plan) && identical(.state$plan, plan)) return(.state$overhead)
  if (!is.null(seconds) && seconds < .smallest_split) return(list(launch = Inf, latency = Inf))
  if (inherits(plan, "batchtools")) {
    # A scheduler's job costs at least .scheduler_floor (submitting it,
    # queueing, starting R there), and measuring costs as much again: work
    # that cannot pay that is computed here without measuring, and work not
    # yet known is timed here first against the floor (.chunked asks again
    # once it knows).
    if (is.null(seconds)) return(list(launch = .scheduler_floor, latency = 0))
    if (seconds < 4 * .scheduler_floor) return(list(launch = Inf, latency = Inf))
  }
  overhead <- .measure_overhead()
  .state$plan <- plan
  .state$overhead <- overhead
  overhead
}

# Work expected to take less than this many seconds is never split: no
# backend hands a run over and back in less (a background R session on the
# same machine takes about 5 ms).
.smallest_split <- 0.02

# The least a batch scheduler's job costs, in seconds, before any
# measurement: submission, the scheduler's latency and an R start on the
# node (each about a second on a one-node Slurm, more on a busy cluster).
.scheduler_floor <- 1

# Timed units that took less than this many seconds in all say little
# about the rest (the clock resolves 1 to 10 ms): timing goes on.
.timing_floor <- 0.1

# Work expected to last this many times a run's overhead is split without
# timing more of it here: a rate off by a factor of two would not change
# that choice.
.decisive <- 10

# A plan whose runs cost at most this many seconds splits work it knows
# nothing about yet: a wrong split loses less than timing the first units
# would.
.optimistic <- 0.1

# Two trivial runs (the first may also start a worker's R or load the
# package there, which later runs do not pay again); the faster counts. One
# only when it took seconds: a scheduler's queue, measured once is enough.
.measure_overhead <- function() {
  best <- list(launch = Inf, latency = Inf)
  for (i in 1:2) {
    start <- .now()
    f <- tryCatch(future::future(NULL, substitute = FALSE, globals = FALSE, packages = .package,
                                 seed = FALSE, label = "kalvorn-overhead"),
                  error = function(e) NULL)
    launched <- .now()
    ok <- !is.null(f) && !inherits(tryCatch(future::value(f), error = function(e) e), "error")
    back <- .now()
    # A plan whose trivial run fails is left to the real runs to report.
    if (!ok) return(list(launch = 0, latency = 0))
    if (back - start < best$launch + best$latency)
      best <- list(launch = launched - start, latency = back - launched)
    if (back - start > 1) break
  }
  best
}

# The runs for the units todo: as many as minimize the expected time of the
# call (each run adds its launch to this session's serial work, the last
# one's latency and share of the work follow), at most one per worker, or
# two per worker when the launches cost next to nothing, so that runs of
# unequal work even out over the workers (a worker that finishes early
# takes the next run). A single run means: compute here.
.plan_runs <- function(todo, weights, workers, min_run, seconds, overhead) {
  n <- length(todo)
  most <- min(workers, n %/% min_run)
  if (most < 2L || is.null(seconds) || is.null(overhead)) return(list(todo))
  s <- overhead$launch
  o <- overhead$latency
  span <- function(r) r * s + o + seconds / r
  r <- seq_len(most)[-1L]
  best <- if (is.infinite(seconds)) most else r[which.min(span(r))]
  # A split must save at least a tenth of the time, or it is not worth it.
  if (is.finite(seconds) && !(span(best) < 0.9 * seconds)) return(list(todo))
  if (is.finite(seconds) && seconds > .balance_seconds && best == workers &&
      n %/% min_run >= 2L * workers && 2L * workers * s < 0.01 * seconds)
    best <- 2L * workers
  .cut_runs(todo, weights[todo], best)
}

# Work shorter than this many seconds is not cut finer than one run per
# worker: uneven runs then cost less than what more runs would.
.balance_seconds <- 1

# Contiguous runs of near-equal total weight covering todo.
.cut_runs <- function(todo, weights, count) {
  cum <- cumsum(weights)
  ends <- vapply(seq_len(count - 1L), function(r) which.min(abs(cum - r * cum[length(cum)] / count)), 1L)
  ends <- unique(c(0L, sort(ends), length(todo)))
  lapply(seq_len(length(ends) - 1L), function(r) todo[seq.int(ends[r] + 1L, ends[r + 1L])])
}

# Contiguous runs of near-equal length covering 1..n.
.runs <- function(n, workers, min_run) {
  count <- min(workers, max(1L, n %/% max(1L, min_run)))
  ends <- round(seq(0, n, length.out = count + 1L))
  lapply(seq_len(count), function(r) seq.int(ends[r] + 1L, ends[r + 1L]))
}

# A scheduler's job name for run r of nr: letters, digits, '_' and '-' only,
# so that it is a single word in any job template (Slurm, PBS, SGE, LSF),
# and short: "kalvorn-smooth_cv-3of8", after the package function called.
.job_name <- function(r, nr) {
  sprintf("%s-%s-%dof%d", .package, .caller_name(), r, nr)
}

# The outermost exported function of the package on the call stack, or
# "run" if there is none.
.caller_name <- function() {
  exports <- getNamespaceExports(.package)
  for (call in sys.calls()) {
    f <- call[[1L]]
    if (is.call(f) && length(f) == 3L && identical(f[[1L]], as.name("::"))) f <- f[[3L]]
    if (is.name(f) && as.character(f) %in% exports) return(.job_word(as.character(f)))
  }
  "run"
}

# Any text as one short job-name word.
.job_word <- function(x) {
  x <- gsub("[^A-Za-z0-9_]+", "_", x)
  x <- gsub("^_+|_+$", "", x)
  if (!nzchar(x)) x <- "run"
  substr(x, 1L, 24L)
}

.run_futures <- function(runs, fun, args, label, progress, weights) {
  caller_fun <- fun
  fun <- .portable(fun)
  nr <- length(runs)
  futures <- vector("list", nr)
  values <- vector("list", nr)
  failed <- list()
  fail <- function(r, e, stage) failed[[length(failed) + 1L]] <<- list(run = r, error = e, stage = stage)
  pending <- integer()
  seconds <- 0
  # batchtools lists a user's jobs by USER; unset, every running job looks
  # as if it had ended without a result.
  if (!nzchar(Sys.getenv("USER"))) {
    Sys.setenv(USER = Sys.info()[["effective_user"]])
    on.exit(Sys.unsetenv("USER"), add = TRUE)
  }
  # An interrupt (or any other way out before every run is in) abandons the
  # runs still pending; their workers are stopped where the plan allows it.
  on.exit(if (length(pending)) .abandon(futures[pending]), add = TRUE)
  # The worker finds the run function in its own copy of the package: passed
  # as a global instead, it costs future about 40 ms per run to size up.
  expr <- as.call(list(call(":::", as.name(.package), as.name(".timed_run")),
                       call(":::", as.name(.package), as.name(".worker_fun")),
                       quote(idx), quote(list(fun = fun, args = args))))
  for (r in seq_len(nr)) {
    # Launching fails when the job cannot be submitted, for one.
    f <- tryCatch(future::future(
      expr, substitute = FALSE, globals = list(fun = fun, idx = runs[[r]], args = args),
      packages = .package, seed = FALSE, label = .job_name(r, nr)),
      error = function(e) e)
    if (inherits(f, "error")) fail(r, f, "launch") else {
      futures[[r]] <- f
      pending <- c(pending, r)
    }
  }
  # Runs are collected in order, polling only the first one left: runs carry
  # near-equal work, and a poll costs this session (a socket worker's
  # connection is inspected) or the scheduler (future's poll of a batch job
  # lists the user's jobs, twice). For workers on sockets the pause between
  # polls grows while nothing finishes, to 0.05 s. A batch job's end shows
  # first in its registry's files, which cost the scheduler nothing to read:
  # they are read every .registry_poll seconds, and the scheduler is asked
  # once when they show the end, and otherwise every .scheduler_poll seconds,
  # to notice a job that ended without a result (cancelled, stopped at a
  # limit, never started).
  batch <- any(vapply(futures, inherits, NA, "BatchtoolsFuture"))
  pause <- 0.01
  asked <- .now()
  asked_ended <- 0L
  while (length(pending)) {
    r <- pending[1L]
    if (batch) {
      ended <- asked_ended != r && .job_ended(futures[[r]])
      if (!ended && .now() - asked < .scheduler_poll) {
        Sys.sleep(.registry_poll)
        next
      }
      asked <- .now()
      if (ended) asked_ended <- r
    }
    # A worker that died shows when its future is polled, not when it is read.
    polled <- tryCatch(future::resolved(futures[[r]]), error = function(e) e)
    if (isFALSE(polled)) {
      Sys.sleep(if (batch) .registry_poll else pause)
      pause <- min(2 * pause, 0.05)
      next
    }
    if (inherits(polled, "error")) fail(r, polled, "poll") else {
      v <- tryCatch(future::value(futures[[r]]), error = function(e) e)
      if (inherits(v, "error")) fail(r, v, "value") else {
        values[r] <- list(v$value)
        seconds <- seconds + v$seconds
      }
    }
    progress(amount = length(runs[[r]]))
    pending <- pending[-1L]
  }
  if (length(failed)) .run_error(failed, runs, label, futures)
  .remember_rate(caller_fun, label, weights[unlist(runs)], seconds)
  values
}

# Seconds between reads of a batch job's registry files while it runs, and
# between questions to the scheduler about it: a job listing a second (two
# per question) is what one user's polling may ask of a shared scheduler.
.registry_poll <- 0.2
.scheduler_poll <- 2

# Whether a batch job's registry shows that it has ended, with a result or
# an error (batchtools merges the job's own update files; no scheduler is
# asked). A job not yet submitted, or a registry that cannot be read, has
# not ended as far as this can tell.
.job_ended <- function(f) {
  reg <- f$config$reg
  id <- f$config$jobid
  if (!inherits(reg, "Registry") || is.null(id) || is.na(id) ||
      !requireNamespace("batchtools", quietly = TRUE)) return(FALSE)
  quiet <- options(batchtools.verbose = FALSE, batchtools.progress = FALSE)
  on.exit(options(quiet), add = TRUE)
  tab <- tryCatch(batchtools::getJobStatus(id, reg = reg), error = function(e) NULL)
  !is.null(tab) && nrow(tab) > 0L && !is.na(tab$done[1L])
}

# What a worker runs: the run function and its arguments, with the
# registered routines found again in the package loaded there.
.worker_fun <- function(idx, fun, args) .run_units(fun, idx, args)

# Evaluated on the worker: one library call for the run idx.
.run_units <- function(fun, idx, args) {
  env <- environment(fun)
  if (!isNamespace(env)) {
    for (v in ls(env, all.names = TRUE)) {
      x <- get(v, envir = env, inherits = FALSE)
      if (inherits(x, "NativeSymbolInfo")) assign(v, .resolve_symbol(x), envir = env)
    }
  }
  args <- lapply(args, function(x) if (inherits(x, "NativeSymbolInfo")) .resolve_symbol(x) else x)
  do.call(fun, c(list(idx), args))
}

# A registered routine's address does not survive serialization; on the
# worker it is found again by name in the package loaded there.
.resolve_symbol <- function(x) getNativeSymbolInfo(x$name, PACKAGE = .package)

# A copy of fun whose enclosing environment holds only the variables its body
# names, so that a unit function written inside a caller ships what it uses
# and not the caller's whole frame (the caller's arguments, say, before
# checking and after). The search stops at the first namespace (the
# package's own objects, found on the worker in the package loaded there);
# variables of the global environment are copied too, since a worker has its
# own. Functions among the copied variables are treated the same way, a few
# levels deep (a function that calls itself would go on forever).
.portable <- function(fun, depth = 3L) {
  env <- environment(fun)
  if (is.null(env) || isNamespace(env) || depth == 0L) return(fun)
  used <- setdiff(c(all.names(body(fun)), unlist(lapply(formals(fun), all.names))), "...")
  keep <- new.env(parent = globalenv())
  repeat {
    for (v in intersect(used, ls(env, all.names = TRUE))) {
      if (exists(v, envir = keep, inherits = FALSE)) next
      x <- get(v, envir = env)
      assign(v, if (is.function(x)) .portable(x, depth - 1L) else x, envir = keep)
    }
    if (identical(env, globalenv())) break
    env <- parent.env(env)
    if (isNamespace(env)) {
      parent.env(keep) <- env
      break
    }
  }
  environment(fun) <- keep
  fun
}

# One error for the failed runs, named after the first: what kind of failure
# it was (the job could not be submitted, the package is missing on the
# worker, the job was cancelled or ended without a result, the worker died,
# or the run itself stopped with an error), the job's id and log where a
# scheduler has them, and the worker's own message.
.run_error <- function(failed, runs, label, futures) {
  first <- failed[[which.min(vapply(failed, `[[`, 1L, "run"))]]
  idx <- runs[[first$run]]
  others <- if (length(failed) > 1L)
    sprintf(" (%d of the %d runs failed)", length(failed), length(runs)) else ""
  why <- .failure(first$error, first$stage, futures[[first$run]])
  # A failed batch job's future would report its error once more when it is
  # garbage-collected (at the latest when R exits), through the finalizer
  # that removes its registry; without its registry the finalizer does
  # nothing, and the job's files, the log named here among them, stay.
  for (fl in failed) {
    f <- futures[[fl$run]]
    if (inherits(f, "BatchtoolsFuture")) f$config$reg <- NULL
  }
  stop(sprintf("%s: run %d of %d (units %d to %d) %s%s: %s%s; no result is returned",
               label %||% "parallel evaluation", first$run, length(runs), idx[1L],
               idx[length(idx)], why$what, others, why$message, why$hint),
       call. = FALSE)
}

# The kind of a run's failure: list(what, message, hint).
.failure <- function(e, stage, f) {
  msg <- trimws(conditionMessage(e))
  job <- .job_info(f)
  where <- if (is.null(job)) "" else
    sprintf(" (job %s, log %s)", job$id, job$log)
  missing <- grepl(sprintf("there is no package called .%s.|[Ff]ailed to (load|attach) packages?:? .*%s",
                           .package, .package), msg)
  if (missing)
    return(list(what = sprintf("could not start: the package %s is not installed where the worker looks%s",
                               .package, where),
                message = msg,
                hint = sprintf("; install it there, or start R with R_LIBS naming its library (here: %s)",
                               paste(.libPaths(), collapse = ":"))))
  if (stage == "launch")
    return(list(what = "could not be submitted", message = .first_lines(msg),
                hint = "; check the plan's template and resources"))
  if (inherits(e, "BatchtoolsFutureError")) {
    if (grepl("BatchtoolsExpiration", msg, fixed = TRUE)) {
      cancelled <- grepl("CANCELLED", msg, fixed = TRUE)
      return(list(what = if (cancelled) sprintf("was cancelled%s", where) else
                    sprintf("ended without a result%s", where),
                  message = .first_lines(msg, 6L),
                  hint = if (cancelled) "" else
                    "; the scheduler may have stopped it for its time or memory limit (see the log)"))
    }
    return(list(what = sprintf("failed in its job%s", where), message = .first_lines(msg, 6L),
                hint = ""))
  }
  if (inherits(e, "FutureError"))
    return(list(what = "lost its worker", message = .first_lines(msg, 4L),
                hint = "; the worker has died: set the plan again to replace it"))
  list(what = sprintf("failed on its worker%s", where), message = msg, hint = "")
}

# The first lines of a long message.
.first_lines <- function(msg, n = 3L) {
  lines <- strsplit(msg, "\n", fixed = TRUE)[[1L]]
  lines <- lines[nzchar(trimws(lines))]
  if (length(lines) > n) lines <- c(lines[seq_len(n)], "...")
  paste(lines, collapse = "\n")
}

# The scheduler's job id and log file of a batchtools future, or NULL.
.job_info <- function(f) {
  if (!inherits(f, "BatchtoolsFuture") || !requireNamespace("batchtools", quietly = TRUE))
    return(NULL)
  reg <- f$config$reg
  id <- f$config$jobid
  if (is.null(reg) || is.null(id)) return(NULL)
  tab <- tryCatch(batchtools::getJobTable(id, reg = reg), error = function(e) NULL)
  if (is.null(tab) || !nrow(tab)) return(NULL)
  list(id = if (is.na(tab$batch.id[1L])) "not submitted" else tab$batch.id[1L],
       log = file.path(reg$file.dir, "logs", paste0(tab$job.hash[1L], ".log")))
}

# Stops the local background sessions still computing abandoned runs and
# puts fresh ones in their place (the plan itself is unchanged). A
# multisession future knows its worker only through its fields `workers`
# and `node`; future offers no call that cancels a run. Other kinds of
# worker cannot be stopped from here: they finish their run, whose result is
# never collected.
.abandon <- function(futures) {
  busy <- Filter(function(f) inherits(f, "MultisessionFuture") && !is.null(f$node) &&
                   !isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE)), futures)
  if (!length(busy)) return(invisible(NULL))
  for (f in busy) try(parallelly::killNode(f$workers[[f$node]]), silent = TRUE)
  try(future::plan(future::plan("list"), substitute = FALSE), silent = TRUE)
  invisible(NULL)
}

# The fewest curves a run of positive-curve fits is given: at 365 points and
# 40 basis functions a fit takes about 2.5 ms, and launching and collecting
# four runs on background sessions about 0.25 s (measured by hand), so a run
# of 100 fits is where splitting starts to pay.
.positive_fit_min_run <- 100L

`%||%` <- function(x, y) if (is.null(x)) y else x
