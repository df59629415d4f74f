# Shared fixtures and independent reference computations for the tests. The
# references are written from the mathematics with base R's linear algebra,
# not from the library's code path.

# The references' own products and solves run with one BLAS thread, as the
# package's calls do: a threaded BLAS would spend several cores on these
# small systems, beyond the two a CRAN check may use. Set through the
# package's control of the loaded BLAS (NA, no change, where it has none).
invisible(.Call(kalvorn:::C_blas_threads, 1L))

# The routines as registered with R (src/init.cpp registers every routine
# the header declares), with their argument counts.
registered <- function() {
  r <- getDLLRegisteredRoutines("kalvorn")$.C
  vapply(r, function(s) s$numParameters, 1L)
}

# Counts the calls into compiled code made while evaluating expr.
native_calls <- function(expr) {
  ns <- asNamespace("kalvorn")
  real <- get(".native", envir = ns)
  count <- 0L
  unlockBinding(".native", ns)
  assign(".native", function(...) {
    count <<- count + 1L
    real(...)
  }, envir = ns)
  on.exit({
    assign(".native", real, envir = ns)
    lockBinding(".native", ns)
  })
  value <- tryCatch(expr, error = function(e) e)
  list(count = count, value = value)
}

# Each case is list(call, pattern): evaluated where the test defines its
# data, the call must fail with an error matching pattern before any compiled
# routine is entered.
expect_refused <- function(cases, env = parent.frame()) {
  for (case in cases) {
    r <- native_calls(eval(case[[1]], env))
    info <- deparse(case[[1]])
    expect_s3_class(r$value, "error")
    expect_match(conditionMessage(r$value), case[[2]], info = info)
    expect_identical(r$count, 0L, info = info)
  }
}

# Noisy curves on [0, 1] and a cubic B-spline basis.
smooth_fixture <- function(m = 25, ncurves = 3, nbreaks = 8, seed = 1) {
  set.seed(seed)
  t <- sort(c(0, 1, runif(m - 2)))
  truth <- sapply(seq_len(ncurves), function(j) sin(2 * pi * j * t / 2) + j * t)
  y <- truth + matrix(rnorm(m * ncurves, sd = 0.15), m)
  b <- bspline(seq(0, 1, length.out = nbreaks))
  list(t = t, y = y, basis = b, phi = eval_basis(b, t), penalty = basis_penalty(b, 2))
}

ref_coef <- function(y, phi, penalty, lambda) {
  solve(crossprod(phi) + nrow(phi) * lambda * penalty, crossprod(phi, y))
}

ref_smooth_cv <- function(y, phi, penalty, lambda) {
  sum(vapply(seq_len(nrow(phi)), function(j) {
    c <- ref_coef(y[-j, , drop = FALSE], phi[-j, , drop = FALSE], penalty, lambda)
    sum((drop(phi[j, ] %*% c) - y[j, ])^2)
  }, 0))
}

# Positive curves: smooth positive truth with multiplicative noise.
positive_fixture <- function(m = 20, ncurves = 3, seed = 2) {
  set.seed(seed)
  t <- seq(0, 1, length.out = m)
  truth <- sapply(seq_len(ncurves), function(j) exp(0.5 + sin(pi * t * j / 2)))
  y <- truth * exp(matrix(rnorm(m * ncurves, sd = 0.08), m))
  b <- bspline(seq(0, 1, by = 0.2))
  R <- basis_penalty(b, 2)
  list(t = t, y = y, basis = b, phi = eval_basis(b, t), penalty = R, penfact = penalty_factors(R))
}

ref_pssr <- function(y, phi, coef, penalty, lambda) {
  drop(lambda * t(coef) %*% penalty %*% coef) + sum((y - exp(phi %*% coef))^2)
}

ref_grad <- function(y, phi, coef, penalty, lambda) {
  mu <- drop(exp(phi %*% coef))
  drop(2 * lambda * penalty %*% coef - 2 * t(phi) %*% ((y - mu) * mu))
}

ref_hess <- function(y, phi, coef, penalty, lambda) {
  mu <- drop(exp(phi %*% coef))
  2 * lambda * penalty + t(phi) %*% (2 * mu * (2 * mu - y) * phi)
}

# The starting coefficients: log of the curve's mean over the mean row sum.
ref_start <- function(y, phi) {
  y <- as.matrix(y)
  sbar <- sum(phi) / nrow(phi)
  matrix(rep(log(colMeans(y)) / sbar, each = ncol(phi)), ncol(phi))
}

# The grid step rule along direction d from c: the signed multiplier among
# +-1.2^-5, ..., +-1, ..., +-1.3^5 with the smallest objective, the shorter
# step and the positive sign winning ties. The library holds 1.2 and 1.3 as
# single-precision numbers and forms the powers in double precision.
single <- function(x) readBin(writeBin(x, raw(), size = 4), "double", size = 4, n = length(x))
step_grid <- c(rev(1 / single(1.2)^(1:5)), 1, single(1.3)^(1:5))

ref_grid_step <- function(f, c, d) {
  best <- NULL
  for (g in step_grid) {
    fp <- f(c + g * d)
    fm <- f(c - g * d)
    cand <- if (fp <= fm) c(g, fp) else c(-g, fm)
    if (is.null(best) || best[2] > cand[2]) best <- cand
  }
  best[1]
}

# A small function-on-function regression: two predictors sampled on one
# grid, the response built from them through smooth surfaces plus noise.
freg_fixture <- function(n = 9, q = 2, seed = 3, ...) {
  set.seed(seed)
  t <- seq(0, 1, length.out = 21)
  s <- seq(0, 1, length.out = 17)
  xs <- lapply(seq_len(q), function(k)
    sapply(seq_len(n), function(i) rnorm(1) * sin(pi * s * k) + rnorm(1) * cos(pi * s) + rnorm(1)))
  beta <- list(function(t, s) outer(t, s, function(a, b) 1 + a * b),
               function(t, s) outer(t, s, function(a, b) sin(pi * a) * (1 - b)))
  ws <- quad_weights(s)
  y <- sapply(seq_len(n), function(i) {
    v <- 0.5 + t^2
    for (k in seq_len(q)) v <- v + beta[[k]](t, s) %*% (ws * xs[[k]][, i])
    drop(v)
  }) + matrix(rnorm(length(t) * n, sd = 0.05), length(t))
  design <- freg_design(y, if (q == 1) xs[[1]] else xs, t, s,
                        intercept = bspline(seq(0, 1, by = 0.25)),
                        response = bspline(seq(0, 1, by = 0.5), order = 3),
                        predictor = list(bspline(seq(0, 1, by = 0.5), order = 3),
                                         bspline(c(0, 1), order = 3))[seq_len(q)], ...)
  list(t = t, s = s, y = y, x = xs, design = design)
}

# The regression's normal equations built from the arrays with kronecker().
ref_freg_system <- function(d, lamphi, lam, ridge, obs = seq_len(nrow(d$yphi))) {
  q <- nrow(d$dims)
  m <- ncol(d$yphi)
  K <- d$dims[, 1] * d$dims[, 2]
  off <- c(m, m + cumsum(K))
  N <- m + sum(K)
  n <- length(obs)
  A <- matrix(0, N, N)
  b <- numeric(N)
  A[1:m, 1:m] <- n * d$gphi + lamphi * d$rphi
  b[1:m] <- colSums(d$yphi[obs, , drop = FALSE])
  Z <- lapply(seq_len(q), function(k) matrix(d$xpsi[obs, seq_len(d$dims[k, 2]), k], n))
  Yt <- lapply(seq_len(q), function(k) matrix(d$ytheta[obs, seq_len(d$dims[k, 1]), k], n))
  pair <- function(k, l) 1 + (k - 1) * (q + 1) - k * (k - 1) / 2 + (l - k)
  for (k in seq_len(q)) {
    rk <- off[k] + seq_len(K[k])
    b[rk] <- as.vector(crossprod(Yt[[k]], Z[[k]]))
    gpt <- matrix(d$gphith[, seq_len(d$dims[k, 1]), k], m)
    A[rk, 1:m] <- kronecker(matrix(colSums(Z[[k]])), t(gpt))
    for (l in k:q) {
      rl <- off[l] + seq_len(K[l])
      G <- matrix(d$gthth[seq_len(d$dims[l, 1]), seq_len(d$dims[k, 1]), pair(k, l)], d$dims[l, 1])
      A[rl, rk] <- kronecker(crossprod(Z[[l]], Z[[k]]), G)
    }
    A[rk, rk] <- A[rk, rk] + lam[k, 1] * d$pen1[seq_len(K[k]), seq_len(K[k]), k] +
      lam[k, 2] * d$pen2[seq_len(K[k]), seq_len(K[k]), k]
  }
  A[upper.tri(A)] <- t(A)[upper.tri(A)]
  A <- A + ridge * diag(N)
  list(A = A, b = b)
}

# The same regression as weighted least squares on the sampled curves: one
# row per (observation, grid point), the unknowns c and vec(B_k).
ref_freg_rows <- function(fx, obs = seq_len(ncol(fx$y))) {
  d <- fx$design
  phi <- eval_basis(d$intercept, fx$t)
  X <- NULL
  for (i in seq_len(ncol(fx$y))[obs]) {
    row <- phi
    for (k in seq_along(d$response)) {
      theta <- eval_basis(d$response[[k]], fx$t)
      z <- crossprod(eval_basis(d$predictor[[k]], fx$s), d$ws * fx$x[[k]][, i])
      row <- cbind(row, kronecker(t(z), theta))
    }
    X <- rbind(X, row)
  }
  X
}

ref_freg_ls <- function(fx, lamphi, lam, ridge, obs = seq_len(ncol(fx$y))) {
  d <- fx$design
  obs <- seq_len(ncol(fx$y))[obs]
  X <- ref_freg_rows(fx, obs)
  w <- rep(d$wt, length(obs))
  yv <- as.vector(fx$y[, obs])
  N <- ncol(X)
  m <- ncol(d$yphi)
  P <- matrix(0, N, N)
  P[1:m, 1:m] <- lamphi * d$rphi
  off <- m
  for (k in seq_along(d$response)) {
    K <- d$dims[k, 1] * d$dims[k, 2]
    idx <- off + seq_len(K)
    P[idx, idx] <- lam[k, 1] * d$pen1[1:K, 1:K, k] + lam[k, 2] * d$pen2[1:K, 1:K, k]
    off <- off + K
  }
  list(coef = drop(solve(crossprod(X, w * X) + P + ridge * diag(N), crossprod(X, w * yv))),
       X = X, w = w)
}

# Collects every warning message of expr; returns the value and the messages.
warnings_of <- function(expr) {
  msgs <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# The x and y of every call of a graphics function (plot, points, matplot,
# matlines, ...) made while expr is drawn on a null device: what a plot
# method drew. The function is traced where it lives (plot in base, the
# others in graphics); y is its second argument, named or not.
drawn <- function(expr, fun) {
  calls <- list()
  record <- function(x, y) calls[[length(calls) + 1L]] <<- list(x = x, y = y)
  where <- environment(get(fun, envir = asNamespace("graphics")))
  # A call without y (plot(fit) itself, before it dispatches) draws nothing.
  tracer <- if ("y" %in% names(formals(get(fun, envir = where))))
    bquote(if (!missing(y)) .(record)(x, y)) else bquote(.(record)(x, ..1))
  while_traced(fun, tracer, expr)
  calls
}

# Draws expr on a null device while graphics function `fun` is traced, where
# it lives, by the call `tracer` (which records what it sees).
while_traced <- function(fun, tracer, expr) {
  where <- environment(get(fun, envir = asNamespace("graphics")))
  suppressMessages(trace(fun, tracer = tracer, where = where, print = FALSE))
  on.exit(suppressMessages(untrace(fun, where = where)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(expr)
  invisible(NULL)
}

# The default basis of the formula front end built by hand, as its help
# page describes it: cubic B-splines, min(10, distinct times) of them, the
# breakpoints spread evenly through the sorted distinct times.
hand_default_basis <- function(times) {
  u <- sort(unique(times))
  k <- min(10L, length(u))
  breaks <- approx(seq_along(u), u, xout = seq(1, length(u), length.out = k - 2L))$y
  breaks[c(1L, k - 2L)] <- range(u)
  bspline(breaks)
}

# A block-diagonal matrix of a list of matrices (the stacked designs the
# REML and population references are written out on).
block_diagonal <- function(blocks) {
  r <- vapply(blocks, nrow, 1L)
  cc <- vapply(blocks, ncol, 1L)
  out <- matrix(0, sum(r), sum(cc))
  for (i in seq_along(blocks))
    out[sum(r[seq_len(i - 1L)]) + seq_len(r[i]), sum(cc[seq_len(i - 1L)]) + seq_len(cc[i])] <- blocks[[i]]
  out
}
