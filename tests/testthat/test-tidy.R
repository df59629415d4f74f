# tidy(), glance(), augment(), simulate(), autoplot(), residuals(type =) and
# summary() of every fit and search of the smoothing families, checked
# against the fit's own methods and against lm() on the same data.

tidy_cases <- function() {
  fx <- smooth_fixture(m = 20, ncurves = 3)
  miss <- fx$y
  miss[c(2, 7), 1] <- NA
  w <- matrix(rep(c(1, 2), length.out = length(fx$y)), nrow(fx$y))
  th <- Theoph[Theoph$Subject %in% c("1", "5", "8"), ]
  cw <- ChickWeight[ChickWeight$Chick %in% c("1", "2", "3", "4"), ]
  list(
    smooth_fit = smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4),
    smooth_missing = smooth_fit(miss, fx$phi, fx$penalty, 1e-4),
    smooth_weights = smooth_fit(fx$y, fx$phi, fx$penalty, 1e-4, weights = w),
    smooth_search = smooth_search(weight ~ Time | Chick, data = cw),
    smooth_per_curve = smooth_search(fx$y, fx$phi, fx$penalty, pooled = FALSE),
    positive_fit = positive_fit(conc ~ Time | Subject, data = th, lambda = 1),
    positive_search = positive_search(conc ~ Time | Subject, data = th))
}

# The observed values of a fit, as one vector in augment()'s order, with
# their curve and weight.
observed_of <- function(x) {
  if (inherits(x$fitted, "kalvorn_curves")) {
    y <- Map(`+`, x$fitted$y, x$residuals$y)
    return(list(y = unlist(y, use.names = FALSE), id = rep(names(y), lengths(y)),
                w = if (is.null(x$weights)) 1 else unlist(x$weights)))
  }
  y <- x$fitted + x$residuals
  keep <- !is.na(y)
  list(y = y[keep], id = col(y)[keep], w = if (is.null(x$weights)) 1 else x$weights[keep])
}

test_that("tidy, glance and augment agree with the fit's methods and with lm()", {
  for (name in names(cases <- tidy_cases())) {
    x <- cases[[name]]
    td <- tidy(x)
    expect_identical(nrow(td), ncol(coef(x)), info = name)
    expect_equal(sum(td$rss), deviance(x), tolerance = 1e-12, info = name)
    expect_identical(sum(td$nobs), nobs(x), info = name)
    expect_equal(td$df, rep_len(unname(x$df), nrow(td)), info = name)
    gl <- glance(x)
    expect_identical(nrow(gl), 1L, info = name)
    expect_equal(gl$deviance, deviance(x), info = name)
    expect_equal(gl$logLik, as.numeric(logLik(x)), info = name)
    expect_equal(gl$AIC, AIC(x), info = name)
    expect_equal(gl$sigma, sigma(x), info = name)
    # The null deviance is that of each curve's own (weighted) mean.
    o <- observed_of(x)
    null <- lm(o$y ~ factor(o$id), weights = rep_len(o$w, length(o$y)))
    expect_equal(gl$null.deviance, sum(weighted.residuals(null)^2), tolerance = 1e-10, info = name)
    expect_equal(gl$dev.explained, 1 - deviance(x) / gl$null.deviance, info = name)
    au <- augment(x, se_fit = TRUE)
    expect_identical(nrow(au), length(o$y), info = name)
    expect_equal(au[[3L]], o$y, info = name)
    expect_equal(au$.fitted + au$.resid, au[[3L]], tolerance = 1e-12, info = name)
    expect_true(all(au$.se.fit > 0), info = name)
    expect_identical(is.null(au$.weight), is.null(x$weights), info = name)
    if (inherits(x, "kalvorn_search")) {
      crit <- tidy(x, what = "criterion")
      expect_identical(crit$criterion, x$grid$cv, info = name)
      expect_equal(glance(x)$criterion, sum(x$cv), info = name)
    }
  }
})

test_that("augment with newdata and the data's names in the columns", {
  cases <- tidy_cases()
  s <- cases$positive_search
  expect_identical(names(tidy(s))[1L], "Subject")
  expect_identical(names(augment(s))[1:5], c("Subject", "Time", "conc", ".fitted", ".resid"))
  nd <- data.frame(Time = c(2, 6), Subject = c("5", "1"))
  a <- augment(s, newdata = nd, se_fit = TRUE)
  p <- predict(s, c(2, 6), se.fit = TRUE)
  col <- match(c("5", "1"), colnames(coef(s)))
  expect_identical(a$.fitted, p$fit[cbind(1:2, col)])
  expect_identical(a$.se.fit, p$se.fit[cbind(1:2, col)])
  expect_error(augment(s, newdata = data.frame(Time = 2)), "`newdata` must be a data frame with the id column \"Subject\"")
})

test_that("simulate() draws the fitted values plus noise of the fit's scale, reproducibly", {
  cases <- tidy_cases()
  for (name in c("smooth_weights", "positive_fit", "smooth_search")) {
    x <- cases[[name]]
    set.seed(7)
    before <- .Random.seed
    sims <- simulate(x, nsim = 400, seed = 11)
    expect_identical(.Random.seed, before, info = name)   # the session's stream untouched
    expect_identical(sims, simulate(x, nsim = 400, seed = 11), info = name)
    expect_identical(dim(sims), c(nobs(x), 400L), info = name)
    au <- augment(x)
    w <- if (is.null(au$.weight)) 1 else au$.weight
    z <- (as.matrix(sims) - au$.fitted) * sqrt(w) / sigma(x)
    expect_equal(mean(z), 0, tolerance = 0.02, info = name)
    expect_equal(sd(as.vector(z)), 1, tolerance = 0.02, info = name)
  }
})

test_that("residuals(type =) give response, Pearson and deviance residuals", {
  cases <- tidy_cases()
  x <- cases$smooth_weights
  expect_identical(residuals(x, type = "response"), x$residuals)
  expect_equal(residuals(x, type = "pearson"), sqrt(x$weights) * x$residuals)
  expect_identical(residuals(x, type = "deviance"), residuals(x, type = "pearson"))
  # Gaussian least squares: the deviance is the sum of squared deviance residuals.
  expect_equal(sum(residuals(x, type = "deviance")^2), deviance(x))
  expect_error(residuals(x, type = "working"), "`type` must be one of")
})

test_that("autoplot draws the curves with bands and marks the chosen value", {
  skip_if_not_installed("ggplot2")
  cases <- tidy_cases()
  for (name in c("smooth_fit", "smooth_search", "positive_search")) {
    g <- if (grepl("search", name)) ggplot2::autoplot(cases[[name]], which = "fit") else
      ggplot2::autoplot(cases[[name]])
    b <- ggplot2::ggplot_build(g)
    kinds <- vapply(g$layers, function(l) class(l$geom)[1L], "")
    expect_identical(kinds, c("GeomRibbon", "GeomPoint", "GeomLine"), info = name)
    expect_true(all(b$data[[1L]]$ymin <= b$data[[1L]]$ymax), info = name)
  }
  s <- cases$positive_search
  g <- ggplot2::autoplot(s)
  b <- ggplot2::ggplot_build(g)
  vline <- b$data[[which(vapply(g$layers, function(l) inherits(l$geom, "GeomVline"), TRUE))]]
  expect_equal(10^vline$xintercept, s$lambda)
  expect_identical(g$labels$x, "lambda")
  expect_match(g$labels$subtitle, "1 grid value not shown")   # lambda = 0 on a log axis
  expect_identical(ggplot2::autoplot(cases$smooth_search)$labels$y, "cross-validation criterion")
  f <- ggplot2::autoplot(s, which = "fit")
  expect_identical(c(f$labels$x, f$labels$y, f$labels$colour), c("Time", "conc", "Subject"))
})

test_that("summary() reads in a few lines, with the grid on request", {
  cases <- tidy_cases()
  s <- cases$positive_search
  out <- capture.output(print(summary(s)))
  expect_lte(length(out), 10L)
  expect_match(out, "^Formula: conc ~ Time \\| Subject$", all = FALSE)
  expect_match(out, "^Basis: B-splines of order 4, 10 functions", all = FALSE)
  expect_match(out, "Deviance explained = [0-9.]+%", all = FALSE)
  expect_match(out, "^n = 33 observations on 3 curves \\(11 per curve\\)$", all = FALSE)
  expect_match(out, "a penalty per curve", all = FALSE)
  expect_match(capture.output(print(summary(cases$smooth_fit))), "a penalty per sampling point", all = FALSE)
  full <- capture.output(print(summary(s), grid = TRUE))
  expect_gt(length(full), nrow(s$grid))
  # The criterion is NaN at lambda = 0, and the print says why there.
  expect_true(is.nan(s$grid$cv[1L]))
  expect_match(full, "Not finite at lambda = 0: ", all = FALSE)
  sm <- summary(cases$smooth_missing)
  expect_equal(sm$scale, sigma(cases$smooth_missing)^2)
  expect_equal(sm$dev.explained, glance(cases$smooth_missing)$dev.explained)
})

test_that("the README's install line names the Debian package of every import and suggestion", {
  root <- file.path("..", "..")
  skip_if_not(file.exists(file.path(root, "README.md")) && file.exists(file.path(root, "DESCRIPTION")),
              "run from the source tree")
  desc <- read.dcf(file.path(root, "DESCRIPTION"), fields = c("Imports", "Suggests"))
  pkgs <- trimws(sub("\\(.*", "", unlist(strsplit(desc, ","))))
  base <- rownames(installed.packages(priority = "base"))
  wanted <- paste0("r-cran-", tolower(setdiff(pkgs, base)))
  readme <- paste(readLines(file.path(root, "README.md")), collapse = "\n")
  line <- regmatches(readme, regexpr("apt-get install r-base-core[^`]*", readme))
  expect_identical(setdiff(wanted, strsplit(gsub("\\\\\n", " ", line), "\\s+")[[1]]), character(0))
  build <- readLines(file.path(root, "tools", "rpackage.sh"))
  listed <- unlist(strsplit(paste(build, collapse = " "), "[ ()]+"))
  expect_identical(setdiff(setdiff(wanted, "r-cran-testthat"), listed), character(0))
})

# ---- Every family under the same methods --------------------------------------

# The fits and searches of every family made from formulas: each with the
# formula it came from, the number of observed values of its data, and a
# data frame of new points for predict() (new predictor curves for the
# regression). fpca's and the population's fits have no search.
family_cases <- function() {
  cw <- ChickWeight[ChickWeight$Chick %in% as.character(1:8), ]
  th <- Theoph[Theoph$Subject %in% c("1", "5", "8"), ]
  # The regression on twelve chicks: its 42 unknowns need that many curves.
  cw12 <- ChickWeight[ChickWeight$Chick %in% as.character(1:12), ]
  late <- subset(cw12, Time >= 12)
  early <- subset(cw12, Time <= 10)
  d <- freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick), data = list(late, early))
  sel <- suppressWarnings(freg_select(d))
  f_cw <- weight ~ Time | Chick
  f_th <- conc ~ Time | Subject
  nd_cw <- data.frame(Time = c(2, 6, 2), Chick = c("2", "1", "1"))
  nd_th <- data.frame(Time = c(1, 12), Subject = c("5", "1"))
  nd_x <- subset(early, Chick %in% c("3", "1"))
  one <- function(fit, formula, n, newdata) list(fit = fit, formula = formula, n = n, newdata = newdata)
  list(
    smooth_fit = one(smooth_fit(f_cw, data = cw, lambda = 1), f_cw, nrow(cw), nd_cw),
    smooth_search = one(smooth_search(f_cw, data = cw), f_cw, nrow(cw), nd_cw),
    positive_fit = one(positive_fit(f_th, data = th, lambda = 1), f_th, nrow(th), nd_th),
    positive_search = one(positive_search(f_th, data = th), f_th, nrow(th), nd_th),
    freg_fit = one(freg_fit(d, sel), f_cw, nrow(late), nd_x),
    freg_search = one(freg_search(d, sel), f_cw, nrow(late), nd_x),
    freg_select = one(sel, f_cw, nrow(late), nd_x),
    fpca = one(fpca(f_cw, data = cw), f_cw, nrow(cw), nd_cw),
    smooth_population = one(smooth_population(f_cw, data = cw), f_cw, nrow(cw), nd_cw))
}

# What each method must give, checked against the fit's other methods and
# its data; `case` is an entry of family_cases(), `info` names the row.
method_checks <- list(
  tidy = function(x, case, info) expect_gt(nrow(tidy(x)), 0L),
  glance = function(x, case, info) {
    g <- glance(x)
    expect_identical(nrow(g), 1L, info = info)
    expect_equal(g$nobs, nobs(x), info = info)
  },
  augment = function(x, case, info) {
    a <- augment(x)
    expect_identical(nrow(a), nobs(x), info = info)
    expect_equal(a$.fitted + a$.resid, a[[3L]], tolerance = 1e-12, info = info)
    expect_equal(a[[3L]], model.frame(x)[[3L]], info = info)
  },
  autoplot = function(x, case, info) {
    if (!requireNamespace("ggplot2", quietly = TRUE)) return()
    expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(x)), "ggplot_built")
  },
  simulate = function(x, case, info)
    expect_identical(dim(simulate(x, nsim = 2, seed = 1)), c(nobs(x), 2L), info = info),
  residuals = function(x, case, info) {
    r <- function(type) unlist(residuals(x, type = type)$y, use.names = FALSE)
    expect_equal(sum(r("pearson")^2), deviance(x), tolerance = 1e-10, info = info)
    expect_identical(r("deviance"), r("pearson"), info = info)
    expect_error(residuals(x, type = "working"), "`type` must be one of", info = info)
  },
  formula = function(x, case, info) {
    expect_identical(deparse(formula(x)), deparse(case$formula), info = info)
    expect_identical(attr(terms(x), "term.labels"), all.vars(case$formula)[2:3], info = info)
  },
  model.frame = function(x, case, info) {
    mf <- model.frame(x)
    expect_identical(names(mf), all.vars(case$formula)[c(3, 2, 1)], info = info)
    expect_identical(nrow(mf), case$n, info = info)
  },
  nobs = function(x, case, info) expect_identical(nobs(x), case$n, info = info),
  predict = function(x, case, info) {
    nd <- case$newdata
    p <- predict(x, newdata = nd)
    if (inherits(x, "kalvorn_freg")) {
      # The data frame's curves, read as curves() reads them.
      cv <- curves(nd, weight ~ Time | Chick)
      expect_identical(p, predict(x, newdata = cv), info = info)
      expect_identical(levels(augment(x, newdata = nd)$.curve), cv$names, info = info)
    } else {
      # One value per row: its curve's value at its time.
      at <- predict(x, newdata = nd[[1L]])
      expect_identical(p, at[cbind(seq_len(nrow(nd)), match(nd[[2L]], colnames(coef(x))))],
                       info = info)
    }
  })

# The methods a family does not define, each refused by the error given.
# fpca's residuals are checked apart: it has no deviance, and its
# observations being unweighted, its three kinds of residual agree.
refused <- list(
  fpca = list(simulate = list(function(x, case) simulate(x), "no applicable method for 'simulate'"),
              autoplot = list(function(x, case) ggplot2::autoplot(x), "not supported by autoplot"),
              predict = list(function(x, case) predict(x, newdata = case$newdata),
                             "`newdata` must be curves made by curves\\(\\)"),
              residuals = NULL))

test_that("every family's fit and search takes the same methods, or refuses one by a clear error", {
  cases <- family_cases()
  for (family in names(cases)) {
    case <- cases[[family]]
    for (m in names(method_checks)) {
      info <- sprintf("%s: %s", family, m)
      if (!(m %in% names(refused[[family]]))) {
        method_checks[[m]](case$fit, case, info)
      } else if (!is.null(no <- refused[[family]][[m]])) {
        if (m == "autoplot" && !requireNamespace("ggplot2", quietly = TRUE)) next
        expect_error(no[[1L]](case$fit, case), no[[2L]], info = info)
      }
    }
  }
  f <- cases$fpca$fit
  expect_identical(residuals(f, type = "pearson"), residuals(f))
  expect_identical(residuals(f, type = "deviance"), residuals(f))
  expect_error(residuals(f, type = "working"), "`type` must be one of")
})

# ---- The regression's coefficient functions, observations and plots ----------

test_that("tidy() of a regression gives each coefficient function with its posterior band", {
  fr <- freg_fixture(n = 9)
  des <- fr$design
  fit <- freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 1e-4)
  t <- c(0.2, 0.7)
  s <- c(0.1, 0.5, 0.9)
  td <- tidy(fit, t = t, s = s, level = 0.9)
  expect_identical(unique(td$term), c("intercept", "predictor 1", "predictor 2"))
  # The oracle: each value is a row of basis values times the unknowns, its
  # standard error that row's quadratic form in vcov(), the band the t
  # quantile on the residual degrees of freedom.
  N <- length(coef(fit))
  m <- length(fit$intercept)
  rows <- list(cbind(eval_basis(des$intercept, t), matrix(0, length(t), N - m)))
  at <- m
  for (k in 1:2) {
    th <- eval_basis(des$response[[k]], t)
    ps <- eval_basis(des$predictor[[k]], s)
    X <- matrix(0, length(t) * length(s), N)
    # vec(B_k): beta_k(t, s) = theta(t)' B_k psi(s), t running fastest.
    X[, at + seq_len(ncol(th) * ncol(ps))] <- t(sapply(seq_len(nrow(X)), function(r)
      kronecker(ps[(r - 1L) %/% length(t) + 1L, ], th[(r - 1L) %% length(t) + 1L, ])))
    rows[[k + 1L]] <- X
    at <- at + ncol(th) * ncol(ps)
  }
  X <- do.call(rbind, rows)
  se <- sqrt(rowSums((X %*% vcov(fit)) * X))
  q <- qt(0.95, df.residual(fit))
  expect_equal(td$estimate, drop(X %*% coef(fit)), tolerance = 1e-10)
  expect_equal(td$std.error, se, tolerance = 1e-8)
  expect_equal(td$conf.low, td$estimate - q * se, tolerance = 1e-8)
  expect_equal(td$conf.high, td$estimate + q * se, tolerance = 1e-8)
  expect_equal(td$t, c(t, rep(t, 3), rep(t, 3)))
  expect_equal(td$s, c(NA, NA, rep(s, each = 2), rep(s, each = 2)))
  # A search's tidy() is its fit's, with the fit's arguments.
  sr <- freg_search(des, fit)
  expect_identical(tidy(sr, t = t, s = s), tidy(freg_fit(des, sr), t = t, s = s))
})

test_that("tidy() of each kind of term: which arguments a coefficient has", {
  fr <- freg_fixture(n = 9, q = 1)
  g <- fr$t
  z <- colMeans(fr$x[[1]])
  kinds <- list(
    # kind, design, rows of the intercept and of the coefficient, NA columns
    scalar_covariate = list(freg_design(fr$y, list(z), t = g, intercept = bspline(c(0, 0.5, 1))),
                            c(21, 21), "s"),
    concurrent = list(freg_design(fr$y, fr$x[[1]][seq(1, 17, length.out = 21), ], t = g,
                                  intercept = bspline(c(0, 0.5, 1)), model = "concurrent"),
                      c(21, 21), "s"),
    scalar_response = list(freg_design(colMeans(fr$y), fr$x[[1]], s = fr$s,
                                       predictor = bspline(c(0, 0.5, 1), order = 3)),
                           c(1, 17), "t"))
  for (kind in names(kinds)) {
    k <- kinds[[kind]]
    fit <- suppressWarnings(freg_fit(k[[1]], lamphi = 1e-3, lam = 1e-3, ridge = 1e-3))
    td <- tidy(fit)
    expect_equal(as.vector(table(factor(td$term, levels = unique(td$term)))), k[[2]], info = kind)
    expect_true(all(is.na(td[[k[[3]]]][td$term != "intercept"])), info = kind)
    p <- predict(fit)
    beta <- p$surfaces[[1]]
    expect_equal(td$estimate[td$term != "intercept"],
                 if (k[[3]] == "s") beta[, 1] else beta[1, ], info = kind)
    expect_equal(td$estimate[td$term == "intercept"], p$intercept[seq_len(k[[2]][1])], info = kind)
  }
})

test_that("glance, augment and simulate of a regression read its model", {
  cw <- ChickWeight[ChickWeight$Chick %in% as.character(1:12), ]
  d <- freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick),
                   data = list(subset(cw, Time >= 12), subset(cw, Time <= 10)))
  s <- suppressWarnings(freg_search(d, lamphi = 1e-4, lam = c(1, 1)))
  fit <- freg_fit(d, s)
  g <- glance(s)
  expect_equal(unlist(g[c("n", "nobs", "df", "sigma", "deviance", "logLik", "AIC", "BIC", "df.residual")]),
               c(n = 12, nobs = nobs(fit), df = fit$df, sigma = sigma(fit), deviance = deviance(fit),
                 logLik = as.numeric(logLik(fit)), AIC = AIC(fit), BIC = BIC(fit),
                 df.residual = df.residual(fit)))
  expect_equal(unlist(g[c("lamphi", "lam[1,1]", "lam[1,2]", "ridge")]),
               c(lamphi = 1e-4, "lam[1,1]" = 1, "lam[1,2]" = 1, ridge = s$ridge))
  expect_identical(c(g$criterion, g$loo_error), c(s$cv, s$loo_error))
  expect_identical(glance(freg_search(d, s, fit = FALSE))[c("lamphi", "ridge", "criterion")],
                   g[c("lamphi", "ridge", "criterion")])
  expect_identical(tidy(s, what = "criterion")$ridge, s$grid$value)
  a <- augment(fit, se_fit = TRUE)
  expect_identical(names(a), c("Chick", "Time", "weight", ".fitted", ".resid", ".weight", ".se.fit"))
  expect_equal(a$.fitted, unlist(fitted(fit)$y, use.names = FALSE))
  expect_equal(sum(a$.weight * a$.resid^2), deviance(fit))
  expect_equal(a$.se.fit, as.data.frame(fit)$se)
  # New responses: the fit plus errors of variance sigma^2 / w, with sigma^2
  # the weighted residual sum of squares on the residual degrees of freedom.
  set.seed(5)
  before <- .Random.seed
  sims <- simulate(fit, nsim = 400, seed = 2)
  expect_identical(.Random.seed, before)
  expect_identical(sims, simulate(fit, nsim = 400, seed = 2))
  s2 <- sum(a$.weight * a$.resid^2) / df.residual(fit)
  zs <- (as.matrix(sims) - a$.fitted) * sqrt(a$.weight / s2)
  expect_equal(mean(zs), 0, tolerance = 0.02)
  expect_equal(sd(as.vector(zs)), 1, tolerance = 0.02)
})

test_that("formula, terms and model.frame of a regression from formulas, and refusals otherwise", {
  cw <- ChickWeight[ChickWeight$Chick %in% as.character(1:12), ]
  late <- subset(cw, Time >= 12)
  early <- subset(cw, Time <= 10)
  d <- freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick), data = list(late, early))
  fit <- freg_fit(d, lamphi = 1e-4, lam = 1, ridge = 1e-2)
  for (p in list(1, "early")) {
    expect_identical(formula(fit, predictor = p), weight ~ Time | Chick)
    mf <- model.frame(fit, predictor = p)
    expect_identical(nrow(mf), nrow(early))
    expect_identical(mf$weight, early$weight[order(match(early$Chick, mf$Chick[!duplicated(mf$Chick)]))])
    expect_s3_class(attr(mf, "terms"), "terms")
  }
  expect_error(formula(fit, predictor = "late"), "`predictor` must be NULL \\(the response\\) or the number or name of a predictor \\(\"early\"\\)")
  fr <- freg_fixture(n = 5)
  mfit <- freg_fit(fr$design, lamphi = 1e-3, lam = 1e-3, ridge = 1e-3)
  for (f in list(formula, terms, model.frame))
    expect_error(f(mfit), "made from matrices or curves, whose data are x\\$design\\$y and x\\$design\\$x")
})

test_that("autoplot of a regression draws the surface, the coefficients and the criterion", {
  skip_if_not_installed("ggplot2")
  cw <- ChickWeight[ChickWeight$Chick %in% as.character(1:12), ]
  d <- freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick),
                   data = list(subset(cw, Time >= 12), subset(cw, Time <= 10)))
  sel <- suppressWarnings(freg_select(d))
  layers <- function(g) vapply(g$layers, function(l) class(l$geom)[1L], "")
  g <- ggplot2::autoplot(sel, which = "fit", ngrid = 9)
  expect_identical(layers(g), c("GeomRaster", "GeomContour", "GeomPoint"))
  expect_identical(c(g$labels$x, g$labels$y), c("Time (s, predictor early)", "Time (t, response weight)"))
  # The dots are the grid points whose band excludes 0.
  td <- tidy(sel, t = seq(12, 21, length.out = 9), s = seq(0, 10, length.out = 9))
  td <- td[td$term == "early", ]
  dots <- ggplot2::ggplot_build(g)$data[[3L]]
  away <- td[td$conf.low > 0 | td$conf.high < 0, ]
  expect_equal(sort(paste(dots$x, dots$y)), sort(paste(away$s, away$t)))
  expect_identical(layers(ggplot2::autoplot(sel, which = "intercept")),
                   c("GeomRibbon", "GeomLine", "GeomHline"))
  # The criterion: one panel per weight varied, each marked at its choice.
  cr <- ggplot2::autoplot(sel)
  b <- ggplot2::ggplot_build(cr)
  vline <- b$data[[which(layers(cr) == "GeomVline")]]
  expect_identical(levels(b$layout$layout$weight), c("lamphi", "lam[1,1]", "lam[1,2]"))
  expect_equal(10^vline$xintercept, c(sel$lamphi, sel$lam))
  # A concurrent coefficient is a curve of t with its band, in the data's names.
  cd <- freg_design(Ozone ~ Day | Month, list(temp = Temp ~ Day | Month), data = airquality,
                    model = "concurrent")
  cf <- freg_fit(cd, lamphi = 1, lam = 1, ridge = 0)
  gc <- ggplot2::autoplot(cf)
  expect_identical(layers(gc), c("GeomRibbon", "GeomLine", "GeomHline"))
  expect_identical(c(gc$labels$x, gc$labels$y), c("Day (t, response Ozone)", "coefficient beta(t) of temp"))
  expect_equal(ggplot2::ggplot_build(gc)$data[[2L]]$y,
               predict(cf, t = seq(1, 31, length.out = 41))$surfaces[[1]][, 1])
})
