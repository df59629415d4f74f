# The formula front end of the smoothing families: `value ~ time | id` and
# a long data frame become curves (curves() in R/curves.R), and a basis and
# penalty left out are the defaults below. Each family's exported
# functions call .formula_inputs() in one line when `y` is a formula, then
# go on exactly as for curves given with a basis: the formula path and the
# curves path are one computation, bit for bit. The regression's front end
# (at the end) does the same for freg_design(): each side's formula becomes
# curves, the bases left out the same defaults, sized per side.

#' Formulas and data frames for the smoothers
#'
#' Every function of the smoothing families ([smooth_fit()],
#' [smooth_cv()], [smooth_search()], [positive_fit()], [positive_cv()],
#' [positive_search()]) takes its data as `y = value ~ time | id` with
#' `data =` a data frame in long format (one row per observation), as
#' [curves()] reads it; `value ~ time` is one curve. `phi` and `penalty`
#' are then optional.
#'
#' **The default basis** is a cubic B-spline basis on the range of the times
#' with \eqn{k = \min(10, u)}{k = min(10, u)} functions, \eqn{u} the number
#' of distinct times in the data: the size mgcv's `s()` gives a smooth of
#' one variable, which refuses more functions than distinct values. Its
#' \eqn{k - 2} breakpoints are spread evenly through the sorted distinct
#' times (interpolating between them), as mgcv places the knots of a
#' cubic regression spline: each knot interval holds about as many distinct
#' times, so that a gap in the design (no observation between 12 and 24
#' hours, say) does not get a basis function of its own that only the
#' penalty determines. Ten functions follow curves with a few bends; the
#' penalty, chosen by the search, then decides how smooth the fit is, so a
#' larger basis changes little unless the curves have more features than
#' ten cubic pieces can follow (give `phi = bspline(...)` then, and check
#' with [basis_check()]). At least four distinct times are needed (a cubic
#' has four coefficients).
#'
#' **The default penalty** is the integrated squared second derivative of
#' the basis, [basis_penalty()]`(phi, deriv = 2)`, for a `phi` given or
#' defaulted: it leaves straight lines unpenalized (on the log scale for
#' [positive_fit()]), so a large \eqn{\lambda}{lambda} gives each curve's
#' least-squares line.
#'
#' `print()` and `summary()` of the result state the basis and the penalty
#' and whether they were the defaults. The result keeps the formula and
#' the data it was made from: `formula()`, `terms()` and `model.frame()` give
#' them back (the model frame has the value, time and id columns, in the
#' data's own names), `update()` refits from them, `predict(newdata =)`
#' takes a data frame with the time column (and, for one value per row, the
#' id column), and labels and plots use the data's names.
#'
#' @param x a fit or search made from a formula.
#' @param ... not used.
#' @return `formula()`: the formula `value ~ time | id`. `terms()`: its
#'   terms object. `model.frame()`: a data frame of the observations (id,
#'   time, value, in the data's names, one row per observation in the
#'   curves' order), with the terms in its attribute `"terms"`.
#' @seealso [curves()], [bspline()], [basis_penalty()],
#'   [tidy.kalvorn_smooth()].
#' @examples
#' s <- positive_search(conc ~ Time | Subject, data = Theoph)
#' s
#' formula(s)
#' head(model.frame(s))
#' predict(s, newdata = data.frame(Time = c(1, 12), Subject = c("1", "5")))
#' # The same fit from curves and the default basis by hand.
#' th <- curves(Theoph, conc ~ Time | Subject)
#' u <- sort(unique(Theoph$Time))
#' b <- bspline(approx(seq_along(u), u, xout = seq(1, length(u), length.out = 8))$y)
#' all.equal(coef(s), coef(positive_search(th, b, basis_penalty(b))))
#' @name kalvorn-formula
NULL

# The curves, basis and penalty of a call whose `y` is a formula. `phi` and
# `penalty` may be missing (the defaults); the curves carry the formula,
# the data's model frame and what was defaulted (`model`), which the fit
# keeps among its data.
.formula_inputs <- function(formula, data, phi, penalty, call) {
  if (!inherits(formula, "formula"))
    .fail("data", "NULL unless `y` is a formula value ~ time | id (it names the columns of `data`)",
          .describe(data), call)
  if (!is.data.frame(data))
    .fail("data", "a data frame in long format (one row per observation) for the formula `y`",
          .describe(data), call)
  one <- !(length(formula) == 3L && is.call(formula[[3L]]) && identical(formula[[3L]][[1L]], as.name("|")))
  full <- formula
  if (one) {
    # value ~ time: one curve, whose id is a constant column of its own.
    if (length(formula) != 3L || !is.name(formula[[2L]]) || !is.name(formula[[3L]]))
      .fail("y", "a formula value ~ time | id (or value ~ time for one curve) naming columns of `data`",
            paste(deparse(formula), collapse = " "), call)
    id <- ".curve"
    while (id %in% names(data)) id <- paste0(".", id)
    data[[id]] <- rep("1", nrow(data))
    full <- eval(call("~", formula[[2L]], call("|", formula[[3L]], as.name(id))))
  }
  x <- .curves_long(data, full, NULL, NULL, call)
  frame <- as.data.frame(x)[, 1:3, drop = FALSE]
  if (one) frame[[id]] <- NULL
  terms <- stats::terms(stats::as.formula(call("~", formula[[2L]], if (one) formula[[3L]] else
    call("+", formula[[3L]][[2L]], formula[[3L]][[3L]])), env = environment(formula)))
  attr(frame, "terms") <- terms
  basis_default <- missing(phi) || is.null(phi)
  if (basis_default) phi <- .default_basis(x, call)
  else if (!inherits(phi, "kalvorn_basis"))
    .fail("phi", "a basis (bspline(), fourier_basis()) for a formula `y`, or left out for the default",
          .describe(phi), call)
  penalty_default <- missing(penalty) || is.null(penalty)
  if (penalty_default) penalty <- .default_penalty(phi, call)
  x$model <- list(formula = formula, terms = terms, frame = frame, one = one,
                  basis_default = basis_default, penalty_default = penalty_default)
  list(y = x, phi = phi, penalty = penalty)
}

# The default basis: cubic B-splines, min(10, distinct times) of them, with
# breakpoints evenly spread through the sorted distinct times (interpolated
# between them), so that every knot interval holds about as many distinct
# times: where the design has a gap, no basis function lives in it alone
# with nothing to determine it but the penalty.
.default_basis <- function(x, call, arg = "phi") {
  u <- x$grid
  if (length(u) < 4L)
    .fail(arg, "given when the data have fewer than 4 distinct times (the default cubic B-spline basis needs 4)",
          sprintf("missing, with %d distinct times", length(u)), call)
  k <- min(10L, length(u))
  at <- seq(1, length(u), length.out = k - 2L)
  breaks <- stats::approx(seq_along(u), u, xout = at)$y
  breaks[c(1L, k - 2L)] <- u[c(1L, length(u))]
  .bspline(breaks, 4L)
}

# The default penalty: the integrated squared second derivative (the first
# for a basis of order 2, which has no second derivative).
.default_penalty <- function(basis, call) {
  .basis_penalty(basis, min(2L, (basis$order %||% 4L) - 1L), call)
}

# The model record a fit made from a formula carries (NULL for other fits).
.model_of <- function(x) if (inherits(x$data, "kalvorn_curves")) x$data$model

.need_model <- function(x, call) {
  m <- .model_of(x)
  if (is.null(m))
    stop(simpleError("`x` must be a fit or search made from a formula (y = value ~ time | id, data =); this one was made from a matrix or from curves", call))
  m
}

# The basis and penalty in words, for print() and summary().
.basis_text <- function(x) {
  b <- x$basis
  m <- .model_of(x)
  what <- if (is.null(b)) sprintf("%d basis functions (a basis matrix)", nrow(as.matrix(x$coef)))
    else if (inherits(b, "kalvorn_bspline"))
      sprintf("%sB-splines of order %d, %d functions on [%s, %s]",
              if (inherits(b, "kalvorn_pbspline")) "periodic " else "", b$order, b$nbasis,
              format(b$range[1L], digits = 6), format(b$range[2L], digits = 6))
    else sprintf("%s, %d functions on [%s, %s]", class(b)[1L], b$nbasis,
                 format(b$range[1L], digits = 6), format(b$range[2L], digits = 6))
  if (!is.null(m) && m$basis_default) what <- paste0(what, " (default: min(10, distinct times))")
  pen <- if (is.null(m)) "as given" else if (m$penalty_default)
    sprintf("integrated squared %s derivative (default)", if (min(2L, (b$order %||% 4L) - 1L) == 2L)
      "second" else "first") else "as given"
  c(basis = what, penalty = pen)
}

#' @rdname kalvorn-formula
#' @importFrom stats formula terms model.frame
#' @export
formula.kalvorn_smooth <- function(x, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .need_model(x, call)$formula
}

#' @rdname kalvorn-formula
#' @export
terms.kalvorn_smooth <- function(x, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .need_model(x, call)$terms
}

#' @rdname kalvorn-formula
#' @param formula a fit or search made from a formula (the argument name of
#'   the generic).
#' @export
model.frame.kalvorn_smooth <- function(formula, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .need_model(formula, call)$frame
}

# Every fit the front end builds from curves keeps the same model record
# with its data (principal components and the population model as the
# smoothers), so one set of methods serves them all. The regression's, whose
# model has a formula per side, are its own.
#' @rdname kalvorn-formula
#' @method formula kalvorn_fpca
#' @export
formula.kalvorn_fpca <- formula.kalvorn_smooth
#' @rdname kalvorn-formula
#' @method terms kalvorn_fpca
#' @export
terms.kalvorn_fpca <- terms.kalvorn_smooth
#' @rdname kalvorn-formula
#' @method model.frame kalvorn_fpca
#' @export
model.frame.kalvorn_fpca <- model.frame.kalvorn_smooth
#' @rdname kalvorn-formula
#' @method formula kalvorn_population
#' @export
formula.kalvorn_population <- formula.kalvorn_smooth
#' @rdname kalvorn-formula
#' @method terms kalvorn_population
#' @export
terms.kalvorn_population <- terms.kalvorn_smooth
#' @rdname kalvorn-formula
#' @method model.frame kalvorn_population
#' @export
model.frame.kalvorn_population <- model.frame.kalvorn_smooth

# predict() with newdata a data frame: the time column (named as in the
# data) gives the points; with the id column too, each row gets its own
# curve's value there (a vector, one per row, as predict.gam() gives), and
# without it every curve is evaluated at every row's time. at(times) is
# the prediction at a vector of times.
.predict_frame <- function(object, newdata, at, call) {
  labels <- if (inherits(object$data, "kalvorn_curves")) object$data$labels else .default_labels
  tcol <- labels[["time"]]
  if (!(tcol %in% names(newdata)))
    .fail("newdata", sprintf("a data frame with the time column %s", dQuote(tcol, FALSE)),
          sprintf("one with columns %s", paste(dQuote(names(newdata), FALSE), collapse = ", ")), call)
  times <- newdata[[tcol]]
  if (!is.numeric(times) || anyNA(times))
    .fail("newdata", sprintf("a numeric time column %s without missing values", dQuote(tcol, FALSE)),
          .describe(times), call)
  icol <- labels[["id"]]
  model <- .model_of(object)
  if (!is.null(model) && model$one) icol <- NULL
  if (is.null(icol) || !(icol %in% names(newdata))) return(at(as.double(times)))
  ids <- as.character(newdata[[icol]])
  curve_names <- colnames(as.matrix(object$coef)) %||% as.character(seq_len(ncol(as.matrix(object$coef))))
  col <- match(ids, curve_names)
  if (anyNA(col))
    .fail("newdata", sprintf("ids of curves of the fit in column %s", dQuote(icol, FALSE)),
          dQuote(ids[is.na(col)][1L], FALSE), call)
  u <- sort(unique(as.double(times)))
  p <- at(u)
  pick <- cbind(match(as.double(times), u), col)
  if (is.matrix(p)) return(p[pick])
  for (part in intersect(c("fit", "se.fit", "lower", "upper"), names(p))) p[[part]] <- p[[part]][pick]
  # Per-curve entries (residual scale, degrees of freedom, critical value)
  # follow each row's curve.
  for (part in intersect(c("df", "residual.scale", "crit"), names(p)))
    if (length(p[[part]]) == length(curve_names)) p[[part]] <- unname(p[[part]][col])
  p
}

.formula_text <- function(x) paste(deparse(.model_of(x)$formula, width.cutoff = 500L), collapse = " ")

# ---- The regression from data frames of curves --------------------------------

#' Formulas and data frames for the regression
#'
#' [freg_design()] takes the response and the predictors as formulas
#' `value ~ time | id` naming columns of long data frames, one row per
#' observed value, as [curves()] reads them:
#' `freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick), data = list(late, early))`.
#' Each formula becomes curves on their own points (so the response is
#' fitted at its own points and each predictor is integrated through a
#' smooth, as for curves given directly), and the bases left out are the
#' defaults: the design is the one [freg_design()] builds from those curves
#' and bases, bit for bit.
#'
#' **Data.** `data` is one data frame holding every formula's columns, or a
#' list of data frames, one per formula: the response's first, then the
#' predictors' in their order. Observations are matched by id: the response
#' curves keep their order, each predictor's curves are taken by the
#' response's ids, and an id missing from any side is left out with a
#' warning naming it (as [lm()] drops an incomplete row). A scalar covariate
#' is a numeric vector named by the ids.
#'
#' **Default bases.** The intercept's basis, left out, is the smoothers'
#' default (see [kalvorn-formula]): cubic B-splines on the range of the
#' response's times with \eqn{\min(10, u)}{min(10, u)} functions, \eqn{u}
#' the number of distinct times, their breakpoints spread evenly through the
#' distinct times. The response direction of every surface shares it (as
#' `response = intercept` does), and each predictor direction is the same
#' default sized from that predictor's own distinct times. The roughness
#' penalties are those of [freg_design()] (`deriv = 2`, the integrated
#' squared second derivative), their weights chosen by [freg_select()] or
#' [freg_search()]. With so many coefficients the penalties do the
#' smoothing, which is why a design from the front end wants the weights
#' chosen, not fixed.
#'
#' **Names.** The predictors are named by `names(x)`, or else by their value
#' columns; the fit's `print()` gives the formulas and which bases were
#' defaulted, and [plot()][plot.kalvorn_freg] titles the surface with the
#' predictor's name and labels its axes with the time columns.
#'
#' **Predictions.** [predict()][predict.kalvorn_freg] of a fit from such a
#' design takes `newdata` as a long data frame of new predictor curves (a
#' list of them for several predictors), read by the predictor's formula,
#' beside the curves and matrices it always takes.
#'
#' @examples
#' late <- subset(ChickWeight, Time >= 12)
#' early <- subset(ChickWeight, Time <= 10)
#' d <- freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick),
#'                  data = list(late, early))
#' d
#' sel <- freg_select(d)
#' sel
#' plot(sel, which = "fit")
#' # Late curves predicted for two chicks' early curves, from their rows.
#' predict(sel, newdata = subset(early, Chick %in% c("1", "20")))
#' @name freg-formula
NULL

# The curves and bases of a regression given by formulas: `y` a formula
# value ~ time | id, `x` a formula or a list of formulas (curves made by
# curves() and scalars named by the ids go through), `data` one frame or
# one per formula. The bases not given (NULL) are the defaults. The
# response curves carry the model record, which the design keeps with them.
.freg_formula_inputs <- function(y, x, data, intercept, response, predictor, call) {
  idform <- function(f) inherits(f, "formula") && length(f) == 3L && is.call(f[[3L]]) &&
    identical(f[[3L]][[1L]], as.name("|"))
  if (!inherits(y, "formula"))
    .fail("data", "NULL unless `y` is a formula value ~ time | id (it names the columns of `data`)",
          .describe(data), call)
  if (!idform(y))
    .fail("y", "a formula value ~ time | id naming columns of `data` (the regression needs the ids)",
          paste(deparse(y), collapse = " "), call)
  single <- inherits(x, "formula")
  xs <- if (single) list(x) else x
  if (!is.list(xs) || inherits(xs, "kalvorn_curves") || is.data.frame(xs) || !length(xs))
    .fail("x", "a formula value ~ time | id, or a list of them (one per predictor), with a formula `y`",
          .describe(x), call)
  q <- length(xs)
  xarg <- if (single) "x" else sprintf("x[[%d]]", seq_len(q))
  formula_x <- vapply(xs, inherits, TRUE, "formula")
  for (k in which(formula_x)) if (!idform(xs[[k]]))
    .fail(xarg[k], "a formula value ~ time | id naming columns of `data`",
          paste(deparse(xs[[k]]), collapse = " "), call)
  nform <- 1L + sum(formula_x)
  frames <- if (is.data.frame(data)) rep(list(data), nform) else data
  if (!is.list(frames) || length(frames) != nform || !all(vapply(frames, is.data.frame, TRUE)))
    .fail("data", sprintf("a data frame in long format, or a list of %d (one per formula: the response's, then each predictor's)", nform),
          .describe(data), call)
  yc <- .curves_long(frames[[1L]], y, NULL, NULL, call)
  frame_of <- cumsum(formula_x) + 1L
  for (k in seq_len(q)) {
    v <- xs[[k]]
    if (formula_x[k]) {
      xs[[k]] <- .curves_long(frames[[frame_of[k]]], v, NULL, NULL, call)
    } else if (!inherits(v, "kalvorn_curves") &&
               !((is.double(v) || is.integer(v)) && is.null(dim(v)) && !is.null(names(v)))) {
      .fail(xarg[k], "a formula value ~ time | id, curves made by curves(), or a scalar covariate named by the ids, with a formula `y`",
            .describe(v), call)
    }
  }
  # Observations are matched by id, in the response's order.
  ids_of <- function(v) if (inherits(v, "kalvorn_curves")) v$names else names(v)
  keep <- yc$names
  for (v in xs) keep <- keep[keep %in% ids_of(v)]
  dropped <- unique(c(setdiff(yc$names, keep), unlist(lapply(xs, function(v) setdiff(ids_of(v), keep)))))
  if (length(dropped))
    .kalvorn_warning("input", sprintf("freg_design: %s not on every side of the regression, left out: %s",
                                      .plural(length(dropped), "id"), .curve_list(dropped)))
  if (length(keep) < 2L)
    .fail("data", "at least two ids on every side of the regression", sprintf("%d", length(keep)), call)
  yc <- yc[keep]
  xs <- lapply(xs, function(v) if (inherits(v, "kalvorn_curves")) v[keep] else v[keep])
  given <- c(intercept = !is.null(intercept), response = !is.null(response),
             predictor = !is.null(predictor))
  if (is.null(intercept)) intercept <- .default_basis(yc, call, "intercept")
  if (is.null(response)) response <- intercept
  if (is.null(predictor))
    predictor <- lapply(seq_len(q), function(k)
      if (inherits(xs[[k]], "kalvorn_curves")) .default_basis(xs[[k]], call, "predictor"))
  named <- !is.null(names(x)) && !single
  pnames <- vapply(seq_len(q), function(k) {
    if (named && nzchar(names(x)[k])) return(names(x)[k])
    v <- xs[[k]]
    if (inherits(v, "kalvorn_curves")) v$labels[["value"]] else sprintf("predictor %d", k)
  }, "")
  yc$model <- list(formula = y, formulas = lapply(if (single) list(x) else x, function(v)
                     if (inherits(v, "formula")) v), predictors = make.unique(pnames), defaults = !given)
  list(y = yc, x = if (single) xs[[1L]] else xs, intercept = intercept, response = response,
       predictor = predictor)
}

# The record of the formulas a regression design was made from (NULL for a
# design not made from formulas).
.freg_record <- function(des) if (inherits(des$y, "kalvorn_curves")) des$y$model

# The names of a design's predictors: from the formulas' record, the
# curves' value columns, or their numbers.
.freg_predictor_names <- function(des) {
  m <- .freg_record(des)
  if (!is.null(m)) return(m$predictors)
  vapply(seq_len(nrow(des$dims)), function(k) {
    v <- des$x[[k]]
    if (inherits(v, "kalvorn_curves") && !identical(v$labels[["value"]], .default_labels[["value"]]))
      v$labels[["value"]] else sprintf("predictor %d", k)
  }, "")
}
