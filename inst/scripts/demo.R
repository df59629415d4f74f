# kalvorn on real data from R's `datasets` package:
#   1. the yearly curves of monthly mean temperatures at Nottingham (nottem),
#      smoothed with lambda chosen by leave-one-out cross-validation;
#   2. the growth curves of the chicks weighed at all twelve times
#      (ChickWeight), smoothed as positive curves with lambda chosen by the
#      positive-curve criterion;
#   3. a function-on-function regression: a chick's growth curve over days
#      12-21 on its growth curve over days 0-10, for the chicks on diet 3,
#      with the ridge chosen by leave-one-out cross-validation.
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

mark_choice <- function(x, y, label) {
  abline(v = x, col = "firebrick", lty = 2)
  points(x, y, pch = 21, bg = "firebrick", col = "white", cex = 1.8, lwd = 1.5)
  legend("top", legend = label, text.col = "firebrick", cex = 0.9, bg = "white",
         box.col = "white", inset = 0.02)
}

# A title that fits its figure region. R centres it over the plot region,
# which the margins push off the figure's centre, so the room is twice the
# distance from that centre to the nearer edge of the figure; a wider title
# is shrunk rather than cut.
main_title <- function(text, cex = 1) {
  fig <- par("fin")[1]
  centre <- mean(par("plt")[1:2]) * fig
  room <- 0.96 * 2 * min(centre, fig - centre)
  width <- graphics::strwidth(text, units = "inches", cex = cex, font = 2)
  if (width > room) cex <- cex * room / width
  title(main = text, cex.main = cex)
}

say <- function(...) cat(sprintf(...), "\n", sep = "")

# Runs expr and reports its warnings as notes in the summary.
noting <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    say("   note: %s", conditionMessage(w))
    invokeRestart("muffleWarning")
  })
}

# A criterion against its parameter on log axes, with few enough labelled
# ticks on the criterion's axis that no two labels touch.
plot_criterion <- function(values, cv, xlab, ylab, main, ylim = range(cv, na.rm = TRUE)) {
  plot(values, cv, log = "xy", type = "l", col = "grey40", lwd = 1.5, xlab = xlab, ylab = "",
       ylim = ylim, yaxt = "n")
  title(ylab = ylab, line = 4.2)
  main_title(main)
  ticks <- grDevices::axisTicks(log10(ylim), log = TRUE, nint = 4)
  axis(2, at = ticks, labels = format(ticks, big.mark = ",", scientific = FALSE, trim = TRUE),
       cex.axis = 0.8, las = 1)
  points(values, cv, pch = 16, cex = 0.6, col = "grey20")
}

# --------------------------------------------------------------------------
# 1. Nottingham temperatures: 20 yearly curves of 12 monthly means.
# --------------------------------------------------------------------------
temp <- matrix(as.numeric(datasets::nottem), nrow = 12)
years <- 1920:1939
colnames(temp) <- years
month <- seq(0.5, 11.5, by = 1)          # mid-month, on [0, 12]
basis_t <- bspline(seq(0, 12, by = 1.5))  # cubic B-splines, 11 functions
phi_t <- eval_basis(basis_t, month)
pen_t <- basis_penalty(basis_t, deriv = 2)

lambda_grid <- 10^seq(-4, 1, length.out = 31)
cv_t <- smooth_cv(temp, phi_t, pen_t, lambda_grid)
brent_t <- smooth_search(temp, phi_t, pen_t)  # the default: a grid, then Brent
golden_t <- smooth_search(temp, phi_t, pen_t, lower = 0, upper = 1,
                          search = search_control(method = "golden"))
fit_t <- brent_t$fit

say("== Nottingham monthly temperatures, %d yearly curves of %d months", ncol(temp), nrow(temp))
say("   basis: %d cubic B-splines, second-derivative penalty", basis_t$nbasis)
say("   grid, then Brent: lambda = %.5g (%.3g degrees of freedom), CV = %.6g, %s after %d Brent iterations",
    brent_t$lambda, brent_t$fit$df, brent_t$cv, if (brent_t$converged) "converged" else "NOT converged",
    brent_t$niter)
say("   golden section on [0, 1]: lambda = %.5g, CV = %.6g, %s after %d iterations",
    golden_t$lambda, golden_t$cv, if (golden_t$converged) "converged" else "NOT converged",
    golden_t$niter)
say("   residual standard deviation of the smooth: %.3g degrees F",
    sqrt(mean(fit_t$residuals^2)))

f <- open_png("nottem_smoothing.png")
par(mfrow = c(1, 2), mar = c(4.2, 5.6, 3, 1), cex.main = 1)
grid <- seq(0, 12, length.out = 241)
curves <- predict(fit_t, grid)
pal <- grDevices::hcl.colors(ncol(temp), "Dark 3")
matplot(month, temp, pch = 16, cex = 0.55, col = grDevices::adjustcolor(pal, 0.6),
        xlab = "month", ylab = "mean temperature (degrees F)", xaxt = "n")
main_title("Nottingham 1920-1939: one smooth per year")
axis(1, at = month, labels = month.abb, cex.axis = 0.8)
matlines(grid, curves, lty = 1, lwd = 1.2, col = pal)
lines(grid, rowMeans(curves), lwd = 3, col = "black")
legend("topleft", c("monthly means", "smoothed year", "mean of the smooths"),
       pch = c(16, NA, NA), lty = c(NA, 1, 1), lwd = c(NA, 1.2, 3),
       col = c("grey40", "grey40", "black"), bty = "n", cex = 0.8)
plot_criterion(cv_t$values, cv_t$cv, "lambda (log scale)",
               "leave-one-out CV (log scale)",
               "Cross-validation criterion of the linear smoother")
mark_choice(brent_t$lambda, brent_t$cv, sprintf("Brent: lambda = %.3g", brent_t$lambda))
close_png(f)

# --------------------------------------------------------------------------
# 2. ChickWeight: growth curves of the chicks weighed at all twelve times.
# --------------------------------------------------------------------------
cw <- datasets::ChickWeight
times <- sort(unique(cw$Time))
complete <- names(which(table(as.character(cw$Chick)) == length(times)))
weight <- sapply(complete, function(ch) {
  d <- cw[as.character(cw$Chick) == ch, ]
  d$weight[order(d$Time)]
})
diet <- vapply(complete, function(ch) as.integer(cw$Diet[as.character(cw$Chick) == ch][1]), 1L)
basis_c <- bspline(c(0, 4, 8, 12, 16, 21))
phi_c <- eval_basis(basis_c, times)
pen_c <- basis_penalty(basis_c, deriv = 2)

lambda_grid_c <- 10^seq(2, 6.5, length.out = 19)
say("== ChickWeight: %d chicks weighed at all %d times (days %s)", ncol(weight), length(times),
    paste(times, collapse = ","))
say("   positive-curve smoother exp(phi c), %d cubic B-splines, penalty on the log curve",
    basis_c$nbasis)
cv_c <- noting(positive_cv(weight, phi_c, pen_c, lambda_grid_c))
search_c <- positive_search(weight, phi_c, pen_c)
fit_c <- search_c$fit
say("   grid, then Brent: lambda = %.5g (%.3g degrees of freedom per curve), criterion = %.6g (mean squared leave-one-out error, g^2), %s",
    search_c$lambda, mean(search_c$fit$df), search_c$cv, if (search_c$converged) "converged" else "NOT converged")
say("   Newton fits at the chosen lambda: %d of %d converged",
    sum(fit_c$status == 0L), length(fit_c$status))

f <- open_png("chickweight_positive.png")
par(mfrow = c(1, 2), mar = c(4.2, 5.6, 3, 1), cex.main = 1)
grid_c <- seq(0, 21, length.out = 211)
curves_c <- predict(fit_c, grid_c)
diet_col <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a")
matplot(times, weight, pch = 16, cex = 0.5, col = grDevices::adjustcolor(diet_col[diet], 0.55),
        log = "y", xlab = "day", ylab = "weight (g, log scale)")
main_title("Chick growth curves, positive-curve smooths")
matlines(grid_c, curves_c, lty = 1, lwd = 1, col = diet_col[diet])
legend("topleft", sprintf("diet %d (%d chicks)", 1:4, tabulate(diet, 4)), col = diet_col,
       lwd = 2, bty = "n", cex = 0.8)
plot_criterion(cv_c$values, cv_c$cv, "lambda (log scale)",
               "mean squared error, g^2 (log scale)",
               "Criterion of the positive-curve smoother")
mark_choice(search_c$lambda, search_c$cv, sprintf("Brent: lambda = %.3g", search_c$lambda))
close_png(f)

# All 50 chicks, complete or not, each on the days it was weighed: one
# lambda for all of them, the curves that share their days smoothed together.
cw_all <- curves(cw, weight ~ Time | Chick)
search_all <- noting(positive_search(cw_all, basis_c, pen_c))
say("== ChickWeight as curves on their own days: %d chicks, %d to %d weighings",
    length(cw_all), min(lengths(cw_all$t)), max(lengths(cw_all$t)))
say("   one lambda for all: %.5g (%.5g for the %d complete ones), criterion = %.6g g^2 over %d chicks; %d Newton fits failed",
    search_all$lambda, search_c$lambda, ncol(weight), search_all$cv, search_all$curves,
    sum(search_all$fit$status != 0L))

# --------------------------------------------------------------------------
# 3. Function-on-function regression: late growth (days 12-21) on early
#    growth (days 0-10) of the chicks on diet 3. Both are centred at their
#    mean curves, so the model describes how a chick's deviation from the
#    typical late curve follows from its deviation over the early days. With
#    a 6 x 7 coefficient surface and 10 chicks the system needs the ridge.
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
ridge_grid <- 10^seq(-1, 3.5, length.out = 19)
cv_r <- freg_cv(design, ridge = ridge_grid)
search_r <- freg_search(design)
fit_r <- search_r$fit
loo <- sapply(seq_len(ncol(y)), function(i) {
  freg_loo(design, ridge = search_r$ridge, ileft = i)$yhat + y_mean
})
no_model <- sum(design$yy)

say("== Functional regression: late growth (days %s) on early growth (days %s), %d chicks on diet 3",
    paste(late_t, collapse = ","), paste(early_t, collapse = ","), ncol(y))
say("   %d unknowns: a constant intercept and a %d x %d coefficient surface",
    design$nunk, design$dims[1, 1], design$dims[1, 2])
say("   grid, then Brent: ridge = %.5g, CV = %.6g, %s", search_r$ridge, search_r$cv,
    if (search_r$converged) "converged" else "NOT converged")
say("   CV without ridge: %.6g; predicting every chick by the mean curve: %.6g",
    freg_cv(design, ridge = 0)$cv, no_model)
say("   leave-one-out prediction error, root mean square: %.3g g", sqrt(mean((loo - y)^2)))

# Every chick still weighed twice after day 12 (48 of the 50), on its own
# days, each curve integrated exactly through a smooth at one lambda.
late_all <- curves(subset(cw, Time >= 12), weight ~ Time | Chick)
late_all <- late_all[lengths(late_all$t) >= 2]
early_all <- curves(subset(cw, Time <= 10), weight ~ Time | Chick)[names(late_all)]
design_all <- noting(freg_design(late_all, early_all, intercept = bspline(c(12, 15, 18, 21)),
                                 response = bspline(c(12, 15, 18, 21)),
                                 predictor = bspline(c(0, 5, 10))))
select_all <- freg_select(design_all)
say("== Functional regression on curves on their own days: %d chicks (all diets)", length(late_all))
say("   penalty weights by leave-one-out: lam = (%.4g, %.4g), criterion %.6g, %.3g degrees of freedom",
    select_all$lam[1, 1], select_all$lam[1, 2], select_all$cv, select_all$fit$df)

f <- open_png("regression_surface.png", width = 1200, height = 1000)
surf <- predict(fit_r, t = seq(12, 21, length.out = 91), s = seq(0, 10, length.out = 101))
beta <- surf$surfaces[[1]]
# Symmetric colour limits from the 95% quantile of |beta|: the surface is
# least determined, and largest, along its edges, and limits from its maximum
# would leave the interior in one pale colour. Beyond the limits the colour
# saturates; the contour lines keep the values. The palette's light ends keep
# the dark contour labels readable on every colour.
lim <- signif(stats::quantile(abs(beta), 0.95), 2)
filled.contour(surf$t, surf$s, pmin(pmax(beta, -lim), lim), zlim = c(-lim, lim),
               levels = seq(-lim, lim, length.out = 21),
               color.palette = function(n) grDevices::hcl.colors(n, "Blue-Red 2"),
               plot.title = {
                 main_title("Estimated coefficient surface beta(t, s)")
                 title(xlab = "t: day of the late growth curve",
                       ylab = "s: day of the early growth curve")
               },
               plot.axes = {
                 axis(1); axis(2)
                 contour(surf$t, surf$s, beta, add = TRUE, nlevels = 12, col = "grey15",
                         labcex = 0.75)
               },
               key.title = title(main = sprintf("beta\n(|beta| > %s\nsaturated)", format(lim)),
                                 cex.main = 0.7, font.main = 1))
close_png(f)

f <- open_png("regression_fit.png")
par(mfrow = c(1, 2), mar = c(4.2, 5.6, 3, 1), cex.main = 1)
plot_criterion(cv_r$values, cv_r$cv, "ridge (log scale)",
               "leave-one-out CV (log scale)",
               "Cross-validation criterion of the regression")
abline(h = no_model, col = "grey50", lty = 3)
# Named in a legend of its own, in the corner the falling criterion leaves
# empty, so that no label sits on the curve or on the chosen ridge's line.
legend("bottomleft", "CV of the mean curve alone", lty = 3, col = "grey50", text.col = "grey30",
       bty = "n", cex = 0.8, inset = 0.02)
mark_choice(search_r$ridge, search_r$cv, sprintf("Brent: ridge = %.3g", search_r$ridge))
pal_r <- grDevices::hcl.colors(ncol(y), "Dark 3")
matplot(times, weight[, chosen], type = "n", xlab = "day", ylab = "weight (g)")
main_title("Days 12-21 predicted from days 0-10, chick left out")
abline(v = 11, col = "grey70")
matlines(early_t, x, lty = 1, col = grDevices::adjustcolor(pal_r, 0.5))
matpoints(late_t, y, pch = 16, cex = 0.8, col = pal_r)
matlines(late_t, loo, lty = 1, lwd = 2, col = pal_r)
legend("topleft", c("days 0-10: predictor", "days 12-21: observed", "predicted, chick left out"),
       lty = c(1, NA, 1), pch = c(NA, 16, NA), lwd = c(1, NA, 2), col = "grey30", bty = "n",
       cex = 0.7)
close_png(f)

say("== figures")
for (w in written) say("   %s", w)
