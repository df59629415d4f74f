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
#' @eval .routine_table_rd()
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
# The call runs with the BLAS at .blas_threads() threads: in the scope of
# the exported function that reached it (R/blas.R), or in one of its own.
# The package's own compiled code that calls the library's routines (the
# linear smoother on groups of curves, src/smooth_update.cpp) is registered
# for .Call and enters here too, for the same interrupt and BLAS handling.
.native <- function(routine, ...) {
  .blas_local()
  .Call(C_interrupt_take)
  out <- if (inherits(routine, "CallRoutine")) .Call(routine, ...) else
    .dot_c(routine, ..., NAOK = TRUE)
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

# ---- One wrapper per routine --------------------------------------------------
# Each wrapper takes the routine's inputs under the names the header gives
# them, allocates its outputs (NA where a value the routine leaves unwritten
# should show as missing, 0 where the routine adds into or writes only part
# of an array) and returns the outputs as a named list. The regression's
# routines all start with the same nine arrays and seven extents; they take
# the checked design `d` (see .freg_arrays()) instead.

.sysquadra <- function(a, n, x) .native(C_sysquadra_, a, n, x, val = NA_real_)["val"]

.kron <- function(a, ma, na, b, mb, nb)
  .native(C_kron_, a, ma, na, b, mb, nb, c = rep(NA_real_, ma * mb * na * nb))["c"]

.cpkron <- function(x, nrow, nx, y, ny, b, mb, nb)
  .native(C_cpkron_, x, nrow, nx, y, ny, b, mb, nb, c = rep(NA_real_, nx * mb * ny * nb))["c"]

.vdprod <- function(x, nrow, nx, y, ny)
  .native(C_vdprod_, x, nrow, nx, y, ny, c = rep(NA_real_, nx * ny))["c"]

.coefest <- function(y, phi, ncurves, nbasis, npoints, lambda, penalty)
  .native(C_coefest_, y, phi, ncurves, nbasis, npoints, lambda, penalty,
          coef = rep(NA_real_, nbasis * ncurves))["coef"]

.yhati <- function(y, phi, ncurves, nbasis, npoints, lambda, penalty, ileft)
  .native(C_yhati_, y, phi, ncurves, nbasis, npoints, lambda, penalty, ileft,
          coef = rep(NA_real_, nbasis * ncurves), yhat = rep(NA_real_, ncurves))[c("coef", "yhat")]

.crval <- function(y, phi, ncurves, nbasis, npoints, lambdas, penalty)
  .native(C_crval_, y, phi, ncurves, nbasis, npoints, length(lambdas), lambdas, penalty,
          cv = rep(NA_real_, length(lambdas)))["cv"]

# The library's one-dimensional searches of the linear smoother: the golden
# section (golden = TRUE) or Brent's method, on [lower, upper].
.lamsearch <- function(golden, y, phi, ncurves, nbasis, npoints, lower, upper, penalty, maxit, tol)
  .native(if (golden) C_lamgs_ else C_lambrent_, y, phi, ncurves, nbasis, npoints,
          lower = lower, upper = upper, penalty, maxit, tol, notconv = NA_integer_,
          niter = NA_integer_, lambdaopt = NA_real_, cvopt = NA_real_)[
            c("lower", "upper", "notconv", "niter", "lambdaopt", "cvopt")]

.getpssr <- function(y, phi, nbasis, ncomp, npoints, coef, penfact)
  .native(C_getpssr_, y, phi, nbasis, ncomp, npoints, coef, penfact, pssr = NA_real_)["pssr"]

.hesjac <- function(y, phi, nbasis, ncomp, npoints, coef, penmat, outer, penfact)
  .native(C_hesjac_, y, phi, nbasis, ncomp, npoints, coef, penmat, outer, penfact,
          hess = rep(NA_real_, nbasis * nbasis), grad = rep(NA_real_, nbasis))[c("hess", "grad")]

.prepopt <- function(phi, nbasis, npoints)
  .native(C_prepopt_, phi, nbasis, npoints, outer = rep(NA_real_, nbasis * nbasis * npoints))["outer"]

.initialc <- function(y, phi, ncurves, nbasis, npoints)
  .native(C_initialc_, y, phi, ncurves, nbasis, npoints,
          coef = rep(NA_real_, nbasis * ncurves))["coef"]

# The ninth argument of both line searches (`outer`) is accepted and never
# read; a single 0 is passed.
.pssrls_br <- function(y, phi, nbasis, ncomp, npoints, coef, dir, penfact, maxit, tol, lower, upper)
  .native(C_pssrls_br_, y, phi, nbasis, ncomp, npoints, coef, dir, penfact, 0, maxit, tol,
          lower, upper, step = NA_real_)["step"]

.pssrls_gr <- function(y, phi, nbasis, ncomp, npoints, coef, dir, penfact)
  .native(C_pssrls_gr_, y, phi, nbasis, ncomp, npoints, coef, dir, penfact, 0,
          step = NA_real_)["step"]

.nlcoefest <- function(y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, penfact,
                       newtontol, newtonmaxit, steprule)
  .native(C_nlcoefest_, y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, penfact,
          newtontol, newtonmaxit, status = rep(NA_integer_, ncurves),
          coef = rep(NA_real_, nbasis * ncurves), steprule)[c("status", "coef")]

.nlcoefestaug <- function(y, phi, nbasis, ncomp, npoints, lambda, penalty, penfact, newtontol,
                          newtonmaxit, steprule)
  .native(C_nlcoefestaug_, y, phi, nbasis, ncomp, npoints, lambda, penalty, penfact, newtontol,
          newtonmaxit, status = NA_integer_, coef = rep(NA_real_, nbasis), steprule)[c("status", "coef")]

.nlyhati <- function(y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, ileft, penfact,
                     newtontol, newtonmaxit, steprule)
  .native(C_nlyhati_, y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, ileft, penfact,
          newtontol, newtonmaxit, status = rep(NA_integer_, ncurves),
          yhat = rep(NA_real_, ncurves), steprule)[c("status", "yhat")]

.nlcrval <- function(y, phis, ncurves, nbases, ncomps, npoints, nsets, maxbasis, lambdas,
                     penalties, penfacts, newtontol, newtonmaxit, steprule, leftout) {
  nl <- length(lambdas)
  .native(C_nlcrval_, y, phis, ncurves, nbases, ncomps, npoints, nl, nsets, maxbasis, lambdas,
          penalties, penfacts, newtontol, newtonmaxit,
          status = rep(NA_integer_, length(leftout) * ncurves * nl * nsets),
          cv = rep(NA_real_, nl * nsets), steprule, length(leftout), leftout)[c("status", "cv")]
}

# The library's searches of the positive-curve smoother (golden = TRUE: the
# golden section; otherwise Brent's method).
.nllamsearch <- function(golden, y, phi, ncurves, nbasis, ncomp, npoints, lower, upper, penalty,
                         penfact, newtontol, newtonmaxit, maxit, tol, steprule, leftout)
  .native(if (golden) C_nllamgs_ else C_nllambrent_, y, phi, ncurves, nbasis, ncomp, npoints,
          lower = lower, upper = upper, penalty, penfact, newtontol, newtonmaxit, maxit, tol,
          notconv = NA_integer_, niter = NA_integer_, lambdaopt = NA_real_, cvopt = NA_real_,
          steprule, length(leftout), leftout)[
            c("lower", "upper", "notconv", "niter", "lambdaopt", "cvopt")]

# The regression's nine data arrays and seven extents, in the routines' order.
.freg_args <- function(d) {
  list(d$ytheta, d$xpsi, d$rphi, d$pen1, d$pen2, d$gphi, d$gphith, d$gthth, d$yphi)
}
.freg_sizes <- function(d) list(d$n, d$q, d$m, d$dims, d$maxr, d$maxs, d$nunk)
.call_freg <- function(routine, d, ...) {
  do.call(.native, c(list(routine), .freg_args(d), .freg_sizes(d), list(...)))
}

# prepfr_ adds into amat, so it starts at 0.
.prepfr <- function(d, ridge, lamphi, lam) {
  N <- d$nunk
  do.call(.native, c(list(C_prepfr_), .freg_args(d), list(ridge), .freg_sizes(d),
                     list(amat = rep(0, N * N), rhs = rep(NA_real_, N), lamphi, lam)))[c("amat", "rhs")]
}

.kalvorn <- function(d, lamphi, lam, ridge)
  .call_freg(C_kalvorn_, d, lamphi, lam, ridge, coef = rep(NA_real_, d$nunk),
             flag = NA_integer_)[c("coef", "flag")]

.kalvornwv <- function(d, lamphi, lam, ridge) {
  N <- d$nunk
  .call_freg(C_kalvornwv_, d, lamphi, lam, ridge, coef = rep(NA_real_, N), flag = NA_integer_,
             amat = rep(0, N * N), rhs0 = rep(NA_real_, N),
             amat0 = rep(0, N * N))[c("coef", "flag", "amat", "rhs0", "amat0")]
}

# Observation i's slices (see .obs_slices()); amat starts at 0 as for prepfr_.
.prepfri <- function(d, o, ridge) {
  N <- d$nunk
  .native(C_prepfri_, o$ytheta, o$xpsi, d$gphi, d$gphith, d$gthth, o$yphi, ridge, d$q, d$m,
          d$dims, d$maxr, d$maxs, N, amat = rep(0, N * N), rhs = rep(NA_real_, N))[c("amat", "rhs")]
}

.inprodresi <- function(d, o, ridge, coef)
  .native(C_inprodresi_, o$ytheta, o$xpsi, d$gphi, d$gphith, d$gthth, o$yphi, ridge, d$q, d$m,
          d$dims, d$maxr, d$maxs, d$nunk, coef, o$yy, rssi = NA_real_)["rssi"]

.kalvorni <- function(d, ileft, lamphi, lam, ridge)
  .native(C_kalvorni_, d$ytheta, d$xpsi, ileft, d$rphi, d$pen1, d$pen2, d$gphi, d$gphith,
          d$gthth, d$yphi, d$n, d$q, d$m, d$dims, d$maxr, d$maxs, d$nunk, lamphi, lam, ridge,
          d$yy[ileft], coef = rep(NA_real_, d$nunk), rssi = NA_real_,
          flag = NA_integer_)[c("coef", "rssi", "flag")]

.kalvorncv <- function(d, lamphi, lam, ridge)
  .call_freg(C_kalvorncv_, d, lamphi, lam, ridge, d$yy, cv = NA_real_,
             flags = rep(NA_integer_, d$n))[c("cv", "flags")]

.dkalvorncv <- function(d, lamphi, lam, ridge)
  .call_freg(C_dkalvorncv_, d, lamphi, lam, ridge, d$yy,
             grad = rep(NA_real_, 1L + 2L * d$q))["grad"]

# The library's ridge search: optalpha_, or with fit = TRUE kalvornopt_, which
# also solves at the ridge it found.
.ridgesearch <- function(fit, d, lamphi, lam, maxit, tol, lower, upper) {
  common <- list(lamphi, lam, d$yy, maxit, tol, lower = lower, upper = upper,
                 ridgeopt = NA_real_, notconv = NA_integer_)
  if (!fit) return(do.call(.call_freg, c(list(C_optalpha_, d), common))[
    c("lower", "upper", "ridgeopt", "notconv")])
  do.call(.call_freg, c(list(C_kalvornopt_, d), common,
                        list(coef = rep(NA_real_, d$nunk), flag = NA_integer_)))[
    c("lower", "upper", "ridgeopt", "notconv", "coef", "flag")]
}

# ---- The routine table ---------------------------------------------------------
# Which R function calls each routine. The argument counts come from the
# registration itself (src/init.cpp registers every routine the installed
# header declares); a test checks that this table names exactly the
# registered routines.
.routines <- c(
  sysquadra_ = "[quad_form()]", kron_ = "[kron_product()]", cpkron_ = "[cross_kron()]",
  vdprod_ = "[cross_product()]", coefest_ = "[smooth_fit()]", yhati_ = "[smooth_loo()]",
  crval_ = "[smooth_cv()]", lamgs_ = "[smooth_search()] with `search_control(method = \"golden\")`",
  lambrent_ = "[smooth_search()] with `search_control(method = \"brent\")`",
  getpssr_ = "[positive_objective()]", hesjac_ = "[positive_derivatives()]",
  prepopt_ = "[positive_outer()]", initialc_ = "[positive_start()]",
  pssrls_br_ = "[positive_linesearch()] with `step = \"brent\"`",
  pssrls_gr_ = "[positive_linesearch()] with `step = \"grid\"`",
  nlcoefest_ = "[positive_fit()]", nlcoefestaug_ = "[positive_fit_padded()]",
  nlyhati_ = "[positive_loo()]", nlcrval_ = "[positive_cv()]",
  nllamgs_ = "[positive_search()] with `search_control(method = \"golden\")`",
  nllambrent_ = "[positive_search()] with `search_control(method = \"brent\")`",
  prepfr_ = "[freg_system()]", kalvorn_ = "[freg_fit()]",
  kalvornwv_ = "[freg_fit()] with `system = TRUE`", prepfri_ = "[freg_obs_system()]",
  inprodresi_ = "[freg_obs_residual()]", kalvorni_ = "[freg_loo()]", kalvorncv_ = "[freg_cv()]",
  optalpha_ = "[freg_search()] with `fit = FALSE`", dkalvorncv_ = "[freg_gradient()]",
  kalvornopt_ = "[freg_search()] with `fit = TRUE`")

# The help page's table, written when the documentation is generated.
.routine_table_rd <- function() {
  reg <- getDLLRegisteredRoutines("kalvorn")$.C
  counts <- vapply(reg, function(s) s$numParameters, 1L)
  c("| Routine | Arguments | R function |", "|---|---|---|",
    sprintf("| `%s` | %d | %s |", names(.routines), counts[names(.routines)], .routines))
}
