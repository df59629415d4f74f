#' The compiled routines
#'
#' The package's shared library holds the 31 routines of kalvorn. The
#' exported R functions check their arguments and call these; a package
#' author may also call them directly, in two ways.
#'
#' **From another package's compiled code** (the way for a package): each
#' routine is registered for `R_GetCCallable` under its own name. Put `LinkingTo: kalvorn` and `Imports: kalvorn` in the
#' DESCRIPTION, import something from kalvorn in the NAMESPACE (so that
#' kalvorn is loaded first), and in C or C++
#' ```
#' #include <kalvornAPI.h>
#' KALVORN_CALLABLE(crval_)(y, phi, &ncurves, &nbasis, &npoints,
#'                          &nlambda, lambdas, penalty, cv);
#' ```
#' `KALVORN_CALLABLE(name)` is the routine as a function pointer of the type
#' that `kalvorn.h` (installed beside it, in `include/`) declares, so the
#' compiler checks each call against the declaration, and `R CMD check` of
#' the package finds no foreign function call to report.
#'
#' **From R with `.C`**, for interactive use: the routines are registered
#' for `.C` under their own names, with their argument counts and argument
#' types, so R checks both at every call, for example
#' `.C("coefest_", y, phi, ncurves, nbasis, npoints, lambda, penalty,
#' coef = double(nbasis * ncurves), PACKAGE = "kalvorn")` (in another
#' package's R code such a call draws the check NOTE "Foreign function call
#' to a different package").
#' Every argument is passed by address exactly as the routine reads it:
#' sizes and flags as integer vectors, all other numbers as double vectors, and
#' the one-letter step rule of the positive-curve routines as a raw vector
#' holding the letter (`charToRaw("g")` for the grid rule, any other letter
#' for Brent's rule). The routines do not check their arguments: a size that
#' does not match an array makes them read or write outside it.
#' A long routine stops at a user interrupt (Ctrl-C) within milliseconds and
#' returns its failure outputs (NaN, and 1 in its flags); called directly,
#' it then returns normally, while the package's functions discard the
#' outputs and signal R's interrupt condition.
#'
#' A direct call runs with the BLAS at the thread count its caller has set,
#' where the package's own functions run theirs with one thread
#' ([kalvorn_blas()]); with a multithreaded BLAS the two can then differ in
#' the last bits.
#'
#' | Routine | Arguments | R function |
#' |---|---|---|
#' | `sysquadra_` | 4 | [quad_form()] |
#' | `kron_` | 7 | [kron_product()] |
#' | `cpkron_` | 9 | [cross_kron()] |
#' | `vdprod_` | 6 | [cross_product()] |
#' | `coefest_` | 8 | [smooth_fit()] |
#' | `yhati_` | 10 | [smooth_loo()] |
#' | `crval_` | 9 | [smooth_cv()] |
#' | `lamgs_` | 14 | [smooth_search()] with `method = "golden"` |
#' | `lambrent_` | 14 | [smooth_search()] with `method = "brent"` |
#' | `getpssr_` | 8 | [positive_objective()] |
#' | `hesjac_` | 11 | [positive_derivatives()] |
#' | `prepopt_` | 4 | [positive_outer()] |
#' | `initialc_` | 6 | [positive_start()] |
#' | `pssrls_br_` | 14 | [positive_linesearch()] with `method = "brent"` |
#' | `pssrls_gr_` | 10 | [positive_linesearch()] with `method = "grid"` |
#' | `nlcoefest_` | 14 | [positive_fit()] |
#' | `nlcoefestaug_` | 13 | [positive_fit_padded()] |
#' | `nlyhati_` | 15 | [positive_loo()] |
#' | `nlcrval_` | 19 | [positive_cv()] |
#' | `nllamgs_` | 21 | [positive_search()] with `method = "golden"` |
#' | `nllambrent_` | 21 | [positive_search()] with `method = "brent"` |
#' | `prepfr_` | 21 | [freg_system()] |
#' | `kalvorn_` | 21 | [freg_fit()] |
#' | `kalvornwv_` | 24 | [freg_fit()] with `system = TRUE` |
#' | `prepfri_` | 15 | [freg_obs_system()] |
#' | `inprodresi_` | 16 | [freg_obs_residual()] |
#' | `kalvorni_` | 24 | [freg_loo()] |
#' | `kalvorncv_` | 22 | [freg_cv()] |
#' | `optalpha_` | 25 | [freg_search()] with `fit = FALSE` |
#' | `dkalvorncv_` | 21 | [freg_gradient()] |
#' | `kalvornopt_` | 27 | [freg_search()] with `fit = TRUE` |
#'
#' @examples
#' # The linear smoother's coefficients straight from the routine, as
#' # smooth_fit() computes them: sizes as integers, everything else double.
#' b <- bspline(seq(0, 12, by = 3))
#' phi <- eval_basis(b, seq(0.5, 11.5))
#' R <- basis_penalty(b)
#' y <- matrix(datasets::nottem[1:24], 12)
#' r <- .C("coefest_", y, phi, ncol(y), ncol(phi), nrow(phi), 0.01, R,
#'         coef = double(ncol(phi) * ncol(y)), PACKAGE = "kalvorn")
#' all.equal(r$coef, as.vector(smooth_fit(y, phi, R, lambda = 0.01)$coef))
#' # The header for packages that link to kalvorn:
#' file.exists(system.file("include", "kalvornAPI.h", package = "kalvorn"))
#' @seealso [kalvorn-package] for the R functions and where to start,
#'   [kalvorn_blas()] for the BLAS threads of the calls.
#' @name kalvorn-native
#' @keywords programming
NULL

# The one place compiled code is entered. Every argument has been checked by
# the caller; NAOK because some outputs start as NA, so that a value the
# routine leaves unwritten shows as missing. The routine is the object that
# useDynLib made for its registration (C_<name>, from the table src/init.cpp
# builds out of the header), so .C needs no symbol search and R checks the
# argument count and types against the registration at every call. The call
# goes through .dot_c because the routine is known only at run time: a
# foreign call that forwards its whole argument list is one R CMD check
# leaves to that run-time check.
#
# A long call polls for an interrupt and, when there is one, stops through
# its failure path (NaN outputs, flag 1) and returns. The first .Call drops
# the mark of an interrupt that stopped a direct .C call and restarts the
# polls' timing; the second tells whether this call was stopped, and then the
# outputs are discarded and the interrupt goes on in R.
#
# The call runs with the BLAS at .blas_threads() threads (R/blas.R); on.exit
# gives the BLAS its previous count back however the call ends.
.native <- function(routine, ...) {
  previous <- .Call(C_blas_threads, .blas_threads())
  on.exit(.Call(C_blas_threads, previous))
  .Call(C_interrupt_take)
  out <- .dot_c(routine, ..., NAOK = TRUE)
  if (.Call(C_interrupt_take)) .interrupt()
  out
}

.dot_c <- function(...) .C(...)

# Signals R's interrupt condition (a classed empty list, as R makes it) to the
# handlers established around the call, then goes to the top level as an
# uncaught interrupt does. R has already printed the newline and run
# options("interrupt") while it noticed the interrupt inside the library.
.interrupt <- function() {
  signalCondition(structure(list(), class = c("interrupt", "condition")))
  invokeRestart("abort")
}

# Column-major index helpers for the warnings.
.which_text <- function(idx, noun = "curve") {
  idx <- as.integer(idx)
  shown <- if (length(idx) > 8L) c(idx[1:8], "...") else idx
  sprintf("%s%s %s", noun, if (length(idx) == 1L) "" else "s", paste(shown, collapse = ", "))
}
