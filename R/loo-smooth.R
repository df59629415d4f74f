# The linear smoother's leave-one-out criteria from one factorization per
# value of lambda (the guard and the factorizations are in loo-update.R).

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

