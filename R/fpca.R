# Functional principal components of curves, dense or sparse: the mean by
# the pooled linear smoother, the covariance surface by a tensor-product
# penalized fit of the within-curve products, the eigenfunctions of its
# discretised operator, and each curve's scores with their covariance
# (by quadrature on a complete common grid, by conditional expectation
# otherwise), a bootstrap over curves for the reconstructions' bands, with
# the fit class and its methods.
#
# The covariance smoother. With the centred values r_ij = y_ij - mu(t_ij),
# every ordered pair (j, l) of points of one curve gives a product
# r_ij r_il, whose expectation is C(t_ij, t_il) off the diagonal and
# C(t_ij, t_ij) + sigma2 on it (j = l: the square carries the noise). The
# surface is C(s, t) = b(s)' Theta b(t) on the basis of the mean, and
# vec(Theta) with sigma2 (the coefficient of the diagonal's indicator, so
# that the diagonal informs the noise and nothing else) minimise the squares
# of the products' residuals plus lambda vec(Theta)' (I x R + R x I)
# vec(Theta). The pair design rows are b(t_il) x b(t_ij), so, with
# G_i = Phi_i'Phi_i and u_i = Phi_i' r_i,
#   sum_pairs x x'   = sum_i G_i (x) G_i,   sum_pairs x r r = sum_i u_i (x) u_i,
# the diagonal's column is sum_ij vec(b b') against sum_ij r_ij^2, and the
# products' total sum of squares is sum_i (sum_j r_ij^2)^2: every term a
# cross-product over the curves or the points, so the cost grows with the
# number of points, never with the number of pairs. lambda minimises a
# cross-validation that leaves out whole curves, ten folds of them: the
# sums split by fold, each fold's fit is from the total minus the fold, and
# its error on the fold's products comes from the fold's sums too. Leaving
# out curves rather than products matters: the products of one curve share
# its scores and are far from independent, and a criterion that counts them
# as independent (GCV over the products) chooses a surface that follows
# them. Estimating the noise from the diagonal's excess over a surface
# fitted off it instead proved fragile: the surface's extrapolation onto
# the diagonal carries errors as large as a small noise variance.

# ---- Observations ---------------------------------------------------------------

# The observed values of the family data as long vectors: each value's
# curve `id`, its time `t` (a row number for a matrix), its basis row
# `phi`, and whether the data are a complete matrix (`dense`: one common
# grid, every value present and no weights).
.fpca_obs <- function(d) {
  if (is.null(d$x)) {
    m <- nrow(d$ymat)
    t <- rep(seq_len(m), d$n)
    id <- rep(seq_len(d$n), each = m)
    y <- as.vector(d$ymat)
    w <- rep(1, length(y))
  } else {
    t <- unlist(d$x$t, use.names = FALSE)
    id <- rep(seq_len(d$n), lengths(d$x$t))
    y <- unlist(d$x$y, use.names = FALSE)
    w <- if (is.null(d$weights)) rep(1, length(y)) else unlist(d$weights, use.names = FALSE)
  }
  keep <- w > 0
  list(t = t[keep], id = id[keep], y = y[keep], w = w[keep], n = d$n,
       phi = d$rows(t[keep]), dense = is.null(d$x))
}

# The pooled data of the mean: one curve at the distinct observed times, the
# weighted mean of the values there with their total weight. Its weighted
# least-squares fit is the least-squares fit of every value pooled (the
# squares of the values about their mean at a time do not depend on the
# curve), so the pooled smoother's search and fit apply unchanged.
.fpca_mean_data <- function(d, obs, phi, penalty, call) {
  ut <- sort(unique(obs$t))
  at <- match(obs$t, ut)
  wsum <- as.vector(rowsum(obs$w, at, reorder = TRUE))
  ybar <- as.vector(rowsum(obs$w * obs$y, at, reorder = TRUE)) / wsum
  if (d$matrix_in) {
    ym <- matrix(NA_real_, nrow(d$phi), 1L)
    wm <- matrix(0, nrow(d$phi), 1L)
    ym[ut, 1L] <- ybar
    wm[ut, 1L] <- wsum
    .smooth_data(ym, d$phi, penalty, wm, call)
  } else {
    x <- .curves_object(list(ut), list(ybar), "mean", .default_labels, grid = ut)
    .smooth_data(x, phi, penalty, list(wsum), call)
  }
}

# The column sums of x over the rows of each curve (curve numbers id in
# 1..n): an n-row matrix, zero for a curve without rows.
.by_curve <- function(x, id, n) {
  x <- as.matrix(x)
  out <- matrix(0, n, ncol(x))
  if (!length(id)) return(out)
  s <- rowsum(x, id, reorder = TRUE)
  out[as.integer(rownames(s)), ] <- s
  out
}

# The row-wise Kronecker product of a matrix with itself: row j holds
# vec(a_j a_j'), element (p, q) at p + (q - 1) k.
.row_kron <- function(a) {
  k <- ncol(a)
  a[, rep(seq_len(k), times = k), drop = FALSE] * a[, rep(seq_len(k), each = k), drop = FALSE]
}

# ---- The covariance surface ---------------------------------------------------

# The normal equations of the products (see the head of the file), their
# count and total sum of squares, of all curves and of each fold of curves:
# the curves with two points or more are dealt in turn to `folds` folds (a
# curve with one point has no pair, and is in none). The unknowns are
# vec(Theta) and, last, the noise variance, the coefficient of the
# diagonal's indicator. G, when given, holds each curve's Phi_i'Phi_i by
# columns (.fpca_sums()); the diagonal's column is the sum of its rows.
.fpca_pairs <- function(obs, r, k, folds = 10L, G = NULL) {
  m <- tabulate(obs$id, obs$n)
  paired <- which(m >= 2L)
  nf <- min(folds, length(paired))
  fold <- integer(obs$n)
  fold[paired] <- (seq_along(paired) - 1L) %% nf + 1L
  use <- fold[obs$id] > 0L
  of <- fold[obs$id][use]
  id <- obs$id[use]
  phi <- obs$phi[use, , drop = FALSE]
  r <- r[use]
  Gv <- if (is.null(G)) .by_curve(.row_kron(phi), id, obs$n) else G
  U <- .by_curve(phi * r, id, obs$n)
  s2 <- as.vector(.by_curve(r^2, id, obs$n))
  stats <- lapply(seq_len(nf), function(f) {
    cf <- which(fold == f)
    A <- array(crossprod(Gv[cf, , drop = FALSE]), c(k, k, k, k))
    gram <- matrix(aperm(A, c(1L, 3L, 2L, 4L)), k * k, k * k)
    gram <- (gram + t(gram)) / 2
    diag_rows <- colSums(Gv[cf, , drop = FALSE])
    list(gram = rbind(cbind(gram, diag_rows), c(diag_rows, sum(of == f))),
         rhs = c(as.vector(crossprod(U[cf, , drop = FALSE])), sum(s2[cf])),
         tss = sum(s2[cf]^2), nprod = sum(m[cf]^2))
  })
  total <- Reduce(function(a, b) Map(`+`, a, b), stats)
  list(gram = total$gram, rhs = total$rhs, tss = total$tss, nprod = total$nprod,
       npairs = sum(m[paired] * (m[paired] - 1)), folds = stats)
}

# The tensor-product coefficients at lambda from normal equations, NULL when
# the system is not positive definite.
.fpca_solve <- function(gram, rhs, P, lambda) {
  ch <- tryCatch(chol(gram + lambda * P), error = function(e) NULL)
  if (is.null(ch)) return(NULL)
  backsolve(ch, forwardsolve(t(ch), rhs))
}

# The products' residual sum of squares of coefficients theta on a fold,
# from its sums alone: tss - 2 theta'rhs + theta'gram theta.
.fpca_rss <- function(s, theta) s$tss - 2 * sum(theta * s$rhs) + sum(theta * (s$gram %*% theta))

# The cross-validation criterion of the surface at lambda, the curves left
# out a fold at a time (every fold fitted from the other folds' sums): the
# mean squared error of the left-out curves' products.
.fpca_surface_cv <- function(p, P, lambda) {
  if (length(p$folds) < 2L) return(0)
  err <- 0
  for (s in p$folds) {
    theta <- .fpca_solve(p$gram - s$gram, p$rhs - s$rhs, P, lambda)
    if (is.null(theta)) return(Inf)
    err <- err + .fpca_rss(s, theta)
  }
  err / p$nprod
}

# The smoothing parameter by the criterion over a log grid of lambda around
# the scale trace(gram) / trace(P), refined by golden section and parabolic
# steps between the best grid point's neighbours; then the fit of every
# curve at it, the surface made symmetric, with the noise variance.
.fpca_surface <- function(p, penalty) {
  k <- nrow(penalty)
  P <- .fpca_surface_penalty(penalty)
  unit <- sum(diag(p$gram)) / sum(diag(P))
  if (!(unit > 0)) unit <- 1
  grid <- unit * 10^seq(-8, 4, by = 0.5)
  cv <- vapply(grid, function(l) .fpca_surface_cv(p, P, l), 0)
  best <- which.min(cv)
  lo <- log(grid[max(best - 1L, 1L)])
  hi <- log(grid[min(best + 1L, length(grid))])
  o <- stats::optimize(function(ll) .fpca_surface_cv(p, P, exp(ll)), c(lo, hi), tol = 1e-2)
  lambda <- if (o$objective <= cv[best]) exp(o$minimum) else grid[best]
  ch <- chol(p$gram + lambda * P)
  sol <- backsolve(ch, forwardsolve(t(ch), p$rhs))
  theta <- matrix(sol[seq_len(k * k)], k, k)
  edf <- sum(diag(backsolve(ch, forwardsolve(t(ch), p$gram))))
  list(theta = (theta + t(theta)) / 2, sigma2 = sol[k * k + 1L], lambda = lambda, edf = edf,
       cv = min(o$objective, cv[best]))
}

# The surface's penalty: the roughness penalty in each direction,
# I (x) R + R (x) I, and none on the noise variance.
.fpca_surface_penalty <- function(penalty) {
  k <- nrow(penalty)
  I <- diag(k)
  P <- kronecker(I, penalty) + kronecker(penalty, I)
  rbind(cbind(P, 0), 0)
}

# ---- Eigenfunctions --------------------------------------------------------------

# The grid of the discretised covariance operator and its quadrature
# weights: the sampling points of a matrix (row numbers when the basis
# matrix carries none), trapezoid weights; for curves, 201 equally spaced
# points over the basis's range with Simpson's weights.
.fpca_grid <- function(d) {
  if (d$matrix_in) {
    x <- if (!is.null(d$points)) d$points else as.double(seq_len(nrow(d$phi)))
    h <- diff(x)
    return(list(x = x, w = (c(h, 0) + c(0, h)) / 2, rows = d$phi))
  }
  x <- seq(d$basis$range[1L], d$basis$range[2L], length.out = 201L)
  w <- rep(c(2, 4), length.out = 201L)
  w[c(1L, 201L)] <- 1
  list(x = x, w = w * (x[2L] - x[1L]) / 3, rows = .basis_values(d$basis, x, 0L))
}

# The eigenpairs of the operator with kernel C(s, t) = b(s)' Theta b(t) on the
# grid: the symmetric matrix W^1/2 C W^1/2 has the eigenvectors W^1/2 phi,
# phi normalised so that sum_g w_g phi_g^2 = 1 (the L2 norm by the same
# quadrature). The negative eigenvalues (the smoothed products are not
# exactly non-negative definite) are dropped: this is the projection onto
# the non-negative definite surfaces. Sign rule: each eigenfunction has a
# positive integral; one whose integral is below 1e-6 of the integral of
# its absolute value has a positive value where it is largest in absolute
# value. Each eigenfunction's basis coefficients come from the operator
# itself, phi(s) = int C(s, t) phi(t) dt / lambda = b(s)' Theta B' W phi /
# lambda, which reproduces phi on the grid and extends it between.
.fpca_eigen <- function(theta, grid) {
  B <- grid$rows
  sw <- sqrt(grid$w)
  Cg <- B %*% theta %*% t(B)
  e <- eigen(sw * Cg * rep(sw, each = length(sw)), symmetric = TRUE)
  top <- max(e$values, 0)
  pos <- which(e$values > 1e-10 * top)
  if (!length(pos)) return(list(values = numeric(0), fun = B[, 0L], coef = matrix(0, ncol(B), 0L)))
  vals <- e$values[pos]
  fun <- e$vectors[, pos, drop = FALSE] / sw
  for (j in seq_along(pos)) {
    f <- fun[, j]
    s <- sum(grid$w * f)
    flip <- if (abs(s) > 1e-6 * sum(grid$w * abs(f))) s < 0 else f[which.max(abs(f))] < 0
    if (flip) fun[, j] <- -f
  }
  coef <- theta %*% crossprod(B, grid$w * fun) %*% diag(1 / vals, length(vals))
  list(values = vals, fun = fun, coef = coef)
}

# ---- The noise -----------------------------------------------------------------

# The noise variance by maximum likelihood given the components: the curves'
# centred values r_i ~ N(0, E_i Lambda E_i' + sigma2 I), E_i the first npc
# eigenfunctions at the curve's points, maximised over log sigma2 alone
# (golden section and parabolic steps between 1e-8 and 1 times the mean
# square of r). By Woodbury's identity and the matrix determinant lemma,
# with M_i = Lambda^-1 + E_i'E_i / sigma2,
#   -2 log L_i = m_i log sigma2 + log|Lambda| + log|M_i|
#                + (r_i'r_i - r_i'E_i M_i^-1 E_i'r_i / sigma2) / sigma2,
# a system of npc unknowns per curve. The surface's own estimate (its
# diagonal's excess) is far less precise: the squares of the values have a
# variance of twice the squared variance, and a small noise variance is lost
# in it.
.fpca_noise <- function(obs, r, e, npc) {
  E <- obs$phi %*% e$coef[, seq_len(npc), drop = FALSE]
  .fpca_noise_ml(.by_curve(.row_kron(E), obs$id, obs$n), .by_curve(E * r, obs$id, obs$n),
                 as.vector(.by_curve(r^2, obs$id, obs$n)), tabulate(obs$id, obs$n),
                 e$values[seq_len(npc)], rep(1, obs$n))
}

# The likelihood's maximiser from each curve's E_i'E_i (the rows of EE, by
# columns), E_i'r_i (rows of Er), r_i'r_i (rr) and point count m, the
# eigenvalues lam, each curve counted cw times (1 for the data, its number
# of draws in a resample of the curves), searched over log sigma2 in
# `within` (by default the whole range above).
.fpca_noise_ml <- function(EE, Er, rr, m, lam, cw, within = NULL) {
  npc <- length(lam)
  seen <- m > 0 & cw > 0
  EE <- EE[seen, , drop = FALSE]
  Er <- Er[seen, , drop = FALSE]
  cw <- cw[seen]
  ld <- sum(log(lam))
  prior <- as.vector(diag(1 / lam, npc))
  nll <- function(ls2) {
    s2 <- exp(ls2)
    ch <- .batched_cholesky(sweep(EE / s2, 2L, prior, `+`), Er, npc)
    sum(cw * m[seen]) * ls2 + sum(cw * rr[seen]) / s2 + sum(cw) * ld + sum(cw * ch$logdet) -
      sum(cw * ch$quad) / s2^2
  }
  top <- sum(cw * rr[seen]) / sum(cw * m[seen])
  if (is.null(within)) within <- log(top) + c(log(1e-8), 0)
  o <- stats::optimize(nll, within, tol = 1e-4)
  exp(o$minimum)
}

# The Cholesky factors L_i of many small symmetric positive definite
# systems at once, A_i = L_i L_i', one per row of A (its K x K matrix by
# columns), each step a vector operation over the systems: log|A_i| and
# |L_i^-1 b_i|^2 (= b_i' A_i^-1 b_i) for the rows of b.
.batched_cholesky <- function(A, b, K) {
  at <- function(i, j) i + (j - 1L) * K
  L <- matrix(0, nrow(A), K * K)
  v <- matrix(0, nrow(A), K)
  for (j in seq_len(K)) {
    s <- A[, at(j, j)]
    w <- b[, j]
    for (p in seq_len(j - 1L)) {
      s <- s - L[, at(j, p)]^2
      w <- w - L[, at(j, p)] * v[, p]
    }
    L[, at(j, j)] <- sqrt(s)
    v[, j] <- w / L[, at(j, j)]
    for (i in seq_len(K - j) + j) {
      s <- A[, at(i, j)]
      for (p in seq_len(j - 1L)) s <- s - L[, at(i, p)] * L[, at(j, p)]
      L[, at(i, j)] <- s / L[, at(j, j)]
    }
  }
  list(logdet = 2 * rowSums(log(L[, at(seq_len(K), seq_len(K)), drop = FALSE])),
       quad = rowSums(v^2), L = L)
}

# The inverses of many small symmetric positive definite systems at once
# (rows of A as in .batched_cholesky()), each a row of the result, by
# columns: A^-1 = L^-T L^-1, L^-1 lower triangular by forward substitution,
# (L^-1)_ij = -sum_{j <= p < i} L_ip (L^-1)_pj / L_ii.
.batched_inverse <- function(A, K) {
  at <- function(i, j) i + (j - 1L) * K
  L <- .batched_cholesky(A, matrix(0, nrow(A), K), K)$L
  Li <- matrix(0, nrow(A), K * K)
  for (j in seq_len(K)) {
    Li[, at(j, j)] <- 1 / L[, at(j, j)]
    for (i in seq_len(K - j) + j) {
      s <- 0
      for (p in j:(i - 1L)) s <- s + L[, at(i, p)] * Li[, at(p, j)]
      Li[, at(i, j)] <- -s / L[, at(i, i)]
    }
  }
  H <- matrix(0, nrow(A), K * K)
  for (p in seq_len(K)) for (q in seq_len(p)) {
    s <- 0
    for (r in p:K) s <- s + Li[, at(r, p)] * Li[, at(r, q)]
    H[, at(p, q)] <- H[, at(q, p)] <- s
  }
  H
}

# ---- Scores ----------------------------------------------------------------------

# Each curve's scores on the first npc components and the covariance of
# their errors. On a complete common grid, by quadrature of the centred
# values against each eigenfunction: xi = Phi_g' W r, whose error from the
# noise has covariance sigma2 Phi_g' W^2 Phi_g. Otherwise, by the best
# linear prediction of the scores from the curve's own values (the
# conditional expectation for Gaussian curves and noise):
#   xi_i = H_i E_i' r_i / sigma2,  H_i = (Lambda^-1 + E_i'E_i / sigma2)^-1,
# E_i the eigenfunctions at the curve's points, H_i the covariance of
# xi_i - its prediction (by Woodbury's identity, Lambda - Lambda E_i'
# Sigma_i^-1 E_i Lambda with Sigma_i = E_i Lambda E_i' + sigma2 I). A curve
# without points has the scores 0 and the covariance Lambda.
.fpca_score <- function(fit, obs, npc) {
  r <- obs$y - as.vector(obs$phi %*% fit$mean_coef)
  lam <- fit$values[seq_len(npc)]
  if (obs$dense) {
    m <- length(fit$grid$x)
    R <- matrix(r, m, obs$n)
    F <- fit$grid$fun[, seq_len(npc), drop = FALSE]
    scores <- crossprod(R, fit$grid$w * F)
    V <- fit$sigma2 * crossprod(fit$grid$w * F)
    cov <- array(V, c(npc, npc, obs$n))
    return(list(scores = scores, cov = cov))
  }
  E <- obs$phi %*% fit$efun_coef[, seq_len(npc), drop = FALSE]
  EE <- .by_curve(.row_kron(E), obs$id, obs$n)
  Er <- .by_curve(E * r, obs$id, obs$n)
  H <- .batched_inverse(sweep(EE / fit$sigma2, 2L, as.vector(diag(1 / lam, npc)), `+`), npc)
  scores <- vapply(seq_len(npc), function(p)
    rowSums(H[, (p - 1L) * npc + seq_len(npc), drop = FALSE] * Er) / fit$sigma2, numeric(obs$n))
  scores <- matrix(scores, obs$n, npc)
  cov <- array(t(H), c(npc, npc, obs$n))
  list(scores = scores, cov = cov)
}

# ---- The bootstrap over curves ------------------------------------------------------

# The scores' covariance H_i is conditional on the fitted mean, surface and
# noise; a reconstruction's error also has their estimation error, which on
# sparse curves is of the same order (a few points per curve leave the
# trailing eigenfunctions and eigenvalues uncertain). The curves are the
# independent units, so resampling whole curves with replacement and
# refitting the whole model on each resample, at the smoothing parameters
# chosen on the data, draws the estimation error; by the law of total
# variance a reconstruction's variance is then
#   Var x_i(t) = mean_b e_b(t)' H_ib e_b(t) + var_b x_ib(t),
# the conditional variance under each resample's model averaged over the
# resamples, plus the variance between resamples of the reconstruction from
# curve i's own values under each model (Goldsmith, Greven and Crainiceanu,
# 2013). The mean's error is among what the resamples redraw, so its
# posterior covariance is not added again. The smoothing parameters stay
# those of the data (their choice is a second-order effect, and searching
# them again would multiply the cost by the searches'); so does the number
# of components (a reconstruction does not depend on the eigenfunctions'
# signs, so no alignment is needed).
#
# Every refit is a weighted sum over curves of per-curve sums, a curve's
# weight its number of draws c_i: with G_i = Phi_i'Phi_i, a_i = Phi_i'y_i
# and the resample's mean mu, the centred sums are u_i = a_i - G_i mu and
# r_i'r_i = y_i'y_i - 2 a_i'mu + mu'G_i mu, and for eigenfunction
# coefficients C, E_i'E_i = C'G_i C and E_i'r_i = C'u_i. So a refit costs
# O(n k^4) for the surface's normal equations and nothing per point.

# The per-curve sums of the observations: G_i by columns (rows of G), a_i
# (rows of A), y_i'y_i, their weighted versions for the mean (Gw, Aw), the
# point counts m.
.fpca_sums <- function(obs) {
  G <- .by_curve(.row_kron(obs$phi), obs$id, obs$n)
  A <- .by_curve(obs$phi * obs$y, obs$id, obs$n)
  unit <- all(obs$w == 1)
  list(G = G, A = A, yy = as.vector(.by_curve(obs$y^2, obs$id, obs$n)),
       Gw = if (unit) G else .by_curve(.row_kron(obs$phi) * obs$w, obs$id, obs$n),
       Aw = if (unit) A else .by_curve(obs$phi * (obs$w * obs$y), obs$id, obs$n),
       m = tabulate(obs$id, obs$n))
}

# The model refitted with curve i counted cw[i] times: the mean at the
# absolute penalty `mean_pen` (the pooled smoother's weight times its
# lambda), the surface at lambda with penalty P, its first npc eigenpairs on
# the grid, the noise by maximum likelihood over log sigma2 in `within`.
# NULL when the surface has fewer than npc positive eigenvalues.
.fpca_refit <- function(s, cw, mean_pen, P, lambda, grid, npc, within = NULL) {
  k <- ncol(s$A)
  # Only the curves drawn count; the products' sums are cross-products of
  # rows scaled by the square roots of the counts.
  in_b <- which(cw > 0)
  cw <- cw[in_b]
  G <- s$G[in_b, , drop = FALSE]
  A <- s$A[in_b, , drop = FALSE]
  m <- s$m[in_b]
  mu <- as.vector(solve(matrix(crossprod(s$Gw[in_b, , drop = FALSE], cw), k, k) + mean_pen,
                        crossprod(s$Aw[in_b, , drop = FALSE], cw)))
  Gmu <- G %*% kronecker(mu, diag(k))
  U <- A - Gmu
  rr <- s$yy[in_b] - 2 * as.vector(A %*% mu) + as.vector(Gmu %*% mu)
  pw <- cw * (m >= 2L)
  sq <- sqrt(pw)
  A4 <- array(crossprod(sq * G), c(k, k, k, k))
  gram <- matrix(aperm(A4, c(1L, 3L, 2L, 4L)), k * k, k * k)
  gram <- (gram + t(gram)) / 2
  diag_rows <- as.vector(crossprod(G, pw))
  sol <- .fpca_solve(rbind(cbind(gram, diag_rows), c(diag_rows, sum(pw * m))),
                     c(as.vector(crossprod(sq * U)), sum(pw * rr)), P, lambda)
  if (is.null(sol)) return(NULL)
  theta <- matrix(sol[seq_len(k * k)], k, k)
  e <- .fpca_eigen((theta + t(theta)) / 2, grid)
  if (length(e$values) < npc) return(NULL)
  C <- e$coef[, seq_len(npc), drop = FALSE]
  lam <- e$values[seq_len(npc)]
  sigma2 <- .fpca_noise_ml(G %*% kronecker(C, C), U %*% C, rr, m, lam, cw, within)
  list(mean = mu, values = lam, efun = C, sigma2 = sigma2)
}

# nboot resamples of the n curves (their sums s from .fpca_sums()) and their
# refits: the means (k x B), the eigenvalues (npc x B), the eigenfunctions'
# coefficients (k x npc x B) and the noise variances. A resample whose
# surface has fewer than npc positive eigenvalues is drawn again (nboot
# redraws at most, then NULL). A resample's noise variance is sought within
# a factor of 20 of the data's, sigma2 (its sampling error is a few per
# cent at any size where a bootstrap means anything; the narrower search
# takes fewer steps).
.fpca_bootstrap <- function(s, n, nboot, mean_pen, P, lambda, grid, npc, sigma2) {
  within <- log(sigma2) + c(-1, 1) * log(20)
  k <- ncol(s$A)
  out <- list(mean = matrix(0, k, nboot), values = matrix(0, npc, nboot),
              efun = array(0, c(k, npc, nboot)), sigma2 = numeric(nboot))
  b <- 0L
  tries <- 0L
  while (b < nboot && tries < 2L * nboot) {
    tries <- tries + 1L
    cw <- tabulate(sample.int(n, n, replace = TRUE), n)
    f <- .fpca_refit(s, cw, mean_pen, P, lambda, grid, npc, within)
    if (is.null(f)) next
    b <- b + 1L
    out$mean[, b] <- f$mean
    out$values[, b] <- f$values
    out$efun[, , b] <- f$efun
    out$sigma2[b] <- f$sigma2
  }
  if (b < nboot) return(NULL)
  out
}

# ---- The fit ---------------------------------------------------------------------

#' Functional principal components
#'
#' The mean curve, the main modes of variation (eigenfunctions and
#' eigenvalues of the covariance operator), each curve's scores on them and
#' each curve reconstructed from a few components, for curves on a common
#' grid or sparse curves observed at a few points each.
#'
#' The mean is the pooled linear smoother of every value with its default
#' search (leave-one-out criterion): the values at each distinct time are
#' averaged and weighted by their count (or total weight), which gives the
#' least-squares fit of all values pooled.
#'
#' The covariance surface is smoothed from the products of centred values
#' within each curve at every pair of its own points, the diagonal left out
#' (a value's square also carries the noise: the diagonal enters the fit
#' with a term of its own, the noise variance): a tensor product of the basis,
#' the roughness penalty in each direction, its smoothing parameter by
#' cross-validation that leaves out whole curves (ten folds, the curves dealt
#' to them in turn; the products of one curve are not independent, and a
#' criterion that counts them as such undersmooths the surface: on 300
#' simulated sparse curves, six draws, GCV over the products chose 73 to 126
#' of the surface's 169 degrees of freedom against 42 to 69 for the
#' cross-validation over curves, with larger L2 errors of each of the three
#' true eigenfunctions on every draw and a spurious fourth eigenvalue of
#' 0.041-0.077 against 0.018-0.046). The normal
#' equations are sums over the curves of Kronecker products of each curve's
#' cross-products, so the cost grows with the number of points, not of
#' pairs. The surface is made symmetric and projected onto the non-negative
#' definite surfaces by dropping its negative eigenvalues. A curve with one
#' point has no pair: it enters the mean only.
#'
#' The eigenfunctions are those of the operator discretised on a grid (the
#' sampling points of a matrix, or 201 points over the basis range with
#' Simpson's weights), normalised to unit L2 norm by the same quadrature,
#' each signed so that its integral is positive (or, when the integral is
#' nearly 0, so that its largest absolute value is positive). The noise
#' variance is then estimated by maximum likelihood, the curves' values
#' Gaussian about the mean with the covariance of the chosen components
#' plus the noise (the surface's own term for the diagonal is too imprecise
#' for a small noise variance: the squares of the values are noisy).
#'
#' Scores: on a complete matrix (every curve at every sampling point) by
#' quadrature of each centred curve against each eigenfunction; otherwise by
#' conditional expectation, the best linear prediction of the scores from
#' the curve's values under the fitted covariance and noise, with the
#' covariance of its error.
#'
#' Bootstrap: the reconstruction bands of [predict()][predict.kalvorn_fpca]
#' need the estimation error of the mean, the eigenfunctions, the
#' eigenvalues and the noise variance beside the scores'. `nboot` resamples
#' of whole curves with replacement (the curves are the independent units)
#' each refit the whole model at the smoothing parameters and number of
#' components chosen on the data; a refit is a weighted sum of per-curve
#' cross-products, far cheaper than the fit. On 300 simulated sparse curves
#' (2 to 12 points, six draws) the default 20 resamples raise the 95%
#' pointwise band's coverage of the true curves from 0.895-0.950 to
#' 0.920-0.977 (50 resamples cover as 20 do), and the time of the fit from
#' 0.08 to 0.17 s; 10,000 such curves take 1.0 s instead of 0.6 s.
#'
#' The number of components is the fewest whose eigenvalues explain `pve`
#' of the variance (by default 0.99, the threshold the field's
#' conditional-expectation method uses: with a smoothed covariance the
#' trailing eigenvalues are small but real variation, and a reconstruction
#' that keeps 99% of it loses little to truncation), or `npc` when given.
#'
#' @param y the curves: a points x curves matrix (`NA` for a missing value)
#'   with a basis matrix `phi`, or curves made by [curves()] with a basis.
#' @param phi the basis matrix at the rows of `y` ([eval_basis()]), or, for
#'   curves, the basis ([bspline()], [fourier_basis()]).
#' @param penalty the roughness penalty of the basis ([basis_penalty()]), for
#'   the mean and, in each direction, the covariance surface.
#' @param npc the number of components, or `NULL` to choose it by `pve`.
#' @param pve the fraction of variance the chosen components explain (used
#'   when `npc` is `NULL`).
#' @param weights observation weights for the mean, as the smoothers take
#'   them; values of weight 0 are left out of the covariance and the scores.
#' @param nboot the number of bootstrap resamples of the curves for the
#'   reconstruction bands (see Details), or 0 for none: then the bands leave
#'   out the estimation error of the components.
#' @param seed `NULL` (draw the resamples from the session's random number
#'   stream) or a whole number: the resamples are then reproducible and the
#'   session's stream is left as it was.
#' @param data a data frame in long format when `y` is a formula
#'   `value ~ time | id` (see [kalvorn-formula]); `phi` and `penalty` may then
#'   be left out for the default basis and penalty.
#' @return An object of class `kalvorn_fpca`: `mean` (the mean's basis
#'   coefficients, smoothing parameter and posterior covariance), `values` (every positive
#'   eigenvalue), `npc`, `efun` (the basis coefficients of the first `npc`
#'   eigenfunctions), `grid` (the grid, its weights and the eigenfunctions
#'   on it), `sigma2` (the noise variance), `scores` (curves x `npc`),
#'   `score_cov` (`npc` x `npc` x curves), `method` (`"quadrature"` or
#'   `"conditional"`), `surface` (the covariance coefficients, smoothing
#'   parameter, degrees of freedom and pair count), `boot` (the resamples'
#'   means, eigenvalues, eigenfunction coefficients and noise variances, or
#'   `NULL` without the bootstrap), with the data.
#' @seealso [smooth_search()] for the mean's smoother;
#'   [predict.kalvorn_fpca()] for new curves and bands.
#' @examples
#' set.seed(1)
#' b <- bspline(seq(0, 1, length.out = 9))
#' pen <- basis_penalty(b)
#' # Sparse curves: 2 to 8 points each at their own times.
#' sim <- lapply(1:150, function(i) {
#'   t <- sort(runif(sample(2:8, 1)))
#'   list(t = t, y = sin(2 * pi * t) + rnorm(1, sd = 1) * sqrt(2) * cos(2 * pi * t) +
#'          rnorm(1, sd = 0.5) * sqrt(2) * sin(4 * pi * t) + rnorm(length(t), sd = 0.2))
#' })
#' fit <- fpca(curves(sim), b, pen)
#' fit
#' summary(fit)
#' head(predict(fit, at = c(0.25, 0.5, 0.75))[, 1:3])
#' # A complete matrix: scores by quadrature.
#' t <- seq(0, 1, length.out = 40)
#' Y <- sapply(1:60, function(i) sin(2 * pi * t) + rnorm(1) * cos(2 * pi * t)) +
#'   rnorm(40 * 60, sd = 0.1)
#' dense <- fpca(Y, eval_basis(b, t), pen, npc = 1)
#' dense$values[1]  # about 1/2: the variance 1 of the score times the squared norm 1/2
#' # From a long data frame by formula, with the default basis.
#' if (requireNamespace("nlme", quietly = TRUE)) {
#'   ox <- fpca(height ~ age | Subject, data = nlme::Oxboys, nboot = 0)
#'   summary(ox)
#' }
#' @export
fpca <- function(y, phi, penalty, npc = NULL, pve = 0.99, weights = NULL, nboot = 20L,
                 seed = NULL, data = NULL) {
  .blas_local()
  call <- sys.call()
  if (inherits(y, "formula") || !is.null(data)) list2env(.formula_inputs(y, data, phi, penalty, call), environment())
  .penalty_given(missing(penalty), call)
  if (!is.null(npc)) npc <- .count(npc, "npc", call, min = 1L)
  pve <- .scalar(pve, "pve", call, min = 0, min_strict = TRUE)
  if (pve > 1) .fail("pve", "a fraction in (0, 1]", format(pve), call)
  nboot <- .count(nboot, "nboot", call, min = 0L)
  if (nboot == 1L) .fail("nboot", "0 (no bootstrap) or at least 2 resamples (a variance between them)", "1", call)
  seed <- .seed(seed, call)
  d <- .smooth_data(y, phi, penalty, weights, call)
  obs <- .fpca_obs(d)
  m <- tabulate(obs$id, d$n)
  if (sum(m >= 2L) < 2L)
    .fail("y", "at least 2 curves with 2 or more points (a covariance needs pairs of points within curves)",
          sprintf("%d such curves", sum(m >= 2L)), call)
  ntimes <- length(unique(obs$t))
  if (ntimes < d$k)
    .fail("y", sprintf("values at %d or more distinct times (the %d basis functions of the covariance surface): at fewer, the data cannot determine the covariance off those times",
                       d$k, d$k), sprintf("%d distinct times", ntimes), call)
  # At most one component per basis function (the surface's rank) and one
  # fewer than the curves with pairs (the centred curves span no more).
  npaired <- sum(m >= 2L)
  if (!is.null(npc) && npc > min(d$k, npaired - 1L))
    .fail("npc", sprintf("at most %d (%s)", min(d$k, npaired - 1L),
                         if (d$k < npaired - 1L) sprintf("the %d basis functions bound the covariance's rank", d$k)
                         else sprintf("%d curves with pairs of points, less one for the mean", npaired)),
          format(npc), call)
  .square_range(.smooth_y(d), "y", call)
  single <- which(m == 1L)
  if (length(single))
    warning(simpleWarning(sprintf("fpca: %s, with one point, enter%s the mean only: a covariance needs two points of a curve",
                                  .curve_list(d$names[single]),
                                  if (length(single) == 1L) "s" else ""), call))
  # The mean.
  dm <- .fpca_mean_data(d, obs, phi, d$penalty, call)
  sm <- .smooth_search_default(dm, "fpca")
  mean_coef <- as.vector(sm$coef[, 1L])
  # The mean's posterior covariance, for the reconstruction bands.
  mean_cov <- .smooth_posterior(sm$groups, sm$penalty, sm$lambda, sm$coef, fun = "fpca",
                                call = call)$cov[[1L]]
  r <- obs$y - as.vector(obs$phi %*% mean_coef)
  # The covariance surface and its eigenpairs.
  sums <- .fpca_sums(obs)
  p <- .fpca_pairs(obs, r, d$k, G = sums$G)
  surf <- .fpca_surface(p, d$penalty)
  grid <- .fpca_grid(d)
  e <- .fpca_eigen(surf$theta, grid)
  if (!length(e$values))
    .fail("y", "curves that vary about their mean", "a covariance surface with no positive eigenvalue", call)
  pve_k <- cumsum(e$values) / sum(e$values)
  supported <- min(length(e$values), sum(m >= 2L) - 1L)
  if (is.null(npc)) {
    npc <- min(which(pve_k >= pve - 1e-12), supported)
  } else if (npc > supported) {
    .fail("npc", sprintf("at most %d: the data support %d component%s (%d positive eigenvalue%s of the covariance, %d curves with pairs of points, less one for the mean)",
                         supported, supported, if (supported == 1L) "" else "s",
                         length(e$values), if (length(e$values) == 1L) "" else "s",
                         sum(m >= 2L)), format(npc), call)
  }
  grid$fun <- e$fun
  sigma2 <- .fpca_noise(obs, r, e, npc)
  fit <- list(mean_coef = mean_coef, values = e$values, efun_coef = e$coef, grid = grid,
              sigma2 = sigma2)
  sc <- .fpca_score(fit, obs, npc)
  boot <- if (nboot > 0L)
    .with_seed(seed, .fpca_bootstrap(sums, obs$n, nboot, sm$groups[[1L]]$m * sm$lambda * sm$penalty,
                                     .fpca_surface_penalty(d$penalty), surf$lambda, grid, npc, sigma2))
  if (nboot > 0L && is.null(boot))
    warning(simpleWarning(sprintf("fpca: fewer than %d of %d resamples of the curves have a covariance with %d positive eigenvalues: no bootstrap, the bands leave out the estimation error of the components",
                                  nboot, 2L * nboot, npc), call))
  rownames(sc$scores) <- d$names
  colnames(sc$scores) <- paste0("PC", seq_len(npc))
  new_kalvorn_fpca(mean = list(coef = mean_coef, lambda = sm$lambda, cov = mean_cov), values = e$values,
                   npc = npc, efun = e$coef[, seq_len(npc), drop = FALSE], grid = grid,
                   sigma2 = sigma2, scores = sc$scores, score_cov = sc$cov,
                   method = if (obs$dense) "quadrature" else "conditional",
                   surface = list(coef = surf$theta, lambda = surf$lambda, edf = surf$edf,
                                  npairs = p$npairs),
                   boot = boot, obs = obs[c("t", "id", "y", "w", "n", "dense")],
                   data = if (d$matrix_in) d$ymat else d$x, phi = d$phi, basis = d$basis,
                   names = d$names, npoints = m, call = call)
}

# ---- The fpca class ----------------------------------------------------------------

# The one constructor of the class: the fields fpca() documents.
new_kalvorn_fpca <- function(mean, values, npc, efun, grid, sigma2, scores, score_cov, method,
                             surface, boot, obs, data, phi, basis, names, npoints, call) {
  structure(list(mean = mean, values = values, npc = npc, efun = efun, grid = grid,
                 sigma2 = sigma2, scores = scores, score_cov = score_cov, method = method,
                 surface = surface, boot = boot, obs = obs, data = data, phi = phi, basis = basis,
                 names = names, npoints = npoints, call = call),
            class = "kalvorn_fpca")
}

#' Tidy summaries of functional principal components
#'
#' The broom conventions for a fit of [fpca()]:
#'
#' * `tidy()`: with `matrix = "eigenvalues"` (the default) one row per
#'   retained component, its `component` number, `eigenvalue`, fraction of
#'   the variance `pve` and cumulative fraction `cumulative` (of the sum of
#'   every positive eigenvalue, as [summary()][fpca()] gives them); with
#'   `matrix = "eigenfunctions"` one row per component and grid point:
#'   `component`, `time` and the eigenfunction's `value` there.
#' * `glance()`: one row: `ncurves`, `nobs`, the number of components `npc`,
#'   their cumulative fraction of the variance `pve`, the noise variance
#'   `sigma2`, the mean's smoothing parameter `mean.lambda`, the covariance
#'   surface's `surface.lambda` and degrees of freedom `surface.df`, the
#'   scores' `method` and the bootstrap's number of resamples `nboot`.
#' * `augment()`: one row per observed value, with the curve's id, the time
#'   and the value (columns named as in the data), the reconstruction
#'   `.fitted` and the residual `.resid`.
#'
#' @param x a fit of [fpca()].
#' @param matrix `"eigenvalues"` or `"eigenfunctions"`.
#' @param ... not used.
#' @return A data frame.
#' @examples
#' set.seed(4)
#' b <- bspline(seq(0, 1, length.out = 8))
#' sim <- lapply(1:60, function(i) {
#'   t <- sort(runif(5))
#'   list(t = t, y = rnorm(1) * cos(2 * pi * t) + rnorm(5, sd = 0.2))
#' })
#' fit <- fpca(curves(sim), b, basis_penalty(b), npc = 2)
#' tidy(fit)
#' glance(fit)
#' head(augment(fit))
#' @export
tidy.kalvorn_fpca <- function(x, matrix = "eigenvalues", ...) {
  call <- sys.call()
  .unused(list(...), call)
  matrix <- .choice(matrix, "matrix", call, c("eigenvalues", "eigenfunctions"))
  k <- x$npc
  if (matrix == "eigenfunctions") {
    g <- x$grid
    return(data.frame(component = rep(seq_len(k), each = length(g$x)), time = rep(g$x, k),
                      value = as.vector(g$fun[, seq_len(k)])))
  }
  v <- x$values
  data.frame(component = seq_len(k), eigenvalue = v[seq_len(k)], pve = v[seq_len(k)] / sum(v),
             cumulative = cumsum(v)[seq_len(k)] / sum(v))
}

#' @rdname tidy.kalvorn_fpca
#' @export
glance.kalvorn_fpca <- function(x, ...) {
  .unused(list(...), sys.call())
  data.frame(ncurves = length(x$names), nobs = sum(x$npoints), npc = x$npc,
             pve = sum(x$values[seq_len(x$npc)]) / sum(x$values), sigma2 = x$sigma2,
             mean.lambda = x$mean$lambda, surface.lambda = x$surface$lambda,
             surface.df = x$surface$edf, method = x$method,
             nboot = if (is.null(x$boot)) 0L else length(x$boot$sigma2),
             stringsAsFactors = FALSE)
}

#' @rdname tidy.kalvorn_fpca
#' @export
augment.kalvorn_fpca <- function(x, ...) {
  .unused(list(...), sys.call())
  f <- .fpca_at_data(x)
  if (is.matrix(f)) {
    lab <- .default_labels
    time <- x$grid$x
    seen <- !is.na(x$data)
    out <- data.frame(id = x$names[col(x$data)[seen]], time = time[row(x$data)[seen]],
                      value = x$data[seen], .fitted = f[seen], stringsAsFactors = FALSE)
  } else {
    lab <- x$data$labels %||% .default_labels
    out <- data.frame(id = rep(x$names, lengths(x$data$t)), time = unlist(x$data$t, use.names = FALSE),
                      value = unlist(x$data$y, use.names = FALSE),
                      .fitted = unlist(f$y, use.names = FALSE), stringsAsFactors = FALSE)
  }
  out$.resid <- out$value - out$.fitted
  names(out)[1:3] <- unname(lab[c("id", "time", "value")])
  out
}

# The basis rows at points: times for curves, row numbers for a matrix.
.fpca_rows <- function(object, at) {
  if (is.null(object$basis) || !is.null(object$phi)) object$phi[at, , drop = FALSE]
  else .basis_values(object$basis, at, 0L)
}

# The reconstruction x_i(t) = mu(t) + sum_k xi_ik phi_k(t) at rows X of the
# basis: a points x curves matrix.
.fpca_recon <- function(object, X, scores) {
  as.vector(X %*% object$mean$coef) + X %*% object$efun %*% t(scores)
}

#' @export
print.kalvorn_fpca <- function(x, ...) {
  cat(sprintf("Functional principal components of %d curves (%s scores)\n",
              length(x$names), x$method))
  tot <- sum(x$values)
  cat(sprintf("%d component%s explaining %.1f%% of the variance; noise variance %s\n",
              x$npc, if (x$npc == 1L) "" else "s", 100 * sum(x$values[seq_len(x$npc)]) / tot,
              format(x$sigma2, digits = 4)))
  cat("Eigenvalues:", format(x$values[seq_len(x$npc)], digits = 4), "\n")
  invisible(x)
}

#' @export
summary.kalvorn_fpca <- function(object, ...) {
  k <- object$npc
  v <- object$values
  tab <- data.frame(eigenvalue = v[seq_len(k)], proportion = v[seq_len(k)] / sum(v),
                    cumulative = cumsum(v)[seq_len(k)] / sum(v),
                    row.names = paste0("PC", seq_len(k)))
  structure(list(table = tab, sigma2 = object$sigma2, n = length(object$names),
                 points = sum(object$npoints), method = object$method,
                 mean_lambda = object$mean$lambda, surface = object$surface),
            class = "summary.kalvorn_fpca")
}

#' @export
print.summary.kalvorn_fpca <- function(x, ...) {
  cat(sprintf("Functional principal components: %d curves, %d values, %s scores\n",
              x$n, x$points, x$method))
  cat(sprintf("Mean: pooled smoother, lambda %s\n", format(x$mean_lambda, digits = 4)))
  cat(sprintf("Covariance: tensor-product fit to %d pair products, lambda %s by 10-fold cross-validation over curves, %.1f degrees of freedom\n",
              x$surface$npairs, format(x$surface$lambda, digits = 4), x$surface$edf))
  cat(sprintf("Noise variance: %s\n\nVariance explained:\n", format(x$sigma2, digits = 4)))
  print(x$table, digits = 4)
  invisible(x)
}

#' @export
nobs.kalvorn_fpca <- function(object, ...) sum(object$npoints)

# The reconstructions at the data's own points: a matrix for a matrix (NA
# where a value is missing), curves for curves.
.fpca_at_data <- function(object) {
  if (is.matrix(object$data)) {
    f <- .fpca_recon(object, object$phi, object$scores)
    f[is.na(object$data)] <- NA_real_
    dimnames(f) <- dimnames(object$data)
    return(f)
  }
  x <- object$data
  t <- unlist(x$t, use.names = FALSE)
  id <- rep(seq_along(x$t), lengths(x$t))
  X <- .fpca_rows(object, t)
  v <- as.vector(X %*% object$mean$coef) +
    rowSums((X %*% object$efun) * object$scores[id, , drop = FALSE])
  .curves_like(x, unname(split(v, factor(id, levels = seq_along(x$t)))))
}

#' @export
fitted.kalvorn_fpca <- function(object, ...) .fpca_at_data(object)

# Observed minus reconstructed values. The observations are unweighted, so
# the Pearson and deviance residuals of the Gaussian model are these too, as
# for an unweighted smooth.
#' @export
residuals.kalvorn_fpca <- function(object, type = "response", ...) {
  call <- sys.call()
  .unused(list(...), call)
  .choice(type, "type", call, c("response", "pearson", "deviance"))
  f <- .fpca_at_data(object)
  if (is.matrix(f)) return(object$data - f)
  .curves_like(object$data, Map(`-`, object$data$y, f$y))
}

#' Reconstructions, scores and bands of functional principal components
#'
#' Scores and reconstructs the curves of the fit, or new curves without
#' refitting: the mean, eigenfunctions, eigenvalues and noise variance stay
#' those of the fit, and the scores of new curves come by the same rule
#' (quadrature for a complete matrix on the fit's rows, conditional
#' expectation otherwise).
#'
#' Bands carry the estimation error of the whole model beside the scores'.
#' With the fit's bootstrap (`nboot` of [fpca()], on by default), a
#' reconstruction's variance at `t` is `e(t)' H_i e(t) + var_b x_ib(t)`:
#' `H_i` the covariance of the curve's score errors under the fitted model,
#' `e(t)` the eigenfunctions there, and `x_ib` the curve reconstructed from
#' its own values under the model refitted on resample `b` (by the law of
#' total variance, the second term carries the errors of the mean,
#' eigenfunctions, eigenvalues and noise variance). The conditional term is
#' the fit's rather than the resamples' average: a resample has about 63% of
#' the curves distinct, its model is estimated worse than the data's, and
#' its noise variance comes out 5-25% larger, which would widen every band
#' (with 50 resamples, pointwise coverage 0.932-0.986 on the draws below,
#' against 0.926-0.976). A pointwise band takes the normal quantile; a
#' simultaneous band takes, per curve, the `level` quantile of the
#' largest standardised deviation over `at` in `nsim` draws of the mixture:
#' a resample's reconstruction about their mean plus a draw of the score
#' error. Without the bootstrap (`nboot = 0`) the variance is
#' `b(t)' V b(t) + e(t)' H_i e(t)`, `V` the posterior covariance of the
#' mean's basis coefficients (the pooled smoother's, which counts the values
#' as independent: the resamples find the mean's variance about twice as
#' large, as its values share their curves' scores), and the two are added
#' in full, although a curve's scores move to make up for a shift of the
#' mean where its own values are many (the resamples see it: on the Oxford
#' boys of the vignette, nine heights a boy, the bootstrap bands are less
#' than half as wide). The bands are for the
#' curve's projection on the retained components (the truncation error is
#' not in them). On sparse simulated curves (300 curves of 2 to 12 points,
#' six draws) a 95% pointwise band covers 0.920 to 0.977 of the true
#' curves' values with the bootstrap, 0.895 to 0.950 without; the spread
#' follows how well each draw's covariance is estimated, which no band
#' built from the data can see.
#'
#' @param object a fit of [fpca()].
#' @param newdata `NULL` for the fit's curves, or new curves in the form of
#'   the fit's data (curves made by [curves()], or a matrix on the rows of
#'   the fit's basis matrix).
#' @param at the points of the reconstruction: times for curves (by default
#'   the fit's grid), row numbers of the basis matrix for a matrix (by
#'   default every row).
#' @param type `"curves"` for the reconstructions, `"scores"` for the scores
#'   and their error covariances.
#' @param band `"none"`, `"pointwise"` or `"simultaneous"`.
#' @param level the band's coverage.
#' @param nsim,seed draws and seed for a simultaneous band.
#' @param ... not used.
#' @return For `type = "curves"`, a points x curves matrix of
#'   reconstructions, or with a band a list of `fit`, `se`, `lower`, `upper`
#'   (and `crit`, one per curve for a simultaneous band); for
#'   `type = "scores"`, a list of `scores` (curves x components) and `cov`
#'   (components x components x curves).
#' @examples
#' set.seed(2)
#' b <- bspline(seq(0, 1, length.out = 8))
#' sim <- lapply(1:120, function(i) {
#'   t <- sort(runif(sample(3:8, 1)))
#'   list(t = t, y = rnorm(1) * sqrt(2) * cos(2 * pi * t) + rnorm(length(t), sd = 0.2))
#' })
#' fit <- fpca(curves(sim[1:100]), b, basis_penalty(b), npc = 2)
#' new <- predict(fit, curves(sim[101:120]), at = c(0, 0.5), band = "pointwise")
#' new$lower[, 1:3]
#' predict(fit, curves(sim[101:102]), type = "scores")$scores
#' @export
predict.kalvorn_fpca <- function(object, newdata = NULL, at = NULL,
                                 type = "curves", band = "none",
                                 level = 0.95, nsim = 1000L, seed = NULL, ...) {
  .blas_local()
  call <- sys.call()
  .unused(list(...), call)
  type <- .choice(type, "type", call, c("curves", "scores"))
  band <- .choice(band, "band", call, c("none", "pointwise", "simultaneous"))
  level <- .level(level, call)
  if (is.null(newdata)) {
    sc <- list(scores = object$scores, cov = object$score_cov)
    obs <- NULL
  } else {
    d <- .fpca_newdata(object, newdata, call)
    obs <- .fpca_obs(d)
    sc <- .fpca_score(list(mean_coef = object$mean$coef, values = object$values,
                           efun_coef = object$efun, grid = object$grid, sigma2 = object$sigma2),
                      obs, object$npc)
    dimnames(sc$scores) <- list(d$names, colnames(object$scores))
  }
  if (type == "scores") return(sc)
  if (is.null(at)) {
    at <- if (is.matrix(object$data)) seq_len(nrow(object$phi)) else object$grid$x
  } else if (is.matrix(object$data)) {
    at <- .count_rows(at, nrow(object$phi), call)
  } else {
    at <- .points_in(at, object$basis, "at", call, of = "the basis")
  }
  .fpca_band(object, sc, obs, .fpca_rows(object, at), band, level, nsim, seed, call)
}

# The reconstructions of the scored curves sc at basis rows X, and with a
# band ("pointwise" or "simultaneous"), their standard errors and limits.
#
# The error of x_i(t) = mu(t) + e(t)'xi_i has two parts: the mean's,
# b(t)'(c_hat - c) with the smoother's posterior covariance V, and the
# scores', e(t)'(xi_hat_i - xi_i) with the conditional covariance H_i (or
# the quadrature error's covariance). Their variances are added,
# b(t)'V b(t) + e(t)'H_i e(t): to first order the two errors are
# independent, since the mean is fitted from all n curves pooled, curve i's
# share of it is O(1/n), and what is left of its error comes from the other
# curves' scores and noise, which are independent of curve i's; H_i, in
# turn, is conditional on the fitted mean and covariance, and is the error
# of predicting curve i's scores from its own values alone. (The mean's
# error also moves the centred values r_i the scores are predicted from,
# shifting them by -H_i E_i'Phi_i (c_hat - c) / sigma2, against the mean's
# own error; that term is left out, so the mean's part of the band is its
# full variance.) A simultaneous band draws both errors, independently.
.fpca_band <- function(object, sc, obs, X, band, level, nsim, seed, call) {
  fit <- .fpca_recon(object, X, sc$scores)
  colnames(fit) <- rownames(sc$scores)
  if (band == "none") return(fit)
  if (!is.null(object$boot)) return(.fpca_band_boot(object, sc, fit, obs, X, band, level, nsim, seed, call))
  E <- X %*% object$efun
  n <- nrow(sc$scores)
  se_mean <- .se_rows(X, object$mean$cov)
  se <- vapply(seq_len(n), function(i) sqrt(se_mean^2 + .se_rows(E, sc$cov[, , i])^2),
               numeric(nrow(E)))
  se <- matrix(se, nrow(E), n)
  crit <- if (band == "pointwise") stats::qnorm((1 + level) / 2) else {
    nsim <- .nsim(nsim, level, call)
    .with_seed(.seed(seed, call), vapply(seq_len(n), function(i)
      .critical(E %*% .posterior_draws(sc$cov[, , i], nsim, Inf) +
                  X %*% .posterior_draws(object$mean$cov, nsim, Inf), se[, i], level), 0))
  }
  cr <- if (length(crit) == 1L) crit else rep(crit, each = nrow(E))
  out <- list(fit = fit, se = se, lower = fit - cr * se, upper = fit + cr * se, crit = crit)
  dimnames(out$se) <- dimnames(out$lower) <- dimnames(out$upper) <- dimnames(fit)
  out
}

# The band from the bootstrap's resampled models (see "The bootstrap over
# curves"): the variance of a reconstruction is the scores' conditional
# variance under the fitted model, e(t)'H_i e(t) from sc, plus the variance
# over the resamples b of x_ib = X mu_b + X C_b xi_ib, the curves of obs
# (the fit's own when NULL) scored under each resample's model (accumulated
# one resample at a time by Welford's updates). The conditional part is the
# fit's, not the average of the resamples': a resample has about 63% of the
# curves distinct, its model is estimated worse than the data's, and its
# noise variance comes out 5-25% larger on simulated sparse curves, which
# the average would carry into every band. The band is about the fit's own
# reconstruction `fit`. A simultaneous band draws from the mixture this
# variance describes: each draw takes a resample (the nsim draws dealt to
# them in turn), x_ib - mean_b x_ib, and adds a draw of the scores' error.
.fpca_band_boot <- function(object, sc, fit, obs, X, band, level, nsim, seed, call) {
  if (is.null(obs)) obs <- object$obs
  obs$phi <- .fpca_rows(object, obs$t)
  bt <- object$boot
  B <- length(bt$sigma2)
  k <- object$npc
  keep <- band == "simultaneous"
  avg <- dev2 <- matrix(0, nrow(X), obs$n)
  held <- if (keep) vector("list", B)
  grid <- object$grid
  for (b in seq_len(B)) {
    C <- bt$efun[, , b]
    dim(C) <- c(nrow(bt$efun), k)
    grid$fun <- grid$rows %*% C
    sb <- .fpca_score(list(mean_coef = bt$mean[, b], values = bt$values[, b], efun_coef = C,
                           grid = grid, sigma2 = bt$sigma2[b]), obs, k)
    xb <- as.vector(X %*% bt$mean[, b]) + X %*% C %*% t(sb$scores)
    delta <- xb - avg
    avg <- avg + delta / b
    dev2 <- dev2 + delta * (xb - avg)
    if (keep) held[[b]] <- xb
  }
  E <- X %*% object$efun
  cvar <- .row_kron(E) %*% matrix(sc$cov, k * k, obs$n)
  se <- sqrt(pmax(cvar + dev2 / (B - 1), 0))
  dimnames(se) <- dimnames(fit)
  crit <- if (band == "pointwise") stats::qnorm((1 + level) / 2) else {
    nsim <- .nsim(nsim, level, call)
    which_b <- rep_len(seq_len(B), nsim)
    .with_seed(.seed(seed, call), vapply(seq_len(obs$n), function(i) {
      between <- vapply(held, function(x) x[, i], numeric(nrow(X))) - avg[, i]
      dev <- between[, which_b, drop = FALSE] + E %*% .posterior_draws(sc$cov[, , i], nsim, Inf)
      .critical(dev, se[, i], level)
    }, 0))
  }
  cr <- if (length(crit) == 1L) crit else rep(crit, each = nrow(X))
  out <- list(fit = fit, se = se, lower = fit - cr * se, upper = fit + cr * se, crit = crit)
  dimnames(out$lower) <- dimnames(out$upper) <- dimnames(fit)
  out
}

# New curves in the form of the fit's data, as family data: a matrix on the
# rows of the fit's basis matrix, or curves inside the basis's range.
.fpca_newdata <- function(object, newdata, call) {
  if (is.matrix(object$data)) {
    if (inherits(newdata, "kalvorn_curves"))
      .fail("newdata", "a matrix on the rows of the fit's basis matrix, as the fit's data",
            .describe(newdata), call)
    newdata <- .matrix(newdata, "newdata", call, nrow = nrow(object$phi), na_ok = TRUE,
                       why_rows = "the rows of the fit's basis matrix")
    if (ncol(newdata) < 1L) .fail("newdata", "at least one curve (column)", .describe(newdata), call)
    return(.family_data(newdata, object$phi, NULL, call))
  }
  if (!inherits(newdata, "kalvorn_curves"))
    .fail("newdata", "curves made by curves(), as the fit's data", .describe(newdata), call)
  .curves_in_range(newdata, object$basis, "newdata", call)
  .family_data(newdata, object$basis, NULL, call)
}

# Row numbers of a basis matrix.
.count_rows <- function(at, m, call) {
  if (!(is.double(at) || is.integer(at)) || is.factor(at) || !length(at) || any(!is.finite(at)) ||
      any(at != round(at)) || any(at < 1) || any(at > m))
    .fail("at", sprintf("row numbers of the fit's basis matrix (1 to %d)", m), .describe(at), call)
  as.integer(at)
}

#' @export
as.data.frame.kalvorn_fpca <- function(x, row.names = NULL, optional = FALSE, ...) {
  call <- sys.call()
  .unused(list(...), call)
  .frame_args(row.names, optional, call)
  g <- x$grid
  k <- x$npc
  mu <- as.vector(g$rows %*% x$mean$coef)
  data.frame(component = rep(seq_len(k), each = length(g$x)), time = rep(g$x, k),
             mean = rep(mu, k), eigenfunction = as.vector(g$fun[, seq_len(k)]),
             eigenvalue = rep(x$values[seq_len(k)], each = length(g$x)))
}

#' Plots of functional principal components
#'
#' `"components"`: for each component, the mean with the mean plus and
#' minus twice the square root of the eigenvalue times the eigenfunction;
#' `"scree"`: the eigenvalues' cumulative fraction of variance;
#' `"curves"`: the data of some curves with their reconstructions and
#' pointwise bands.
#'
#' @param x a fit of [fpca()].
#' @param which `"components"`, `"scree"` or `"curves"`.
#' @param curves for `"curves"`, the curves to draw (numbers; by default the first 4).
#' @param ... further graphical arguments for [graphics::matplot()] or [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' b <- bspline(seq(0, 1, length.out = 8))
#' sim <- lapply(1:80, function(i) {
#'   t <- sort(runif(6))
#'   list(t = t, y = rnorm(1) * cos(2 * pi * t) + rnorm(6, sd = 0.2))
#' })
#' fit <- fpca(curves(sim), b, basis_penalty(b), npc = 2)
#' plot(fit)
#' plot(fit, which = "scree")
#' plot(fit, which = "curves", curves = 1:2)
#' @export
plot.kalvorn_fpca <- function(x, which = "components", curves = NULL, ...) {
  .blas_local()
  call <- sys.call()
  which <- .choice(which, "which", call, c("components", "scree", "curves"))
  g <- x$grid
  mu <- as.vector(g$rows %*% x$mean$coef)
  # Axes and legends named from the data (curves and formulas carry their
  # columns' names; a matrix has the defaults).
  lab <- if (is.matrix(x$data)) .default_labels else x$data$labels %||% .default_labels
  if (which == "scree") {
    v <- x$values[seq_len(min(length(x$values), max(10L, x$npc)))]
    graphics::plot(seq_along(v), cumsum(v) / sum(x$values), type = "b", xlab = "component",
                   ylab = "cumulative fraction of variance", ylim = c(0, 1), ...)
    graphics::abline(v = x$npc, lty = 3)
    return(invisible(x))
  }
  if (which == "components") {
    k <- x$npc
    op <- graphics::par(mfrow = grDevices::n2mfrow(k))
    on.exit(graphics::par(op), add = TRUE)
    for (j in seq_len(k)) {
      h <- 2 * sqrt(x$values[j]) * g$fun[, j]
      graphics::matplot(g$x, cbind(mu, mu + h, mu - h), type = "l", lty = c(1, 2, 3),
                        col = c("black", "red", "blue"), xlab = lab[["time"]], ylab = lab[["value"]],
                        main = sprintf("PC%d (%.1f%%)", j, 100 * x$values[j] / sum(x$values)), ...)
      if (j == 1L)
        graphics::legend("topleft", c("mean", "mean + 2 sd x component", "mean - 2 sd x component"),
                         lty = 1:3, col = c("black", "red", "blue"), bty = "n", cex = 0.8)
    }
    return(invisible(x))
  }
  n <- length(x$names)
  if (is.null(curves)) curves <- seq_len(min(4L, n))
  if (!(is.double(curves) || is.integer(curves)) || is.factor(curves) || !length(curves) ||
      any(!(curves %in% seq_len(n))))
    .fail("curves", sprintf("curve numbers (1 to %d)", n), .describe(curves), call)
  curves <- unique(as.integer(curves))
  at <- if (is.matrix(x$data)) seq_len(nrow(x$phi)) else g$x
  tx <- if (is.matrix(x$data)) g$x else at
  # The bands of the drawn curves alone.
  o <- x$obs
  keep <- which(o$id %in% curves)
  keep <- keep[order(match(o$id[keep], curves))]
  o <- list(t = o$t[keep], id = match(o$id[keep], curves), y = o$y[keep], w = o$w[keep],
            n = length(curves), dense = o$dense)
  b <- .fpca_band(x, list(scores = x$scores[curves, , drop = FALSE],
                          cov = x$score_cov[, , curves, drop = FALSE]), o, .fpca_rows(x, at),
                  "pointwise", 0.95, NULL, NULL, call)
  key <- .curve_style(x$names, curves, title = lab[["id"]])
  cols <- key$col
  yl <- .headroom_ylim(c(b$lower, b$upper, .fpca_values(x, curves)), .legend_lines(key))
  graphics::matplot(tx, b$fit, type = "l", lty = 1, col = cols, ylim = yl,
                    xlab = lab[["time"]], ylab = lab[["value"]], ...)
  if (!"main" %in% names(list(...)))
    graphics::title(main = if (length(curves) == 1L)
      sprintf("%s: reconstruction from %s, 95%% band", x$names[curves], .plural(x$npc, "component"))
      else sprintf("Reconstructions from %s, 95%% bands", .plural(x$npc, "component")))
  .style_legend(key, "topright")
  graphics::matlines(tx, b$lower, lty = 3, col = cols)
  graphics::matlines(tx, b$upper, lty = 3, col = cols)
  for (j in seq_along(curves)) {
    c <- curves[j]
    if (is.matrix(x$data)) graphics::points(tx, x$data[, c], col = cols[j], pch = 20)
    else graphics::points(x$data$t[[c]], x$data$y[[c]], col = cols[j], pch = 20)
  }
  invisible(x)
}

.fpca_values <- function(x, curves) {
  if (is.matrix(x$data)) x$data[, curves] else unlist(x$data$y[curves])
}
