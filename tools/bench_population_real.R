# The population model on real longitudinal data, run by hand:
#   R_LIBS=<library with kalvorn> Rscript tools/bench_population_real.R
# Each subject's last observation is predicted from the earlier ones
# (every subject's, together), by smooth_population() (cubic B-splines with
# breaks at the training times, at most 12 of them at their quantiles,
# and one more at the last time to be predicted; the mean's
# second-derivative and the deviations' first-derivative penalty, REML;
# predict(), which continues each function beyond the data as its
# penalty's natural spline does) and by mgcv
# gam(y ~ s(t, k = 6) + s(t, id, bs = "fs", m = 1, k = 5), method = "REML")
# (k at most the distinct training times, and one less);
# the RMSE of those predictions is printed per data set.
suppressMessages({
  library(kalvorn)
  library(mgcv)
})
sets <- list(
  CO2 = list(data = datasets::CO2, y = "uptake", t = "conc", id = "Plant"),
  Loblolly = list(data = datasets::Loblolly, y = "height", t = "age", id = "Seed"),
  BodyWeight = list(data = nlme::BodyWeight, y = "weight", t = "Time", id = "Rat"),
  Oxboys = list(data = nlme::Oxboys, y = "height", t = "age", id = "Subject"))
out <- list()
for (nm in names(sets)) {
  s <- sets[[nm]]
  d <- data.frame(y = s$data[[s$y]], t = as.double(s$data[[s$t]]),
                  id = factor(as.character(s$data[[s$id]])))
  d <- d[order(d$id, d$t), ]
  last <- !duplicated(d$id, fromLast = TRUE)
  train <- d[!last, ]
  test <- d[last, ]
  lo <- min(d$t)
  hi <- max(d$t)
  u <- sort(unique(train$t))
  if (length(u) > 12L) u <- unique(stats::quantile(train$t, seq(0, 1, length.out = 12L), names = FALSE))
  b <- bspline(unique(c(lo, u, hi)))
  x <- curves(train, y ~ t | id)
  fit <- smooth_population(x, b, list(mean = basis_penalty(b), curve = basis_penalty(b, deriv = 1)))
  p <- predict(fit, test$t)
  pk <- p[cbind(seq_len(nrow(test)), match(as.character(test$id), names(x)))]
  u <- length(unique(train$t))
  g <- eval(bquote(gam(y ~ s(t, k = .(min(6L, u))) + s(t, id, bs = "fs", m = 1, k = .(min(5L, u - 1L))),
                       data = train, method = "REML")))
  pm <- predict(g, test)
  out[[nm]] <- data.frame(data = nm, subjects = nlevels(d$id),
                          kalvorn = sqrt(mean((pk - test$y)^2)),
                          mgcv = sqrt(mean((pm - test$y)^2)))
}
print(do.call(rbind, out), digits = 4, row.names = FALSE)
