# The positive-curve smoother: each curve is modelled as exp(phi c), and c
# minimizes lambda * sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2,
# solved per curve by Newton's method with the exact Hessian.

# The factored penalty: (k + 1) x q with the weights in row 1. It must be the
# same penalty as the matrix (the objective uses one form, the Hessian the
# other), so the two are compared.
.penfact <- function(penfact, penalty, k, call, arg = "penfact", parg = "penalty") {
  if (is.null(penfact)) return(penalty_factors(penalty))
  penfact <- .matrix(penfact, arg, call, nrow = k + 1L,
                     why_rows = "the weights in row 1 above one row per basis function")
  u <- penfact[-1L, , drop = FALSE]
  rebuilt <- u %*% (penfact[1L, ] * t(u))
  .finite_product(rebuilt, structure(list(penfact), names = arg), call, "the sum of w_j u_j u_j'")
  scale <- max(1, max(abs(penalty)))
  if (max(abs(rebuilt - penalty)) > 1e-8 * scale)
    .fail(arg, sprintf("the factored form of `%s` (sum of w_j u_j u_j' equal to it)", parg),
          sprintf("components that differ from it by up to %s",
                  format(max(abs(rebuilt - penalty)), digits = 3)), call)
  penfact
}

# Every curve the Newton iteration starts on must have a positive mean: the
# starting coefficients are the log of that mean. With points left out, the
# mean of the remaining points counts.
.positive_means <- function(y, call, leftout = NULL) {
  if (is.null(leftout)) {
    means <- colMeans(y)
    bad <- which(!(means > 0))
    if (length(bad))
      .fail("y", "curves with a positive mean (the fit starts from the log of each curve's mean)",
            sprintf("curve %d with mean %s", bad[1L], format(means[bad[1L]], digits = 4)), call)
    return(invisible(NULL))
  }
  sums <- colSums(y)
  m <- nrow(y)
  for (t in unique(leftout)) {
    means <- (sums - y[t, ]) / (m - 1)
    bad <- which(!(means > 0))
    if (length(bad))
      .fail("y", "curves with a positive mean over the points kept when one is left out",
            sprintf("curve %d with mean %s without point %d", bad[1L],
                    format(means[bad[1L]], digits = 4), t), call)
  }
  invisible(NULL)
}

# The linear smoother's checks, then the factored penalty.
.positive_inputs <- function(y, phi, penalty, penfact, call, leave_out = FALSE) {
  inputs <- .smooth_inputs(y, phi, penalty, call, leave_out)
  inputs$penfact <- .penfact(penfact, inputs$penalty, inputs$k, call)
  inputs$q <- ncol(inputs$penfact)
  inputs
}

.newton <- function(newton_tol, newton_maxit, call) {
  list(tol = .scalar(newton_tol, "newton_tol", call, min = 0),
       maxit = .count(newton_maxit, "newton_maxit", call, min = 0L))
}

.status_warning <- function(fun, status, context = "", labels = NULL) {
  singular <- which(status == 1L)
  limit <- which(status == 2L)
  if (!length(singular) && !length(limit)) return(invisible(NULL))
  curves <- function(idx) {
    if (is.null(labels)) return(.which_text(idx))
    shown <- if (length(idx) > 8L) c(labels[idx[1:8]], "...") else labels[idx]
    sprintf("curve%s %s", if (length(idx) == 1L) "" else "s", paste(shown, collapse = ", "))
  }
  parts <- c(if (length(singular))
               sprintf("singular Newton system for %s", curves(singular)),
             if (length(limit))
               sprintf("Newton iteration limit reached for %s", curves(limit)))
  warning(sprintf("%s: positive-curve fit not converged%s: %s", fun, context,
                  paste(parts, collapse = "; ")), call. = FALSE)
}

.status_labels <- c("converged", "singular Newton system", "Newton iteration limit")

# The curves whose Newton fit failed, by column name (or index) and status.
.failed_curves <- function(status, names) {
  bad <- which(status != 0L)
  data.frame(curve = if (is.null(names)) as.character(bad) else names[bad],
             status = .status_labels[status[bad] + 1L], stringsAsFactors = FALSE)
}

# Newton fits of a run of curves: one nlcoefest_ call for the columns idx.
.positive_fit_run <- function(y, phi, k, q, m, lambda, penalty, penfact, tol, maxit, letter) {
  function(idx) {
    r <- .native(C_nlcoefest_, y[, idx, drop = FALSE], phi, length(idx), k, q, m, lambda,
                 penalty, penfact, tol, maxit, status = rep(NA_integer_, length(idx)),
                 coef = rep(NA_real_, k * length(idx)), letter)
    list(status = r$status, coef = r$coef)
  }
}

.positive_newton <- function(a, lambda, nt, letter) {
  runs <- .chunked(a$n, .positive_fit_run(a$y, a$phi, a$k, a$q, a$m, lambda, a$penalty,
                                          a$penfact, nt$tol, nt$maxit, letter),
                   label = "Newton fits of the positive curves", min_run = .positive_fit_min_run)
  list(status = unlist(lapply(runs, `[[`, "status"), use.names = FALSE),
       coef = unlist(lapply(runs, `[[`, "coef"), use.names = FALSE))
}

# Degrees of freedom of a positive-curve fit, per curve, from the
# Gauss-Newton linearization at the converged coefficients: with
# mu = exp(phi c) and J = diag(mu) phi the Jacobian of the fitted values,
# df = tr(J (J'J + lambda R)^-1 J'), the degrees of freedom of the weighted
# linear smoother that one more Newton step would be. NA for a curve whose
# fit did not converge.
.positive_df <- function(phi, penalty, coef, status, lambda) .blas_fixed({
  vapply(seq_len(ncol(coef)), function(j) {
    if (status[j] != 0L || !all(is.finite(coef[, j]))) return(NA_real_)
    J <- drop(exp(phi %*% coef[, j])) * phi
    S <- crossprod(J)
    tryCatch(sum(diag(solve(S + lambda * penalty, S))), error = function(e) NA_real_)
  }, 0)
})

# The default range of lambda for positive curves: as for the linear
# smoother, with the data's cross-product weighted by the squared curve
# values (the mean over curves at each point), the weights the Gauss-Newton
# matrix J'J has near a fit; lambda is not scaled by the number of points.
.positive_scales <- function(a) {
  w <- rowMeans(a$y^2)
  .finite_product(w, list(y = a$y), NULL, "the mean of its squares at each point")
  d <- .relative_eigen(crossprod(a$phi * sqrt(w)), a$penalty)
  list(d = d, range = .shrinkage_range(d, 1), lowest = .null_dim(d), highest = a$k)
}

#' Smoothing positive curves
#'
#' Each curve (column of `y`) is modelled as \eqn{\exp(\Phi c)}{exp(phi c)},
#' positive everywhere, and `c` minimizes
#' \deqn{S(c) = \lambda \sum_j w_j (u_j^T c)^2 + \sum_i (y_i - \exp(\phi_i^T c))^2}{S(c) = lambda sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2}
#' by Newton's method with the exact Hessian, from the constant curve at each
#' curve's mean. The step along each Newton correction is chosen from a fixed
#' grid of 22 signed multipliers (`step = "grid"`) or by Brent's method on
#' \[-4, 4\] (`step = "brent"`). Unlike [smooth_fit()], \eqn{\lambda} is not
#' multiplied by the number of points. `positive_fit_padded()` fits one curve
#' after repeating its first and its last observation (its `phi` has a row for
#' each of the `length(y) + 2` positions).
#'
#' @param y positive curves, one per column, one row per sampling point (a
#'   vector is one curve); every curve needs a positive mean.
#' @param phi basis matrix at the sampling points.
#' @param penalty penalty matrix \eqn{R}, used for the Hessian.
#' @param lambda smoothing parameter, \eqn{\ge 0}.
#' @param penfact factored penalty (`nbasis + 1` by `q`: weights in row 1,
#'   components below), used for the objective and the gradient; by default
#'   [penalty_factors()] of `penalty`. Must agree with `penalty`.
#' @param step step rule: `"brent"` or `"grid"` (or `"b"`, `"g"`).
#' @param newton_tol convergence tolerance: the iteration stops when
#'   \eqn{\|d\| / (\|c\| + 1)}{||d|| / (||c|| + 1)} < `newton_tol` for the
#'   Newton correction \eqn{d}.
#' @param newton_maxit iteration limit: at most `newton_maxit + 1` Newton
#'   steps per curve.
#' @param df alternatively, the degrees of freedom of the fit (their mean
#'   over the curves, see Details): more than the penalty's null-space
#'   dimension and at most the number of basis functions.
#' @details The degrees of freedom of a positive-curve fit come from the
#'   Gauss-Newton linearization at the converged coefficients \eqn{c}: with
#'   \eqn{\mu = \exp(\Phi c)}{mu = exp(phi c)} and
#'   \eqn{J = diag(\mu)\Phi}{J = diag(mu) phi} the Jacobian of the fitted
#'   values, \eqn{df = tr(J(J^TJ + \lambda R)^{-1}J^T)}{df = tr(J (J'J + lambda R)^-1 J')},
#'   the degrees of freedom of the weighted linear smoother that one more
#'   Newton step would be. They are reported per curve (`NA` for a curve
#'   whose fit did not converge); with `df =` the \eqn{\lambda} is found whose
#'   fit has that mean over the converged curves.
#' @return `positive_fit()`: an object of class `"kalvorn_smooth"` (type
#'   `"positive"`) with `coef`, `status` (per curve: 0 converged, 1 singular
#'   Newton system, 2 iteration limit), `failed` (a data frame of the curves
#'   that did not converge, by column name or index, and their status),
#'   `fitted` (\eqn{\exp(\Phi c)}{exp(phi c)} at the sampling points),
#'   `residuals`, `lambda`, `df` (per curve), `step` and the `basis`.
#'   A curve whose first Newton system is singular has `NA` coefficients.
#'   `positive_fit_padded()`: a list with `coef` and `status`. A fit that did
#'   not converge warns, saying which curves and why.
#' @seealso [positive_search()] to choose \eqn{\lambda}, [positive_cv()],
#'   [predict.kalvorn_smooth()] (values and derivatives), [smooth_fit()],
#'   [penalty_factors()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 25)
#' y <- exp(1 + sin(2 * pi * t)) * exp(rnorm(25, sd = 0.05))
#' b <- bspline(seq(0, 1, by = 0.125))
#' fit <- positive_fit(y, eval_basis(b, t), basis_penalty(b), lambda = 1e-4)
#' fit
#' # One curve with its end values repeated: phi has a row per padded position.
#' tp <- c(0, t, 1)
#' positive_fit_padded(y, eval_basis(b, tp), basis_penalty(b), lambda = 1e-4)$status
#' positive_fit(y, eval_basis(b, t), basis_penalty(b), df = 5)$lambda
#' @export
positive_fit <- function(y, phi, penalty, lambda = NULL, penfact = NULL, step = "brent",
                         newton_tol = 1e-8, newton_maxit = 50L, df = NULL) {
  call <- sys.call()
  a <- .positive_inputs(y, phi, penalty, penfact, call)
  letter <- .step_letter(step, call)
  nt <- .newton(newton_tol, newton_maxit, call)
  .positive_means(a$y, call)
  lambda <- .lambda_or_df(lambda, df, call, function() {
    s <- .positive_scales(a)
    s$lambda_for <- function(target) {
      dfun <- function(l) {
        r <- .positive_newton(a, l, nt, letter)
        mean(.positive_df(a$phi, a$penalty, matrix(r$coef, a$k, a$n), r$status, l),
             na.rm = TRUE)
      }
      .lambda_for_df(dfun, target, s$range)
    }
    s
  })
  r <- .positive_newton(a, lambda, nt, letter)
  .nonfinite_warning("positive_fit", "the coefficients", r$coef, .smooth_values(a, lambda),
                     .exp_cause, skip = rep(r$status != 0L, each = a$k))
  .status_warning("positive_fit", r$status, labels = colnames(a$y))
  coef <- matrix(r$coef, a$k, a$n, dimnames = list(NULL, colnames(a$y)))
  fitted <- exp(.blas_fixed(a$phi %*% coef))
  df <- .positive_df(a$phi, a$penalty, coef, r$status, lambda)
  names(df) <- colnames(a$y)
  structure(list(coef = coef, status = r$status, failed = .failed_curves(r$status, colnames(a$y)),
                 lambda = lambda, df = df, fitted = fitted,
                 residuals = a$y - fitted, step = if (rawToChar(letter) == "g") "grid" else "brent",
                 basis = a$basis, type = "positive"),
            class = "kalvorn_smooth")
}

#' @rdname positive_fit
#' @export
positive_fit_padded <- function(y, phi, penalty, lambda, penfact = NULL, step = "brent",
                                newton_tol = 1e-8, newton_maxit = 50L) {
  call <- sys.call()
  y <- .vector(y, "y", call, min_len = 1L)
  n <- length(y)
  phi <- .matrix(phi, "phi", call, nrow = n + 2L, min_cols = 1L,
                 why_rows = "one per position of the padded curve, length(y) + 2")
  k <- ncol(phi)
  penalty <- .square(penalty, "penalty", call, k, "square of the basis size ncol(phi)")
  penfact <- .penfact(penfact, penalty, k, call)
  lambda <- .lambda(lambda, call)
  letter <- .step_letter(step, call)
  nt <- .newton(newton_tol, newton_maxit, call)
  .positive_means(matrix(c(y[1L], y, y[n])), call)
  r <- .native(C_nlcoefestaug_, y, phi, k, ncol(penfact), n, lambda, penalty, penfact,
               nt$tol, nt$maxit, status = NA_integer_, coef = rep(NA_real_, k), letter)
  .status_warning("positive_fit_padded", r$status)
  list(coef = r$coef, status = r$status)
}

#' Leave-out prediction and cross-validation of the positive-curve smoother
#'
#' `positive_loo()` fits every curve without sampling point `ileft` and
#' predicts it there, \eqn{\exp(\phi_t^T c)}{exp(phi_t'c)}. `positive_cv()`
#' does this for every point of `leftout` and every smoothing parameter, and
#' returns for each \eqn{\lambda} the mean over curves of each curve's mean
#' squared prediction error at the left-out points; only curves whose fits
#' all converged count. Several candidate bases can be compared at once by
#' giving lists of basis matrices and penalties.
#'
#' @inheritParams positive_fit
#' @param ileft the sampling point left out, 1 to `nrow(phi)`.
#' @param lambda `positive_cv()`: a vector of smoothing parameters.
#' @param phi,penalty,penfact `positive_cv()`: a basis matrix, its penalty and
#'   (optionally) its factored form, or lists of them for several candidate
#'   bases on the same sampling points.
#' @param leftout the sampling points left out in turn (default: all).
#' @return `positive_loo()`: a list with the predictions `yhat`, the fits'
#'   `status` and `ileft`. `positive_cv()`: an object of class `"kalvorn_cv"`
#'   with `values` (the \eqn{\lambda}), `cv` (a vector, or a matrix with one
#'   column per candidate basis) and `status` (left-out point x curve x
#'   \eqn{\lambda} x basis). Fits that did not converge warn; `cv` is `NaN`
#'   when no curve has all its fits converged.
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 15)
#' y <- exp(outer(sin(2 * pi * t), c(1, 0.5)) + 2) * exp(rnorm(30, sd = 0.05))
#' b <- bspline(seq(0, 1, by = 0.25))
#' phi <- eval_basis(b, t)
#' R <- basis_penalty(b)
#' positive_loo(y, phi, R, lambda = 1e-3, ileft = 8)$yhat  # day 8 predicted
#' y[8, ]
#' positive_cv(y, phi, R, lambda = 10^(-4:0))
#' @export
positive_loo <- function(y, phi, penalty, lambda, ileft, penfact = NULL, step = "brent",
                         newton_tol = 1e-8, newton_maxit = 50L) {
  call <- sys.call()
  a <- .positive_inputs(y, phi, penalty, penfact, call, leave_out = TRUE)
  lambda <- .lambda(lambda, call)
  ileft <- .count(ileft, "ileft", call, min = 1L, max = a$m, why = "a sampling point of `phi`")
  letter <- .step_letter(step, call)
  nt <- .newton(newton_tol, newton_maxit, call)
  .positive_means(a$y, call, leftout = ileft)
  r <- .native(C_nlyhati_, a$y, a$phi, a$n, a$k, a$q, a$m, lambda, a$penalty, ileft,
               a$penfact, nt$tol, nt$maxit, status = rep(NA_integer_, a$n),
               yhat = rep(NA_real_, a$n), letter)
  .status_warning("positive_loo", r$status, sprintf(" without point %d", ileft))
  .nonfinite_warning("positive_loo", "the predictions", r$yhat, .smooth_values(a, lambda),
                     .exp_cause, skip = r$status != 0L)
  list(yhat = r$yhat, status = r$status, ileft = ileft)
}

# The criterion at a run of lambda values: one nlcrval_ call for the run,
# every candidate basis at once.
.positive_cv_run <- function(y, sets, lambda, nt, letter, leftout) {
  function(idx) {
    n <- ncol(y)
    nl <- length(idx)
    nb <- sets$nsets
    nleft <- length(leftout)
    r <- .native(C_nlcrval_, y, sets$phis, n, sets$nbases, sets$ncomps, nrow(y), nl, nb,
                 sets$maxbasis, lambda[idx], sets$penalties, sets$penfacts, nt$tol, nt$maxit,
                 status = rep(NA_integer_, nleft * n * nl * nb), cv = rep(NA_real_, nl * nb),
                 letter, nleft, leftout)
    list(cv = matrix(r$cv, nl, nb), status = array(r$status, c(nleft, n, nl, nb)))
  }
}

# The criterion (lambda x basis), the fits' status (left-out point x curve x
# lambda x basis) and the number of curves behind each criterion value: a
# curve enters at a lambda when all its left-out fits converged.
.positive_criterion <- function(y, sets, lambda, nt, letter, leftout) {
  runs <- .chunked(length(lambda), .positive_cv_run(y, sets, lambda, nt, letter, leftout),
                   label = "criterion of the positive-curve smoother")
  nb <- sets$nsets
  cv <- do.call(rbind, unname(lapply(runs, `[[`, "cv")))
  status <- array(NA_integer_, c(length(leftout), ncol(y), length(lambda), nb))
  at <- 0L
  for (run in runs) {
    nl <- dim(run$status)[3L]
    status[, , at + seq_len(nl), ] <- run$status
    at <- at + nl
  }
  curves <- apply(status == 0L, c(3L, 4L), function(ok) sum(colSums(!ok) == 0L))
  list(cv = cv, status = status, curves = matrix(curves, length(lambda), nb))
}

#' @rdname positive_loo
#' @export
positive_cv <- function(y, phi, penalty, lambda, leftout = NULL, penfact = NULL,
                        step = "brent", newton_tol = 1e-8, newton_maxit = 50L) {
  call <- sys.call()
  sets <- .candidate_sets(phi, penalty, penfact, call)
  m <- sets$m
  y <- .curves(y, "y", call, m)
  if (ncol(y) < 1L) .fail("y", "at least one curve (column)", .describe(y), call)
  lambda <- .vector(lambda, "lambda", call, min_len = 1L)
  if (any(lambda < 0)) .fail("lambda", "values >= 0", "a negative value", call)
  leftout <- if (is.null(leftout)) seq_len(m) else
    .indices(leftout, "leftout", call, min = 1L, max = m, why = "sampling points of `phi`")
  letter <- .step_letter(step, call)
  nt <- .newton(newton_tol, newton_maxit, call)
  .positive_means(y, call, leftout = leftout)
  nb <- sets$nsets
  .size(c(length(leftout), ncol(y), length(lambda), nb), c("leftout", "y", "lambda", "phi"), call,
        "the fit statuses (left-out points x curves x lambda values x bases)")
  r <- .positive_criterion(y, sets, lambda, nt, letter, leftout)
  status <- r$status
  dimnames(status) <- list(leftout = leftout, curve = NULL, lambda = NULL, set = NULL)
  cv <- r$cv
  if (any(status != 0L)) {
    at <- which(apply(status != 0L, 3L, any))
    warning(sprintf("positive_cv: positive-curve fit not converged: %d of %d Newton fits (%d singular Newton system, %d iteration limit), at lambda = %s; a curve with such a fit is left out of the criterion at that lambda",
                    sum(status != 0L), length(status), sum(status == 1L), sum(status == 2L),
                    paste(format(lambda[at], digits = 4), collapse = ", ")),
            call. = FALSE)
  }
  if (any(is.nan(cv)))
    warning("positive_cv: no curve had all its fits converged at some lambda; the criterion is NaN there",
            call. = FALSE)
  .cv_result("lambda", lambda, if (nb == 1L) drop(cv) else cv, "positive-curve smoother",
             status = status, curves = if (nb == 1L) drop(r$curves) else r$curves)
}

# One or several candidate bases, packed as the criterion takes them: slices
# of common leading extent K = the largest basis size or component count,
# zero beyond each set's own extents.
.candidate_sets <- function(phi, penalty, penfact, call) {
  as_list <- function(x) if (is.list(x) && !is.data.frame(x)) x else list(x)
  phis <- as_list(phi)
  pens <- as_list(penalty)
  nb <- length(phis)
  if (nb < 1L) .fail("phi", "a basis matrix or a non-empty list of them", .describe(phi), call)
  if (length(pens) != nb)
    .fail("penalty", sprintf("a list of %d penalty matrices, one per basis in `phi`", nb),
          .describe(penalty), call)
  facts <- if (is.null(penfact)) vector("list", nb) else as_list(penfact)
  if (length(facts) != nb)
    .fail("penfact", sprintf("a list of %d factored penalties, one per basis in `phi`", nb),
          .describe(penfact), call)
  label <- function(arg, b) if (nb == 1L) arg else sprintf("%s[[%d]]", arg, b)
  m <- NULL
  for (b in seq_len(nb)) {
    phis[[b]] <- .basis_matrix(phis[[b]], label("phi", b), call, min_rows = 2L,
                               why_min = "a sampling point is left out")
    if (is.null(m)) m <- nrow(phis[[b]])
    if (nrow(phis[[b]]) != m)
      .fail(label("phi", b), sprintf("a matrix with %d rows (the sampling points of the first basis)", m),
            .describe(phis[[b]]), call)
    k <- ncol(phis[[b]])
    pens[[b]] <- .square(pens[[b]], label("penalty", b), call, k,
                         "square of the basis size ncol(phi)")
    facts[[b]] <- .penfact(facts[[b]], pens[[b]], k, call, label("penfact", b),
                           label("penalty", b))
  }
  nbases <- vapply(phis, ncol, 1L)
  ncomps <- vapply(facts, ncol, 1L)
  K <- max(nbases, ncomps)
  .size(c(max(m, K + 1L), K, nb), c("phi", "penalty"), call,
        "the packed bases (max(nrow(phi), K + 1) x K x bases, K the largest basis)")
  phi_arr <- array(0, c(m, K, nb))
  pen_arr <- array(0, c(K, K, nb))
  fact_arr <- array(0, c(K + 1L, K, nb))
  for (b in seq_len(nb)) {
    k <- nbases[b]
    q <- ncomps[b]
    phi_arr[, seq_len(k), b] <- phis[[b]]
    pen_arr[seq_len(k), seq_len(k), b] <- pens[[b]]
    fact_arr[seq_len(k + 1L), seq_len(q), b] <- facts[[b]]
  }
  list(m = m, nsets = nb, nbases = as.integer(nbases), ncomps = as.integer(ncomps),
       maxbasis = as.integer(K), phis = phi_arr, penalties = pen_arr, penfacts = fact_arr)
}

#' Choose the smoothing parameter of the positive-curve smoother
#'
#' Minimizes the criterion of [positive_cv()] (one basis) over \eqn{\lambda},
#' then fits at the chosen value with [positive_fit()].
#'
#' Called with the data alone, the search evaluates the criterion on a grid
#' of candidates, \eqn{\lambda = 0} and powers of 10 four to a decade, and
#' refines the best one by Brent's method (or the golden section) between its
#' grid neighbours, as [smooth_search()] does. The grid follows from the
#' degrees of freedom of the linearized fit (see [positive_fit()]): with
#' \eqn{d_j} the eigenvalues of the penalty relative to
#' \eqn{\Phi^T W \Phi}{phi' W phi}, \eqn{W} the mean over curves of the
#' squared observations at each point (the weights \eqn{\mu^2} of a fit that
#' follows the data), it runs from \eqn{0.01/\max d_j}{0.01 / max d_j} to
#' \eqn{100/\min_{d_j>0} d_j}{100 / min d_j > 0}.
#'
#' The criterion is a mean over the curves whose left-out fits all
#' converged, so each of its values carries the number of curves behind it
#' (`curves` in the grid). Values resting on fewer curves are not comparable
#' with the others: the best candidate is taken among the values with the
#' most curves, and a warning says when the overall smallest value, or the
#' chosen one, rests on fewer. The other outcomes are reported as for
#' [smooth_search()].
#'
#' @inheritParams positive_fit
#' @inheritParams smooth_search
#' @param leftout the sampling points left out in turn (default: all).
#' @return An object of class `"kalvorn_search"` as for [smooth_search()],
#'   with the `fit` from [positive_fit()] (its `df` per curve and its
#'   `failed` curves), `curves`, the number of curves behind the criterion at
#'   the chosen value, and the number of curves behind every grid value in
#'   `grid$curves`.
#' @seealso [positive_cv()], [positive_fit()], [smooth_search()],
#'   [plot.kalvorn_search()].
#' @examples
#' set.seed(1)
#' t <- seq(0, 1, length.out = 30)
#' y <- exp(1 + sin(2 * pi * t)) * exp(rnorm(30, sd = 0.2))
#' b <- bspline(seq(0, 1, by = 0.1))
#' positive_search(y, eval_basis(b, t), basis_penalty(b))
#' @export
positive_search <- function(y, phi, penalty, lower = NULL, upper = NULL, method = "brent",
                            leftout = NULL, penfact = NULL, step = "brent", newton_tol = 1e-8,
                            newton_maxit = 50L, maxit = 50L, tol = 1e-4, grid = NULL) {
  call <- sys.call()
  a <- .positive_inputs(y, phi, penalty, penfact, call, leave_out = TRUE)
  mode <- .search_mode(grid, lower, upper, call)
  method <- .choice(method, "method", call, c("brent", "golden"))
  leftout <- if (is.null(leftout)) seq_len(a$m) else
    .indices(leftout, "leftout", call, min = 1L, max = a$m, why = "sampling points of `phi`")
  letter <- .step_letter(step, call)
  nt <- .newton(newton_tol, newton_maxit, call)
  maxit <- .maxit(maxit, "maxit", call)
  tol <- .tol(tol, call)
  .positive_means(a$y, call)
  .positive_means(a$y, call, leftout = leftout)
  scales <- .positive_scales(a)
  if (is.null(mode$grid) && is.null(mode$interval)) {
    if (is.null(scales$range)) .no_range(call)
    mode$grid <- .default_grid(scales$range)
  }
  sets <- list(m = a$m, nsets = 1L, nbases = a$k, ncomps = a$q, maxbasis = a$k, phis = a$phi,
               penalties = a$penalty, penfacts = a$penfact)
  crit <- function(values) {
    r <- .positive_criterion(a$y, sets, values, nt, letter, leftout)
    list(cv = drop(r$cv), support = drop(r$curves))
  }
  refine <- function(lower, upper) {
    r <- .native(if (method == "golden") C_nllamgs_ else C_nllambrent_, a$y, a$phi, a$n, a$k,
                 a$q, a$m, lower = lower, upper = upper, a$penalty, a$penfact, nt$tol,
                 nt$maxit, maxit, tol, notconv = NA_integer_, niter = NA_integer_,
                 lambdaopt = NA_real_, cvopt = NA_real_, letter, length(leftout), leftout)
    list(value = r$lambdaopt, cv = r$cvopt, notconv = r$notconv, niter = r$niter,
         interval = c(lower = r$lower, upper = r$upper))
  }
  support <- function(value) crit(value)$support
  words <- .search_words("positive_search", "lambda", "no smoothing")
  s <- if (!is.null(mode$interval)) {
    .interval_search(mode$interval, crit, refine, scales$range, tol, method, maxit, words,
                     support)
  } else {
    .grid_search(mode$grid, crit, refine, support, tol, method, maxit, words)
  }
  fit <- positive_fit(a$y, structure(a$phi, basis = a$basis), a$penalty, s$value,
                      penfact = a$penfact, step = step, newton_tol = nt$tol,
                      newton_maxit = nt$maxit)
  .search_result(s, "lambda", method, fit, "positive-curve smoother",
                 list(leftout = leftout, curves = s$support))
}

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

#' Building blocks of the positive-curve smoother
#'
#' The pieces the Newton estimator is made of, for one curve `y` and
#' coefficients `coef`: `positive_objective()` evaluates
#' \eqn{S(c) = \lambda\sum_j w_j (u_j^T c)^2 + \sum_i (y_i - \exp(\phi_i^T c))^2}{S(c) = lambda sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2};
#' `positive_derivatives()` its gradient and exact Hessian;
#' `positive_outer()` the outer products \eqn{\phi_i\phi_i^T}{phi_i phi_i'}
#' (upper triangles) the Hessian is built from; `positive_start()` the
#' starting coefficients of every curve (all equal to
#' \eqn{\log(\bar y)/\bar s}{log(mean y) / mean row sum of phi});
#' `positive_linesearch()` the step \eqn{t} along a direction \eqn{d} that
#' minimizes \eqn{S(c + t d)}, by Brent's method on `[lower, upper]` or over
#' the fixed grid \eqn{\pm 1.2^{-5}, \dots, \pm 1, \dots, \pm 1.3^5}{+-1.2^-5, ..., +-1, ..., +-1.3^5}.
#'
#' @param y one curve (a vector with one value per row of `phi`);
#'   `positive_start()`: curves, one per column, with positive means.
#' @param phi basis matrix at the sampling points.
#' @param coef coefficients, one per column of `phi`.
#' @param penfact factored penalty, `nbasis + 1` by `q` (weights in row 1).
#' @param penalty penalty matrix \eqn{R}; `positive_derivatives()` uses it for
#'   the Hessian and checks that it agrees with `penfact`.
#' @param lambda multiplies the penalty (the weights of `penfact` and the
#'   matrix `penalty`); the default 1 uses them as given.
#' @param direction search direction \eqn{d}, one value per column of `phi`.
#' @param method `"brent"` or `"grid"`.
#' @param lower,upper interval for the step (Brent's method), `lower < upper`.
#' @param maxit,tol iteration limit and relative tolerance of Brent's method;
#'   the defaults are those the Newton estimator uses.
#' @return `positive_objective()`: \eqn{S(c)}. `positive_derivatives()`: a
#'   list with `gradient` and the symmetric `hessian`. `positive_outer()`: an
#'   `nbasis` x `nbasis` x `npoints` array. `positive_start()`: an `nbasis` by
#'   `ncurves` matrix. `positive_linesearch()`: the step \eqn{t}.
#' @examples
#' t <- seq(0, 1, length.out = 12)
#' y <- exp(1 + t)
#' b <- bspline(c(0, 0.5, 1))
#' phi <- eval_basis(b, t)
#' R <- basis_penalty(b)
#' W <- penalty_factors(R)
#' c0 <- positive_start(y, phi)[, 1]          # the constant curve at the mean
#' positive_objective(y, phi, c0, W, lambda = 0.1)
#' d <- positive_derivatives(y, phi, c0, R, W, lambda = 0.1)
#' step <- -solve(d$hessian, d$gradient)      # one Newton correction
#' t1 <- positive_linesearch(y, phi, c0, step, W, lambda = 0.1)
#' positive_objective(y, phi, c0 + t1 * step, W, lambda = 0.1)  # lower
#' dim(positive_outer(phi))
#' @export
positive_objective <- function(y, phi, coef, penfact, lambda = 1) {
  call <- sys.call()
  a <- .one_curve(y, phi, coef, call)
  penfact <- .matrix(penfact, "penfact", call, nrow = a$k + 1L,
                     why_rows = "the weights in row 1 above one row per basis function")
  lambda <- .lambda(lambda, call)
  pssr <- .native(C_getpssr_, a$y, a$phi, a$k, ncol(penfact), a$m, a$coef,
                  .scaled_penfact(penfact, lambda), pssr = NA_real_)$pssr
  .nonfinite_warning("positive_objective", "the objective", pssr,
                     c(a[c("y", "phi", "coef")], list(penfact = penfact, lambda = lambda)), .exp_cause)
  pssr
}

#' @rdname positive_objective
#' @export
positive_derivatives <- function(y, phi, coef, penalty, penfact = NULL, lambda = 1) {
  call <- sys.call()
  a <- .one_curve(y, phi, coef, call)
  penalty <- .square(penalty, "penalty", call, a$k, "square of the basis size ncol(phi)")
  penfact <- .penfact(penfact, penalty, a$k, call)
  lambda <- .lambda(lambda, call)
  outer <- positive_outer(a$phi)
  r <- .native(C_hesjac_, a$y, a$phi, a$k, ncol(penfact), a$m, a$coef, penalty * lambda,
               outer, .scaled_penfact(penfact, lambda), hess = rep(NA_real_, a$k * a$k),
               grad = rep(NA_real_, a$k))
  # The routine leaves the Hessian in the upper triangle.
  hess <- matrix(r$hess, a$k, a$k)
  hess[lower.tri(hess)] <- t(hess)[lower.tri(hess)]
  .nonfinite_warning("positive_derivatives", "the derivatives", c(r$grad, hess),
                     c(a[c("y", "phi", "coef")], list(penalty = penalty, lambda = lambda)), .exp_cause)
  list(gradient = r$grad, hessian = hess)
}

#' @rdname positive_objective
#' @export
positive_outer <- function(phi) {
  call <- sys.call()
  phi <- .basis_matrix(phi, "phi", call)
  k <- ncol(phi)
  m <- nrow(phi)
  .size(c(k, k, m), "phi", call, "the outer products (ncol(phi) x ncol(phi) x nrow(phi))")
  r <- .native(C_prepopt_, phi, k, m, outer = rep(NA_real_, k * k * m))
  array(r$outer, c(k, k, m))
}

#' @rdname positive_objective
#' @export
positive_start <- function(y, phi) {
  call <- sys.call()
  phi <- .basis_matrix(phi, "phi", call)
  y <- .curves(y, "y", call, nrow(phi))
  if (ncol(y) < 1L) .fail("y", "at least one curve (column)", .describe(y), call)
  .positive_means(y, call)
  if (!(sum(phi) > 0))
    .fail("phi", "a basis matrix with a positive total (its mean row sum divides the log mean)",
          sprintf("a total of %s", format(sum(phi))), call)
  k <- ncol(phi)
  r <- .native(C_initialc_, y, phi, ncol(y), k, nrow(phi), coef = rep(NA_real_, k * ncol(y)))
  .nonfinite_warning("positive_start", "the starting coefficients", r$coef, list(y = y, phi = phi))
  matrix(r$coef, k, ncol(y))
}

#' @rdname positive_objective
#' @export
positive_linesearch <- function(y, phi, coef, direction, penfact, lambda = 1, method = "brent",
                                lower = -4, upper = 4, maxit = 50L,
                                tol = 9.999999747378752e-05) {
  call <- sys.call()
  a <- .one_curve(y, phi, coef, call)
  direction <- .vector(direction, "direction", call, len = a$k, why = "one per column of `phi`")
  penfact <- .matrix(penfact, "penfact", call, nrow = a$k + 1L,
                     why_rows = "the weights in row 1 above one row per basis function")
  lambda <- .lambda(lambda, call)
  method <- .choice(method, "method", call, c("brent", "grid"))
  wl <- .scaled_penfact(penfact, lambda)
  # The ninth argument of both routines is accepted and never read.
  unused <- 0
  if (method == "grid") {
    return(.native(C_pssrls_gr_, a$y, a$phi, a$k, ncol(wl), a$m, a$coef, direction, wl,
                   unused, step = NA_real_)$step)
  }
  iv <- .interval(lower, upper, call)
  maxit <- .maxit(maxit, "maxit", call)
  tol <- .tol(tol, call)
  .native(C_pssrls_br_, a$y, a$phi, a$k, ncol(wl), a$m, a$coef, direction, wl, unused, maxit,
          tol, iv[1L], iv[2L], step = NA_real_)$step
}
