#' B-spline bases, their penalties and quadrature weights
#'
#' The compiled routines work on arrays alone; these helpers build the arrays
#' from a B-spline basis. `bspline()` describes a basis of a given order on a
#' set of breakpoints (the boundary breakpoints repeated `order` times in the
#' knot sequence), `eval_basis()` evaluates its functions (or a derivative) at
#' given points, and `basis_penalty()` computes the roughness penalty
#' \eqn{R = \int (D^q\phi)(D^q\phi)^T}{R = int (D^q phi)(D^q phi)'} exactly, by
#' Gauss-Legendre quadrature with `order - q` nodes on every knot interval
#' (the integrand is a polynomial of degree at most `2 (order - 1 - q)` there).
#' With `deriv = 0` the penalty is the Gram matrix of the basis.
#'
#' Choosing the basis: give it enough breakpoints to follow the curves'
#' features (one every one or two sampling intervals is usual); the penalty,
#' not the number of basis functions, then decides how smooth the fit is.
#' Fewer basis functions than sampling points keep the systems small; more
#' are allowed when \eqn{\lambda > 0}, since the penalty then makes the system
#' determined. `deriv = 2` penalizes curvature and leaves straight lines
#' unpenalized; `deriv = 1` shrinks towards constants.
#'
#' @param breaks strictly increasing breakpoints, the first and last being the
#'   ends of the interval the basis lives on.
#' @param order order of the B-splines (degree + 1); 4 gives cubic splines.
#' @param periodic `TRUE` for periodic B-splines on the range of the
#'   breakpoints: the functions and their first `order - 2` derivatives take
#'   the same values at both ends (see [fourier_basis()] for the details and
#'   the other periodic basis).
#' @param basis a basis made by `bspline()` or [fourier_basis()].
#' @param x points at which to evaluate, inside the range of the breakpoints.
#' @param deriv order of the derivative, from 0 to `order - 1`.
#' @return `bspline()`: an object of class `"kalvorn_bspline"` (and
#'   `"kalvorn_basis"`) with the breakpoints, the order, the full knot
#'   sequence, the `range` and the number of basis functions
#'   `nbasis = length(breaks) + order - 2`; with `periodic = TRUE`, of class
#'   `"kalvorn_pbspline"` before those, with `nbasis = length(breaks) - 1`
#'   and the `period`. `eval_basis()`: a
#'   `length(x)` by `nbasis` matrix, carrying the basis, the points and the
#'   derivative order in its attributes `"basis"`, `"points"` and `"deriv"`,
#'   which every function taking a basis matrix keeps: fits made with it can
#'   be evaluated on a new grid and drawn against their points.
#'   `basis_penalty()`: the symmetric `nbasis` by `nbasis` penalty matrix.
#' @references
#' de Boor, C. (2001). *A Practical Guide to Splines*, revised edition.
#' Springer, New York.
#'
#' Ramsay, J. O. and Silverman, B. W. (2005). *Functional Data Analysis*,
#' 2nd edition, chapters 3 and 5. Springer, New York.
#'
#' Eilers, P. H. C. and Marx, B. D. (1996). Flexible smoothing with
#' B-splines and penalties. *Statistical Science*, 11(2), 89--121.
#' @seealso [smooth_fit()], [positive_fit()] and [freg_design()], which take
#'   the basis matrix and the penalty; [penalty_factors()] for the factored
#'   penalty of the positive-curve smoother.
#' @examples
#' b <- bspline(seq(0, 12, by = 1.5))   # cubic B-splines on [0, 12]
#' b
#' phi <- eval_basis(b, seq(0.5, 11.5)) # 12 points x 11 functions
#' dim(phi)
#' rowSums(phi)                         # the B-splines sum to 1
#' R <- basis_penalty(b, deriv = 2)     # integrated squared second derivative
#' # A straight line has no curvature: it lies in the penalty's null space.
#' line <- qr.solve(eval_basis(b, 0:12), 2 + 0:12 / 4)
#' drop(crossprod(line, R %*% line))  # zero up to rounding
#' @export
bspline <- function(breaks, order = 4L, periodic = FALSE) {
  call <- sys.call()
  breaks <- .vector(breaks, "breaks", call, min_len = 2L)
  .increasing(breaks, "breaks", call, "breakpoints")
  order <- .count(order, "order", call, min = 1L, max = 30L)
  if (.flag(periodic, "periodic", call)) return(.periodic_bspline(breaks, order, call))
  .bspline(breaks, order)
}

# The B-spline basis of checked breakpoints and order: the boundary
# breakpoints repeated order times in the knot sequence.
.bspline <- function(breaks, order) {
  nb <- length(breaks)
  knots <- c(rep(breaks[1L], order - 1L), breaks, rep(breaks[nb], order - 1L))
  structure(list(breaks = breaks, order = order, knots = knots,
                 nbasis = nb + order - 2L, range = breaks[c(1L, nb)]),
            class = c("kalvorn_bspline", "kalvorn_basis"))
}

# Periodic B-splines on the range of breaks: the knot sequence continues
# periodically for order - 1 knots past each end, which gives
# nintervals + order - 1 ordinary B-splines on the range; the last order - 1
# of them are the first order - 1 shifted by one period and are folded onto
# them (.basis_values.kalvorn_pbspline()). At least as many intervals as the
# order keep every function's support within one period, so that each wraps
# at most once. The class is a kind of kalvorn_bspline: its penalty, its
# quadrature pieces and its overflow are those of B-splines on the same
# breakpoints; its values, its finer basis and its print are its own.
.periodic_bspline <- function(breaks, order, call) {
  nb <- length(breaks)
  n <- nb - 1L
  if (n < order)
    .fail("breaks", sprintf("at least %d breakpoints for periodic B-splines of order %d (no fewer intervals than the order, so that no function wraps onto itself)",
                            order + 1L, order),
          sprintf("%d breakpoints", nb), call)
  period <- breaks[nb] - breaks[1L]
  if (!is.finite(period))
    .fail("breaks", "breakpoints spanning a finite length (the period)",
          sprintf("a span of %s", format(period)), call)
  wrap <- seq_len(order - 1L)
  knots <- c(breaks[n - (order - 1L) + wrap] - period, breaks, breaks[1L + wrap] + period)
  structure(list(breaks = breaks, order = order, knots = knots, nbasis = n,
                 range = breaks[c(1L, nb)], period = period),
            class = c("kalvorn_pbspline", "kalvorn_bspline", "kalvorn_basis"))
}

.print_bspline <- function(x, kind) {
  cat(sprintf("%s basis of order %d on [%s, %s]: %d functions, %d breakpoints\n", kind, x$order,
              format(x$range[1L]), format(x$range[2L]), x$nbasis, length(x$breaks)))
  invisible(x)
}

#' @export
print.kalvorn_bspline <- function(x, ...) .print_bspline(x, "B-spline")

.check_basis <- function(basis, arg, call) {
  if (!inherits(basis, "kalvorn_basis"))
    .fail(arg, "a basis made by bspline() or fourier_basis()", .describe(basis), call)
  basis
}

# ---- What each kind of basis does ---------------------------------------------
#
# A basis is a list of class c(<kind>, "kalvorn_basis") that carries what
# rebuilds it (as splines::bs() carries its knots), and every operation
# that depends on the kind is an internal generic with one method per kind:
#   kalvorn_bspline   B-splines on breakpoints (this file)
#   kalvorn_pbspline  periodic B-splines, a kalvorn_bspline that wraps
#                     around the range (basis-periodic.R)
#   kalvorn_fourier   the Fourier series (basis-periodic.R)
# Every kind has range, nbasis and order (one more than the highest
# derivative it evaluates).

# The basis functions, or their derivatives of order deriv, at the points x
# (inside the range): a length(x) by nbasis matrix.
.basis_values <- function(basis, x, deriv) UseMethod(".basis_values")

# The exact roughness penalty int (D^deriv phi)(D^deriv phi)'.
.basis_penalty <- function(basis, deriv, call) UseMethod(".basis_penalty")

# The points within [lo, hi] between which every function of the basis is
# smooth enough for Gauss-Legendre quadrature (.gram() in freg-design.R),
# and the polynomial order the rule must integrate there, per basis of a
# product: the nodes per piece are ceiling((order1 + order2) / 2).
.basis_cuts <- function(basis, lo, hi) UseMethod(".basis_cuts")
.basis_quad_order <- function(basis) UseMethod(".basis_quad_order")

# The basis of about twice the resolution that basis_check() compares with.
.basis_finer <- function(basis) UseMethod(".basis_finer")

# How values of the basis (or its derivatives of order deriv) leave the
# double range, for the warning on non-finite values.
.basis_overflow <- function(basis, deriv) UseMethod(".basis_overflow")

.basis_values.kalvorn_bspline <- function(basis, x, deriv) {
  splines::splineDesign(basis$knots, x, ord = basis$order,
                        derivs = rep(deriv, length(x)), outer.ok = FALSE)
}

# Gauss-Legendre quadrature with order - deriv nodes on every interval
# between breakpoints: the integrand is a polynomial of degree at most
# 2 (order - 1 - deriv) there, so the rule is exact.
.basis_penalty.kalvorn_bspline <- function(basis, deriv, call) {
  gl <- .gauss_legendre(basis$order - deriv)
  br <- basis$breaks
  lo <- br[-length(br)]
  hi <- br[-1L]
  half <- (hi - lo) / 2
  mid <- (hi + lo) / 2
  x <- as.vector(outer(gl$nodes, half) + rep(mid, each = length(gl$nodes)))
  w <- as.vector(outer(gl$weights, half))
  .size(c(length(x), basis$nbasis), "basis", call, "its values at the quadrature nodes (nodes x nbasis)")
  d <- .basis_values(basis, x, deriv)
  # Positive weights: the square-root form keeps the result exactly symmetric.
  penalty <- .blas_fixed(crossprod(d * sqrt(w)))
  .nonfinite_warning("basis_penalty", "the penalty", penalty, list(basis = basis$breaks),
                     .basis_overflow(basis, deriv))
  penalty
}

# B-splines are polynomials of degree order - 1 between breakpoints.
.basis_cuts.kalvorn_bspline <- function(basis, lo, hi) basis$breaks
.basis_quad_order.kalvorn_bspline <- function(basis) basis$order

# Every interval between breakpoints halved.
.basis_finer.kalvorn_bspline <- function(basis) .bspline(.halved(basis$breaks), basis$order)

.halved <- function(b) sort(c(b, (b[-1L] + b[-length(b)]) / 2))

# A derivative of order q grows like the breakpoint spacing to the power -q.
.basis_overflow.kalvorn_bspline <- function(basis, deriv) {
  sprintf("breakpoints as close as %s make derivatives of order %d too large",
          format(min(diff(basis$breaks)), digits = 4), deriv)
}

#' @rdname bspline
#' @export
eval_basis <- function(basis, x, deriv = 0L) {
  call <- sys.call()
  basis <- .check_basis(basis, "basis", call)
  x <- .points_in(x, basis, "x", call, of = "the basis")
  deriv <- .count(deriv, "deriv", call, min = 0L, max = basis$order - 1L,
                  why = "below the order of the basis")
  .size(c(length(x), basis$nbasis), c("x", "basis"), call, "the basis matrix (length(x) x nbasis)")
  phi <- .basis_values(basis, x, deriv)
  .nonfinite_warning("eval_basis", "the basis values", phi, list(basis = basis$breaks, x = x),
                     .basis_overflow(basis, deriv))
  attr(phi, "basis") <- basis
  attr(phi, "points") <- x
  attr(phi, "deriv") <- deriv
  phi
}

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch: the nodes are
# the eigenvalues of the Jacobi matrix of the Legendre recurrence, the weights
# twice the squared first components of its eigenvectors).
.gauss_legendre <- function(n) {
  if (n == 1L) return(list(nodes = 0, weights = 2))
  k <- seq_len(n - 1L)
  off <- k / sqrt(4 * k^2 - 1)
  jac <- matrix(0, n, n)
  jac[cbind(k, k + 1L)] <- off
  jac[cbind(k + 1L, k)] <- off
  e <- .blas_fixed(eigen(jac, symmetric = TRUE))
  ord <- order(e$values)
  list(nodes = e$values[ord], weights = 2 * e$vectors[1L, ord]^2)
}

#' @rdname bspline
#' @export
basis_penalty <- function(basis, deriv = 2L) {
  call <- sys.call()
  basis <- .check_basis(basis, "basis", call)
  deriv <- .count(deriv, "deriv", call, min = 0L, max = basis$order - 1L,
                  why = "below the order of the basis")
  .basis_penalty(basis, deriv, call)
}

#' Factored form of a penalty matrix
#'
#' The positive-curve smoother evaluates its penalty as a sum of components,
#' \eqn{\sum_j w_j (u_j^T c)^2}{sum_j w_j (u_j'c)^2}, and its Hessian from the
#' matrix \eqn{R = \sum_j w_j u_j u_j^T}{R = sum_j w_j u_j u_j'}. This computes
#' the components from `R` by its eigendecomposition, keeping the eigenvalues
#' above `rtol` times the largest (the null space of a roughness penalty
#' contributes nothing).
#'
#' @param penalty a symmetric, positive semi-definite penalty matrix.
#' @param rtol relative threshold below which eigenvalues are dropped.
#' @return A `(k + 1)` by `q` matrix: the weights \eqn{w_j} in row 1 and the
#'   component vectors \eqn{u_j} below, `k = nrow(penalty)`.
#' @seealso [positive_fit()], which takes the factored form as `penfact`;
#'   [basis_penalty()].
#' @examples
#' R <- basis_penalty(bspline(0:5), deriv = 2)
#' W <- penalty_factors(R)
#' dim(W)  # 8 coefficients, 6 components: the 2 of the null space (lines) dropped
#' max(abs(W[-1, ] %*% (W[1, ] * t(W[-1, ])) - R))
#' @export
penalty_factors <- function(penalty, rtol = 1e-10) {
  call <- sys.call()
  penalty <- .matrix(penalty, "penalty", call, min_rows = 1L)
  if (nrow(penalty) != ncol(penalty))
    .fail("penalty", "a square matrix", .describe(penalty), call)
  rtol <- .scalar(rtol, "rtol", call, min = 0)
  .penalty_shape(penalty, "penalty", call)
  .penalty_factors(penalty, rtol)
}

# The factored form of a checked penalty: its eigenvalues above rtol times
# the largest in row 1, their eigenvectors below.
.penalty_factors <- function(penalty, rtol = 1e-10) {
  k <- nrow(penalty)
  if (max(abs(penalty)) == 0) return(matrix(0, k + 1L, 0L))
  e <- .blas_fixed(eigen(penalty, symmetric = TRUE))
  top <- max(abs(e$values))
  keep <- e$values > rtol * top
  rbind(e$values[keep], e$vectors[, keep, drop = FALSE])
}

#' Quadrature weights on a grid
#'
#' Weights \eqn{w} such that \eqn{\sum_j w_j f(x_j)}{sum_j w_j f(x_j)}
#' approximates \eqn{\int f}{int f} over the range of the grid, for curves
#' known only at the grid points.
#'
#' @param x strictly increasing grid points (at least 2).
#' @param rule `"trapezoid"` (any grid) or `"simpson"` (an equally spaced grid
#'   with an odd number of points).
#' @return A vector of `length(x)` positive weights.
#' @seealso [freg_design()], which integrates the regression's curves with
#'   these weights.
#' @examples
#' x <- seq(0, 1, by = 0.1)
#' sum(quad_weights(x, "simpson") * x^3)  # exactly 1/4: Simpson integrates cubics
#' sum(quad_weights(x) * x^2)             # 1/3 + 1/600 by the trapezoid rule
#' @export
quad_weights <- function(x, rule = "trapezoid") {
  call <- sys.call()
  x <- .vector(x, "x", call, min_len = 2L)
  .increasing(x, "x", call, "grid points")
  rule <- .choice(rule, "rule", call, c("trapezoid", "simpson"))
  n <- length(x)
  h <- diff(x)
  if (rule == "trapezoid") {
    w <- (c(h, 0) + c(0, h)) / 2
    .nonfinite_warning("quad_weights", "the weights", w, list(x = x))
    return(w)
  }
  if (n %% 2L == 0L)
    .fail("x", "an odd number of points for Simpson's rule", sprintf("%d points", n), call)
  if (max(abs(h - mean(h))) > 1e-8 * mean(h))
    .fail("x", "equally spaced points for Simpson's rule", "unequal spacing", call)
  w <- rep(c(2, 4), length.out = n)
  w[c(1L, n)] <- 1
  w <- w * mean(h) / 3
  .nonfinite_warning("quad_weights", "the weights", w, list(x = x))
  w
}
