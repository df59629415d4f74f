# The concurrent and historical models against mgcv's equivalent models, on
# simulated data with known coefficient functions (x_i a constant plus seven
# cosines with decaying random amplitudes, on a grid of 31 points of [0, 1]):
#   concurrent  y_i(t) = alpha(t) + beta(t) x_i(t) + noise (sd 0.3),
#               alpha = sin(2 pi t), beta = 1 + cos(2 pi t) / 2 + t;
#               mgcv: y ~ s(t) + s(t, by = x) on the long data.
#   historical  y_i(t) = alpha(t) + int_{s <= t} beta(t, s) x_i(s) ds + noise
#               (sd 0.4), alpha = sin(2 pi t) + t / 2,
#               beta = 3 exp(-10 (t - s)^2) - 1.5 s t; mgcv:
#               y ~ s(t) + te(Tm, Sm, by = Lm) in the summation convention,
#               Lm the same lower-triangular quadrature weights times x (0
#               where s > t).
# Two designs: "grid", every response curve on the grid; "own", each
# response curve at its own 8-20 uniform points (the predictor still on the
# grid, read between its points as kalvorn reads it: linearly for the
# concurrent term, by the lower-triangular trapezoidal rule cut at t for the
# historical one; mgcv is given the same values and weights).
# kalvorn: freg_design(model = ) + freg_select(); mgcv: gam(method = "REML"),
# with bases of the same sizes. Figures per model and n over the seeds: the
# RMSE of the coefficient function on a grid (beta(t) on 101 points; beta(t, s)
# on the points of a 41 x 41 grid with s <= t), the RMSE of the fitted curves
# against the noiseless ones, and the elapsed times, the two fits interleaved
# (their order alternates with the seed), min and median. Run by hand:
#   OPENBLAS_NUM_THREADS=1 Rscript tools/bench_freg_models.R [seeds = 5] [n = "100,400"] \
#     [models = "concurrent,historical"] [designs = "grid,own"]
suppressPackageStartupMessages({
  library(kalvorn)
  library(mgcv)
})
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) seq_len(as.integer(args[1L])) else 1:5
ns <- if (length(args) >= 2L) as.integer(strsplit(args[2L], ",")[[1]]) else c(100L, 400L)
models <- if (length(args) >= 3L) strsplit(args[3L], ",")[[1]] else c("concurrent", "historical")
designs <- if (length(args) >= 4L) strsplit(args[4L], ",")[[1]] else c("grid", "own")
grid <- seq(0, 1, length.out = 31)
eg <- seq(0, 1, length.out = 101)
sg <- seq(0, 1, length.out = 41)
tri <- outer(sg, sg, ">=")           # rows t, columns s
b <- bspline(seq(0, 1, by = 0.1))     # 13 cubic B-splines, as mgcv's k = 13
b7 <- bspline(seq(0, 1, by = 0.25))   # 7, as k = 7 per margin of te()
alpha <- list(concurrent = function(t) sin(2 * pi * t),
              historical = function(t) sin(2 * pi * t) + t / 2)
beta_c <- function(t) 1 + cos(2 * pi * t) / 2 + t
beta_h <- function(t, s) 3 * exp(-10 * (t - s)^2) - 1.5 * s * t
# The two fits of one draw, timed and run interleaved (their order alternates
# with the seed), and their errors: the coefficient function against its
# truth, the fitted values against the noiseless mean response.
compare_fits <- function(fk, fm, truth, mean_y, model, n, seed) {
  tk <- tm <- NA
  ek <- em <- NULL
  a <- function() tk <<- system.time(ek <<- fk())[["elapsed"]]
  m <- function() tm <<- system.time(em <<- fm())[["elapsed"]]
  if (seed %% 2L) { a(); m() } else { m(); a() }
  rmse <- function(e, f) sqrt(mean((e - f)^2))
  data.frame(model = model, n = n, seed = seed, k_err = rmse(ek$coef, truth), m_err = rmse(em$coef, truth),
             k_pred = rmse(ek$fit, mean_y), m_pred = rmse(em$fit, mean_y), t_k = tk, t_m = tm)
}

# The historical term's quadrature at points tp: the weights of the grid
# for the integral up to each point of the line through the grid values
# (the area of the polygon up to t, its last vertex on the line at t, is
# linear in the values: its weights are the areas of the hat functions).
quad_upto <- function(tp) {
  m <- length(grid)
  t(vapply(tp, function(a) vapply(seq_len(m), function(l) {
    e <- replace(numeric(m), l, 1)
    u <- c(grid[grid < a], a)
    fu <- c(e[grid < a], approx(grid, e, a)$y)
    if (length(u) < 2L) 0 else sum(diff(u) * (fu[-1L] + fu[-length(fu)]) / 2)
  }, 0), numeric(m)))
}
Q <- quad_upto(grid)
# The predictor curves as functions, and the true historical integral at
# points tp by a fine trapezoidal rule.
x_at <- function(A, tp) t(A %*% t(cbind(1, sapply(1:7, function(j) cos(j * pi * tp)))))
true_hist <- function(A, i, tp) {
  vapply(tp, function(a) {
    if (a == 0) return(0)
    u <- seq(0, a, length.out = 401)
    f <- beta_h(a, u) * x_at(A[i, , drop = FALSE], u)[, 1]
    sum(diff(u) * (f[-1L] + f[-length(f)]) / 2)
  }, 0)
}

run <- function(model, n, seed, design = "grid") {
  set.seed(1000 * seed + n + if (model == "historical") 7L else 0L)
  A <- cbind(rnorm(n), sapply(1:7, function(j) rnorm(n, sd = 1.5 / j)))
  X <- x_at(A, grid)
  if (design == "own") return(run_own(model, n, seed, A, X))
  mean_y <- if (model == "concurrent") alpha$concurrent(grid) + beta_c(grid) * X else
    alpha$historical(grid) + (Q * beta_h(outer(grid, rep(1, length(grid))), outer(rep(1, length(grid)), grid))) %*% X
  sd <- if (model == "concurrent") 0.3 else 0.4
  Y <- mean_y + matrix(rnorm(length(grid) * n, sd = sd), length(grid))
  long <- data.frame(y = as.vector(Y), t = rep(grid, n))
  if (model == "concurrent") {
    fk <- function() {
      sel <- suppressWarnings(freg_select(freg_design(Y, X, t = grid, intercept = b, response = b,
                                                      model = "concurrent")))
      list(coef = predict(sel, t = eg)$surfaces[[1]][, 1], fit = fitted(sel))
    }
    fm <- function() {
      long$x <- as.vector(X)
      g <- gam(y ~ s(t, k = 13) + s(t, by = x, k = 13), data = long, method = "REML")
      list(coef = predict(g, newdata = data.frame(t = eg, x = 1), type = "terms")[, "s(t):x"],
           fit = matrix(fitted(g), length(grid)))
    }
    truth <- beta_c(eg)
  } else {
    fk <- function() {
      sel <- suppressWarnings(freg_select(freg_design(Y, X, t = grid, intercept = b, response = b7,
                                                      predictor = b7, model = "historical")))
      list(coef = predict(sel, t = sg, s = sg)$surfaces[[1]][tri], fit = fitted(sel))
    }
    # mgcv's summation-convention matrices, made outside its timing. Row
    # (i, j): Q[j, l] x_i(s_l), zero where s_l > t_j.
    ng <- length(grid)
    long$Tm <- matrix(long$t, nrow(long), ng)
    long$Sm <- matrix(grid, nrow(long), ng, byrow = TRUE)
    long$Lm <- Q[rep(seq_len(ng), n), ] * t(X)[rep(seq_len(n), each = ng), ]
    fm <- function() {
      g <- gam(y ~ s(t, k = 13) + te(Tm, Sm, by = Lm, k = c(7, 7)), data = long, method = "REML")
      nd <- list(t = rep(0.5, length(sg)^2), Tm = matrix(rep(sg, length(sg))),
                 Sm = matrix(rep(sg, each = length(sg))), Lm = matrix(1, length(sg)^2))
      surf <- matrix(predict(g, newdata = nd, type = "terms")[, 2L], length(sg))
      list(coef = surf[tri], fit = matrix(fitted(g), ng))
    }
    truth <- beta_h(outer(sg, rep(1, length(sg))), outer(rep(1, length(sg)), sg))[tri]
  }
  compare_fits(fk, fm, truth, mean_y, model, n, seed)
}

# Each response curve at its own 8-20 uniform points.
run_own <- function(model, n, seed, A, X) {
  tt <- lapply(seq_len(n), function(i) sort(runif(sample(8:20, 1))))
  mean_y <- lapply(seq_len(n), function(i) {
    if (model == "concurrent") alpha$concurrent(tt[[i]]) + beta_c(tt[[i]]) * x_at(A[i, , drop = FALSE], tt[[i]])[, 1]
    else alpha$historical(tt[[i]]) + true_hist(A, i, tt[[i]])
  })
  sd <- if (model == "concurrent") 0.3 else 0.4
  yv <- lapply(mean_y, function(m) m + rnorm(length(m), sd = sd))
  yc <- curves(Map(function(t, y) list(t = t, y = y), tt, yv))
  long <- data.frame(y = unlist(yv), t = unlist(tt))
  curve <- rep(seq_len(n), lengths(tt))
  if (model == "concurrent") {
    fk <- function() {
      sel <- suppressWarnings(freg_select(freg_design(yc, X, t = c(0, 1), s = grid, intercept = b,
                                                      response = b, model = "concurrent")))
      list(coef = predict(sel, t = eg)$surfaces[[1]][, 1], fit = unlist(fitted(sel)$y))
    }
    fm <- function() {
      long$x <- unlist(lapply(seq_len(n), function(i) approx(grid, X[, i], tt[[i]])$y))
      g <- gam(y ~ s(t, k = 13) + s(t, by = x, k = 13), data = long, method = "REML")
      list(coef = predict(g, newdata = data.frame(t = eg, x = 1), type = "terms")[, "s(t):x"],
           fit = fitted(g))
    }
    truth <- beta_c(eg)
  } else {
    fk <- function() {
      sel <- suppressWarnings(freg_select(freg_design(yc, X, t = c(0, 1), s = grid, intercept = b,
                                                      response = b7, predictor = b7, model = "historical")))
      list(coef = predict(sel, t = sg, s = sg)$surfaces[[1]][tri], fit = unlist(fitted(sel)$y))
    }
    # mgcv's summation-convention matrices, made outside its timing.
    ng <- length(grid)
    long$Tm <- matrix(long$t, nrow(long), ng)
    long$Sm <- matrix(grid, nrow(long), ng, byrow = TRUE)
    long$Lm <- quad_upto(long$t) * t(X)[curve, ]
    fm <- function() {
      g <- gam(y ~ s(t, k = 13) + te(Tm, Sm, by = Lm, k = c(7, 7)), data = long, method = "REML")
      nd <- list(t = rep(0.5, length(sg)^2), Tm = matrix(rep(sg, length(sg))),
                 Sm = matrix(rep(sg, each = length(sg))), Lm = matrix(1, length(sg)^2))
      surf <- matrix(predict(g, newdata = nd, type = "terms")[, 2L], length(sg))
      list(coef = surf[tri], fit = fitted(g))
    }
    truth <- beta_h(outer(sg, rep(1, length(sg))), outer(rep(1, length(sg)), sg))[tri]
  }
  compare_fits(fk, fm, truth, unlist(mean_y), model, n, seed)
}

rows <- list()
for (design in designs) for (model in models) for (n in ns) for (seed in seeds) {
  r <- cbind(design = design, run(model, n, seed, design))
  rows[[length(rows) + 1L]] <- r
  cat(sprintf("%s %s n=%d seed %d: coefficient RMSE %.4f / %.4f, fitted-curve RMSE %.4f / %.4f (kalvorn / mgcv), time %.2f / %.2f s\n",
              design, model, n, seed, r$k_err, r$m_err, r$k_pred, r$m_pred, r$t_k, r$t_m))
}
res <- do.call(rbind, rows)
cat("\n| design | model | n | kalvorn coefficient RMSE (median) | mgcv | ratio of medians | kalvorn fitted RMSE | mgcv | time kalvorn min/median s | mgcv min/median s |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
for (design in designs) for (model in models) for (n in ns) {
  r <- res[res$design == design & res$model == model & res$n == n, ]
  cat(sprintf("| %s | %s | %d | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f / %.2f | %.2f / %.2f |\n", design, model, n,
              median(r$k_err), median(r$m_err), median(r$k_err) / median(r$m_err),
              median(r$k_pred), median(r$m_pred),
              min(r$t_k), median(r$t_k), min(r$t_m), median(r$t_m)))
}
