# One call of a family under the address-space limit its shell has set
# (tools/memory-limit.sh runs it): builds the data, prints the process's
# virtual size before the call (`before <kB>`), then the call's outcome: the
# condition's classes and message, or "no error". The sizes make the
# compiled routine's scratch far larger than the R objects around it.
# With a second argument "size" it stops after printing the size.
#   Rscript tools/memory-limit.R smooth_fit|smooth_cv|positive_fit|freg_cv [size]
suppressPackageStartupMessages(library(kalvorn))
case <- commandArgs(TRUE)[1]
size_only <- identical(commandArgs(TRUE)[2], "size")
vm_kb <- function() {
  line <- grep("^VmSize:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub("VmSize:", "", line)), " +")[[1]][1])
}
set.seed(1)
call <- switch(case,
  smooth_fit = , smooth_cv = {
    # coefest_ needs k x k and k x m doubles; crval_ also the reduced data.
    t <- seq(0, 1, length.out = 4000)
    b <- bspline(seq(0, 1, length.out = 1499))
    phi <- eval_basis(b, t)
    R <- basis_penalty(b)
    y <- sin(2 * pi * t) + matrix(rnorm(4000 * 2, sd = 0.1), 4000)
    if (case == "smooth_fit") function() smooth_fit(y, phi, R, lambda = 1e-4)
    else function() smooth_cv(y, phi, R, 1e-4, loo = "refit")
  },
  positive_fit = {
    # nlcoefest_ holds the k (k + 1) / 2 x m outer products.
    t <- seq(0, 1, length.out = 2000)
    b <- bspline(seq(0, 1, length.out = 149))
    y <- exp(sin(2 * pi * t) + matrix(rnorm(2000 * 2, sd = 0.1), 2000))
    phi <- eval_basis(b, t)
    R <- basis_penalty(b)
    function() positive_fit(y, phi, R, lambda = 1e-4)
  },
  freg_cv = {
    # Every refit of kalvorncv_ solves a system of order N, the unknowns.
    n <- 20
    t <- seq(0, 1, length.out = 15)
    b <- bspline(seq(0, 1, length.out = 40))
    d <- freg_design(matrix(rnorm(15 * n), 15), matrix(rnorm(15 * n), 15), t,
                     intercept = bspline(seq(0, 1, by = 0.25)), response = b, predictor = b)
    function() freg_cv(d, lamphi = 0, lam = 0, ridge = 1e-3, loo = "refit")
  })
invisible(gc())
cat("before", vm_kb(), "\n")
if (size_only) quit(save = "no")
r <- tryCatch({ call(); "no error" }, error = function(e) e)
if (inherits(r, "error")) {
  cat(paste(class(r), collapse = "/"), "\n", conditionMessage(r), "\n", sep = "")
} else cat(r, "\n")
