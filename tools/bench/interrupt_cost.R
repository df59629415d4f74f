# What the interrupt polling costs the R package, run by hand (never by CI):
#
#   Rscript tools/bench/interrupt_cost.R LIBRARY ...
#
# Each LIBRARY is an R library holding a build of the package, e.g. one of an
# earlier revision made with
#   git archive REV | tar -x -C /tmp/old && cd /tmp/old &&
#     . tools/deps.sh && . tools/rpackage.sh && build_r_package "$PWD"
# (its library is then /tmp/old/build/R/library). Every round runs each
# workload once in a fresh R per library, the libraries one after the other;
# the fastest time over the rounds is printed, and every library's results
# must be identical to the first one's, bit for bit. The workloads are chosen
# to poll as often as possible: tiny refits and Newton fits, where a poll is
# the largest share of a pass. Pin the run to one core with a single-threaded
# BLAS (OPENBLAS_NUM_THREADS=1 taskset -c N Rscript ...).
args <- commandArgs(TRUE)
rounds <- 9L
if (!length(args)) stop("usage: Rscript tools/bench/interrupt_cost.R LIBRARY ...")

workloads <- quote({
  set.seed(1)
  t <- seq(0, 1, length.out = 20)
  b <- bspline(seq(0, 1, by = 0.25))
  phi <- eval_basis(b, t)
  pen <- basis_penalty(b, 2)
  y1 <- sin(2 * pi * t) + rnorm(20, sd = 0.1)
  tp <- seq(0, 1, length.out = 100)
  bp <- bspline(seq(0, 1, length.out = 18))
  yp <- sin(2 * pi * tp) + matrix(rnorm(5000, sd = 0.1), 100)
  ypos <- exp(0.5 + sin(pi * t) + matrix(rnorm(60, sd = 0.08), 20))
  xs <- matrix(rnorm(17 * 12), 17)
  ys <- matrix(rnorm(21 * 12), 21)
  d <- freg_design(ys, xs, seq(0, 1, length.out = 21), seq(0, 1, length.out = 17),
                   intercept = bspline(seq(0, 1, by = 0.25)),
                   response = bspline(seq(0, 1, by = 0.5), order = 3))
  a <- crossprod(matrix(rnorm(9), 3))
  list(
    "crval_ 20 points x 7 basis, 1 curve, 20000 lambdas" =
      function() smooth_cv(y1, phi, pen, 10^seq(-6, 0, length.out = 20000))$cv,
    "crval_ 100 points x 20 basis, 50 curves, 200 lambdas" =
      function() smooth_cv(yp, eval_basis(bp, tp), basis_penalty(bp, 2),
                           10^seq(-6, 0, length.out = 200))$cv,
    "lamgs_ tol = 0, 20000 iterations, 20 points" =
      function() suppressWarnings(smooth_search(y1, phi, pen, 1e-8, 1,
                                                search = search_control("golden", 20000L, 0)))$cv,
    "nlcrval_ 20 points x 7 basis, 3 curves, 500 lambdas" =
      function() positive_cv(ypos, phi, pen, 10^seq(-4, 0, length.out = 500))$cv,
    "optalpha_ tol = 0, 10000 iterations, 12 observations" =
      function() suppressWarnings(freg_search(d, lamphi = 0, lam = 0, lower = 1e-8, upper = 1,
                                              fit = FALSE, search = search_control(maxit = 10000L, tol = 0)))$cv,
    "sysquadra_ 3 x 3, 50000 calls" =
      function() { s <- 0; for (i in 1:50000) s <- s + kalvorn:::quad_form(a, c(1, 2, 3)); s })
})

# One child R: loads the package from lib, times every workload once.
child <- function(lib, out) {
  code <- c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
            "suppressPackageStartupMessages(library(kalvorn))",
            sprintf("w <- local(%s)", paste(deparse(workloads), collapse = "\n")),
            "r <- lapply(w, function(f) { t0 <- proc.time()[[3]]; v <- f(); list(time = proc.time()[[3]] - t0, value = v) })",
            sprintf("saveRDS(r, %s)", deparse(out)))
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script)
  if (status != 0L) stop("the run with ", lib, " failed")
  readRDS(out)
}

best <- NULL
values <- vector("list", length(args))
for (round in seq_len(rounds)) {
  for (i in seq_along(args)) {
    r <- child(normalizePath(args[i]), tempfile(fileext = ".rds"))
    times <- vapply(r, `[[`, 0, "time")
    best <- if (is.null(best)) matrix(Inf, length(times), length(args),
                                      dimnames = list(names(times), basename(dirname(dirname(
                                        dirname(normalizePath(args))))))) else best
    best[, i] <- pmin(best[, i], times)
    v <- lapply(r, `[[`, "value")
    if (is.null(values[[i]])) values[[i]] <- v
    if (!identical(v, values[[1L]])) stop(args[i], ": results differ from ", args[1L])
  }
}
cat(sprintf("fastest of %d rounds, seconds; all results bit-identical\n", rounds))
print(round(best, 4))
if (ncol(best) > 1L) {
  cat("\nrelative to the first library:\n")
  print(round(best / best[, 1L], 3))
}
