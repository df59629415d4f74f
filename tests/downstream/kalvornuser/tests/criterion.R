# The criterion computed through the linked routine is kalvorn's own.
library(kalvornuser)
b <- kalvorn::bspline(seq(0, 12, by = 2))
phi <- kalvorn::eval_basis(b, seq(0.5, 11.5))
R <- kalvorn::basis_penalty(b)
y <- matrix(datasets::nottem, 12)
lambda <- 10^seq(-4, 0)
got <- loo_criterion(y, phi, R, lambda)
want <- kalvorn::smooth_cv(y, phi, R, lambda)$cv
stopifnot(length(got) == length(lambda), all(is.finite(got)),
          isTRUE(all.equal(got, want, tolerance = 1e-12)))
