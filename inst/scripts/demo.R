# kalvorn on real data from R's `datasets` package:
#   1. the yearly curves of monthly mean temperatures at Nottingham (nottem),
#      smoothed through the formula front end with lambda chosen by
#      leave-one-out cross-validation (the README's figure);
#   2. the growth curves of the chicks (ChickWeight), smoothed as positive
#      curves with lambda chosen by the positive-curve criterion;
#   3. a function-on-function regression: a chick's growth curve over days
#      12-21 on its growth curve over days 0-10, for the chicks on diet 3,
#      with the penalty weights and then the ridge chosen by leave-one-out
#      cross-validation, and for every chick from the data frame by formulas.
# Usage: Rscript demo.R [output directory for the figures]
# Prints a summary and writes PNG figures into the output directory.

suppressPackageStartupMessages(library(kalvorn))

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path("output", "figures")
dir.create(out, recursive = TRUE, showWarnings = FALSE)

# A PNG device that works without a display: cairo where R has it.
open_png <- function(name, width = 1600, height = 700) {
  file <- file.path(out, name)
  type <- if (isTRUE(capabilities("cairo"))) "cairo" else NULL
  args <- list(filename = file, width = width, height = height, res = 150)
  if (!is.null(type)) args$type <- type
  do.call(grDevices::png, args)
  file
}
written <- character()
close_png <- function(file) {
  grDevices::dev.off()
  written <<- c(written, file)
}

say <- function(...) cat(sprintf(...), "\n", sep = "")

# Runs expr and reports its warnings as notes in the summary.
noting <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    say("   note: %s", conditionMessage(w))
    invokeRestart("muffleWarning")
  })
}

# --------------------------------------------------------------------------
# 1. Nottingham temperatures: 20 yearly curves of 12 monthly means, in long
#    format (one row per month) through the formula front end. The first
#    search takes the default basis and penalty; a year ends where it begins,
#    so the second gives a periodic basis, the one the figures show. The
#    figure's code is the README's, line for line (docs/nottem_smoothing.png
#    is this script's nottem_smoothing.png).
# --------------------------------------------------------------------------
nottingham <- data.frame(temp = as.numeric(nottem), month = rep(seq(0.5, 11.5), 20),
                         year = rep(1920:1939, each = 12))
nottingham$decade <- paste0(10 * (nottingham$year %/% 10), "s")
s <- smooth_search(temp ~ month | year, data = nottingham)   # default basis and penalty
yearly <- bspline(seq(0, 12, by = 1.5), periodic = TRUE)      # a year ends where it begins
sp <- smooth_search(temp ~ month | year, data = nottingham, phi = yearly)

lambda_grid <- 10^seq(-4, 1, length.out = 31)
cv_t <- smooth_cv(temp ~ month | year, data = nottingham, phi = yearly, lambda = lambda_grid)
golden_t <- smooth_search(temp ~ month | year, data = nottingham, phi = yearly, lower = 0, upper = 1,
                          search = search_control(method = "golden"))

say("== Nottingham monthly temperatures, %d yearly curves of %d months", length(unique(nottingham$year)),
    length(unique(nottingham$month)))
say("   default basis (%d cubic B-splines on [%g, %g]): lambda = %.5g (%.3g degrees of freedom), CV = %.6g",
    s$basis$nbasis, s$basis$range[1], s$basis$range[2], s$lambda, s$df, s$cv)
say("   periodic basis (%d functions on [0, 12]), grid then Brent: lambda = %.5g (%.3g degrees of freedom), CV = %.6g, %s after %d Brent iterations",
    yearly$nbasis, sp$lambda, sp$df, sp$cv, if (sp$converged) "converged" else "NOT converged", sp$niter)
say("   golden section on [0, 1]: lambda = %.5g, CV = %.6g, %s after %d iterations",
    golden_t$lambda, golden_t$cv, if (golden_t$converged) "converged" else "NOT converged",
    golden_t$niter)
say("   smallest criterion on the %d-value grid: %.6g at lambda = %.5g", length(lambda_grid),
    min(cv_t$cv), lambda_grid[which.min(cv_t$cv)])
say("   residual standard deviation of the periodic smooth: %.3g degrees F", sigma(sp))

f <- open_png("nottem_smoothing.png", width = 2400)
par(mfrow = c(1, 3), mar = c(4.2, 4.5, 3, 1))
plot(sp, which = "fit", groups = "decade")   # one smooth per year, coloured by decade
plot(sp, which = "fit", curves = "1939")     # one year with its 95% pointwise band
plot(sp)                                     # the criterion, the chosen lambda marked
close_png(f)

# --------------------------------------------------------------------------
# 2. ChickWeight: growth curves of the chicks weighed at all twelve times,
#    smoothed as positive curves through the formula front end with the
#    default basis (10 cubic B-splines, breakpoints spread through the twelve
#    days) and penalty. The matrices below (weight, diet) are the same data
#    for the regression of section 3.
# --------------------------------------------------------------------------
cw <- datasets::ChickWeight
times <- sort(unique(cw$Time))
complete <- names(which(table(as.character(cw$Chick)) == length(times)))
weight <- sapply(complete, function(ch) {
  d <- cw[as.character(cw$Chick) == ch, ]
  d$weight[order(d$Time)]
})
diet <- vapply(complete, function(ch) as.integer(cw$Diet[as.character(cw$Chick) == ch][1]), 1L)
chicks <- subset(cw, as.character(Chick) %in% complete)

lambda_grid_c <- 10^seq(2, 6.5, length.out = 19)
say("== ChickWeight: %d chicks weighed at all %d times (days %s)", length(complete), length(times),
    paste(times, collapse = ","))
cv_c <- noting(positive_cv(weight ~ Time | Chick, data = chicks, lambda = lambda_grid_c))
search_c <- positive_search(weight ~ Time | Chick, data = chicks)
say("   positive-curve smoother exp(phi c), default basis of %d cubic B-splines, penalty on the log curve",
    search_c$basis$nbasis)
say("   grid, then Brent: lambda = %.5g (%.3g degrees of freedom per curve), criterion = %.6g (mean squared leave-one-out error, g^2), %s",
    search_c$lambda, mean(search_c$df), search_c$cv, if (search_c$converged) "converged" else "NOT converged")
say("   Newton fits at the chosen lambda: %d of %d converged",
    sum(search_c$status == 0L), length(search_c$status))
say("   positive_cv() on a %d-value grid: smallest leave-one-out criterion %.6g at lambda = %.5g", length(lambda_grid_c),
    min(cv_c$cv, na.rm = TRUE), lambda_grid_c[which.min(cv_c$cv)])

f <- open_png("chickweight_positive.png", width = 2400)
par(mfrow = c(1, 3), mar = c(4.2, 4.5, 3, 1))
plot(search_c, which = "fit", groups = "Diet")
plot(search_c, which = "fit", curves = which(diet == 1L)[1L])
plot(search_c)
close_png(f)

# All 50 chicks, complete or not, each on the days it was weighed: one
# lambda for all of them, the curves that share their days smoothed together.
search_all <- noting(positive_search(weight ~ Time | Chick, data = cw))
cw_all <- search_all$data
say("== ChickWeight as curves on their own days: %d chicks, %d to %d weighings",
    length(cw_all), min(lengths(cw_all$t)), max(lengths(cw_all$t)))
say("   one lambda for all: %.5g (%.5g for the %d complete ones), criterion = %.6g g^2 over %d chicks; %d Newton fits failed",
    search_all$lambda, search_c$lambda, ncol(weight), search_all$cv, search_all$curves,
    sum(search_all$status != 0L))

f <- open_png("chickweight_curves.png", width = 1600, height = 800)
par(mar = c(4.2, 4.5, 3, 1))
plot(cw_all, groups = "Diet")
close_png(f)

# --------------------------------------------------------------------------
# 3. Function-on-function regression: late growth (days 12-21) on early
#    growth (days 0-10) of the chicks on diet 3. Both are centred at their
#    mean curves, so the model describes how a chick's deviation from the
#    typical late curve follows from its deviation over the early days. With
#    a 6 x 7 coefficient surface and 10 chicks the system needs its
#    penalties, and perhaps a ridge: freg_search() chooses the penalty
#    weights first (as freg_select() does), then the ridge, and every
#    figure and error below is that chosen model's.
# --------------------------------------------------------------------------
chosen <- diet == 3L
early_t <- times[times <= 10]
late_t <- times[times >= 12]
x <- weight[times <= 10, chosen]
y <- weight[times >= 12, chosen]
x_mean <- rowMeans(x)
y_mean <- rowMeans(y)
design <- freg_design(y - y_mean, x - x_mean, t = late_t, s = early_t,
                      intercept = bspline(c(12, 21), order = 1),
                      response = bspline(c(12, 15, 18, 21)),
                      predictor = bspline(seq(0, 10, by = 2.5)))
search_r <- noting(freg_search(design))
# The criterion at the chosen weights, along ridges around the chosen one:
# its pure leave-one-out prediction error (without the ridge's share) too.
ridge_grid <- sort(unique(c(0, 10^seq(-1, 3.5, length.out = 19), search_r$ridge)))
cv_r <- freg_cv(design, search_r, ridge = ridge_grid)
loo_r <- lapply(seq_len(ncol(y)), function(i) freg_loo(design, search_r, ileft = i))
loo <- sapply(loo_r, `[[`, "yhat") + y_mean
pure_r <- sum(vapply(loo_r, `[[`, 0, "loo_error"))
# Predicting every chick by the mean curve of the others: its centred
# curve's error is (n / (n - 1))^2 times its integrated square.
n_r <- ncol(y)
mean_curve <- (n_r / (n_r - 1))^2 * sum(design$yy)

say("== Functional regression: late growth (days %s) on early growth (days %s), %d chicks on diet 3",
    paste(late_t, collapse = ","), paste(early_t, collapse = ","), n_r)
say("   %d unknowns: a constant intercept and a %d x %d coefficient surface",
    design$nunk, design$dims[1, 1], design$dims[1, 2])
say("   penalty weights by leave-one-out: lamphi = %.4g, lam = (%.4g, %.4g); then the ridge by a grid and Brent: %.5g, %s",
    search_r$lamphi, search_r$lam[1, 1], search_r$lam[1, 2], search_r$ridge,
    if (search_r$converged) "converged" else "NOT converged")
say("   at the chosen model: CV = %.6g, pure leave-one-out prediction error %.6g (%.3g degrees of freedom)",
    search_r$cv, pure_r, search_r$df)
say("   predicting every chick by the mean curve of the others: %.6g (%.2f times the model's)",
    mean_curve, mean_curve / pure_r)
say("   leave-one-out prediction error, root mean square: %.3g g", sqrt(mean((loo - y)^2)))

# Every chick still weighed after day 12 (49 of the 50), on its own days,
# from the data frame by formulas, with the default bases: the code the
# README shows.
late <- subset(ChickWeight, Time >= 12)
early <- subset(ChickWeight, Time <= 10)
d <- noting(freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick),
                        data = list(late, early)))
sel <- freg_select(d)
say("== Functional regression on curves on their own days, from the data frame: %d chicks (all diets)",
    length(d$kept))
say("   default bases: %d intercept functions, a %d x %d surface; penalty weights by leave-one-out: lamphi = %.4g, lam = (%.4g, %.4g)",
    ncol(d$yphi), d$dims[1, 1], d$dims[1, 2], sel$lamphi, sel$lam[1, 1], sel$lam[1, 2])
say("   criterion %.6g, %.3g degrees of freedom", sel$cv, sel$df)

# The README's surface, drawn by the code it shows.
f <- open_png("regression_surface.png", width = 1200, height = 1000)
plot(sel, which = "fit")
close_png(f)

f <- open_png("regression_fit.png", width = 2400)
par(mfrow = c(1, 3), mar = c(4.2, 4.5, 3, 1))
plot(search_r)
plot(cv_r$values[-1], cv_r$loo_error[-1], log = "x", type = "b", pch = 16, cex = 0.7,
     ylim = range(cv_r$loo_error, mean_curve) * c(0.9, 1.12), xlab = "ridge (log scale)",
     ylab = "pure leave-one-out prediction error (g^2 day)",
     main = "Prediction error at the chosen penalty weights")
abline(h = mean_curve, lty = 3, col = "grey40")
abline(h = cv_r$loo_error[1], lty = 4, col = "steelblue")
abline(v = max(search_r$ridge, min(cv_r$values[-1])), lty = 2, col = "firebrick")
legend("topleft", c("regression, chick left out", "the same without a ridge",
                    "mean curve of the other chicks", "ridge chosen (at the left edge when 0)"),
       lty = c(1, 4, 3, 2), pch = c(16, NA, NA, NA), col = c("black", "steelblue", "grey40", "firebrick"),
       bty = "n", cex = 0.8)
pal_r <- grDevices::hcl.colors(ncol(y), "Dark 3")
matplot(times, weight[, chosen], type = "n", xlab = "day", ylab = "weight (g)",
        main = "Days 12-21 predicted from days 0-10, chick left out")
abline(v = 11, col = "grey70")
matlines(early_t, x, lty = 1, col = grDevices::adjustcolor(pal_r, 0.5))
matpoints(late_t, y, pch = 16, cex = 0.8, col = pal_r)
matlines(late_t, loo, lty = 1, lwd = 2, col = pal_r)
legend("topleft", c("days 0-10: predictor", "days 12-21: observed", "predicted, chick left out",
                    "one colour per chick"),
       lty = c(1, NA, 1, NA), pch = c(NA, 16, NA, NA), lwd = c(1, NA, 2, NA), col = "grey30", bty = "n",
       cex = 0.8)
close_png(f)

say("== figures")
for (w in written) say("   %s", w)
