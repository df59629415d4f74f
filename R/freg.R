# Function-on-function linear regression:
#   y_i(t) = sum_a c_a phi_a(t) + sum_k sum_{u,v} B_k(u,v) theta_ku(t) z_ik(v),
# z_ik(v) = int x_ik(s) psi_kv(s) ds, fitted by penalized least squares from
# inner-product arrays. The unknowns are c (m values) followed by vec(B_1),
# ..., vec(B_q), each B_k an r_k x s_k matrix stored column-major.

.freg_names <- c("ytheta", "xpsi", "rphi", "pen1", "pen2", "gphi", "gphith", "gthth",
                 "yphi", "yy", "dims")

# Checks the regression's arrays against each other. The extents come from
# yphi (n x m), dims (q x 2) and the declared extents maxr and maxs (given, or
# the second extents of ytheta and xpsi); every other array must have exactly
# the extents they imply, every r_k must lie within maxr and s_k within maxs,
# and nunk, when given, must be m + sum_k r_k s_k.
.freg_arrays <- function(design, call, min_n = 1L) {
  if (!is.list(design) || is.null(names(design)))
    .fail("design", "a list of the regression's arrays (see freg_design())", .describe(design), call)
  missing <- setdiff(.freg_names, names(design))
  if (length(missing))
    .fail("design", sprintf("a list with components %s", paste(.freg_names, collapse = ", ")),
          sprintf("a list without %s", paste0("`", missing, "`", collapse = ", ")), call)
  arg <- function(name) paste0("design$", name)

  dims <- design$dims
  if (is.null(dim(dims)) && length(dims) == 2L) dims <- matrix(dims, 1L)
  if (!(is.double(dims) || is.integer(dims)) || length(dim(dims)) != 2L || ncol(dims) != 2L)
    .fail(arg("dims"), "a q x 2 matrix of block sizes (r_k, s_k)", .describe(dims), call)
  if (!all(is.finite(dims)) || any(dims != round(dims)) || any(dims < 1))
    .fail(arg("dims"), "whole numbers >= 1", "other values", call)
  dims <- matrix(as.integer(dims), ncol = 2L)
  q <- nrow(dims)

  yphi <- .matrix(design$yphi, arg("yphi"), call, min_rows = min_n, min_cols = 1L,
                  why_min = if (min_n > 1L) "an observation is left out" else NULL)
  n <- nrow(yphi)
  m <- ncol(yphi)

  declared <- function(name, a, fallback) {
    if (!is.null(design[[name]])) return(.count(design[[name]], arg(name), call, min = 0L))
    if (q == 0L) return(0L)
    d <- dim(design[[a]])
    if (length(d) < 2L)
      .fail(arg(a), "a numeric array whose second extent is the declared block extent",
            .describe(design[[a]]), call)
    as.integer(d[2L])
  }
  maxr <- declared("maxr", "ytheta")
  maxs <- declared("maxs", "xpsi")
  for (k in seq_len(q)) {
    if (dims[k, 1L] > maxr)
      .fail(arg("dims"), sprintf("response block sizes r_k within maxr = %d", maxr),
            sprintf("r_%d = %d", k, dims[k, 1L]), call)
    if (dims[k, 2L] > maxs)
      .fail(arg("dims"), sprintf("predictor block sizes s_k within maxs = %d", maxs),
            sprintf("s_%d = %d", k, dims[k, 2L]), call)
  }
  nunk <- m + sum(dims[, 1L] * dims[, 2L])
  if (!is.null(design$nunk)) {
    given <- .count(design$nunk, arg("nunk"), call, min = 1L)
    if (given != nunk)
      .fail(arg("nunk"), sprintf("m + sum(r_k * s_k) = %d", nunk), format(given), call)
  }
  npair <- (q * (q + 1L)) %/% 2L
  kk <- maxr * maxs
  arr <- function(name, dims, why) {
    x <- design[[name]]
    if (is.null(x) && prod(dims) == 0) return(array(0, dims))
    .array(x, arg(name), call, dims, why)
  }
  out <- list(
    ytheta = arr("ytheta", c(n, maxr, q), "n x maxr x q"),
    xpsi = arr("xpsi", c(n, maxs, q), "n x maxs x q"),
    rphi = .square(design$rphi, arg("rphi"), call, m, "m x m, m = ncol(yphi)"),
    pen1 = arr("pen1", c(kk, kk, q), "(maxr*maxs) x (maxr*maxs) x q"),
    pen2 = arr("pen2", c(kk, kk, q), "(maxr*maxs) x (maxr*maxs) x q"),
    gphi = .square(design$gphi, arg("gphi"), call, m, "m x m, m = ncol(yphi)"),
    gphith = arr("gphith", c(m, maxr, q), "m x maxr x q"),
    gthth = arr("gthth", c(maxr, maxr, npair), "maxr x maxr x q(q+1)/2"),
    yphi = yphi,
    yy = .vector(design$yy, arg("yy"), call, len = n, why = "one per observation, nrow(yphi)"))
  if (any(out$yy < 0)) .fail(arg("yy"), "squared norms (values >= 0)", "a negative value", call)
  c(out, list(dims = dims, n = n, q = q, m = m, maxr = maxr, maxs = maxs, nunk = as.integer(nunk)))
}

# Block penalty weights: one number for all, a pair (lambda_k1, lambda_k2)
# shared by all predictors, or a q x 2 matrix.
.lam <- function(lam, q, call) {
  if (!(is.double(lam) || is.integer(lam)) || is.factor(lam))
    .fail("lam", "numeric penalty weights", .describe(lam), call)
  lam <- .num(lam, "lam", call)
  if (length(dim(lam)) == 2L) {
    if (nrow(lam) != q || ncol(lam) != 2L)
      .fail("lam", sprintf("a %d x 2 matrix (one row per predictor)", q), .describe(lam), call)
  } else if (length(lam) == 1L) {
    lam <- matrix(lam, q, 2L)
  } else if (length(lam) == 2L) {
    lam <- matrix(rep(lam, each = q), q, 2L)
  } else {
    .fail("lam", sprintf("a number, a pair, or a %d x 2 matrix", q), .describe(lam), call)
  }
  if (any(lam < 0)) .fail("lam", "weights >= 0", "a negative weight", call)
  storage.mode(lam) <- "double"
  lam
}

.weights <- function(lamphi, lam, ridge, q, call) {
  list(lamphi = .scalar(lamphi, "lamphi", call, min = 0), lam = .lam(lam, q, call),
       ridge = .scalar(ridge, "ridge", call, min = 0))
}

.obs <- function(i, n, call) .count(i, "i", call, min = 1L, max = n, why = "an observation, 1..n")

# Observation i's slices as the single-observation routines take them.
.obs_slices <- function(d, i) {
  list(ytheta = matrix(d$ytheta[i, , , drop = FALSE], d$maxr, d$q),
       xpsi = matrix(d$xpsi[i, , , drop = FALSE], d$maxs, d$q),
       yphi = d$yphi[i, ], yy = d$yy[i])
}

.mirror_lower <- function(a) {
  a[upper.tri(a)] <- t(a)[upper.tri(a)]
  a
}

#' Arrays of a function-on-function regression from sampled curves
#'
#' Builds every array the regression routines take from response curves and
#' predictor curves sampled on common grids, by quadrature on those grids:
#' `ytheta`\eqn{(i,u,k) = \int y_i\theta_{ku}}, `xpsi`\eqn{(i,v,k) = \int x_{ik}\psi_{kv}}
#' (the predictor scores), `yphi`\eqn{(i,a) = \int y_i\phi_a},
#' `yy`\eqn{(i) = \int y_i^2}, and the Gram matrices `gphi`, `gphith`, `gthth`
#' of the bases. The penalties are exact: `rphi` is the roughness penalty of
#' the intercept basis, and for each coefficient surface
#' \eqn{\beta_k(t,s) = \sum B_k(u,v)\theta_{ku}(t)\psi_{kv}(s)}{beta_k(t,s)}
#' `pen1` \eqn{= G_\psi \otimes R_\theta}{= G_psi (x) R_theta} penalizes its
#' roughness in \eqn{t} and `pen2` \eqn{= R_\psi \otimes G_\theta}{= R_psi (x) G_theta}
#' in \eqn{s}, with \eqn{G} the Gram matrix and \eqn{R} the roughness penalty
#' ([basis_penalty()]) of each basis.
#'
#' @param y response curves, one per column, one row per point of `t`.
#' @param x predictor curves, one per column, one row per point of `s`; a list
#'   of such matrices for several predictors.
#' @param t,s grids of the response and the predictor curves.
#' @param intercept basis of the intercept function ([bspline()]).
#' @param response basis of the coefficient surfaces in the response
#'   direction \eqn{t} (one, or a list with one per predictor).
#' @param predictor basis in the predictor direction \eqn{s} (likewise).
#' @param wt,ws quadrature weights on `t` and `s` ([quad_weights()]).
#' @param deriv order of the derivative the roughness penalties measure.
#' @return An object of class `"kalvorn_fregdata"`: a list of the arrays under
#'   the names above, with `dims` (q x 2 block sizes), `maxr`, `maxs`, `nunk`,
#'   and the bases, grids, weights and data (for predictions and plots).
#' @export
freg_design <- function(y, x, t, s = t, intercept, response = intercept,
                        predictor = response, wt = quad_weights(t), ws = quad_weights(s),
                        deriv = 2L) {
  call <- sys.call()
  t <- .vector(t, "t", call, min_len = 2L)
  s <- .vector(s, "s", call, min_len = 2L)
  y <- .matrix(y, "y", call, nrow = length(t), min_cols = 2L,
               why_rows = "one row per point of `t`")
  n <- ncol(y)
  xs <- if (is.list(x) && !is.data.frame(x)) x else list(x)
  q <- length(xs)
  if (q < 1L) .fail("x", "a predictor matrix or a non-empty list of them", .describe(x), call)
  for (k in seq_len(q))
    xs[[k]] <- .matrix(xs[[k]], if (q == 1L) "x" else sprintf("x[[%d]]", k), call,
                       nrow = length(s), ncol = n, why_rows = "one row per point of `s`",
                       why_cols = "one column per response curve")
  intercept <- .check_basis(intercept, "intercept", call)
  bases <- function(b, arg) {
    b <- if (inherits(b, "kalvorn_bspline")) rep(list(b), q) else b
    if (!is.list(b) || length(b) != q)
      .fail(arg, sprintf("a basis or a list of %d bases, one per predictor", q), .describe(b), call)
    lapply(seq_len(q), function(k) .check_basis(b[[k]], sprintf("%s[[%d]]", arg, k), call))
  }
  response <- bases(response, "response")
  predictor <- bases(predictor, "predictor")
  covers <- function(b, grid, arg, garg) {
    if (min(grid) < b$range[1L] || max(grid) > b$range[2L])
      .fail(garg, sprintf("points inside the range [%s, %s] of `%s`", format(b$range[1L]),
                          format(b$range[2L]), arg),
            sprintf("points from %s to %s", format(min(grid)), format(max(grid))), call)
  }
  covers(intercept, t, "intercept", "t")
  for (k in seq_len(q)) {
    covers(response[[k]], t, sprintf("response[[%d]]", k), "t")
    covers(predictor[[k]], s, sprintf("predictor[[%d]]", k), "s")
  }
  wt <- .vector(wt, "wt", call, len = length(t), why = "one per point of `t`")
  ws <- .vector(ws, "ws", call, len = length(s), why = "one per point of `s`")
  if (any(wt < 0)) .fail("wt", "non-negative weights", "a negative weight", call)
  if (any(ws < 0)) .fail("ws", "non-negative weights", "a negative weight", call)
  deriv <- .count(deriv, "deriv", call, min = 0L)

  phi <- eval_basis(intercept, t)
  theta <- lapply(response, eval_basis, x = t)
  psi <- lapply(predictor, eval_basis, x = s)
  dims <- cbind(vapply(theta, ncol, 1L), vapply(psi, ncol, 1L))
  maxr <- max(dims[, 1L])
  maxs <- max(dims[, 2L])
  m <- ncol(phi)
  sw <- sqrt(wt)

  ytheta <- array(0, c(n, maxr, q))
  xpsi <- array(0, c(n, maxs, q))
  gphith <- array(0, c(m, maxr, q))
  gthth <- array(0, c(maxr, maxr, (q * (q + 1L)) %/% 2L))
  kk <- maxr * maxs
  pen1 <- array(0, c(kk, kk, q))
  pen2 <- array(0, c(kk, kk, q))
  p <- 0L
  for (k in seq_len(q)) {
    r <- dims[k, 1L]
    sk <- dims[k, 2L]
    ytheta[, seq_len(r), k] <- crossprod(y, wt * theta[[k]])
    xpsi[, seq_len(sk), k] <- crossprod(xs[[k]], ws * psi[[k]])
    gphith[, seq_len(r), k] <- crossprod(phi, wt * theta[[k]])
    g_theta <- basis_penalty(response[[k]], 0L)
    g_psi <- basis_penalty(predictor[[k]], 0L)
    r_theta <- basis_penalty(response[[k]], min(deriv, response[[k]]$order - 1L))
    r_psi <- basis_penalty(predictor[[k]], min(deriv, predictor[[k]]$order - 1L))
    K <- r * sk
    pen1[seq_len(K), seq_len(K), k] <- kronecker(g_psi, r_theta)
    pen2[seq_len(K), seq_len(K), k] <- kronecker(r_psi, g_theta)
  }
  # Pair slices in the order (1,1), (1,2), ..., (1,q), (2,2), ...: slice
  # p(k, l) holds the inner products of theta_l (rows) with theta_k.
  for (k in seq_len(q)) for (l in k:q) {
    p <- p + 1L
    gthth[seq_len(dims[l, 1L]), seq_len(dims[k, 1L]), p] <- crossprod(theta[[l]], wt * theta[[k]])
  }
  structure(list(
    ytheta = ytheta, xpsi = xpsi,
    rphi = basis_penalty(intercept, min(deriv, intercept$order - 1L)),
    pen1 = pen1, pen2 = pen2, gphi = crossprod(sw * phi), gphith = gphith, gthth = gthth,
    yphi = crossprod(y, wt * phi), yy = colSums(wt * y^2),
    dims = dims, maxr = maxr, maxs = maxs, nunk = as.integer(m + sum(dims[, 1L] * dims[, 2L])),
    intercept = intercept, response = response, predictor = predictor,
    t = t, s = s, wt = wt, ws = ws, y = y, x = xs),
    class = "kalvorn_fregdata")
}

#' @export
print.kalvorn_fregdata <- function(x, ...) {
  cat(sprintf("Functional regression data: %d observations, %d predictor%s, %d intercept functions\n",
              nrow(x$yphi), nrow(x$dims), if (nrow(x$dims) == 1L) "" else "s", ncol(x$yphi)))
  cat(sprintf("  coefficient blocks (r_k x s_k): %s; %d unknowns\n",
              paste(sprintf("%d x %d", x$dims[, 1L], x$dims[, 2L]), collapse = ", "), x$nunk))
  invisible(x)
}

# The data arguments every regression routine starts with, in order.
.freg_args <- function(d) {
  list(d$ytheta, d$xpsi, d$rphi, d$pen1, d$pen2, d$gphi, d$gphith, d$gthth, d$yphi)
}
.freg_sizes <- function(d) list(d$n, d$q, d$m, d$dims, d$maxr, d$maxs, d$nunk)

.call_freg <- function(routine, d, ...) {
  do.call(.native, c(list(routine), .freg_args(d), .freg_sizes(d), list(...)))
}

#' Normal equations of the functional regression
#'
#' `freg_system()` assembles the penalized normal equations \eqn{A x = b}:
#' \eqn{A_{\phi\phi} = n G_\phi + \lambda_\phi R_\phi}, the cross blocks
#' \eqn{\bar z_k \otimes G_{\phi\theta_k}^T}, the blocks
#' \eqn{(Z_l^T Z_k) \otimes G_{\theta_l\theta_k}}, the block penalties
#' \eqn{\lambda_{k1} P_{k1} + \lambda_{k2} P_{k2}} on the diagonal blocks and
#' the ridge on the whole diagonal. `freg_obs_system()` is observation `i`'s
#' own unpenalized share (with the ridge), and `freg_obs_residual()` the
#' residual product \eqn{\langle y_i,y_i\rangle - 2x^T b_i + x^T A_i x}{<y_i, y_i> - 2 x'b_i + x'A_i x}
#' of coefficients `coef` on observation `i`.
#'
#' @param design the regression's arrays, from [freg_design()] or a list with
#'   the same components.
#' @param lamphi weight of the intercept penalty, \eqn{\ge 0}.
#' @param lam block penalty weights: a number, a pair
#'   \eqn{(\lambda_{k1}, \lambda_{k2})} for every predictor, or a q x 2 matrix.
#' @param ridge added to every diagonal element, \eqn{\ge 0}.
#' @param i an observation, 1 to n.
#' @param coef coefficient vector of length `nunk`.
#' @return `freg_system()` and `freg_obs_system()`: a list with the symmetric
#'   matrix `amat` (the routines write its lower block triangle; the upper one
#'   is its mirror image) and `rhs`. `freg_obs_residual()`: the residual
#'   product.
#' @export
freg_system <- function(design, lamphi = 0, lam = 0, ridge = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  N <- d$nunk
  r <- do.call(.native, c(list(C_prepfr_), .freg_args(d), list(w$ridge), .freg_sizes(d),
                          list(amat = rep(0, N * N), rhs = rep(NA_real_, N), w$lamphi, w$lam)))
  list(amat = .mirror_lower(matrix(r$amat, N, N)), rhs = r$rhs)
}

#' @rdname freg_system
#' @export
freg_obs_system <- function(design, i, ridge = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call)
  i <- .obs(i, d$n, call)
  ridge <- .scalar(ridge, "ridge", call, min = 0)
  o <- .obs_slices(d, i)
  N <- d$nunk
  r <- .native(C_prepfri_, o$ytheta, o$xpsi, d$gphi, d$gphith, d$gthth, o$yphi, ridge, d$q,
               d$m, d$dims, d$maxr, d$maxs, N, amat = rep(0, N * N), rhs = rep(NA_real_, N))
  list(amat = .mirror_lower(matrix(r$amat, N, N)), rhs = r$rhs)
}

#' @rdname freg_system
#' @export
freg_obs_residual <- function(design, i, coef, ridge = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call)
  i <- .obs(i, d$n, call)
  coef <- .vector(coef, "coef", call, len = d$nunk, why = "nunk = m + sum(r_k * s_k)")
  ridge <- .scalar(ridge, "ridge", call, min = 0)
  o <- .obs_slices(d, i)
  .native(C_inprodresi_, o$ytheta, o$xpsi, d$gphi, d$gphith, d$gthth, o$yphi, ridge, d$q, d$m,
          d$dims, d$maxr, d$maxs, d$nunk, coef, o$yy, rssi = NA_real_)$rssi
}

.freg_result <- function(d, coef, flag, w, extra = list()) {
  m <- d$m
  blocks <- vector("list", d$q)
  o <- m
  for (k in seq_len(d$q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    blocks[[k]] <- matrix(coef[o + seq_len(K)], d$dims[k, 1L], d$dims[k, 2L])
    o <- o + K
  }
  structure(c(list(coef = coef, intercept = coef[seq_len(m)], B = blocks, flag = flag,
                   lamphi = w$lamphi, lam = w$lam, ridge = w$ridge, dims = d$dims),
              extra),
            class = "kalvorn_freg")
}

.keep_design <- function(design) {
  keep <- c("intercept", "response", "predictor", "t", "s", "wt", "ws", "y", "x")
  if (inherits(design, "kalvorn_fregdata")) design[keep] else NULL
}

#' Fit the functional regression
#'
#' Solves the normal equations of [freg_system()] with LAPACK's symmetric
#' indefinite solver. With `system = TRUE` the result also holds the solver's
#' factorization of the penalized matrix and the system assembled without any
#' penalty or ridge.
#'
#' @inheritParams freg_system
#' @param system whether to return the matrices as well.
#' @return An object of class `"kalvorn_freg"` with `coef` (the `nunk`
#'   unknowns), `intercept` (the first `m`), `B` (the coefficient matrices
#'   \eqn{B_k}), `flag` (1 when the system is singular; the coefficients are
#'   then `NA` and a warning is given) and the weights; with `system = TRUE`
#'   also `factor`, `rhs0` and `amat0`. [predict()][predict.kalvorn_freg]
#'   evaluates the intercept and the coefficient surfaces on grids and
#'   predicts response curves.
#' @export
freg_fit <- function(design, lamphi = 0, lam = 0, ridge = 0, system = FALSE) {
  call <- sys.call()
  d <- .freg_arrays(design, call)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  if (!is.logical(system) || length(system) != 1L || is.na(system))
    .fail("system", "TRUE or FALSE", .describe(system), call)
  N <- d$nunk
  extra <- list()
  if (system) {
    r <- .call_freg(C_kalvornwv_, d, w$lamphi, w$lam, w$ridge, coef = rep(NA_real_, N),
                    flag = NA_integer_, amat = rep(0, N * N), rhs0 = rep(NA_real_, N),
                    amat0 = rep(0, N * N))
    extra <- list(factor = matrix(r$amat, N, N), rhs0 = r$rhs0,
                  amat0 = .mirror_lower(matrix(r$amat0, N, N)))
  } else {
    r <- .call_freg(C_kalvorn_, d, w$lamphi, w$lam, w$ridge, coef = rep(NA_real_, N),
                    flag = NA_integer_)
  }
  coef <- r$coef
  if (r$flag != 0L) {
    warning("freg_fit: singular system: the symmetric solver found an exactly singular block; no coefficients (NA)",
            call. = FALSE)
    coef[] <- NA_real_
  }
  .freg_result(d, coef, r$flag, w, c(extra, list(design = .keep_design(design))))
}

#' Leave-one-out cross-validation of the functional regression
#'
#' `freg_loo()` refits without observation `i` and returns the residual
#' product of that fit on observation `i`. `freg_cv()` sums these over all
#' observations, for each value of the ridge:
#' \eqn{CV = \sum_i \langle y_i - \hat y_i^{(-i)}, y_i - \hat y_i^{(-i)}\rangle + \epsilon\|\theta^{(-i)}\|^2}{CV = sum_i ||y_i - yhat_i^(-i)||^2 + ridge ||theta^(-i)||^2}
#' (not averaged). `freg_gradient()` differentiates the criterion with
#' respect to \eqn{\lambda_\phi} and every block weight by central
#' differences, the ridge held fixed.
#'
#' @inheritParams freg_system
#' @param ridge the ridge; `freg_cv()`: a vector of values.
#' @return `freg_loo()`: the fit without observation `i`, an object of class
#'   `"kalvorn_freg"` as from [freg_fit()] (its `coef`, `flag`, ...), with the
#'   residual product `rss` of that fit on observation `i` (the coefficients
#'   are kept even when `flag` is 1). `freg_cv()`: an object of class `"kalvorn_cv"`
#'   with `values` (the ridge values), `cv` and `flags` (observation x ridge
#'   value: 1 where the fit without that observation was singular, with a
#'   warning). `freg_gradient()`: a named vector, \eqn{\lambda_\phi} first,
#'   then `lam` in column-major order.
#' @export
freg_loo <- function(design, i, lamphi = 0, lam = 0, ridge = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  i <- .obs(i, d$n, call)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  r <- .native(C_kalvorni_, d$ytheta, d$xpsi, i, d$rphi, d$pen1, d$pen2, d$gphi, d$gphith,
               d$gthth, d$yphi, d$n, d$q, d$m, d$dims, d$maxr, d$maxs, d$nunk, w$lamphi, w$lam,
               w$ridge, d$yy[i], coef = rep(NA_real_, d$nunk), rssi = NA_real_,
               flag = NA_integer_)
  if (r$flag != 0L)
    warning(sprintf("freg_loo: singular system: the fit without observation %d is singular", i),
            call. = FALSE)
  .freg_result(d, r$coef, r$flag, w, list(design = .keep_design(design), rss = r$rssi,
                                          left_out = i))
}

#' @rdname freg_loo
#' @export
freg_cv <- function(design, ridge, lamphi = 0, lam = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  ridge <- .vector(ridge, "ridge", call, min_len = 1L)
  if (any(ridge < 0)) .fail("ridge", "values >= 0", "a negative value", call)
  w <- .weights(lamphi, lam, 0, d$q, call)
  runs <- .chunked(length(ridge), function(idx) {
    lapply(idx, function(j) {
      .call_freg(C_kalvorncv_, d, w$lamphi, w$lam, ridge[j], d$yy, cv = NA_real_,
                 flags = rep(NA_integer_, d$n))[c("cv", "flags")]
    })
  }, label = "freg_cv: ridge grid")
  values <- unlist(runs, recursive = FALSE)
  cv <- vapply(values, `[[`, 0, "cv")
  flags <- matrix(unlist(lapply(values, `[[`, "flags")), d$n, length(ridge))
  if (any(flags != 0L)) {
    bad <- which(colSums(flags != 0L) > 0L)
    warning(sprintf("freg_cv: singular system: a leave-one-out fit is singular at ridge = %s (observations %s); its residual still enters the criterion",
                    paste(format(ridge[bad]), collapse = ", "),
                    paste(which(rowSums(flags != 0L) > 0L), collapse = ", ")), call. = FALSE)
  }
  .cv_result("ridge", ridge, cv, "functional regression", flags = flags)
}

#' @rdname freg_loo
#' @export
freg_gradient <- function(design, lamphi = 0, lam = 0, ridge = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  ng <- 1L + 2L * d$q
  r <- .call_freg(C_dkalvorncv_, d, w$lamphi, w$lam, w$ridge, d$yy, grad = rep(NA_real_, ng))
  names(r$grad) <- c("lamphi", if (d$q) sprintf("lam[%d,%d]", rep(seq_len(d$q), 2L),
                                                 rep(1:2, each = d$q)))
  r$grad
}

#' Choose the ridge of the functional regression
#'
#' Minimizes the criterion of [freg_cv()] over the ridge in `[lower, upper]`
#' by Brent's method (the only search the regression has), the penalty
#' weights held fixed, and by default fits at the chosen ridge.
#'
#' @inheritParams freg_system
#' @inheritParams smooth_search
#' @param lower,upper interval for the ridge, `0 <= lower < upper`.
#' @param fit whether to fit at the chosen ridge.
#' @return An object of class `"kalvorn_search"` with the chosen `ridge`, the
#'   criterion `cv` there, `converged`, the `interval` as the search left it
#'   and, with `fit = TRUE`, the `fit` ([freg_fit()]). A search that stops at
#'   its iteration limit and a singular final system warn.
#' @export
freg_search <- function(design, lower, upper, lamphi = 0, lam = 0, maxit = 50L, tol = 1e-4,
                        fit = TRUE) {
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  iv <- .interval(lower, upper, call)
  if (iv[1L] < 0) .fail("lower", "a number >= 0", format(iv[1L]), call)
  w <- .weights(lamphi, lam, 0, d$q, call)
  maxit <- .maxit(maxit, "maxit", call)
  tol <- .tol(tol, call)
  if (!is.logical(fit) || length(fit) != 1L || is.na(fit))
    .fail("fit", "TRUE or FALSE", .describe(fit), call)
  N <- d$nunk
  common <- list(w$lamphi, w$lam, d$yy, maxit, tol, lower = iv[1L], upper = iv[2L],
                 ridgeopt = NA_real_, notconv = NA_integer_)
  if (fit) {
    r <- do.call(.call_freg, c(list(C_kalvornopt_, d), common,
                               list(coef = rep(NA_real_, N), flag = NA_integer_)))
  } else {
    r <- do.call(.call_freg, c(list(C_optalpha_, d), common))
  }
  .search_warning("freg_search", "brent", r$notconv, maxit)
  cvopt <- .call_freg(C_kalvorncv_, d, w$lamphi, w$lam, r$ridgeopt, d$yy, cv = NA_real_,
                      flags = rep(NA_integer_, d$n))$cv
  result <- NULL
  if (fit) {
    coef <- r$coef
    if (r$flag != 0L) {
      warning(sprintf("freg_search: singular system at the chosen ridge %s: no coefficients (NA)",
                      format(r$ridgeopt)), call. = FALSE)
      coef[] <- NA_real_
    }
    w$ridge <- r$ridgeopt
    result <- .freg_result(d, coef, r$flag, w, list(design = .keep_design(design)))
  }
  structure(list(parameter = "ridge", ridge = r$ridgeopt, cv = cvopt, niter = NULL,
                 converged = r$notconv == 0L, interval = c(lower = r$lower, upper = r$upper),
                 method = "brent", fit = result, family = "functional regression"),
            class = "kalvorn_search")
}

#' Evaluate a functional regression fit
#'
#' @param object a fit of class `"kalvorn_freg"` made from a
#'   [freg_design()] (which carries the bases).
#' @param t,s grids for the intercept and the coefficient surfaces
#'   (default: the design's grids).
#' @param newx predictor curves on the design's grid `s` (a matrix, or a list
#'   with one per predictor): the response curves predicted for them are
#'   returned instead.
#' @param ... unused.
#' @return Without `newx`, a list with `t`, `s`, the `intercept` function at
#'   `t` and `surfaces`, one `length(t)` by `length(s)` matrix
#'   \eqn{\beta_k(t, s)} per predictor. With `newx`, a matrix of predicted
#'   response curves, one row per point of `t` and one column per curve.
#' @export
predict.kalvorn_freg <- function(object, t = NULL, s = NULL, newx = NULL, ...) {
  call <- sys.call()
  des <- object$design
  if (is.null(des))
    .fail("object", "a fit made from freg_design() (which keeps the bases)", "a fit without them", call)
  t <- if (is.null(t)) des$t else .vector(t, "t", call, min_len = 1L)
  phi <- eval_basis(des$intercept, t)
  theta <- lapply(des$response, eval_basis, x = t)
  q <- length(theta)
  if (is.null(newx)) {
    s <- if (is.null(s)) des$s else .vector(s, "s", call, min_len = 1L)
    psi <- lapply(des$predictor, eval_basis, x = s)
    surfaces <- lapply(seq_len(q), function(k) theta[[k]] %*% object$B[[k]] %*% t(psi[[k]]))
    return(list(t = t, s = s, intercept = drop(phi %*% object$intercept), surfaces = surfaces))
  }
  xs <- if (is.list(newx) && !is.data.frame(newx)) newx else list(newx)
  if (length(xs) != q)
    .fail("newx", sprintf("%d predictor matrices", q), .describe(newx), call)
  psi <- lapply(des$predictor, eval_basis, x = des$s)
  pred <- NULL
  for (k in seq_len(q)) {
    xk <- .matrix(xs[[k]], "newx", call, nrow = length(des$s), vector_ok = TRUE,
                  why_rows = "one row per point of the design's grid `s`")
    z <- crossprod(xk, des$ws * psi[[k]])
    part <- theta[[k]] %*% object$B[[k]] %*% t(z)
    pred <- if (is.null(pred)) part else pred + part
  }
  drop(phi %*% object$intercept) + pred
}

#' @export
fitted.kalvorn_freg <- function(object, ...) {
  if (is.null(object$design)) return(NULL)
  predict(object, newx = object$design$x)
}

#' @export
coef.kalvorn_freg <- function(object, ...) object$coef

#' @export
print.kalvorn_freg <- function(x, ...) {
  cat(sprintf("Functional linear regression: %d intercept coefficients, %d coefficient surface%s (%s)\n",
              length(x$intercept), length(x$B), if (length(x$B) == 1L) "" else "s",
              paste(vapply(x$B, function(b) sprintf("%d x %d", nrow(b), ncol(b)), ""),
                    collapse = ", ")))
  cat(sprintf("  lamphi = %s, ridge = %s, lam (lambda_k1, lambda_k2) = %s\n", format(x$lamphi),
              format(x$ridge),
              paste(sprintf("(%s, %s)", format(x$lam[, 1L]), format(x$lam[, 2L])), collapse = ", ")))
  if (x$flag != 0L) cat("  SINGULAR system: no coefficients\n")
  invisible(x)
}
