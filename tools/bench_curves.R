# Time of the default search of the linear smoother on curves on their own
# points: 10,000 curves with 5 to 20 points each at random times (grouped by
# their points: one group per curve), against the same total number of
# points as 10,000 curves on one common grid (one group, the library's own
# search), and against mgcv's shared-smoothing-parameter factor smooth on the
# sparse curves. Run by hand after `bash tools/test.sh`:
#
#   R_LIBS=build/R/library Rscript tools/bench_curves.R [rounds] [ncurves] [mgcv_curves]
#
# (defaults 3 rounds, 10,000 curves; mgcv_curves, default 0, fits mgcv's
# bam(s(t, id, bs = "fs")) to the first that many sparse curves: its cost
# grows with the cube of the number of coefficients, 9 per curve, and 1,000
# curves already take minutes, so 10,000 are out of reach). The contenders
# run interleaved within each round; min and median over rounds are printed.
# The BLAS runs at the package's thread count (one) throughout.
#
# Measured (3 rounds, 10,000 curves, 124,860 observations in 10,000 groups
# against 12 x 10,000 on one grid): own points min 23.9 s, median 24.9 s;
# common grid min 0.103 s, median 0.105 s; the cost is the library's own
# leave-one-out systems, one set per curve instead of one for all (64% of
# the time in the compiled criterion, the rest R's loop over groups). mgcv's
# fs fit of the first 200 of the curves: min 11.7 s, median 12.5 s (2
# rounds, beside the others); of 1,000 curves 753 s (tools/sparse_check.R).
suppressPackageStartupMessages(library(kalvorn))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 10000L
n_mgcv <- if (length(args) >= 3L) as.integer(args[3L]) else 0L
if (n_mgcv > 0L) suppressPackageStartupMessages(library(mgcv))

set.seed(20261224)
m <- sample(5:20, n, replace = TRUE)
truth <- function(t, a) a[1] + a[2] * t + a[3] * sin(2 * pi * t) + a[4] * cos(2 * pi * t)
coefs <- matrix(rnorm(4L * n), n)
sparse <- do.call(rbind, lapply(seq_len(n), function(i) {
  t <- sort(runif(m[i]))
  data.frame(id = i, t = t, y = truth(t, coefs[i, ]) + rnorm(m[i], sd = 0.3))
}))
sparse$id <- factor(sparse$id)
x <- curves(sparse, y ~ t | id)
# The same total number of points on a common grid.
mg <- round(sum(m) / n)
tg <- (seq_len(mg) - 0.5) / mg
yg <- sapply(seq_len(n), function(i) truth(tg, coefs[i, ])) + matrix(rnorm(mg * n, sd = 0.3), mg)
b <- bspline(seq(0, 1, length.out = 7L))
R <- basis_penalty(b)
phig <- eval_basis(b, tg)
cat(sprintf("%d curves: own points %d observations (%d to %d per curve, %d groups); common grid %d x %d = %d\n",
            n, sum(m), min(m), max(m), length(unique(vapply(x$t, function(t) paste(t, collapse = " "), ""))),
            mg, n, mg * n))

contenders <- list(
  own_points = function() smooth_search(x, b, R),
  common_grid = function() smooth_search(yg, phig, R))
if (n_mgcv > 0L) {
  first <- droplevels(sparse[as.integer(sparse$id) <= n_mgcv, ])
  contenders[[sprintf("mgcv_bam_fs_%d_curves", n_mgcv)]] <- function()
    bam(y ~ s(t, id, bs = "fs", k = 9, m = 2), data = first, method = "fREML")
}
times <- matrix(NA_real_, rounds, length(contenders), dimnames = list(NULL, names(contenders)))
for (r in seq_len(rounds)) for (k in names(contenders)) {
  gc()
  times[r, k] <- system.time(contenders[[k]]())[["elapsed"]]
}
print(data.frame(min = apply(times, 2, min), median = apply(times, 2, stats::median)), digits = 4)
