# Every numerical result of the three families is bit for bit what the
# package computed before its R layer was reorganized: fixtures/bit-identity.rds
# was written by fixtures/bit-identity-before.R on that code, and
# fixtures/bit-identity-now.R computes the same set through today's API.
#
# The computation runs in a child R process with one BLAS thread, the setting
# the fixture was made with: a multithreaded BLAS blocks its products by its
# thread count, which changes last bits. On another BLAS or LAPACK than the
# fixture's the numbers may legitimately differ, and the test is skipped; so
# it is on the same OpenBLAS running another kernel (a build for many
# processors picks its kernels by the processor, or by OPENBLAS_CORETYPE),
# since each kernel blocks and orders its sums its own way.

test_that("fits, criteria and searches are bit-identical to the recorded ones", {
  skip_on_cran()
  saved <- readRDS(test_path("fixtures", "bit-identity.rds"))
  skip_if_not(identical(saved$blas, extSoftVersion()[["BLAS"]]) &&
                identical(saved$lapack, La_library()),
              "the fixture was recorded with another BLAS or LAPACK")
  skip_if_not(is.null(saved$config) || identical(saved$config, kalvorn_blas()$config),
              sprintf("the fixture was recorded with the BLAS build and kernel \"%s\", not \"%s\"",
                      saved$config, kalvorn_blas()$config))
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  env <- c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1",
           paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(test_path("fixtures", "bit-identity-now.R")),
                      shQuote(out)), env = env, stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  now <- readRDS(out)
  for (name in names(saved$values))
    expect_identical(now[[name]], saved$values[[name]], label = name)
  expect_setequal(names(now), names(saved$values))
})
