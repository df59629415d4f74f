# Shared-lambda smoothing of sparse curves against mgcv's factor-smooth model
# with one shared smoothing parameter. Run by hand after `bash tools/test.sh`
# (which installs the package under build/R/library):
#
#   R_LIBS=build/R/library Rscript tools/sparse_check.R [ncurves] [models]
#
# Two mgcv models with one shared smoothing parameter: the factor smooth
# s(t, id, bs = "fs"), whose curves' lines are random effects shrunk toward
# zero, and s(t, by = id, id = 1), one smooth per curve with its line
# unpenalized, the model kalvorn fits (set models = "fs" or "by" to run one).
#
# 1,000 curves (by default), each with 5 to 20 points at uniform random
# times on [0, 1], truth f_i(t) = a_i + b_i t + c_i sin(2 pi t) + d_i cos(2 pi t)
# + e_i sin(4 pi t), noise sd 0.3. Both fits use 9 cubic functions per curve
# and a second-derivative penalty; mgcv's bam(s(t, id, bs = "fs")) with
# fREML, kalvorn's smooth_search() default search (leave-one-out). The
# error is the root mean square, over every curve, of fit minus truth on
# 101 points. mgcv (r-cran-mgcv) is installed with the R build packages
# (tools/rpackage.sh).
#
# Measured (one core, OpenBLAS at one thread): 1,000 curves: kalvorn error
# 0.550 in 2.5-3.0 s; mgcv fs 0.404 in 753 s (kalvorn 1.36 times its error:
# the fs model shrinks each curve's line as a random effect, which suits
# this truth, while kalvorn, like the by-factor model, leaves it free).
# 200 curves: kalvorn 0.590 in 0.5 s; mgcv by-factor 0.582 in 85 s (ratio
# 1.013); mgcv fs 0.380 in 13-27 s.
suppressPackageStartupMessages({
  library(kalvorn)
  library(mgcv)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1L]) else 1000L
models <- if (length(args) >= 2L) args[2L] else c("fs", "by")

set.seed(20261223)
coefs <- matrix(rnorm(5L * n), n) * rep(c(1, 1, 1, 0.7, 0.4), each = n)
truth <- function(i, t) {
  drop(cbind(1, t, sin(2 * pi * t), cos(2 * pi * t), sin(4 * pi * t)) %*% coefs[i, ])
}
m <- sample(5:20, n, replace = TRUE)
long <- do.call(rbind, lapply(seq_len(n), function(i) {
  t <- sort(runif(m[i]))
  data.frame(id = sprintf("c%04d", i), t = t, y = truth(i, t) + rnorm(m[i], sd = 0.3))
}))
long$id <- factor(long$id, levels = unique(long$id))
grid <- seq(0, 1, length.out = 101L)
truth_grid <- sapply(seq_len(n), truth, t = grid)
cat(sprintf("%d curves, %d observations (%d to %d per curve)\n", n, nrow(long), min(m), max(m)))

x <- curves(long, y ~ t | id)
b <- bspline(seq(0, 1, length.out = 7L))
time_k <- system.time(s <- smooth_search(x, b, basis_penalty(b)))[["elapsed"]]
err_k <- sqrt(mean((predict(s, grid) - truth_grid)^2))

nd <- data.frame(t = rep(grid, n), id = factor(rep(levels(long$id), each = length(grid)),
                                               levels = levels(long$id)))
cat(sprintf("kalvorn smooth_search (shared lambda = %.4g): error %.4f, %.2f s\n",
            s$lambda, err_k, time_k))
formulas <- list(fs = y ~ s(t, id, bs = "fs", k = 9, m = 2),
                 by = y ~ id + s(t, by = id, id = 1, k = 9, m = 2))
for (model in models) {
  time_m <- system.time(g <- bam(formulas[[model]], data = long, method = "fREML"))[["elapsed"]]
  err_m <- sqrt(mean((matrix(predict(g, nd), length(grid)) - truth_grid)^2))
  cat(sprintf("mgcv bam %s (shared smoothing parameter): error %.4f, %.2f s; kalvorn / mgcv %.3f\n",
              deparse(formulas[[model]][[3]]), err_m, time_m, err_k / err_m))
}
