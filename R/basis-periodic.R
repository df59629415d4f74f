#' Periodic bases: Fourier series and periodic B-splines
#'
#' Curves that repeat, a year of monthly values or a daily cycle, should be
#' fitted with functions that join up at the ends of the period; a basis with
#' free ends lets December and January drift apart. Two periodic bases are
#' offered, both taken by [eval_basis()] and [basis_penalty()] like the
#' B-splines of [bspline()], and so by every fit and by `predict()` with
#' derivatives.
#'
#' `fourier_basis()` gives the constant and the first `(nbasis - 1) / 2`
#' harmonics, scaled to be orthonormal over one period \eqn{P}:
#' \deqn{1/\sqrt P,\ \sqrt{2/P}\sin(h\omega s),\ \sqrt{2/P}\cos(h\omega s),\quad h = 1, 2, \dots}{1/sqrt(P), sqrt(2/P) sin(h w s), sqrt(2/P) cos(h w s), h = 1, 2, ...}
#' with \eqn{\omega = 2\pi/P}{w = 2 pi / P} and \eqn{s} the time from the
#' start of the range. Its roughness penalty is exact and diagonal: the
#' integral over the range of the squared derivative of order \eqn{q} is
#' \eqn{n_P (h\omega)^{2q}}{n_P (h w)^(2q)} for both functions of harmonic
#' \eqn{h} and 0 for the constant (\eqn{q > 0}), \eqn{n_P} being the number
#' of periods the range spans; with \eqn{q = 0} the penalty is the Gram
#' matrix \eqn{n_P I}{n_P I}. So the penalty shrinks the higher harmonics
#' the most, and only the constant is left unpenalized.
#'
#' `bspline(breaks, order, periodic = TRUE)` wraps the B-splines around the
#' range of the breakpoints (the period is its length): the knots continue
#' periodically past both ends, and the functions that would cross an end
#' are joined with their other half. There is one function per interval
#' (`nbasis = length(breaks) - 1`), they still sum to one, and the functions
#' and their first `order - 2` derivatives agree at the two ends. The
#' penalty is computed by [basis_penalty()] exactly as for other B-splines;
#' its null space is the constants (a periodic straight line is flat). The
#' basis is of class `"kalvorn_pbspline"`, a kind of `"kalvorn_bspline"`
#' (with the `period` beside the breakpoints and knots).
#'
#' Both bases live on a closed range whose two ends are the same point of
#' the cycle: for monthly values at months 1 to 12 with a yearly period,
#' take the range `c(0.5, 12.5)` (or `c(0, 12)` with the months at
#' `0.5, ..., 11.5`), not `c(1, 12)`.
#'
#' @param range the interval the basis lives on, `c(lower, upper)`.
#' @param nbasis number of functions, odd: the constant and
#'   `(nbasis - 1) / 2` sine and cosine pairs.
#' @param period the period; the range must span a whole number of periods
#'   (by default exactly one).
#' @return An object of class `"kalvorn_fourier"` (and `"kalvorn_basis"`)
#'   with the `range`, `nbasis`, `period`, the number of periods `nperiods`
#'   the range spans and `order`, one more than the highest derivative
#'   [eval_basis()] and `predict()` evaluate (the same bound as for the
#'   B-splines, whose order is at most 30).
#' @seealso [bspline()], [eval_basis()], [basis_penalty()], [smooth_fit()].
#' @examples
#' b <- fourier_basis(c(0, 12), nbasis = 7)   # constant and 3 harmonics, period 12
#' b
#' round(basis_penalty(b, deriv = 2), 4)     # diagonal: (2 pi h / 12)^4
#' # A year of monthly values, fitted so that December meets January.
#' month <- seq(0.5, 11.5)
#' y <- 10 + 6 * sin(2 * pi * (month - 4) / 12) + c(0.4, -0.3, 0.1, 0.5, -0.2, 0,
#'                                                   0.3, -0.4, 0.2, -0.1, 0.3, -0.5)
#' fit <- smooth_fit(y, eval_basis(b, month), basis_penalty(b), lambda = 1e-4)
#' predict(fit, c(0, 12))                    # the same value at both ends
#' # Periodic cubic B-splines with a breakpoint every two months.
#' p <- bspline(seq(0, 12, by = 2), periodic = TRUE)
#' p
#' rowSums(eval_basis(p, c(0, 3.7, 12)))     # they sum to 1
#' fit2 <- smooth_fit(y, eval_basis(p, month), basis_penalty(p), lambda = 1e-4)
#' predict(fit2, c(0, 12), deriv = 1)        # the slopes meet too
#' @export
fourier_basis <- function(range, nbasis, period = NULL) {
  call <- sys.call()
  range <- .vector(range, "range", call, len = 2L, why = "the lower and upper end")
  if (!(range[1L] < range[2L]))
    .fail("range", "an interval c(lower, upper) with lower < upper",
          paste(format(range), collapse = ", "), call)
  nbasis <- .count(nbasis, "nbasis", call, min = 1L)
  if (nbasis %% 2L == 0L)
    .fail("nbasis", "an odd number (the constant and pairs of sine and cosine terms)",
          .describe(nbasis), call)
  width <- range[2L] - range[1L]
  if (!is.finite(width))
    .fail("range", "an interval whose length is a finite number",
          paste(format(range), collapse = ", "), call)
  if (is.null(period)) period <- width
  period <- .scalar(period, "period", call, min = 0, min_strict = TRUE)
  nperiods <- round(width / period)
  if (nperiods < 1 || abs(width - nperiods * period) > .period_tol * width)
    .fail("period", sprintf("a period that the range [%s, %s] spans a whole number of times (its length %s, for one period)",
                            format(range[1L]), format(range[2L]), format(width)),
          sprintf("%s, which it spans %s times", format(period), format(width / period, digits = 6)),
          call)
  .fourier(range, nbasis, period, nperiods)
}

.fourier <- function(range, nbasis, period, nperiods) {
  structure(list(range = range, nbasis = nbasis, period = period, nperiods = nperiods,
                 order = .fourier_order),
            class = c("kalvorn_fourier", "kalvorn_basis"))
}

# The Fourier basis evaluates derivatives of orders 0 to 29, the orders a
# B-spline basis of the highest order bspline() takes (30) offers.
.fourier_order <- 30L

# How far the range may miss a whole number of periods, relative to its
# length: rounding in the user's arithmetic, no more.
.period_tol <- 1e-10

#' @export
print.kalvorn_fourier <- function(x, ...) {
  h <- (x$nbasis - 1L) %/% 2L
  cat(sprintf("Fourier basis on [%s, %s] with period %s: %d function%s (the constant and %d harmonic%s)\n",
              format(x$range[1L]), format(x$range[2L]), format(x$period), x$nbasis,
              if (x$nbasis == 1L) "" else "s", h, if (h == 1L) "" else "s"))
  invisible(x)
}

# Values of the Fourier basis (or its derivative of order deriv) at x: the
# derivative of order q of sin(a s) is a^q times sin, cos, -sin, -cos as
# q mod 4 is 0, 1, 2, 3, and that of cos(a s) is a^q times cos, -sin, -cos,
# sin; the quarter turns are taken exactly rather than as phase shifts.
.basis_values.kalvorn_fourier <- function(basis, x, deriv) {
  h <- seq_len((basis$nbasis - 1L) %/% 2L)
  omega <- 2 * pi / basis$period
  out <- matrix(0, length(x), basis$nbasis)
  if (deriv == 0L) out[, 1L] <- 1 / sqrt(basis$period)
  if (!length(h)) return(out)
  arg <- outer(x - basis$range[1L], h * omega)
  s <- sin(arg)
  c <- cos(arg)
  turn <- deriv %% 4L
  dsin <- switch(turn + 1L, s, c, -s, -c)
  dcos <- switch(turn + 1L, c, -s, -c, s)
  scale <- rep(sqrt(2 / basis$period) * (h * omega)^deriv, each = length(x))
  out[, 2L * h] <- dsin * scale
  out[, 2L * h + 1L] <- dcos * scale
  out
}

# The exact penalty: the basis is orthogonal over every period, each
# function of harmonic h has squared derivative of order q integrating to
# (h omega)^(2q) per period, and the constant to 1 (q = 0) or 0.
.basis_penalty.kalvorn_fourier <- function(basis, deriv, call) {
  h <- seq_len((basis$nbasis - 1L) %/% 2L)
  d <- c(if (deriv == 0L) 1 else 0, rep((h * 2 * pi / basis$period)^(2 * deriv), each = 2L))
  penalty <- diag(basis$nperiods * d, basis$nbasis)
  .nonfinite_warning("basis_penalty", "the penalty", penalty,
                     list(range = basis$range, period = basis$period),
                     .basis_overflow(basis, deriv))
  penalty
}

# The way Fourier values leave the double range: the top harmonic's
# derivative of order q is (2 pi h / period)^q times its value.
.basis_overflow.kalvorn_fourier <- function(basis, deriv) {
  sprintf("a period of %s with %d harmonics makes derivatives of order %d as large as (2 pi %d / period)^%d",
          format(basis$period, digits = 4), (basis$nbasis - 1L) %/% 2L, deriv,
          (basis$nbasis - 1L) %/% 2L, deriv)
}

# Gauss-Legendre quadrature of products with Fourier terms: pieces of at
# most a quarter of the shortest period, and a Fourier basis counted as of
# order 20, so that a product of two gets 20 nodes per piece, which leave
# errors below 1e-15 of the product's size.
.gram_nodes <- 20L

.basis_cuts.kalvorn_fourier <- function(basis, lo, hi) {
  h <- max(1L, (basis$nbasis - 1L) %/% 2L)
  seq(lo, hi, length.out = ceiling(4 * h * (hi - lo) / basis$period) + 1L)
}
.basis_quad_order.kalvorn_fourier <- function(basis) .gram_nodes

# Twice the harmonics (at least one) over the same range and period.
.basis_finer.kalvorn_fourier <- function(basis) {
  h <- max(1L, 2L * ((basis$nbasis - 1L) %/% 2L))
  .fourier(basis$range, 2L * h + 1L, basis$period, basis$nperiods)
}

#' @export
print.kalvorn_pbspline <- function(x, ...) .print_bspline(x, "Periodic B-spline")

.basis_finer.kalvorn_pbspline <- function(basis) .periodic_bspline(.halved(basis$breaks), basis$order, NULL)

.basis_values.kalvorn_pbspline <- function(basis, x, deriv) {
  full <- splines::splineDesign(basis$knots, x, ord = basis$order,
                                derivs = rep(deriv, length(x)), outer.ok = FALSE)
  n <- basis$nbasis
  wrap <- seq_len(basis$order - 1L)
  full[, wrap] <- full[, wrap] + full[, n + wrap]
  full[, seq_len(n), drop = FALSE]
}
