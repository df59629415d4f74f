# Positive curves from one fit per lambda against per-curve mgcv fits.
# Run by hand: R_LIBS=<lib> Rscript tools/bench_positive_speed.R [rounds] [seeds]
# (BENCH_SKIP=refit,... leaves methods out).
# Interleaved rounds (every method once per round, in turn), min and median
# elapsed seconds over the rounds, and the RMSE of each method's fitted
# values to the true mean, averaged over the seeds.
#   counts:    200 Poisson curves x 50 points
#   lognormal: 100 curves x 40 points, multiplicative lognormal noise
#
# Measured (3 rounds x 3 seeds, seconds min / median, RMSE), with the
# default criterion REML (BENCH_SKIP=refit; the refits as measured before):
#   counts     default (REML) 0.452 / 0.472, 0.661; approx 0.589 / 0.600,
#              0.659; refit 20.9 / 22.0, 0.661; poisson approx 0.318 / 0.323,
#              0.615; poisson reml 0.249 / 0.254, 0.620; per-curve
#              gam(poisson, REML) 1.598 / 1.723, 0.647.
#   lognormal  default (REML) 0.205 / 0.216, 0.991; approx 0.281 / 0.308,
#              0.983; refit 7.61 / 8.01, 0.985; gamma approx 0.105 / 0.108,
#              0.803; gamma reml 0.084 / 0.085, 0.820; per-curve
#              gam(Gamma(log), REML) 1.480 / 1.611, 0.859.
#   (Under the approximate criterion as the default: counts 0.544 / 0.565
#   against gam 1.340 / 1.403, on a less loaded machine.)
# tools/bench_positive.R, the branch point against this branch (3 rounds,
# min): matrix 3.58 -> 0.116 s, holes 4.10 -> 0.127 s, own points 3.81 ->
# 0.579 s, bands 0.025 -> 0.029 s.
suppressPackageStartupMessages({library(kalvorn); library(mgcv)})
args <- commandArgs(TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[1L]) else 5L
seeds <- if (length(args) >= 2L) seq_len(as.integer(args[2L])) else 1:3

simulate <- function(kind, seed) {
  set.seed(seed)
  m <- if (kind == "counts") 50L else 40L
  n <- if (kind == "counts") 200L else 100L
  t <- seq(0, 1, length.out = m)
  shift <- rnorm(n, 0, 0.3)
  eta <- outer(1 + sin(2 * pi * t), shift, "+")
  mu <- exp(eta)
  y <- if (kind == "counts") matrix(rpois(m * n, mu), m) else
    mu * exp(matrix(rnorm(m * n, -0.5 * 0.5^2, 0.5), m))  # mean mu
  b <- bspline(seq(0, 1, length.out = 9))
  list(t = t, y = y, mu = mu, phi = eval_basis(b, t), R = basis_penalty(b))
}

gam_loop <- function(s, fam) {
  f <- matrix(NA_real_, nrow(s$y), ncol(s$y))
  for (j in seq_len(ncol(s$y))) {
    dat <- data.frame(y = s$y[, j], t = s$t)
    f[, j] <- fitted(gam(y ~ s(t, k = 10), family = fam, data = dat, method = "REML"))
  }
  f
}

methods <- list(
  counts = list(
    default = function(s) positive_search(s$y, s$phi, s$R)$fitted,
    refit = function(s) positive_search(s$y, s$phi, s$R, loo = "refit")$fitted,
    approx = function(s) positive_search(s$y, s$phi, s$R, loo = "approx")$fitted,
    reml = function(s) positive_search(s$y, s$phi, s$R, criterion = "reml")$fitted,
    poisson_approx = function(s) positive_search(s$y, s$phi, s$R, family = "poisson",
                                                 loo = "approx")$fitted,
    poisson_reml = function(s) positive_search(s$y, s$phi, s$R, family = "poisson",
                                               criterion = "reml")$fitted,
    gam_poisson = function(s) gam_loop(s, poisson())),
  lognormal = list(
    default = function(s) positive_search(s$y, s$phi, s$R)$fitted,
    refit = function(s) positive_search(s$y, s$phi, s$R, loo = "refit")$fitted,
    approx = function(s) positive_search(s$y, s$phi, s$R, loo = "approx")$fitted,
    reml = function(s) positive_search(s$y, s$phi, s$R, criterion = "reml")$fitted,
    gamma_approx = function(s) positive_search(s$y, s$phi, s$R, family = "gamma",
                                               loo = "approx")$fitted,
    gamma_reml = function(s) positive_search(s$y, s$phi, s$R, family = "gamma",
                                             criterion = "reml")$fitted,
    gam_gamma = function(s) gam_loop(s, Gamma(link = "log"))))

skip <- strsplit(Sys.getenv("BENCH_SKIP"), ",")[[1L]]
for (kind in names(methods)) {
  ms <- methods[[kind]][setdiff(names(methods[[kind]]), skip)]
  times <- matrix(NA_real_, rounds * length(seeds), length(ms), dimnames = list(NULL, names(ms)))
  rmse <- matrix(NA_real_, length(seeds), length(ms), dimnames = list(NULL, names(ms)))
  row <- 0L
  for (si in seq_along(seeds)) {
    s <- simulate(kind, seeds[si])
    for (r in seq_len(rounds)) {
      row <- row + 1L
      for (nm in names(ms)) {
        tm <- system.time(f <- suppressWarnings(ms[[nm]](s)))[["elapsed"]]
        times[row, nm] <- tm
        if (r == 1L) rmse[si, nm] <- sqrt(mean((f - s$mu)^2, na.rm = TRUE))
      }
    }
  }
  cat(sprintf("\n%s (%d rounds x %d seeds)\n", kind, rounds, length(seeds)))
  print(data.frame(method = names(ms), min_s = apply(times, 2, min), median_s = apply(times, 2, median),
                   rmse = colMeans(rmse)), row.names = FALSE, digits = 4)
}
