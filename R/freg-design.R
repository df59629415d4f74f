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
#' @param y response curves, one per column, one row per point of `t`
#'   (`NA` where a value is missing); or curves on their own points made by
#'   [curves()] (a data frame in long format becomes such curves through
#'   `curves(data, value ~ time | id)`).
#' @param x predictor curves, one per column, one row per point of `s`
#'   (`NA` where a value is missing), or curves made by [curves()] (one per
#'   response curve, in the same order and, with response curves made by
#'   [curves()], with the same names); a list of such for several
#'   predictors.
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
#' @param wt,ws quadrature weights on `t` and `s` ([quad_weights()]), for
#'   complete matrices (curves on their own points, and matrices with
#'   missing values, are integrated as `integrate` says).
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
#'
#'   A matrix with missing values (`NA`) is read as the curves of its
#'   observed values on its grid, and integrated in the same way (its
#'   `fitted()` and `residuals()` are matrices again, `NA` where a value is
#'   missing). An observation whose response or predictor has no observed
#'   value at all says nothing about the regression: it is named in a
#'   warning and left out (`kept` lists the observations kept).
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
  .blas_local()
  call <- sys.call()
  xs <- if ((is.list(x) && !is.data.frame(x)) && !inherits(x, "kalvorn_curves")) x else list(x)
  q <- length(xs)
  if (q < 1L) .fail("x", "a predictor matrix or a non-empty list of them", .describe(x), call)
  xarg <- if (q == 1L) "x" else sprintf("x[[%d]]", seq_len(q))
  # Curves on their own points: curves() objects, and matrices with missing
  # values (the curves of their observed values on the grid).
  y_curves <- .freg_pointwise(y)
  x_curves <- vapply(xs, .freg_pointwise, TRUE)
  if (y_curves && !missing(wt))
    .fail("wt", "left out for response curves made by curves() or with missing values (they are integrated as `integrate` says)",
          .describe(wt), call)
  if (all(x_curves) && !missing(ws))
    .fail("ws", "left out for predictor curves made by curves() or with missing values (they are integrated as `integrate` says)",
          .describe(ws), call)
  if (is.null(t) && inherits(y, "kalvorn_curves")) t <- y$grid
  if (missing(s) && any(x_curves)) {
    first <- xs[[which(x_curves)[1L]]]
    if (inherits(first, "kalvorn_curves")) s <- first$grid
  }
  t <- .increasing(.vector(t, "t", call, min_len = 2L), "t", call)
  s <- .increasing(.vector(s, "s", call, min_len = 2L), "s", call)
  y <- .freg_side(y, t, "y", "t", call, min_cols = 2L)
  given <- attr(y, "given") %||% y
  attr(y, "given") <- NULL
  n <- if (inherits(y, "kalvorn_curves")) length(y) else ncol(y)
  if (n < 2L) .fail("y", "at least two response curves", .describe(given), call)
  xgiven <- xs
  for (k in seq_len(q)) {
    xs[[k]] <- .freg_side(xs[[k]], s, xarg[k], "s", call, ncol = n,
                          why_cols = "one column per response curve")
    xgiven[[k]] <- attr(xs[[k]], "given") %||% xs[[k]]
    attr(xs[[k]], "given") <- NULL
    if (inherits(xs[[k]], "kalvorn_curves")) {
      if (length(xs[[k]]) != n)
        .fail(xarg[k], sprintf("%d predictor curves, one per response curve", n), .describe(xs[[k]]), call)
      if (inherits(given, "kalvorn_curves") && inherits(xgiven[[k]], "kalvorn_curves") &&
          !identical(xs[[k]]$names, y$names))
        .fail(xarg[k], "curves with the names of the response curves, in their order",
              sprintf("%s first where the response has %s",
                      dQuote(xs[[k]]$names[which(xs[[k]]$names != y$names)[1L]], FALSE),
                      dQuote(y$names[which(xs[[k]]$names != y$names)[1L]], FALSE)), call)
    }
  }
  how <- .choice(integrate, "integrate", call, c("smooth", "quadrature"))
  if (!y_curves && !any(x_curves) && !is.null(smoothing))
    .fail("smoothing", "NULL when no curves made by curves() or with missing values are given (nothing is smoothed)",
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
  for (k in which(x_curves)) .curves_in_range(xs[[k]], list(range = range(s)), xarg[k], call)
  wt <- if (y_curves) NULL else .vector(wt, "wt", call, len = length(t), why = "one per point of `t`")
  ws <- if (all(x_curves)) NULL else .vector(ws, "ws", call, len = length(s), why = "one per point of `s`")
  if (any(wt < 0)) .fail("wt", "non-negative weights", "a negative weight", call)
  if (any(ws < 0)) .fail("ws", "non-negative weights", "a negative weight", call)
  deriv <- .count(deriv, "deriv", call, min = 0L)
  blocks <- c(max(vapply(response, `[[`, 1L, "nbasis")), max(vapply(predictor, `[[`, 1L, "nbasis")))
  .size(c(blocks, blocks, q), c("response", "predictor"), call,
        "the penalty arrays ((maxr maxs) x (maxr maxs) x q)")
  # An observation whose response or predictor curve has no observed value
  # says nothing about the regression: it is named and left out.
  kept <- .freg_observed_curves(y, xs, xarg, call)
  if (length(kept) < n) {
    if (length(kept) < 2L)
      .fail("y", "at least two observations with observed response and predictor values",
            sprintf("%d", length(kept)), call)
    y <- if (inherits(y, "kalvorn_curves")) y[kept] else y[, kept, drop = FALSE]
    given <- if (inherits(given, "kalvorn_curves")) given[kept] else given[, kept, drop = FALSE]
    for (k in seq_len(q)) {
      xs[[k]] <- if (inherits(xs[[k]], "kalvorn_curves")) xs[[k]][kept] else xs[[k]][, kept, drop = FALSE]
      xgiven[[k]] <- if (inherits(xgiven[[k]], "kalvorn_curves")) xgiven[[k]][kept] else
        xgiven[[k]][, kept, drop = FALSE]
    }
  }
  smoothing <- if (y_curves || any(x_curves))
    .smoothing_bases(smoothing, how, y_curves, x_curves, response, predictor, call)
  arrays <- .design_build(y, xs, t, s, wt, ws, intercept, response, predictor, deriv, how,
                          smoothing, call)
  structure(c(arrays, list(intercept = intercept, response = response, predictor = predictor,
                           t = t, s = s, wt = wt, ws = ws, y = given, x = xgiven,
                           observed = .freg_observed(y, given, t, wt), kept = kept)),
            class = "kalvorn_fregdata")
}

# Whether a side of the design is read as curves on their own points: curves
# made by curves(), or a numeric matrix with missing values (NA, not NaN).
.freg_pointwise <- function(v) {
  if (inherits(v, "kalvorn_curves")) return(TRUE)
  if (is.data.frame(v) && all(vapply(v, is.numeric, TRUE))) v <- as.matrix(v)
  (is.double(v) || is.integer(v)) && anyNA(v) && !any(is.nan(v))
}

# One side of the design (the response, a predictor, or new predictor
# curves), checked: curves made by curves() as they are; a matrix with one
# row per grid point, complete as a matrix, with missing values as the
# curves of its observed values on the grid (NA marks a missing value). A
# data frame that is not such a matrix is most likely in long format, which
# curves() reads.
.freg_side <- function(v, grid, arg, garg, call, ncol = NULL, why_cols = NULL, min_cols = 0L,
                       vector_ok = FALSE, why_rows = sprintf("one row per point of `%s`", garg)) {
  if (inherits(v, "kalvorn_curves")) return(v)
  if (is.data.frame(v) && (!all(vapply(v, is.numeric, TRUE)) || nrow(v) != length(grid)))
    .fail(arg, sprintf("a matrix with %s, or curves made by curves() (a data frame in long format is read by curves(data, value ~ time | id))",
                       why_rows), .describe(v), call)
  if (is.data.frame(v)) v <- as.matrix(v)
  if (vector_ok && is.null(dim(v)) && (is.double(v) || is.integer(v))) v <- matrix(v, ncol = 1L)
  pointwise <- .freg_pointwise(v)
  m <- .matrix(if (pointwise) replace(v, is.na(v), 0) else v, arg, call, nrow = length(grid),
               ncol = ncol, why_rows = why_rows, why_cols = why_cols, min_cols = min_cols)
  dimnames(m) <- dimnames(v)
  if (!pointwise) return(m)
  m[is.na(v)] <- NA
  # The curves, and the matrix as given (for results in its shape).
  structure(.curves_matrix(m, grid, call), given = m)
}

# The observations kept: those whose response and every predictor have an
# observed value; the others are named in a warning.
.freg_observed_curves <- function(y, xs, xarg, call) {
  count <- function(v) if (inherits(v, "kalvorn_curves")) lengths(v$t) else rep(nrow(v), ncol(v))
  names <- if (inherits(y, "kalvorn_curves")) y$names else .curve_names(colnames(y), ncol(y), "y", call)
  empty <- count(y) == 0L
  why <- ifelse(empty, "response", "")
  for (k in seq_along(xs)) {
    none <- count(xs[[k]]) == 0L & !empty
    why[none] <- sprintf("predictor `%s`", xarg[k])
    empty <- empty | none
  }
  if (any(empty))
    warning(sprintf("freg_design: %s without any observed value left out: %s",
                    .plural(sum(empty), "observation"),
                    paste(sprintf("%s (%s)", dQuote(names[empty], FALSE), why[empty]), collapse = ", ")),
            call. = FALSE)
  which(!empty)
}

# The observed response values, curve by curve, as the model methods read
# them: their points `t`, values `y` and weights `w` (the weight of each
# squared residual), the curves' `names`, the `shape` of fitted values and
# residuals ("matrix" for a complete matrix, "missing" for a matrix with
# missing values, which keeps its shape with NA where a value is missing,
# "curves" for curves made by curves()), the `rows` of each curve's points
# on the grid t (matrix shapes) and the `groups` of curves sharing their
# points (each with its points `t` and the curves' `index`). A complete
# matrix weighs its residuals by the quadrature weights of t; curves on
# their own points by the trapezoidal weights of their points over the span
# of t (.span_weights()), which are those of t for a curve observed at
# every point of the grid.
.freg_observed <- function(y, given, t, wt) {
  lo <- min(t)
  hi <- max(t)
  if (!inherits(y, "kalvorn_curves")) {
    n <- ncol(y)
    return(list(t = rep(list(t), n), y = lapply(seq_len(n), function(i) y[, i]),
                w = rep(list(wt), n), names = .curve_names(colnames(y), n, "y", NULL),
                shape = "matrix", rows = rep(list(seq_along(t)), n),
                groups = list(list(t = t, index = seq_len(n)))))
  }
  shape <- if (inherits(given, "kalvorn_curves")) "curves" else "missing"
  groups <- if (shape == "missing") list(list(t = t, index = seq_along(y))) else
    lapply(.curve_groups(y), function(g) list(t = g$t, index = g$index))
  list(t = unname(y$t), y = unname(y$y), w = lapply(y$t, .span_weights, lo = lo, hi = hi),
       names = y$names, shape = shape,
       rows = if (shape == "missing") lapply(y$t, match, table = t),
       groups = groups)
}

# Trapezoidal weights of points tp over the span [lo, hi]: the end points'
# weights reach to the ends of the span (a single point weighs the whole
# span). Over points that start at lo and end at hi they are the
# trapezoidal rule's.
.span_weights <- function(tp, lo, hi) {
  m <- length(tp)
  if (m == 1L) return(hi - lo)
  h <- diff(tp)
  w <- (c(h, 0) + c(0, h)) / 2
  w[1L] <- w[1L] + (tp[1L] - lo)
  w[m] <- w[m] + (hi - tp[m])
  w
}

# The basis functions at points x (x within the basis's range, checked by
# the caller), and a basis's roughness penalty.
.freg_basis <- function(basis, x) .basis_values(basis, x, 0L)
.freg_penalty <- function(basis, deriv) .basis_penalty(basis, deriv)

# The arrays of a checked design, one path for every kind of side: a side
# given as a complete matrix is integrated by its grid's quadrature weights,
# curves on their own points as `how` says (.curve_products()); the Gram
# matrices of the response-side bases are the grid's quadratures when the
# response is a matrix, exact otherwise; the penalties are exact.
.design_build <- function(y, xs, t, s, wt, ws, intercept, response, predictor, deriv, how,
                          smoothing, call) {
  q <- length(xs)
  n <- if (inherits(y, "kalvorn_curves")) length(y) else ncol(y)
  # The arrays are indexed by position alone.
  if (!inherits(y, "kalvorn_curves")) dimnames(y) <- NULL
  for (k in seq_len(q)) if (!inherits(xs[[k]], "kalvorn_curves")) dimnames(xs[[k]]) <- NULL
  dims <- cbind(vapply(response, `[[`, 1L, "nbasis"), vapply(predictor, `[[`, 1L, "nbasis"))
  maxr <- max(dims[, 1L])
  maxs <- max(dims[, 2L])
  m <- intercept$nbasis
  xarg <- if (q == 1L) "x" else sprintf("x[[%d]]", seq_len(q))
  integrators <- vector("list", q)
  xpsi <- array(0, c(n, maxs, q))
  for (k in seq_len(q)) {
    if (inherits(xs[[k]], "kalvorn_curves")) {
      integrators[[k]] <- .curve_integrator(xs[[k]], how, smoothing$x[[k]], min(s), max(s),
                                            xarg[k], call)
      p <- .curve_products(xs[[k]], integrators[[k]], list(predictor[[k]]), xarg[k], call)
      xpsi[, seq_len(dims[k, 2L]), k] <- p$prods[[1L]]
    } else {
      xpsi[, seq_len(dims[k, 2L]), k] <- crossprod(xs[[k]], ws * .freg_basis(predictor[[k]], s))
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
    gram_ir <- function(k) .gram(intercept, response[[k]], lo, hi)
    gram_rr <- function(l, k) .gram(response[[l]], response[[k]], lo, hi)
    gphi <- .gram(intercept, intercept, lo, hi)
  } else {
    yint <- NULL
    phi <- .freg_basis(intercept, t)
    theta <- lapply(response, .freg_basis, x = t)
    yphi <- crossprod(y, wt * phi)
    yy <- colSums(wt * y^2)
    for (k in seq_len(q)) ytheta[, seq_len(dims[k, 1L]), k] <- crossprod(y, wt * theta[[k]])
    gram_ir <- function(k) crossprod(phi, wt * theta[[k]])
    gram_rr <- function(l, k) crossprod(theta[[l]], wt * theta[[k]])
    # The square-root form keeps the intercept's Gram matrix exactly symmetric.
    gphi <- crossprod(sqrt(wt) * phi)
  }
  kk <- maxr * maxs
  pen1 <- array(0, c(kk, kk, q))
  pen2 <- array(0, c(kk, kk, q))
  for (k in seq_len(q)) {
    gphith[, seq_len(dims[k, 1L]), k] <- gram_ir(k)
    g_theta <- .freg_penalty(response[[k]], 0L)
    g_psi <- .freg_penalty(predictor[[k]], 0L)
    r_theta <- .freg_penalty(response[[k]], min(deriv, response[[k]]$order - 1L))
    r_psi <- .freg_penalty(predictor[[k]], min(deriv, predictor[[k]]$order - 1L))
    K <- dims[k, 1L] * dims[k, 2L]
    pen1[seq_len(K), seq_len(K), k] <- kronecker(g_psi, r_theta)
    pen2[seq_len(K), seq_len(K), k] <- kronecker(r_psi, g_theta)
  }
  # Pair slices in the order (1,1), (1,2), ..., (1,q), (2,2), ...: slice
  # p(k, l) holds the inner products of theta_l (rows) with theta_k.
  pair <- 0L
  for (k in seq_len(q)) for (l in k:q) {
    pair <- pair + 1L
    gthth[seq_len(dims[l, 1L]), seq_len(dims[k, 1L]), pair] <- gram_rr(l, k)
  }
  list(ytheta = ytheta, xpsi = xpsi,
       rphi = .freg_penalty(intercept, min(deriv, intercept$order - 1L)),
       pen1 = pen1, pen2 = pen2, gphi = gphi, gphith = gphith,
       gthth = gthth, yphi = yphi, yy = yy, dims = dims, maxr = maxr, maxs = maxs,
       nunk = as.integer(m + sum(dims[, 1L] * dims[, 2L])),
       integrate = how, integrators = list(y = yint, x = integrators))
}

#' @export
print.kalvorn_fregdata <- function(x, ...) {
  .blas_local()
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
  .blas_local()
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
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call)
  i <- .obs(i, d$n, call)
  ridge <- .scalar(ridge, "ridge", call, min = 0)
  share <- .freg_obs_share(d, i, ridge)
  .nonfinite_warning("freg_obs_system", "the system", c(share$amat, share$rhs),
                     .design_inputs(d, list(ridge = ridge)))
  share
}

# Observation i's own unpenalized share of the normal equations (with the
# ridge), both triangles, as the library assembles it.
.freg_obs_share <- function(d, i, ridge) {
  N <- d$nunk
  r <- .prepfri(d, .obs_slices(d, i), ridge)
  list(amat = .mirror_lower(matrix(r$amat, N, N)), rhs = r$rhs)
}

#' @rdname freg_system
#' @export
freg_obs_residual <- function(design, i, coef, ridge = 0) {
  .blas_local()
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
  crossprod(.freg_basis(b1, x) * w, .freg_basis(b2, x))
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
  penalty <- .freg_penalty(omega, min(2L, omega$order - 1L))
  d <- .smooth_data(x, omega, penalty, NULL, call)
  s <- withCallingHandlers(.smooth_search_default(d, "smooth_search"), warning = function(w) {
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
    d <- .smooth_data(x, integ$basis, integ$penalty, NULL, call)
    fit <- suppressWarnings(.smooth_fit_at(d, integ$lambda, NULL, "freg_design"))
    A <- fit$coef
    bad <- which(colSums(!is.finite(A)) > 0L)
    if (length(bad))
      .fail(arg, "curves whose points determine a smooth on the smoothing basis",
            sprintf("%s with too few points", .curve_list(x$names[bad])), call)
    prods <- lapply(against, function(b) crossprod(A, .gram(integ$basis, b, integ$lo, integ$hi)))
    G <- .gram(integ$basis, integ$basis, integ$lo, integ$hi)
    return(list(prods = prods, sq = colSums(A * (G %*% A))))
  }
  prods <- lapply(against, function(b) matrix(0, n, b$nbasis))
  sq <- numeric(n)
  for (g in .curve_groups(x)) {
    w <- .span_weights(g$t, integ$lo, integ$hi)
    for (j in seq_along(against))
      prods[[j]][g$index, ] <- crossprod(g$y, w * .freg_basis(against[[j]], g$t))
    sq[g$index] <- colSums(w * g$y^2)
  }
  list(prods = prods, sq = sq)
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
  crossprod(xk, des$ws * .freg_basis(des$predictor[[k]], des$s))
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
