# The simulated truth the regression benchmarks share: the intercept
# alpha(t) = sin 2 pi t + 0.5 t, the surface beta(t, s) = 3 exp(-10 (t - s)^2)
# - 1.5 s t, and predictor curves x(s) = a_0 + sum_j a_j cos(j pi s),
# j = 1..7, with a_j ~ N(0, (1.5 / j)^2) (a_0 ~ N(0, 1)). The true mean
# response integrates beta x on a fine grid by the trapezoidal rule.
# Sourced by tools/bench_freg_irregular.R and tools/bench_freg_reml.R.
alpha <- function(t) sin(2 * pi * t) + 0.5 * t
beta <- function(t, s) 3 * exp(-10 * (t - s)^2) - 1.5 * s * t
fine <- seq(0, 1, length.out = 401)
wfine <- kalvorn::quad_weights(fine)
# n predictor curves' coefficients, one row each.
xcoef <- function(n) cbind(rnorm(n), sapply(1:7, function(j) rnorm(n, sd = 1.5 / j)))
xval <- function(a, s) drop(cbind(1, sapply(1:7, function(j) cos(j * pi * s))) %*% a)
# The true mean response of predictor curve a at points tp.
ymean <- function(a, tp) alpha(tp) + drop(outer(tp, fine, beta) %*% (wfine * xval(a, fine)))
