# Functional principal components against simulated truth and against
# mgcv's factor-smooth fit of the same sparse data. Run by hand:
#   R_LIBS=<library with kalvorn> Rscript tools/bench_fpca.R [seeds] [rounds]
# Reports, per seed: each eigenfunction's L2 error after sign alignment,
# each eigenvalue's relative error, the noise variance's error, the mean
# integrated squared error of each curve's reconstruction to its true
# curve (fpca and mgcv's s(t) + s(t, id, bs = "fs")), the pointwise
# coverage of the 95% reconstruction bands with the default bootstrap over
# curves and without it (nboot = 0); timings interleaved over rounds (fpca
# with and without the bootstrap, then mgcv, in every round; min and
# median). Then the covariance's smoothing parameter by fpca()'s
# cross-validation over curves against GCV over the products, the dense
# design, and 10,000 sparse curves: fpca with and without the bootstrap
# beside the pooled smoother's search of the same data.
suppressPackageStartupMessages({
  library(kalvorn)
  library(mgcv)
})
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) seq_len(as.integer(args[1L])) else 1:3
rounds <- if (length(args) >= 2L) as.integer(args[2L]) else 3L

truth <- list(
  mu = function(t) sin(2 * pi * t) + t,
  phi = list(function(t) sqrt(2) * cos(2 * pi * t), function(t) sqrt(2) * sin(2 * pi * t),
             function(t) sqrt(2) * cos(4 * pi * t)),
  lambda = c(1, 0.5, 0.25), sigma = 0.2)

# n curves; each with a number of points drawn from `points` at uniform
# times, or all on `grid`.
draw <- function(n, points, seed, grid = NULL) {
  set.seed(seed)
  xi <- sapply(truth$lambda, function(l) rnorm(n, sd = sqrt(l)))
  curve <- function(i, t) truth$mu(t) + Reduce(`+`, lapply(1:3, function(k) xi[i, k] * truth$phi[[k]](t)))
  t <- lapply(seq_len(n), function(i) if (is.null(grid)) sort(runif(sample(points, 1))) else grid)
  y <- lapply(seq_len(n), function(i) curve(i, t[[i]]) + rnorm(length(t[[i]]), sd = truth$sigma))
  list(t = t, y = y, curve = curve, n = n)
}

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}

errors <- function(fit) {
  g <- fit$grid
  efun <- vapply(1:3, function(k) {
    f <- g$fun[, k]
    tr <- truth$phi[[k]](g$x)
    sqrt(sum(g$w * (sign(sum(g$w * f * tr)) * f - tr)^2))
  }, 0)
  list(efun = efun, value = fit$values[1:3] / truth$lambda - 1, sigma2 = fit$sigma2 - truth$sigma^2)
}

b <- bspline(seq(0, 1, length.out = 11))
pen <- basis_penalty(b)
tg <- seq(0, 1, length.out = 101)
wg <- quad_weights(tg)
mise <- function(rec, truec) mean(colSums(wg * (rec - truec)^2))
fmt <- function(x, d = 3) paste(formatC(x, digits = d, format = "f"), collapse = " ")

cat("== Sparse design: 300 subjects, 2-12 points at their own times ==\n")
for (seed in seeds) {
  d <- draw(300, 2:12, seed)
  x <- curves(lapply(seq_len(d$n), function(i) list(t = d$t[[i]], y = d$y[[i]])))
  long <- data.frame(y = unlist(d$y), t = unlist(d$t), id = factor(rep(seq_len(d$n), lengths(d$t))))
  truec <- sapply(seq_len(d$n), function(i) d$curve(i, tg))
  tf <- t0 <- tm <- numeric(rounds)
  for (r in seq_len(rounds)) {
    f <- timed(fpca(x, b, pen, seed = seed))
    f0 <- timed(fpca(x, b, pen, nboot = 0))
    # (mgcv remarks that the two terms smooth the same variable: intended.)
    m <- timed(suppressWarnings(bam(y ~ s(t, k = 10) + s(t, id, bs = "fs", k = 5, m = 1),
                                    data = long, method = "fREML", discrete = TRUE)))
    tf[r] <- f$time
    t0[r] <- f0$time
    tm[r] <- m$time
  }
  fit <- f$value
  e <- errors(fit)
  p <- predict(fit, at = tg, band = "pointwise")
  p0 <- predict(f0$value, at = tg, band = "pointwise")
  nd <- data.frame(t = rep(tg, d$n), id = factor(rep(seq_len(d$n), each = length(tg))))
  gm <- matrix(predict(m$value, nd), length(tg))
  cover <- function(p) mean(truec >= p$lower & truec <= p$upper)
  cat(sprintf("seed %d: npc %d; eigenfunction L2 errors %s; eigenvalue relative errors %s; noise variance error %s (estimate %s)\n",
              seed, fit$npc, fmt(e$efun), fmt(e$value), fmt(e$sigma2, 4), fmt(fit$sigma2, 4)))
  cat(sprintf("  reconstruction MISE: fpca %s, mgcv fs %s; pointwise band coverage %s (without the bootstrap %s)\n",
              fmt(mise(p$fit, truec), 4), fmt(mise(gm, truec), 4), fmt(cover(p)), fmt(cover(p0))))
  cat(sprintf("  time (s) min/median over %d rounds: fpca %s / %s (without the bootstrap %s / %s), mgcv bam %s / %s; ratio of medians %.1f (%.1f)\n",
              rounds, fmt(min(tf)), fmt(median(tf)), fmt(min(t0)), fmt(median(t0)), fmt(min(tm)),
              fmt(median(tm)), median(tm) / median(tf), median(tm) / median(t0)))
}

cat("\n== The covariance's criterion: cross-validation over curves against GCV over the products ==\n")
# GCV counts every product as an independent observation: n_prod RSS /
# (n_prod - df)^2 on a finer log grid of the surface's lambda, from the same
# normal equations as fpca()'s own fit (the package's internals).
ns <- asNamespace("kalvorn")
for (seed in seeds) {
  d <- draw(300, 2:12, seed)
  x <- curves(lapply(seq_len(d$n), function(i) list(t = d$t[[i]], y = d$y[[i]])))
  fit <- fpca(x, b, pen, nboot = 0)
  obs <- fit$obs
  obs$phi <- eval_basis(b, obs$t)
  k <- b$nbasis
  p <- ns$.fpca_pairs(obs, obs$y - as.vector(obs$phi %*% fit$mean$coef), k)
  P <- ns$.fpca_surface_penalty(pen)
  lambdas <- sum(diag(p$gram)) / sum(diag(P)) * 10^seq(-8, 4, by = 0.25)
  gcv <- t(vapply(lambdas, function(l) {
    ch <- chol(p$gram + l * P)
    sol <- backsolve(ch, forwardsolve(t(ch), p$rhs))
    edf <- sum(diag(backsolve(ch, forwardsolve(t(ch), p$gram))))
    rss <- p$tss - 2 * sum(sol * p$rhs) + sum(sol * (p$gram %*% sol))
    c(p$nprod * rss / (p$nprod - edf)^2, edf)
  }, numeric(2)))
  best <- which.min(gcv[, 1])
  ch <- chol(p$gram + lambdas[best] * P)
  th <- matrix(backsolve(ch, forwardsolve(t(ch), p$rhs))[seq_len(k * k)], k, k)
  eg <- ns$.fpca_eigen((th + t(th)) / 2, fit$grid)
  e <- errors(fit)
  eg_err <- errors(list(grid = list(x = fit$grid$x, w = fit$grid$w, fun = eg$fun), values = eg$values,
                        sigma2 = NA))
  cat(sprintf("seed %d: CV over curves %.1f df, L2 errors %s, 4th eigenvalue %s | GCV %.1f df, L2 errors %s, 4th eigenvalue %s (of %d df)\n",
              seed, fit$surface$edf, fmt(e$efun), fmt(fit$values[4]), gcv[best, 2], fmt(eg_err$efun),
              fmt(eg$values[4]), k * k))
}

cat("\n== Dense design: 100 curves x 50 points ==\n")
t50 <- seq(0, 1, length.out = 50)
for (seed in seeds) {
  d <- draw(100, NULL, seed, grid = t50)
  Y <- do.call(cbind, d$y)
  fit <- fpca(Y, eval_basis(b, t50), pen, seed = seed)
  e <- errors(fit)
  truec <- sapply(seq_len(d$n), function(i) d$curve(i, t50))
  p <- predict(fit, band = "pointwise")
  cat(sprintf("seed %d: npc %d; eigenfunction L2 errors %s; eigenvalue relative errors %s; noise variance error %s; reconstruction MISE %s; band coverage %s\n",
              seed, fit$npc, fmt(e$efun), fmt(e$value), fmt(e$sigma2, 4),
              fmt(mean(colSums(quad_weights(t50) * (p$fit - truec)^2)), 4),
              fmt(mean(truec >= p$lower & truec <= p$upper))))
}

cat("\n== 10,000 sparse curves, 2-12 points ==\n")
d <- draw(10000, 2:12, 1)
x <- curves(lapply(seq_len(d$n), function(i) list(t = d$t[[i]], y = d$y[[i]])))
tf <- t0 <- ts <- numeric(rounds)
for (r in seq_len(rounds)) {
  tf[r] <- timed(fpca(x, b, pen, seed = r))$time
  t0[r] <- timed(fpca(x, b, pen, nboot = 0))$time
  ts[r] <- timed(suppressWarnings(smooth_search(x, b, pen)))$time
}
cat(sprintf("fpca %s / %s s (without the bootstrap %s / %s s); pooled smooth_search %s / %s s (min / median over %d rounds)\n",
            fmt(min(tf)), fmt(median(tf)), fmt(min(t0)), fmt(median(t0)), fmt(min(ts)),
            fmt(median(ts)), rounds))
