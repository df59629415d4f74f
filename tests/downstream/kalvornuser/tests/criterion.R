# The criterion computed through the linked routine is kalvorn's own.
library(kalvornuser)
b <- kalvorn::bspline(seq(0, 12, by = 2))
phi <- kalvorn::eval_basis(b, seq(0.5, 11.5))
R <- kalvorn::basis_penalty(b)
y <- matrix(datasets::nottem, 12)
lambda <- 10^seq(-4, 0)
got <- loo_criterion(y, phi, R, lambda)
want <- kalvorn::smooth_cv(y, phi, R, lambda)$cv
stopifnot(length(got) == length(lambda), all(is.finite(got)),
          isTRUE(all.equal(got, want, tolerance = 1e-12)))

# A long call stopped inside kalvorn does not come back to the calling C++
# code with NaN as if it had succeeded: once the routine has returned,
# kalvorn's entry lets R's condition go on, as any R API call that signals
# does. A time limit is R's ordinary error, which try() catches; an
# interrupt is R's interrupt condition. 4000 values of lambda on 600 curves
# take minutes. The BLAS runs one thread meanwhile (a direct call runs at
# the caller's count, and a threaded BLAS would spend many cores on these
# small systems).
blas <- .Call(kalvorn:::C_blas_threads, 1L)
set.seed(1)
t <- seq(0, 1, length.out = 400)
y_long <- sin(2 * pi * t) + matrix(rnorm(400 * 600, sd = 0.1), 400)
b_long <- kalvorn::bspline(seq(0, 1, length.out = 20))
long <- function() loo_criterion(y_long, kalvorn::eval_basis(b_long, t),
                                 kalvorn::basis_penalty(b_long), 10^seq(-4, 0, length.out = 4000))
started <- Sys.time()
r <- try({
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  long()
}, silent = TRUE)
setTimeLimit()
stopifnot(inherits(r, "try-error"), grepl("reached elapsed time limit", r),
          difftime(Sys.time(), started, units = "secs") < 10)
# The interrupt comes from a forked child half a second into the call.
if (.Platform$OS.type == "unix") {
  pid <- Sys.getpid()
  job <- parallel::mcparallel({
    Sys.sleep(0.5)
    tools::pskill(pid, tools::SIGINT)
  })
  started <- Sys.time()
  caught <- tryCatch(long(), interrupt = function(c) "interrupt")
  invisible(parallel::mccollect(job))
  stopifnot(identical(caught, "interrupt"), difftime(Sys.time(), started, units = "secs") < 10)
}
invisible(.Call(kalvorn:::C_blas_threads, blas))
# The session goes on, and the routine answers right.
stopifnot(isTRUE(all.equal(loo_criterion(y, phi, R, lambda), want, tolerance = 1e-12)))
