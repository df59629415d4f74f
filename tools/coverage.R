# Coverage of the confidence bands by simulation, run by hand:
#
#   . tools/deps.sh; use_utf8_locale; . tools/rpackage.sh; build_r_package "$PWD"
#   R_LIBS="$R_PKG_LIBRARY" Rscript tools/coverage.R [replicates] [cores]
#
# For each family, at a few sizes and noise levels, data are simulated from a
# known truth, fitted with the package's own default searches (the smoothing
# parameter or the penalty weights chosen by cross-validation) and the 95%
# bands are built from the posterior covariance. Reported per setting:
#   pointwise     the average over replicates of the fraction of points where
#                 the pointwise band covers the truth (the across-the-function
#                 average coverage such bands are known for);
#   worst point   the lowest coverage at any single point (bands are not
#                 meant to cover at every point: the ends and the bends are
#                 where smoothing bias lives);
#   simultaneous  the fraction of replicates whose simultaneous band covers
#                 the truth at every point.
# Goals for the pointwise average: 0.93-0.97 for the linear smoother,
# 0.90-0.98 for positive curves and the regression surface.
#
# Measured with 300 replicates (pointwise average / simultaneous): linear
# 0.944-0.958 / 0.93-0.98; regression surface with leave-one-out weights
# 0.81-0.95 / 0.43-0.94 under either penalty form, while its curve band
# (0.93-0.95) and prediction interval (0.95) are on target. With REML
# weights the surface's bands cover less: 0.63-0.83 / 0.04-0.44 on the
# integrated penalties, 0.64-0.83 / 0.06-0.46 on the marginal ones (curve
# band 0.89-0.95, prediction interval 0.95), and mgcv's own REML te fit of
# the same model covers no better (0.64-0.85 / 0.08-0.34): REML takes the
# s-direction weight to the top of its range, where beta is linear in s, in
# 35-66% of the replicates (mgcv 43-62%, leave-one-out 2-38%), which the
# data, seeing beta only through five functions of s, cannot rule out; those
# replicates cover 0.42-0.81, the others 0.71-0.87 (mgcv 0.73-0.90,
# leave-one-out 0.91-0.96). beta is an inverse problem: the data see it
# only through int beta(t, s) x_i(s) ds, the cross-validated penalty weights
# are those that predict the curves best and smooth beta in s more than its
# estimation would want, and the bias that follows is larger than the
# posterior's share for it where beta bends (worst points 0.43-0.84). The
# band is right where the data determine beta (n = 80, sd = 0.2: 0.94-0.95
# by leave-one-out).
# Positive curves, 1000 replicates per setting, no failed replicate and no
# NA band (pointwise / worst point / simultaneous). The default criterion is
# the approximate leave-one-out one for "gaussian" and REML for the
# likelihood families; COVERAGE_POSITIVE_CRITERION=reml (or loo) runs every
# setting with one criterion. With REML: m = 30, sd = 0.2 0.956 / 0.941 / 0.953; m = 30, sd = 0.6
# 0.953 / 0.930 / 0.952; m = 100, sd = 0.2 0.960 / 0.942 / 0.969; m = 100,
# sd = 0.6 0.962 / 0.939 / 0.960; Poisson counts 0.950 / 0.919 / 0.945;
# Gamma on lognormal data 0.955 / 0.934 / 0.962. With the approximate
# leave-one-out criterion they were 0.944 / 0.921 / 0.943, 0.934 / 0.871 /
# 0.911, 0.951 / 0.925 / 0.959, 0.944 / 0.889 / 0.935, 0.944 / 0.904 /
# 0.933 and 0.943 / 0.918 / 0.949: its lambda on short noisy curves is
# larger and more variable than REML's, and oversmooths the trough, where
# the points say least about log f (the fit 0.75 standard errors above the
# truth there on average at m = 30, sd = 0.6). Negative binomial counts
# (variance 2.5 f): as Poisson counts 0.814 / 0.782 / 0.597 (0.767 /
# 0.716 / 0.536 by leave-one-out), as quasi-Poisson counts 0.910 / 0.853 /
# 0.879; mgcv's quasi-Poisson REML fit of the same model chooses the same
# lambda and covers 0.907 pointwise (400 replicates; 0.898 here on those):
# one curve's small, skewed counts near f = 1 are where the normal
# approximation on the log scale is poor.
# Those figures are of the posterior at the chosen lambda. A search's
# posterior now averages over lambda's own uncertainty, V + V_rho (J J' +
# dC' dC) (J = dc/dlog lambda, C'C = V, V_rho from the curvature of the
# Laplace REML at the chosen lambda): with the default criteria, 1000
# replicates, the eight settings above in order cover 0.948 / 0.929 /
# 0.951, 0.942 / 0.896 / 0.927, 0.953 / 0.933 / 0.961, 0.948 / 0.902 /
# 0.943, Poisson 0.961 / 0.939 / 0.968, Gamma 0.962 / 0.939 / 0.974,
# negative binomial as Poisson 0.852 / 0.817 / 0.710 and as quasi-Poisson
# 0.957 / 0.910 / 0.936 (with J V_rho J' alone 0.940 / 0.890 / 0.924 at
# m = 30, sd = 0.6). With 3000 replicates (same seeds first) they are
# 0.948 / 0.924 / 0.950, 0.942 / 0.892 / 0.931, 0.952 / 0.930 / 0.956,
# 0.948 / 0.907 / 0.951, Poisson 0.964 / 0.945 / 0.972, Gamma 0.962 /
# 0.936 / 0.977, 0.853 / 0.821 / 0.708 and 0.956 / 0.906 / 0.922 (at the
# chosen lambda alone 0.944 / 0.915 / 0.942, 0.934 / 0.870 / 0.917,
# 0.950 / 0.927 / 0.954, 0.944 / 0.895 / 0.945, 0.952 / 0.927 / 0.954,
# 0.955 / 0.929 / 0.965, 0.816 / 0.787 / 0.606, 0.907 / 0.847 / 0.865).
# V_rho is REML's: the leave-one-out lambda at m = 30, sd = 0.6 varies more
# from sample to sample (sd of log lambda about 1.8 over replicates) than
# REML's curvature says (about 0.7), which is why its whole-curve band
# stays at the bottom of the goal, while under REML, whose own lambda the
# curvature describes, the whole-curve bands of the likelihood families
# come out slightly above 0.97. With REML for least squares too
# (COVERAGE_POSITIVE_CRITERION=reml, 1000 replicates) the four
# least-squares settings cover 0.958 / 0.943 / 0.960, 0.958 / 0.938 /
# 0.959, 0.961 / 0.942 / 0.969 and 0.964 / 0.940 / 0.969.

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
cores <- if (length(args) >= 2L) as.integer(args[2L]) else max(1L, parallel::detectCores() %/% 2L)
suppressPackageStartupMessages(library(kalvorn))
level <- 0.95
nsim <- 2000L

# Runs one replicate per seed, in parallel by forking where available.
run <- function(fun, seeds) {
  out <- parallel::mclapply(seeds, function(s) {
    set.seed(s)
    tryCatch(suppressWarnings(fun()), error = function(e) NULL)
  }, mc.cores = cores)
  out <- Filter(Negate(is.null), out)
  failed <- length(seeds) - length(out)
  extra <- function(name) if (is.null(out[[1L]][[name]])) NA_real_ else
    mean(vapply(out, `[[`, 0, name))
  list(point = do.call(rbind, lapply(out, `[[`, "point")),
       sim = vapply(out, `[[`, NA, "sim"), curve = extra("curve"), prediction = extra("prediction"),
       linear_s = if (is.null(out[[1L]]$linear_s)) NULL else vapply(out, `[[`, NA, "linear_s"),
       failed = failed)
}

summarise <- function(family, setting, r) {
  data.frame(family = family, setting = setting, replicates = nrow(r$point),
             failed = r$failed, pointwise = mean(r$point), se = sd(rowMeans(r$point)) / sqrt(nrow(r$point)),
             worst_point = min(colMeans(r$point)), simultaneous = mean(r$sim),
             curve_band = r$curve, prediction = r$prediction,
             linear_s = if (is.null(r$linear_s)) NA_real_ else mean(r$linear_s),
             pointwise_curved = if (is.null(r$linear_s) || all(r$linear_s)) NA_real_ else
               mean(r$point[!r$linear_s, , drop = FALSE]))
}

covered <- function(b, truth) list(point = b$lower <= truth & truth <= b$upper)

# ---- the linear smoother -------------------------------------------------------
# f(t) = sin(2 pi t) + 0.5 cos(5 t) on m uniform points, cubic B-splines with
# 20 intervals, lambda by smooth_search(); the band is checked at the sampling
# points.
linear_rep <- function(m, sd) function() {
  t <- seq(0, 1, length.out = m)
  truth <- sin(2 * pi * t) + 0.5 * cos(5 * t)
  y <- truth + rnorm(m, sd = sd)
  b <- bspline(seq(0, 1, length.out = 21))
  phi <- eval_basis(b, t)
  R <- basis_penalty(b)
  s <- smooth_search(y, phi, R)
  pw <- predict(s, interval = "confidence", level = level)
  sim <- predict(s, interval = "confidence", level = level, type = "simultaneous", nsim = nsim)
  c(covered(pw, truth), sim = all(sim$lower <= truth & truth <= sim$upper))
}

# ---- positive curves -------------------------------------------------------------
# f(t) = exp(1 + sin(2 pi t)) (from 1 to 7.4), cubic B-splines with 10
# intervals, lambda by positive_search() with its default criterion; the
# noise is additive Gaussian ("gaussian"), Poisson counts ("poisson"),
# multiplicative lognormal with mean f ("gamma", fitted with that family) or
# negative binomial counts with variance 2.5 f (noise = "nbinom", size
# f / 1.5), fitted as Poisson or quasi-Poisson counts.
# A replicate whose band has an NA fails (counted in `failed`).
positive_criterion <- if (nzchar(Sys.getenv("COVERAGE_POSITIVE_CRITERION")))
  Sys.getenv("COVERAGE_POSITIVE_CRITERION")
positive_rep <- function(m, sd, family = "gaussian", noise = family) function() {
  t <- seq(0, 1, length.out = m)
  truth <- exp(1 + sin(2 * pi * t))
  y <- switch(noise, gaussian = truth + rnorm(m, sd = sd), poisson = rpois(m, truth),
              gamma = truth * exp(rnorm(m, -sd^2 / 2, sd)),
              nbinom = rnbinom(m, mu = truth, size = truth / 1.5))
  b <- bspline(seq(0, 1, length.out = 11))
  phi <- eval_basis(b, t)
  R <- basis_penalty(b)
  s <- positive_search(y, phi, R, family = family, criterion = positive_criterion)
  if (s$status != 0L) stop("not converged")
  pw <- predict(s, interval = "confidence", level = level)
  sim <- predict(s, interval = "confidence", level = level, type = "simultaneous", nsim = nsim)
  if (anyNA(c(pw$lower, pw$upper, sim$lower, sim$upper))) stop("NA band")
  c(covered(pw, truth), sim = all(sim$lower <= truth & truth <= sim$upper))
}

# ---- the regression surface ------------------------------------------------------
# y_i(t) = alpha(t) + int beta(t, s) x_i(s) ds + noise on 21 x 21 grids, with
# beta(t, s) = sin(pi t) cos(pi s) + t s, predictors from five random Fourier
# terms, cubic bases (intercept 5 intervals, surface 4 x 4 intervals), the
# penalty weights chosen by freg_select() with a small fixed ridge, by each
# criterion COVERAGE_REGRESSION_CRITERION names ("loo", the default, "reml"
# or "ml"; several separated by commas) and under each form of the
# surface's penalties COVERAGE_REGRESSION_PENALTY names ("marginal", the
# package's default, or "integrated"; likewise); the band is checked on an 11 x 11 grid
# of beta. Also reported: the pointwise band of the mean response curve of
# one new predictor curve (curve_band) and the prediction interval for its
# observed values (prediction), both averaged over the 21 points of t, and
# the fraction of replicates whose fitted surface is linear in s (linear_s:
# the s-direction weight at the top of its range) with the pointwise
# coverage of the others (pointwise_curved).
# Beside them, as a reference for what this design allows, mgcv's REML fit
# of the same model (alpha by s(t, k = 8), beta by te(t, s, k = c(7, 7)) in
# the summation convention): its beta band from the te term's rows of the
# model matrix and its Bayesian covariance Vp, built by the same band
# routine (critical values from the residual degrees of freedom). Every row
# of one setting (sizes and noise) runs on the same simulated data sets.
freg_criteria <- strsplit(Sys.getenv("COVERAGE_REGRESSION_CRITERION", "loo"), ",")[[1]]
freg_penalties <- strsplit(Sys.getenv("COVERAGE_REGRESSION_PENALTY", "marginal"), ",")[[1]]
freg_data <- function(n, sd) {
  t <- seq(0, 1, length.out = 21)
  s <- t
  basis_s <- cbind(1, sin(pi * s), cos(pi * s), sin(2 * pi * s), cos(2 * pi * s))
  x <- basis_s %*% matrix(rnorm(5 * n), 5)
  xnew <- basis_s %*% rnorm(5)
  beta <- function(t, s) outer(t, s, function(a, b) sin(pi * a) * cos(pi * b) + a * b)
  mean_y <- function(x) sin(2 * pi * t) + beta(t, s) %*% (quad_weights(s) * x)
  y <- mean_y(x) + rnorm(21 * n, sd = sd)
  mu <- drop(mean_y(xnew))
  g <- seq(0, 1, by = 0.1)
  list(t = t, s = s, x = x, y = y, xnew = xnew, mu = mu, ynew = mu + rnorm(21, sd = sd), g = g,
       truth = as.vector(beta(g, g)))
}
# Whether a fitted surface (on the 11 x 11 grid, t down the rows) is linear
# in s to 1e-3 of its own variation: the s-direction weight at the top of
# its range, the model reduced to that penalty's null space.
linear_in_s <- function(fit, g) {
  B <- matrix(fit, length(g))
  L <- cbind(1, g)
  sqrt(sum((B - B %*% L %*% solve(crossprod(L), t(L)))^2)) < 1e-3 * sqrt(sum((B - mean(B))^2))
}
freg_rep <- function(n, sd, criterion = "loo", penalty = "marginal") {
  force(criterion)
  force(penalty)
  function() {
  D <- freg_data(n, sd)
  t <- D$t
  d <- freg_design(D$y, D$x, t, D$s, intercept = bspline(seq(0, 1, by = 0.2)),
                   response = bspline(seq(0, 1, by = 0.25)), predictor = bspline(seq(0, 1, by = 0.25)),
                   penalty = penalty)
  fit <- freg_select(d, ridge = 1e-8, criterion = criterion)
  A <- kalvorn:::freg_system(d, fit$lamphi, fit$lam, fit$ridge)$amat
  p <- kalvorn:::.freg_posterior(A, kalvorn:::freg_system(d)$amat, fit$coef, residuals(fit), d$wt)
  X <- kalvorn:::.freg_surface_rows(eval_basis(d$response[[1]], D$g), eval_basis(d$predictor[[1]], D$g),
                                    ncol(d$yphi), d$nunk)
  pw <- kalvorn:::.freg_band(p, X, level)
  sim <- kalvorn:::.freg_band(p, X, level, type = "simultaneous", nsim = nsim)
  z <- list(drop(crossprod(eval_basis(d$predictor[[1]], D$s), d$ws * D$xnew)))
  Xc <- kalvorn:::.freg_curve_rows(eval_basis(d$intercept, t), list(eval_basis(d$response[[1]], t)), z)
  cb <- kalvorn:::.freg_band(p, Xc, level)
  pint <- kalvorn:::.freg_band(p, Xc, level, interval = "prediction")
  c(list(point = t(pw$lower <= D$truth & D$truth <= pw$upper)),
    sim = all(sim$lower <= D$truth & D$truth <= sim$upper),
    linear_s = linear_in_s(pw$fit, D$g), curve = mean(cb$lower <= D$mu & D$mu <= cb$upper),
    prediction = mean(pint$lower <= D$ynew & D$ynew <= pint$upper))
  }
}
mgcv_rep <- function(n, sd) function() {
  D <- freg_data(n, sd)
  nt <- length(D$t)
  ns <- length(D$s)
  frame <- list(y = as.vector(D$y), t = rep(D$t, n), Tm = matrix(rep(D$t, n), nt * n, ns),
                Sm = matrix(D$s, nt * n, ns, byrow = TRUE),
                Lm = t(quad_weights(D$s) * D$x)[rep(seq_len(n), each = nt), , drop = FALSE])
  g <- mgcv::gam(y ~ s(t, k = 8) + te(Tm, Sm, by = Lm, k = c(7, 7)), data = frame, method = "REML")
  grid <- expand.grid(t = D$g, s = D$g)
  Xp <- mgcv::predict.gam(g, newdata = list(t = grid$t, Tm = matrix(grid$t), Sm = matrix(grid$s),
                                            Lm = matrix(1, nrow(grid))), type = "lpmatrix")
  te <- grep("^te", colnames(Xp))
  post <- list(coef = matrix(coef(g)[te]), cov = list(g$Vp[te, te]), sigma2 = g$sig2,
               df_resid = g$df.residual)
  pw <- kalvorn:::.linear_band(post, Xp[, te], level)
  sim <- kalvorn:::.linear_band(post, Xp[, te], level, "simultaneous", nsim = nsim)
  c(list(point = t(pw$lower <= D$truth & D$truth <= pw$upper)),
    sim = all(sim$lower <= D$truth & D$truth <= sim$upper), linear_s = linear_in_s(pw$fit, D$g))
}
freg_settings <- function(n, sd, block) {
  label <- sprintf("n = %d, sd = %g", n, sd)
  rows <- list()
  for (cr in freg_criteria) for (pe in freg_penalties)
    rows[[length(rows) + 1L]] <- list("regression", sprintf("%s, %s, %s", label, cr, pe),
                                      freg_rep(n, sd, cr, pe), block)
  c(rows, if (requireNamespace("mgcv", quietly = TRUE))
    list(list("regression", sprintf("%s, mgcv REML te", label), mgcv_rep(n, sd), block)))
}

as_row <- function(f) function() {
  r <- f()
  r$point <- matrix(r$point, nrow = 1L)
  r
}

settings <- c(list(
  list("linear", "m = 30, sd = 0.1", linear_rep(30, 0.1)),
  list("linear", "m = 30, sd = 0.5", linear_rep(30, 0.5)),
  list("linear", "m = 100, sd = 0.1", linear_rep(100, 0.1)),
  list("linear", "m = 100, sd = 0.5", linear_rep(100, 0.5)),
  list("positive", "m = 30, sd = 0.2", positive_rep(30, 0.2)),
  list("positive", "m = 30, sd = 0.6", positive_rep(30, 0.6)),
  list("positive", "m = 100, sd = 0.2", positive_rep(100, 0.2)),
  list("positive", "m = 100, sd = 0.6", positive_rep(100, 0.6)),
  list("positive", "m = 50, poisson", positive_rep(50, 0, "poisson")),
  list("positive", "m = 40, sd = 0.4, gamma", positive_rep(40, 0.4, "gamma")),
  list("positive", "m = 50, nbinom, poisson", positive_rep(50, 0, "poisson", "nbinom")),
  list("positive", "m = 50, nbinom, quasipoisson", positive_rep(50, 0, "quasipoisson", "nbinom"))),
  freg_settings(30, 0.2, 13L), freg_settings(30, 0.5, 14L), freg_settings(80, 0.2, 15L),
  freg_settings(80, 0.5, 16L))

only <- Sys.getenv("COVERAGE_FAMILY")
if (nzchar(only)) settings <- Filter(function(s) s[[1]] %in% strsplit(only, ",")[[1]], settings)

table <- NULL
for (i in seq_along(settings)) {
  st <- settings[[i]]
  t0 <- proc.time()[["elapsed"]]
  # A setting's seeds: its own, or those of its block (the rows of one
  # regression setting share their data sets).
  r <- run(as_row(st[[3]]), 1000L * (if (length(st) >= 4L) st[[4]] else i) + seq_len(reps))
  row <- summarise(st[[1]], st[[2]], r)
  row$seconds <- round(proc.time()[["elapsed"]] - t0)
  table <- rbind(table, row)
  print(row, digits = 3, row.names = FALSE)
}
cat("\n")
print(table, digits = 3, row.names = FALSE)
