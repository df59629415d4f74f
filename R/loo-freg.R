# The regression's leave-one-out criterion and its derivatives from one
# factorization per value of the weights (the guard is in loo-update.R).

# --------------------------------------------------------------------------
# The functional regression
#
# Observation i's fitted response is sum_a c_a phi_a + sum_k theta_k' B_k z_ik:
# its coefficients on the stacked response basis (phi, theta_1, ..., theta_q)
# of size p = m + sum_k r_k are f_i = D_i x, with D_i the p x N map
#   intercept rows: c;   rows of theta_k: B_k z_ik = (z_ik' (x) I_rk) vec(B_k).
# With G the p x p Gram matrix of the stacked basis (gphi, gphith, gthth) and
# g_i its inner products with y_i (yphi, ytheta), observation i's share of the
# normal equations is A_i0 = D_i' G D_i and b_i = D_i' g_i, and the library's
# full system is A = sum_i A_i0 + P(weights) + ridge I, b = sum_i b_i. Its
# left-out system keeps the penalties unscaled, so exactly
#   A_-i = A - D_i' G D_i,   b_-i = b - b_i,
# a change of rank at most p. With W_i = A^-1 D_i' and H_i = D_i W_i (p x p),
# Woodbury in the form that needs no inverse of G (G is singular when the
# intercept and response bases overlap, as they often do) reads
#   A_-i^-1 = A^-1 + W_i (I - G H_i)^-1 G W_i',
# and with theta = A^-1 b, f_i = D_i theta it simplifies to
#   theta_-i = theta - W_i t_i,   t_i = (I - G H_i)^-1 (g_i - G f_i),
#   f_-i = D_i theta_-i = f_i - H_i t_i,
# the analogue of e_j / (1 - h_jj): g_i - G f_i are the inner products of the
# full fit's residual with the basis. The library's criterion is the sum of
# the residual products under the left-out fits, each with the ridge's share,
#   rss_i = <y_i, y_i> - 2 theta_-i' b_i + theta_-i' (A_i0 + ridge I) theta_-i
#         = yy_i - 2 f_-i' g_i + f_-i' G f_-i + ridge ||theta_-i||^2.
#
# Derivatives in a weight w whose penalty matrix is P_w = dA/dw (R_phi on the
# intercept block, pen1 or pen2 of block k on its block, I for the ridge):
# d theta_-i / dw = -A_-i^-1 P_w theta_-i, and rss_i is quadratic in theta_-i
# with gradient 2 (A_i theta_-i - b_i), A_i = A_i0 + ridge I, so
#   d rss_i / dw = -2 v_i' P_w theta_-i  (+ ||theta_-i||^2 for the ridge),
#   v_i = A_-i^-1 r_i,  r_i = D_i' (G f_-i - g_i) + ridge theta_-i,
# and A_-i^-1 r_i = A^-1 r_i + W_i (I - G H_i)^-1 G D_i A^-1 r_i by the same
# identity. Summed over i each derivative is one trace against the penalty,
# so all 2q + 2 of them cost about one criterion; the library's central
# differences cost 2 (2q + 1) criteria.
#
# The heavy products never form D_i: A^-1's columns of block k contracted
# with the scores give every W_i and H_i at once (a matrix product with
# Z_k'), so the cost per parameter value is one Cholesky factorization and
# inverse of order N, O(N sum_k r_k s_k n + sum_{l,k} r_l s_l r_k s_k n) for
# the contractions, and n solves of order p.
#
# Guard: the eigenvalues of G^(1/2) H_i G^(1/2) are the leverages of
# observation i in the metric of its response; where the largest comes within
# .loo_threshold(N) of 1 the observation's left-out fit is recomputed by the
# library's left-out fit, and for the derivatives its v_i is solved from
# the left-out system as the library assembles it (the normal equations of
# the design without i).

# The design's arrays and their sizes, read as the regression routines read
# them (the design is assumed valid: the families check it first).
.loo_freg_parts <- function(design) {
  dims <- matrix(as.integer(design$dims), ncol = 2L)
  yphi <- as.matrix(design$yphi)
  q <- nrow(dims)
  m <- ncol(yphi)
  r <- dims[, 1L]
  s <- dims[, 2L]
  K <- r * s
  off <- m + c(0L, cumsum(K))[seq_len(q)]        # 0-based start of block k's unknowns
  poff <- m + c(0L, cumsum(r))[seq_len(q)]       # 0-based start of theta_k in the response basis
  p <- m + sum(r)
  G <- matrix(0, p, p)
  G[seq_len(m), seq_len(m)] <- design$gphi
  np <- 0L
  for (k in seq_len(q)) {
    G[seq_len(m), poff[k] + seq_len(r[k])] <- design$gphith[, seq_len(r[k]), k]
    G[poff[k] + seq_len(r[k]), seq_len(m)] <- t(design$gphith[, seq_len(r[k]), k])
    for (l in k:q) {
      np <- np + 1L
      blk <- matrix(design$gthth[seq_len(r[l]), seq_len(r[k]), np], r[l], r[k])
      G[poff[l] + seq_len(r[l]), poff[k] + seq_len(r[k])] <- blk
      G[poff[k] + seq_len(r[k]), poff[l] + seq_len(r[l])] <- t(blk)
    }
  }
  n <- nrow(yphi)
  gy <- matrix(0, p, n)
  gy[seq_len(m), ] <- t(yphi)
  Z <- vector("list", q)
  for (k in seq_len(q)) {
    gy[poff[k] + seq_len(r[k]), ] <- t(matrix(design$ytheta[, seq_len(r[k]), k], n, r[k]))
    Z[[k]] <- matrix(design$xpsi[, seq_len(s[k]), k], n, s[k])
  }
  e <- eigen(G, symmetric = TRUE)
  Gh <- e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
  list(n = n, q = q, m = m, r = r, s = s, K = K, off = off, poff = poff, p = p,
       N = m + sum(K), G = G, Gh = Gh, gy = gy, Z = Z, yy = as.vector(design$yy))
}

# D_i' t_i for every i: t (p x n) -> N x n.
.loo_freg_spread <- function(pt, t) {
  out <- matrix(0, pt$N, ncol(t))
  out[seq_len(pt$m), ] <- t[seq_len(pt$m), ]
  for (k in seq_len(pt$q)) {
    r <- pt$r[k]
    s <- pt$s[k]
    tk <- t[pt$poff[k] + seq_len(r), , drop = FALSE]
    out[pt$off[k] + seq_len(r * s), ] <- tk[rep(seq_len(r), s), , drop = FALSE] *
      t(pt$Z[[k]])[rep(seq_len(s), each = r), , drop = FALSE]
  }
  out
}

# D_i x_i for every i: x (N x n) -> p x n.
.loo_freg_gather <- function(pt, x) {
  out <- matrix(0, pt$p, ncol(x))
  out[seq_len(pt$m), ] <- x[seq_len(pt$m), ]
  for (k in seq_len(pt$q)) {
    r <- pt$r[k]
    acc <- 0
    for (v in seq_len(pt$s[k]))
      acc <- acc + x[pt$off[k] + (v - 1L) * r + seq_len(r), , drop = FALSE] *
        rep(pt$Z[[k]][, v], each = r)
    out[pt$poff[k] + seq_len(r), ] <- acc
  }
  out
}

# H_i = D_i A^-1 D_i' for every i, a p x p x n array, from Ainv = A^-1.
# For block k the product Z_k (Ainv's columns of block k, reshaped) has one
# row per observation and the columns (row of A^-1, u_k): every W_i at once
# with i running fastest, so the contraction with z_il for the rows of block l
# is a column-wise scaling by a column of Z_l.
.loo_freg_leverages <- function(pt, Ainv) {
  n <- pt$n
  m <- pt$m
  N <- pt$N
  H <- array(0, c(pt$p, pt$p, n))
  H[seq_len(m), seq_len(m), ] <- Ainv[seq_len(m), seq_len(m)]
  for (k in seq_len(pt$q)) {
    rk <- pt$r[k]
    rows_k <- pt$poff[k] + seq_len(rk)
    ck <- pt$off[k] + seq_len(pt$K[k])
    Wt <- pt$Z[[k]] %*% t(matrix(Ainv[, ck, drop = FALSE], N * rk, pt$s[k]))
    cols <- function(rows) as.vector(outer(rows, N * (seq_len(rk) - 1L), "+"))
    if (m) {
      hk <- array(t(Wt[, cols(seq_len(m)), drop = FALSE]), c(m, rk, n))
      H[seq_len(m), rows_k, ] <- hk
      H[rows_k, seq_len(m), ] <- aperm(hk, c(2L, 1L, 3L))
    }
    for (l in k:pt$q) {
      rl <- pt$r[l]
      rows_l <- pt$poff[l] + seq_len(rl)
      acc <- 0
      for (v in seq_len(pt$s[l]))
        acc <- acc + Wt[, cols(pt$off[l] + (v - 1L) * rl + seq_len(rl)), drop = FALSE] *
          pt$Z[[l]][, v]
      acc <- array(t(acc), c(rl, rk, n))
      H[rows_l, rows_k, ] <- acc
      if (l != k) H[rows_k, rows_l, ] <- aperm(acc, c(2L, 1L, 3L))
    }
  }
  H
}

# The system's penalty and ridge parts added to the unpenalized system A0.
.loo_freg_system <- function(design, pt, A0, lamphi, lam, ridge) {
  A <- A0
  m <- pt$m
  if (m) A[seq_len(m), seq_len(m)] <- A[seq_len(m), seq_len(m)] + lamphi * design$rphi
  for (k in seq_len(pt$q)) {
    K <- pt$K[k]
    at <- pt$off[k] + seq_len(K)
    A[at, at] <- A[at, at] + lam[k, 1L] * design$pen1[seq_len(K), seq_len(K), k] +
      lam[k, 2L] * design$pen2[seq_len(K), seq_len(K), k]
  }
  diag(A) <- diag(A) + ridge
  A
}

# The design's system without penalties or ridge, assembled by the library
# (the design is valid; an overflow is reported by the criterion).
.loo_freg_unpenalized <- function(design, q) {
  .freg_normal(.freg_arrays(design, NULL), 0, matrix(0, q, 2L), 0)
}

# The design without observation i, as the regression functions take it.
.loo_freg_drop <- function(design, i) {
  out <- design[c("rphi", "pen1", "pen2", "gphi", "gphith", "gthth", "dims")]
  out$ytheta <- design$ytheta[-i, , , drop = FALSE]
  out$xpsi <- design$xpsi[-i, , , drop = FALSE]
  out$yphi <- design$yphi[-i, , drop = FALSE]
  out$yy <- design$yy[-i]
  out
}

# The regression's leave-one-out criterion at one setting of the weights by
# the block update, guarded; with derivatives = TRUE also its derivatives in
# lamphi, lam (column-major, as freg_gradient orders them) and the ridge.
# `system` may carry the unpenalized system list(amat, rhs) of the design
# (freg_system at zero weights), which is the same for every setting.
# Returns cv (the library's criterion), rss (per observation), pure (the
# criterion without the ridge's shares: the pure prediction error),
# gradient, recomputed (observations the guard refitted, all n when A could
# not be factorized) and the flagged observations.
.loo_freg <- function(design, lamphi = 0, lam = 0, ridge = 0, derivatives = FALSE,
                      system = NULL, parts = NULL, threshold = NULL) {
  pt <- if (is.null(parts)) .loo_freg_parts(design) else parts
  q <- pt$q
  lam <- if (length(dim(lam)) == 2L) lam else matrix(rep(lam, length.out = 2L * q), q, 2L,
                                                      byrow = length(lam) == 2L)
  if (is.null(system)) system <- .loo_freg_unpenalized(design, q)
  if (is.null(threshold)) threshold <- .loo_threshold(pt$N)
  A <- .loo_freg_system(design, pt, system$amat, lamphi, lam, ridge)
  # A system that overflowed has no factorization to update: the library
  # refits every observation and its criterion reports the overflow.
  f <- if (all(is.finite(A))) .loo_factor(A, TRUE)
  n <- pt$n
  if (is.null(f)) return(.loo_freg_refit(design, pt, lamphi, lam, ridge, derivatives, seq_len(n)))
  Ainv <- f$inv()
  theta <- drop(f$solve(system$rhs))
  H <- .loo_freg_leverages(pt, Ainv)
  fx <- .loo_freg_gather(pt, matrix(theta, pt$N, n))
  res <- pt$gy - pt$G %*% fx
  p <- pt$p
  Ip <- diag(p)
  Gh <- pt$Gh
  tt <- matrix(0, p, n)
  fm <- matrix(0, p, n)
  Minv <- array(0, c(p, p, n))
  flagged <- logical(n)
  for (i in seq_len(n)) {
    Hi <- matrix(H[, , i], p, p)
    # (I - G H)^-1 = I + Gh (I - Gh H Gh)^-1 Gh H, the middle factor
    # symmetric with eigenvalues 1 - (the observation's leverages).
    Mi <- Ip - Gh %*% Hi %*% Gh
    U <- tryCatch(chol((Mi + t(Mi)) / 2), error = function(e) NULL)
    if (is.null(U)) {
      flagged[i] <- TRUE
      next
    }
    Ui <- backsolve(U, Ip)
    # 1 / tr(M^-1) bounds the smallest eigenvalue from below (within a factor
    # p); only when that bound is below the threshold is the eigenvalue
    # itself computed.
    if (1 / sum(Ui^2) < threshold &&
        !(min(svd(Mi, nu = 0L, nv = 0L)$d) >= threshold)) {
      flagged[i] <- TRUE
      next
    }
    Minv[, , i] <- Ui %*% t(Ui)
    tt[, i] <- res[, i] + Gh %*% (Minv[, , i] %*% (Gh %*% (Hi %*% res[, i])))
    fm[, i] <- fx[, i] - Hi %*% tt[, i]
  }
  Th <- theta - Ainv %*% .loo_freg_spread(pt, tt)
  rss <- pt$yy - 2 * colSums(fm * pt$gy) + colSums(fm * (pt$G %*% fm)) + ridge * colSums(Th^2)
  out <- list(cv = NA_real_, rss = rss, pure = NA_real_, gradient = NULL,
              recomputed = sum(flagged), flagged = which(flagged), status = integer(n))
  V <- NULL
  if (derivatives) {
    s <- pt$G %*% fm - pt$gy
    Y <- Ainv %*% (.loo_freg_spread(pt, s) + ridge * Th)
    w <- matrix(0, p, n)
    GDy <- pt$G %*% .loo_freg_gather(pt, Y)
    for (i in which(!flagged))
      w[, i] <- GDy[, i] + Gh %*% (Minv[, , i] %*% (Gh %*% (H[, , i] %*% GDy[, i])))
    V <- Y + Ainv %*% .loo_freg_spread(pt, w)
  }
  for (i in which(flagged)) {
    x <- .loo_freg_refit_one(design, i, lamphi, lam, ridge, derivatives)
    rss[i] <- x$rss
    Th[, i] <- x$coef
    out$status[i] <- x$status
    if (derivatives) V[, i] <- x$v
  }
  out$rss <- rss
  out$cv <- sum(rss)
  out$pure <- sum(rss - ridge * colSums(Th^2))
  if (derivatives) out$gradient <- .loo_freg_trace(design, pt, Th, V)
  out
}

# The derivatives from the left-out coefficients Th and the adjoints V
# (both N x n): -2 sum_i v_i' P_w theta_-i per weight, and the ridge's
# extra sum of ||theta_-i||^2.
.loo_freg_trace <- function(design, pt, Th, V) {
  m <- pt$m
  q <- pt$q
  at <- seq_len(m)
  g <- c(lamphi = if (m) -2 * sum(V[at, ] * (design$rphi %*% Th[at, , drop = FALSE])) else 0)
  g1 <- g2 <- numeric(q)
  for (k in seq_len(q)) {
    K <- pt$K[k]
    b <- pt$off[k] + seq_len(K)
    g1[k] <- -2 * sum(V[b, ] * (design$pen1[seq_len(K), seq_len(K), k] %*% Th[b, , drop = FALSE]))
    g2[k] <- -2 * sum(V[b, ] * (design$pen2[seq_len(K), seq_len(K), k] %*% Th[b, , drop = FALSE]))
  }
  lam <- c(g1, g2)
  names(lam) <- if (q) sprintf("lam[%d,%d]", rep(seq_len(q), 2L), rep(1:2, each = q))
  c(g, lam, ridge = -2 * sum(V * Th) + sum(Th^2))
}

# Observation i by the library: its left-out fit and residual product and,
# for the derivatives, v_i solved from the left-out system as the library
# assembles it.
.loo_freg_refit_one <- function(design, i, lamphi, lam, ridge, derivatives) {
  d <- .freg_arrays(design, NULL)
  fit <- .kalvorni(d, i, lamphi, lam, ridge)
  out <- list(rss = fit$rssi, coef = fit$coef, status = fit$flag, v = NULL)
  if (derivatives) {
    own <- .freg_obs_share(d, i, ridge)
    left <- .freg_normal(.freg_arrays(.loo_freg_drop(design, i), NULL), lamphi, lam, ridge)
    # A singular left-out system has no derivative: NA, as the library's
    # differences give no finite one either.
    out$v <- tryCatch(solve(left$amat, own$amat %*% fit$coef - own$rhs),
                      error = function(e) rep(NA_real_, length(fit$coef)))
  }
  out
}

# Every observation by the library (no factorization of the full system).
.loo_freg_refit <- function(design, pt, lamphi, lam, ridge, derivatives, idx) {
  Th <- V <- matrix(0, pt$N, pt$n)
  rss <- numeric(pt$n)
  status <- integer(pt$n)
  for (i in idx) {
    x <- .loo_freg_refit_one(design, i, lamphi, lam, ridge, derivatives)
    status[i] <- x$status
    rss[i] <- x$rss
    Th[, i] <- x$coef
    if (derivatives) V[, i] <- x$v
  }
  list(cv = sum(rss), rss = rss, pure = sum(rss - ridge * colSums(Th^2)),
       gradient = if (derivatives) .loo_freg_trace(design, pt, Th, V),
       recomputed = length(idx), flagged = idx, status = status)
}

# The regression's update criterion for the families: the products that do
# not depend on the weights made once per call, the last evaluation kept (a
# minimizer asks for the criterion and then its gradient at the same point).
.loo_regression <- function(design) {
  pt <- .loo_freg_parts(design)
  system <- .loo_freg_unpenalized(design, pt$q)
  last <- NULL
  function(w, derivatives = FALSE) {
    key <- c(w$lamphi, w$lam, w$ridge)
    if (!is.null(last) && identical(key, last$key) && (!derivatives || !is.null(last$gradient)))
      return(last)
    u <- .loo_freg(design, w$lamphi, w$lam, w$ridge, derivatives, system, pt)
    u$key <- key
    last <<- u
    u
  }
}

