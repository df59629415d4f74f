# Time of the linear smoother's default search on real data's shapes against
# the same work as a complete matrix, each pair run interleaved within a
# round (min and median over rounds). Run by hand after `bash tools/test.sh`:
#
#   R_LIBS=build/R/library Rscript tools/bench_curves.R [rounds] [ncurves]
#
# (defaults 5 rounds, 10,000 sparse curves). The cases:
#   sparse       10,000 curves with 5 to 20 points each at random times
#                (one group per curve) against the same number of points as
#                10,000 curves on one common grid (one group);
#   long curve   one curve of 2,000 points given through curves() against
#                the same points as a vector with its basis matrix;
#   missing      a 50 x 40 matrix with 10% of its values missing (a group
#                per pattern) against the complete matrix;
#   per curve    lambda chosen per curve on 100 curves of 5,000 points
#                against a loop of smooth.spline(cv = TRUE) over the curves.
# The BLAS runs at the package's thread count (one) throughout; the
# smooth.spline loop is R's own compiled code.
suppressPackageStartupMessages(library(kalvorn))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[1L]) else 5L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 10000L

set.seed(20270102)
truth <- function(t, a) a[1] + a[2] * t + a[3] * sin(2 * pi * t) + a[4] * cos(2 * pi * t)
b <- bspline(seq(0, 1, length.out = 7L))
R <- basis_penalty(b)

# Sparse curves and the same number of points on a common grid.
m <- sample(5:20, n, replace = TRUE)
coefs <- matrix(rnorm(4L * n), n)
sparse <- do.call(rbind, lapply(seq_len(n), function(i) {
  t <- sort(runif(m[i]))
  data.frame(id = i, t = t, y = truth(t, coefs[i, ]) + rnorm(m[i], sd = 0.3))
}))
x <- curves(sparse, y ~ t | id)
mg <- round(sum(m) / n)
tg <- (seq_len(mg) - 0.5) / mg
yg <- sapply(seq_len(n), function(i) truth(tg, coefs[i, ])) + matrix(rnorm(mg * n, sd = 0.3), mg)
phig <- eval_basis(b, tg)

# One long curve.
tl <- sort(runif(2000))
yl <- truth(tl, c(0, 1, 1, 0.5)) + rnorm(2000, sd = 0.3)
bl <- bspline(seq(0, 1, length.out = 30L))
Rl <- basis_penalty(bl)
xl <- curves(list(list(tl, yl)))
phil <- eval_basis(bl, tl)

# A 50 x 40 matrix with 10% missing.
tm <- seq(0, 1, length.out = 50)
bm <- bspline(seq(0, 1, length.out = 10L))
Rm <- basis_penalty(bm)
phim <- eval_basis(bm, tm)
ym <- sapply(1:40, function(i) truth(tm, rnorm(4))) + matrix(rnorm(2000, sd = 0.3), 50)
ymiss <- ym
ymiss[sample(length(ym), 200)] <- NA

# Long curves for lambda per curve.
tp <- seq(0, 1, length.out = 5000)
bp <- bspline(seq(0, 1, length.out = 40L))
Rp <- basis_penalty(bp)
phip <- eval_basis(bp, tp)
yp <- sapply(1:100, function(i) truth(tp, rnorm(4)) * (1 + i / 50)) +
  matrix(rnorm(5000 * 100, sd = 0.3), 5000)

cat(sprintf("sparse: %d curves, %d observations (%d to %d per curve, %d groups); grid %d x %d = %d\n",
            n, sum(m), min(m), max(m), length(kalvorn:::.curve_groups(x)), mg, n, mg * n))

pairs <- list(
  sparse = list(curves = function() smooth_search(x, b, R),
                matrix = function() smooth_search(yg, phig, R)),
  long_curve = list(curves = function() smooth_search(xl, bl, Rl),
                    matrix = function() smooth_search(yl, phil, Rl)),
  missing = list(curves = function() smooth_search(ymiss, phim, Rm),
                 matrix = function() smooth_search(ym, phim, Rm)),
  per_curve = list(curves = function() smooth_search(yp, phip, Rp, pooled = FALSE),
                   matrix = function() for (j in 1:100) smooth.spline(tp, yp[, j], cv = TRUE)))
times <- array(NA_real_, c(rounds, length(pairs), 2L),
               list(NULL, names(pairs), c("curves", "matrix")))
for (r in seq_len(rounds)) for (p in names(pairs)) for (side in c("curves", "matrix")) {
  gc()
  times[r, p, side] <- system.time(suppressWarnings(pairs[[p]][[side]]()))[["elapsed"]]
}
out <- data.frame(case = names(pairs),
                  kalvorn_min = apply(times[, , "curves", drop = FALSE], 2, min),
                  kalvorn_median = apply(times[, , "curves", drop = FALSE], 2, stats::median),
                  reference_min = apply(times[, , "matrix", drop = FALSE], 2, min),
                  reference_median = apply(times[, , "matrix", drop = FALSE], 2, stats::median))
out$ratio_median <- out$kalvorn_median / out$reference_median
cat("reference: the complete matrix (sparse, missing), the vector (long_curve), a smooth.spline(cv = TRUE) loop (per_curve)\n")
print(out, digits = 3, row.names = FALSE)
