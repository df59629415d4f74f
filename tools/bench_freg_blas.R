# CPU time against elapsed time of freg_select() on the update path, with
# the session's BLAS at several thread counts: each exported call sets the
# count of its own work (options(kalvorn.blas_threads), 1 by default), so the
# session's count should change neither the CPU time (about the elapsed
# time, one thread at work) nor the result. Run by hand:
#   Rscript tools/bench_freg_blas.R [n = 200] [rounds = 3]
# Each round runs one child R session per setting of OPENBLAS_NUM_THREADS
# (unset, 8, 1), interleaved; the report gives, per setting, the minimum and
# median over the rounds of elapsed and CPU (user + system) time, and
# whether every setting's selection is identical() to the one-thread one.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
rounds <- if (length(args) >= 2L) as.integer(args[2L]) else 3L
child <- sprintf('
library(kalvorn)
set.seed(7)
n <- %d
t <- seq(0, 1, length.out = 41)
s <- seq(0, 1, length.out = 37)
x <- lapply(1:2, function(k) sapply(seq_len(n), function(i)
  rnorm(1) * sin(k * pi * s) + rnorm(1) * cos(2 * pi * s) + rnorm(1)))
ws <- quad_weights(s)
y <- sapply(seq_len(n), function(i) 0.5 + t^2 +
  drop(outer(t, s, function(a, b) sin(pi * a) * (1 + b)) %%*%% (ws * x[[1]][, i])) +
  drop(outer(t, s, function(a, b) a * b) %%*%% (ws * x[[2]][, i]))) +
  matrix(rnorm(length(t) * n, sd = 0.1), length(t))
# 11 functions per basis: 253 unknowns.
b <- bspline(seq(0, 1, by = 0.125))
d <- freg_design(y, x, t, s, intercept = b, response = b, predictor = b)
tm <- system.time(sel <- suppressWarnings(freg_select(d, select_ridge = TRUE)))
saveRDS(list(time = tm, value = sel[c("lamphi", "lam", "ridge", "cv")], coef = sel$fit$coef,
             blas = kalvorn_blas()$session_threads), commandArgs(trailingOnly = TRUE)[1L])
', n)
script <- tempfile(fileext = ".R")
writeLines(child, script)
settings <- c(unset = NA, eight = "8", one = "1")
lib <- paste(.libPaths(), collapse = .Platform$path.sep)
res <- list()
for (r in seq_len(rounds)) for (nm in names(settings)) {
  out <- tempfile(fileext = ".rds")
  env <- c(sprintf("R_LIBS=%s", lib),
           if (!is.na(settings[[nm]])) sprintf("OPENBLAS_NUM_THREADS=%s", settings[[nm]]))
  if (is.na(settings[[nm]])) {
    old <- Sys.getenv("OPENBLAS_NUM_THREADS", NA)
    Sys.unsetenv("OPENBLAS_NUM_THREADS")
  }
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), shQuote(out)),
          env = env, stdout = FALSE, stderr = FALSE)
  if (is.na(settings[[nm]]) && !is.na(old)) Sys.setenv(OPENBLAS_NUM_THREADS = old)
  res[[nm]][[r]] <- readRDS(out)
}
cat(sprintf("freg_select(select_ridge = TRUE) on %d curves, %d rounds\n", n, rounds))
for (nm in names(settings)) {
  el <- vapply(res[[nm]], function(x) x$time[["elapsed"]], 0)
  cpu <- vapply(res[[nm]], function(x) x$time[["user.self"]] + x$time[["sys.self"]], 0)
  same <- all(vapply(res[[nm]], function(x) identical(x[c("value", "coef")], res$one[[1]][c("value", "coef")]), NA))
  cat(sprintf("  OPENBLAS_NUM_THREADS %-5s (session threads %d): elapsed min %.2f s, median %.2f s; CPU min %.2f s, median %.2f s; CPU / elapsed %.2f; identical to one thread: %s\n",
              if (is.na(settings[[nm]])) "unset" else settings[[nm]], res[[nm]][[1]]$blas,
              min(el), stats::median(el), min(cpu), stats::median(cpu),
              stats::median(cpu / el), same))
}
