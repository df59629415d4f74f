# The regression's penalty weights by REML and ML against leave-one-out and
# against mgcv's REML fit of the same model, on simulated data with a known
# intercept and surface:
#   alpha(t) = sin(2 pi t) + 0.5 t,  beta(t, s) = 3 exp(-10 (t - s)^2) - 1.5 s t,
#   x a constant plus seven cosines, y = alpha + int beta x + noise of sd 0.4,
# n curves on a 20 x 20 grid of (t, s). kalvorn: freg_design() with cubic
# B-splines (13 functions for the intercept, k x k for the surface), then
# freg_select(criterion = "loo", "reml", "ml"), each under the integrated
# penalties of the surface (freg_design()'s default) and loo and reml under
# the marginal ones (penalty = "marginal", the form of mgcv's te); mgcv:
# gam(y ~ s(t, k = 13) +
# te(Tm, Sm, by = Lm, k = c(k, k)), method = "REML") in the summation
# convention (Lm the quadrature weights of s times x); and mgcv's REML on
# kalvorn's own model matrix and penalties (paraPen), whose choice kalvorn's
# REML reproduces, so that the two mgcv rows separate the criterion from the
# model's basis and penalties. Figures per method
# over the seeds: the RMSE of beta on a 31 x 31 grid (median and max), the
# RMSE of alpha, the prediction error (mean squared error of the predicted
# mean curves of 100 new predictor curves on 51 points against their true
# mean), and the elapsed time of the fit, min and median. The seven fits run
# interleaved within each seed, in an order that rotates with the seed.
# Run by hand (one BLAS thread):
#   OPENBLAS_NUM_THREADS=1 Rscript tools/bench_freg_reml.R [seeds = 5] [n = 200] [k = 11]
# (k: the surface basis's functions per direction, the same for mgcv's te).
suppressPackageStartupMessages({
  library(kalvorn)
  library(mgcv)
})
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) seq_len(as.integer(args[1L])) else 1:5
n <- if (length(args) >= 2L) as.integer(args[2L]) else 200L
k <- if (length(args) >= 3L) as.integer(args[3L]) else 11L

# alpha, beta, the predictor curves and the true mean response.
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L]))), "freg-truth.R"))

grid_t <- seq(0, 1, length.out = 20)
grid_s <- seq(0, 1, length.out = 20)
ws <- quad_weights(grid_s)
tg <- seq(0, 1, length.out = 51)
bg <- seq(0, 1, length.out = 31)
b_int <- bspline(seq(0, 1, by = 0.1))
b_surf <- bspline(seq(0, 1, length.out = k - 2L))
truth_beta <- outer(bg, bg, beta)

simulate <- function(n) {
  A <- xcoef(n)
  x <- sapply(seq_len(n), function(i) xval(A[i, ], grid_s))
  y <- sapply(seq_len(n), function(i) ymean(A[i, ], grid_t)) + rnorm(n * length(grid_t), sd = 0.4)
  list(A = A, x = x, y = y)
}

fit_kalvorn <- function(sim, criterion, penalty = "integrated") {
  d <- freg_design(sim$y, sim$x, t = grid_t, s = grid_s, intercept = b_int, response = b_surf,
                   predictor = b_surf, penalty = penalty)
  freg_select(d, criterion = criterion)
}

# mgcv's long data: one row per response value, the predictor's quadrature
# weights times its values in Lm, its points in Sm.
mgcv_frame <- function(x, y, tp) {
  nt <- length(tp)
  n <- ncol(x)
  list(y = as.vector(y), t = rep(tp, n),
       Tm = matrix(rep(tp, n), nt * n, length(grid_s)),
       Sm = matrix(grid_s, nt * n, length(grid_s), byrow = TRUE),
       Lm = t(ws * x)[rep(seq_len(n), each = nt), , drop = FALSE])
}
fit_mgcv <- function(sim) {
  gam(y ~ s(t, k = 13) + te(Tm, Sm, by = Lm, k = c(k, k)), data = mgcv_frame(sim$x, sim$y, grid_t),
      method = "REML")
}

# mgcv's REML on kalvorn's own model: the model matrix at the grid points
# built from the bases (curve i, point t_j: phi(t_j), then z_i' (x) theta(t_j)),
# the quadrature weights of t as prior weights and the design's penalties
# padded to all the unknowns; its sp are kalvorn's weights themselves.
fit_mgcv_same <- function(sim) {
  d <- freg_design(sim$y, sim$x, t = grid_t, s = grid_s, intercept = b_int, response = b_surf,
                   predictor = b_surf, penalty = "integrated")
  a <- kalvorn:::.freg_arrays(d, NULL)
  phi <- eval_basis(b_int, grid_t)
  th <- eval_basis(b_surf, grid_t)
  X <- do.call(rbind, lapply(seq_len(a$n), function(i) cbind(phi, kronecker(t(a$xpsi[i, , 1]), th))))
  N <- ncol(X)
  pad <- function(P, at) {
    M <- matrix(0, N, N)
    M[at, at] <- P
    M
  }
  blk <- a$m + seq_len(N - a$m)
  g <- gam(as.vector(sim$y) ~ X - 1, weights = rep(d$wt, a$n), method = "REML",
           paraPen = list(X = list(pad(a$rphi, seq_len(a$m)), pad(a$pen1[, , 1], blk),
                                   pad(a$pen2[, , 1], blk))))
  fit <- freg_fit(d, lamphi = g$sp[1L], lam = g$sp[2:3], ridge = 0)
  fit$sp <- g$sp
  fit
}

figures_kalvorn <- function(sel, Anew) {
  f <- predict(sel, t = bg, s = bg)
  xnew <- sapply(seq_len(nrow(Anew)), function(i) xval(Anew[i, ], grid_s))
  list(beta = f$surfaces[[1]], alpha = predict(sel, t = tg, s = bg)$intercept,
       yhat = predict(sel, newdata = xnew, t = tg))
}
figures_mgcv <- function(g, Anew) {
  bgrid <- expand.grid(t = bg, s = bg)
  nb <- list(t = bgrid$t, Tm = matrix(bgrid$t), Sm = matrix(bgrid$s), Lm = matrix(1, nrow(bgrid)))
  terms <- predict(g, newdata = nb, type = "terms")
  xnew <- sapply(seq_len(nrow(Anew)), function(i) xval(Anew[i, ], grid_s))
  nd <- mgcv_frame(xnew, matrix(0, length(tg), nrow(Anew)), tg)
  at <- list(t = tg, Tm = matrix(tg), Sm = matrix(0.5, length(tg)), Lm = matrix(0, length(tg)))
  a <- predict(g, newdata = at, type = "terms")[, "s(t)"] + coef(g)[["(Intercept)"]]
  list(beta = matrix(terms[, grep("^te", colnames(terms))], length(bg)), alpha = a,
       yhat = matrix(predict(g, newdata = nd), length(tg)))
}

methods <- c("loo", "reml", "ml", "loo_marginal", "reml_marginal", "mgcv", "mgcv_same")
penalty_of <- function(m) if (grepl("_marginal$", m)) "marginal" else if (m == "mgcv") "te" else "integrated"
rows <- list()
for (seed in seeds) {
  set.seed(1000 * seed + n)
  sim <- simulate(n)
  Anew <- xcoef(100)
  ytrue <- sapply(seq_len(100), function(i) ymean(Anew[i, ], tg))
  order <- methods[(seq_along(methods) + seed - 2L) %% length(methods) + 1L]
  for (m in order) {
    warned <- character()
    tm <- system.time(res <- withCallingHandlers(
      switch(m, mgcv = fit_mgcv(sim), mgcv_same = fit_mgcv_same(sim),
             fit_kalvorn(sim, sub("_marginal$", "", m), penalty_of(m))),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      }))[["elapsed"]]
    f <- if (m == "mgcv") figures_mgcv(res, Anew) else figures_kalvorn(res, Anew)
    rows[[length(rows) + 1L]] <- data.frame(
      seed = seed, method = m, penalty = penalty_of(m), beta = sqrt(mean((f$beta - truth_beta)^2)),
      alpha = sqrt(mean((f$alpha - alpha(tg))^2)), pred = mean((f$yhat - ytrue)^2), time = tm,
      warned = length(warned) > 0L,
      weights = if (m %in% c("mgcv", "mgcv_same")) paste(format(res$sp, digits = 3), collapse = " ") else
        paste(format(c(res$lamphi, res$lam), digits = 3), collapse = " "))
    r <- rows[[length(rows)]]
    cat(sprintf("seed %d %-13s: beta RMSE %.4f, alpha RMSE %.4f, prediction error %.5f, %.2f s; weights %s%s\n",
                seed, m, r$beta, r$alpha, r$pred, r$time, r$weights,
                if (r$warned) paste0(" [warned: ", substr(warned[1L], 1, 120), "]") else ""))
  }
}
res <- do.call(rbind, rows)
cat(sprintf("\nn = %d on a 20 x 20 grid, surface basis %d x %d, %d seeds\n", n, k, k, length(seeds)))
cat("| method | penalty | beta RMSE median; max | alpha RMSE median | prediction error median | time min / median s | warned |\n")
cat("|---|---|---|---|---|---|---|\n")
for (m in methods) {
  r <- res[res$method == m, ]
  cat(sprintf("| %s | %s | %.4f; %.4f | %.4f | %.5f | %.2f / %.2f | %d of %d |\n",
              switch(m, mgcv = "mgcv REML (te)", mgcv_same = "mgcv REML, kalvorn's basis and penalties",
                     sprintf("kalvorn %s", sub("_marginal$", "", m))), penalty_of(m),
              median(r$beta), max(r$beta),
              median(r$alpha), median(r$pred), min(r$time), median(r$time), sum(r$warned), nrow(r)))
}
g <- res[res$method == "mgcv", ]
for (m in c("reml", "reml_marginal", "loo", "loo_marginal")) {
  k <- res[res$method == m, ]
  cat(sprintf("kalvorn %s (%s penalties) beta RMSE at most mgcv REML's in %d of %d seeds\n",
              sub("_marginal$", "", m), penalty_of(m), sum(k$beta <= g$beta[match(k$seed, g$seed)]), nrow(k)))
}
if (!is.na(out <- Sys.getenv("BENCH_OUT", NA))) saveRDS(res, out)
