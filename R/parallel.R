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
#'   ([smooth_search()], [positive_search()], [freg_search()]) start from,
#'   on the library's refits (`loo = "refit"`, and the positive-curve
#'   family); the exact update path (`loo = "update"`, the default of the
#'   linear smoother and the regression) needs one fit per value and runs in
#'   this session;
#' * the left-out observations of the regression's pure prediction error in
#'   [freg_select()], which the package computes one observation at a time;
#'   the per-observation values are summed once, in order, after the runs;
#' * the curves of [positive_fit()], in runs of at least 100 curves: each
#'   curve's Newton fit reads only its own column, so column runs fitted
#'   separately give the same coefficients and statuses as one call.
#'
#' Each worker evaluates a contiguous run of units with one library call, and
#' the runs are put back in order. A criterion's sum over sampling points and
#' curves is never split, and neither is the refinement that follows a grid
#' (one search in this session). [smooth_fit()] is not split either: its
#' coefficients come from one matrix product over all the curves, which an
#' optimized BLAS may block differently for a different number of columns.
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
#' batchtools lists your jobs by the `USER` environment variable, which every
#' login session sets; where it is unset (some containers), the package
#' refuses a scheduler plan rather than lose track of the jobs.
#'
#' Every worker needs R with kalvorn installed (the same version as here) in
#' a library it searches. Start R with `R_LIBS` naming that library: local
#' workers and Slurm jobs inherit the environment. (`rscript_libs =
#' .libPaths()` in the [future::plan()] call works for `multisession` and
#' `cluster` workers, see [parallelly::makeClusterPSOCK()], but not for
#' batchtools plans.) On other machines, install the package there.
#'
#' @section When splitting pays:
#' The decision is made from the sizes of the work and the kind of plan,
#' before anything runs; nothing is timed and nothing is remembered between
#' calls. The work of a call is estimated from the amount of data its units
#' go over (about a microsecond per value and unit, the order of the
#' library's refits and Newton fits on one core). A run costs the plan a fixed
#' amount: about 5 ms to hand over and 30 ms to come back on local background
#' sessions and socket clusters; under a batch scheduler, the pause after
#' each submission (`scheduler.latency`) and about 0.2 s to submit, then
#' about 5 s to be scheduled, start R and the package on the node, and be
#' collected. The call is split into as many runs as make it fastest (at
#' most one per worker), if that saves at least a tenth of its time, and all
#' runs are submitted before any is collected, so that a scheduler can start
#' them in one pass; otherwise it is computed in this session, as under
#' `plan(sequential)`. `options(kalvorn.run_overhead = seconds)` states a
#' plan's per-run cost instead (0 splits whenever there are workers).
#'
#' Measured with `tools/slurm-check.sh` and `tools/bench_parallel.sh`
#' (sequential and parallel rounds interleaved): 29 s of the library's
#' refits ([smooth_cv()] with `loo = "refit"`, 128 values) ran 1.7-1.8,
#' 2.3-2.4 and 3.3 times faster on 2, 4 and 8 jobs of a one-node Slurm 22.05
#' (8 CPUs, default scheduling; medians of interleaved rounds, two runs), and
#' 2.9 s of them 1.8, 2.9 and 4.6 times faster on 2, 4 and 8 background
#' sessions (`plan(multisession)`); the default searches and [freg_select()],
#' computed in this session, kept their sequential speed (0.90-1.06 times). So a cluster pays off for calls of more than about
#' 20 s of the library's refits; ask for as many workers as CPUs you can get
#' at once (not more than the grid has values). Local background sessions
#' pay off from a fraction of a second.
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
#' Grids, large fits and the refinement of a search report their progress
#' through \pkg{progressr}, labelled with what is being computed (for
#' example "smooth_search: cross-validation criterion of the linear
#' smoother"); nothing is shown unless you ask for it, for example with
#' `progressr::with_progress(smooth_cv(y, phi, R, lambda))` or once per
#' session with `progressr::handlers(global = TRUE)`; a non-interactive
#' session (`Rscript`) also needs `options(progressr.enable = TRUE)`.
#' In this session a grid advances one value at a time (a large fit, or
#' work of many small units, one hundredth at a time); on workers a step is
#' reported when the run holding it has finished. A refinement the package
#' computes advances at each evaluation of the criterion; a refinement the
#' library runs in one call (the positive-curve search, and the library's
#' refits) is one step, shown when it starts and when it ends.
#'
#' @section Failures and interrupts:
#' If a run fails, the call waits for the other runs and then stops with one
#' error naming the failing run, its range of units, what happened and the
#' worker's own message; no partial result is returned. What happened is one
#' of: the run "could not be submitted" (the scheduler refused the job: see
#' the template and resources), "could not be handed to its worker" (a
#' background session or cluster node of the plan has died: set the plan
#' again), "could not start: the package kalvorn is not installed where the
#' worker looks" (install it, or set `R_LIBS`), "was cancelled" or "ended
#' without a result" (a job stopped by `scancel` or by its time or memory
#' limit), "lost its worker" (a background session or cluster node died
#' during the run: set the plan again to replace it), or "failed on its
#' worker" (an error in the run itself). For a batch job the message gives
#' its id and log file, for example
#' ```
#' cross-validation criterion of the linear smoother: run 2 of 4 (units 21 to
#' 40) was cancelled (job 28, log .../logs/job4571b312d2b35641.log):
#' BatchtoolsExpiration: ... CANCELLED ...; no result is returned
#' ```
#' and the job's files are kept. After a cancelled or failed job the same
#' plan goes on working. Waiting for the runs is the future framework's own
#' (for batch jobs, batchtools polls the registry and the scheduler about
#' once a second). An interrupt (Ctrl-C) stops the wait at once and discards
#' the runs. Under `multisession` and `cluster` plans, whose connections an
#' interrupt can leave out of step, the plan is then set again: fresh
#' workers start, and the old ones finish the run they hold and exit. Batch
#' jobs and other workers finish their run, whose result is never
#' collected. Workers started by a plan are shut down when the plan changes
#' (`plan(sequential)`) and when R exits.
#'
#' @name kalvorn-parallel
#' @aliases kalvorn-parallel
#' @seealso [future::plan()], [progressr::with_progress()]
NULL

# The package the workers load; registered routines are looked up in it.
.package <- "kalvorn"

# Splits units 1..n into contiguous runs, calls fun(idx, ...) for each run and
# returns the list of results in unit order. label (for example
# "cross-validation criterion of the linear smoother") names the work in
# progress reports and in errors. Runs are never shorter than min_run units;
# cost, if given, is the work of each unit as the number of data values its
# library call goes over (one number, or one per unit; see .work_seconds()),
# which both sizes the work and cuts runs of equal work. Under one worker (plan(sequential)) or when splitting would not pay,
# the runs are computed here, small enough for the progress to move.
.chunked <- function(n, fun, ..., label = NULL, min_run = 1L, cost = NULL) {
  if (n == 0L) return(list())
  args <- list(...)
  weights <- .unit_weights(cost, n)
  progress <- .progress_for(n, label)
  workers <- .workers()
  runs <- NULL
  if (workers > 1L && n >= 2L * min_run) {
    fun <- .portable(fun)
    runs <- .plan_runs(weights, min(workers, n %/% min_run),
                       .work_seconds(fun, args, n, min_run, cost, weights), .run_cost())
  }
  if (is.null(runs))
    return(lapply(.cut_runs(weights, .session_runs(n, min_run)),
                  function(idx) .run_units(fun, idx, args, progress)))
  .run_futures(runs, fun, args, label, progress)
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

# ---- How to split -------------------------------------------------------------------

# The expected seconds of the whole work on one core, from the amount of
# data its units go over: the library's refits and Newton fits spend, per
# value of their data and per unit, of the order of a microsecond (a
# thousand floating-point operations: a grid value of leave-one-out refits
# goes over its data once per left-out point; measured, a grid value of
# crval_ on 365 points x 1,000 curves, 0.24 s against 0.38 s estimated). The
# caller's cost says how many values each unit goes over; without it, every
# unit goes over all the data its run function holds, or, for a caller that
# asks for runs of at least min_run units, a min_run-th of it (a curve's
# column, not all of them).
.work_seconds <- function(fun, args, n, min_run, cost, weights) {
  if (!is.null(cost)) return(sum(weights) * .seconds_per_value)
  values <- .data_size(environment(fun)) + .data_size(list2env(args))
  n / min_run * values * .seconds_per_value
}
.seconds_per_value <- 1e-6

# The number of values a closure's data holds (vectors, lists of vectors).
.data_size <- function(env) {
  if (is.null(env) || isNamespace(env)) return(0)
  size <- function(x) if (is.list(x)) sum(vapply(x, size, 0)) else if (is.atomic(x)) length(x) else 0
  sum(vapply(ls(env, all.names = TRUE), function(v) size(get(v, envir = env)), 0))
}

# What a run costs under the current plan, in seconds, from the kind of plan
# alone: launch is the time this session spends handing a run over (runs are
# handed over one after the other), latency the time from there until its
# result is back (in parallel with the other runs). A background R session
# or a socket node takes a few milliseconds each way (a fork, about the
# same); a batch job costs the submission (batchtools' pause after it,
# scheduler.latency, included), then the scheduler's pass, R and the package
# starting on the node, and batchtools' polling for the end (about a second
# apart). options(kalvorn.run_overhead = seconds) states the cost instead.
.run_cost <- function() {
  opt <- getOption("kalvorn.run_overhead")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0)
      stop(sprintf("option kalvorn.run_overhead must be one number of seconds >= 0, not %s",
                   paste(deparse(opt), collapse = " ")), call. = FALSE)
    return(list(launch = opt, latency = 0))
  }
  plan <- future::plan("next")
  if (inherits(plan, "batchtools")) {
    latency <- formals(plan)$scheduler.latency
    pause <- if (is.numeric(latency) && length(latency) == 1L) latency else 1
    if (inherits(plan, c("batchtools_template", "batchtools_custom")))
      return(list(launch = 0.2 + pause, latency = 5))
    # batchtools on this machine: no queue, but R starts for each job.
    return(list(launch = 0.1 + pause, latency = 1.5))
  }
  if (inherits(plan, c("cluster", "multicore"))) return(list(launch = 0.005, latency = 0.03))
  # A backend this package does not know: as dear as a local batch job.
  list(launch = 0.1, latency = 1.5)
}

# batchtools finds a scheduler's jobs by the USER environment variable
# (squeue --user=$USER and the like): unset, every job would look as if it
# had ended without a result.
.check_user <- function() {
  if (!nzchar(Sys.getenv("USER")))
    stop("the plan's batch scheduler lists jobs by the environment variable USER, which is unset in this session; set it, for example Sys.setenv(USER = Sys.info()[[\"effective_user\"]]), and call again",
         call. = FALSE)
}

# The runs for a work of the given weights and expected seconds, at most
# most of them: as many as minimize the expected time of the call (each run
# adds its launch to this session's serial work; the last one's latency and
# share of the work follow), or NULL (compute here) when no split saves a
# tenth of the time.
.plan_runs <- function(weights, most, seconds, cost) {
  if (most < 2L) return(NULL)
  # Runs that cost nothing: one per worker.
  if (cost$launch + cost$latency == 0) return(.cut_runs(weights, most))
  span <- function(r) r * cost$launch + cost$latency + seconds / r
  r <- seq.int(2L, most)
  best <- r[which.min(span(r))]
  if (!(span(best) < 0.9 * seconds)) return(NULL)
  .cut_runs(weights, best)
}

# The runs computed in this session: one per unit up to .session_steps
# units, so that a grid's progress moves value by value, else about
# .session_steps runs (a run costs a library call's fixed work, well below
# a unit's); never shorter than min_run units.
.session_runs <- function(n, min_run) max(1L, min(n %/% min_run, .session_steps))
.session_steps <- 100L

# Contiguous runs of near-equal total weight covering 1..length(weights).
.cut_runs <- function(weights, count) {
  n <- length(weights)
  if (count <= 1L) return(list(seq_len(n)))
  cum <- cumsum(weights)
  ends <- vapply(seq_len(count - 1L), function(r) which.min(abs(cum - r * cum[n] / count)), 1L)
  ends <- unique(c(0L, sort(ends), n))
  lapply(seq_len(length(ends) - 1L), function(r) seq.int(ends[r] + 1L, ends[r + 1L]))
}

# ---- Running the runs ------------------------------------------------------------------

# One run, here or on a worker: one library call for the units idx, then its
# progress step. On a worker, the registered routines the function holds are
# found again in the package loaded there (an address does not survive
# serialization).
.run_units <- function(fun, idx, args, progress) {
  env <- environment(fun)
  if (!isNamespace(env)) {
    for (v in ls(env, all.names = TRUE)) {
      x <- get(v, envir = env, inherits = FALSE)
      if (inherits(x, "NativeSymbolInfo")) assign(v, .resolve_symbol(x), envir = env)
    }
  }
  args <- lapply(args, function(x) if (inherits(x, "NativeSymbolInfo")) .resolve_symbol(x) else x)
  value <- do.call(fun, c(list(idx), args))
  progress(idx)
  value
}

.resolve_symbol <- function(x) getNativeSymbolInfo(x$name, PACKAGE = .package)

# Every run submitted as one future, then every value collected, in order.
# An error of any run is kept until all are in, then reported for the first.
.run_futures <- function(runs, fun, args, label, progress) {
  nr <- length(runs)
  futures <- vector("list", nr)
  values <- vector("list", nr)
  failed <- list()
  fail <- function(r, e, stage) failed[[length(failed) + 1L]] <<- list(run = r, error = e, stage = stage)
  if (inherits(future::plan("next"), c("batchtools_template", "batchtools_custom"))) .check_user()
  # The worker finds the run function in its own copy of the package: passed
  # as a global instead, it costs future about 40 ms per run to size up.
  expr <- as.call(list(call(":::", as.name(.package), as.name(".run_units")),
                       quote(fun), quote(idx), quote(args), quote(progress)))
  # An interrupt (nothing else leaves before every run is in) abandons the
  # runs. It may have come while a socket worker was sent its run or was
  # sending a result, which leaves the connection out of step (the next call
  # would read garbage from it): such a plan is set again, which closes the
  # connections and starts fresh workers; the old ones finish their run,
  # find the connection closed and exit. Batch jobs and other workers simply
  # finish their run, whose result is never collected.
  finished <- FALSE
  on.exit(if (!finished && inherits(future::plan("next"), "cluster"))
    future::plan(future::plan("list"), substitute = FALSE), add = TRUE)
  for (r in seq_len(nr)) {
    f <- tryCatch(future::future(
      expr, substitute = FALSE,
      globals = list(fun = fun, idx = runs[[r]], args = args, progress = progress),
      packages = .package, seed = FALSE, label = .job_name(r, nr)),
      error = function(e) e)
    if (inherits(f, "error")) fail(r, f, "launch") else futures[[r]] <- f
  }
  for (r in seq_len(nr)) {
    if (is.null(futures[[r]])) next
    v <- tryCatch(future::value(futures[[r]]), error = function(e) e)
    if (inherits(v, "error")) fail(r, v, "value") else values[r] <- list(v)
  }
  finished <- TRUE
  if (length(failed)) .run_error(failed, runs, label, futures)
  values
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

# ---- Failures ------------------------------------------------------------------------

# One error for the failed runs, named after the first: what kind of failure
# it was, the job's id and log where a scheduler has them, and the worker's
# own message.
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
  where <- if (is.null(job)) "" else sprintf(" (job %s, log %s)", job$id, job$log)
  missing <- grepl(sprintf("there is no package called .%s.|[Ff]ailed to (load|attach) packages?:? .*%s",
                           .package, .package), msg)
  if (missing)
    return(list(what = sprintf("could not start: the package %s is not installed where the worker looks%s",
                               .package, where),
                message = msg,
                hint = sprintf("; install it there, or start R with R_LIBS naming its library (here: %s)",
                               paste(.libPaths(), collapse = ":"))))
  if (stage == "launch" && !inherits(future::plan("next"), "batchtools"))
    return(list(what = "could not be handed to its worker", message = .first_lines(msg),
                hint = "; a background session or cluster node of the plan has died, in this call or an earlier one: set the plan again to replace it"))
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

# ---- Progress --------------------------------------------------------------------------

# The progress of one call's units: a function of a finished run's unit
# indices. Inside a refinement (see .refine_progress()) the refinement's
# steps are the progress, and its criterion evaluations report none of their
# own.
.progress_for <- function(n, label) {
  if (isTRUE(.progress_scope$refining)) return(function(idx) invisible(NULL))
  text <- .progress_label(label)
  p <- progressr::progressor(steps = n, label = text, envir = parent.frame())
  function(idx) p(message = sprintf("%s: %d of %d", text, idx[length(idx)], n),
                  amount = length(idx))
}

# What is being computed, after the exported function that computes it.
.progress_label <- function(label) {
  caller <- .caller_name()
  text <- label %||% "parallel evaluation"
  if (caller == "run") text else sprintf("%s: %s", caller, text)
}

# The refinement in progress, while .refine_progress() runs one.
.progress_scope <- new.env(parent = emptyenv())

# A search's refine() with progress, under the label text (what is refined,
# and how): one step when it starts and one per criterion evaluation the
# package makes (.refine_step(), called by the package's own minimizers), up
# to maxit + 1 of them; the rest when it ends. A refinement the library runs
# in one call shows only its start and its end.
.refine_progress <- function(refine, text, maxit) {
  force(refine)
  steps <- as.double(maxit) + 2
  at <- function(x) format(x, digits = 6)
  function(lower, upper, unit) {
    p <- progressr::progressor(steps = steps, label = text)
    p(message = sprintf("%s between %s and %s", text, at(lower * unit), at(upper * unit)))
    old <- as.list(.progress_scope)
    on.exit({
      .progress_scope$refining <- old$refining
      .progress_scope$step <- old$step
    }, add = TRUE)
    done <- 1L
    .progress_scope$refining <- TRUE
    .progress_scope$step <- function(value) {
      if (done >= steps - 1L) return(invisible(NULL))
      done <<- done + 1L
      p(message = sprintf("%s: criterion %d at %s", text, done - 1L, at(value * unit)))
    }
    r <- refine(lower, upper, unit)
    p(message = sprintf("%s: done", text), amount = steps - done)
    r
  }
}

# One criterion evaluation of a refinement the package computes.
.refine_step <- function(value) {
  step <- .progress_scope$step
  if (!is.null(step)) step(value)
  invisible(NULL)
}

# The fewest curves a run of positive-curve fits is given: at 365 points and
# 40 basis functions a fit takes about 2.5 ms, and launching and collecting
# four runs on background sessions about 0.25 s (measured by hand), so a run
# of 100 fits is where splitting starts to pay.
.positive_fit_min_run <- 100L

