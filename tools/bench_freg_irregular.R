# The function-on-function regression against mgcv's linear-functional model
# (y ~ s(t) + te(Tm, Sm, by = Lm), the summation convention) on simulated
# data with a known intercept and surface, for three sampling designs:
#   grid     every curve on the common grids t and s;
#   own      each x curve at its own 8-20 points, each y curve at its own 8-20;
#   missing  the common grids with 20% of the values of x and of y missing.
# Truth: alpha(t) = sin(2 pi t) + 0.5 t, beta(t, s) = 3 exp(-10 (t - s)^2) - 1.5 s t,
# x a constant plus seven cosines, y = alpha + int beta x + noise of sd 0.4.
# Figures per design and n, over the seeds: the RMSE of beta on a 31 x 31
# grid, the prediction error (mean squared error of the predicted response
# curves of 100 new predictor curves against their true mean, on 51 points),
# and the elapsed times of the two fits (kalvorn: freg_design + freg_select;
# mgcv: gam(method = "REML")), run interleaved within each seed, min and
# median over seeds. Run by hand:
#   Rscript tools/bench_freg_irregular.R [seeds = 5] [n = "100,400"] [designs = "grid,own,missing"]
suppressPackageStartupMessages({
  library(kalvorn)
  library(mgcv)
})
args <- if (isTRUE(get0("bench_setup_only"))) character() else commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) seq_len(as.integer(args[1L])) else 1:5
ns <- if (length(args) >= 2L) as.integer(strsplit(args[2L], ",")[[1]]) else c(100L, 400L)
designs <- if (length(args) >= 3L) strsplit(args[3L], ",")[[1]] else c("grid", "own", "missing")

# alpha, beta, the predictor curves and the true mean response.
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L]))), "freg-truth.R"))

tg <- seq(0, 1, length.out = 51)
bg <- seq(0, 1, length.out = 31)
grid_t <- seq(0, 1, length.out = 21)
grid_s <- seq(0, 1, length.out = 21)
b_int <- bspline(seq(0, 1, by = 0.1))
b_surf <- bspline(seq(0, 1, by = 0.25))

simulate <- function(design, n) {
  A <- xcoef(n)
  if (design == "own") {
    pts <- function() sort(runif(sample(8:20, 1)))
    xt <- lapply(seq_len(n), function(i) pts())
    yt <- lapply(seq_len(n), function(i) pts())
  } else {
    xt <- rep(list(grid_s), n)
    yt <- rep(list(grid_t), n)
  }
  xv <- lapply(seq_len(n), function(i) xval(A[i, ], xt[[i]]))
  yv <- lapply(seq_len(n), function(i) ymean(A[i, ], yt[[i]]) + rnorm(length(yt[[i]]), sd = 0.4))
  if (design == "missing") {
    drop_some <- function(v) lapply(v, function(z) replace(z, runif(length(z)) < 0.2, NA))
    xv <- drop_some(xv)
    yv <- drop_some(yv)
  }
  list(A = A, xt = xt, xv = xv, yt = yt, yv = yv)
}

fit_kalvorn <- function(sim, design) {
  n <- length(sim$yv)
  if (design == "own") {
    y <- curves(Map(function(t, y) list(t = t, y = y), sim$yt, sim$yv))
    x <- curves(Map(function(t, y) list(t = t, y = y), sim$xt, sim$xv))
    d <- freg_design(y, x, t = grid_t, s = grid_s, intercept = b_int, response = b_surf,
                     predictor = b_surf)
  } else {
    d <- freg_design(do.call(cbind, sim$yv), do.call(cbind, sim$xv), t = grid_t, s = grid_s,
                     intercept = b_int, response = b_surf, predictor = b_surf)
  }
  sel <- freg_select(d)
  list(fit = sel, design = d, warned = FALSE)
}

predict_kalvorn <- function(k, design, Anew) {
  f <- predict(k$fit, t = bg, s = bg)
  xnew <- sapply(seq_len(nrow(Anew)), function(i) xval(Anew[i, ], grid_s))
  if (design == "grid") {
    yhat <- predict(k$fit, newdata = xnew, t = tg)
  } else {
    # Curves on the fine grid, integrated as the design integrated its own.
    sf <- seq(0, 1, length.out = 51)
    xc <- curves(sapply(seq_len(nrow(Anew)), function(i) xval(Anew[i, ], sf)), time = sf)
    yhat <- if (design == "own") predict(k$fit, newdata = xc, t = tg) else
      predict(k$fit, newdata = xnew, t = tg)
  }
  list(beta = f$surfaces[[1]], yhat = yhat)
}

# mgcv's rows: one per observed response value; its predictor's quadrature
# over the curve's observed points (trapezoidal weights reaching to the ends
# of [0, 1]), padded with zero weights to a common width.
span_w <- function(tp) {
  m <- length(tp)
  if (m == 1L) return(1)
  h <- diff(tp)
  w <- (c(h, 0) + c(0, h)) / 2
  w[1] <- w[1] + tp[1]
  w[m] <- w[m] + 1 - tp[m]
  w
}
mgcv_frame <- function(xt, xv, yt, yv) {
  obsx <- lapply(seq_along(xv), function(i) !is.na(xv[[i]]))
  width <- max(vapply(obsx, sum, 0L))
  rows <- lapply(seq_along(yv), function(i) {
    ok <- !is.na(yv[[i]])
    sp <- xt[[i]][obsx[[i]]]
    lv <- span_w(sp) * xv[[i]][obsx[[i]]]
    pad <- width - length(sp)
    sp <- c(sp, rep(0.5, pad))
    lv <- c(lv, rep(0, pad))
    m <- sum(ok)
    list(y = yv[[i]][ok], t = yt[[i]][ok], Sm = matrix(sp, m, width, byrow = TRUE),
         Lm = matrix(lv, m, width, byrow = TRUE))
  })
  out <- list(y = unlist(lapply(rows, `[[`, "y")), t = unlist(lapply(rows, `[[`, "t")))
  out$Sm <- do.call(rbind, lapply(rows, `[[`, "Sm"))
  out$Lm <- do.call(rbind, lapply(rows, `[[`, "Lm"))
  out$Tm <- matrix(out$t, length(out$t), ncol(out$Sm))
  out
}

fit_mgcv <- function(sim) {
  dat <- mgcv_frame(sim$xt, sim$xv, sim$yt, sim$yv)
  gam(y ~ s(t, k = 13) + te(Tm, Sm, by = Lm, k = c(7, 7)), data = dat, method = "REML")
}

predict_mgcv <- function(g, Anew) {
  bgrid <- expand.grid(t = bg, s = bg)
  nb <- list(t = bgrid$t, Tm = matrix(bgrid$t), Sm = matrix(bgrid$s), Lm = matrix(1, nrow(bgrid)))
  terms <- predict(g, newdata = nb, type = "terms")
  beta_hat <- matrix(terms[, grep("^te", colnames(terms))], length(bg))
  sf <- seq(0, 1, length.out = 51)
  xt <- rep(list(sf), nrow(Anew))
  xv <- lapply(seq_len(nrow(Anew)), function(i) xval(Anew[i, ], sf))
  yt <- rep(list(tg), nrow(Anew))
  nd <- mgcv_frame(xt, xv, yt, lapply(yt, function(z) z * 0))
  list(beta = beta_hat, yhat = matrix(predict(g, newdata = nd), length(tg)))
}

truth_beta <- outer(bg, bg, beta)
# Sourced with bench_setup_only = TRUE, the script only defines its functions.
if (!isTRUE(get0("bench_setup_only"))) {
rows <- list()
for (design in designs) for (n in ns) for (seed in seeds) {
  set.seed(1000 * seed + n)
  sim <- simulate(design, n)
  Anew <- xcoef(100)
  ytrue <- sapply(seq_len(100), function(i) ymean(Anew[i, ], tg))
  # Interleaved: the order of the two fits alternates with the seed.
  tk <- tm <- NA
  run_k <- function() tk <<- system.time(k <<- withCallingHandlers(fit_kalvorn(sim, design),
    warning = function(w) {
      kwarn <<- c(kwarn, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  run_m <- function() tm <<- system.time(g <<- fit_mgcv(sim))[["elapsed"]]
  kwarn <- character()
  if (seed %% 2L) { run_k(); run_m() } else { run_m(); run_k() }
  pk <- predict_kalvorn(k, design, Anew)
  pm <- predict_mgcv(g, Anew)
  rows[[length(rows) + 1L]] <- data.frame(
    design = design, n = n, seed = seed,
    k_beta = sqrt(mean((pk$beta - truth_beta)^2)), m_beta = sqrt(mean((pm$beta - truth_beta)^2)),
    k_pred = mean((pk$yhat - ytrue)^2), m_pred = mean((pm$yhat - ytrue)^2),
    k_alpha = sqrt(mean((predict(k$fit, t = tg, s = bg)$intercept - alpha(tg))^2)),
    t_k = tk, t_m = tm, warned = length(kwarn) > 0L)
  if (length(kwarn)) cat(sprintf("  [%s n=%d seed %d] kalvorn warned: %s\n", design, n, seed,
                                 paste(substr(kwarn, 1, 200), collapse = " | ")))
  cat(sprintf("%-8s n=%3d seed %d: beta RMSE %.3f / %.3f, prediction error %.4f / %.4f, time %.2f / %.2f s\n",
              design, n, seed, rows[[length(rows)]]$k_beta, rows[[length(rows)]]$m_beta,
              rows[[length(rows)]]$k_pred, rows[[length(rows)]]$m_pred, tk, tm))
}
res <- do.call(rbind, rows)
cat("\n| design | n | kalvorn beta RMSE (median; max) | mgcv | kalvorn prediction error (median) | mgcv | kalvorn alpha RMSE | time kalvorn min/median s | mgcv min/median s | warned |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
for (design in designs) for (n in ns) {
  r <- res[res$design == design & res$n == n, ]
  cat(sprintf("| %s | %d | %.3f; %.3f | %.3f | %.4f | %.4f | %.3f | %.2f / %.2f | %.2f / %.2f | %d of %d |\n",
              design, n, median(r$k_beta), max(r$k_beta), median(r$m_beta), median(r$k_pred),
              median(r$m_pred), median(r$k_alpha), min(r$t_k), median(r$t_k), min(r$t_m),
              median(r$t_m), sum(r$warned), nrow(r)))
}
if (!is.na(out <- Sys.getenv("BENCH_OUT", NA))) saveRDS(res, out)
}
