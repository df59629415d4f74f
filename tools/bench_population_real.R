# The population model on real longitudinal data, run by hand:
#   R_LIBS=<library with kalvorn> Rscript tools/bench_population_real.R
# Each subject's last observation is predicted from the earlier ones
# (every subject's, together), by smooth_population() (cubic B-splines with
# breaks at the data's quantiles, the mean's second-derivative and the
# deviations' first-derivative penalty, REML) and by mgcv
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
  b <- bspline(unique(c(lo, stats::quantile(d$t, c(0.25, 0.5, 0.75), names = FALSE), hi)))
  x <- curves(train, y ~ t | id)
  fit <- smooth_population(x, b, list(mean = basis_penalty(b), curve = basis_penalty(b, deriv = 1)))
  X <- eval_basis(b, test$t)
  cf <- coef(fit)[, match(as.character(test$id), names(x)), drop = FALSE]
  pk <- colSums(t(X) * cf)
  u <- length(unique(train$t))
  g <- eval(bquote(gam(y ~ s(t, k = .(min(6L, u))) + s(t, id, bs = "fs", m = 1, k = .(min(5L, u - 1L))),
                       data = train, method = "REML")))
  pm <- predict(g, test)
  out[[nm]] <- data.frame(data = nm, subjects = nlevels(d$id),
                          kalvorn = sqrt(mean((pk - test$y)^2)),
                          mgcv = sqrt(mean((pm - test$y)^2)))
}
print(do.call(rbind, out), digits = 3, row.names = FALSE)
