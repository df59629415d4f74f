# Leave-one-out by the update identities against the library's refits and
# the peers, run by hand (never by CI):
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=build/R/library Rscript tools/bench/loo_update.R [ROUNDS] [ROWS]
#
# ROWS is a comma-separated subset of 1,2,3,4 (default all):
#   1  100 curves x 5,000 points, 50 B-splines, one lambda for all (default search)
#   2  10,000 curves x 100 points, lambda per curve
#   3  freg_select, n = 1000 curves, 15 x 15 basis
#   4  freg_select, n = 200 curves, 20 x 20 basis
# Every round runs each contestant of a row once, in turn (interleaved); the
# minimum and median over the rounds are printed, with the agreement of the
# update and refit paths. The library's refits are slow in rows 1 and 2
# (minutes, and about an hour): row 1's refit runs in round 1 only, and row
# 2's on REFIT_CURVES curves (default 20), scaled to all curves and marked
# so. Every kalvorn contestant is the exported function with loo = "update"
# (the default) or loo = "refit". mgcv (Debian r-cran-mgcv) is needed for
# the peers.
suppressPackageStartupMessages({
  library(kalvorn)
  library(mgcv)
})
args <- commandArgs(TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
rows <- if (length(args) >= 2L) as.integer(strsplit(args[2L], ",")[[1L]]) else 1:4
refit_curves <- as.integer(Sys.getenv("REFIT_CURVES", "20"))
ns <- asNamespace("kalvorn")

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(time = proc.time()[["elapsed"]] - t0, value = value)
}

# contestants: named list of function() list(..., bench_scale = factor);
# returns the timings (rounds x contestants) and the last values.
run_row <- function(title, contestants, once = character()) {
  times <- matrix(NA_real_, rounds, length(contestants), dimnames = list(NULL, names(contestants)))
  values <- list()
  for (r in seq_len(rounds)) for (nm in names(contestants)) {
    if (nm %in% once && r > 1L) next
    x <- timed(contestants[[nm]]())
    times[r, nm] <- x$time * (x$value$bench_scale %||% 1)
    values[[nm]] <- x$value
  }
  cat(sprintf("\n== %s ==\n", title))
  for (nm in names(contestants))
    cat(sprintf("  %-42s min %9.3f s  median %9.3f s%s\n", nm, min(times[, nm], na.rm = TRUE),
                median(times[, nm], na.rm = TRUE),
                if (!is.null(values[[nm]]$bench_scale)) sprintf("  (scaled x%g)", values[[nm]]$bench_scale) else ""))
  invisible(values)
}
`%||%` <- function(x, y) if (is.null(x)) y else x
rel <- function(a, b) max(abs(a - b) / abs(b))

# ---- rows 1 and 2: the smoother -------------------------------------------
curves <- function(n, m, seed) {
  set.seed(seed)
  t <- seq(0, 1, length.out = m)
  amp <- runif(n, 0.5, 2)
  y <- outer(sin(2 * pi * t), amp) + outer(t, rnorm(n)) + matrix(rnorm(m * n, sd = 0.3), m)
  list(t = t, y = y)
}

if (1L %in% rows) {
  dat <- curves(100, 5000, 1)
  b <- bspline(seq(0, 1, length.out = 48))       # 50 cubic B-splines
  phi <- eval_basis(b, dat$t)
  pen <- basis_penalty(b, 2)
  v <- run_row("100 curves x 5,000 points, 50 B-splines, one lambda", list(
    "kalvorn update (smooth_search)" = function() {
      s <- smooth_search(dat$y, phi, pen)
      list(lambda = s$lambda, cv = s$cv)
    },
    "kalvorn update, GCV (smooth_search)" = function() {
      s <- smooth_search(dat$y, phi, pen, criterion = "gcv")
      list(lambda = s$lambda, cv = s$cv)
    },
    "kalvorn refit (smooth_search, loo = \"refit\")" = function() {
      s <- smooth_search(dat$y, phi, pen, loo = "refit")
      list(lambda = s$lambda, cv = s$cv)
    },
    "smooth.spline(cv = TRUE) per curve" = function()
      list(lambda = vapply(1:100, function(j) smooth.spline(dat$t, dat$y[, j], cv = TRUE)$lambda, 0)),
    "mgcv gam GCV per curve (k = 50)" = function()
      list(sp = vapply(1:100, function(j) {
        yy <- dat$y[, j]
        gam(yy ~ s(dat$t, k = 50, bs = "ps"))$sp
      }, 0))),
    once = "kalvorn refit (smooth_search, loo = \"refit\")")
  u <- v[["kalvorn update (smooth_search)"]]
  r <- v[["kalvorn refit (smooth_search, loo = \"refit\")"]]
  cat(sprintf("  update vs refit: lambda %.6g vs %.6g (rel %.2g); criterion at the update's lambda, update vs the library's: rel %.2g\n",
              u$lambda, r$lambda, abs(u$lambda - r$lambda) / r$lambda,
              rel(u$cv, smooth_cv(dat$y, phi, pen, u$lambda, loo = "refit")$cv)))
}

if (2L %in% rows) {
  dat <- curves(10000, 100, 2)
  b <- bspline(seq(0, 1, length.out = 18))       # 20 cubic B-splines
  phi <- eval_basis(b, dat$t)
  pen <- basis_penalty(b, 2)
  sub <- seq_len(refit_curves)
  v <- run_row("10,000 curves x 100 points, lambda per curve", list(
    "kalvorn update, lambda per curve (pooled = FALSE)" = function()
      suppressWarnings(smooth_search(dat$y, phi, pen, pooled = FALSE)),
    "kalvorn update, pooled" = function() smooth_search(dat$y, phi, pen),
    "kalvorn refit, smooth_search per curve" = function() {
      lam <- vapply(sub, function(j) suppressWarnings(smooth_search(dat$y[, j], phi, pen,
                                                                    loo = "refit")$lambda), 0)
      list(lambda = lam, bench_scale = ncol(dat$y) / length(sub))
    },
    "smooth.spline(cv = TRUE) per curve" = function()
      list(lambda = vapply(seq_len(ncol(dat$y)), function(j)
        smooth.spline(dat$t, dat$y[, j], cv = TRUE)$lambda, 0))))
  u <- v[["kalvorn update, lambda per curve (pooled = FALSE)"]]
  r <- v[["kalvorn refit, smooth_search per curve"]]
  crit <- vapply(sub, function(j) smooth_cv(dat$y[, j], phi, pen, u$lambda[j], loo = "refit")$cv, 0)
  cat(sprintf("  on the refitted curves: lambda rel diff max %.2g, median %.2g; criterion update vs smooth_cv rel %.2g; recomputed curves %d\n",
              max(abs(u$lambda[sub] - r$lambda) / r$lambda), median(abs(u$lambda[sub] - r$lambda) / r$lambda),
              rel(u$cv[sub], crit), u$recomputed))
}

# ---- rows 3 and 4: the regression -----------------------------------------
regression <- function(n, nb, seed) {
  set.seed(seed)
  s <- seq(0, 1, length.out = 40)
  t <- seq(0, 1, length.out = 40)
  x <- sapply(seq_len(n), function(i) rnorm(1) * sin(pi * s) + rnorm(1) * cos(2 * pi * s) +
                rnorm(1) * s + rnorm(1, sd = 0.3) * sin(3 * pi * s))
  truth <- function(t, s) sin(pi * t) * cos(pi * s) + (t - 0.5) * s
  ws <- quad_weights(s)
  y <- 0.5 * sin(2 * pi * t) + outer(t, s, truth) %*% (ws * x) +
    matrix(rnorm(length(t) * n, sd = 0.2), length(t))
  bb <- bspline(seq(0, 1, length.out = nb - 2))
  d <- freg_design(y, x, t, s, intercept = bb, response = bb, predictor = bb)
  list(d = d, x = x, y = y, t = t, s = s, ws = ws, truth = truth)
}

surface_rmse <- function(beta, truth) {
  g <- seq(0, 1, length.out = 41)
  sqrt(mean((beta(g, g) - outer(g, g, truth))^2))
}

kalvorn_beta <- function(sel, d) function(tg, sg)
  eval_basis(d$response[[1]], tg) %*% sel$B[[1]] %*% t(eval_basis(d$predictor[[1]], sg))

mgcv_fit <- function(r, nb) {
  n <- ncol(r$y)
  nt <- length(r$t)
  ns_ <- length(r$s)
  dat <- list(yv = as.vector(r$y), tv = rep(r$t, n),
              TT = matrix(rep(r$t, n), n * nt, ns_),
              SS = matrix(r$s, n * nt, ns_, byrow = TRUE),
              XW = t(r$ws * r$x)[rep(seq_len(n), each = nt), ])
  bam(yv ~ s(tv, k = nb) + te(TT, SS, by = XW, k = c(nb, nb)), data = dat, method = "fREML")
}

mgcv_beta <- function(fit) function(tg, sg) {
  grid <- expand.grid(t = tg, s = sg)
  nd <- list(tv = rep(0, nrow(grid)), TT = matrix(grid$t), SS = matrix(grid$s),
             XW = matrix(1, nrow(grid)))
  matrix(predict(fit, nd, type = "terms")[, 2L], length(tg))
}

for (row in intersect(rows, 3:4)) {
  cfg <- if (row == 3L) c(n = 1000, nb = 15) else c(n = 200, nb = 20)
  r <- regression(cfg[["n"]], cfg[["nb"]], row)
  title <- sprintf("freg_select, n = %d curves, %d x %d basis", cfg[["n"]], cfg[["nb"]], cfg[["nb"]])
  v <- run_row(title, list(
    "kalvorn update (freg_select)" = function() freg_select(r$d),
    "kalvorn refit (freg_select, loo = \"refit\")" = function() freg_select(r$d, loo = "refit"),
    "mgcv bam, te() linear functional" = function() mgcv_fit(r, cfg[["nb"]])))
  u <- v[["kalvorn update (freg_select)"]]
  f <- v[["kalvorn refit (freg_select, loo = \"refit\")"]]
  cat(sprintf("  criterion at the update's choice, update vs library: rel %.2g; choices: cv %.8g (update) vs %.8g (refit)\n",
              rel(u$cv, freg_cv(r$d, lamphi = u$lamphi, lam = u$lam, ridge = u$ridge, loo = "refit")$cv), u$cv, f$cv))
  cat(sprintf("  criterion evaluations: update %d, refit %d; optimizer: update \"%s\", refit \"%s\"\n",
              nrow(u$grid), nrow(f$grid), u$message, f$message))
  cat(sprintf("  surface RMSE against the truth: update %.4f, refit %.4f, mgcv %.4f\n",
              surface_rmse(kalvorn_beta(u, r$d), r$truth), surface_rmse(kalvorn_beta(f, r$d), r$truth),
              surface_rmse(mgcv_beta(v[["mgcv bam, te() linear functional"]]), r$truth)))
}
