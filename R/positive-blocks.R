# The building blocks of the positive-curve smoother, each callable on its
# own for one curve: the objective, its derivatives, the outer products the
# Hessian is built from, the starting values and the line search.

# The tolerance the Newton fits pass to their Brent line search: 1e-4 as a
# single-precision number, 9.999999747378752e-05 in double precision.
.newton_line_tol <- as.double(9.999999747378752e-05)

# One curve and its coefficients, for the building blocks below.
.one_curve <- function(y, phi, coef, call) {
  phi <- .basis_matrix(phi, "phi", call)
  y <- .vector(y, "y", call, len = nrow(phi), why = "one value per row of `phi`")
  coef <- .vector(coef, "coef", call, len = ncol(phi), why = "one per column of `phi`")
  list(y = y, phi = phi, coef = coef, m = nrow(phi), k = ncol(phi))
}

.scaled_penfact <- function(penfact, lambda) {
  if (ncol(penfact)) penfact[1L, ] <- penfact[1L, ] * lambda
  penfact
}

#' @section Building blocks of the positive-curve smoother:
#' The pieces the Newton estimator of [positive_fit()] is made of, for one
#' curve `y` and coefficients `coef`:
#' `kalvorn:::positive_objective(y, phi, coef, penfact, lambda = 1)` evaluates
#' \eqn{S(c) = \lambda\sum_j w_j (u_j^T c)^2 + \sum_i (y_i - \exp(\phi_i^T c))^2}{S(c) = lambda sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2};
#' `kalvorn:::positive_derivatives(y, phi, coef, penalty, penfact = NULL, lambda = 1)`
#' its gradient and exact Hessian (a list with `gradient` and the symmetric
#' `hessian`); `kalvorn:::positive_outer(phi)` the outer products
#' \eqn{\phi_i\phi_i^T}{phi_i phi_i'} (upper triangles) the Hessian is built
#' from, an `nbasis` x `nbasis` x `npoints` array;
#' `kalvorn:::positive_start(y, phi)` the starting coefficients of every curve
#' (columns of `y`, with positive means), all equal to
#' \eqn{\log(\bar y)/\bar s}{log(mean y) / mean row sum of phi}, an `nbasis`
#' by `ncurves` matrix;
#' `kalvorn:::positive_linesearch(y, phi, coef, direction, penfact, lambda = 1, step = "brent", lower = -4, upper = 4, maxit = 50L, tol = NULL)`
#' the step \eqn{t} along a direction \eqn{d} that minimizes
#' \eqn{S(c + t d)}, by Brent's method on `[lower, upper]` (`step = "brent"`,
#' `lower < upper`) or over the fixed grid
#' \eqn{\pm 1.2^{-5}, \dots, \pm 1, \dots, \pm 1.3^5}{+-1.2^-5, ..., +-1, ..., +-1.3^5}
#' (`step = "grid"`).
#'
#' Here `y` is one curve, one value per row of the basis matrix `phi` at the
#' sampling points; `coef` and `direction` have one value per column of
#' `phi`; `penfact` is the factored penalty from [penalty_factors()],
#' `nbasis + 1` by `q` (weights in row 1), and `penalty` the penalty matrix
#' \eqn{R}, which `positive_derivatives()` uses for the Hessian and checks
#' against `penfact`; `lambda` multiplies the penalty (the default 1 uses it
#' as given). The defaults of `maxit` and `tol` (`NULL`: the
#' single-precision value of 1e-4) are those the Newton estimator passes to
#' its line search.
#' @examples
#' # The positive-curve building blocks: one Newton step.
#' t <- seq(0, 1, length.out = 12)
#' y <- exp(1 + t)
#' b <- bspline(c(0, 0.5, 1))
#' phi <- eval_basis(b, t)
#' R <- basis_penalty(b)
#' W <- penalty_factors(R)
#' c0 <- kalvorn:::positive_start(y, phi)[, 1]   # the constant curve at the mean
#' kalvorn:::positive_objective(y, phi, c0, W, lambda = 0.1)
#' d <- kalvorn:::positive_derivatives(y, phi, c0, R, W, lambda = 0.1)
#' step <- -solve(d$hessian, d$gradient)         # one Newton correction
#' t1 <- kalvorn:::positive_linesearch(y, phi, c0, step, W, lambda = 0.1)
#' kalvorn:::positive_objective(y, phi, c0 + t1 * step, W, lambda = 0.1)  # lower
#' dim(kalvorn:::positive_outer(phi))
#' @rdname kalvorn-native
#' @usage NULL
positive_objective <- function(y, phi, coef, penfact, lambda = 1) {
  .blas_local()
  call <- sys.call()
  a <- .one_curve(y, phi, coef, call)
  penfact <- .matrix(penfact, "penfact", call, nrow = a$k + 1L,
                     why_rows = "the weights in row 1 above one row per basis function")
  lambda <- .lambda(lambda, call)
  pssr <- .getpssr(a$y, a$phi, a$k, ncol(penfact), a$m, a$coef,
                   .scaled_penfact(penfact, lambda))$pssr
  .nonfinite_warning("positive_objective", "the objective", pssr,
                     c(a[c("y", "phi", "coef")], list(penfact = penfact, lambda = lambda)), .exp_cause)
  pssr
}

#' @rdname kalvorn-native
#' @usage NULL
positive_derivatives <- function(y, phi, coef, penalty, penfact = NULL, lambda = 1) {
  .blas_local()
  call <- sys.call()
  a <- .one_curve(y, phi, coef, call)
  penalty <- .square(penalty, "penalty", call, a$k, "square of the basis size ncol(phi)")
  penfact <- .penfact(penfact, penalty, a$k, call)
  lambda <- .lambda(lambda, call)
  outer <- .positive_outer(a$phi, a$k, a$m)
  r <- .hesjac(a$y, a$phi, a$k, ncol(penfact), a$m, a$coef, penalty * lambda, outer,
               .scaled_penfact(penfact, lambda))
  # The routine leaves the Hessian in the upper triangle.
  hess <- matrix(r$hess, a$k, a$k)
  hess[lower.tri(hess)] <- t(hess)[lower.tri(hess)]
  .nonfinite_warning("positive_derivatives", "the derivatives", c(r$grad, hess),
                     c(a[c("y", "phi", "coef")], list(penalty = penalty, lambda = lambda)), .exp_cause)
  list(gradient = r$grad, hessian = hess)
}

#' @rdname kalvorn-native
#' @usage NULL
positive_outer <- function(phi) {
  .blas_local()
  call <- sys.call()
  phi <- .basis_matrix(phi, "phi", call)
  k <- ncol(phi)
  m <- nrow(phi)
  .size(c(k, k, m), "phi", call, "the outer products (ncol(phi) x ncol(phi) x nrow(phi))")
  .positive_outer(phi, k, m)
}

# The outer products phi_i phi_i' (upper triangles) of a checked basis matrix.
.positive_outer <- function(phi, k, m) array(.prepopt(phi, k, m)$outer, c(k, k, m))

#' @rdname kalvorn-native
#' @usage NULL
positive_start <- function(y, phi) {
  .blas_local()
  call <- sys.call()
  phi <- .basis_matrix(phi, "phi", call)
  y <- .curves(y, "y", call, nrow(phi))
  if (ncol(y) < 1L) .fail("y", "at least one curve (column)", .describe(y), call)
  .positive_start_means(colMeans(y), function(c) sprintf("curve %d", c), call)
  if (!(sum(phi) > 0))
    .fail("phi", "a basis matrix with a positive total (its mean row sum divides the log mean)",
          sprintf("a total of %s", format(sum(phi))), call)
  k <- ncol(phi)
  r <- .initialc(y, phi, ncol(y), k, nrow(phi))
  .nonfinite_warning("positive_start", "the starting coefficients", r$coef, list(y = y, phi = phi))
  matrix(r$coef, k, ncol(y))
}

#' @rdname kalvorn-native
#' @usage NULL
positive_linesearch <- function(y, phi, coef, direction, penfact, lambda = 1, step = "brent",
                                lower = -4, upper = 4, maxit = 50L, tol = NULL) {
  .blas_local()
  call <- sys.call()
  if (is.null(tol)) tol <- .newton_line_tol
  a <- .one_curve(y, phi, coef, call)
  direction <- .vector(direction, "direction", call, len = a$k, why = "one per column of `phi`")
  penfact <- .matrix(penfact, "penfact", call, nrow = a$k + 1L,
                     why_rows = "the weights in row 1 above one row per basis function")
  lambda <- .lambda(lambda, call)
  step <- .choice(step, "step", call, c("brent", "grid"))
  wl <- .scaled_penfact(penfact, lambda)
  if (step == "grid") return(.pssrls_gr(a$y, a$phi, a$k, ncol(wl), a$m, a$coef, direction, wl)$step)
  iv <- .interval(lower, upper, call)
  maxit <- .maxit(maxit, "maxit", call)
  tol <- .tol(tol, call)
  .pssrls_br(a$y, a$phi, a$k, ncol(wl), a$m, a$coef, direction, wl, maxit, tol, iv[1L],
             iv[2L])$step
}
