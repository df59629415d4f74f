#' The compiled routines
#'
#' The package's shared library holds the 31 routines of kalvorn. The
#' exported R functions check their arguments and call these; a package
#' author may also call them directly, in two ways.
#'
#' Fourteen routines compute one building block of a fit (a dense product,
#' one piece of the positive-curve Newton step, the regression's normal
#' equations and their derivatives). Each has an R mirror that checks its
#' arguments as the exported functions do and calls that routine alone; the
#' mirrors are not exported, they are reached with `kalvorn:::` and
#' described in the sections below (the table at the end names the R
#' function of every routine).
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
#' A long routine polls for a user interrupt (Ctrl-C) and for the limits of
#' [setTimeLimit()] every few milliseconds. When R signals one, the routine
#' stops, writes its failure outputs (NaN, and 1 in its flags) and returns
#' to the registered entry, which then lets R's condition go on as R raised
#' it: an interrupt stays R's `interrupt` condition, a time limit is R's
#' ordinary error ("reached elapsed time limit"), caught by [try()] and
#' [tryCatch()]. This holds for a direct `.C` call and for a call from
#' another package's compiled code alike: the call does not return to its
#' caller, just as a call of R's own API that signals an error does not (a
#' C++ caller that holds resources protects them as for `Rf_error()`, with
#' `R_UnwindProtect()`). The failure outputs are never seen as a result.
#'
#' When a routine cannot obtain its scratch memory it writes its failure
#' outputs as well. The package's functions know from the sizes how much
#' scratch each routine needs and stop with an error of class
#' `kalvorn_memory_error` that says how many megabytes; a direct caller
#' tells the case by the NaN in every double output on finite input.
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
# goes through .dot_c (a .Call routine through .dot_call) because the
# routine is known only at run time: a foreign call that forwards its whole
# argument list is one R CMD check leaves to that run-time check.
#
# A long call polls for an interrupt or a time limit; the registered entry
# (src/interrupt.h) resumes R's condition once the routine has returned, so
# nothing is left to do here for it.
#
# When the routine could not obtain its scratch memory it writes NaN into
# every double output (the named arguments, which the wrappers allocate) and
# returns. `scratch`, the bytes the routine obtains for these sizes (see
# .scratch_bytes()), is then tried: when that much cannot be had, the call
# stops with a memory error naming the megabytes, and the NaN never reach a
# result. Only a call with NaN in its outputs pays for the try.
#
# The call runs with the BLAS at .blas_threads() threads: in the scope of
# the exported function that reached it (R/blas.R), or in one of its own.
# The package's own compiled code that calls the library's routines (the
# linear smoother on groups of curves, src/smooth_update.cpp) is registered
# for .Call and enters here too, for the same BLAS handling; it calls the
# routines directly rather than through their registered entries and stops
# at the first one stopped, and the jump R began inside it (an interrupt, a
# time limit) is resumed once the .Call has returned, with no C++ frame left.
.native <- function(routine, ..., scratch = 0) {
  .blas_local()
  if (inherits(routine, "CallRoutine")) {
    .Call(C_interrupt_begin)
    # Its own scratch it obtains through C++, whose failed allocation it
    # reports as R's error "std::bad_alloc": said here with the megabytes.
    out <- withCallingHandlers(.dot_call(routine, ...), error = function(e)
      if (identical(conditionMessage(e), "std::bad_alloc"))
        .memory_error(.calling_function(), routine$name, if (scratch > 0) scratch))
    .Call(C_interrupt_resume)
    if (scratch > 0 && .poisoned(out)) .scratch_check(routine, scratch)
    return(out)
  }
  out <- .dot_c(routine, ..., NAOK = TRUE)
  if (scratch > 0 && .poisoned(out)) .scratch_check(routine, scratch)
  out
}

.dot_c <- function(...) .C(...)
.dot_call <- function(...) .Call(...)

# Whether any named double output holds NaN (outputs start as NA or 0, and a
# routine that failed for memory writes NaN into every one of them).
.poisoned <- function(out) {
  named <- nzchar(names(out))
  for (x in out[named]) if (is.double(x) && anyNA(x) && any(is.nan(x))) return(TRUE)
  FALSE
}

# Stops with the megabytes a routine needs when they cannot be had now.
.scratch_check <- function(routine, bytes) {
  .scratch_state$bytes <- bytes
  if (.Call(C_scratch_available, as.double(bytes))) return(invisible(TRUE))
  .memory_error(.calling_function(), routine$name, bytes)
}
# The scratch of the last call whose outputs came back as NaN, for a status
# that reports the failure after the memory has come free again.
.scratch_state <- new.env(parent = emptyenv())

# The outermost exported function of the package on the call stack, as the
# user called it, or NULL.
.calling_function <- function() {
  exported <- getNamespaceExports("kalvorn")
  for (call in sys.calls()) {
    f <- call[[1L]]
    name <- if (is.call(f) && identical(f[[1L]], as.name("::"))) as.character(f[[3L]])
            else if (is.name(f)) as.character(f) else ""
    if (name %in% exported) return(name)
  }
  NULL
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
  .native(C_kron_, a, ma, na, b, mb, nb, c = rep(NA_real_, ma * mb * na * nb),
          scratch = .scratch_kron(ma, na, mb, nb))["c"]

.cpkron <- function(x, nrow, nx, y, ny, b, mb, nb)
  .native(C_cpkron_, x, nrow, nx, y, ny, b, mb, nb, c = rep(NA_real_, nx * mb * ny * nb),
          scratch = .scratch_cpkron(nx, ny, mb, nb))["c"]

.vdprod <- function(x, nrow, nx, y, ny)
  .native(C_vdprod_, x, nrow, nx, y, ny, c = rep(NA_real_, nx * ny))["c"]

.coefest <- function(y, phi, ncurves, nbasis, npoints, lambda, penalty)
  .native(C_coefest_, y, phi, ncurves, nbasis, npoints, lambda, penalty,
          coef = rep(NA_real_, nbasis * ncurves),
          scratch = .scratch_coefest(nbasis, npoints))["coef"]

.yhati <- function(y, phi, ncurves, nbasis, npoints, lambda, penalty, ileft)
  .native(C_yhati_, y, phi, ncurves, nbasis, npoints, lambda, penalty, ileft,
          coef = rep(NA_real_, nbasis * ncurves), yhat = rep(NA_real_, ncurves),
          scratch = .scratch_loo(nbasis, npoints, ncurves))[c("coef", "yhat")]

.crval <- function(y, phi, ncurves, nbasis, npoints, lambdas, penalty)
  .native(C_crval_, y, phi, ncurves, nbasis, npoints, length(lambdas), lambdas, penalty,
          cv = rep(NA_real_, length(lambdas)),
          scratch = .scratch_crval(nbasis, npoints, ncurves))["cv"]

# The library's one-dimensional searches of the linear smoother: the golden
# section (golden = TRUE) or Brent's method, on [lower, upper].
.lamsearch <- function(golden, y, phi, ncurves, nbasis, npoints, lower, upper, penalty, maxit, tol)
  .native(if (golden) C_lamgs_ else C_lambrent_, y, phi, ncurves, nbasis, npoints,
          lower = lower, upper = upper, penalty, maxit, tol, notconv = NA_integer_,
          niter = NA_integer_, lambdaopt = NA_real_, cvopt = NA_real_,
          scratch = .scratch_crval(nbasis, npoints, ncurves))[
            c("lower", "upper", "notconv", "niter", "lambdaopt", "cvopt")]

.getpssr <- function(y, phi, nbasis, ncomp, npoints, coef, penfact)
  .native(C_getpssr_, y, phi, nbasis, ncomp, npoints, coef, penfact, pssr = NA_real_,
          scratch = .scratch_objective(nbasis, ncomp, npoints))["pssr"]

.hesjac <- function(y, phi, nbasis, ncomp, npoints, coef, penmat, outer, penfact)
  .native(C_hesjac_, y, phi, nbasis, ncomp, npoints, coef, penmat, outer, penfact,
          hess = rep(NA_real_, nbasis * nbasis), grad = rep(NA_real_, nbasis),
          scratch = .scratch_objective(nbasis, ncomp, npoints))[c("hess", "grad")]

.prepopt <- function(phi, nbasis, npoints)
  .native(C_prepopt_, phi, nbasis, npoints, outer = rep(NA_real_, nbasis * nbasis * npoints))["outer"]

.initialc <- function(y, phi, ncurves, nbasis, npoints)
  .native(C_initialc_, y, phi, ncurves, nbasis, npoints,
          coef = rep(NA_real_, nbasis * ncurves),
          scratch = .scratch_initial(nbasis, npoints))["coef"]

# The ninth argument of both line searches (`outer`) is accepted and never
# read; a single 0 is passed.
.pssrls_br <- function(y, phi, nbasis, ncomp, npoints, coef, dir, penfact, maxit, tol, lower, upper)
  .native(C_pssrls_br_, y, phi, nbasis, ncomp, npoints, coef, dir, penfact, 0, maxit, tol,
          lower, upper, step = NA_real_, scratch = .scratch_objective(nbasis, ncomp, npoints))["step"]

.pssrls_gr <- function(y, phi, nbasis, ncomp, npoints, coef, dir, penfact)
  .native(C_pssrls_gr_, y, phi, nbasis, ncomp, npoints, coef, dir, penfact, 0,
          step = NA_real_, scratch = .scratch_objective(nbasis, ncomp, npoints))["step"]

.nlcoefest <- function(y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, penfact,
                       newtontol, newtonmaxit, steprule)
  .native(C_nlcoefest_, y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, penfact,
          newtontol, newtonmaxit, status = rep(NA_integer_, ncurves),
          coef = rep(NA_real_, nbasis * ncurves), steprule,
          scratch = .scratch_newton(nbasis, ncomp, npoints, ncurves))[c("status", "coef")]

.nlcoefestaug <- function(y, phi, nbasis, ncomp, npoints, lambda, penalty, penfact, newtontol,
                          newtonmaxit, steprule)
  .native(C_nlcoefestaug_, y, phi, nbasis, ncomp, npoints, lambda, penalty, penfact, newtontol,
          newtonmaxit, status = NA_integer_, coef = rep(NA_real_, nbasis), steprule,
          scratch = .scratch_newton(nbasis, ncomp, npoints, 1))[c("status", "coef")]

.nlyhati <- function(y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, ileft, penfact,
                     newtontol, newtonmaxit, steprule)
  .native(C_nlyhati_, y, phi, ncurves, nbasis, ncomp, npoints, lambda, penalty, ileft, penfact,
          newtontol, newtonmaxit, status = rep(NA_integer_, ncurves),
          yhat = rep(NA_real_, ncurves), steprule,
          scratch = .scratch_nlloo(nbasis, ncomp, npoints, ncurves))[c("status", "yhat")]

.nlcrval <- function(y, phis, ncurves, nbases, ncomps, npoints, nsets, maxbasis, lambdas,
                     penalties, penfacts, newtontol, newtonmaxit, steprule, leftout) {
  nl <- length(lambdas)
  .native(C_nlcrval_, y, phis, ncurves, nbases, ncomps, npoints, nl, nsets, maxbasis, lambdas,
          penalties, penfacts, newtontol, newtonmaxit,
          status = rep(NA_integer_, length(leftout) * ncurves * nl * nsets),
          cv = rep(NA_real_, nl * nsets), steprule, length(leftout), leftout,
          scratch = .scratch_nlloo(maxbasis, max(ncomps), npoints, ncurves))[c("status", "cv")]
}

# The library's searches of the positive-curve smoother (golden = TRUE: the
# golden section; otherwise Brent's method).
.nllamsearch <- function(golden, y, phi, ncurves, nbasis, ncomp, npoints, lower, upper, penalty,
                         penfact, newtontol, newtonmaxit, maxit, tol, steprule, leftout)
  .native(if (golden) C_nllamgs_ else C_nllambrent_, y, phi, ncurves, nbasis, ncomp, npoints,
          lower = lower, upper = upper, penalty, penfact, newtontol, newtonmaxit, maxit, tol,
          notconv = NA_integer_, niter = NA_integer_, lambdaopt = NA_real_, cvopt = NA_real_,
          steprule, length(leftout), leftout,
          scratch = .scratch_nlloo(nbasis, ncomp, npoints, ncurves) + 8 * length(leftout) * ncurves)[
            c("lower", "upper", "notconv", "niter", "lambdaopt", "cvopt")]

# The regression's nine data arrays and seven extents, in the routines' order.
.freg_args <- function(d) {
  list(d$ytheta, d$xpsi, d$rphi, d$pen1, d$pen2, d$gphi, d$gphith, d$gthth, d$yphi)
}
.freg_sizes <- function(d) list(d$n, d$q, d$m, d$dims, d$maxr, d$maxs, d$nunk)
.call_freg <- function(routine, d, ...) {
  do.call(.native, c(list(routine), .freg_args(d), .freg_sizes(d), list(...),
                     list(scratch = .scratch_freg(routine$name, d))))
}

# prepfr_ adds into amat, so it starts at 0.
.prepfr <- function(d, ridge, lamphi, lam) {
  N <- d$nunk
  do.call(.native, c(list(C_prepfr_), .freg_args(d), list(ridge), .freg_sizes(d),
                     list(amat = rep(0, N * N), rhs = rep(NA_real_, N), lamphi, lam,
                          scratch = .scratch_freg("prepfr_", d))))[c("amat", "rhs")]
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
          d$dims, d$maxr, d$maxs, N, amat = rep(0, N * N), rhs = rep(NA_real_, N),
          scratch = .scratch_freg("prepfri_", d))[c("amat", "rhs")]
}

.inprodresi <- function(d, o, ridge, coef)
  .native(C_inprodresi_, o$ytheta, o$xpsi, d$gphi, d$gphith, d$gthth, o$yphi, ridge, d$q, d$m,
          d$dims, d$maxr, d$maxs, d$nunk, coef, o$yy, rssi = NA_real_,
          scratch = .scratch_freg("inprodresi_", d))["rssi"]

.kalvorni <- function(d, ileft, lamphi, lam, ridge)
  .native(C_kalvorni_, d$ytheta, d$xpsi, ileft, d$rphi, d$pen1, d$pen2, d$gphi, d$gphith,
          d$gthth, d$yphi, d$n, d$q, d$m, d$dims, d$maxr, d$maxs, d$nunk, lamphi, lam, ridge,
          d$yy[ileft], coef = rep(NA_real_, d$nunk), rssi = NA_real_,
          flag = NA_integer_, scratch = .scratch_freg("kalvorni_", d))[c("coef", "rssi", "flag")]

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

# ---- Scratch memory ------------------------------------------------------------
# The bytes of scratch each routine obtains for the sizes of a call, as the
# library's documentation lists its arrays (8 bytes a double, 4 an integer),
# counting the routines it calls in turn and the symmetric solver's workspace
# of 5000 doubles where it solves. With k basis functions, m points and N
# curves (q penalty components for the positive curves).
.solver_bytes <- 8 * 5000

.scratch_kron <- function(ma, na, mb, nb) 8 * (as.double(ma) * na * mb * nb)

.scratch_cpkron <- function(nx, ny, mb, nb) 8 * as.double(nx) * ny + .scratch_kron(nx, ny, mb, nb)

# The system matrix A (k x k), the solved block X (k x m) and k pivots.
.scratch_coefest <- function(k, m) {
  k <- as.double(k)
  8 * (k * k + k * m) + 4 * k + .solver_bytes
}

# A leave-out refit: the reduced data ((m - 1) x N and (m - 1) x k), the
# left-out row of phi, the index list, and coefest_'s scratch for m - 1
# points.
.scratch_loo <- function(k, m, N) {
  k <- as.double(k)
  8 * ((m - 1) * (N + k) + k) + 4 * (m - 1) + .scratch_coefest(k, m - 1)
}

# crval_ (and the searches through it) also keeps the reduced phi transposed
# (k x (m - 1)), a k x N coefficient block and N predictions.
.scratch_crval <- function(k, m, N)
  .scratch_loo(k, m, N) + 8 * (as.double(k) * (m - 1) + as.double(k) * N + N)

# The positive-curve objective and its derivatives: eta, the projections and
# a contiguous copy of the penalty factor.
.scratch_objective <- function(k, q, m) 8 * (m + q + as.double(k) * q + 3 * k)

# The starting values: a linear least-squares fit of log-data, about as
# coefest_ obtains.
.scratch_initial <- function(k, m) .scratch_coefest(k, m) + 8 * as.double(m)

# nlcoefest_: the outer products (their upper triangles, k (k + 1) / 2 each,
# for m points), the weighted penalty factor ((k + 1) x q), lambda R, one
# outer product as it is formed and the Newton matrix (k x k each), the
# iterates (k x N), the vectors of a Newton step, the objective's own
# scratch and the solver's workspace.
.scratch_newton <- function(k, q, m, N) {
  k <- as.double(k)
  8 * (k * (k + 1) / 2 * m + (k + 1) * q + 3 * k * k + k * N + 6 * k + m + q) + 4 * k +
    .scratch_objective(k, q, m) + .solver_bytes
}

# A positive-curve leave-out refit: the reduced data, the index list, a
# k x N coefficient block and nlcoefest_'s scratch for m - 1 points; the
# criterion's counts, sums and predictions per curve.
.scratch_nlloo <- function(k, q, m, N) {
  k <- as.double(k)
  8 * ((m - 1) * (N + k) + k * N + 2 * N) + 4 * (m - 1 + N) + .scratch_newton(k, q, m - 1, N)
}

# The regression: with N unknowns and n observations, a solve holds the
# N x N system and N pivots; a leave-out refit also holds the data arrays
# without the observation left out.
.scratch_freg <- function(routine, d) {
  N <- as.double(d$nunk)
  n <- as.double(d$n)
  solve <- 8 * N * N + 4 * N + .solver_bytes
  reduced <- 8 * (length(d$ytheta) + length(d$xpsi) + length(d$yphi)) + 4 * n
  loo <- solve + reduced
  cv <- loo + 8 * (N + n)
  switch(routine,
         prepfr_ = , prepfri_ = 8 * (d$m + d$maxs),
         inprodresi_ = 8 * N * (N + 1),
         kalvorn_ = , kalvornwv_ = solve + 16 * d$q,
         kalvorni_ = loo,
         kalvorncv_ = cv,
         optalpha_ = cv + 4 * n,
         dkalvorncv_ = cv + 8 * N * (N + 2),
         kalvornopt_ = cv + 4 * n + solve + 16 * d$q,
         0)
}

# The package's own fit of groups of curves sharing their points (the .Call
# routines of src/smooth_update.cpp): its scratch, sized for the largest
# group (m points, n curves), and coefest_'s for each group in turn.
.scratch_groups <- function(groups, k) {
  m <- max(1, vapply(groups, function(g) nrow(g$phi), 1L))
  n <- max(1, vapply(groups, function(g) ncol(g$y), 1L))
  k <- as.double(k)
  8 * (k + 2 * m + 2 * m * k + m * n + k * n + n + m) + .scratch_coefest(k, m)
}

# ---- The routine table ---------------------------------------------------------
# Which R function calls each routine. The argument counts come from the
# registration itself (src/init.cpp registers every routine the installed
# header declares); a test checks that this table names exactly the
# registered routines.
.routines <- c(
  sysquadra_ = "`kalvorn:::quad_form()`", kron_ = "`kalvorn:::kron_product()`", cpkron_ = "`kalvorn:::cross_kron()`",
  vdprod_ = "`kalvorn:::cross_product()`", coefest_ = "[smooth_fit()]", yhati_ = "[smooth_loo()]",
  crval_ = "[smooth_cv()]", lamgs_ = "[smooth_search()] with `search_control(method = \"golden\")`",
  lambrent_ = "[smooth_search()] with `search_control(method = \"brent\")`",
  getpssr_ = "`kalvorn:::positive_objective()`", hesjac_ = "`kalvorn:::positive_derivatives()`",
  prepopt_ = "`kalvorn:::positive_outer()`", initialc_ = "`kalvorn:::positive_start()`",
  pssrls_br_ = "`kalvorn:::positive_linesearch()` with `step = \"brent\"`",
  pssrls_gr_ = "`kalvorn:::positive_linesearch()` with `step = \"grid\"`",
  nlcoefest_ = "[positive_fit()]", nlcoefestaug_ = "`kalvorn:::positive_fit_padded()`",
  nlyhati_ = "[positive_loo()]", nlcrval_ = "[positive_cv()]",
  nllamgs_ = "[positive_search()] with `search_control(method = \"golden\")`",
  nllambrent_ = "[positive_search()] with `search_control(method = \"brent\")`",
  prepfr_ = "`kalvorn:::freg_system()`", kalvorn_ = "[freg_fit()]",
  kalvornwv_ = "[freg_fit()] with `system = TRUE`", prepfri_ = "`kalvorn:::freg_obs_system()`",
  inprodresi_ = "`kalvorn:::freg_obs_residual()`", kalvorni_ = "[freg_loo()]", kalvorncv_ = "[freg_cv()]",
  optalpha_ = "[freg_search()] with `fit = FALSE`", dkalvorncv_ = "`kalvorn:::freg_gradient()`",
  kalvornopt_ = "[freg_search()] with `fit = TRUE`")

# The help page's table, written when the documentation is generated.
.routine_table_rd <- function() {
  reg <- getDLLRegisteredRoutines("kalvorn")$.C
  counts <- vapply(reg, function(s) s$numParameters, 1L)
  c("| Routine | Arguments | R function |", "|---|---|---|",
    sprintf("| `%s` | %d | %s |", names(.routines), counts[names(.routines)], .routines))
}
