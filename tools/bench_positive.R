# Time of the positive-curve family on each input kind, for two or more
# installed builds of the package (for example main and a branch), run
# interleaved: each round runs every build once, each in its own R process,
# and min and median over rounds are printed per build and case. Run by hand:
#
#   Rscript tools/bench_positive.R rounds lib1 [lib2 ...]
#
# (each lib a library directory holding kalvorn). The cases:
#   matrix      positive_search() on 50 curves x 40 points, complete;
#   holes       the same matrix with 10% of its values missing (NA), given as
#               the matrix where the build accepts it, else as curves(y, time);
#   own         positive_search() on 300 curves with their own 5 to 20 points;
#   bands       predict(se.fit = TRUE) at 101 points of a fit of the own-points
#               curves (NA where the build has no standard errors for them).
# The BLAS runs at the package's thread count (one) throughout.
#
# Measured (5 rounds, main at a7638d6 against the branch that made every
# input kind groups of curves; seconds, min / median): matrix 3.65 / 3.77
# against 3.65 / 3.68; holes 4.20 / 4.30 against 4.20 / 4.31; own 4.01 /
# 4.05 against 4.01 / 4.14; bands NA (main has no standard errors for
# positive curves on their own points) against 0.029 / 0.030. About 87% of
# a grouped search is the library's left-out Newton fits, one call per
# group and run of values.
args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1L], "--child")) {
  suppressPackageStartupMessages(library(kalvorn))
  set.seed(20270102)
  t <- seq(0, 1, length.out = 40)
  y <- sapply(1:50, function(j) exp(0.5 + sin(pi * t * (1 + j / 50)))) *
    exp(matrix(rnorm(40 * 50, sd = 0.1), 40))
  b <- bspline(seq(0, 1, by = 0.1))
  R <- basis_penalty(b)
  phi <- eval_basis(b, t)
  holes <- y
  holes[sample(length(y), 0.1 * length(y))] <- NA
  m <- sample(5:20, 300, replace = TRUE)
  own <- curves(lapply(seq_along(m), function(i) {
    ti <- sort(runif(m[i]))
    list(ti, exp(0.5 + sin(pi * ti)) * exp(rnorm(m[i], sd = 0.1)))
  }))
  time <- function(expr) {
    t0 <- proc.time()[["elapsed"]]
    ok <- tryCatch({
      suppressWarnings(expr)
      TRUE
    }, error = function(e) FALSE)
    if (ok) proc.time()[["elapsed"]] - t0 else NA_real_
  }
  matrix_in <- tryCatch({
    suppressWarnings(positive_fit(holes, phi, R, 1e-3))
    TRUE
  }, error = function(e) FALSE)
  fit <- suppressWarnings(positive_fit(own, b, R, 1e-3))
  out <- c(matrix = time(positive_search(y, phi, R)),
           holes = time(if (matrix_in) positive_search(holes, phi, R) else
             positive_search(curves(holes, time = t), b, R)),
           own = time(positive_search(own, b, R)),
           bands = time(predict(fit, seq(0, 1, by = 0.01), se.fit = TRUE)))
  cat(paste(names(out), out, sep = "=", collapse = " "), "\n")
  quit(save = "no")
}
rounds <- as.integer(args[1L])
libs <- args[-1L]
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
times <- list()
for (r in seq_len(rounds)) for (lib in libs) {
  line <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--child"),
                  stdout = TRUE, env = c(paste0("R_LIBS=", lib), "OPENBLAS_NUM_THREADS=1"))
  kv <- strsplit(strsplit(trimws(tail(line, 1L)), " ")[[1L]], "=")
  value <- vapply(kv, `[`, "", 2L)
  times[[lib]] <- rbind(times[[lib]], stats::setNames(ifelse(value == "NA", NA_real_, suppressWarnings(as.numeric(value))),
                                                      vapply(kv, `[`, "", 1L)))
}
for (lib in libs) {
  cat(lib, "\n")
  tab <- times[[lib]]
  print(round(rbind(min = apply(tab, 2L, min), median = apply(tab, 2L, stats::median)), 3))
}
