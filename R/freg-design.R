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
  c(out, list(dims = dims, n = n, q = q, m = m, maxr = maxr, maxs = maxs, nunk = as.integer(nunk)),
    list(points = .freg_points_checked(design, n, nunk, call)))
}

# The observed-points system of a design whose response is fitted at its own
# points (NULL otherwise): it must belong to the arrays beside it.
.freg_points_checked <- function(design, n, nunk, call) {
  pts <- if (inherits(design, "kalvorn_fregdata")) design$points
  if (is.null(pts)) return(NULL)
  if (!is.list(pts) || !is.matrix(pts$S) || ncol(pts$S) != nunk || length(pts$rows) != n)
    .fail("design$points", sprintf("the observed-points system of freg_design() for %d observations and %d unknowns", n, nunk),
          .describe(pts), call)
  pts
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

# The regression's tuning values, one rule for every function that takes
# them: each of lamphi, lam and ridge is the number given, or else the one
# `tuning` carries (a fit or search of the regression, or a list naming
# some of them); a value neither given nor carried is an error naming it,
# never a silent 0 (weights 0 are no smoothing at all, where the searches
# choose them). Only a weight whose penalty is zero in the design may be
# left out: it changes nothing. `ridge = FALSE` leaves the ridge to the
# caller (freg_search() chooses it). Returns the values unchecked, NULL
# where absent.
.freg_tuning <- function(tuning, given, d, call, ridge = TRUE) {
  from <- list()
  if (!is.null(tuning)) {
    regression <- inherits(tuning, "kalvorn_freg") ||
      (inherits(tuning, "kalvorn_search") && identical(tuning$family, "functional regression"))
    keys <- c("lamphi", "lam", "ridge")
    if (regression) {
      from <- unclass(tuning)[keys]
    } else if (is.list(tuning) && !is.object(tuning) && length(tuning) && !is.null(names(tuning)) &&
               all(names(tuning) %in% keys) && !anyDuplicated(names(tuning))) {
      from <- tuning
    } else {
      .fail("tuning", "a fit or search of the regression (freg_fit(), freg_search(), freg_select()) or a list naming its lamphi, lam and ridge (numbers are given by name: lamphi =, lam =, ridge =)",
            .describe(tuning), call)
    }
    if (!is.null(from$lam) && length(dim(from$lam)) == 2L && nrow(from$lam) != d$q)
      .fail("tuning", sprintf("a fit or search of a design with %d predictor%s", d$q, if (d$q == 1L) "" else "s"),
            sprintf("one with %d", nrow(from$lam)), call)
  }
  wanted <- c("lamphi", "lam", if (ridge) "ridge")
  out <- lapply(stats::setNames(wanted, wanted), function(a) given[[a]] %||% from[[a]])
  unpenalized <- c(lamphi = all(d$rphi == 0), lam = all(d$pen1 == 0) && all(d$pen2 == 0), ridge = FALSE)
  for (a in wanted) {
    if (!is.null(out[[a]])) next
    if (unpenalized[[a]]) {
      out[[a]] <- 0
      next
    }
    .fail(a, sprintf("given (%s), or carried by `tuning` (a fit or search of the regression, or a list)",
                     switch(a, lamphi = "the intercept's penalty weight, >= 0",
                            lam = "the surfaces' penalty weights, >= 0",
                            ridge = "the ridge, >= 0; 0 for none")),
          "neither", call)
  }
  out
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
#' `pen1` penalizes its roughness in \eqn{t} and `pen2` in \eqn{s}, in the
#' form `penalty` names (see "Penalties of the surfaces").
#'
#' @param y response curves, one per column, one row per point of `t`
#'   (`NA` where a value is missing); or curves on their own points made by
#'   [curves()] (a data frame in long format becomes such curves through
#'   `curves(data, value ~ time | id)`); or a numeric vector, one scalar
#'   response per observation (scalar-on-function regression; see
#'   "Scalars").
#' @param x predictor curves, one per column, one row per point of `s`
#'   (`NA` where a value is missing), or curves made by [curves()] (one per
#'   response curve, in the same order and, with response curves made by
#'   [curves()], with the same names); or a numeric vector, one scalar
#'   covariate per observation (function-on-scalar regression; see
#'   "Scalars"); a list of such for several predictors, of any kinds, each
#'   on its own grid when `s` is a list.
#' @param t,s grids of the response and the predictor curves: `s` one grid
#'   shared by every predictor, or a list with one grid per predictor (NULL
#'   for a scalar covariate), each predictor then integrated over its own
#'   grid by its own weights (the surfaces of [predict()][predict.kalvorn_freg]
#'   and [confint()] are then each on its own grid, and their `s` may be
#'   such a list too). For curves made by [curves()] they are the
#'   grids of predictions and plots, and their spans the intervals the
#'   curves are integrated over; by default the curves' distinct times
#'   (each predictor's own when predictors made by [curves()] have different
#'   ones).
#' @param integrate how predictor curves made by [curves()] (or with
#'   missing values) are integrated: `"smooth"` (the default) or
#'   `"quadrature"`; see "Curves on their own points". The response is
#'   never integrated this way: it is fitted at its own points.
#' @param smoothing with `integrate = "smooth"`, the bases the predictor
#'   curves are smoothed on: `list(x = )` with a basis or one per
#'   predictor; by default, for a cubic B-spline predictor basis, cubic
#'   B-splines over the span of `s` with equally spaced breaks, as many
#'   intervals as 0.7 times the median number of points per curve (at most
#'   half the distinct sampling times, at least as many as the predictor
#'   basis has), and otherwise the predictor basis itself.
#' @param intercept basis of the intercept function ([bspline()]); left out
#'   for a scalar response.
#' @param response basis of the coefficient surfaces in the response
#'   direction \eqn{t} (one, or a list with one per predictor).
#' @param predictor basis in the predictor direction \eqn{s} (likewise).
#' @param wt,ws quadrature weights on `t` and `s` ([quad_weights()]), for
#'   complete matrices (curves on their own points, and matrices with
#'   missing values, are integrated as `integrate` says); with `s` a list,
#'   `ws` is a list too, by default the trapezoidal rule of each grid. A
#'   historical term does not use `ws` (see "Concurrent and historical
#'   models").
#' @param deriv order of the derivative the roughness penalties measure.
#' @param penalty the form of the surfaces' penalties: `"marginal"` (the
#'   default), each direction's roughness penalty on the rows or the columns
#'   of the coefficient matrix \eqn{B_k}, or `"integrated"`, the roughness
#'   of \eqn{\beta_k}{beta_k} integrated over the rectangle; see
#'   "Penalties of the surfaces".
#' @param model how each functional predictor acts on the response:
#'   `"linear"` (the default, \eqn{\int\beta(t,s)x(s)ds}{int beta(t, s) x(s) ds}),
#'   `"concurrent"` (\eqn{\beta(t)x(t)}{beta(t) x(t)}) or `"historical"`
#'   (\eqn{\int_{s \le t}\beta(t,s)x(s)ds}{int_{s <= t} beta(t, s) x(s) ds}):
#'   one for every predictor that is curves (scalar covariates stay
#'   linear), or one per predictor; see "Concurrent and historical models".
#' @param data with `y` (and predictors in `x`) given as formulas
#'   `value ~ time | id`: a data frame in long format, or a list of them,
#'   one per formula; the bases may then be left out. See [freg-formula].
#' @section Penalties of the surfaces:
#'   With `penalty = "integrated"` the penalties are the surface's
#'   roughness integrated over the whole rectangle,
#'   \eqn{\int\int (\partial_t^d \beta_k)^2}{int int (d^d beta_k / dt^d)^2}
#'   and the same in \eqn{s}: `pen1` \eqn{= G_\psi \otimes R_\theta}{= G_psi (x) R_theta}
#'   and `pen2` \eqn{= R_\psi \otimes G_\theta}{= R_psi (x) G_theta}, with
#'   \eqn{G} the Gram matrix and \eqn{R} the roughness penalty
#'   ([basis_penalty()]) of each basis (\eqn{d} is `deriv`). With
#'   `penalty = "marginal"` each direction's roughness penalty acts on the
#'   coefficients alone: `pen1` \eqn{= I \otimes R_\theta}{= I (x) R_theta}
#'   (the roughness in \eqn{t} of each column of \eqn{B_k}, the curves
#'   \eqn{t \mapsto \sum_u B_k(u,v)\theta_{ku}(t)}{sum_u B_k(u, v) theta_ku(t)},
#'   summed over \eqn{v}) and `pen2` \eqn{= R_\psi \otimes I}{= R_psi (x) I},
#'   the form of a tensor-product smooth's penalties. Both have the same
#'   null space (the surfaces of degree below \eqn{d} in each direction),
#'   and on a B-spline basis the coefficients follow the surface closely, so
#'   both measure roughness; they differ in how they weigh it across the
#'   rectangle: the integrated form weighs each coefficient by the size of
#'   its basis function (less at the ends of a B-spline basis), the marginal
#'   one weighs every coefficient alike. The weights of one form are not
#'   those of the other (the penalties differ in scale); the searches
#'   choose them in either. On simulated smooth surfaces (200 curves on
#'   a 20 x 20 grid, bases of 8 to 15 functions per direction) the
#'   marginal form gave a 6-11% smaller error of \eqn{\beta}{beta} with REML
#'   weights, and 6% with leave-one-out weights except on the smallest
#'   basis (3% larger there); the bands cover alike under both. The
#'   marginal form is therefore the default. A scalar side or a concurrent term
#'   has one direction only, where the two forms coincide. On complete grids both
#'   forms are passed to the library's routines as the arrays `pen1` and
#'   `pen2`.
#'
#' @section Scalars:
#'   A scalar response \eqn{y_i} (a numeric vector) gives the
#'   scalar-on-function model
#'   \eqn{y_i = \alpha + \sum_k \int \beta_k(s) x_{ik}(s) ds + \epsilon_i}{y_i = alpha + sum_k int beta_k(s) x_ik(s) ds + e_i}:
#'   each value is a response at one nominal point of the span \eqn{[0, 1]}
#'   with weight 1, the intercept and response bases are the constant
#'   (`t`, `wt`, `intercept` and `response` are left out), and the surfaces
#'   \eqn{\beta_k(t, s)} are constant in \eqn{t}: \eqn{\beta_k(s)} is any
#'   row of a surface of [predict()][predict.kalvorn_freg]. Its fit is
#'   least squares on the predictor scores, its criterion leaves out one
#'   observation, and `fitted()`, `residuals()` and predictions for new
#'   predictor curves are vectors.
#'
#'   A scalar covariate \eqn{z_{ik}} (a numeric vector among the
#'   predictors) is its own score on a constant predictor basis (its entry
#'   of `predictor` is not used, and may be NULL in a list): its surface is
#'   \eqn{\beta_k(t)}, constant in \eqn{s} (any column of the surface), which
#'   gives the function-on-scalar model
#'   \eqn{y_i(t) = \alpha(t) + \sum_k z_{ik}\beta_k(t) + \epsilon_i(t)}{y_i(t) = alpha(t) + sum_k z_ik beta_k(t) + e_i(t)}
#'   with scalar covariates alone, or scalars beside functional predictors.
#'   With every predictor a scalar, `s` and `ws` are left out. A constant
#'   basis has no roughness: the penalties of the constant directions are 0,
#'   and [freg_select()] holds their weights at 0. Predictors that are
#'   curves share the grid `s`, or each has its own in a list `s`.
#'
#' @section Concurrent and historical models:
#'   With `model = "concurrent"` predictor \eqn{k} acts at the same point:
#'   \eqn{y_i(t) = \alpha(t) + \beta_k(t)x_{ik}(t) + \dots + \epsilon_i(t)}{y_i(t) = alpha(t) + beta_k(t) x_ik(t) + ... + e_i(t)},
#'   with \eqn{\beta_k(t) = \theta_k(t)^T b_k}{beta_k(t) = theta_k(t)'b_k} on
#'   the `response` basis (its `predictor` basis is the constant and is not
#'   used; the surface of [predict()][predict.kalvorn_freg] is constant in
#'   \eqn{s}, and any column is \eqn{\beta_k(t)}). Its one penalty is the
#'   roughness of \eqn{\beta_k} in \eqn{t} (`pen1` \eqn{= R_\theta}; the
#'   weight \eqn{\lambda_{k2}} has nothing to penalize and is held at 0).
#'   The predictor is read at every response point: a complete matrix
#'   linearly between the points of its grid (its values themselves at
#'   those points: with `s = t` the term is exactly
#'   \eqn{\beta_k(t_j)x_{ik}(t_j)}{beta_k(t_j) x_ik(t_j)}), curves on their
#'   own points (or a matrix with missing values) as their smooth
#'   (`integrate = "smooth"`); the predictor's span must cover the
#'   response's.
#'
#'   With `model = "historical"` only the predictor's past acts:
#'   \eqn{\int_{s \le t}\beta_k(t,s)x_{ik}(s)ds}{int_{s <= t} beta_k(t, s) x_ik(s) ds},
#'   the surface on the tensor basis of `response` and `predictor` with the
#'   tensor penalties of the linear model over the whole rectangle (above
#'   the diagonal, where the data say nothing, the penalties carry the
#'   surface on smoothly). It is reported only where \eqn{s \le t}: `NA`
#'   elsewhere in [predict()][predict.kalvorn_freg] and [confint()], a
#'   triangle in [plot()][plot.kalvorn_freg]. The integral up to \eqn{t} of a
#'   complete matrix is the trapezoidal rule over the panels of its grid
#'   below \eqn{t} and, for the panel \eqn{[s_p, s_{p+1}]} that \eqn{t}
#'   cuts, the integral over \eqn{[s_p, t]} of the line through the panel's
#'   two values of \eqn{\psi x}: weights \eqn{h\tau(2-\tau)/2} and
#'   \eqn{h\tau^2/2} at its ends, \eqn{\tau = (t - s_p)/h}, the trapezoidal
#'   rule's \eqn{h/2, h/2} when \eqn{t = s_{p+1}} (a lower-triangular
#'   quadrature; `ws` is not used). Curves on their own points are
#'   integrated exactly as their smooths,
#'   \eqn{a_i^T\int_{lo}^{t}\omega\psi}{a_i' int_lo^t omega psi}. Below the
#'   predictor's span the term is 0, above it the whole integral.
#'
#'   Both terms vary with \eqn{t}, so they do not fit the library's arrays,
#'   which hold one score vector per observation: such a design is fitted
#'   on the observed-points system (see "Curves on their own points")
#'   whatever the kind of response (a complete matrix at its grid's points,
#'   with the weights `wt`), observation \eqn{i}'s row at its point
#'   \eqn{t_{ij}} being
#'   \eqn{[\phi(t_{ij}), z_{ik}(t_{ij})^T \otimes \theta_k(t_{ij}), \dots]}{[phi(t_ij), z_ik(t_ij)' (x) theta_k(t_ij), ...]}
#'   with \eqn{z_{ik}(t) = x_{ik}(t)} (concurrent) or
#'   \eqn{z_{ikv}(t) = \int_{s \le t}\psi_{kv}(s)x_{ik}(s)ds}{z_ikv(t) = int_{s <= t} psi_kv(s) x_ik(s) ds}
#'   (historical). The fit, the leave-one-curve-out criterion, the
#'   selection of the weights, the bands and every method are those of that
#'   system; `xpsi` holds 0 for such a term (it has no score of its own), and
#'   `xrep` its predictor as the rows are read from it (values on its grid,
#'   or its smooth's coefficients). Linear terms and scalars may stand
#'   beside them.
#'
#' @section Curves on their own points:
#'   The two sides are treated differently, because they enter the model
#'   differently.
#'
#'   *The response is fitted at its own points.* Response curves made by
#'   [curves()] (and a response matrix with missing values) are not smoothed:
#'   observation \eqn{i}'s rows of the regression are its stacked response
#'   basis at its own points \eqn{t_{ij}},
#'   \eqn{[\phi(t_{ij}), z_{i1}^T \otimes \theta_1(t_{ij}), \dots]}{[phi(t_ij), z_i1' (x) theta_1(t_ij), ...]}
#'   (\eqn{z_{ik}} its predictor scores), and its squared residuals are
#'   weighted by the trapezoidal weights of its points over the span of
#'   `t` (the end points' weights reach to the ends of the span), so that
#'   each curve weighs as the integral of its squared residual, as a curve on
#'   the complete grid does. The penalties, the ridge and the layout of the
#'   unknowns are those of a complete design, and the leave-one-out
#'   criterion of [freg_cv()] sums each left-out curve's weighted squared
#'   prediction errors at its observed points. Smoothing the response
#'   first would put the smooth's bias into the fit and the criterion (the
#'   error would stop falling with more curves). This observed-points system
#'   is the package's own (kept in `points`); the arrays `yphi`, `ytheta`
#'   and `yy` then hold the observed values' products under the same
#'   weights, and the Gram matrices are exact over the span.
#'
#'   *Predictors are integrated.* The model needs each predictor's scores
#'   \eqn{\int x_{ik}\psi_{kv}}{int x_ik psi_kv}, an integral over the whole
#'   span, which a handful of points cannot give by quadrature alone. With
#'   `integrate = "smooth"` (the default) each predictor's curves are first
#'   smoothed at one \eqn{\lambda} chosen by [smooth_search()]'s default
#'   search (kept in `integrators`), on a basis finer than the predictor
#'   basis (see `smoothing`), and every score is then exact:
#'   \eqn{\int x_i\psi = a_i^T G}{int x_i psi = a_i' G}, with \eqn{a_i}
#'   the curve's coefficients and \eqn{G} the Gram matrix of the smoothing
#'   basis with \eqn{\psi}; this uses curves of any number of points the
#'   smooth can fit. With `integrate = "quadrature"` each score is the
#'   trapezoidal rule over the curve's own points, which needs every curve
#'   observed at both ends of the span. Predictions for new predictor curves
#'   ([predict()][predict.kalvorn_freg] with `newdata` made by [curves()])
#'   integrate them the same way; `fitted()` and `residuals()` are curves at
#'   each response curve's own points.
#'
#'   A matrix with missing values (`NA`) is read as the curves of its
#'   observed values on its grid, and treated in the same way (its
#'   `fitted()` and `residuals()` are matrices again, `NA` where a value is
#'   missing). A complete matrix is integrated on its grid by `wt` and `ws`,
#'   and its fit is the library's. An observation whose response or predictor has no observed
#'   value at all says nothing about the regression: it is named in a
#'   warning and left out (`kept` lists the observations kept).
#' @return An object of class `"kalvorn_fregdata"`: a list of the arrays under
#'   the names above, with `dims` (q x 2 block sizes), `maxr`, `maxs`, `nunk`,
#'   the bases, grids, weights and data (for predictions and plots) and, for
#'   a response at its own points, `points`: the weighted rows `S` (one per
#'   observed value), the weighted values `ys`, each curve's `rows`, the
#'   unpenalized system `A0`, `b0` and the weighted squared norms `yy`;
#'   with concurrent or historical terms also `model` and `xrep`.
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
#' # Scalar on function: each chick's weight on day 21 on its early growth
#' # curve (all diets, the chicks weighed on every day).
#' wa <- tapply(ChickWeight$weight, list(ChickWeight$Time, ChickWeight$Chick), identity)
#' wa <- wa[, colSums(is.na(wa)) == 0]
#' da <- as.numeric(rownames(wa))
#' sof <- freg_design(wa[da == 21, ], wa[da <= 10, ], s = da[da <= 10],
#'                    predictor = bspline(seq(0, 10, by = 5), order = 3))
#' fit <- freg_fit(sof, lam = c(0, 1), ridge = 0)
#' round(predict(fit, s = c(0, 5, 10))$surfaces[[1]][1, ], 2)   # beta(s)
#' head(predict(fit, newdata = wa[da <= 10, 1:3]))               # day-21 weights
#' # Function on scalar: the growth curves on indicators of diets 2-4
#' # (diet 1 the baseline): beta_k(t) is diet k's difference in mean weight.
#' diet <- ChickWeight$Diet[match(colnames(wa), ChickWeight$Chick)]
#' fos <- freg_design(wa, lapply(2:4, function(k) as.numeric(diet == k)), t = da,
#'                    intercept = bspline(seq(0, 21, length.out = 5)))
#' sel <- freg_select(fos)
#' round(predict(sel, t = c(0, 10, 21))$surfaces[[3]][, 1], 1)   # diet 4 - diet 1
#'
#' # Concurrent: New York's daily ozone on the same day's temperature, May
#' # to September 1973, one curve per month (days without an ozone reading
#' # are missing, so the response is fitted at its observed days; the
#' # temperatures, missing only on the 31st of the short months, are read
#' # through their smooths).
#' oz <- tapply(airquality$Ozone, list(airquality$Day, airquality$Month), identity)
#' temp <- tapply(airquality$Temp, list(airquality$Day, airquality$Month), identity)
#' conc <- freg_design(oz, temp, t = 1:31, intercept = bspline(seq(1, 31, length.out = 5)),
#'                     response = bspline(seq(1, 31, length.out = 4), order = 3),
#'                     model = "concurrent")
#' sc <- freg_select(conc)
#' round(predict(sc, t = c(1, 10, 20, 30))$surfaces[[1]][, 1], 2)   # ppb per degree F
#' plot(sc, which = "surface")                               # beta(t) with its band
#' # Historical, on simulated curves (beta(t, s) = 2 exp(-4 (t - s)): the
#' # recent past acts most), on a grid of 21 points.
#' set.seed(1)
#' g <- seq(0, 1, length.out = 21)
#' cosines <- cos(outer(g, 1:5) * pi)
#' x <- sapply(1:60, function(i) rnorm(1) + drop(cosines %*% rnorm(5, sd = 1 / (1:5))))
#' upto <- t(sapply(seq_along(g), function(j)      # the trapezoidal rule up to each t
#'   if (j == 1) numeric(21) else c(quad_weights(g[1:j]), numeric(21 - j))))
#' beta <- function(t, s) 2 * exp(-4 * (t - s))
#' y <- sin(2 * pi * g) + (upto * outer(g, g, beta)) %*% x + matrix(rnorm(21 * 60, sd = 0.2), 21)
#' b5 <- bspline(seq(0, 1, by = 0.25), order = 3)
#' hist <- freg_design(y, x, g, intercept = bspline(seq(0, 1, by = 0.125)), response = b5,
#'                     predictor = b5, model = "historical")
#' sh <- freg_select(hist)
#' tt <- c(0.25, 0.5, 1)
#' ss <- c(0, 0.25, 0.5, 1)
#' round(predict(sh, t = tt, s = ss)$surfaces[[1]], 2)
#' round(ifelse(outer(tt, ss, ">="), outer(tt, ss, beta), NA), 2)   # the truth
#' plot(sh, which = "surface")                               # the triangle s <= t
#' @export
freg_design <- function(y, x, t = NULL, s = t, intercept, response = intercept,
                        predictor = response, wt = quad_weights(t), ws = quad_weights(s),
                        deriv = 2L, penalty = "marginal", integrate = "smooth", smoothing = NULL,
                        model = "linear", data = NULL) {
  .blas_local()
  call <- sys.call()
  # Formulas value ~ time | id with `data` become curves and default bases
  # (R/formula.R); the design is then the one those curves give.
  if (inherits(y, "formula") || !is.null(data))
    list2env(.freg_formula_inputs(y, x, data, if (!missing(intercept)) intercept,
                                  if (!missing(response)) response,
                                  if (!missing(predictor)) predictor, call), environment())
  xs <- if ((is.list(x) && !is.data.frame(x)) && !inherits(x, "kalvorn_curves")) x else list(x)
  q <- length(xs)
  if (q < 1L) .fail("x", "a predictor matrix or a non-empty list of them", .describe(x), call)
  xarg <- if (q == 1L) "x" else sprintf("x[[%d]]", seq_len(q))
  # Scalars: a response given as a numeric vector (scalar-on-function
  # regression) is one value per observation, at one nominal point of the
  # span [0, 1] with weight 1, on constant intercept and response bases; a
  # predictor given as a numeric vector is a scalar covariate z_ik, its
  # score itself on a constant predictor basis (function-on-scalar
  # regression, or a scalar beside curves).
  scalar_y <- .freg_scalar(y)
  scalar_x <- vapply(xs, .freg_scalar, TRUE)
  constant <- .bspline(c(0, 1), 1L)
  if (scalar_y) {
    if (!is.null(t)) .fail("t", "NULL for a scalar response (it has no time)", .describe(t), call)
    if (!missing(wt)) .fail("wt", "left out for a scalar response", .describe(wt), call)
    if (!missing(intercept) || !missing(response))
      .fail(if (missing(intercept)) "response" else "intercept",
            "left out for a scalar response (its bases are the constant)", "a basis", call)
    yvalues <- y
    y <- .curves_matrix(matrix(as.double(y), 1L, dimnames = list(NULL, names(y))), 0.5, call)
    t <- c(0, 1)
    intercept <- constant
    response <- constant
  }
  model <- .freg_model(model, scalar_y, scalar_x, call)
  if (all(scalar_x)) {
    if (!missing(s) && !is.null(s)) .fail("s", "NULL when every predictor is a scalar", .describe(s), call)
    if (!missing(ws)) .fail("ws", "left out when every predictor is a scalar", .describe(ws), call)
    s <- c(0, 1)
  }
  # Curves on their own points: curves() objects, and matrices with missing
  # values (the curves of their observed values on the grid).
  y_curves <- .freg_pointwise(y)
  x_curves <- vapply(xs, .freg_pointwise, TRUE) & !scalar_x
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
    # Predictors made by curves() on grids of their own keep their own.
    own <- lapply(xs, function(v) if (inherits(v, "kalvorn_curves")) v$grid)
    if (inherits(first, "kalvorn_curves") &&
        !all(vapply(own, function(g) is.null(g) || identical(g, first$grid), TRUE)))
      s <- lapply(seq_len(q), function(k) if (scalar_x[k]) NULL else own[[k]] %||% first$grid)
  }
  t <- .increasing(.vector(t, "t", call, min_len = 2L), "t", call)
  # Each predictor's grid: one shared grid `s`, or a list with one per
  # predictor (NULL for a scalar covariate).
  grids <- is.list(s)
  if (grids) {
    if (length(s) != q)
      .fail("s", sprintf("a grid, or a list of %d grids (one per predictor, NULL for a scalar)", q),
            .describe(s), call)
    sk <- lapply(seq_len(q), function(k) {
      if (scalar_x[k]) return(NULL)
      .increasing(.vector(s[[k]], sprintf("s[[%d]]", k), call, min_len = 2L), sprintf("s[[%d]]", k), call)
    })
    s <- sk
  } else {
    s <- .increasing(.vector(s, "s", call, min_len = 2L), "s", call)
    sk <- rep(list(s), q)
  }
  sarg <- if (grids) sprintf("s[[%d]]", seq_len(q)) else rep("s", q)
  y <- .freg_side(y, t, "y", "t", call, min_cols = 2L)
  given <- attr(y, "given") %||% y
  attr(y, "given") <- NULL
  n <- if (inherits(y, "kalvorn_curves")) length(y) else ncol(y)
  if (n < 2L) .fail("y", "at least two response curves", .describe(given), call)
  xgiven <- xs
  for (k in seq_len(q)) {
    if (scalar_x[k]) {
      xs[[k]] <- .vector(xs[[k]], xarg[k], call, len = n, why = "a scalar covariate, one value per observation")
      next
    }
    xs[[k]] <- .freg_side(xs[[k]], sk[[k]], xarg[k], sarg[k], call, ncol = n,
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
  if (!any(x_curves) && !is.null(smoothing))
    .fail("smoothing", "NULL when no predictor is given as curves made by curves() or with missing values (only those are smoothed)",
          .describe(smoothing), call)
  intercept <- .check_basis(intercept, "intercept", call)
  bases <- function(b, arg) {
    b <- if (inherits(b, "kalvorn_basis")) rep(list(b), q) else b
    if (!is.list(b) || length(b) != q)
      .fail(arg, sprintf("a basis or a list of %d bases, one per predictor", q), .describe(b), call)
    lapply(seq_len(q), function(k) .check_basis(b[[k]], sprintf("%s[[%d]]", arg, k), call))
  }
  response <- bases(response, "response")
  constant_x <- scalar_x | model == "concurrent"
  if (any(constant_x)) {
    # A scalar covariate's predictor basis is the constant, and so is a
    # concurrent term's (its coefficient is beta(t) alone); their entries of
    # `predictor` (a basis, or NULL in a list) are not used.
    if (inherits(predictor, "kalvorn_basis")) predictor <- rep(list(predictor), q)
    if (!is.list(predictor) || length(predictor) != q)
      .fail("predictor", sprintf("a basis or a list of %d bases, one per predictor", q), .describe(predictor), call)
    predictor[constant_x] <- list(constant)
  }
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
    if (!constant_x[k]) covers(predictor[[k]], sk[[k]], sprintf("predictor[[%d]]", k), sarg[k])
  }
  if (y_curves) .freg_in_span(y, t, "t", c(list(intercept), response), "y", call)
  for (k in which(x_curves)) .freg_in_span(xs[[k]], sk[[k]], sarg[k], predictor[k], xarg[k], call)
  wt <- if (y_curves) NULL else .vector(wt, "wt", call, len = length(t), why = "one per point of `t`")
  if (any(wt < 0)) .fail("wt", "non-negative weights", "a negative weight", call)
  if (grids) {
    # One set of weights per grid: by default the trapezoidal rule of each.
    on_grid <- !(x_curves | scalar_x)
    if (missing(ws)) ws <- lapply(seq_len(q), function(k) if (on_grid[k]) .trapezoid_weights(sk[[k]]))
    if (!is.list(ws) || length(ws) != q)
      .fail("ws", sprintf("a list of %d weight vectors, one per grid of `s` (NULL where unused)", q),
            .describe(ws), call)
    wsk <- lapply(seq_len(q), function(k) {
      if (!on_grid[k]) return(NULL)
      w <- .vector(ws[[k]], sprintf("ws[[%d]]", k), call, len = length(sk[[k]]),
                   why = sprintf("one per point of `s[[%d]]`", k))
      if (any(w < 0)) .fail(sprintf("ws[[%d]]", k), "non-negative weights", "a negative weight", call)
      w
    })
    ws <- wsk
  } else {
    ws <- if (all(x_curves | scalar_x)) NULL else .vector(ws, "ws", call, len = length(s), why = "one per point of `s`")
    if (any(ws < 0)) .fail("ws", "non-negative weights", "a negative weight", call)
    wsk <- rep(list(ws), q)
  }
  deriv <- .count(deriv, "deriv", call, min = 0L)
  penalty <- .choice(penalty, "penalty", call, c("integrated", "marginal"))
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
      xs[[k]] <- if (inherits(xs[[k]], "kalvorn_curves")) xs[[k]][kept] else
        if (scalar_x[k]) xs[[k]][kept] else xs[[k]][, kept, drop = FALSE]
      xgiven[[k]] <- if (inherits(xgiven[[k]], "kalvorn_curves")) xgiven[[k]][kept] else
        if (scalar_x[k]) xgiven[[k]][kept] else xgiven[[k]][, kept, drop = FALSE]
    }
    if (scalar_y) yvalues <- yvalues[kept]
  }
  if (how == "quadrature" && any(x_curves & model != "linear"))
    .fail("integrate", "\"smooth\" for a concurrent or historical predictor given as curves (its values are needed at every response point, which its own points' trapezoidal rule does not give)",
          "\"quadrature\"", call)
  smoothing <- if (any(x_curves)) .smoothing_bases(smoothing, how, xs, sk, predictor, call)
  arrays <- .design_build(y, xs, t, sk, wt, wsk, intercept, response, predictor, deriv, how,
                          smoothing, call, model, penalty)
  # A constant basis has no roughness: the penalties of the scalar sides
  # are 0, and their weights are held at 0 by the selection.
  if (scalar_y) {
    arrays$rphi[] <- 0
    arrays$pen1[] <- 0
  }
  arrays$pen2[, , scalar_x | model == "concurrent"] <- 0
  observed <- .freg_observed(y, given, t, wt)
  if (scalar_y)
    observed <- c(observed[c("t", "y", "w", "names")],
                  list(shape = "scalar", rows = NULL, groups = list(list(t = 0.5, index = seq_along(y)))))
  points <- if (y_curves) .freg_points(observed, arrays$xpsi, arrays$dims, intercept, response)
  des <- structure(c(arrays, list(intercept = intercept, response = response, predictor = predictor,
                                  t = t, s = s, wt = wt, ws = ws, y = if (scalar_y) yvalues else given,
                                  x = xgiven,
                                  observed = observed, kept = kept, points = points, penalty = penalty,
                                  scalar = list(y = scalar_y, x = scalar_x))),
                   class = "kalvorn_fregdata")
  # The concurrent and historical terms depend on t: their rows are built
  # point by point (freg-models.R), for every kind of response.
  if (any(model != "linear")) des <- .freg_varying_design(des, model, call)
  des
}

# Whether a side of the design is a scalar per observation: a numeric
# vector without dimensions, of at least two values (a single number is
# refused as a side of any kind).
.freg_scalar <- function(v) {
  !inherits(v, "kalvorn_curves") && is.null(dim(v)) && !is.list(v) && (is.double(v) || is.integer(v)) &&
    length(v) >= 2L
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

# Curves on their own points must lie within the span of their grid (the
# interval their products are taken over), which lies within the bases'
# common range; the error names both.
.freg_in_span <- function(x, grid, garg, bases, arg, call) {
  lo <- min(grid)
  hi <- max(grid)
  for (c in seq_along(x$t)) {
    out <- which(x$t[[c]] < lo | x$t[[c]] > hi)
    if (length(out))
      .fail(arg, sprintf("curves with their times inside the span [%s, %s] of `%s` (the interval they are integrated over; the bases cover [%s, %s], and `%s` may reach that far)",
                         format(lo), format(hi), garg,
                         format(max(vapply(bases, function(b) b$range[1L], 0))),
                         format(min(vapply(bases, function(b) b$range[2L], 0))), garg),
            sprintf("time %s in curve %s", format(x$t[[c]][out[1L]]), dQuote(x$names[c], FALSE)), call)
  }
  invisible(x)
}

# The default basis a predictor's curves are smoothed on. The predictor
# basis psi is chosen for the surface, and is usually coarser than the
# curves: a curve smoothed on it loses what psi cannot show, and that bias
# enters every score. The default is therefore cubic B-splines over the
# span of s with equally spaced breaks, as many intervals as 0.7 times the
# median number of points per curve (so that the penalized smooth, its
# lambda chosen by the smoother's search, has room to follow the curves
# without interpolating them) but no more than half the distinct sampling
# times (curves sharing a grid, as a matrix with missing values gives, leave
# a finer basis undetermined between its points), and no fewer than psi
# has; a periodic or
# Fourier psi (not cubic B-splines) is kept as it is.
.smoothing_default <- function(x, s, psi) {
  if (!inherits(x, "kalvorn_curves") || !identical(class(psi)[1L], "kalvorn_bspline")) return(psi)
  distinct <- length(unique(unlist(x$t, use.names = FALSE)))
  intervals <- max(length(psi$breaks) - 1L,
                   min(ceiling(0.7 * stats::median(lengths(x$t))), distinct %/% 2L))
  .bspline(seq(min(s), max(s), length.out = intervals + 1L), 4L)
}

# The observations kept: those whose response and every predictor have an
# observed value; the others are named in a warning.
.freg_observed_curves <- function(y, xs, xarg, call) {
  count <- function(v) if (inherits(v, "kalvorn_curves")) lengths(v$t) else
    if (is.null(dim(v))) rep(1L, length(v)) else rep(nrow(v), ncol(v))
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
# response is a matrix, exact otherwise; the penalties are exact, in the
# form `penalty` names.
.design_build <- function(y, xs, t, s, wt, ws, intercept, response, predictor, deriv, how,
                          smoothing, call, model = rep("linear", length(xs)), penalty = "marginal") {
  q <- length(xs)
  n <- if (inherits(y, "kalvorn_curves")) length(y) else ncol(y)
  # The arrays are indexed by position alone.
  if (!inherits(y, "kalvorn_curves")) dimnames(y) <- NULL
  for (k in seq_len(q)) if (!inherits(xs[[k]], "kalvorn_curves")) xs[[k]] <- unname(xs[[k]])
  dims <- cbind(vapply(response, `[[`, 1L, "nbasis"), vapply(predictor, `[[`, 1L, "nbasis"))
  maxr <- max(dims[, 1L])
  maxs <- max(dims[, 2L])
  m <- intercept$nbasis
  xarg <- if (q == 1L) "x" else sprintf("x[[%d]]", seq_len(q))
  integrators <- vector("list", q)
  xrep <- vector("list", q)
  xpsi <- array(0, c(n, maxs, q))
  # Each predictor is integrated over its own grid s[[k]] by its own
  # weights ws[[k]]. A concurrent or historical term has no score of its
  # own (its predictor term depends on t; freg-models.R builds its rows):
  # its curves are only read here, for their smooth.
  for (k in seq_len(q)) {
    if (is.null(dim(xs[[k]])) && !inherits(xs[[k]], "kalvorn_curves")) {
      xpsi[, 1L, k] <- xs[[k]]
    } else if (inherits(xs[[k]], "kalvorn_curves")) {
      integrators[[k]] <- .curve_integrator(xs[[k]], how, smoothing$x[[k]], min(s[[k]]), max(s[[k]]),
                                            xarg[k], call)
      if (model[k] != "linear") {
        xrep[[k]] <- t(.curve_smooth_coef(xs[[k]], integrators[[k]], xarg[k], call))
        next
      }
      p <- .curve_products(xs[[k]], integrators[[k]], list(predictor[[k]]), xarg[k], call)
      xpsi[, seq_len(dims[k, 2L]), k] <- p$prods[[1L]]
    } else if (model[k] == "linear") {
      xpsi[, seq_len(dims[k, 2L]), k] <- crossprod(xs[[k]], ws[[k]] * .freg_basis(predictor[[k]], s[[k]]))
    } else {
      xrep[[k]] <- t(xs[[k]])
    }
  }
  ytheta <- array(0, c(n, maxr, q))
  gphith <- array(0, c(m, maxr, q))
  gthth <- array(0, c(maxr, maxr, (q * (q + 1L)) %/% 2L))
  if (inherits(y, "kalvorn_curves")) {
    # The response is fitted at its own points (.freg_points()); its
    # products here are those of its observed values under their weights.
    lo <- min(t)
    hi <- max(t)
    yint <- NULL
    p <- .curve_products(y, list(how = "quadrature", lo = lo, hi = hi),
                         c(list(intercept), response), "y", call)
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
    # The integrated roughness of the surface weighs each direction's
    # roughness by the other's Gram matrix; the marginal form by the
    # identity on the coefficients.
    g_theta <- if (penalty == "integrated") .freg_penalty(response[[k]], 0L) else diag(dims[k, 1L])
    g_psi <- if (penalty == "integrated") .freg_penalty(predictor[[k]], 0L) else diag(dims[k, 2L])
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
  c(list(ytheta = ytheta, xpsi = xpsi,
         rphi = .freg_penalty(intercept, min(deriv, intercept$order - 1L)),
         pen1 = pen1, pen2 = pen2, gphi = gphi, gphith = gphith,
         gthth = gthth, yphi = yphi, yy = yy, dims = dims, maxr = maxr, maxs = maxs,
         nunk = as.integer(m + sum(dims[, 1L] * dims[, 2L])),
         integrate = how, integrators = list(x = integrators)),
    if (any(model != "linear")) list(xrep = xrep))
}

#' @export
print.kalvorn_fregdata <- function(x, ...) {
  .blas_local()
  cat(sprintf("Functional regression data: %d observations, %d predictor%s, %d intercept functions\n",
              nrow(x$yphi), nrow(x$dims), if (nrow(x$dims) == 1L) "" else "s", ncol(x$yphi)))
  cat(sprintf("  coefficient blocks (r_k x s_k): %s; %d unknowns\n",
              paste(sprintf("%d x %d", x$dims[, 1L], x$dims[, 2L]), collapse = ", "), x$nunk))
  if (isTRUE(x$scalar$y)) cat("  a scalar response (scalar-on-function regression)\n")
  else if (!is.null(x$points))
    cat(sprintf("  the response fitted at its own points: %d observed values\n", nrow(x$points$S)))
  for (m in c("concurrent", "historical"))
    if (any(x$model == m))
      cat(sprintf("  %s term%s (beta%s): predictor%s %s\n", m, if (sum(x$model == m) == 1L) "" else "s",
                  if (m == "concurrent") "(t) x(t)" else "(t, s) x(s), s <= t",
                  if (sum(x$model == m) == 1L) "" else "s", paste(which(x$model == m), collapse = ", ")))
  if (is.list(x$s)) cat("  each predictor on its own grid\n")
  if (identical(x$penalty, "marginal"))
    cat("  marginal penalties of the surfaces (I (x) R_theta, R_psi (x) I)\n")
  if (any(x$scalar$x))
    cat(sprintf("  scalar covariates: predictor%s %s\n", if (sum(x$scalar$x) == 1L) "" else "s",
                paste(which(x$scalar$x), collapse = ", ")))
  invisible(x)
}

#' @section Normal equations of the functional regression:
#' `kalvorn:::freg_system(design, lamphi = 0, lam = 0, ridge = 0)` assembles
#' the penalized normal equations \eqn{A x = b} that [freg_fit()] solves:
#' \eqn{A_{\phi\phi} = n G_\phi + \lambda_\phi R_\phi}, the cross blocks
#' \eqn{\bar z_k \otimes G_{\phi\theta_k}^T}, the blocks
#' \eqn{(Z_l^T Z_k) \otimes G_{\theta_l\theta_k}}, the block penalties
#' \eqn{\lambda_{k1} P_{k1} + \lambda_{k2} P_{k2}} on the diagonal blocks and
#' the ridge on the whole diagonal.
#' `kalvorn:::freg_obs_system(design, i, ridge = 0)` is observation `i`'s own
#' unpenalized share (with the ridge), and
#' `kalvorn:::freg_obs_residual(design, i, coef, ridge = 0)` the residual
#' product \eqn{\langle y_i,y_i\rangle - 2x^T b_i + x^T A_i x}{<y_i, y_i> - 2 x'b_i + x'A_i x}
#' of coefficients `coef` (length `nunk`) on observation `i`. The design
#' and the weights `lamphi`, `lam` and `ridge` are those of [freg_fit()].
#' The first two return a list with the symmetric matrix `amat` (the
#' routines write its lower block triangle; the upper one is its mirror
#' image) and `rhs`, the third the residual product.
#' @examples
#' # The regression's normal equations, solved directly.
#' set.seed(3)
#' s <- seq(0, 1, length.out = 15)
#' t <- seq(0, 1, length.out = 12)
#' x <- sapply(1:8, function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(pi * s) + rnorm(1))
#' y <- 1 + t %o% colMeans(x) + matrix(rnorm(96, sd = 0.5), 12)
#' d <- freg_design(y, x, t, s, intercept = bspline(c(0, 0.5, 1)),
#'                  response = bspline(c(0, 1), order = 3),
#'                  predictor = bspline(c(0, 0.5, 1), order = 3))
#' sys <- kalvorn:::freg_system(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)
#' coef <- solve(sys$amat, sys$rhs)
#' max(abs(coef - freg_fit(d, lamphi = 1e-4, lam = 1e-4, ridge = 1e-4)$coef))
#' # Observation 1's own share of the system, and its residual product.
#' dim(kalvorn:::freg_obs_system(d, 1)$amat)
#' kalvorn:::freg_obs_residual(d, 1, coef)
#' # The criterion's derivatives in the weights (see below).
#' kalvorn:::freg_gradient(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4)
#' kalvorn:::freg_gradient(d, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4, loo = "refit")
#' @rdname kalvorn-native
#' @usage NULL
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
  if (!is.null(d$points))
    return(list(amat = .freg_points_system(d, lamphi, lam, ridge), rhs = d$points$b0))
  N <- d$nunk
  r <- .prepfr(d, ridge, lamphi, lam)
  list(amat = .mirror_lower(matrix(r$amat, N, N)), rhs = r$rhs)
}

#' @rdname kalvorn-native
#' @usage NULL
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
  if (!is.null(d$points)) {
    Si <- d$points$S[d$points$rows[[i]], , drop = FALSE]
    A <- crossprod(Si)
    diag(A) <- diag(A) + ridge
    return(list(amat = A, rhs = drop(crossprod(Si, d$points$ys[d$points$rows[[i]]]))))
  }
  r <- .prepfri(d, .obs_slices(d, i), ridge)
  list(amat = .mirror_lower(matrix(r$amat, N, N)), rhs = r$rhs)
}

#' @rdname kalvorn-native
#' @usage NULL
freg_obs_residual <- function(design, i, coef, ridge = 0) {
  .blas_local()
  call <- sys.call()
  d <- .freg_arrays(design, call)
  i <- .obs(i, d$n, call)
  coef <- .vector(coef, "coef", call, len = d$nunk, why = "nunk = m + sum(r_k * s_k)")
  ridge <- .scalar(ridge, "ridge", call, min = 0)
  rssi <- .freg_obs_rss(d, i, coef, ridge)
  .nonfinite_warning("freg_obs_residual", "the residual product", rssi,
                     .design_inputs(d, list(coef = coef, ridge = ridge)))
  rssi
}


# Observation i's residual product under coefficients coef, with the ridge's
# share ridge * ||coef||^2: at its observed points for a response fitted at
# its own points, otherwise as the library computes it from the arrays.
.freg_obs_rss <- function(d, i, coef, ridge) {
  if (is.null(d$points)) return(.inprodresi(d, .obs_slices(d, i), ridge, coef)$rssi)
  r <- d$points$rows[[i]]
  sum((d$points$ys[r] - d$points$S[r, , drop = FALSE] %*% coef)^2) + ridge * sum(coef^2)
}

# ---- The response at its own points ---------------------------------------------------
#
# A response given as curves on their own points (curves() or a matrix with
# missing values) is fitted at those points, not through a smooth of it:
# observation i's rows of the regression are its stacked response basis at
# its own points t_ij,
#   X_i = [phi(t_ij), z_i1' (x) theta_1(t_ij), ..., z_iq' (x) theta_q(t_ij)],
# (one row per observed value, z_ik the predictor scores), and its squared
# residuals are weighted by the trapezoidal weights w_ij of its points over
# the span of t (.span_weights()), so that each curve weighs as the integral
# of its squared residual, as a curve on the complete grid does. With
# S_i = W_i^(1/2) X_i and ys_i = W_i^(1/2) y_i the unpenalized normal
# equations are A0 = sum_i S_i'S_i, b0 = sum_i S_i'ys_i: the penalties, the
# ridge and the Kronecker layout of the unknowns are those of the arrays. The
# library's routines take one Gram matrix of the response basis shared by
# every observation, which a curve on its own points does not have (its
# Gram matrix is X_i'W_i X_i, of rank at most its number of points), so this
# system is the package's: built here once per design, solved and
# cross-validated beside the library (loo-freg.R).

# The observed-points system from the observed values (.freg_observed()),
# the predictor scores and the response-side bases: the weighted rows S (one
# per observed value, in curve order), the weighted values ys, each curve's
# rows, A0, b0 and each curve's weighted squared norm.
.freg_points <- function(obs, xpsi, dims, intercept, response) {
  n <- length(obs$t)
  tp <- unlist(obs$t, use.names = FALSE)
  M <- length(tp)
  curve <- rep(seq_len(n), lengths(obs$t))
  sw <- sqrt(unlist(obs$w, use.names = FALSE))
  X <- .freg_basis(intercept, tp)
  for (k in seq_len(nrow(dims))) {
    r <- dims[k, 1L]
    s <- dims[k, 2L]
    th <- .freg_basis(response[[k]], tp)
    Z <- matrix(xpsi[curve, seq_len(s), k], M, s)
    # Column (v - 1) r + u of block k: z_ikv theta_ku(t), as vec(B_k) orders them.
    X <- cbind(X, Z[, rep(seq_len(s), each = r), drop = FALSE] * th[, rep(seq_len(r), s), drop = FALSE])
  }
  S <- sw * X
  ys <- sw * unlist(obs$y, use.names = FALSE)
  rows <- unname(split(seq_len(M), factor(curve, levels = seq_len(n))))
  list(S = S, ys = ys, rows = rows, A0 = crossprod(S), b0 = drop(crossprod(S, ys)),
       yy = vapply(rows, function(r) sum(ys[r]^2), 0))
}

# The penalized system of the observed points: A0 plus the penalties on
# their blocks and the ridge on the diagonal.
.freg_points_system <- function(d, lamphi, lam, ridge) {
  A <- d$points$A0
  m <- d$m
  if (m) A[seq_len(m), seq_len(m)] <- A[seq_len(m), seq_len(m)] + lamphi * d$rphi
  o <- m
  for (k in seq_len(d$q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    at <- o + seq_len(K)
    A[at, at] <- A[at, at] + lam[k, 1L] * d$pen1[seq_len(K), seq_len(K), k] +
      lam[k, 2L] * d$pen2[seq_len(K), seq_len(K), k]
    o <- o + K
  }
  diag(A) <- diag(A) + ridge
  A
}

# The solve of the observed-points system: the coefficients and the flag
# (1 when the system is singular to working precision), and its Cholesky
# factor when it is positive definite.
.freg_points_solve <- function(d, lamphi, lam, ridge) {
  A <- .freg_points_system(d, lamphi, lam, ridge)
  U <- tryCatch(chol(A), error = function(e) NULL)
  if (!is.null(U)) {
    coef <- backsolve(U, forwardsolve(t(U), d$points$b0))
    return(list(coef = drop(coef), flag = 0L, factor = U))
  }
  # Not positive definite: LU without the condition test, singular only
  # when exactly so (the fit's conditioning check reports the rest).
  coef <- tryCatch(solve(A, d$points$b0, tol = 0), error = function(e) NULL)
  if (is.null(coef)) return(list(coef = rep(NA_real_, d$nunk), flag = 1L, factor = NULL))
  list(coef = drop(coef), flag = 0L, factor = NULL)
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
    .fail("smoothing$x",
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
    A <- .curve_smooth_coef(x, integ, arg, call)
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

# The coefficients of curves x smoothed as integrator `integ` (how =
# "smooth") says, one column per curve.
.curve_smooth_coef <- function(x, integ, arg, call) {
  d <- .smooth_data(x, integ$basis, integ$penalty, NULL, call)
  fit <- suppressWarnings(.smooth_fit_at(d, integ$lambda, NULL, "freg_design"))
  A <- fit$coef
  bad <- which(colSums(!is.finite(A)) > 0L)
  if (length(bad))
    .fail(arg, "curves whose points determine a smooth on the smoothing basis",
          sprintf("%s with too few points", .curve_list(x$names[bad])), call)
  A
}

# The predictor scores int x_ik psi_kv of predictor curves for predictor k
# of a design: curves integrated as the design integrated its own, a matrix
# on the design's grid s by its quadrature weights.
.predictor_scores <- function(des, xk, k, call) {
  if (inherits(xk, "kalvorn_curves")) {
    integ <- des$integrators$x[[k]]
    if (is.null(integ)) integ <- .curve_integrator(xk, "quadrature", NULL, min(.freg_grid(des, k)),
                                                   max(.freg_grid(des, k)), "newdata", call)
    .curves_in_range(xk, des$predictor[[k]], "newdata", call)
    return(.curve_products(xk, integ, list(des$predictor[[k]]), "newdata", call)$prods[[1L]])
  }
  crossprod(xk, .freg_grid_weights(des, k) * .freg_basis(des$predictor[[k]], .freg_grid(des, k)))
}

# Predictor k's grid and quadrature weights: the shared `s` and `ws`, or
# its own when the design was given one grid per predictor (a scalar's is
# the span [0, 1] of its constant basis).
.freg_grid <- function(des, k) if (is.list(des$s)) des$s[[k]] %||% c(0, 1) else des$s
.freg_grid_weights <- function(des, k) if (is.list(des$s)) des$ws[[k]] else des$ws

# The bases predictor curves are smoothed on before their products are
# taken: given as smoothing = list(x = ) (one basis or one per predictor), by
# default .smoothing_default(). The response is never smoothed: it is fitted
# at its own points.
.smoothing_bases <- function(smoothing, how, xs, s, predictor, call) {
  q <- length(xs)
  if (how == "quadrature") {
    if (!is.null(smoothing))
      .fail("smoothing", "NULL with integrate = \"quadrature\" (nothing is smoothed)",
            .describe(smoothing), call)
    return(list(x = vector("list", q)))
  }
  if (!is.null(smoothing) && (!is.list(smoothing) || inherits(smoothing, "kalvorn_basis") ||
                              !identical(names(smoothing), "x")))
    .fail("smoothing", "NULL or list(x = ) with a basis or one per predictor (the response is fitted at its own points, never smoothed)",
          .describe(smoothing), call)
  xb <- smoothing$x
  xb <- if (is.null(xb)) lapply(seq_len(q), function(k) .smoothing_default(xs[[k]], s[[k]], predictor[[k]])) else
    if (inherits(xb, "kalvorn_basis")) rep(list(xb), q) else xb
  if (!is.list(xb) || length(xb) != q)
    .fail("smoothing$x", sprintf("a basis or a list of %d bases, one per predictor", q), .describe(xb), call)
  xb <- lapply(seq_len(q), function(k) .check_basis(xb[[k]], sprintf("smoothing$x[[%d]]", k), call))
  list(x = xb)
}

# Trapezoidal weights of grid x (the default `ws` of a grid given in a list).
.trapezoid_weights <- function(x) {
  h <- diff(x)
  (c(h, 0) + c(0, h)) / 2
}

# ---- The concurrent and historical models -------------------------------------------
#
# A predictor term may depend on t:
#   linear      int beta(t, s) x_i(s) ds              (the library's model)
#   concurrent  beta(t) x_i(t)
#   historical  int_{s <= t} beta(t, s) x_i(s) ds
# The library's arrays hold one score vector z_ik per observation, which a
# term varying with t does not have, but the observed-points system takes
# any rows: observation i's row at its point t_ij is
#   [phi(t_ij), ..., z_ik(t_ij)' (x) theta_k(t_ij), ...]
# with the score now a function of the point,
#   concurrent  z_ik(t) = x_i(t)                        (one entry: psi = 1)
#   historical  z_ikv(t) = int_lo^t psi_kv(s) x_i(s) ds,
# and a linear term's constant z_ik. The unknowns keep the Kronecker layout
# vec(B_k), so the penalties are the linear model's: a concurrent
# beta(t) = theta(t)'b has pen1 = R_theta (the constant basis's Gram is 1
# on [0, 1]) and no pen2; a historical surface has both tensor penalties
# over the whole rectangle (the data say nothing above the diagonal s > t,
# where the penalties carry the surface smoothly, and where it is not
# reported). Fitting, leave-one-curve-out and bands are those of any
# observed-points system.
#
# A term's predictor is kept as `xrep` (one row per observation): its values
# on its grid for a complete matrix, its smooth's coefficients for curves
# (integrate = "smooth"), from which z_ik(t) is read at any t:
#   grid, concurrent    linear interpolation between the grid's points
#                       (the values themselves at the grid's points);
#   grid, historical    the trapezoidal rule of psi_kv x_i over the grid cut
#                       at t, whose last panel [s_p, t] is integrated as the
#                       line through the panel's two values (weights
#                       h tau (2 - tau)/2 and h tau^2/2 at its ends, tau the
#                       fraction of the panel covered; at t = s_p+1 the whole
#                       panel's h/2, h/2);
#   smooth, concurrent  the smooth at t;
#   smooth, historical  a'int_lo^t omega psi, exact by Gauss-Legendre on
#                       the pieces of both bases, the last piece cut at t.
# Points t below the grid's span have z(t) = 0, above it the whole integral.

# The model of each predictor: one for all the predictors that are curves
# (scalar covariates stay linear), or one per predictor.
.freg_model <- function(model, scalar_y, scalar_x, call) {
  choices <- c("linear", "concurrent", "historical")
  q <- length(scalar_x)
  if (!is.character(model) || !(length(model) %in% c(1L, q)) || anyNA(model) ||
      !all(model %in% choices))
    .fail("model", sprintf("one of %s, or one per predictor (%d)",
                           paste(dQuote(choices, FALSE), collapse = ", "), q), .describe(model), call)
  if (length(model) == 1L) model <- ifelse(scalar_x, "linear", model)
  if (any(model != "linear" & scalar_x))
    .fail("model", "\"linear\" for a scalar covariate (it has no argument to vary with t)",
          sprintf("\"%s\" for predictor %d", model[model != "linear" & scalar_x][1L],
                  which(model != "linear" & scalar_x)[1L]), call)
  if (scalar_y && any(model != "linear"))
    .fail("model", "\"linear\" for a scalar response (the concurrent and historical terms vary with the response's t)",
          sprintf("\"%s\"", model[model != "linear"][1L]), call)
  model
}

# Whether predictor k of a design is a term varying with t.
.freg_varying <- function(des, k) !is.null(des$model) && des$model[k] != "linear"

# Linear interpolation from grid s to points tp (inside its span): one row
# per point.
.interp_matrix <- function(s, tp) {
  j <- findInterval(tp, s, rightmost.closed = TRUE, all.inside = TRUE)
  f <- (tp - s[j]) / (s[j + 1L] - s[j])
  L <- matrix(0, length(tp), length(s))
  L[cbind(seq_along(tp), j)] <- 1 - f
  L[cbind(seq_along(tp), j + 1L)] <- f
  L
}

# The lower-triangular quadrature of the historical term: row j holds the
# weights of the grid s for int_{s_1}^{t_j}, the trapezoidal rule over the
# whole panels below t_j and the line through the last panel's two values
# over its covered part (see above).
.partial_trapezoid <- function(s, tp) {
  ns <- length(s)
  h <- diff(s)
  Q <- matrix(0, length(tp), ns)
  for (j in seq_along(tp)) {
    tc <- min(max(tp[j], s[1L]), s[ns])
    if (tc == s[1L]) next
    p <- findInterval(tc, s, rightmost.closed = TRUE)
    w <- numeric(ns)
    for (i in seq_len(p - 1L)) {
      w[i] <- w[i] + h[i] / 2
      w[i + 1L] <- w[i + 1L] + h[i] / 2
    }
    tau <- (tc - s[p]) / h[p]
    w[p] <- w[p] + h[p] * tau * (2 - tau) / 2
    w[p + 1L] <- w[p + 1L] + h[p] * tau^2 / 2
    Q[j, ] <- w
  }
  Q
}

# int_lo^{t_j} (omega' a_i)(s) psi_v(s) ds for every point t_j (clamped to
# [lo, hi]) and every curve's coefficients a_i (the rows of A): exact by
# Gauss-Legendre on the pieces of both bases, cumulated over the whole
# pieces below t_j and the last piece cut at t_j. One nt x n matrix per
# psi_v.
.cumulative_products <- function(omega, psi, lo, hi, tp, A) {
  cuts <- c(lo, hi, .basis_cuts(omega, lo, hi), .basis_cuts(psi, lo, hi))
  cuts <- sort(unique(cuts[cuts >= lo & cuts <= hi]))
  gl <- .gauss_legendre(max(1L, ceiling((.basis_quad_order(omega) + .basis_quad_order(psi)) / 2)))
  ng <- length(gl$nodes)
  segments <- function(a, b) {
    half <- (b - a) / 2
    x <- as.vector(outer(gl$nodes, half) + rep(a + half, each = ng))
    w <- as.vector(outer(gl$weights, half))
    F <- .freg_basis(omega, x) %*% t(A)
    P <- .freg_basis(psi, x)
    group <- rep(seq_along(a), each = ng)
    lapply(seq_len(ncol(P)), function(v) rowsum(w * P[, v] * F, group, reorder = FALSE))
  }
  whole <- segments(cuts[-length(cuts)], cuts[-1L])
  tc <- pmin(pmax(tp, lo), hi)
  j <- findInterval(tc, cuts, rightmost.closed = TRUE)
  part <- segments(cuts[j], tc)
  lapply(seq_along(whole), function(v) {
    below <- rbind(0, apply(whole[[v]], 2L, cumsum))
    matrix(below[j, , drop = FALSE] + part[[v]], length(tp))
  })
}

# The scores z_ik(t) of a varying term k at points tp for the curves whose
# representation is zk (rows of `xrep`): one length(tp) x nrow(zk) matrix
# per entry of the score.
.freg_term_values <- function(des, k, zk, tp) {
  integ <- des$integrators$x[[k]]
  if (des$model[k] == "concurrent") {
    E <- if (is.null(integ)) .interp_matrix(.freg_grid(des, k), tp) else .freg_basis(integ$basis, tp)
    return(list(E %*% t(zk)))
  }
  if (is.null(integ)) {
    sg <- .freg_grid(des, k)
    Q <- .partial_trapezoid(sg, tp)
    psi <- .freg_basis(des$predictor[[k]], sg)
    return(lapply(seq_len(ncol(psi)), function(v) Q %*% (psi[, v] * t(zk))))
  }
  .cumulative_products(integ$basis, des$predictor[[k]], integ$lo, integ$hi, tp, zk)
}

# Term k's share of the predicted curves at tp: sum_v (theta(t)'B)_v z_v(t).
.freg_term_part <- function(des, k, B, tp, zk) {
  zt <- .freg_term_values(des, k, zk, tp)
  thB <- .freg_basis(des$response[[k]], tp) %*% B
  out <- 0
  for (v in seq_along(zt)) out <- out + thB[, v] * zt[[v]]
  out
}

# The rows mapping the unknowns to each curve's response at points tp, for
# the design's terms with representations Z (one matrix per predictor, one
# row per curve): a list with one length(tp) x nunk matrix per curve.
.freg_term_rows <- function(des, tp, Z) {
  phi <- .freg_basis(des$intercept, tp)
  theta <- lapply(des$response, .freg_basis, x = tp)
  q <- length(Z)
  zt <- lapply(seq_len(q), function(k) if (.freg_varying(des, k)) .freg_term_values(des, k, Z[[k]], tp))
  lapply(seq_len(nrow(Z[[1L]])), function(i) {
    do.call(cbind, c(list(phi), lapply(seq_len(q), function(k) {
      if (is.null(zt[[k]])) return(kronecker(t(Z[[k]][i, ]), theta[[k]]))
      # Column (v - 1) r + u: z_ikv(t) theta_ku(t), as vec(B_k) orders them.
      do.call(cbind, lapply(zt[[k]], function(z) z[, i] * theta[[k]]))
    })))
  })
}

# The representation of new predictor curves for varying term k: values on
# the design's grid (a complete matrix on it), or the coefficients of their
# smooth on the design's smoothing basis at its lambda.
.freg_term_data <- function(des, xk, k, call) {
  integ <- des$integrators$x[[k]]
  if (is.null(integ)) {
    if (inherits(xk, "kalvorn_curves"))
      .fail("newdata", sprintf("a complete matrix on the grid of predictor %d (the design read its %s term on that grid, not through smooths)",
                               k, des$model[k]), "curves", call)
    return(t(xk))
  }
  .freg_in_span(xk, c(integ$lo, integ$hi), "s", list(integ$basis), "newdata", call)
  t(.curve_smooth_coef(xk, integ, "newdata", call))
}

# The design's representations of each predictor: the scores of a linear
# term or scalar, `xrep` of a varying one.
.freg_term_scores <- function(des) {
  lapply(seq_len(nrow(des$dims)), function(k) {
    if (.freg_varying(des, k)) return(des$xrep[[k]])
    matrix(des$xpsi[, seq_len(des$dims[k, 2L]), k], nrow(des$xpsi), des$dims[k, 2L])
  })
}

# A design with concurrent or historical terms: their observed-points
# system, whatever the kind of response (a complete matrix is fitted at its
# grid's points under its weights wt). The arrays keep the response's
# products; a varying term's predictor scores in `xpsi` are 0 (it has no
# score of its own), so the library's routines do not fit it: the system is
# `points`.
.freg_varying_design <- function(des, model, call) {
  des$model <- model
  for (k in which(model == "concurrent")) {
    integ <- des$integrators$x[[k]]
    span <- if (is.null(integ)) range(.freg_grid(des, k)) else c(integ$lo, integ$hi)
    if (min(des$t) < span[1L] || max(des$t) > span[2L])
      .fail(if (is.list(des$s)) sprintf("s[[%d]]", k) else "s",
            sprintf("a grid whose span covers the response's span [%s, %s] (a concurrent predictor is read at every response point)",
                    format(min(des$t)), format(max(des$t))),
            sprintf("the span [%s, %s]", format(span[1L]), format(span[2L])), call)
  }
  Z <- .freg_term_scores(des)
  obs <- des$observed
  n <- length(obs$t)
  rows <- vector("list", n)
  for (g in obs$groups) {
    R <- .freg_term_rows(des, g$t, lapply(Z, function(z) z[g$index, , drop = FALSE]))
    for (j in seq_along(g$index)) {
      i <- g$index[j]
      rows[[i]] <- if (obs$shape == "missing") R[[j]][obs$rows[[i]], , drop = FALSE] else R[[j]]
    }
  }
  sw <- sqrt(unlist(obs$w, use.names = FALSE))
  S <- sw * do.call(rbind, rows)
  ys <- sw * unlist(obs$y, use.names = FALSE)
  curve <- rep(seq_len(n), vapply(rows, nrow, 1L))
  idx <- unname(split(seq_along(ys), factor(curve, levels = seq_len(n))))
  des$points <- list(S = S, ys = ys, rows = idx, A0 = crossprod(S), b0 = drop(crossprod(S, ys)),
                     yy = vapply(idx, function(r) sum(ys[r]^2), 0))
  des
}

# A historical surface exists only where s <= t: NA above the diagonal.
.freg_mask_surfaces <- function(des, surfaces, tp, s) {
  for (k in seq_along(surfaces)) {
    if (!identical(unname(des$model[k]), "historical")) next
    sk <- if (is.list(s)) s[[k]] else s
    surfaces[[k]][outer(tp, sk, "<")] <- NA
  }
  surfaces
}

# The points the coefficient surfaces are evaluated at: the design's grids
# by default (with first = TRUE only their first points), or `s` as given,
# one vector for all or a list with one per predictor, checked against each
# predictor's basis (a concurrent term's is the constant, evaluated at any s).
.freg_surface_points <- function(des, s, call, first = FALSE) {
  q <- length(des$predictor)
  if (is.null(s)) {
    if (!is.list(des$s)) return(if (first) des$s[1L] else des$s)
    return(lapply(seq_len(q), function(k) if (first) .freg_grid(des, k)[1L] else .freg_grid(des, k)))
  }
  free <- function(k) !identical(unname(des$model[k]), "concurrent")
  if (is.list(s)) {
    if (length(s) != q)
      .fail("s", sprintf("points for the surfaces, or a list of %d (one per predictor)", q), .describe(s), call)
    return(lapply(seq_len(q), function(k) {
      sk <- .vector(s[[k]], sprintf("s[[%d]]", k), call, min_len = 1L)
      if (free(k)) .points_in(sk, des$predictor[[k]], sprintf("s[[%d]]", k), call) else sk
    }))
  }
  s <- .vector(s, "s", call, min_len = 1L)
  for (k in seq_len(q)) if (free(k)) s <- .points_in(s, des$predictor[[k]], "s", call)
  s
}
