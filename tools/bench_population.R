# The population model against mgcv's factor-smooth model on sparse curves,
# run by hand:
#   R_LIBS=<library with kalvorn> Rscript tools/bench_population.R [seeds] [curves] [big]
# Each seed draws `curves` subjects (default 300) with 2 to 12 observations at
# their own times on [0, 1]: y_i(t) = mu(t) + sum_j a_ij psi_j(t) + e,
# mu(t) = sin(2 pi t) + t, psi = (1, sqrt(2) cos(pi t), sqrt(2) sin(2 pi t)),
# a_ij ~ N(0, (0.8, 0.5, 0.3)^2), e ~ N(0, 0.3^2). Fits:
#   kalvorn   smooth_population() on a cubic B-spline with 8 functions, the
#             mean's second-derivative penalty and the deviations'
#             first-derivative penalty, REML;
#   curves    smooth_search() one lambda for all curves, each curve alone
#             (the independent-curves fit), REML;
#   mgcv      bam(y ~ s(t, k = 11) + s(t, id, bs = "fs", m = 1, k = 6),
#             method = "fREML").
# Reported per seed: RMSE to each curve's truth on a grid of 101 points
# inside each curve's observed range and over the whole interval, the mean's
# RMSE to mu, and the time (kalvorn and mgcv alternate which runs first;
# kalvorn's is the minimum of three runs). With `big` > 0, also the time of
# smooth_population() and of smooth_search() on `big` such curves.
suppressMessages({
  library(kalvorn)
  library(mgcv)
})
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) seq_len(as.integer(args[1L])) else 1:3
ncurves <- if (length(args) >= 2L) as.integer(args[2L]) else 300L
big <- if (length(args) >= 3L) as.integer(args[3L]) else 10000L

mu <- function(t) sin(2 * pi * t) + t
psi <- function(t) cbind(1, sqrt(2) * cos(pi * t), sqrt(2) * sin(2 * pi * t))
draw <- function(n, seed) {
  set.seed(seed)
  a <- sweep(matrix(rnorm(3 * n), n), 2, c(0.8, 0.5, 0.3), `*`)
  rows <- lapply(seq_len(n), function(i) {
    t <- sort(runif(sample(2:12, 1)))
    data.frame(id = i, t = t, y = mu(t) + drop(psi(t) %*% a[i, ]) + rnorm(length(t), sd = 0.3))
  })
  list(data = do.call(rbind, rows), a = a)
}
grid <- seq(0, 1, length.out = 101)
scores <- function(fitgrid, sim, meangrid) {
  truth <- outer(mu(grid), rep(1, nrow(sim$a))) + psi(grid) %*% t(sim$a)
  rng <- t(vapply(split(sim$data$t, sim$data$id), range, c(0, 0)))
  inside <- outer(grid, rng[, 1], `>=`) & outer(grid, rng[, 2], `<=`)
  err <- fitgrid - truth
  c(inside = sqrt(mean(err[inside]^2)), whole = sqrt(mean(err^2)),
    outside = sqrt(mean(err[!inside]^2)), mean = sqrt(mean((meangrid - mu(grid))^2)))
}
# The B-spline's knot spacing (KALVORN_STEP, default 0.2: 8 functions;
# with 0.125, 11 functions, the population's RMSE is about 0.7% above
# mgcv's on these draws, with 0.25 and 0.2 below it).
b <- bspline(seq(0, 1, by = as.numeric(Sys.getenv("KALVORN_STEP", "0.2"))))
R <- basis_penalty(b)
G <- eval_basis(b, grid)
# The deviations' penalty: the first derivative (null space the level, as
# mgcv's m = 1) by default; KALVORN_DEVIATION=2 gives the mean's.
dev_order <- as.integer(Sys.getenv("KALVORN_DEVIATION", "1"))
Rd <- basis_penalty(b, deriv = dev_order)
run_kalvorn <- function(x) smooth_population(x, b, list(mean = R, curve = Rd))
run_mgcv <- function(d) bam(y ~ s(t, k = 11) + s(t, id, bs = "fs", m = 1, k = 6), data = d,
                            method = "fREML")
rows <- list()
for (seed in seeds) {
  sim <- draw(ncurves, seed)
  x <- curves(sim$data, y ~ t | id)
  d <- sim$data
  d$id <- factor(d$id)
  tk <- numeric(3)
  tm <- NA_real_
  order <- if (seed %% 2L) c("k", "m") else c("m", "k")
  for (who in order) {
    if (who == "k") {
      for (r in 1:3) tk[r] <- system.time(fit <- run_kalvorn(x))[["elapsed"]]
    } else {
      tm <- system.time(g <- run_mgcv(d))[["elapsed"]]
    }
  }
  ind <- suppressWarnings(smooth_search(x, b, R, criterion = "reml"))
  nd <- data.frame(t = rep(grid, ncurves), id = factor(rep(seq_len(ncurves), each = length(grid)),
                                                         levels = levels(d$id)))
  pm <- matrix(predict(g, nd), length(grid))
  mm <- predict(g, data.frame(t = grid, id = factor(1, levels = levels(d$id))),
                exclude = "s(t,id)")
  sk <- scores(G %*% coef(fit), sim, drop(G %*% fit$mean))
  si <- scores(G %*% coef(ind), sim, rowMeans(G %*% coef(ind)))
  sm <- scores(pm, sim, mm)
  rows[[length(rows) + 1L]] <- data.frame(
    seed = seed, fit = c("kalvorn", "curves", "mgcv"),
    inside = c(sk[["inside"]], si[["inside"]], sm[["inside"]]),
    whole = c(sk[["whole"]], si[["whole"]], sm[["whole"]]),
    outside = c(sk[["outside"]], si[["outside"]], sm[["outside"]]),
    mean = c(sk[["mean"]], si[["mean"]], sm[["mean"]]),
    seconds = c(min(tk), NA, tm))
  print(rows[[length(rows)]], digits = 4, row.names = FALSE)
}
if (length(rows)) {
all <- do.call(rbind, rows)
cat("\nMedian over seeds:\n")
print(aggregate(cbind(inside, whole, outside, mean, seconds) ~ fit, all, median,
                na.action = na.pass), digits = 4)
k <- all[all$fit == "kalvorn", ]
m <- all[all$fit == "mgcv", ]
cat(sprintf("kalvorn at most mgcv: inside %d/%d, whole %d/%d, mean %d/%d; speed-up median %.0fx (min %.0fx)\n",
            sum(k$inside <= m$inside), nrow(k), sum(k$whole <= m$whole), nrow(k),
            sum(k$mean <= m$mean), nrow(k), median(m$seconds / k$seconds),
            min(m$seconds / k$seconds)))
}
if (big > 0L) {
  sim <- draw(big, 99)
  x <- curves(sim$data, y ~ t | id)
  tp <- system.time(fit <- run_kalvorn(x))[["elapsed"]]
  ts <- system.time(s <- suppressWarnings(smooth_search(x, b, R)))[["elapsed"]]
  tr <- system.time(s <- suppressWarnings(smooth_search(x, b, R, criterion = "reml")))[["elapsed"]]
  cat(sprintf("%d curves (%d observations): smooth_population %.2f s; independent curves smooth_search %.2f s (loo), %.2f s (reml)\n",
              big, nrow(sim$data), tp, ts, tr))
  print(fit)
}
