# The problems both tools/bench_parallel.R and tools/slurm-check.R time and
# compare across plans, sourced by them: 1000 curves at 365 points with 38
# cubic B-splines for the linear smoother, and a functional regression of 40
# observations with small bases. Defines t, phi, R, y for the smoother and d
# for the regression, all from fixed seeds.
set.seed(20261222)
m <- 365L
t <- (seq_len(m) - 0.5) / m
b <- bspline(seq(0, 1, length.out = 38))
phi <- eval_basis(b, t)
R <- basis_penalty(b, deriv = 2)
y <- sapply(seq_len(1000L), function(j) sin(2 * pi * (t + j / 1000)) + (j %% 7) * t) +
  matrix(rnorm(m * 1000L, sd = 0.3), m)

set.seed(3)
sx <- seq(0, 1, length.out = 30)
ty <- seq(0, 1, length.out = 24)
x <- sapply(1:40, function(i) rnorm(1) * sin(pi * sx) + rnorm(1) * cos(pi * sx) + rnorm(1))
yr <- 1 + ty %o% colMeans(x) + matrix(rnorm(24 * 40, sd = 0.5), 24)
d <- freg_design(yr, x, ty, sx, intercept = bspline(seq(0, 1, length.out = 5)),
                 response = bspline(seq(0, 1, length.out = 4), order = 3),
                 predictor = bspline(seq(0, 1, length.out = 4), order = 3))
