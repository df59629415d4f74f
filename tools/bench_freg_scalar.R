# Scalar-on-function and function-on-scalar regression against mgcv's
# equivalent models, on simulated data with known coefficient functions:
#   sof  y_i = 1 + int beta(s) x_i(s) ds + noise (sd 0.3), beta(s) = sin(2 pi s) + s,
#        x a constant plus seven cosines on a grid of 41 points; mgcv:
#        y ~ s(Sm, by = Lm) (the summation convention, Lm the quadrature
#        weights times x).
#   fos  y_i(t) = alpha(t) + z_i1 beta_1(t) + z_i2 beta_2(t) + noise (sd 0.3) on
#        31 points, alpha = sin(2 pi t), beta_1 = t^2, beta_2 = cos(pi t);
#        mgcv: y ~ s(t) + s(t, by = z1) + s(t, by = z2) on the long data.
# Figures per model and n over the seeds: the RMSE of the coefficient
# functions on a grid of 101 points (kalvorn: freg_design + freg_select;
# mgcv: gam(method = "REML")), and the elapsed times, the two fits
# interleaved (their order alternates with the seed), min and median.
# Run by hand:
#   Rscript tools/bench_freg_scalar.R [seeds = 5] [n = "100,400"]
suppressPackageStartupMessages({
  library(kalvorn)
  library(mgcv)
})
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) seq_len(as.integer(args[1L])) else 1:5
ns <- if (length(args) >= 2L) as.integer(strsplit(args[2L], ",")[[1]]) else c(100L, 400L)
eg <- seq(0, 1, length.out = 101)
sgrid <- seq(0, 1, length.out = 41)
ws <- quad_weights(sgrid)
tgrid <- seq(0, 1, length.out = 31)
b <- bspline(seq(0, 1, by = 0.1))
beta_s <- function(s) sin(2 * pi * s) + s
alpha_t <- function(t) sin(2 * pi * t)
beta_t <- list(function(t) t^2, function(t) cos(pi * t))

run <- function(model, n, seed) {
  set.seed(1000 * seed + n)
  if (model == "sof") {
    A <- cbind(rnorm(n), sapply(1:7, function(j) rnorm(n, sd = 1.5 / j)))
    x <- t(A %*% t(cbind(1, sapply(1:7, function(j) cos(j * pi * sgrid)))))
    y <- 1 + colSums(ws * beta_s(sgrid) * x) + rnorm(n, sd = 0.3)
    fk <- function() {
      sel <- suppressWarnings(freg_select(freg_design(y, x, s = sgrid, predictor = b)))
      predict(sel, s = eg)$surfaces[[1]][1, ]
    }
    fm <- function() {
      dat <- list(y = y, Sm = matrix(sgrid, n, length(sgrid), byrow = TRUE), Lm = t(ws * x))
      g <- gam(y ~ s(Sm, by = Lm, k = 13), data = dat, method = "REML")
      nd <- list(Sm = matrix(eg), Lm = matrix(1, length(eg)))
      drop(predict(g, newdata = nd, type = "terms"))
    }
    truth <- list(beta_s(eg))
  } else {
    z <- matrix(rnorm(2 * n), n)
    Y <- outer(alpha_t(tgrid), rep(1, n)) + outer(beta_t[[1]](tgrid), z[, 1]) +
      outer(beta_t[[2]](tgrid), z[, 2]) + matrix(rnorm(length(tgrid) * n, sd = 0.3), length(tgrid))
    fk <- function() {
      sel <- suppressWarnings(freg_select(freg_design(Y, list(z[, 1], z[, 2]), t = tgrid, intercept = b)))
      p <- predict(sel, t = eg)
      lapply(p$surfaces, function(m) m[, 1])
    }
    fm <- function() {
      dat <- data.frame(y = as.vector(Y), t = rep(tgrid, n), z1 = rep(z[, 1], each = length(tgrid)),
                        z2 = rep(z[, 2], each = length(tgrid)))
      g <- gam(y ~ s(t, k = 13) + s(t, by = z1, k = 13) + s(t, by = z2, k = 13), data = dat,
               method = "REML")
      nd <- data.frame(t = eg, z1 = 1, z2 = 1)
      tm <- predict(g, newdata = nd, type = "terms")
      list(tm[, "s(t):z1"], tm[, "s(t):z2"])
    }
    truth <- lapply(beta_t, function(f) f(eg))
  }
  rmse <- function(est) mean(vapply(seq_along(truth), function(j) sqrt(mean((est[[j]] - truth[[j]])^2)), 0))
  tk <- tm <- NA
  ek <- em <- NULL
  a <- function() tk <<- system.time(ek <<- fk())[["elapsed"]]
  m <- function() tm <<- system.time(em <<- fm())[["elapsed"]]
  if (seed %% 2L) { a(); m() } else { m(); a() }
  if (!is.list(ek)) ek <- list(ek)
  if (!is.list(em)) em <- list(em)
  data.frame(model = model, n = n, seed = seed, k_err = rmse(ek), m_err = rmse(em), t_k = tk, t_m = tm)
}

rows <- list()
for (model in c("sof", "fos")) for (n in ns) for (seed in seeds) {
  r <- run(model, n, seed)
  rows[[length(rows) + 1L]] <- r
  cat(sprintf("%s n=%d seed %d: coefficient RMSE %.4f / %.4f (kalvorn / mgcv), time %.2f / %.2f s\n",
              model, n, seed, r$k_err, r$m_err, r$t_k, r$t_m))
}
res <- do.call(rbind, rows)
cat("\n| model | n | kalvorn coefficient RMSE (median) | mgcv | ratio of medians | time kalvorn min/median s | mgcv min/median s |\n")
cat("|---|---|---|---|---|---|---|\n")
for (model in c("sof", "fos")) for (n in ns) {
  r <- res[res$model == model & res$n == n, ]
  cat(sprintf("| %s | %d | %.4f | %.4f | %.2f | %.2f / %.2f | %.2f / %.2f |\n", model, n,
              median(r$k_err), median(r$m_err), median(r$k_err) / median(r$m_err),
              min(r$t_k), median(r$t_k), min(r$t_m), median(r$t_m)))
}
