#' @section Dense kernels of the regression assembly:
#' The small matrix routines the regression's normal equations are built
#' from: `kalvorn:::quad_form(a, x)` is \eqn{x^T a x}{x'ax} for a symmetric
#' `a`, of which only the lower triangle is read;
#' `kalvorn:::kron_product(a, b)` is the Kronecker product
#' \eqn{a \otimes b}{a (x) b} (as [kronecker()]);
#' `kalvorn:::cross_product(x, y)` is \eqn{x^T y}{x'y} (as [crossprod()]);
#' `kalvorn:::cross_kron(x, y, b)` is
#' \eqn{(x^T y) \otimes b}{(x'y) (x) b}. The arguments are numeric matrices
#' (`x` a vector in `quad_form()`); vectors are taken as one-column matrices.
#' Each returns a number (`quad_form()`) or a matrix.
#' @examples
#' # The dense kernels.
#' a <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3))
#' x <- c(1, -1, 2)
#' kalvorn:::quad_form(a, x) - drop(t(x) %*% a %*% x)
#' kalvorn:::kron_product(diag(2), matrix(1:4, 2))
#' u <- matrix(1:6, 3)
#' v <- matrix(c(1, 0, 2, 1, 1, 0), 3)
#' all.equal(kalvorn:::cross_product(u, v), crossprod(u, v))
#' all.equal(kalvorn:::cross_kron(u, v, diag(2)), kronecker(crossprod(u, v), diag(2)))
#' @rdname kalvorn-native
#' @usage NULL
quad_form <- function(a, x) {
  call <- sys.call()
  x <- .vector(x, "x", call)
  n <- length(x)
  a <- .square(a, "a", call, n, "its order is the length of `x`")
  val <- .sysquadra(a, n, x)$val
  .nonfinite_warning("quad_form", "the quadratic form", val, list(a = a, x = x))
  val
}

#' @rdname kalvorn-native
#' @usage NULL
kron_product <- function(a, b) {
  call <- sys.call()
  a <- .matrix(a, "a", call, vector_ok = TRUE, min_rows = 1L, min_cols = 1L)
  b <- .matrix(b, "b", call, vector_ok = TRUE)
  .size(c(dim(a), dim(b)), c("a", "b"), call, "the Kronecker product (nrow(a) nrow(b) x ncol(a) ncol(b))")
  nr <- nrow(a) * nrow(b)
  nc <- ncol(a) * ncol(b)
  r <- .kron(a, nrow(a), ncol(a), b, nrow(b), ncol(b))
  .nonfinite_warning("kron_product", "the Kronecker product", r$c, list(a = a, b = b))
  matrix(r$c, nr, nc)
}

#' @rdname kalvorn-native
#' @usage NULL
cross_kron <- function(x, y, b) {
  call <- sys.call()
  x <- .matrix(x, "x", call, vector_ok = TRUE, min_rows = 1L, min_cols = 1L)
  y <- .matrix(y, "y", call, vector_ok = TRUE, nrow = nrow(x), min_cols = 1L,
               why_rows = "as many rows as `x`")
  b <- .matrix(b, "b", call, vector_ok = TRUE)
  .size(c(ncol(x), dim(b), ncol(y)), c("x", "y", "b"), call, "the product (ncol(x) nrow(b) x ncol(y) ncol(b))")
  nr <- ncol(x) * nrow(b)
  nc <- ncol(y) * ncol(b)
  r <- .cpkron(x, nrow(x), ncol(x), y, ncol(y), b, nrow(b), ncol(b))
  .nonfinite_warning("cross_kron", "the product", r$c, list(x = x, y = y, b = b))
  matrix(r$c, nr, nc)
}

#' @rdname kalvorn-native
#' @usage NULL
cross_product <- function(x, y) {
  call <- sys.call()
  x <- .matrix(x, "x", call, vector_ok = TRUE, min_rows = 1L, min_cols = 1L)
  y <- .matrix(y, "y", call, vector_ok = TRUE, nrow = nrow(x), min_cols = 1L,
               why_rows = "as many rows as `x`")
  .size(c(ncol(x), ncol(y)), c("x", "y"), call, "the product (ncol(x) x ncol(y))")
  r <- .vdprod(x, nrow(x), ncol(x), y, ncol(y))
  .nonfinite_warning("cross_product", "the product", r$c, list(x = x, y = y))
  matrix(r$c, ncol(x), ncol(y))
}
