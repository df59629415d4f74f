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
  dims <- matrix(.extents(dims, arg("dims"), call), ncol = 2L)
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
  .size(c(maxr, maxs, maxr, maxs, q), arg(c("maxr", "maxs")), call,
        "pen1 ((maxr maxs) x (maxr maxs) x q)")
  nunk <- m + sum(dims[, 1L] * dims[, 2L])
  if (!is.null(design$nunk)) {
    given <- .count(design$nunk, arg("nunk"), call, min = 1L)
    if (given != nunk)
      .fail(arg("nunk"), sprintf("m + sum(r_k * s_k) = %d", nunk), format(given), call)
  }
  .size(c(nunk, nunk), "design", call, "the system matrix (nunk x nunk)")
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
#' @examples
#' # Late growth (days 12-21) on early growth (days 0-10) of ChickWeight's
#' # chicks on diet 3, both centred at their mean curves.
#' cw <- ChickWeight[ChickWeight$Diet == 3, ]
#' w <- tapply(cw$weight, list(cw$Time, cw$Chick), identity)
#' w <- w[, colSums(is.na(w)) == 0]
#' days <- as.numeric(rownames(w))
#' early <- w[days <= 10, ] - rowMeans(w[days <= 10, ])
#' late <- w[days >= 12, ] - rowMeans(w[days >= 12, ])
#' d <- freg_design(late, early, t = days[days >= 12], s = days[days <= 10],
#'                  intercept = bspline(c(12, 21), order = 1),
#'                  response = bspline(c(12, 15, 18, 21)),
#'                  predictor = bspline(seq(0, 10, by = 2.5)))
#' d
#' @export
freg_design <- function(y, x, t, s = t, intercept, response = intercept,
                        predictor = response, wt = quad_weights(t), ws = quad_weights(s),
                        deriv = 2L) {
  call <- sys.call()
  t <- .increasing(.vector(t, "t", call, min_len = 2L), "t", call)
  s <- .increasing(.vector(s, "s", call, min_len = 2L), "s", call)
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
  blocks <- c(max(vapply(response, `[[`, 1L, "nbasis")), max(vapply(predictor, `[[`, 1L, "nbasis")))
  .size(c(blocks, blocks, q), c("response", "predictor"), call,
        "the penalty arrays ((maxr maxs) x (maxr maxs) x q)")

  phi <- eval_basis(intercept, t)
  theta <- lapply(response, eval_basis, x = t)
  psi <- lapply(predictor, eval_basis, x = s)
  dims <- cbind(vapply(theta, ncol, 1L), vapply(psi, ncol, 1L))
  maxr <- max(dims[, 1L])
  maxs <- max(dims[, 2L])
  m <- ncol(phi)
  sw <- sqrt(wt)
  # The inner products the library reads, with the BLAS as its calls have it.
  crossprod <- function(x, y = NULL) .blas_fixed(base::crossprod(x, y))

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
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' sys <- freg_system(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)
#' coef <- solve(sys$amat, sys$rhs)
#' max(abs(coef - freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)$coef))
#' # Observation 1's own share of the system, and its residual product.
#' dim(freg_obs_system(d, 1)$amat)
#' freg_obs_residual(d, 1, coef)
#' @export
freg_system <- function(design, lamphi = 0, lam = 0, ridge = 0) {
  call <- sys.call()
  d <- .freg_arrays(design, call)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  sys <- .freg_normal(d, w$lamphi, w$lam, w$ridge)
  .nonfinite_warning("freg_system", "the system", c(sys$amat, sys$rhs), .design_inputs(d, w))
  sys
}

# The assembled normal equations, both triangles.
.freg_normal <- function(d, lamphi, lam, ridge) {
  N <- d$nunk
  r <- do.call(.native, c(list(C_prepfr_), .freg_args(d), list(ridge), .freg_sizes(d),
                          list(amat = rep(0, N * N), rhs = rep(NA_real_, N), lamphi, lam)))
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
  .nonfinite_warning("freg_obs_system", "the system", c(r$amat, r$rhs),
                     .design_inputs(d, list(ridge = ridge)))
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
  rssi <- .native(C_inprodresi_, o$ytheta, o$xpsi, d$gphi, d$gphith, d$gthth, o$yphi, ridge, d$q,
                  d$m, d$dims, d$maxr, d$maxs, d$nunk, coef, o$yy, rssi = NA_real_)$rssi
  .nonfinite_warning("freg_obs_residual", "the residual product", rssi,
                     .design_inputs(d, list(coef = coef, ridge = ridge)))
  rssi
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

# Below this reciprocal condition number (LAPACK's 1-norm estimate) the
# system is numerically rank-deficient: a relative perturbation of one unit
# in the last place can then change some coefficient by more than its size.
.rank_rcond <- function(N) N * .Machine$double.eps

# Conditioning and degrees of freedom of a fit: the reciprocal condition
# estimate of the penalized system A, and the trace of the hat operator,
# tr(A^-1 A0) with A0 the system without penalties or ridge (the fitted
# curves are X A^-1 X'W y, so their trace is tr(A^-1 X'W X)). Both cost one
# assembly and one factorization of an N x N matrix beside the fit's own.
.freg_conditioning <- function(d, w, fun) {
  A <- .freg_normal(d, w$lamphi, w$lam, w$ridge)$amat
  A0 <- .freg_normal(d, 0, 0 * w$lam, 0)$amat
  rc <- tryCatch(rcond(A), error = function(e) 0)
  deficient <- !is.finite(rc) || rc < .rank_rcond(d$nunk)
  df <- NA_real_
  if (!deficient) df <- tryCatch(.blas_fixed(sum(diag(solve(A, A0)))), error = function(e) NA_real_)
  if (deficient) {
    zero <- c(if (w$lamphi == 0) "`lamphi`",
              if (d$q && any(w$lam[, 1L] == 0)) "`lam` (lambda_k1)",
              if (d$q && any(w$lam[, 2L] == 0)) "`lam` (lambda_k2)")
    ridge <- 1e-8 * max(abs(diag(A)))
    warning(sprintf("%s: the system is numerically rank-deficient (reciprocal condition %s, %d unknowns): the data do not determine the coefficients; a ridge of at least about %s (1e-8 of the largest diagonal element; freg_search() chooses one)%s would make it determined",
                    fun, format(rc, digits = 3), d$nunk, format(ridge, digits = 3),
                    if (length(zero)) sprintf(", or positive penalty weights %s (now 0)",
                                              paste(unique(zero), collapse = ", ")) else ""),
            call. = FALSE)
  }
  list(df = df, rcond = rc, rank_deficient = deficient)
}

# The fit and what the user needs to trust it.
# `solved`, when given, is the solve at these weights already made (by
# kalvornopt_): its coef and flag.
.freg_fit <- function(d, w, design, fun, system = FALSE, solved = NULL) {
  N <- d$nunk
  extra <- list()
  if (!is.null(solved)) {
    r <- solved
  } else if (system) {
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
  cond <- list(df = NA_real_, rcond = 0, rank_deficient = TRUE)
  if (r$flag != 0L) {
    warning(sprintf("%s: singular system: the symmetric solver found an exactly singular block; no coefficients (NA)", fun),
            call. = FALSE)
    coef[] <- NA_real_
  } else {
    cond <- .freg_conditioning(d, w, fun)
  }
  .nonfinite_warning(fun, "the coefficients", coef, .design_inputs(d, w), skip = r$flag != 0L)
  .freg_result(d, coef, r$flag, w, c(extra, cond, list(design = .keep_design(design))))
}

#' Fit the functional regression
#'
#' Solves the normal equations of [freg_system()] with LAPACK's symmetric
#' indefinite solver. With `system = TRUE` the result also holds the solver's
#' factorization of the penalized matrix and the system assembled without any
#' penalty or ridge.
#'
#' Every fit also checks that the data determine it: the reciprocal
#' condition number of the penalized system is estimated (LAPACK's 1-norm
#' estimate, [rcond()]), and below `nunk` times the machine epsilon the fit
#' warns that the system is numerically rank-deficient, saying which ridge or
#' which penalty weights would make it determined. The degrees of freedom are
#' the trace of the hat operator, \eqn{tr(A^{-1}A_0)}{tr(A^-1 A0)} with
#' \eqn{A} the penalized system and \eqn{A_0} the one without penalties or
#' ridge; they cost one more assembly and factorization, and are `NA` for a
#' rank-deficient system, where they mean nothing.
#'
#' @inheritParams freg_system
#' @param system whether to return the matrices as well.
#' @return An object of class `"kalvorn_freg"` with `coef` (the `nunk`
#'   unknowns), `intercept` (the first `m`), `B` (the coefficient matrices
#'   \eqn{B_k}), `flag` (1 when the system is singular; the coefficients are
#'   then `NA` and a warning is given), the weights, `df`, `rcond` and
#'   `rank_deficient`; with `system = TRUE` also `factor`, `rhs0` and
#'   `amat0`. [predict()][predict.kalvorn_freg] evaluates the intercept and
#'   the coefficient surfaces on grids and predicts response curves;
#'   `fitted()`, `residuals()`, `plot()` and `summary()` work on the response
#'   grid of a fit made from [freg_design()].
#' @seealso [freg_design()], [freg_search()] (the ridge), [freg_select()]
#'   (the penalty weights), [freg_cv()], [predict.kalvorn_freg()].
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' fit <- freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)
#' fit
#' @export
freg_fit <- function(design, lamphi = 0, lam = 0, ridge = 0, system = FALSE) {
  call <- sys.call()
  d <- .freg_arrays(design, call)
  w <- .weights(lamphi, lam, ridge, d$q, call)
  system <- .flag(system, "system", call)
  .freg_fit(d, w, design, "freg_fit", system)
}

# The criterion at a run of weight settings (each a list of lamphi, lam and
# ridge): one kalvorncv_ call per setting.
.freg_cv_run <- function(d, settings) {
  function(idx) {
    lapply(settings[idx], function(w) {
      r <- .call_freg(C_kalvorncv_, d, w$lamphi, w$lam, w$ridge, d$yy, cv = NA_real_,
                      flags = rep(NA_integer_, d$n))
      list(cv = r$cv, flags = r$flags)
    })
  }
}

# The criterion at every setting, and the singular left-out fits (observation
# x setting).
.freg_criterion <- function(d, settings) {
  runs <- unlist(.chunked(length(settings), .freg_cv_run(d, settings),
                          label = "criterion of the functional regression"),
                 recursive = FALSE)
  list(cv = vapply(runs, `[[`, 0, "cv", USE.NAMES = FALSE),
       flags = matrix(unlist(lapply(runs, `[[`, "flags"), use.names = FALSE), d$n,
                      length(settings)))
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
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' freg_loo(d, 1, lam = 1e-3, ridge = 1e-4)$rss   # chick 1 predicted without it
#' freg_cv(d, ridge = c(1e-4, 1e-2, 1), lam = 1e-3)
#' freg_gradient(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4)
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
  .nonfinite_warning("freg_loo", "the left-out fit", c(r$coef, r$rssi), .design_inputs(d, w),
                     skip = r$flag != 0L)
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
  .size(c(d$n, length(ridge)), c("design", "ridge"), call, "the flags (observations x ridge values)")
  r <- .freg_criterion(d, lapply(ridge, function(e) list(lamphi = w$lamphi, lam = w$lam, ridge = e)))
  cv <- r$cv
  flags <- r$flags
  .nonfinite_warning("freg_cv", "the criterion", cv, .design_inputs(d, c(w[1:2], list(ridge = ridge))),
                     at = list(ridge = ridge), skip = colSums(flags != 0L) > 0L)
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
  .nonfinite_warning("freg_gradient", "the gradient", r$grad, .design_inputs(d, w),
                     "a singular leave-one-out system")
  names(r$grad) <- c("lamphi", if (d$q) sprintf("lam[%d,%d]", rep(seq_len(d$q), 2L),
                                                 rep(1:2, each = d$q)))
  r$grad
}

# The default range of the ridge: with e the eigenvalues of the penalized
# system without ridge, a ridge shrinks the direction of eigenvalue e_j by
# e_j / (e_j + ridge). The range runs from a ridge that keeps even the
# weakest determined direction at 1 / (1 + 0.01) of its size (but no lower
# than 1e-10 of the largest eigenvalue, the rounding level of the solve) to
# one that shrinks the strongest 101-fold (coefficients close to 0).
.ridge_range <- function(d, w) {
  A <- .freg_normal(d, w$lamphi, w$lam, 0)$amat
  .finite_product(A, .design_inputs(d, w), NULL, "the system without ridge")
  e <- .blas_fixed(eigen(A, symmetric = TRUE, only.values = TRUE)$values)
  top <- max(e)
  if (!is.finite(top) || !(top > 0)) return(NULL)
  c(max(.shrink_rough * min(e[e > 0]), 1e-10 * top), .shrink_smooth * top)
}

#' Choose the ridge of the functional regression
#'
#' Minimizes the criterion of [freg_cv()] over the ridge by Brent's method,
#' the penalty weights held fixed, and by default fits at the chosen ridge.
#'
#' Called with the design alone, the search evaluates the criterion at
#' ridge 0 and on powers of 10 four to a decade, then refines the best
#' candidate by Brent's method between its grid neighbours. The grid spans
#' the ridges that matter for this system: with \eqn{e_j} the eigenvalues of
#' the penalized system without ridge (a ridge shrinks direction \eqn{j} by
#' \eqn{e_j/(e_j + ridge)}), from \eqn{0.01 \min e_j}{0.01 min e_j} (but at
#' least \eqn{10^{-10} \max e_j}{1e-10 max e_j}) to
#' \eqn{100 \max e_j}{100 max e_j}. With `lower` and `upper` the library's
#' search runs on that interval, followed by a check grid; the outcomes are
#' reported as for [smooth_search()] ("no ridge preferred" when the criterion
#' is smallest at 0).
#'
#' @inheritParams freg_system
#' @inheritParams smooth_search
#' @param lower,upper interval for the ridge, `0 <= lower < upper` (`upper`
#'   alone searches from 0); by default the grid search.
#' @param grid candidate ridges instead of the default grid.
#' @param fit whether to fit at the chosen ridge.
#' @return An object of class `"kalvorn_search"` with the chosen `ridge`, the
#'   criterion `cv` there, `converged`, the `interval` as the search left it,
#'   the `grid`, `bracket`, `minima` and `notes` as for [smooth_search()] and,
#'   with `fit = TRUE`, the `fit` ([freg_fit()]) and its `df`. A singular or
#'   rank-deficient final system warns.
#' @seealso [freg_cv()], [freg_fit()], [freg_select()] for the penalty
#'   weights, [smooth_search()], [plot.kalvorn_search()].
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' freg_search(d, lamphi = 1e-4, lam = 1e-4)
#' @export
freg_search <- function(design, lower = NULL, upper = NULL, lamphi = 0, lam = 0, maxit = 50L,
                        tol = 1e-4, fit = TRUE, grid = NULL) {
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  mode <- .search_mode(grid, lower, upper, call)
  w <- .weights(lamphi, lam, 0, d$q, call)
  maxit <- .maxit(maxit, "maxit", call)
  tol <- .tol(tol, call)
  fit <- .flag(fit, "fit", call)
  range <- .ridge_range(d, w)
  if (is.null(mode$grid) && is.null(mode$interval)) {
    if (is.null(range))
      .fail("design", "a regression whose system is not zero (the ridge range comes from its eigenvalues)",
            "a system without positive eigenvalues", call)
    mode$grid <- .default_grid(range)
  }
  setting <- function(e) list(lamphi = w$lamphi, lam = w$lam, ridge = e)
  crit <- function(values) list(cv = .freg_criterion(d, lapply(values, setting))$cv)
  # With a fit wanted, the refinement is kalvornopt_, which fits at the ridge
  # it found; that fit is kept for the case the ridge is chosen.
  solved <- NULL
  refine <- function(lower, upper) {
    common <- list(w$lamphi, w$lam, d$yy, maxit, tol, lower = lower, upper = upper,
                   ridgeopt = NA_real_, notconv = NA_integer_)
    if (fit) {
      r <- do.call(.call_freg, c(list(C_kalvornopt_, d), common,
                                 list(coef = rep(NA_real_, d$nunk), flag = NA_integer_)))
      solved <<- r[c("ridgeopt", "coef", "flag")]
    } else {
      r <- do.call(.call_freg, c(list(C_optalpha_, d), common))
    }
    cv <- .call_freg(C_kalvorncv_, d, w$lamphi, w$lam, r$ridgeopt, d$yy, cv = NA_real_,
                     flags = rep(NA_integer_, d$n))$cv
    list(value = r$ridgeopt, cv = cv, notconv = r$notconv, niter = NULL,
         interval = c(lower = r$lower, upper = r$upper))
  }
  words <- .search_words("freg_search", "ridge", "no ridge")
  s <- if (!is.null(mode$interval)) {
    .interval_search(mode$interval, crit, refine, range, tol, "brent", maxit, words)
  } else {
    .grid_search(mode$grid, crit, refine, NULL, tol, "brent", maxit, words)
  }
  .nonfinite_warning("freg_search", "the criterion at the chosen ridge", s$cv, .design_inputs(d, w))
  s$niter <- NULL
  result <- NULL
  if (fit) {
    w$ridge <- s$value
    if (!is.null(solved) && !identical(solved$ridgeopt, s$value)) solved <- NULL
    result <- .freg_fit(d, w, design, "freg_search", solved = solved)
  }
  .search_result(s, "ridge", "brent", result, "functional regression")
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
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' fit <- freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)
#' surf <- predict(fit, t = seq(0, 1, by = 0.25), s = seq(0, 1, by = 0.25))
#' round(surf$surfaces[[1]], 3)
#' predict(fit, newx = x[, 1:2])[1:3, ]   # response curves for two predictors
#' @export
predict.kalvorn_freg <- function(object, t = NULL, s = NULL, newx = NULL, ...) {
  call <- sys.call()
  des <- object$design
  if (is.null(des))
    .fail("object", "a fit made from freg_design() (which keeps the bases)", "a fit without them", call)
  t <- if (is.null(t)) des$t else .points_in(t, des$intercept, "t", call)
  for (b in des$response) t <- .points_in(t, b, "t", call)
  phi <- eval_basis(des$intercept, t)
  theta <- lapply(des$response, eval_basis, x = t)
  q <- length(theta)
  if (is.null(newx)) {
    s <- if (is.null(s)) des$s else .vector(s, "s", call, min_len = 1L)
    for (b in des$predictor) s <- .points_in(s, b, "s", call)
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
                  why_rows = "one row per point of the design's grid `s`",
                  ncol = if (k > 1L) ncol(pred), why_cols = "one column per curve, as for the first predictor")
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


# A gradient in the log weights below this fraction of the criterion is at
# the level of the central differences' rounding (steps of 6.1e-6 relative).
.flat_gradient <- 1e-6
# The weight selection's choices, all stated on its help page: the common
# factors of the first grid around the balance of penalty and data; each
# weight searched within its start divided or multiplied by this; the ridge
# started at, and bounded by, these multiples of the largest diagonal
# element of the unpenalized system; the step of the ridge's central
# difference in its logarithm.
.select_factors <- 10^seq(-6, 2)
.select_width <- 1e6
.ridge_start <- 1e-8
.ridge_bounds <- c(1e-12, 10)
.ridge_log_step <- 1e-4

# The weights a selection varies, on the log scale: lamphi, then lam in its
# column-major order, then (optionally) the ridge. A weight whose penalty
# matrix is zero changes nothing and is left out.
.weight_vector <- function(lamphi, lam, ridge) c(lamphi, as.vector(lam), ridge)

.weight_setting <- function(v, q) {
  list(lamphi = v[1L], lam = matrix(v[1L + seq_len(2L * q)], q, 2L), ridge = v[2L + 2L * q])
}

# Scales at which each penalty weighs as much as the data: the trace of the
# data's block of the system over the trace of the penalty.
.penalty_scales <- function(d) {
  A0 <- .freg_normal(d, 0, matrix(0, d$q, 2L), 0)$amat
  .finite_product(A0, .design_inputs(d), NULL, "the unpenalized system")
  tr <- function(M) sum(diag(as.matrix(M)))
  out <- c(lamphi = if (tr(d$rphi) > 0) tr(A0[seq_len(d$m), seq_len(d$m)]) / tr(d$rphi) else 0)
  o <- d$m
  k1 <- k2 <- numeric(d$q)
  for (k in seq_len(d$q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    data_tr <- tr(A0[o + seq_len(K), o + seq_len(K)])
    p1 <- tr(d$pen1[seq_len(K), seq_len(K), k])
    p2 <- tr(d$pen2[seq_len(K), seq_len(K), k])
    k1[k] <- if (p1 > 0) data_tr / p1 else 0
    k2[k] <- if (p2 > 0) data_tr / p2 else 0
    o <- o + K
  }
  list(weights = c(out, k1, k2), top = max(abs(diag(A0))))
}

# The pure leave-one-out prediction error at a setting: each left-out fit's
# residual product on its own observation at ridge 0 (the criterion adds
# ridge * ||theta||^2 to each). Two calls per observation, for a run of
# observations.
.freg_pure_run <- function(d, w) {
  function(idx) {
    vapply(idx, function(i) {
      fit <- .native(C_kalvorni_, d$ytheta, d$xpsi, i, d$rphi, d$pen1, d$pen2, d$gphi,
                     d$gphith, d$gthth, d$yphi, d$n, d$q, d$m, d$dims, d$maxr, d$maxs,
                     d$nunk, w$lamphi, w$lam, w$ridge, d$yy[i], coef = rep(NA_real_, d$nunk),
                     rssi = NA_real_, flag = NA_integer_)
      o <- .obs_slices(d, i)
      .native(C_inprodresi_, o$ytheta, o$xpsi, d$gphi, d$gphith, d$gthth, o$yphi, 0, d$q,
              d$m, d$dims, d$maxr, d$maxs, d$nunk, fit$coef, o$yy, rssi = NA_real_)$rssi
    }, 0)
  }
}

.freg_pure_error <- function(d, w) {
  sum(unlist(.chunked(d$n, .freg_pure_run(d, w),
                      label = "leave-one-out prediction errors of the functional regression"),
             use.names = FALSE))
}

#' Choose the penalty weights of the functional regression
#'
#' Chooses the intercept's penalty weight `lamphi` and the block weights
#' `lam` (and, with `select_ridge = TRUE`, the ridge) by minimizing the
#' leave-one-out criterion of [freg_cv()] over their logarithms with
#' [stats::optim()] (method `"L-BFGS-B"`), using the criterion's derivatives
#' from [freg_gradient()] (by the chain rule, \eqn{\partial CV/\partial\log\lambda = \lambda\,\partial CV/\partial\lambda}{dCV/dlog(lambda) = lambda dCV/dlambda});
#' the library does not differentiate in the ridge, so its derivative is a
#' central difference in the log ridge (relative step 1e-4).
#'
#' The minimized criterion is the library's, which adds to each left-out
#' residual product the ridge's share \eqn{ridge\cdot\|\theta^{(-i)}\|^2}{ridge ||theta^(-i)||^2}:
#' it is the quantity the library differentiates, and it equals the pure
#' prediction error at ridge 0. Beside it the result reports that pure
#' leave-one-out prediction error, the sum of each left-out fit's residual
#' product at ridge 0, which is the one to compare between settings with
#' different ridges.
#'
#' Start: each weight at the value where its penalty weighs as much as the
#' data (the trace of the data's block of the system over the trace of the
#' penalty), times the best of the common factors \eqn{10^{-6}, \dots, 10^2}
#' on a first grid; or the weights given. Bounds: the start times
#' \eqn{10^{\pm 6}}{10^(+-6)} for each weight; for the ridge,
#' \eqn{10^{-12}} to 10 times the largest diagonal element of the
#' unpenalized system; a result at a bound warns unless the criterion no
#' longer changes with that weight (its derivative at the rounding level of
#' the differences, as when a weight only shrinks an intercept that the
#' centred data make 0 anyway). A weight given as 0, or whose penalty matrix
#' is zero, is held at 0.
#'
#' @inheritParams freg_system
#' @param lamphi,lam starting weights (`NULL`: the automatic start above).
#' @param ridge the ridge, held fixed unless `select_ridge` (then its start;
#'   0 starts at \eqn{10^{-8}} times the largest diagonal element).
#' @param select_ridge whether to choose the ridge as well.
#' @param maxit iteration limit of [stats::optim()].
#' @param factr,pgtol convergence controls of L-BFGS-B (see [stats::optim()]).
#' @param fit whether to fit at the chosen weights.
#' @return An object of class `"kalvorn_fregselect"` (also a
#'   `"kalvorn_search"`, so `coef()`, `fitted()`, `residuals()` and
#'   `predict()` apply to its fit) with the chosen `lamphi`, `lam`, `ridge`,
#'   the criterion `cv` there and `cv_start` at the start, the pure
#'   leave-one-out prediction error `loo_error`, `converged` and the
#'   optimizer's `message`, the `path` (a data frame: every criterion
#'   evaluation, with the weights), and the `fit` ([freg_fit()]). `plot()`
#'   draws the criterion along the path.
#' @seealso [freg_search()] for the ridge alone, [freg_cv()],
#'   [freg_gradient()], [freg_fit()].
#' @examples
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' sel <- freg_select(d)
#' sel
#' @export
freg_select <- function(design, lamphi = NULL, lam = NULL, ridge = 0, select_ridge = FALSE,
                        maxit = 100L, factr = 1e7, pgtol = 0, fit = TRUE) {
  call <- sys.call()
  d <- .freg_arrays(design, call, min_n = 2L)
  ridge <- .scalar(ridge, "ridge", call, min = 0)
  select_ridge <- .flag(select_ridge, "select_ridge", call)
  maxit <- .maxit(maxit, "maxit", call)
  factr <- .scalar(factr, "factr", call, min = 0)
  pgtol <- .scalar(pgtol, "pgtol", call, min = 0)
  fit <- .flag(fit, "fit", call)
  given_phi <- if (is.null(lamphi)) NULL else .scalar(lamphi, "lamphi", call, min = 0)
  given_lam <- if (is.null(lam)) NULL else .lam(lam, d$q, call)
  q <- d$q
  sc <- .penalty_scales(d)
  base <- unname(sc$weights)
  if (!is.null(given_phi)) base[1L] <- given_phi
  if (!is.null(given_lam)) base[1L + seq_len(2L * q)] <- as.vector(given_lam)
  keep <- base > 0 & sc$weights > 0
  base[!keep] <- 0
  active <- c(keep, select_ridge)
  ridge_start <- if (ridge > 0) ridge else .ridge_start * sc$top
  if (!any(active))
    .fail("design", "a regression with a penalty to weigh (a non-zero penalty matrix with a weight to choose)",
          "none", call)
  path <- list()
  evaluate <- function(v) {
    w <- .weight_setting(v, q)
    cv <- .call_freg(C_kalvorncv_, d, w$lamphi, w$lam, w$ridge, d$yy, cv = NA_real_,
                     flags = rep(NA_integer_, d$n))$cv
    path[[length(path) + 1L]] <<- c(v, cv = cv)
    cv
  }
  full <- .weight_vector(base[1L], base[1L + seq_len(2L * q)],
                         if (select_ridge) ridge_start else ridge)
  # A first grid of common factors when no start was given.
  if (is.null(given_phi) && is.null(given_lam)) {
    at <- seq_len(1L + 2L * q)
    scaled <- lapply(.select_factors, function(f) replace(full, at, full[at] * f))
    first <- .freg_criterion(d, lapply(scaled, .weight_setting, q = q))$cv
    path <- c(path, Map(function(v, cv) c(v, cv = cv), scaled, first))
    if (any(is.finite(first))) full <- scaled[[which.min(replace(first, !is.finite(first), Inf))]]
  }
  start <- full
  cv_start <- evaluate(start)
  to_full <- function(u) {
    v <- start
    v[active] <- exp(u)
    v
  }
  fn <- function(u) {
    cv <- evaluate(to_full(u))
    if (is.finite(cv)) cv else .Machine$double.xmax
  }
  gr <- function(u) {
    v <- to_full(u)
    w <- .weight_setting(v, q)
    g <- .call_freg(C_dkalvorncv_, d, w$lamphi, w$lam, w$ridge, d$yy,
                    grad = rep(NA_real_, 1L + 2L * q))$grad
    g <- c(g * v[seq_len(1L + 2L * q)], 0)
    if (select_ridge) {
      h <- .ridge_log_step
      up <- w
      up$ridge <- w$ridge * exp(h)
      dn <- w
      dn$ridge <- w$ridge * exp(-h)
      pm <- .freg_criterion(d, list(up, dn))$cv
      g[2L + 2L * q] <- (pm[1L] - pm[2L]) / (2 * h)
    }
    g <- g[active]
    # A difference that is not finite (a singular left-out fit next to the
    # point) gives no direction.
    g[!is.finite(g)] <- 0
    g
  }
  u0 <- log(start[active])
  width <- ifelse(seq_along(start)[active] == 2L + 2L * q, NA, log(.select_width))
  lower_b <- u0 - width
  upper_b <- u0 + width
  if (select_ridge) {
    j <- sum(active)
    lower_b[j] <- log(.ridge_bounds[1L] * sc$top)
    upper_b[j] <- log(.ridge_bounds[2L] * sc$top)
    u0[j] <- min(max(u0[j], lower_b[j]), upper_b[j])
  }
  o <- stats::optim(u0, fn, gr, method = "L-BFGS-B", lower = lower_b, upper = upper_b,
                    control = list(maxit = maxit, factr = factr, pgtol = pgtol))
  best <- to_full(o$par)
  cv_best <- evaluate(best)
  notes <- character()
  if (!is.finite(cv_best) || cv_best > cv_start) {
    notes <- c(notes, "the optimizer ended above its start; the start is returned")
    best <- start
    cv_best <- cv_start
  }
  # A weight at a bound matters only while the criterion still changes with
  # it; derivatives at the rounding level of the differences say it does not.
  g_end <- gr(o$par)
  level <- .flat_gradient * max(abs(cv_best), .Machine$double.xmin)
  at_bound <- (abs(o$par - lower_b) < 1e-6 | abs(o$par - upper_b) < 1e-6) & abs(g_end) > level
  if (any(at_bound)) {
    names_v <- c("lamphi", sprintf("lam[%d,%d]", rep(seq_len(q), 2L), rep(1:2, each = q)),
                 "ridge")[active]
    notes <- c(notes, sprintf("%s at a bound of the search (start times 1e-6 or 1e6): the minimum may lie beyond",
                              paste(names_v[at_bound], collapse = ", ")))
  }
  # A line search that fails where the criterion is flat to the precision
  # of its differenced derivatives has found the minimum as well as they
  # can tell.
  flat <- o$convergence > 1L && max(abs(g_end)) <= level
  if (o$convergence == 1L)
    notes <- c(notes, sprintf("the optimizer stopped at its iteration limit (maxit = %d)", maxit))
  else if (o$convergence != 0L && !flat)
    notes <- c(notes, sprintf("the optimizer did not converge: %s", o$message))
  converged <- (o$convergence == 0L || flat) && !length(notes)
  .outcome_warning("freg_select", notes)
  w <- .weight_setting(best, q)
  loo <- .freg_pure_error(d, w)
  path <- as.data.frame(do.call(rbind, path))
  names(path) <- c("lamphi", sprintf("lam[%d,%d]", rep(seq_len(q), 2L), rep(1:2, each = q)),
                   "ridge", "cv")
  result <- if (fit) .freg_fit(d, w, design, "freg_select") else NULL
  structure(list(parameter = "penalty weights", lamphi = w$lamphi, lam = w$lam,
                 ridge = w$ridge, cv = cv_best, cv_start = cv_start, loo_error = loo,
                 converged = converged, counts = o$counts,
                 message = if (flat) "the criterion is flat to the precision of its derivatives"
                           else o$message,
                 path = path, start = .weight_setting(start, q), fit = result,
                 df = if (is.null(result)) NULL else result$df,
                 select_ridge = select_ridge, notes = notes, method = "L-BFGS-B",
                 family = "functional regression"),
            class = c("kalvorn_fregselect", "kalvorn_search"))
}

#' @export
print.kalvorn_fregselect <- function(x, ...) {
  cat(sprintf("Choice of the penalty weights%s of the functional regression by L-BFGS-B on their logarithms\n",
              if (x$select_ridge) " and the ridge" else ""))
  cat(sprintf("  lamphi = %s, lam (lambda_k1, lambda_k2) = %s, ridge = %s\n",
              format(x$lamphi, digits = 5),
              paste(sprintf("(%s, %s)", format(x$lam[, 1L], digits = 5),
                            format(x$lam[, 2L], digits = 5)), collapse = ", "),
              format(x$ridge, digits = 5)))
  cat(sprintf("  criterion %s (at the start %s); pure leave-one-out prediction error %s\n",
              format(x$cv, digits = 8), format(x$cv_start, digits = 8),
              format(x$loo_error, digits = 8)))
  if (!is.null(x$df)) cat(sprintf("  degrees of freedom of the fit: %s\n", .df_text(x$df)))
  cat(sprintf("  %s after %d criterion evaluations (%s)\n",
              if (x$converged) "converged" else "NOT converged", nrow(x$path), x$message))
  for (n in x$notes) cat(sprintf("  note: %s\n", n))
  invisible(x)
}

#' @export
plot.kalvorn_fregselect <- function(x, which = "criterion", log = "y", ...) {
  log <- .plot_fit_or_axes(x, which, log, sys.call(), ...)
  if (is.null(log)) return(invisible(x))
  cv <- x$path$cv
  ok <- is.finite(cv) & (cv > 0 | !grepl("y", log, fixed = TRUE))
  graphics::plot(which(ok), cv[ok], type = "b", pch = 16, cex = 0.7, log = log,
                 xlab = "criterion evaluation", ylab = "cross-validation criterion", ...)
  graphics::abline(h = x$cv, col = "firebrick", lty = 2)
  invisible(x)
}
