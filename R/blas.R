# The BLAS thread count of the calls into the library. .native() runs every
# call with .blas_threads() threads and gives the BLAS back its previous count
# afterwards (src/blas.cpp holds the controls).

#' The BLAS behind kalvorn's compiled calls and its thread count
#'
#' The compiled library starts no threads, but an optimized BLAS may: OpenBLAS
#' uses one thread per core unless told otherwise, and how it splits a matrix
#' product between its threads changes the last bits of the result. Through
#' the Newton fits and the searches such bits can decide which fits converge
#' and where a search stops, so a result would depend on the machine's core
#' count. kalvorn therefore runs each of its compiled calls with the BLAS set
#' to one thread and gives the BLAS its previous setting back when the call
#' returns, also after an error or an interrupt. On a given BLAS the same call
#' gives the same bits on a laptop, a many-core server and every parallel
#' worker, whatever `OPENBLAS_NUM_THREADS` says; the R session's own matrix
#' products keep the BLAS's setting.
#'
#' `kalvorn_blas()` reports which BLAS was found and what the calls run with.
#'
#' @section Threads and speed:
#' The work of the package's functions is many small or medium systems, one
#' per curve, grid value or left-out point, where a threaded BLAS spends about
#' as much on waking and synchronising its threads as it gains. Measured on a
#' 15-core machine with OpenBLAS 0.3.21 (best and median of three rounds): a
#' 365-point, 600-curve, 28-function criterion grid of 8 values,
#' [smooth_cv()], took 1.41 s and 1.60 s with one thread against 1.31 s and
#' 2.05 s with OpenBLAS's default 15; and parallel workers ([kalvorn-parallel])
#' scale with their number instead of competing for the cores. More threads
#' pay for one very large system in a single call: [smooth_fit()] of 2000
#' points and 5000 curves with 400 basis functions took 1.03 s with one
#' thread, 0.73 s with 2, 0.64 s with 4, 0.66 s with 8 and 1.4 s with 15.
#' For such a call set `options(kalvorn.blas_threads = n)`; it applies to the
#' calls made in this R session, and results may then differ in the last bits
#' from those of a different `n`. Parallel workers do not see the option
#' (each is a separate R session) and run with one thread.
#'
#' @section Which BLAS are controlled:
#' The controls are the BLAS's own, looked up in the running R process:
#' FlexiBLAS (`flexiblas_set_num_threads`, which passes the count to its
#' backend), OpenBLAS (`openblas_set_num_threads`), Intel MKL
#' (`MKL_Set_Num_Threads`) and BLIS (`bli_thread_set_num_threads`). The
#' reference BLAS is single-threaded and has none; with a BLAS whose controls
#' are not found, nothing is changed and its own setting applies (for
#' OpenBLAS under OpenMP or Apple's Accelerate, set its environment variable,
#' such as `OMP_NUM_THREADS` or `VECLIB_MAXIMUM_THREADS`, to 1).
#'
#' @section Concurrent calls:
#' Package authors calling the routines from several threads at once (see
#' [kalvorn-native]) need a BLAS that allows it. The reference BLAS and LAPACK
#' and OpenBLAS built with threads do; OpenBLAS built single-threaded (Debian's
#' `libopenblas0-serial`, 0.3.21) does not and gives wrong results even on
#' separate data. MKL and BLIS are thread-safe by design. For other libraries
#' `kalvorn_blas()` says that it cannot tell.
#'
#' @returns A list of class `kalvorn_blas`, printed readably:
#'   \item{vendor}{`"OpenBLAS"`, `"FlexiBLAS"`, `"MKL"`, `"BLIS"`, or `NA`
#'     when no thread control was found.}
#'   \item{library}{The file holding the controls (or else the BLAS's
#'     `dgemm_`), `NA` when unknown.}
#'   \item{config}{The BLAS's own description of its build, `NA` when it
#'     gives none.}
#'   \item{session_threads}{The BLAS's thread count outside kalvorn's calls,
#'     `NA` without a control.}
#'   \item{call_threads}{The thread count kalvorn's calls run with: the
#'     option `kalvorn.blas_threads` (1 by default), `NA` without a control.}
#'   \item{concurrent_safe}{`TRUE` or `FALSE` when the BLAS may or may not be
#'     called from several threads at once, `NA` when that is not known.}
#'   \item{safety}{One sentence saying why.}
#' @examples
#' kalvorn_blas()
#' # One very large system may use more threads; the option applies to the
#' # calls made in this session.
#' old <- options(kalvorn.blas_threads = 2)
#' kalvorn_blas()$call_threads
#' options(old)
#' @seealso [kalvorn-parallel] for running over several workers,
#'   [kalvorn-native] for calling the routines directly.
#' @export
kalvorn_blas <- function() {
  call_threads <- .blas_threads()
  info <- .Call(C_blas_info)
  controlled <- !is.na(info$vendor)
  safe <- .blas_concurrent_safe(info, controlled)
  structure(list(vendor = info$vendor, library = info$library, config = info$config,
                 session_threads = info$threads,
                 call_threads = if (controlled) call_threads else NA_integer_,
                 concurrent_safe = safe$safe, safety = safe$why),
            class = "kalvorn_blas")
}

#' @export
print.kalvorn_blas <- function(x, ...) {
  cat("BLAS of kalvorn's compiled calls\n")
  shown <- function(value) if (is.na(value)) "unknown" else value
  if (is.na(x$vendor)) {
    cat("  thread control: none found; calls run as the BLAS is set",
        "(the reference BLAS is single-threaded)\n")
    cat(sprintf("  library: %s\n", shown(x$library)))
  } else {
    cat(sprintf("  %s, %s\n", x$vendor, shown(x$library)))
    if (!is.na(x$config)) cat(sprintf("  build: %s\n", x$config))
    cat(sprintf("  threads: %d in kalvorn's calls, %d otherwise in this session\n",
                x$call_threads, x$session_threads))
  }
  cat(sprintf("  concurrent calls: %s\n", x$safety))
  invisible(x)
}

# Whether the BLAS described by `info` (from C_blas_info) may be called from
# several threads at once, and why; the README's Conventions list the cases.
.blas_concurrent_safe <- function(info, controlled) {
  if (identical(info$vendor, "OpenBLAS") && !is.na(info$parallel)) {
    if (info$parallel == 0L)
      return(list(safe = FALSE, why = paste(
        "not safe: a single-threaded OpenBLAS build keeps shared buffers without",
        "locking and gives wrong results under concurrent calls")))
    return(list(safe = TRUE, why = "safe: OpenBLAS built with threads"))
  }
  if (identical(info$vendor, "MKL") || identical(info$vendor, "BLIS"))
    return(list(safe = TRUE, why = sprintf("safe: %s is thread-safe", info$vendor)))
  if (identical(info$vendor, "FlexiBLAS"))
    return(list(safe = NA, why = "unknown: it depends on the backend FlexiBLAS has loaded"))
  list(safe = NA, why = paste(
    "unknown: the reference BLAS and LAPACK are safe; for another BLAS see its",
    "documentation"))
}

# The thread count of the calls into the library: options(kalvorn.blas_threads),
# 1 by default, checked here since .native() reads it before every call.
.blas_threads <- function() {
  n <- getOption("kalvorn.blas_threads", 1L)
  ok <- is.numeric(n) && length(n) == 1L && !is.na(n) && is.finite(n) && n >= 1 &&
    n == floor(n) && n <= .Machine$integer.max
  if (!ok)
    stop(sprintf("options(kalvorn.blas_threads = ) must be a positive whole number, not %s",
                 .blas_shown(n)), call. = FALSE)
  as.integer(n)
}

.blas_shown <- function(value) {
  text <- paste(deparse(value, width.cutoff = 60L, nlines = 1L), collapse = " ")
  if (nchar(text) > 60L) paste0(substr(text, 1L, 57L), "...") else text
}

# The BLAS thread count is set once per exported call: the call's first
# line is .blas_local(), which sets the count to .blas_threads() and has the
# calling function give the previous count back on exit, however it ends.
# Everything the call computes, the library's routines and R's own products,
# factorizations and eigendecompositions on the data the library reads or on
# its results, then runs at that count: a threaded LAPACK factorization also
# changes its last bits with the thread count, and a threaded BLAS on the
# small products of the update path spends many cores' time for little wall
# time. A nested scope (an exported function reached from another one, or
# .blas_fixed() inside a scope) changes nothing.
.blas_scope <- new.env(parent = emptyenv())
.blas_scope$active <- FALSE

.blas_local <- function(envir = parent.frame()) {
  if (.blas_scope$active) return(invisible(FALSE))
  previous <- .Call(C_blas_threads, .blas_threads())
  .blas_scope$active <- TRUE
  restore <- substitute({
    .blas_scope$active <- FALSE
    .Call(C_blas_threads, previous)
  }, list(previous = previous))
  do.call(on.exit, list(restore, add = TRUE), envir = envir)
  invisible(TRUE)
}

# Evaluates expr in a BLAS scope (for code not reached through an exported
# function, such as a method's helper run on its own).
.blas_fixed <- function(expr) {
  .blas_local()
  expr
}
