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
#'   curves; fewer cost less than shipping them): each curve's Newton fit
#'   reads only its own column, so column runs fitted separately give the
#'   same coefficients and statuses as one call.
#'
#' A criterion's sum over sampling points and curves is never split: it is
#' computed by one library call in its fixed order. [smooth_fit()] is not
#' split either: its coefficients come from one matrix product over all the
#' curves, and an optimized BLAS may block that product differently for a
#' different number of columns, which changes the last bit of some
#' coefficients; one curve's fit costs microseconds anyway. With one worker, under
#' `plan(sequential)` (the default) or when the work is too small to split,
#' the library is called once, in this R session, exactly as without a plan.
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
#' On a Slurm cluster, through `future.batchtools` (one job per run):
#' ```
#' library(future.batchtools)
#' plan(batchtools_slurm, template = "slurm.tmpl", workers = 20,
#'      resources = list(ncpus = 1, memory = 2048, walltime = 3600))
#' ```
#' with a template `slurm.tmpl` such as
#' ```
#' #!/bin/bash
#' #SBATCH --job-name=<%= job.name %>
#' #SBATCH --output=<%= log.file %>
#' #SBATCH --error=<%= log.file %>
#' #SBATCH --ntasks=1
#' #SBATCH --cpus-per-task=<%= resources$ncpus %>
#' #SBATCH --mem-per-cpu=<%= resources$memory %>
#' #SBATCH --time=<%= ceiling(resources$walltime / 60) %>
#' export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
#' Rscript -e 'batchtools::doJobCollection("<%= uri %>")'
#' ```
#' Every worker needs R with kalvorn installed (the same version as here) in
#' a library it searches: `multisession` and local `cluster` workers inherit
#' the environment (`R_LIBS`) this session was started with, and
#' `rscript_libs = .libPaths()` in the [future::plan()] call hands them this
#' session's library paths (see [parallelly::makeClusterPSOCK()]); on other
#' machines, install the package there.
#'
#' @section The guarantee, and what it needs:
#' A run computes exactly what the single call computes for its units, so
#' the result does not depend on the plan, the number of workers or the
#' order in which runs finish, provided every worker does its arithmetic as
#' this session does: the same BLAS and LAPACK, used with the same number of
#' threads. A multithreaded BLAS (OpenBLAS by default uses one thread per
#' core) may change the last bits of a result with its thread count. Start
#' this session and every worker with the same setting, best
#' `OPENBLAS_NUM_THREADS=1` (and `OMP_NUM_THREADS=1`): local workers inherit
#' it, a scheduler's job template exports it as above, and with several
#' workers per machine it is also the faster choice.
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
#' If a run fails on its worker (the package is missing there, memory runs
#' out, the worker is killed), the call waits for the other runs and then
#' stops with an error naming the failing run, its range of units and the
#' worker's own message; no partial result is returned. After a worker has
#' died, set the plan again to replace it. An interrupt (Ctrl-C) stops the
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

# Splits units 1..n into contiguous runs, one per worker at most and none
# shorter than min_run units (so work too small to pay for shipping stays in
# one call), calls fun(idx, ...) for each run and returns the list of results
# in unit order. label (for example "smooth_cv: lambda grid") names the work
# in progress reports and in errors.
.chunked <- function(n, fun, ..., label = NULL, min_run = 1L) {
  if (n == 0L) return(list())
  progress <- progressr::progressor(steps = n, label = if (is.null(label)) NA_character_ else label)
  runs <- .runs(n, .workers(), min_run)
  if (length(runs) == 1L) {
    value <- fun(runs[[1L]], ...)
    progress(amount = n)
    return(list(value))
  }
  .run_futures(runs, fun, list(...), label, progress)
}

# The number of workers the current plan offers; an unbounded scheduler
# queue counts as one worker per unit.
.workers <- function() {
  w <- future::nbrOfWorkers()
  if (is.finite(w)) max(1L, as.integer(w)) else .Machine$integer.max
}

# Contiguous runs of near-equal length covering 1..n.
.runs <- function(n, workers, min_run) {
  count <- min(workers, max(1L, n %/% max(1L, min_run)))
  ends <- round(seq(0, n, length.out = count + 1L))
  lapply(seq_len(count), function(r) seq.int(ends[r] + 1L, ends[r + 1L]))
}

.run_futures <- function(runs, fun, args, label, progress) {
  fun <- .portable(fun)
  nr <- length(runs)
  futures <- vector("list", nr)
  values <- vector("list", nr)
  failed <- list()
  fail <- function(r, e) failed[[length(failed) + 1L]] <<- list(run = r, error = e)
  pending <- integer()
  # An interrupt (or any other way out before every run is in) abandons the
  # runs still pending; their workers are stopped where the plan allows it.
  on.exit(if (length(pending)) .abandon(futures[pending]))
  # The worker finds the run function in its own copy of the package: passed
  # as a global instead, it costs future about 40 ms per run to size up.
  expr <- as.call(list(call(":::", as.name(.package), as.name(".run_units")),
                       quote(fun), quote(idx), quote(args)))
  for (r in seq_len(nr)) {
    # Launching fails when the worker cannot load the package, for one.
    f <- tryCatch(future::future(
      expr, substitute = FALSE, globals = list(fun = fun, idx = runs[[r]], args = args),
      packages = .package, seed = FALSE, label = sprintf("%s, run %d", label %||% "kalvorn", r)),
      error = function(e) e)
    if (inherits(f, "error")) fail(r, f) else {
      futures[[r]] <- f
      pending <- c(pending, r)
    }
  }
  # Runs are collected in order, polling only the first one left: they are
  # of near-equal length, and a poll of a socket worker inspects its
  # connection, which costs this session a few milliseconds each time. The
  # pause between polls grows to 0.05 s while nothing finishes.
  pause <- 0.01
  while (length(pending)) {
    r <- pending[1L]
    # A worker that died shows when its future is polled, not when it is read.
    polled <- tryCatch(future::resolved(futures[[r]]), error = function(e) e)
    if (isFALSE(polled)) {
      Sys.sleep(pause)
      pause <- min(2 * pause, 0.05)
      next
    }
    if (inherits(polled, "error")) fail(r, polled) else
      values[r] <- list(tryCatch(future::value(futures[[r]]), error = function(e) {
        fail(r, e)
        NULL
      }))
    progress(amount = length(runs[[r]]))
    pending <- pending[-1L]
  }
  if (length(failed)) .run_error(failed, runs, label)
  values
}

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

.run_error <- function(failed, runs, label) {
  first <- failed[[which.min(vapply(failed, `[[`, 1L, "run"))]]
  idx <- runs[[first$run]]
  dead <- inherits(first$error, "FutureError")
  others <- if (length(failed) > 1L)
    sprintf(" (%d of the %d runs failed)", length(failed), length(runs)) else ""
  stop(sprintf("%s: run %d of %d (units %d to %d) failed on its worker%s: %s%s; no result is returned",
               label %||% "parallel evaluation", first$run, length(runs), idx[1L],
               idx[length(idx)], others, conditionMessage(first$error),
               if (dead) "; if a worker has died, set the plan again to replace it" else ""),
       call. = FALSE)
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
