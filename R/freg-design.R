# The design of a function-on-function linear regression:
#   y_i(t) = sum_a c_a phi_a(t) + sum_k sum_{u,v} B_k(u,v) theta_ku(t) z_ik(v),
# z_ik(v) = int x_ik(s) psi_kv(s) ds, fitted by penalized least squares from
# inner-product arrays. The unknowns are c (m values) followed by vec(B_1),
# ..., vec(B_q), each B_k an r_k x s_k matrix stored column-major.

.freg_names <- c("ytheta", "xpsi", "rphi", "pen1", "pen2", "gphi", "gphith", "gthth",
                 "yphi", "yy", "dims")

# Checks the regression's arrays against each other (one check per array,
# in the order the extents follow from each other, hence its length). The extents come from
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
#' @param y response curves, one per column, one row per point of `t`; or
#'   curves on their own points made by [curves()].
#' @param x predictor curves, one per column, one row per point of `s`, or
#'   curves made by [curves()] (one per response curve, in the same order
#'   and, with response curves, with the same names); a list of such for
#'   several predictors.
#' @param t,s grids of the response and the predictor curves. For curves
#'   made by [curves()] they are the grids of predictions and plots, and
#'   their spans the intervals the curves are integrated over; by default
#'   the curves' distinct times.
#' @param integrate how curves made by [curves()] are integrated:
#'   `"smooth"` (the default) or `"quadrature"`; see "Curves on their own
#'   points".
#' @param smoothing with `integrate = "smooth"`, the bases the curves are
#'   smoothed on: `list(y = , x = )` (`x` a basis or one per predictor); by
#'   default the first response basis for `y` and each predictor's basis.
#' @param intercept basis of the intercept function ([bspline()]).
#' @param response basis of the coefficient surfaces in the response
#'   direction \eqn{t} (one, or a list with one per predictor).
#' @param predictor basis in the predictor direction \eqn{s} (likewise).
#' @param wt,ws quadrature weights on `t` and `s` ([quad_weights()]).
#' @param deriv order of the derivative the roughness penalties measure.
#' @section Curves on their own points:
#'   The regression reads each observation only through its inner products
#'   with the bases, so curves on their own points enter through products
#'   computed per curve over the span of `t` (response) or `s` (predictor).
#'   With `integrate = "smooth"` (the default) each set of curves is first
#'   smoothed at one \eqn{\lambda} chosen by [smooth_search()]'s default
#'   search (kept in `integrators`), and every product is then exact:
#'   \eqn{\int y_i\theta = a_i^T G}{int y_i theta = a_i' G}, with \eqn{a_i}
#'   the curve's coefficients and \eqn{G} the Gram matrix of the smoothing
#'   basis with \eqn{\theta}; this is what functional regression usually
#'   means, and it uses curves of any number of points the smooth can fit.
#'   With `integrate = "quadrature"` each product is the trapezoidal rule
#'   over the curve's own points, which needs every curve observed at both
#'   ends of the span. Either way the Gram matrices of the response-side
#'   bases are exact, and predictions for new predictor curves
#'   ([predict()][predict.kalvorn_freg] with `newdata` made by [curves()])
#'   integrate them the same way; `fitted()` and `residuals()` are then
#'   curves at each response curve's own points.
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
#' # All chicks still weighed twice after day 12 (48 of the 50), complete or
#' # not, each on its own days, integrated through smooths.
#' late <- curves(subset(ChickWeight, Time >= 12), weight ~ Time | Chick)
#' late <- late[lengths(late$t) >= 2]
#' early <- curves(subset(ChickWeight, Time <= 10), weight ~ Time | Chick)[names(late)]
#' dc <- freg_design(late, early, intercept = bspline(c(12, 15, 18, 21)),
#'                   response = bspline(c(12, 15, 18, 21)),
#'                   predictor = bspline(c(0, 5, 10)))
#' dc
#' @export
freg_design <- function(y, x, t = NULL, s = t, intercept, response = intercept,
                        predictor = response, wt = quad_weights(t), ws = quad_weights(s),
                        deriv = 2L, integrate = "smooth", smoothing = NULL) {
  call <- sys.call()
  y_curves <- inherits(y, "kalvorn_curves")
  xs <- if ((is.list(x) && !is.data.frame(x)) && !inherits(x, "kalvorn_curves")) x else list(x)
  q <- length(xs)
  if (q < 1L) .fail("x", "a predictor matrix or a non-empty list of them", .describe(x), call)
  x_curves <- vapply(xs, inherits, TRUE, "kalvorn_curves")
  if (y_curves && !missing(wt))
    .fail("wt", "left out for response curves made by curves() (they are integrated as `integrate` says)",
          .describe(wt), call)
  if (all(x_curves) && !missing(ws))
    .fail("ws", "left out for predictor curves made by curves() (they are integrated as `integrate` says)",
          .describe(ws), call)
  if (is.null(t) && y_curves) t <- y$grid
  if (missing(s) && any(x_curves)) s <- xs[[which(x_curves)[1L]]]$grid
  t <- .increasing(.vector(t, "t", call, min_len = 2L), "t", call)
  s <- .increasing(.vector(s, "s", call, min_len = 2L), "s", call)
  if (y_curves) {
    n <- length(y)
    if (n < 2L) .fail("y", "at least two response curves", .describe(y), call)
  } else {
    y <- .matrix(y, "y", call, nrow = length(t), min_cols = 2L,
                 why_rows = "one row per point of `t`")
    n <- ncol(y)
  }
  for (k in seq_len(q)) {
    arg <- if (q == 1L) "x" else sprintf("x[[%d]]", k)
    if (x_curves[k]) {
      if (length(xs[[k]]) != n)
        .fail(arg, sprintf("%d predictor curves, one per response curve", n), .describe(xs[[k]]), call)
      if (y_curves && !identical(xs[[k]]$names, y$names))
        .fail(arg, "curves with the names of the response curves, in their order",
              sprintf("%s first where the response has %s",
                      dQuote(xs[[k]]$names[which(xs[[k]]$names != y$names)[1L]], FALSE),
                      dQuote(y$names[which(xs[[k]]$names != y$names)[1L]], FALSE)), call)
    } else {
      xs[[k]] <- .matrix(xs[[k]], arg, call, nrow = length(s), ncol = n,
                         why_rows = "one row per point of `s`",
                         why_cols = "one column per response curve")
    }
  }
  how <- .choice(integrate, "integrate", call, c("smooth", "quadrature"))
  if (!y_curves && !any(x_curves) && !is.null(smoothing))
    .fail("smoothing", "NULL when no curves made by curves() are given (nothing is smoothed)",
          .describe(smoothing), call)
  intercept <- .check_basis(intercept, "intercept", call)
  bases <- function(b, arg) {
    b <- if (inherits(b, "kalvorn_basis")) rep(list(b), q) else b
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
  if (y_curves) .curves_in_range(y, list(range = range(t)), "y", call)
  for (k in which(x_curves))
    .curves_in_range(xs[[k]], list(range = range(s)), if (q == 1L) "x" else sprintf("x[[%d]]", k), call)
  wt <- if (y_curves) NULL else .vector(wt, "wt", call, len = length(t), why = "one per point of `t`")
  ws <- if (all(x_curves)) NULL else .vector(ws, "ws", call, len = length(s), why = "one per point of `s`")
  if (any(wt < 0)) .fail("wt", "non-negative weights", "a negative weight", call)
  if (any(ws < 0)) .fail("ws", "non-negative weights", "a negative weight", call)
  deriv <- .count(deriv, "deriv", call, min = 0L)
  blocks <- c(max(vapply(response, `[[`, 1L, "nbasis")), max(vapply(predictor, `[[`, 1L, "nbasis")))
  .size(c(blocks, blocks, q), c("response", "predictor"), call,
        "the penalty arrays ((maxr maxs) x (maxr maxs) x q)")
  arrays <- if (y_curves || any(x_curves)) {
    smoothing <- .smoothing_bases(smoothing, how, y_curves, x_curves, response, predictor, call)
    .design_curves(y, xs, t, s, wt, ws, intercept, response, predictor, deriv, how, smoothing, call)
  } else {
    .design_arrays(y, xs, t, s, wt, ws, intercept, response, predictor, deriv)
  }
  structure(c(arrays, list(intercept = intercept, response = response, predictor = predictor,
                           t = t, s = s, wt = wt, ws = ws, y = y, x = xs)),
            class = "kalvorn_fregdata")
}

# The arrays of a checked design: the quadratures of the curves against the
# bases, the Gram matrices and the exact penalties.
.design_arrays <- function(y, xs, t, s, wt, ws, intercept, response, predictor, deriv) {
  n <- ncol(y)
  q <- length(xs)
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
  list(ytheta = ytheta, xpsi = xpsi,
       rphi = basis_penalty(intercept, min(deriv, intercept$order - 1L)),
       pen1 = pen1, pen2 = pen2, gphi = crossprod(sw * phi), gphith = gphith, gthth = gthth,
       yphi = crossprod(y, wt * phi), yy = colSums(wt * y^2),
       dims = dims, maxr = maxr, maxs = maxs, nunk = as.integer(m + sum(dims[, 1L] * dims[, 2L])))
}

#' @export
print.kalvorn_fregdata <- function(x, ...) {
  cat(sprintf("Functional regression data: %d observations, %d predictor%s, %d intercept functions\n",
              nrow(x$yphi), nrow(x$dims), if (nrow(x$dims) == 1L) "" else "s", ncol(x$yphi)))
  cat(sprintf("  coefficient blocks (r_k x s_k): %s; %d unknowns\n",
              paste(sprintf("%d x %d", x$dims[, 1L], x$dims[, 2L]), collapse = ", "), x$nunk))
  invisible(x)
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
  r <- .prepfr(d, ridge, lamphi, lam)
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
  r <- .prepfri(d, o, ridge)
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
  rssi <- .inprodresi(d, o, ridge, coef)$rssi
  .nonfinite_warning("freg_obs_residual", "the residual product", rssi,
                     .design_inputs(d, list(coef = coef, ridge = ridge)))
  rssi
}


# The regression's arrays and weights as the user wrote them, for
# .nonfinite_warning().
.design_inputs <- function(d, weights = list()) {
  arrays <- d[setdiff(.freg_names, "dims")]
  names(arrays) <- paste0("design$", names(arrays))
  c(arrays, weights)
}

# ---- Curves on their own points -----------------------------------------------------
#
# The regression reads each observation only through inner products with
# the bases (ytheta, xpsi, yphi, yy), so curves on their own points enter
# through those products computed per curve, over the span [lo, hi] of the
# design's grid:
#   "smooth"      each set of curves is first smoothed on a basis omega at
#                 one lambda chosen by smooth_search()'s default search;
#                 every product is then exact, a'G(omega, b) with a the
#                 curve's coefficients and G the Gram matrix of the two
#                 bases, and int y^2 = a'G(omega, omega)a;
#   "quadrature"  the trapezoidal rule over each curve's own points (which
#                 covers only the span of its points).
# The Gram matrices of the response-side bases (gphi, gphith, gthth) are
# then exact as well, since the fitted curves are functions, not samples.

# The Gram matrix int_lo^hi b1_i b2_j of two bases by Gauss-Legendre
# quadrature on the pieces of both (.basis_cuts(), exact for B-spline
# products; see basis.R for each kind).
.gram <- function(b1, b2, lo, hi) {
  cuts <- c(lo, hi, .basis_cuts(b1, lo, hi), .basis_cuts(b2, lo, hi))
  cuts <- sort(unique(cuts[cuts >= lo & cuts <= hi]))
  gl <- .gauss_legendre(max(1L, ceiling((.basis_quad_order(b1) + .basis_quad_order(b2)) / 2)))
  a <- cuts[-length(cuts)]
  half <- diff(cuts) / 2
  x <- as.vector(outer(gl$nodes, half) + rep(a + half, each = length(gl$nodes)))
  w <- as.vector(outer(gl$weights, half))
  .blas_fixed(crossprod(eval_basis(b1, x) * w, eval_basis(b2, x)))
}

# The integration of one set of curves: how, and for "smooth" the basis,
# its penalty and the lambda chosen (so that new curves, as for predict(),
# are integrated the same way).
.curve_integrator <- function(x, how, omega, lo, hi, arg, call) {
  if (how == "quadrature") {
    # The products of the fitted curves are integrated over [lo, hi]; a
    # curve's own trapezoidal rule must cover the same span, or its residual
    # product mixes two spans and can even be negative.
    ends <- vapply(x$t, function(t) length(t) >= 2L && t[1L] == lo && t[length(t)] == hi, TRUE)
    if (!all(ends))
      .fail(arg, sprintf("curves observed at both ends of the span [%s, %s] for the trapezoidal rule over their own points (or integrate = \"smooth\")",
                         format(lo), format(hi)),
            sprintf("%s without", .curve_list(x$names[!ends])), call)
    return(list(how = how, lo = lo, hi = hi))
  }
  if (omega$range[1L] > lo || omega$range[2L] < hi)
    .fail(if (arg == "y") "smoothing$y" else "smoothing$x",
          sprintf("a basis covering the grid's span [%s, %s]", format(lo), format(hi)),
          sprintf("one on [%s, %s]", format(omega$range[1L]), format(omega$range[2L])), call)
  penalty <- basis_penalty(omega, min(2L, omega$order - 1L))
  s <- withCallingHandlers(smooth_search(x, omega, penalty), warning = function(w) {
    warning(sprintf("freg_design, smoothing `%s`: %s", arg, sub("^smooth_search: ", "", conditionMessage(w))),
            call. = FALSE)
    invokeRestart("muffleWarning")
  })
  list(how = how, lo = lo, hi = hi, basis = omega, penalty = penalty, lambda = s$lambda)
}

# The inner products of curves x with each basis in `against` (a list of
# n x nbasis matrices) and their squared norms, by integrator `integ`.
.curve_products <- function(x, integ, against, arg, call) {
  n <- length(x)
  if (integ$how == "smooth") {
    fit <- suppressWarnings(smooth_fit(x, integ$basis, integ$penalty, lambda = integ$lambda))
    A <- fit$coef
    bad <- which(colSums(!is.finite(A)) > 0L)
    if (length(bad))
      .fail(arg, "curves whose points determine a smooth on the smoothing basis",
            sprintf("%s with too few points", .curve_list(x$names[bad])), call)
    prods <- lapply(against, function(b) .blas_fixed(crossprod(A, .gram(integ$basis, b, integ$lo, integ$hi))))
    G <- .gram(integ$basis, integ$basis, integ$lo, integ$hi)
    return(list(prods = prods, sq = colSums(A * .blas_fixed(G %*% A))))
  }
  prods <- lapply(against, function(b) matrix(0, n, b$nbasis))
  sq <- numeric(n)
  for (g in .curve_groups(x)) {
    w <- quad_weights(g$t)
    for (j in seq_along(against))
      prods[[j]][g$index, ] <- .blas_fixed(crossprod(g$y, w * eval_basis(against[[j]], g$t)))
    sq[g$index] <- colSums(w * g$y^2)
  }
  list(prods = prods, sq = sq)
}

# The arrays of a design with curves on their own points for the response,
# the predictors, or both; the sides given as matrices are integrated on
# their grids as .design_arrays() does.
.design_curves <- function(y, xs, t, s, wt, ws, intercept, response, predictor, deriv, how,
                           smoothing, call) {
  q <- length(xs)
  n <- if (inherits(y, "kalvorn_curves")) length(y) else ncol(y)
  phi_t <- eval_basis(intercept, t)
  theta <- lapply(response, eval_basis, x = t)
  dims <- cbind(vapply(response, `[[`, 1L, "nbasis"), vapply(predictor, `[[`, 1L, "nbasis"))
  maxr <- max(dims[, 1L])
  maxs <- max(dims[, 2L])
  m <- intercept$nbasis
  crossprod <- function(x, y = NULL) .blas_fixed(base::crossprod(x, y))
  integrators <- vector("list", q)
  xpsi <- array(0, c(n, maxs, q))
  for (k in seq_len(q)) {
    if (inherits(xs[[k]], "kalvorn_curves")) {
      integrators[[k]] <- .curve_integrator(xs[[k]], how, smoothing$x[[k]], min(s), max(s),
                                            if (q == 1L) "x" else sprintf("x[[%d]]", k), call)
      p <- .curve_products(xs[[k]], integrators[[k]], list(predictor[[k]]),
                           if (q == 1L) "x" else sprintf("x[[%d]]", k), call)
      xpsi[, seq_len(dims[k, 2L]), k] <- p$prods[[1L]]
    } else {
      xpsi[, seq_len(dims[k, 2L]), k] <- crossprod(xs[[k]], ws * eval_basis(predictor[[k]], s))
    }
  }
  ytheta <- array(0, c(n, maxr, q))
  gphith <- array(0, c(m, maxr, q))
  gthth <- array(0, c(maxr, maxr, (q * (q + 1L)) %/% 2L))
  if (inherits(y, "kalvorn_curves")) {
    lo <- min(t)
    hi <- max(t)
    yint <- .curve_integrator(y, how, smoothing$y, lo, hi, "y", call)
    p <- .curve_products(y, yint, c(list(intercept), response), "y", call)
    yphi <- p$prods[[1L]]
    yy <- p$sq
    for (k in seq_len(q)) ytheta[, seq_len(dims[k, 1L]), k] <- p$prods[[k + 1L]]
    gram <- function(a, b) .gram(a, b, lo, hi)
  } else {
    yint <- NULL
    yphi <- crossprod(y, wt * phi_t)
    yy <- colSums(wt * y^2)
    for (k in seq_len(q)) ytheta[, seq_len(dims[k, 1L]), k] <- crossprod(y, wt * theta[[k]])
    gram <- function(a, b) crossprod(eval_basis(a, t), wt * eval_basis(b, t))
  }
  kk <- maxr * maxs
  pen1 <- array(0, c(kk, kk, q))
  pen2 <- array(0, c(kk, kk, q))
  for (k in seq_len(q)) {
    gphith[, seq_len(dims[k, 1L]), k] <- gram(intercept, response[[k]])
    g_theta <- basis_penalty(response[[k]], 0L)
    g_psi <- basis_penalty(predictor[[k]], 0L)
    r_theta <- basis_penalty(response[[k]], min(deriv, response[[k]]$order - 1L))
    r_psi <- basis_penalty(predictor[[k]], min(deriv, predictor[[k]]$order - 1L))
    K <- dims[k, 1L] * dims[k, 2L]
    pen1[seq_len(K), seq_len(K), k] <- kronecker(g_psi, r_theta)
    pen2[seq_len(K), seq_len(K), k] <- kronecker(r_psi, g_theta)
  }
  pair <- 0L
  for (k in seq_len(q)) for (l in k:q) {
    pair <- pair + 1L
    gthth[seq_len(dims[l, 1L]), seq_len(dims[k, 1L]), pair] <- gram(response[[l]], response[[k]])
  }
  list(ytheta = ytheta, xpsi = xpsi,
       rphi = basis_penalty(intercept, min(deriv, intercept$order - 1L)),
       pen1 = pen1, pen2 = pen2, gphi = gram(intercept, intercept), gphith = gphith,
       gthth = gthth, yphi = yphi, yy = yy, dims = dims, maxr = maxr, maxs = maxs,
       nunk = as.integer(m + sum(dims[, 1L] * dims[, 2L])),
       integrate = how, integrators = list(y = yint, x = integrators))
}

# The predictor scores int x_ik psi_kv of predictor curves for predictor k
# of a design: curves integrated as the design integrated its own, a matrix
# on the design's grid s by its quadrature weights.
.predictor_scores <- function(des, xk, k, call) {
  if (inherits(xk, "kalvorn_curves")) {
    integ <- des$integrators$x[[k]]
    if (is.null(integ)) integ <- .curve_integrator(xk, "quadrature", NULL, min(des$s), max(des$s),
                                                   "newdata", call)
    .curves_in_range(xk, des$predictor[[k]], "newdata", call)
    return(.curve_products(xk, integ, list(des$predictor[[k]]), "newdata", call)$prods[[1L]])
  }
  crossprod(xk, des$ws * eval_basis(des$predictor[[k]], des$s))
}

# The bases curves are smoothed on before their products are taken: given
# as smoothing = list(y = , x = ) (x one basis or one per predictor), by
# default the response curves on the first response basis and each
# predictor on its predictor basis.
.smoothing_bases <- function(smoothing, how, y_curves, x_curves, response, predictor, call) {
  q <- length(x_curves)
  if (how == "quadrature") {
    if (!is.null(smoothing))
      .fail("smoothing", "NULL with integrate = \"quadrature\" (nothing is smoothed)",
            .describe(smoothing), call)
    return(list(y = NULL, x = vector("list", q)))
  }
  if (!is.null(smoothing) && (!is.list(smoothing) || inherits(smoothing, "kalvorn_basis") ||
                              length(setdiff(names(smoothing), c("y", "x"))) ||
                              is.null(names(smoothing))))
    .fail("smoothing", "NULL or a list with `y` (a basis) and `x` (a basis or one per predictor)",
          .describe(smoothing), call)
  yb <- if (is.null(smoothing$y)) response[[1L]] else .check_basis(smoothing$y, "smoothing$y", call)
  xb <- smoothing$x
  xb <- if (is.null(xb)) predictor else if (inherits(xb, "kalvorn_basis")) rep(list(xb), q) else xb
  if (!is.list(xb) || length(xb) != q)
    .fail("smoothing$x", sprintf("a basis or a list of %d bases, one per predictor", q), .describe(xb), call)
  xb <- lapply(seq_len(q), function(k) .check_basis(xb[[k]], sprintf("smoothing$x[[%d]]", k), call))
  list(y = yb, x = xb)
}
