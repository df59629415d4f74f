# REML and ML of the functional regression: the penalized fit read as a
# mixed model, as criteria for the penalty weights and the ridge.
#
# Every kind of design reaches the same normal equations (the library's
# arrays on a complete grid, the observed-points system of a response at its
# own points, scalar responses or predictors alike): the unpenalized system
# A0 = X'WX, the right side b = X'Wy, the weighted squared norm y'Wy of the
# responses and the number n of observed response values, with W the
# quadrature (or trapezoidal) weights that make each curve's squared
# residual its integral. The penalized system is
#   A = A0 + S,   S = sum_j lambda_j P_j  (+ ridge I),
# the penalties block-diagonal: R_phi on the intercept's unknowns, pen1 and
# pen2 of predictor k on its block (in the form the design was built with,
# integrated or marginal: the criterion only needs them symmetric positive
# semi-definite), the ridge on every unknown.
#
# The mixed model: y = X beta + e, e ~ N(0, sigma^2 W^-1), the part of beta
# in the joint null space of the active penalties (those with a positive
# weight; the ridge, when positive, is one of them, and then there is none)
# fixed, the rest Gaussian with precision S / sigma^2. With beta the
# penalized fit (A beta = b), D = ||y - X beta||_W^2 + beta'S beta =
# y'Wy - beta'b the penalized residual sum of squares, M the null space's
# dimension, and sigma^2 profiled out (D / (n - M) and D / n),
#   REML = (n - M) (1 + log(2 pi D / (n - M))) + log|A| - log|S|_+,
#   ML   = n (1 + log(2 pi D / n)) + log|U'AU| - log|S|_+,
# -2 times the restricted and the marginal log-likelihood up to the
# constant -log|W|, which no weight changes. |S|_+ is the product of the
# non-zero eigenvalues of S, and U an orthonormal basis of S's range (the
# random effects: ML profiles the fixed effects out instead of integrating
# them). In rho_j = log lambda_j, since beta minimizes the penalized sum,
#   dD / drho_j = lambda_j beta'P_j beta,
#   dlog|A| / drho_j = lambda_j tr(A^-1 P_j),
#   dlog|S|_+ / drho_j = lambda_j tr(S^+ P_j),
# (the range of S does not move with the weights), and the same for the
# ridge with P = I. Each is a sum over a penalty's block of the inverse
# times the penalty, from the one factorization of A.
#
# The weights can differ by many orders of magnitude (a surface smooth in
# t and nearly linear in s), and then the eigenvalues of S that come from
# the small weight are lost in rounding against the large one if S is
# formed and decomposed directly. The pseudo-determinant of each block is
# therefore computed after a similarity transform that separates the
# penalties by size: the largest (with any within a factor .reml_dominance
# of it) is decomposed alone, its range split off, and the next largest is
# decomposed on the null space that remains, and so on. In the transformed
# coordinates S is graded (each range block scaled by its own weight), and
# a Cholesky factorization after scaling the diagonal to 1 resolves every
# eigenvalue to working precision relative to its own size. log|A| is
# computed the same way from A scaled to a unit diagonal.

# Penalties within this factor of the largest (in Frobenius norm times
# weight) are decomposed together.
.reml_dominance <- 1e-3
# Eigenvalues of a sum of penalties scaled to unit Frobenius norm below this
# fraction of the largest are numerical zeros: a penalty's own smallest
# non-zero eigenvalues (a roughness penalty's on a fine basis, times a Gram
# matrix's) lie far above it, rounding (about the order times 1e-16) far
# below.
.reml_rank_tol <- .Machine$double.eps^0.7

# The number of non-zero eigenvalues of a symmetric positive semi-definite
# matrix, and its eigendecomposition.
.psd_rank <- function(M) {
  e <- eigen(M, symmetric = TRUE)
  top <- max(e$values[1L], 0)
  list(rank = if (top > 0) sum(e$values > .reml_rank_tol * top) else 0L, vectors = e$vectors)
}

# log|M| of a symmetric positive definite M and its inverse, through the
# Cholesky factor of M with its diagonal scaled to 1 (NULL when M is not
# positive definite to working precision).
.scaled_cholesky <- function(M) {
  dg <- diag(M)
  if (!all(is.finite(dg)) || any(dg <= 0)) return(NULL)
  s <- 1 / sqrt(dg)
  R <- tryCatch(chol(M * tcrossprod(s)), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  list(logdet = 2 * sum(log(diag(R))) - 2 * sum(log(s)), R = R, s = s,
       inverse = function() chol2inv(R) * tcrossprod(s))
}

# The pseudo-determinant of one block's S = sum_j lam_j P_j (each P_j
# symmetric positive semi-definite, K x K) and lam_j tr(S^+ P_j), by the
# similarity transform described above. `rank` is the rank of S, the same
# for every positive lam (computed once by the caller).
.block_pseudo_logdet <- function(P, lam, rank) {
  K <- nrow(P[[1L]])
  nrm <- vapply(P, function(M) sqrt(sum(M^2)), 0)
  S <- Map(function(M, v) M / v, P, nrm)
  lam <- lam * nrm
  todo <- seq_along(S)
  done <- 0L
  repeat {
    sub <- (done + 1L):K
    size <- vapply(todo, function(j) lam[j] * sqrt(sum(S[[j]][sub, sub]^2)), 0)
    lead <- todo[size >= .reml_dominance * max(size)]
    # The rank of the leading penalties on what is left, from their
    # unweighted sum (their weights would only blur it).
    r <- .psd_rank(Reduce(`+`, lapply(lead, function(j) S[[j]][sub, sub, drop = FALSE])))$rank
    if (r == length(sub)) {
      done <- K
      break
    }
    U <- eigen(Reduce(`+`, lapply(lead, function(j) lam[j] * S[[j]][sub, sub, drop = FALSE])),
               symmetric = TRUE)$vectors
    for (j in seq_along(S)) {
      S[[j]][, sub] <- S[[j]][, sub, drop = FALSE] %*% U
      S[[j]][sub, ] <- crossprod(U, S[[j]][sub, , drop = FALSE])
    }
    # On their null space the leading penalties are zero but for rounding.
    null <- sub[-seq_len(r)]
    for (j in lead) {
      S[[j]][null, ] <- 0
      S[[j]][, null] <- 0
    }
    done <- done + r
    todo <- setdiff(todo, lead)
    if (!length(todo) || done == K) break
  }
  if (done != rank) {
    # The steps disagree with the structural rank (a penalty whose
    # smallest eigenvalues sit at the rank tolerance): decompose S directly.
    e <- eigen(Reduce(`+`, Map(`*`, P, lam / nrm)), symmetric = TRUE)
    V <- e$vectors[, seq_len(rank), drop = FALSE]
    S <- lapply(P, function(M) crossprod(V, M %*% V))
    lam <- lam / nrm
    done <- rank
  }
  if (done == 0L) return(list(logdet = 0, trace = numeric(length(P))))
  at <- seq_len(done)
  Sr <- lapply(S, function(M) M[at, at, drop = FALSE])
  f <- .scaled_cholesky(Reduce(`+`, Map(`*`, Sr, lam)))
  if (is.null(f)) return(NULL)
  Si <- f$inverse()
  list(logdet = f$logdet, trace = vapply(seq_along(Sr), function(j) lam[j] * sum(Si * Sr[[j]]), 0))
}

# The likelihood criteria of a checked design: the unpenalized normal
# equations and the number of observed values once, the penalties' blocks,
# and a function of the weights w (lamphi, lam, ridge) giving the criterion
# `value` ("reml" or "ml"), its `gradient` in the logarithms of the weight
# vector (lamphi, lam column-major, ridge; 0 for a weight at 0), the fit
# `coef`, D, the null space's dimension and n. The last evaluation is kept,
# since L-BFGS-B asks for the value and the gradient at the same point.
.freg_likelihood <- function(d, design, criterion, call = NULL) {
  if (!inherits(design, "kalvorn_fregdata"))
    .fail("design", sprintf("a design from freg_design() for criterion = \"%s\" (the likelihood needs the number of observed response values)", criterion),
          "a list of arrays", call)
  q <- d$q
  nobs <- .freg_nobs(design)
  yy <- if (!is.null(d$points)) sum(d$points$yy) else sum(d$yy)
  # The penalties in the order of the weight vector, each with its block.
  off <- d$m + c(0L, cumsum(d$dims[, 1L] * d$dims[, 2L]))
  pen <- list(list(block = 1L, at = seq_len(d$m), P = d$rphi))
  for (col in 1:2) for (k in seq_len(q)) {
    K <- d$dims[k, 1L] * d$dims[k, 2L]
    P <- if (col == 1L) d$pen1[seq_len(K), seq_len(K), k] else d$pen2[seq_len(K), seq_len(K), k]
    pen[[length(pen) + 1L]] <- list(block = 1L + k, at = off[k] + seq_len(K), P = matrix(P, K, K))
  }
  blocks <- c(list(seq_len(d$m)), lapply(seq_len(q), function(k) off[k] + seq_len(off[k + 1L] - off[k])))
  nw <- length(pen) + 1L
  # The structure of the active penalties (a positive weight and a non-zero
  # matrix) is fixed along a search: their ranks per block and, for ML, the
  # orthonormal basis of each block's range, computed once per pattern.
  structure_of <- local({
    seen <- list()
    function(active) {
      key <- paste(as.integer(active), collapse = "")
      if (!is.null(seen[[key]])) return(seen[[key]])
      ridge <- active[nw]
      out <- lapply(seq_along(blocks), function(b) {
        K <- length(blocks[[b]])
        js <- which(active[-nw] & vapply(pen, `[[`, 0L, "block") == b)
        if (K == 0L) return(list(pens = js, rank = 0L, basis = matrix(0, 0, 0)))
        if (ridge) return(list(pens = js, rank = K, basis = diag(K)))
        if (!length(js)) return(list(pens = js, rank = 0L, basis = matrix(0, K, 0)))
        sumP <- Reduce(`+`, lapply(pen[js], function(p) p$P / sqrt(sum(p$P^2))))
        e <- .psd_rank(sumP)
        list(pens = js, rank = e$rank, basis = e$vectors[, seq_len(e$rank), drop = FALSE])
      })
      seen[[key]] <<- out
      out
    }
  })
  last <- NULL
  function(w) {
    v <- .weight_vector(w$lamphi, w$lam, w$ridge)
    if (!is.null(last) && identical(v, last$key)) return(last)
    active <- v > 0 & c(vapply(pen, function(p) any(p$P != 0), NA), TRUE)
    st <- structure_of(active)
    sys <- .freg_normal(d, w$lamphi, w$lam, w$ridge)
    fail <- list(value = Inf, gradient = rep(NA_real_, nw), coef = NULL, key = v)
    fa <- .scaled_cholesky(sys$amat)
    if (is.null(fa)) return(last <<- fail)
    Ai <- fa$inverse()
    coef <- drop(Ai %*% sys$rhs)
    D <- yy - sum(coef * sys$rhs)
    M <- d$nunk - sum(vapply(st, `[[`, 0L, "rank"))
    p <- if (criterion == "reml") nobs - M else nobs
    if (!(D > 0) || p <= 0) return(last <<- fail)
    # The pseudo-determinant and its traces, block by block.
    logS <- 0
    trS <- numeric(nw)
    for (b in seq_along(blocks)) {
      js <- st[[b]]$pens
      K <- length(blocks[[b]])
      P <- c(lapply(pen[js], `[[`, "P"), if (active[nw] && K) list(diag(K)))
      if (!length(P) || st[[b]]$rank == 0L) next
      pd <- .block_pseudo_logdet(P, v[c(js, if (active[nw]) nw)], st[[b]]$rank)
      if (is.null(pd)) return(last <<- fail)
      logS <- logS + pd$logdet
      trS[c(js, if (active[nw]) nw)] <- trS[c(js, if (active[nw]) nw)] + pd$trace
    }
    # The determinant of the system: all of A for REML, its random effects'
    # part U'AU for ML.
    if (criterion == "reml" || active[nw]) {
      logA <- fa$logdet
      Bi <- Ai
      frame <- NULL
    } else {
      U <- matrix(0, d$nunk, 0)
      for (b in seq_along(blocks)) {
        Ub <- matrix(0, d$nunk, st[[b]]$rank)
        Ub[blocks[[b]], ] <- st[[b]]$basis
        U <- cbind(U, Ub)
      }
      fb <- .scaled_cholesky(crossprod(U, sys$amat %*% U))
      if (is.null(fb)) return(last <<- fail)
      logA <- fb$logdet
      Bi <- U %*% fb$inverse() %*% t(U)
    }
    value <- p * (1 + log(2 * pi * D / p)) + logA - logS
    grad <- numeric(nw)
    for (j in which(active)) {
      if (j == nw) {
        quad <- sum(coef^2)
        trA <- sum(diag(Bi))
      } else {
        at <- pen[[j]]$at
        quad <- sum(coef[at] * (pen[[j]]$P %*% coef[at]))
        trA <- sum(Bi[at, at] * pen[[j]]$P)
      }
      grad[j] <- v[j] * (p / D * quad + trA) - trS[j]
    }
    last <<- list(value = value, gradient = grad, coef = coef, D = D, null_dim = M, nobs = nobs,
                  key = v)
    last
  }
}
