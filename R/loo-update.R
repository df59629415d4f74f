# Leave-one-out criteria from one factorization per parameter value: the
# exact update identities beside the library's refits. The library refits
# from scratch for every left-out point or curve; the identities below give
# the same quantities from the full-data system, to rounding, at a fraction of
# the cost. Where an identity would lose accuracy the point or curve is
# recomputed with the library's own left-out fit, and the result says how
# many were.
#
# Everything here is internal; the families choose between these functions
# and the library's routines.

# --------------------------------------------------------------------------
# The guard
#
# An update divides by a quantity that measures how much of the left-out
# point's (or curve's) information the rest of the data still carry: 1 - h_jj
# for the smoother, the smallest eigenvalue of I - G^(1/2) H_i G^(1/2) for the
# regression. That quantity is formed as 1 minus a leverage computed from a
# factorization of order k, whose absolute rounding error is about k eps (an
# inner product of k terms after a backward-stable triangular solve). The
# update's relative error is therefore about k eps / (1 - h), twice that in a
# squared term. Requiring it to stay below .loo_target gives the threshold
# 2 k eps / .loo_target on 1 - h: for k = 50 about 2.2e-3, i.e. only points
# whose leverage exceeds 0.998 are recomputed, which in smoothing happens
# only in nearly interpolating fits. .loo_target is a tenth of the 1e-10
# relative agreement promised between the two paths, leaving room for the
# refit's own rounding.
.loo_target <- 1e-11

.loo_threshold <- function(order) 2 * order * .Machine$double.eps / .loo_target

# --------------------------------------------------------------------------
# The linear smoother
#
# The library's fit without point j is penalized by its own point count:
#   c_-j = (Phi_-j' Phi_-j + (m-1) lambda R)^-1 Phi_-j' y_-j,
# while the full fit uses m lambda. The left-out system is therefore one
# rank-one term away not from the full fit's system but from
#   A = Phi'Phi + (m-1) lambda R,   A_-j = A - phi_j phi_j',
# the full data penalized at the left-out scale. With h_j = phi_j' A^-1 phi_j
# and f = Phi A^-1 Phi' y (the fit of that system), Sherman-Morrison gives
#   phi_j' A_-j^-1 = phi_j' A^-1 / (1 - h_j),
#   yhat_-j = phi_j' A_-j^-1 (Phi'y - phi_j y_j) = (f_j - h_j y_j) / (1 - h_j),
#   y_j - yhat_-j = (y_j - f_j) / (1 - h_j),
# exactly, for every curve at once (h does not depend on the curve). The
# criterion is the library's: the squared left-out errors summed over curves
# and points. One Cholesky factorization of A per lambda, then
# B = U^-T Phi' (k x m) gives h = colSums(B^2), and the fits come from the
# precomputed Phi'Y; the cost is O(k^3 + m k^2 + m k n) per lambda against
# the refits' m times O(m k^2 + k^3 + m k n).
#
# Observation weights w_j (per sampling point, shared by the curves) enter
# by scaling row j of y and phi by sqrt(w_j): the fit is then
# (Phi'W Phi + s lambda R)^-1 Phi'W y and the criterion sum_j w_j e_-j^2,
# exactly what the library computes on the scaled rows.
#
# GCV replaces each 1 - h_jj by its mean 1 - df/m, with df the trace of the
# full fit's smoother matrix (scale m lambda):
#   GCV = RSS / (1 - df/m)^2,
# on the same scale as the leave-one-out sum. Its leverages are those of the
# full fit, not of the left-out scale, so it costs its own factorization and
# is computed only when asked for.

# The sampled curves and the basis with each row scaled by sqrt(weights).
.loo_rows <- function(y, phi, weights) {
  y <- as.matrix(y)
  if (is.null(weights)) return(list(y = y, phi = phi))
  sw <- sqrt(weights)
  list(y = sw * y, phi = sw * phi)
}

# A factorization of the symmetric (or, for a non-symmetric penalty, general)
# system a: solve(b) = a^-1 b, tsolve(b) = the half-solve whose squared column
# sums are b' a^-1 b (NULL when a is not symmetric), inv() = a^-1. NULL when a
# is singular to working precision, or not positive definite when symmetric.
.loo_factor <- function(a, symmetric) {
  if (symmetric) {
    U <- tryCatch(chol(a), error = function(e) NULL)
    if (is.null(U)) return(NULL)
    return(list(solve = function(b) backsolve(U, backsolve(U, b, transpose = TRUE)),
                tsolve = function(b) backsolve(U, b, transpose = TRUE),
                inv = function() chol2inv(U)))
  }
  f <- tryCatch(qr(a), error = function(e) NULL)
  if (is.null(f) || f$rank < ncol(a)) return(NULL)
  list(solve = function(b) qr.coef(f, b), tsolve = NULL, inv = function() qr.coef(f, diag(ncol(a))))
}

# The library's left-out predictions at points `at` of every curve (an
# |at| x n matrix), one library left-out fit per point; a singular one gives
# values that are not finite, which the criterion's own checks report.
.loo_smooth_exact <- function(y, phi, penalty, lambda, at) {
  out <- matrix(NA_real_, length(at), ncol(y))
  for (i in seq_along(at))
    out[i, ] <- .yhati(y, phi, ncol(y), ncol(phi), nrow(phi), lambda, penalty, at[i])$yhat
  out
}

# The smoother's leave-one-out criterion at each lambda from one
# factorization per value, guarded. y (m x n), phi (m x k), penalty (k x k)
# as the library takes them; weights NULL or one per sampling point (> 0).
# Returns, per lambda: cv (the library's criterion, summed over curves),
# per_curve (n x length(lambda)), recomputed (points the guard recomputed,
# all m when the system could not be factorized) and, with gcv = TRUE, gcv
# (pooled), gcv_curve and df of the full fit.
.loo_smooth <- function(y, phi, penalty, lambda, weights = NULL, gcv = FALSE,
                        threshold = .loo_threshold(ncol(phi))) {
  r <- .loo_rows(y, phi, weights)
  ys <- r$y
  ps <- r$phi
  m <- nrow(ps)
  n <- ncol(ys)
  nl <- length(lambda)
  symmetric <- isSymmetric(unname(penalty), tol = 0)
  S <- crossprod(ps)
  PtY <- crossprod(ps, ys)
  per_curve <- matrix(NA_real_, n, nl, dimnames = list(colnames(ys), NULL))
  recomputed <- integer(nl)
  gcv_curve <- if (gcv) per_curve else NULL
  df <- if (gcv) rep(NA_real_, nl) else NULL
  for (l in seq_len(nl)) {
    f <- .loo_factor(S + (m - 1) * lambda[l] * penalty, symmetric)
    if (is.null(f)) {
      # No factorization: every point refitted by the library.
      E <- ys - .loo_smooth_exact(ys, ps, penalty, lambda[l], seq_len(m))
      recomputed[l] <- m
    } else {
      h <- if (symmetric) colSums(f$tsolve(t(ps))^2) else colSums(t(ps) * f$solve(t(ps)))
      E <- (ys - ps %*% f$solve(PtY)) / (1 - h)
      bad <- which(!(1 - h >= threshold))
      if (length(bad)) {
        E[bad, ] <- ys[bad, , drop = FALSE] - .loo_smooth_exact(ys, ps, penalty, lambda[l], bad)
        recomputed[l] <- length(bad)
      }
    }
    per_curve[, l] <- colSums(E^2)
    if (gcv) {
      g <- .loo_factor(S + m * lambda[l] * penalty, symmetric)
      if (!is.null(g)) {
        df[l] <- sum(g$solve(S) * diag(ncol(S)))
        rss <- colSums((ys - ps %*% g$solve(PtY))^2)
        gcv_curve[, l] <- rss / (1 - df[l] / m)^2
      }
    }
  }
  out <- list(lambda = lambda, cv = colSums(per_curve), per_curve = per_curve,
              recomputed = recomputed)
  if (gcv) out <- c(out, list(gcv = colSums(gcv_curve), gcv_curve = gcv_curve, df = df))
  out
}

# --------------------------------------------------------------------------
# The smoother in its eigenbasis, for many values of lambda per curve
#
# A search for one lambda per curve evaluates the criterion at a different
# lambda for every curve, so no single factorization serves; instead the
# pair (Phi'Phi, R) is diagonalized once. With c0 = tr(Phi'Phi)/tr(R) (any
# positive scale works; this one keeps B0 = Phi'Phi + c0 R well balanced),
# B0 = U0'U0 and U0^-T Phi'Phi U0^-1 = V diag(g) V' (0 <= g <= 1), the
# same basis diagonalizes U0^-T R U0^-1 = V diag((1 - g)/c0) V', and
#   Phi'Phi + mu R = U0' V diag(g + mu (1 - g)/c0) V' U0.
# With Q = Phi U0^-1 V (m x k, Q'Q = diag(g)) and Z = Q'Y, the fit and the
# leverages at mu are
#   f = Q diag(1/delta) Z,   h_j = sum_l Q_jl^2 / delta_l,   delta = g + mu (1 - g)/c0,
# O(m k) per curve and value. Directions the data do not see (g = 0) have a
# zero column of Q and add nothing; at mu = 0 they are dropped (their 0/0 is
# the singular system's, which the refits would not give a finite answer for
# either). The leave-one-out update is that of .loo_smooth at mu = (m-1)
# lambda; the degrees of freedom are sum_l g_l / delta_l at mu = m lambda.
# B0 is positive definite whenever some lambda > 0 gives a solvable fit.

.loo_eigen <- function(ys, ps, penalty) {
  S <- crossprod(ps)
  R <- (penalty + t(penalty)) / 2
  c0 <- if (sum(diag(R)) > 0) sum(diag(S)) / sum(diag(R)) else 1
  U0 <- chol(S + c0 * R)
  X <- backsolve(U0, S, transpose = TRUE)
  M <- backsolve(U0, t(X), transpose = TRUE)
  e <- eigen((M + t(M)) / 2, symmetric = TRUE)
  g <- pmin(pmax(e$values, 0), 1)
  T <- backsolve(U0, e$vectors)
  Q <- ps %*% T
  list(g = g, c0 = c0, T = T, Q = Q, Q2 = Q^2, Z = crossprod(Q, ys), m = nrow(ps))
}

# 1/delta for scales mu (one per column), the unseen directions at mu = 0
# set to 0.
.loo_eigen_inverse <- function(e, mu) {
  delta <- e$g + outer(1 - e$g, mu / e$c0)
  inv <- 1 / delta
  inv[!is.finite(inv)] <- 0
  inv
}

# Leave-one-out criterion of curves `idx` at their own lambdas (one each),
# and the number of their left-out errors the guard flags (1 - h below the
# threshold), which the identity still computes here.
.loo_eigen_cv <- function(e, ys, lambda, idx, threshold) {
  inv <- .loo_eigen_inverse(e, (e$m - 1) * lambda)
  F <- e$Q %*% (e$Z[, idx, drop = FALSE] * inv)
  D <- 1 - e$Q2 %*% inv
  E <- (ys[, idx, drop = FALSE] - F) / D
  list(cv = colSums(E^2), flagged = colSums(!(D >= threshold)))
}

.loo_eigen_df <- function(e, lambda) {
  colSums(e$g * .loo_eigen_inverse(e, e$m * lambda))
}

# The pooled criterion (the sum over curves) at one value costs O(m k^2)
# whatever the number of curves, from products made once per call. Write
# Y = Yp + Q diag(s) Z with s_l = 1/g_l for the directions the data see well
# (g_l > .loo_seen) and 0 for the others; then the residual of the fit at mu
# is r = Yp + Q diag(a) Z with a = s - 1/delta, exactly, and row j's sum of
# squares over the curves is
#   ||r_j||^2 = ||Yp_j||^2 + 2 (Q_j. a) . (Yp Z')_j. + (Q_j. a) (Z Z') (Q_j. a)',
# every term of the size of the residual itself (Yp is the data's part
# outside the fitted directions), so little cancels. The sum over j of the
# terms divided by (1 - h_j)^2 is the leave-one-out criterion; the sum of
# the terms themselves at mu = m lambda, with df, gives GCV. Per curve the
# residual's sum of squares is O(k):
#   ||r_c||^2 = ||Yp_c||^2 + sum_l (2 a_l (1 - g_l s_l) + a_l^2 g_l) Z_lc^2,
# since Q'Yp = diag(1 - g s) Z.
# Directions seen less than this are kept out of Yp: 1/g would amplify the
# rounding of their columns of Q beyond 1e4.
.loo_seen <- 1e-8

.loo_pool_setup <- function(e, ys) {
  s <- ifelse(e$g > .loo_seen, 1 / e$g, 0)
  Yp <- ys - e$Q %*% (s * e$Z)
  c(e, list(s = s, Yp = Yp, Pp = tcrossprod(Yp, e$Z), C = tcrossprod(e$Z),
            p = rowSums(Yp^2), pc = colSums(Yp^2)))
}

# Row sums of squared residuals over the curves, and 1 - h, at scale mu.
.loo_pool_rows <- function(e, mu) {
  inv <- .loo_eigen_inverse(e, mu)
  A <- e$Q * rep(e$s - inv, each = nrow(e$Q))
  rss <- e$p + 2 * rowSums(A * e$Pp) + rowSums((A %*% e$C) * A)
  list(rss = pmax(rss, 0), D = drop(1 - e$Q2 %*% inv))
}

# The pooled leave-one-out criterion at one lambda, guarded: points whose
# 1 - h falls below the threshold get the library's left-out fit. Returns
# cv and the number of points recomputed.
.loo_pool_cv <- function(e, ys, ps, penalty, lambda, threshold) {
  r <- .loo_pool_rows(e, (e$m - 1) * lambda)
  terms <- r$rss / r$D^2
  bad <- which(!(r$D >= threshold))
  if (length(bad))
    terms[bad] <- rowSums((ys[bad, , drop = FALSE] -
                             .loo_smooth_exact(ys, ps, penalty, lambda, bad))^2)
  list(cv = sum(terms), recomputed = length(bad))
}

# GCV per curve at one lambda per curve (idx the curves), O(k) per curve.
.loo_eigen_gcv <- function(e, lambda, idx) {
  inv <- .loo_eigen_inverse(e, e$m * lambda)
  a <- e$s - inv
  Z2 <- e$Z[, idx, drop = FALSE]^2
  rss <- e$pc[idx] + colSums((2 * a * (1 - e$g * e$s) + a^2 * e$g) * Z2)
  df <- colSums(e$g * inv)
  pmax(rss, 0) / (1 - df / e$m)^2
}

# Coefficients of curves idx at their own lambdas: T diag(1/delta) Z at m lambda.
.loo_eigen_coef <- function(e, lambda, idx = seq_along(lambda)) {
  e$T %*% (e$Z[, idx, drop = FALSE] * .loo_eigen_inverse(e, e$m * lambda))
}

# One lambda per curve (or one for all, pooled = TRUE) by the update
# criterion (criterion = "loo") or GCV: the criterion on `grid` (increasing,
# >= 0; the family's default grid) for all curves at once, then a
# golden-section refinement between the neighbours of each curve's best
# candidate, run on all curves together (each step one evaluation per curve
# still refining, as one matrix product) until the bracket is narrower than
# tol times the point, or maxit steps.
# The final leave-one-out criterion of every curve is recomputed by the
# guarded identity at its own lambda: curves with flagged points get the
# library's criterion for that curve (smooth_cv), and `recomputed` counts
# them.
# Returns lambda, df, cv per curve, the grid index of the best candidate,
# the grid criterion summed over the curves, the refinement steps, whether
# each curve ended at an end of the grid, the flagged evaluations during
# the search, the recomputed curves and the coefficients.
.loo_search <- function(y, phi, penalty, grid, weights = NULL, pooled = FALSE, tol = 1e-4,
                        maxit = 50L, threshold = .loo_threshold(ncol(phi)), criterion = "loo") {
  r <- .loo_rows(y, phi, weights)
  ys <- r$y
  ps <- r$phi
  n <- ncol(ys)
  gcv <- identical(criterion, "gcv")
  e <- .loo_eigen(ys, ps, penalty)
  if (gcv) e <- .loo_pool_setup(e, ys)
  flagged <- 0
  evaluate <- function(lam, idx) {
    if (gcv) return(.loo_eigen_gcv(e, lam, idx))
    v <- .loo_eigen_cv(e, ys, lam, idx, threshold)
    flagged <<- flagged + sum(v$flagged)
    v$cv
  }
  ng <- length(grid)
  cvg <- matrix(NA_real_, n, ng)
  for (l in seq_len(ng)) cvg[, l] <- evaluate(rep(grid[l], n), seq_len(n))
  grid_cv <- colSums(cvg)
  if (pooled) cvg <- matrix(grid_cv, 1L)
  units <- nrow(cvg)
  crit <- function(lam, idx) {
    if (pooled) sum(evaluate(rep(lam, n), seq_len(n))) else evaluate(lam, idx)
  }
  score <- cvg
  score[!is.finite(score)] <- Inf
  best <- max.col(-score, ties.method = "first")
  lambda <- grid[best]
  cv <- score[cbind(seq_len(units), best)]
  lo <- grid[pmax(best - 1L, 1L)]
  hi <- grid[pmin(best + 1L, ng)]
  steps <- integer(units)
  idx <- which(best > 1L & best < ng & is.finite(cv))
  if (length(idx)) {
    gr <- (sqrt(5) - 1) / 2
    a <- lo[idx]
    b <- hi[idx]
    x1 <- b - gr * (b - a)
    x2 <- a + gr * (b - a)
    f1 <- crit(x1, idx)
    f2 <- crit(x2, idx)
    live <- seq_along(idx)
    for (it in seq_len(maxit)) {
      live <- live[!(abs(b[live] - a[live]) < tol * pmax(x1[live], x2[live]))]
      if (!length(live)) break
      steps[idx[live]] <- it
      left <- live[f1[live] < f2[live]]
      right <- setdiff(live, left)
      if (length(left)) {
        b[left] <- x2[left]
        x2[left] <- x1[left]
        f2[left] <- f1[left]
        x1[left] <- b[left] - gr * (b[left] - a[left])
      }
      if (length(right)) {
        a[right] <- x1[right]
        x1[right] <- x2[right]
        f1[right] <- f2[right]
        x2[right] <- a[right] + gr * (b[right] - a[right])
      }
      at <- c(x1[left], x2[right])
      fv <- crit(at, idx[c(left, right)])
      f1[left] <- fv[seq_along(left)]
      f2[right] <- fv[length(left) + seq_along(right)]
    }
    pick <- ifelse(f1 < f2, x1, x2)
    fbest <- pmin(f1, f2)
    better <- is.finite(fbest) & fbest <= cv[idx]
    lambda[idx[better]] <- pick[better]
  }
  if (pooled) lambda <- rep(lambda, n)
  # The reported criterion: GCV as computed, or the guarded identity at each
  # curve's lambda.
  recomputed <- 0L
  if (gcv) {
    cv <- .loo_eigen_gcv(e, lambda, seq_len(n))
  } else if (pooled) {
    final <- .loo_smooth(ys, ps, penalty, lambda[1L], threshold = threshold)
    cv <- drop(final$per_curve)
    recomputed <- final$recomputed
  } else {
    v <- .loo_eigen_cv(e, ys, lambda, seq_len(n), threshold)
    cv <- v$cv
    for (j in which(v$flagged > 0 | !is.finite(cv))) {
      cv[j] <- smooth_cv(ys[, j], ps, penalty, lambda[j], loo = "refit")$cv
      recomputed <- recomputed + 1L
    }
  }
  names(lambda) <- colnames(ys)
  list(lambda = lambda, df = .loo_eigen_df(e, lambda), cv = cv, best = best, grid_cv = grid_cv,
       steps = steps, at_end = best == ng | (best == 1L & grid[1L] > 0), flagged = flagged,
       recomputed = recomputed, pooled = pooled, coef = .loo_eigen_coef(e, lambda))
}

# --------------------------------------------------------------------------
# The smoother's criterion for the families: one object per call that
# evaluates the pooled criterion (criterion "loo" or "gcv") at any lambda,
# from one diagonalization of (Phi'Phi, R) (or, when that is not positive
# definite, a factorization per value), and counts what the guard
# recomputed at each value asked for.
.loo_smoother <- function(y, phi, penalty, criterion = "loo",
                          threshold = .loo_threshold(ncol(phi))) {
  e <- tryCatch(.loo_pool_setup(.loo_eigen(y, phi, penalty), y), error = function(err) NULL)
  recomputed <- list()
  one <- function(lambda) {
    if (is.null(e)) {
      u <- .loo_smooth(y, phi, penalty, lambda, gcv = criterion == "gcv", threshold = threshold)
      return(list(cv = if (criterion == "gcv") u$gcv else u$cv, recomputed = u$recomputed))
    }
    if (criterion == "gcv") return(list(cv = sum(.loo_eigen_gcv(e, rep(lambda, ncol(y)), seq_len(ncol(y)))),
                                        recomputed = 0L))
    .loo_pool_cv(e, y, phi, penalty, lambda, threshold)
  }
  list(cv = function(lambda) {
         out <- lapply(lambda, one)
         counts <- vapply(out, `[[`, 0L, "recomputed")
         recomputed[sprintf("%.17g", lambda)] <<- as.list(counts)
         vapply(out, `[[`, 0, "cv")
       },
       recomputed = function(lambda) {
         r <- recomputed[[sprintf("%.17g", lambda)]]
         if (is.null(r)) one(lambda)$recomputed else r
       })
}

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
# library (freg_loo), and for the derivatives its v_i is solved from the
# left-out system as the library assembles it (freg_system on the design
# without i).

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
  fit <- freg_loo(design, lamphi, lam, ridge, ileft = i)
  out <- list(rss = fit$error, coef = fit$coef, status = fit$status, v = NULL)
  if (derivatives) {
    own <- freg_obs_system(design, i, ridge)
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
    u <- .blas_fixed(.loo_freg(design, w$lamphi, w$lam, w$ridge, derivatives, system, pt))
    u$key <- key
    last <<- u
    u
  }
}

# The path a criterion was computed by, in words, for the print methods.
.loo_text <- function(x) {
  if (identical(x$criterion, "gcv"))
    return("generalized cross-validation (the full fits' leverages)")
  if (!identical(x$loo, "update")) return("leave-one-out by the library's refits")
  r <- x$recomputed
  sprintf("leave-one-out by the exact update identities%s",
          if (is.null(r) || all(r == 0L)) "" else
            sprintf("; the guard recomputed %s with the library's left-out fit",
                    if (length(r) == 1L) .plural(r, x$unit %||% "point")
                    else sprintf("%d to %d %ss per value", min(r), max(r), x$unit %||% "point")))
}
