# REML and ML as criteria of the linear smoother, against mgcv on the same
# basis matrix and penalty. The package fits Phi'W Phi + m lambda R; mgcv's
# paraPen fits X'W X + sp R, so on one curve of m points sp = m lambda.
# Stacked curves with penalty blockdiag(m_c R) make mgcv's sp the package's
# lambda itself.

skip_if_not_installed("mgcv")

reml_basis <- function() {
  b <- bspline(seq(0, 1, by = 0.1))
  list(b = b, R = basis_penalty(b))
}

test_that("one curve: REML and ML choose mgcv's sp = m lambda, on a table of cases", {
  f <- reml_basis()
  m <- 50
  # near_zero: almost noiseless, the choice close to interpolation; trend:
  # a near-straight line, the choice close to the penalty's null space.
  cases <- list(
    sine = list(seed = 2, y = function(t) sin(2 * pi * t) + rnorm(m, sd = 0.3)),
    near_zero = list(seed = 3, y = function(t) sin(6 * pi * t) + rnorm(m, sd = 0.001)),
    trend = list(seed = 3, y = function(t) 1 + 2 * t + 0.5 * sin(pi * t) + rnorm(m, sd = 0.3)),
    weighted = list(seed = 5, y = function(t) sin(2 * pi * t) + rnorm(m, sd = 0.3),
                    w = function() runif(m, 0.5, 2)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    set.seed(cs$seed)
    t <- sort(runif(m))
    y <- cs$y(t)
    w <- if (!is.null(cs$w)) cs$w()
    X <- eval_basis(f$b, t)
    for (crit in c("reml", "ml")) {
      s <- smooth_search(y, X, f$R, criterion = crit, weights = w)
      g <- mgcv::gam(y ~ X - 1, paraPen = list(X = list(f$R)), method = toupper(crit),
                     weights = w)
      expect_equal(s$lambda * m, unname(g$sp), tolerance = 1e-3, label = paste(nm, crit))
      expect_true(s$converged)
      # The fit at the choice is the penalized fit there, as for any lambda.
      expect_equal(coef(s), coef(smooth_fit(y, X, f$R, lambda = s$lambda, weights = w)))
    }
  }
})

test_that("the criteria are mgcv's scores at every sp, from near 0 to near infinity", {
  f <- reml_basis()
  set.seed(3)
  m <- 50
  t <- sort(runif(m))
  y <- 1 + 2 * t + 0.4 * t^3 + rnorm(m, sd = 0.05)
  X <- eval_basis(f$b, t)
  sp <- 10^seq(-6, 8, by = 2)
  for (crit in c("reml", "ml")) {
    ours <- smooth_cv(y, X, f$R, sp / m, criterion = crit)
    expect_identical(ours$criterion, crit)
    theirs <- vapply(sp, function(v)
      mgcv::gam(y ~ X - 1, paraPen = list(X = list(f$R, sp = v)), method = toupper(crit))$gcv.ubre, 0)
    # -2 log-likelihood against mgcv's negative log-likelihood: equal up to
    # a constant that does not depend on lambda (for ML none at all; for
    # REML the fixed effects' determinant, which depends on how the null
    # space is written).
    diff <- ours$cv - 2 * theirs
    expect_equal(diff, rep(diff[1L], length(sp)), tolerance = 1e-9, label = crit)
    if (crit == "ml") expect_equal(diff[1L], 0, tolerance = 1e-8)
  }
})

test_that("pooled over curves on their own points: one lambda and one variance, as mgcv stacked", {
  f <- reml_basis()
  set.seed(7)
  ms <- c(12, 30, 45)
  pts <- lapply(ms, function(m) sort(runif(m)))
  ys <- lapply(seq_along(ms), function(c) sin(2 * pi * pts[[c]]) + c / 3 +
                 rnorm(ms[c], sd = 0.25))
  x <- curves(lapply(seq_along(ms), function(c) list(pts[[c]], ys[[c]])))
  X <- block_diagonal(lapply(pts, function(t) eval_basis(f$b, t)))
  P <- block_diagonal(lapply(ms, function(m) m * f$R))
  y <- unlist(ys)
  for (crit in c("reml", "ml")) {
    s <- smooth_search(x, f$b, f$R, criterion = crit)
    g <- mgcv::gam(y ~ X - 1, paraPen = list(X = list(P)), method = toupper(crit))
    expect_equal(s$lambda, unname(g$sp), tolerance = 1e-3, label = crit)
  }
})

test_that("per curve: each curve's own lambda and variance, as mgcv on each curve", {
  f <- reml_basis()
  set.seed(12)
  m <- 60
  t <- seq(0, 1, length.out = m)
  y <- cbind(sin(2 * pi * t), cos(6 * pi * t), 1 + t) + rnorm(3 * m, sd = 0.2)
  X <- eval_basis(f$b, t)
  for (crit in c("reml", "ml")) {
    s <- suppressWarnings(smooth_search(y, X, f$R, criterion = crit, pooled = FALSE))
    sp <- vapply(1:2, function(j)
      unname(mgcv::gam(y[, j] ~ X - 1, paraPen = list(X = list(f$R)), method = toupper(crit))$sp), 0)
    expect_equal(unname(s$lambda[1:2]) * m, sp, tolerance = 1e-3, label = crit)
      # The straight line (in these draws) prefers the penalty's null space:
    # a remark, not a warning, and its fit is the line.
    expect_match(s$remarks, "null space", all = FALSE)
    expect_lt(abs(s$df[[3L]] - 2), 0.01)
  }
})

test_that("a straight line: REML's variance at zero is a remark, the fit the null space", {
  f <- reml_basis()
  # A draw whose REML minimum is at lambda -> infinity (about half of such
  # draws have a finite one).
  set.seed(1)
  t <- sort(runif(40))
  y <- 1 + 2 * t + rnorm(40, sd = 0.3)
  s <- expect_silent(smooth_search(y, eval_basis(f$b, t), f$R, criterion = "reml"))
  expect_true(s$converged)
  expect_match(s$remarks, "reduces to the penalty's null space", all = FALSE)
  expect_lt(abs(s$df - 2), 0.01)
  expect_equal(drop(fitted(s)), unname(fitted(lm(y ~ t))), tolerance = 1e-3)
  expect_output(print(s), "null space")
})

test_that("REML and ML have no refit path, and are named in the error", {
  f <- reml_basis()
  t <- seq(0, 1, length.out = 20)
  X <- eval_basis(f$b, t)
  expect_error(smooth_search(sin(t), X, f$R, criterion = "reml", loo = "refit"),
               "criterion = \"reml\"")
  expect_error(smooth_cv(sin(t), X, f$R, 1e-3, criterion = "ml", loo = "refit"),
               "criterion = \"ml\"")
  expect_error(smooth_cv(sin(t), X, f$R, 1e-3, criterion = "REML"), "criterion")
})
