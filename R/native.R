#' The compiled routines
#'
#' The package's shared library holds the 31 routines of kalvorn, registered
#' with R for `.C` under their own names (with their argument counts and
#' argument types, so R checks both at every call). The exported R functions
#' check their arguments and call these; a package author may also call a
#' routine directly, for example
#' `.C("coefest_", y, phi, ncurves, nbasis, npoints, lambda, penalty,
#' coef = double(nbasis * ncurves), PACKAGE = "kalvorn")`.
#' Every argument is then passed by address exactly as the routine reads it:
#' sizes and flags as integer vectors, all other numbers as double vectors, and
#' the one-letter step rule of the positive-curve routines as a raw vector
#' holding the letter (`charToRaw("g")` for the grid rule, any other letter
#' for Brent's rule). The routines do not check their arguments: a size that
#' does not match an array makes them read or write outside it.
#'
#' | Family | Routines | R functions |
#' |---|---|---|
#' | Kernels | `sysquadra_`, `kron_`, `cpkron_`, `vdprod_` | [quad_form()], [kron_product()], [cross_kron()], [cross_product()] |
#' | Linear smoother | `coefest_`, `yhati_`, `crval_`, `lamgs_`, `lambrent_` | [smooth_fit()], [smooth_loo()], [smooth_cv()], [smooth_search()] |
#' | Positive-curve smoother | `getpssr_`, `hesjac_`, `prepopt_`, `initialc_`, `pssrls_br_`, `pssrls_gr_`, `nlcoefest_`, `nlcoefestaug_`, `nlyhati_`, `nlcrval_`, `nllamgs_`, `nllambrent_` | [positive_objective()], [positive_derivatives()], [positive_outer()], [positive_start()], [positive_linesearch()], [positive_fit()], [positive_fit_padded()], [positive_loo()], [positive_cv()], [positive_search()] |
#' | Functional regression | `prepfr_`, `kalvorn_`, `kalvornwv_`, `prepfri_`, `inprodresi_`, `kalvorni_`, `kalvorncv_`, `optalpha_`, `dkalvorncv_`, `kalvornopt_` | [freg_system()], [freg_fit()], [freg_obs_system()], [freg_obs_residual()], [freg_loo()], [freg_cv()], [freg_search()], [freg_gradient()] |
#'
#' @name kalvorn-native
#' @aliases kalvorn-package kalvorn

#' @useDynLib kalvorn, .registration = TRUE, .fixes = "C_"
#' @keywords internal
#' @importFrom stats predict fitted coef
"_PACKAGE"

# The one place compiled code is entered. Every argument has been checked by
# the caller; NAOK because some outputs start as NA, so that a value the
# routine leaves unwritten shows as missing.
.native <- function(routine, ...) .C(routine, ..., NAOK = TRUE)

# Column-major index helpers for the warnings.
.which_text <- function(idx, noun = "curve") {
  idx <- as.integer(idx)
  shown <- if (length(idx) > 8L) c(idx[1:8], "...") else idx
  sprintf("%s%s %s", noun, if (length(idx) == 1L) "" else "s", paste(shown, collapse = ", "))
}
