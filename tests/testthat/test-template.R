# The shipped Slurm template, rendered as batchtools renders it (brew, in an
# environment holding the job's name, log file, collection file and
# resources), with the job names the package gives its runs: every #SBATCH
# line must be one directive with one value, or sbatch refuses the script
# before a job starts.

# Job names of the runs of a few calls, as the package makes them: the
# calls run on two background sessions with splitting forced.
run_job_names <- function() {
  seen <- new.env()
  seen$names <- character()
  suppressMessages(trace(".job_name", exit = bquote(assign("names", c(get("names", envir = .(seen)), returnValue()),
                                          envir = .(seen))),
        where = asNamespace("kalvorn"), print = FALSE))
  on.exit(suppressMessages(untrace(".job_name", where = asNamespace("kalvorn"))), add = TRUE)
  old <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(old), add = TRUE)
  opts <- options(kalvorn.run_overhead = 0)
  on.exit(options(opts), add = TRUE)
  fx <- smooth_fixture(m = 20, ncurves = 4, nbreaks = 6, seed = 3)
  smooth_cv(fx$y, fx$phi, fx$penalty, c(1e-4, 1e-3, 1e-2), loo = "refit")
  kalvorn::smooth_cv(fx$y, fx$phi, fx$penalty, c(1e-4, 1e-3, 1e-2), loo = "refit")
  px <- positive_fixture(m = 12, ncurves = 3, seed = 4)
  suppressWarnings(positive_cv(px$y, px$phi, px$penalty, c(1e-2, 1e-1), loo = "refit"))
  unique(seen$names)
}

render <- function(job.name, resources = list(), log.file = "/scratch/my runs/job 1.log") {
  env <- new.env(parent = baseenv())
  env$job.name <- job.name
  env$log.file <- log.file
  env$uri <- "/scratch/my runs/jobs/abc.rds"
  env$resources <- resources
  out <- utils::capture.output(brew::brew(system.file("templates", "slurm.tmpl", package = "kalvorn"),
                                          envir = env))
  out
}

# One option, '=', one shell word (bare, or in single quotes).
directive <- "^#SBATCH --[a-z][a-z-]*=([A-Za-z0-9_./:-]+|'[^']*')$"

test_that("the shipped template renders the package's job names as single directives", {
  skip_on_cran()
  skip_if_not_installed("brew")
  names <- run_job_names()
  expect_true(length(names) >= 4L)
  expect_true(all(grepl("^kalvorn-[A-Za-z0-9_]+-[0-9]+of[0-9]+$", names)), label = paste(names, collapse = " "))
  expect_true(any(grepl("^kalvorn-smooth_cv-2of2$", names)))
  expect_true(any(grepl("^kalvorn-positive_cv-", names)))

  resource_cases <- list(list(), list(ncpus = 2, memory = 512, walltime = 90),
                         list(partition = "long queue", account = "fda", qos = "normal"))
  for (name in c(names, kalvorn:::.job_word("criterion of the functional regression, run 1"))) {
    for (res in resource_cases) {
      lines <- render(name, res)
      sbatch <- grep("^#SBATCH", lines, value = TRUE)
      expect_true(all(grepl(directive, sbatch)), label = paste(sbatch, collapse = "\n"))
      expect_identical(sum(grepl("^#SBATCH --job-name=", sbatch)), 1L)
      expect_true(sprintf("#SBATCH --job-name='%s'", name) %in% sbatch)
    }
  }
  # Defaults for every resource, overridden by the plan's.
  sbatch <- grep("^#SBATCH", render("kalvorn-run-1of1"), value = TRUE)
  expect_true(all(c("#SBATCH --cpus-per-task=1", "#SBATCH --mem-per-cpu=2048", "#SBATCH --time=60")
                  %in% sbatch))
  sbatch <- grep("^#SBATCH", render("x", list(walltime = 61, partition = "long queue")), value = TRUE)
  expect_true(all(c("#SBATCH --time=2", "#SBATCH --partition='long queue'") %in% sbatch))
  expect_false(any(grepl("account|qos", sbatch)))
})

test_that("any label becomes one short job-name word", {
  cases <- c("cross-validation criterion of the linear smoother" = "cross_validation_criterio",
             "a;b `rm -rf` $(x)" = "a_b_rm_rf_x", " !! " = "run", "smooth_cv" = "smooth_cv")
  for (label in names(cases)) {
    expect_identical(kalvorn:::.job_word(label), substr(cases[[label]], 1L, 24L), label = label)
  }
})
