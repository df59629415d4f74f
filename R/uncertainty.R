# How sure is a fit: covariances of the coefficients, standard errors of the
# fitted curves and their derivatives, pointwise and simultaneous bands.
#
# Every function here takes plain ingredients (data, basis matrices,
# penalties, weights, coefficients), so that any result class can call it.
# A covariance is carried as a "posterior": a list with
#   coef      k x N coefficients, one column per curve (N = 1 for the regression);
#   cov       a list of N k x k covariance matrices, one per curve;
#   sigma2    the residual variance behind each (length N);
#   df        the effective degrees of freedom of each fit;
#   df_resid  the residual degrees of freedom sigma2 rests on;
#   form      "bayesian" or "frequentist";
#   scale     "identity" (the curve is X c) or "log" (the curve is exp(X c)).
#
# The default form is the Bayesian posterior covariance. A roughness penalty
# c'Rc with weight w is the log density of an improper Gaussian prior
# c ~ N(0, sigma^2 (w R)^-); with Gaussian errors of variance sigma^2 the
# posterior of c is Gaussian with mean the penalized estimate and covariance
# sigma^2 (X'X + w R)^-1. Bands from it are wider than the frequentist
# sampling variance sigma^2 (X'X + wR)^-1 X'X (X'X + wR)^-1 by just about the
# share the smoothing bias takes, which is why their coverage averaged across
# the function is close to nominal when the weight was chosen from the data
# (Wahba 1983, Nychka 1988); the frequentist form ignores the bias and covers
# less where the curve bends. The frequentist form is there for comparison.

# A level in (0, 1).
.level <- function(level, call) {
  level <- .scalar(level, "level", call)
  if (!(level > 0 && level < 1)) .fail("level", "a number strictly between 0 and 1", .describe(level), call)
  level
}

# The number of posterior draws for a simultaneous band: a whole number, and
# enough draws that the level's quantile of the maximal deviation lies
# inside them (at least 1 / (1 - level) of them), and at most .nsim_max.
.nsim <- function(nsim, level, call) {
  if (!(is.double(nsim) || is.integer(nsim)) || length(nsim) != 1L || !is.finite(nsim) ||
      nsim != round(nsim) || nsim < 1 || nsim > .nsim_max)
    .fail("nsim", sprintf("a positive whole number up to %s", format(.nsim_max, big.mark = ",")),
          .describe(nsim), call)
  need <- ceiling(1 / (1 - level) - 1e-9)
  if (nsim < need)
    .fail("nsim", sprintf("at least %d for level %s (the band's quantile must lie among the draws)",
                          need, format(level)), .describe(nsim), call)
  as.integer(nsim)
}

# NULL (draw from the session's random number stream, as simulate() does) or
# a whole number: then the draws are reproducible and the session's stream is
# left exactly as it was.
.seed <- function(seed, call) {
  if (is.null(seed)) return(NULL)
  if (!(is.double(seed) || is.integer(seed)) || length(seed) != 1L || !is.finite(seed) ||
      seed != round(seed) || abs(seed) > .Machine$integer.max)
    .fail("seed", "NULL or a single whole number", .describe(seed), call)
  as.integer(seed)
}

# Evaluates expr with the random number stream seeded by seed, restoring the
# caller's stream (or its absence) afterwards.
.with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env) else
    if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  set.seed(seed)
  expr
}

# Ten million draws put the Monte Carlo error of a 95% quantile near 1e-4
# of its size; more only fill the memory (the draws are held at once).
.nsim_max <- 1e7

.form <- function(form, call) .choice(form, "form", call, c("bayesian", "frequentist"))
.sigma_pool <- function(sigma, call) .choice(sigma, "sigma", call, c("pooled", "curve"))

# ---- rank deficiency ---------------------------------------------------------

# Below this reciprocal condition number (LAPACK's 1-norm estimate) a
# symmetric system is taken as numerically singular: one unit in the last
# place of its entries can then move the solution by more than its size.
.singular_rcond <- function(k) k * .Machine$double.eps

# The inverse of a symmetric positive semi-definite system A, or an error
# saying that the covariance is undefined and which penalty would define it.
# `penalties` is a named list of candidate k x k penalties (names as the user
# knows them, e.g. "`lambda` > 0"); each is tried at a weight that puts it on
# the scale of A. `unseen` optionally names the coefficients no data touch.
.covariance_inverse <- function(A, penalties, fun, call, unseen = NULL) {
  k <- nrow(A)
  rc <- tryCatch(rcond(A), error = function(e) 0)
  if (is.finite(rc) && rc >= .singular_rcond(k)) {
    V <- solve(A)
    return((V + t(V)) / 2)
  }
  # Blocks of A can scale with different powers of the units (the
  # regression's intercept and surface, a time axis in days): A may be ill
  # conditioned only because its diagonal spans many decades. Whether the
  # data determine the coefficients is read, as the fits read it, from A
  # with its diagonal scaled to 1, D A D; then A^-1 = D (D A D)^-1 D.
  sc <- .unit_scaled(A)
  if (is.finite(sc$rcond) && sc$rcond >= .singular_rcond(k)) {
    V <- solve(sc$A) * outer(sc$h, sc$h)
    return((V + t(V)) / 2)
  }
  scale <- max(abs(diag(A)), .Machine$double.xmin)
  fixes <- names(Filter(function(P) {
    s <- max(abs(diag(P)))
    if (!(s > 0)) return(FALSE)
    r <- tryCatch(rcond(A + (scale / s) * P), error = function(e) 0)
    is.finite(r) && r >= .singular_rcond(k)
  }, penalties))
  fix <- if (length(fixes)) sprintf("%s would make it determined", paste(fixes, collapse = " or "))
         else "no penalty of this fit would determine it"
  if (length(unseen))
    fix <- sprintf("%s; coefficient%s %s (basis function%s with no data in %s support) %s", fix,
                   if (length(unseen) > 1L) "s" else "", paste(unseen, collapse = ", "),
                   if (length(unseen) > 1L) "s" else "", if (length(unseen) > 1L) "their" else "its",
                   "call for fewer basis functions or more sampling points")
  stop(simpleError(sprintf(
    "%s: the covariance of the coefficients is undefined: the penalized system is rank-deficient (reciprocal condition %s, %d unknowns); %s.",
    fun, format(rc, digits = 3), k, fix), call))
}

# A symmetric system with its diagonal scaled to 1, D A D with
# D = diag(h), h = 1 / sqrt|diag(A)|, and its reciprocal condition (0 when
# a diagonal element is 0 or the estimate fails): whether the data
# determine the coefficients whatever the units of their blocks.
.unit_scaled <- function(A) {
  h <- 1 / sqrt(abs(diag(A)))
  if (!all(is.finite(h))) return(list(A = NULL, h = h, rcond = 0))
  As <- A * outer(h, h)
  list(A = As, h = h, rcond = tryCatch(rcond(As), error = function(e) 0))
}

# Basis functions that vanish at every sampling point.
.unseen <- function(phi) which(colSums(abs(phi)) == 0)

# ---- the linear smoother -----------------------------------------------------

# Posterior of the linear smoother C = (Phi'W Phi + m lambda R)^-1 Phi'W Y,
# the system the library solves for each group of curves sharing their
# points (lambda is a penalty per sampling point, so the weight is m lambda
# with m the group's number of points; the rows are scaled by the square
# roots of the weights, so the errors have variance sigma^2 / w).
#
# With A = Phi'W Phi + m lambda R and F = A^-1 Phi'W Phi, the effective
# degrees of freedom are tr(F) (the trace of the smoother matrix), and the
# residual variance of curve j is
#   sigma2_j = ||W^1/2 (y_j - Phi c_j)||^2 / (m_j - tr(F_j)),
# the estimator whose expectation is sigma^2 plus a bias share that vanishes
# as the fit improves. Pooled (the default) is
#   sigma2 = sum_j ||W^1/2 (y_j - Phi c_j)||^2 / sum_j (m_j - tr(F_j)):
# the curves share the lambda chosen for all of them, which presumes one
# noise level, and pooling gives sum_j (m_j - tr F_j) degrees of freedom in
# place of one curve's, so that a band is not widened or narrowed at random
# by a poorly estimated variance (with 20 points and 8 degrees of freedom
# one curve leaves 12). `sigma = "curve"` estimates one per curve, for
# curves of different noise levels; a curve that leaves no residual degrees
# of freedom then has none.
#
# Covariance of c_j: bayesian sigma2_j A^-1; frequentist sigma2_j F A^-1
# (= A^-1 Phi'W Phi A^-1). A curve without a fit (NA coefficients) has an
# NA covariance. One group whose system is rank-deficient is an error
# (.covariance_inverse() says which penalty would help); among several
# groups its curves get NA covariances.
#
# Signature: .smooth_posterior(groups, penalty, lambda, coef, sigma =
#   "pooled", form = "bayesian", fun, call); groups as .family_data() makes
#   them, lambda one value or one per curve, coef basis x curves.
.smooth_posterior <- function(groups, penalty, lambda, coef, sigma = "pooled",
                              form = "bayesian", fun = "se", call = NULL) {
  sigma <- .sigma_pool(sigma, call)
  form <- .form(form, call)
  coef <- as.matrix(coef)
  N <- ncol(coef)
  lambda <- rep_len(lambda, N)
  U <- vector("list", N)
  df <- rss <- m <- rep(NA_real_, N)
  for (g in groups) {
    S <- crossprod(g$phi)
    fitted <- colSums(!is.finite(coef[, g$index, drop = FALSE])) == 0L
    for (l in unique(lambda[g$index])) {
      these <- g$index[lambda[g$index] == l & fitted]
      A <- S + g$m * l * penalty
      inverse <- function() .covariance_inverse(A, list("a positive `lambda`" = penalty), fun, call,
                                                unseen = .unseen(g$phi))
      Ainv <- if (length(groups) == 1L) inverse() else tryCatch(inverse(), error = function(e) NULL)
      if (is.null(Ainv) || !length(these)) next
      edf <- sum(diag(Ainv %*% S))
      Uj <- if (form == "bayesian") Ainv else Ainv %*% S %*% Ainv
      Uj <- (Uj + t(Uj)) / 2
      cols <- match(these, g$index)
      rss[these] <- colSums((g$y[, cols, drop = FALSE] - g$phi %*% coef[, these, drop = FALSE])^2)
      df[these] <- edf
      m[these] <- g$m
      U[these] <- list(Uj)
    }
  }
  .posterior_pool(coef, U, rss, df, m, is.finite(df), sigma, form, "identity", fun, call)
}

# The posterior from each curve's unscaled covariance U (sigma2 times it is
# the covariance), residual sum of squares, degrees of freedom and number of
# points, for the curves `ok` that have a fit: the residual variance pooled
# over them (sum rss / sum (m - df), which a curve as short as its degrees of
# freedom adds nothing to) or per curve (where a fit interpolates its points
# its degrees of freedom reach m only up to rounding, and what is left must
# be more than that); an error when no degree of freedom is left at all.
.posterior_pool <- function(coef, U, rss, df, m, ok, sigma, form, scale, fun, call) {
  k <- nrow(coef)
  df_resid <- m - df
  left <- if (sigma == "pooled") sum(df_resid[ok]) else max(c(df_resid[ok], -Inf))
  if (any(ok) && !(left > 0))
    stop(simpleError(sprintf("%s: no residual degrees of freedom left (%s points, %s effective degrees of freedom): the residual variance cannot be estimated; a larger `lambda` would leave some.",
                             fun, format(sum(m[ok])), format(sum(df[ok]), digits = 4)), call))
  if (sigma == "pooled") {
    sigma2 <- ifelse(ok, sum(rss[ok]) / left, NA_real_)
    df_resid <- ifelse(ok, left, NA_real_)
  } else {
    ok <- ok & df_resid > 1e-8 * m
    sigma2 <- ifelse(ok, rss / df_resid, NA_real_)
  }
  cov <- lapply(seq_along(ok), function(j) if (ok[j]) sigma2[j] * U[[j]] else matrix(NA_real_, k, k))
  list(coef = coef, cov = cov, sigma2 = sigma2, df = df, df_resid = df_resid, form = form,
       scale = scale)
}

# ---- positive curves ---------------------------------------------------------

# Posterior of a positive-curve fit f = exp(eta), eta = Phi c, at converged
# coefficients c of
#   S(c) = lambda c'Rc + sum_i (y_i - exp(phi_i'c))^2
# (lambda is not scaled by the number of points here). Linearizing the fitted
# values mu = exp(Phi c) about the fit, mu(c + d) ~ mu + J d with
# J = diag(mu) Phi, turns S into a penalized linear least-squares problem in
# d whose system is the Gauss-Newton matrix J'J + lambda R; the exact Hessian
# adds -sum_i r_i mu_i phi_i phi_i' (r the residuals), a term with mean zero
# at the truth that can make the matrix indefinite, so it is left out. The
# posterior covariance of c on the log scale is sigma2 (J'J + lambda R)^-1,
# with df = tr((J'J + lambda R)^-1 J'J) (the package's degrees of freedom of
# a positive fit) and sigma2 = ||y - mu||^2 / (m - df) per curve, pooled by
# default as for the linear smoother: sum_j ||r_j||^2 / sum_j (m - df_j).
# The frequentist form is sigma2 G^-1 J'J G^-1 with G = J'J + lambda R.
#
# Curves whose Newton fit did not converge (status != 0) get NA covariances
# and do not enter the pooled variance; so do curves without points (status
# NA, in no group).
#
# The posterior is per curve, so curves on their own points need only each
# curve's basis rows at its points: groups is a list of groups of curves
# that share their points, each with the curves' `index` (columns of coef),
# the basis rows `phi` at the points and the values `y` (points x curves).
# The pooled variance is then sum_j ||r_j||^2 / sum_j (m_j - df_j) over all
# the converged curves, m_j the number of points of curve j.
#
# Signature: .positive_posterior(y, phi, penalty, lambda, coef, status = NULL,
#   sigma = "pooled", form = "bayesian", fun, call) for curves on common
#   points; .positive_posterior_groups(groups, penalty, lambda, coef,
#   status = NULL, sigma, form, fun, call) for groups.
.positive_posterior <- function(y, phi, penalty, lambda, coef, status = NULL, sigma = "pooled",
                                form = "bayesian", fun = "se", call = NULL) {
  y <- as.matrix(y)
  .positive_posterior_groups(list(list(index = seq_len(ncol(y)), phi = phi, y = y)), penalty,
                             lambda, coef, status, sigma, form, fun, call)
}

#
# For family "poisson", "quasipoisson" and "gamma" (log link, penalized
# deviance D + lambda c'Rc) the Gauss-Newton matrix is the Fisher
# information Phi' diag(w) Phi, w = mu (Poisson, quasi-Poisson) or 1
# (Gamma), and the scale is 1 (Poisson) or Pearson's estimate
# sum (y - mu)^2 / V(mu) over N - df, V(mu) = mu (quasi-Poisson: the
# dispersion) or mu^2 (Gamma), pooled. lambda may be one value per curve.
.positive_posterior_groups <- function(groups, penalty, lambda, coef, status = NULL,
                                       sigma = "pooled", form = "bayesian", fun = "se",
                                       call = NULL, family = "gaussian") {
  sigma <- .sigma_pool(sigma, call)
  form <- .form(form, call)
  coef <- as.matrix(coef)
  k <- nrow(coef)
  N <- ncol(coef)
  if (is.null(status)) status <- integer(N)
  ok <- !is.na(status) & status == 0L & colSums(!is.finite(coef)) == 0
  parts <- vector("list", N)
  m <- rep(NA_integer_, N)
  for (g in groups) {
    phi <- g$phi
    y <- as.matrix(g$y)
    for (pos in seq_along(g$index)) {
      j <- g$index[pos]
      m[j] <- nrow(phi)
      if (!ok[j]) next
      mu <- drop(exp(phi %*% coef[, j]))
      w <- switch(family, gaussian = mu^2, gamma = rep(1, length(mu)), mu)
      S <- crossprod(sqrt(w) * phi)
      lam <- if (length(lambda) > 1L) lambda[j] else lambda
      inverse <- function() .covariance_inverse(S + lam * penalty,
                                                list("a positive `lambda`" = penalty),
                                                sprintf("%s (curve %d)", fun, j), call,
                                                unseen = .unseen(phi))
      # Over several groups, a curve whose own points do not determine its
      # coefficients has no covariance; the others keep theirs.
      Ginv <- if (length(groups) == 1L) inverse() else tryCatch(inverse(), error = function(e) NULL)
      if (is.null(Ginv)) next
      U <- if (form == "bayesian") Ginv else Ginv %*% S %*% Ginv
      parts[[j]] <- list(U = (U + t(U)) / 2, df = sum(diag(Ginv %*% S)),
                         rss = switch(family, gaussian = sum((y[, pos] - mu)^2),
                                      gamma = sum(((y[, pos] - mu) / mu)^2),
                                      sum((y[, pos] - mu)^2 / mu)))
    }
  }
  ok <- ok & !vapply(parts, is.null, TRUE)
  df <- vapply(parts, function(p) if (is.null(p)) NA_real_ else p$df, 0)
  rss <- vapply(parts, function(p) if (is.null(p)) NA_real_ else p$rss, 0)
  U <- lapply(parts, function(p) if (is.null(p)) NULL else p$U)
  # The Poisson scale is known: sigma2 = 1, with normal quantiles (no
  # residual degrees of freedom to estimate it from).
  if (family == "poisson")
    return(list(coef = coef, cov = lapply(seq_len(N), function(j) if (ok[j]) U[[j]] else matrix(NA_real_, k, k)),
                sigma2 = ifelse(ok, 1, NA_real_), df = df, df_resid = ifelse(ok, Inf, NA_real_),
                form = form, scale = "log"))
  .posterior_pool(coef, U, rss, df, m, ok, sigma, form, "log", fun, call)
}

# ---- positive curves: the uncertainty of lambda ------------------------------
#
# A posterior at a lambda chosen from the data treats that lambda as known;
# on short noisy curves the chosen lambda varies much from sample to sample,
# and the fit with it. Averaging the posterior over the uncertainty of
# rho = log lambda (Wood, Pya and Saefken 2016) gives the covariance of c
#   V' = V + J V_rho J' + V_rho dC' dC,   J = dc/drho,
# with V_rho the variance of rho from the curvature of the Laplace REML
# criterion V_r(rho) (R/positive.R) at the chosen lambda, whatever criterion
# chose it: V_rho = 1 / V_r''(rho). J V_rho J' is the spread of the fit
# itself as rho varies (first order in rho); V_rho dC' dC the change of the
# posterior's own size with rho, C'C = V the Cholesky factor of V at the
# scale estimated (upper triangular) and dC = dC/drho, by the derivative of
# the factorization: with L = C', dL = L Low(L^-1 dV L^-T), Low keeping the
# lower triangle and halving the diagonal, and
#   dV = -V dG V / sigma2,   dG = lambda R + Phi' diag(w' u) Phi,
# G = Phi' diag(w) Phi + lambda R the system behind V = sigma2 G^-1
# (.positive_posterior_groups(): w = mu^2 for least squares, mu for
# Poisson, 1 for Gamma, so w' = dw/deta = 2 mu^2, mu, 0) and u = Phi J.
# Every curve's fit minimizes
# Q(c) = sum_i l_i(eta_i) + (lambda / 2) c'Rc, so at the fit
# H dc/drho = -lambda R c (differentiating the gradient Phi'a + lambda R c
# = 0 in rho, H the exact Hessian Phi' diag(l'') Phi + lambda R), and
#   J = -lambda H^-1 R c.
# V_r'' needs, per curve, the derivatives in rho of
#   A = sum_i l_i + (lambda / 2) c'Rc:  A' = (lambda / 2) c'Rc (c minimizes
#       A at each rho), A'' = A' + lambda c'R J;
#   log det H:  (log det H)' = tr(H^-1 H'),
#       (log det H)'' = tr(H^-1 H'') - tr(H^-1 H' H^-1 H'),
#       H' = lambda R + Phi' diag(l''' u) Phi,
#       H'' = lambda R + Phi' diag(l'''' u^2 + l''' u2) Phi,
#       u = Phi J, u2 = Phi J2, J2 = d2c/drho2 = J - H^-1 (lambda R J + H' J)
#       (differentiating H J = -lambda R c once more);
# with the derivatives of the point terms in eta (mu = exp(eta)):
#   least squares l = (y - mu)^2 / 2: l'' = 2mu^2 - y mu, l''' = 4mu^2 - y mu,
#       l'''' = 8mu^2 - y mu;
#   Poisson l = mu - y eta: l'' = l''' = l'''' = mu;
#   Gamma l = y / mu + eta: l'' = y / mu, l''' = -y / mu, l'''' = y / mu.
# The scale is profiled out of V_r as it is when REML chooses lambda, so
# V_r'' is the curvature of the profile, the rho block of the inverse of the
# joint curvature in (rho, scale): for least squares and quasi-Poisson, with
# A summed over the curves (less the saturated terms for quasi-Poisson) and
# nu = N - n M points beyond the curves' null spaces,
#   V_r'' = (nu / 2) (A'' / A - (A' / A)^2) + (1/2) sum (log det H)'';
# for Poisson A'' + (1/2) sum (log det H)''; for Gamma, at the shape's
# reciprocal p that minimizes V_r (s = log p),
#   V_r'' = (A'' / p + (1/2) sum (log det H)'') - (A' / p)^2 / V_ss,
#   V_ss = A / p + N ((s - 2) / p + digamma(1 / p) / p + trigamma(1 / p) / p^2).

# The derivative in eta of a family's weights w in the posterior's system
# (.positive_posterior_groups()).
.positive_weight_derivative <- function(family, mu) {
  switch(family, gaussian = 2 * mu^2, gamma = 0 * mu, mu)
}

# The derivatives in eta of a family's point terms: l'', l''', l''''.
.positive_term_derivatives <- function(family, y, mu) {
  switch(family,
         gaussian = list(mu * (2 * mu - y), mu * (4 * mu - y), mu * (8 * mu - y)),
         gamma = list(y / mu, -y / mu, y / mu),
         list(mu, mu, mu))
}

# One curve's share of the correction at its fit c: J = dc/drho and the
# derivatives in rho of its A and log det H (NULL where the exact Hessian is
# not positive definite: no Laplace approximation there).
.positive_rho_pieces <- function(phi, y, c, lambda, penalty, family) {
  mu <- drop(exp(phi %*% c))
  ld <- .positive_term_derivatives(family, y, mu)
  H <- crossprod(phi, ld[[1L]] * phi) + lambda * penalty
  L <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(L)) return(NULL)
  Hi <- chol2inv(L)
  Rc <- drop(penalty %*% c)
  J <- -lambda * drop(Hi %*% Rc)
  u <- drop(phi %*% J)
  H1 <- lambda * penalty + crossprod(phi, (ld[[2L]] * u) * phi)
  RJ <- drop(penalty %*% J)
  J2 <- J - drop(Hi %*% (lambda * RJ + H1 %*% J))
  u2 <- drop(phi %*% J2)
  H2 <- lambda * penalty + crossprod(phi, (ld[[3L]] * u^2 + ld[[2L]] * u2) * phi)
  HH <- Hi %*% H1
  A1 <- lambda / 2 * sum(c * Rc)
  list(J = J, A1 = A1, A2 = A1 + lambda * sum(c * RJ),
       L2 = sum(Hi * H2) - sum(HH * t(HH)),
       dG = lambda * penalty + crossprod(phi, (.positive_weight_derivative(family, mu) * u) * phi))
}

# The variance of rho = log lambda from the curvature of the Laplace REML
# criterion at the fit (see above), summed over the curves with at least
# `nulldim` points whose fits converged (those REML sums over): `groups` as
# for .positive_posterior_groups(), lambda one value per curve (a curve
# refitted at another lambda keeps its own), ok the curves with a fit.
# Returns V_rho, and J and dG per curve (NULL for a curve without a fit or
# without a positive definite Hessian); V_rho is NA when the curvature is not
# positive (the criterion is flat or concave there and gives no variance).
.positive_rho_variance <- function(groups, penalty, lambda, coef, ok, family, nulldim) {
  N <- ncol(coef)
  J <- dG <- vector("list", N)
  A <- A1 <- A2 <- L2 <- sat <- slogy <- 0
  n <- npts <- 0
  for (g in groups) {
    y <- as.matrix(g$y)
    for (pos in seq_along(g$index)) {
      j <- g$index[pos]
      if (!ok[j]) next
      p <- .positive_rho_pieces(g$phi, y[, pos], coef[, j], lambda[j], penalty, family)
      if (is.null(p)) next
      J[[j]] <- p$J
      dG[[j]] <- p$dG
      if (nrow(g$phi) < nulldim) next
      yy <- y[, pos]
      eta <- drop(g$phi %*% coef[, j])
      mu <- exp(eta)
      l <- switch(family, gaussian = (yy - mu)^2 / 2, gamma = yy / mu + eta - log(yy),
                  mu - yy * eta + lgamma(yy + 1))
      A <- A + sum(l) + lambda[j] / 2 * sum(coef[, j] * (penalty %*% coef[, j]))
      A1 <- A1 + p$A1
      A2 <- A2 + p$A2
      L2 <- L2 + p$L2
      if (family == "quasipoisson") sat <- sat + sum(yy - ifelse(yy > 0, yy * log(yy), 0) + lgamma(yy + 1))
      if (family == "gamma") slogy <- slogy + sum(log(yy))
      n <- n + 1
      npts <- npts + length(yy)
    }
  }
  nu <- npts - n * nulldim
  curv <- if (n == 0) NA_real_ else switch(family,
    poisson = A2 + L2 / 2,
    quasipoisson = nu / 2 * (A2 / (A - sat) - (A1 / (A - sat))^2) + L2 / 2,
    gaussian = nu / 2 * (A2 / A - (A1 / A)^2) + L2 / 2,
    gamma = {
      f <- function(s) A / exp(s) + npts * (s / exp(s) + lgamma(exp(-s))) + slogy - n * nulldim / 2 * s
      s <- stats::optimize(f, c(-25, 5))$minimum
      p <- exp(s)
      Vss <- A / p + npts * ((s - 2) / p + digamma(1 / p) / p + trigamma(1 / p) / p^2)
      A2 / p + L2 / 2 - (A1 / p)^2 / Vss
    })
  list(V_rho = if (is.finite(curv) && curv > 0) 1 / curv else NA_real_, J = J, dG = dG)
}

# dC/drho of the Cholesky factor C (C'C = V) for dV = dV/drho (see above);
# NULL when V is not numerically positive definite.
.cholesky_derivative <- function(V, dV) {
  C <- tryCatch(chol(V), error = function(e) NULL)
  if (is.null(C)) return(NULL)
  L <- t(C)
  X <- forwardsolve(L, t(forwardsolve(L, dV)))
  X[upper.tri(X)] <- 0
  diag(X) <- diag(X) / 2
  t(L %*% X)
}

# Adds the uncertainty of lambda, J V_rho J' + V_rho dC' dC, to each curve's
# posterior covariance (see above); the posterior keeps V_rho.
.positive_lambda_uncertainty <- function(post, rho) {
  if (is.na(rho$V_rho)) return(post)
  for (j in seq_along(post$cov)) {
    Jj <- rho$J[[j]]
    V <- post$cov[[j]]
    if (is.null(Jj) || anyNA(V)) next
    dC <- .cholesky_derivative(V, -V %*% rho$dG[[j]] %*% V / post$sigma2[j])
    post$cov[[j]] <- V + rho$V_rho * (tcrossprod(Jj) + if (!is.null(dC)) crossprod(dC) else 0)
  }
  post$V_rho <- rho$V_rho
  post
}

# ---- standard errors and bands -----------------------------------------------

# Standard errors of X c for c with covariance V: sqrt(diag(X V X')), one
# row at a time without forming the n x n product.
.se_rows <- function(X, V) sqrt(pmax(rowSums((X %*% V) * X), 0))

# Draws from the posterior of the deviation c - c_hat, the columns of the
# k x nsim result. Given sigma2 it is N(0, V): Z L' with L L' = V (a
# semi-definite V, a zero standard error somewhere, goes through its eigen
# decomposition). sigma2 is itself estimated with df residual degrees of
# freedom, and (c - c_hat) / se is then close to Student's t rather than
# normal: each Gaussian draw is scaled by sqrt(df / chi2_df), which makes the
# draws multivariate t with df degrees of freedom (the same scaling as the
# pointwise t quantile; with hundreds of degrees of freedom it changes
# nothing).
.posterior_draws <- function(V, nsim, df) {
  k <- nrow(V)
  L <- tryCatch(t(chol(V)), error = function(e) {
    e <- eigen(V, symmetric = TRUE)
    e$vectors %*% diag(sqrt(pmax(e$values, 0)), k)
  })
  draws <- L %*% matrix(stats::rnorm(k * nsim), k, nsim)
  if (is.finite(df)) draws <- sweep(draws, 2L, sqrt(df / stats::rchisq(nsim, df)), `*`)
  draws
}

# The pointwise critical value: the t quantile on the residual degrees of
# freedom of sigma2.
.pointwise_crit <- function(level, df) stats::qt((1 + level) / 2, df)

# The critical value of a simultaneous band: the level quantile of the
# largest standardized deviation max_i |g_i(draw) - g_i(fit)| / se_i over the
# points, across draws from the posterior. `dev` is the points x nsim matrix
# of deviations. Points with a zero standard error carry no uncertainty and
# are left out of the maximum.
.critical <- function(dev, se, level) {
  use <- se > 0
  if (!any(use)) return(0)
  z <- abs(dev[use, , drop = FALSE]) / se[use]
  unname(stats::quantile(apply(z, 2L, max), level, type = 1L))
}

# Pointwise or simultaneous band for curves that are linear in their
# coefficients: the values X c_j, one column per curve, with
# fit +- crit * se. Pointwise crit is the t quantile on the residual degrees
# of freedom (the normal one, given sigma2, widened for its estimation).
# Simultaneous crit comes from nsim posterior draws.
# For a common covariance shape (pooled sigma2 and one system, as in the
# linear smoother) the standardized deviations have the same law for every
# curve, so one set of draws serves all of them; otherwise each curve gets
# its own.
#
# Signature: .linear_band(post, X, level = 0.95, type = "pointwise",
#   nsim = 10000L, seed = NULL, call); X is the basis (or derivative) matrix
#   at the new points, or any matrix of rows mapping the coefficients to the
#   values wanted.
.linear_band <- function(post, X, level = 0.95, type = "pointwise", nsim = 10000L, seed = NULL,
                         call = NULL) {
  level <- .level(level, call)
  type <- .choice(type, "type", call, c("pointwise", "simultaneous"))
  if (type == "simultaneous") {
    nsim <- .nsim(nsim, level, call)
    seed <- .seed(seed, call)
  }
  N <- ncol(post$coef)
  fit <- X %*% post$coef
  se <- vapply(seq_len(N), function(j) .se_rows(X, post$cov[[j]]), numeric(nrow(X)))
  se <- matrix(se, nrow(X), N)
  crit <- .pointwise_crit(level, post$df_resid)
  if (type == "simultaneous") {
    crit <- .with_seed(seed, {
      shapes <- lapply(seq_len(N), function(j) post$cov[[j]] / post$sigma2[j])
      same <- N > 1L && length(unique(post$df_resid)) == 1L &&
        all(vapply(shapes, function(U) isTRUE(all.equal(U, shapes[[1L]])), NA))
      if (same) {
        j <- which(is.finite(post$sigma2))[1L]
        rep(.critical(X %*% .posterior_draws(shapes[[1L]], nsim, post$df_resid[j]),
                      se[, j] / sqrt(post$sigma2[j]), level), N)
      } else {
        vapply(seq_len(N), function(j) {
          if (anyNA(post$cov[[j]])) return(NA_real_)
          .critical(X %*% .posterior_draws(post$cov[[j]], nsim, post$df_resid[j]), se[, j], level)
        }, 0)
      }
    })
  }
  half <- sweep(se, 2L, crit, `*`)
  list(fit = fit, se = se, lower = fit - half, upper = fit + half, crit = crit, level = level,
       type = type)
}

# Values of a positive curve f = exp(eta) or of its derivatives from the
# derivatives of eta (one matrix per order, 0..d): f' = eta' f,
# f'' = (eta'' + eta'^2) f, and in general
# f^(n) = sum_j choose(n - 1, j) eta^(j + 1) f^(n - 1 - j).
.exp_derivative <- function(eta, d) {
  f <- list(exp(eta[[1L]]))
  for (n in seq_len(d)) {
    fn <- 0
    for (j in 0:(n - 1L)) fn <- fn + choose(n - 1L, j) * eta[[j + 2L]] * f[[n - j]]
    f[[n + 1L]] <- fn
  }
  f[[d + 1L]]
}

# Band for positive curves. Xs is the list of basis matrices at the new
# points for the derivatives 0..deriv of eta (Xs[[1]] the values).
#
# deriv = 0: the band is built for eta = X c, where the posterior is
# Gaussian, and mapped through exp: [exp(eta - crit se), exp(eta + crit se)]
# stays positive and is asymmetric like the curve's uncertainty; se is the
# delta-method standard error of f, f * se(eta).
# deriv >= 1: by the chain rule the gradient of f^(d)(x) with respect to c
# is, for d = 1, f (eta' phi + phi') and, for d = 2,
# f ((eta'' + eta'^2) phi + phi'' + 2 eta' phi'), where phi, phi', phi'' are
# the basis rows at x; the band is f^(d) +- crit * se (a derivative may have
# either sign). Simultaneous bands draw c from the posterior, evaluate the
# exact curve (or derivative) at each draw and standardize its deviation from
# the fit by se.
#
# Signature: .positive_band(post, Xs, deriv = 0L, level = 0.95,
#   type = "pointwise", nsim = 10000L, seed = NULL, call).
.positive_band <- function(post, Xs, deriv = 0L, level = 0.95, type = "pointwise", nsim = 10000L,
                           seed = NULL, call = NULL) {
  level <- .level(level, call)
  type <- .choice(type, "type", call, c("pointwise", "simultaneous"))
  if (deriv > 2L)
    .fail("deriv", "0, 1 or 2 for a band of a positive curve", .describe(deriv), call)
  if (length(Xs) < deriv + 1L)
    .fail("Xs", sprintf("the basis matrices for derivatives 0 to %d", deriv), .describe(Xs), call)
  if (type == "simultaneous") {
    nsim <- .nsim(nsim, level, call)
    seed <- .seed(seed, call)
  }
  N <- ncol(post$coef)
  g <- nrow(Xs[[1L]])
  values <- function(C) .exp_derivative(lapply(Xs[seq_len(deriv + 1L)], `%*%`, C), deriv)
  out <- .with_seed(seed, lapply(seq_len(N), function(j) {
    c <- post$coef[, j]
    V <- post$cov[[j]]
    if (anyNA(V)) return(list(fit = rep(NA_real_, g), se = rep(NA_real_, g), lower = rep(NA_real_, g),
                              upper = rep(NA_real_, g), crit = NA_real_))
    eta <- lapply(Xs[seq_len(deriv + 1L)], function(X) drop(X %*% c))
    f <- exp(eta[[1L]])
    G <- switch(deriv + 1L,
                Xs[[1L]],
                f * (eta[[2L]] * Xs[[1L]] + Xs[[2L]]),
                f * ((eta[[3L]] + eta[[2L]]^2) * Xs[[1L]] + Xs[[3L]] + 2 * eta[[2L]] * Xs[[2L]]))
    se_g <- .se_rows(G, V)
    fit <- drop(values(matrix(c)))
    crit <- .pointwise_crit(level, post$df_resid[j])
    if (type == "simultaneous") {
      D <- c + .posterior_draws(V, nsim, post$df_resid[j])
      dev <- if (deriv == 0L) Xs[[1L]] %*% D - eta[[1L]] else values(D) - fit
      crit <- .critical(dev, se_g, level)
    }
    if (deriv == 0L) {
      list(fit = f, se = f * se_g, lower = exp(eta[[1L]] - crit * se_g),
           upper = exp(eta[[1L]] + crit * se_g), crit = crit)
    } else {
      list(fit = fit, se = se_g, lower = fit - crit * se_g, upper = fit + crit * se_g, crit = crit)
    }
  }))
  pick <- function(name) matrix(unlist(lapply(out, `[[`, name), use.names = FALSE), g, N)
  list(fit = pick("fit"), se = pick("se"), lower = pick("lower"), upper = pick("upper"),
       crit = vapply(out, `[[`, 0, "crit"), level = level, type = type)
}

# ---- the regression ----------------------------------------------------------

# Posterior of the functional regression's unknowns x (the intercept
# coefficients, then vec(B_1), ..., vec(B_q)). The fit minimizes
#   sum_i sum_j w_j (y_i(t_j) - X_i(t_j) x)^2 + penalties + ridge ||x||^2
# with w the quadrature weights on the response grid and X_i(t) the row
# [phi(t)', z_i1' (x) theta_1(t)', ...] (z_ik the predictor scores), so that
# A = sum_i sum_j w_j X_i(t_j)' X_i(t_j) + penalties + ridge I is the
# penalized system and A0 the same without penalties and ridge. Read as
# weighted least squares with errors of variance sigma2 / w_j, the penalties
# and the ridge are a Gaussian prior and the posterior covariance of x is
# sigma2 A^-1, with
#   df = tr(A^-1 A0),   sigma2 = sum_ij w_ij r_ij^2 / (M - df)
# (M the number of observed values, r their residuals). For errors of one
# variance s2 at every point and nearly equal weights this is s2 mean(w)
# A^-1, the same as the sampling covariance up to the weights' spread; the
# variance of one new observation at a point, which a prediction interval
# adds, is s2 = sum_ij r_ij^2 / (M - df). Curves on their own points enter
# the same way, each value j of curve i weighted by the trapezoidal weight
# w_ij of its points over the response's span: the system then comes from
# the curves' integrated products rather than from these sums, and the
# weights are the sums' discrete counterpart of that integration.
#
# The frequentist form is the sandwich A^-1 M A^-1 with M = sum_i g_i g_i'
# (n / (n - 1)), g_i = b_i - A_i x the unpenalized score of observation i
# (its own share of the normal equations without the ridge, at the fit,
# from the design's arrays). Summing whole curves, it stays right when the errors within a
# curve are correlated, which the posterior form assumes they are not.
#
# Signature: .freg_posterior(A, A0, coef, residuals, wt, form = "bayesian",
#   scores = NULL, penalties = list(), fun, call); residuals is the m_t x n
#   matrix of residuals on a grid with wt its weights, or a list of each
#   curve's residuals at its observed points with wt the list of their
#   weights; scores the N x n matrix of the g_i (needed for the frequentist
#   form), penalties the named candidate penalties for the rank-deficiency
#   message.
.freg_posterior <- function(A, A0, coef, residuals, wt, form = "bayesian", scores = NULL,
                            penalties = list(), fun = "se", call = NULL) {
  form <- .form(form, call)
  if (is.list(residuals)) {
    n <- length(residuals)
    r <- unlist(residuals, use.names = FALSE)
    w <- unlist(wt, use.names = FALSE)
  } else {
    residuals <- as.matrix(residuals)
    n <- ncol(residuals)
    r <- as.vector(residuals)
    w <- rep(wt, n)
  }
  N <- nrow(A)
  if (!length(penalties)) penalties <- list("a positive `ridge`" = diag(N))
  Ainv <- .covariance_inverse(A, penalties, fun, call)
  edf <- sum(diag(Ainv %*% A0))
  df_resid <- length(r) - edf
  if (!(df_resid > 0))
    stop(simpleError(sprintf("%s: no residual degrees of freedom left (%d observed values, %s effective degrees of freedom).",
                             fun, length(r), format(edf, digits = 4)), call))
  sigma2 <- sum(w * r^2) / df_resid
  point <- sum(r^2) / df_resid
  V <- if (form == "bayesian") {
    sigma2 * Ainv
  } else {
    if (is.null(scores)) .fail("scores", "the per-observation scores for the frequentist form", "NULL", call)
    Ainv %*% (tcrossprod(scores) * (n / (n - 1))) %*% Ainv
  }
  list(coef = matrix(coef, ncol = 1L), cov = list((V + t(V)) / 2), sigma2 = sigma2,
       sigma2_point = point, df = edf, df_resid = df_resid, form = form, scale = "identity")
}

# Rows that map the regression's unknowns to values, with nunk columns and
# the intercept in the first m. Intercept at points t: [phi(t), 0].
.freg_intercept_rows <- function(phi, nunk) cbind(phi, matrix(0, nrow(phi), nunk - ncol(phi)))

# beta_k(t, s) = theta_k(t)' B_k psi_k(s) = (psi_k(s) (x) theta_k(t))' vec(B_k)
# on the grid of all pairs (t_a, s_b), t running fastest (so the values
# reshape to a length(t) x length(s) matrix). theta and psi are the basis
# matrices at t and s, offset the position before block k (m + the sizes of
# the blocks before it).
.freg_surface_rows <- function(theta, psi, offset, nunk) {
  nt <- nrow(theta)
  ns <- nrow(psi)
  r <- ncol(theta)
  s <- ncol(psi)
  rows <- psi[rep(seq_len(ns), each = nt), rep(seq_len(s), each = r), drop = FALSE] *
    theta[rep(seq_len(nt), ns), rep(seq_len(r), s), drop = FALSE]
  X <- matrix(0, nt * ns, nunk)
  X[, offset + seq_len(r * s)] <- rows
  X
}

# A predicted response curve at points t for one new observation with
# predictor scores z (a list, z[[k]] of length s_k):
# [phi(t), z_1' (x) theta_1(t), ..., z_q' (x) theta_q(t)].
.freg_curve_rows <- function(phi, theta, z) {
  do.call(cbind, c(list(phi), lapply(seq_along(theta), function(k) kronecker(t(z[[k]]), theta[[k]]))))
}

# Band of a predicted curve (or any rows X of the regression), and with
# interval = "prediction" the interval for a new observation at those
# points, which adds the error variance of one grid value:
# se_pred = sqrt(se^2 + s2).
#
# Signature: .freg_band(post, X, level = 0.95, interval = "confidence",
#   type = "pointwise", nsim = 10000L, seed = NULL, call).
.freg_band <- function(post, X, level = 0.95, interval = "confidence", type = "pointwise",
                       nsim = 10000L, seed = NULL, call = NULL) {
  interval <- .choice(interval, "interval", call, c("confidence", "prediction"))
  if (interval == "prediction" && !identical(type, "pointwise"))
    .fail("type", "\"pointwise\" for a prediction interval", .describe(type), call)
  b <- .linear_band(post, X, level, type, nsim, seed, call)
  if (interval == "prediction") {
    b$se <- sqrt(b$se^2 + post$sigma2_point)
    z <- .pointwise_crit(b$level, post$df_resid)
    b$lower <- b$fit - z * b$se
    b$upper <- b$fit + z * b$se
  }
  b$interval <- interval
  b
}

# ---- what predict() and the model methods share ------------------------------

# The uncertainty options of every predict() method, checked in one place.
# interval and type may be given as their full vectors of choices (the
# match.arg() convention), which means the first.
.band_options <- function(se.fit, interval, level, type, nsim, seed, call) {
  intervals <- c("none", "confidence", "prediction")
  types <- c("pointwise", "simultaneous")
  if (identical(interval, intervals)) interval <- intervals[1L]
  if (identical(type, types)) type <- types[1L]
  se.fit <- .flag(se.fit, "se.fit", call)
  interval <- .choice(interval, "interval", call, intervals)
  type <- .choice(type, "type", call, types)
  level <- .level(level, call)
  if (type == "simultaneous") {
    if (interval == "prediction")
      .fail("type", "\"pointwise\" for a prediction interval", .describe(type), call)
    nsim <- .nsim(nsim, level, call)
    seed <- .seed(seed, call)
  }
  list(se = se.fit, interval = interval, level = level, type = type, nsim = nsim, seed = seed,
       wanted = se.fit || interval != "none")
}

# The posterior of a fit (see the top of this file): one method per result
# class, beside the class. form and sigma as for .smooth_posterior().
.posterior <- function(object, form = "bayesian", sigma = "pooled", call = NULL) {
  UseMethod(".posterior")
}

# What predict() returns with standard errors or an interval, the shape of
# predict.lm()'s list: the values `fit`, their standard errors `se.fit`,
# with an interval its `lower` and `upper` ends, the residual degrees of
# freedom `df` and residual standard deviation `residual.scale` the errors
# rest on, and the band's `level`, `type`, `interval` and critical value
# `crit` (one per curve).
.band_value <- function(b, post, opts) {
  out <- list(fit = b$fit, se.fit = b$se)
  if (opts$interval != "none") {
    out$lower <- b$lower
    out$upper <- b$upper
  }
  c(out, list(df = post$df_resid, residual.scale = sqrt(post$sigma2_point %||% post$sigma2),
              level = b$level, type = b$type, interval = opts$interval, crit = b$crit))
}

# A prediction interval for one new observation of a curve fitted with
# additive errors: the band's standard errors widened by the error variance
# of one value (sigma2 per curve), with the t quantile.
.prediction_interval <- function(b, post) {
  s2 <- matrix(post$sigma2, nrow(b$fit), ncol(b$fit), byrow = TRUE)
  b$se <- sqrt(b$se^2 + s2)
  z <- matrix(.pointwise_crit(b$level, post$df_resid), nrow(b$fit), ncol(b$fit), byrow = TRUE)
  b$lower <- b$fit - z * b$se
  b$upper <- b$fit + z * b$se
  b$crit <- z[1L, ]
  b
}

# A band in the long format of as.data.frame(): one row per curve and point.
.long_band <- function(curves, points, value, b) {
  n <- length(points)
  data.frame(curve = rep(curves, each = n), point = rep(points, length(curves)),
             value = as.vector(value), fit = as.vector(b$fit), se = as.vector(b$se),
             lower = as.vector(b$lower), upper = as.vector(b$upper), stringsAsFactors = FALSE)
}

# The curves' labels: their names, or their numbers.
.curve_labels <- function(coef) {
  nm <- colnames(coef)
  if (length(nm) == ncol(coef)) nm else as.character(seq_len(ncol(coef)))
}

# A Gaussian log-likelihood at the fit for the least-squares families:
# values with errors of variance sigma^2 / w (w = 1 unless weighted), at the
# maximum-likelihood sigma^2 = sum(w r^2) / n,
#   log L = -n/2 (log(2 pi sigma^2) + 1) + sum(log w) / 2,
# with df the effective degrees of freedom of the fit plus one for sigma^2.
# For a penalized fit this is the likelihood of the fitted values, and AIC
# with the effective degrees of freedom is the usual approximation to the
# expected prediction deviance of a linear smoother (Hastie and Tibshirani
# 1990, section 3.5); it compares fits of the same data.
.gaussian_loglik <- function(r, w, edf) {
  n <- length(r)
  s2 <- sum(w * r^2) / n
  structure(-n / 2 * (log(2 * pi * s2) + 1) + sum(log(w)) / 2, df = edf + 1, nobs = n,
            class = "logLik")
}
