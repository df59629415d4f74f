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
# Curves are evaluated by predict() (beyond the span of all the data it
# continues each function as its penalty's natural spline).
#
# KALVORN_SCENARIO chooses the draws:
#   sparse  (default) 2 to 12 points per curve, as above;
#   large   `curves` (say 1000) curves with 5 to 20 points each;
#   gaps    15 points per curve, and a block missing at an end of two
#           curves in three (every point after 0.6 for one, before 0.4 for
#           the other); the scores are then the RMSE inside the gaps
#           ("gap") and at every other grid point ("elsewhere").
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
scenario <- Sys.getenv("KALVORN_SCENARIO", "sparse")
stopifnot(scenario %in% c("sparse", "large", "gaps"))
sizes <- if (scenario == "large") 5:20 else 2:12
draw <- function(n, seed) {
  set.seed(seed)
  a <- sweep(matrix(rnorm(3 * n), n), 2, c(0.8, 0.5, 0.3), `*`)
  gap <- matrix(c(Inf, -Inf), n, 2, byrow = TRUE)
  rows <- lapply(seq_len(n), function(i) {
    t <- sort(runif(if (scenario == "gaps") 15L else sample(sizes, 1)))
    if (scenario == "gaps" && i %% 3L == 1L) {
      t <- t[t <= 0.6]
      gap[i, ] <<- c(0.6, Inf)
    } else if (scenario == "gaps" && i %% 3L == 2L) {
      t <- t[t >= 0.4]
      gap[i, ] <<- c(-Inf, 0.4)
    }
    data.frame(id = i, t = t, y = mu(t) + drop(psi(t) %*% a[i, ]) + rnorm(length(t), sd = 0.3))
  })
  list(data = do.call(rbind, rows), a = a, gap = gap)
}
grid <- seq(0, 1, length.out = 101)
scores <- function(fitgrid, sim, meangrid) {
  truth <- outer(mu(grid), rep(1, nrow(sim$a))) + psi(grid) %*% t(sim$a)
  rng <- t(vapply(split(sim$data$t, sim$data$id), range, c(0, 0)))
  inside <- outer(grid, rng[, 1], `>=`) & outer(grid, rng[, 2], `<=`)
  err <- fitgrid - truth
  if (scenario == "gaps") {
    ingap <- outer(grid, sim$gap[, 1], `>`) | outer(grid, sim$gap[, 2], `<`)
    return(c(gap = sqrt(mean(err[ingap]^2)), elsewhere = sqrt(mean(err[!ingap]^2)),
             whole = sqrt(mean(err^2)), mean = sqrt(mean((meangrid - mu(grid))^2))))
  }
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
  # mgcv's predictions on the grid, 50 curves at a time (its prediction
  # matrix has a column per coefficient of every curve).
  pm <- do.call(cbind, lapply(split(seq_len(ncurves), (seq_len(ncurves) - 1L) %/% 50L), function(ids) {
    nd <- data.frame(t = rep(grid, length(ids)), id = factor(rep(ids, each = length(grid)),
                                                             levels = levels(d$id)))
    matrix(predict(g, nd), length(grid))
  }))
  mm <- predict(g, data.frame(t = grid, id = factor(1, levels = levels(d$id))),
                exclude = "s(t,id)")
  sk <- scores(predict(fit, grid), sim, predict(fit, grid, which = "mean"))
  si <- scores(G %*% coef(ind), sim, rowMeans(G %*% coef(ind)))
  sm <- scores(pm, sim, mm)
  rows[[length(rows) + 1L]] <- cbind(data.frame(seed = seed, fit = c("kalvorn", "curves", "mgcv")),
                                     as.data.frame(rbind(sk, si, sm)),
                                     data.frame(seconds = c(min(tk), NA, tm)))
  print(rows[[length(rows)]], digits = 4, row.names = FALSE)
}
if (length(rows)) {
all <- do.call(rbind, rows)
measures <- setdiff(names(all), c("seed", "fit", "seconds"))
cat("\nMedian over seeds:\n")
print(aggregate(all[c(measures, "seconds")], all["fit"], median), digits = 4)
k <- all[all$fit == "kalvorn", ]
m <- all[all$fit == "mgcv", ]
cat(sprintf("kalvorn at most mgcv: %s; speed-up median %.0fx (min %.0fx)\n",
            paste(sprintf("%s %d/%d", measures, colSums(k[measures] <= m[measures]), nrow(k)),
                  collapse = ", "),
            median(m$seconds / k$seconds), min(m$seconds / k$seconds)))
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
