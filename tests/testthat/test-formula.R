# The formula front end: value ~ time | id with data = is the curves path
# with the default basis and penalty, bit for bit, and the results keep the
# formula, the data's names and a data-frame predict().

long_data <- function(ncurves = 3, m = 15, seed = 4) {
  set.seed(seed)
  t <- seq(0, 2, length.out = m)
  d <- data.frame(tt = rep(t, ncurves), who = rep(letters[seq_len(ncurves)], each = m))
  d$val <- exp(sin(pi * d$tt) + rep(seq_len(ncurves), each = m) / 4) + rnorm(nrow(d), sd = 0.05)
  d
}

test_that("every function of the smoothing families and fpca gives the curves path's result with the default basis", {
  d <- long_data()
  th <- Theoph[Theoph$Subject %in% c("1", "4", "9"), ]
  x <- curves(d, val ~ tt | who)
  xt <- curves(th, conc ~ Time | Subject)
  b <- hand_default_basis(d$tt)
  bt <- hand_default_basis(th$Time)
  R <- basis_penalty(b, 2)
  Rt <- basis_penalty(bt, 2)
  cases <- list(
    smooth_fit = list(smooth_fit(val ~ tt | who, data = d, lambda = 1e-3),
                      smooth_fit(x, b, R, lambda = 1e-3)),
    smooth_search = list(smooth_search(val ~ tt | who, data = d), smooth_search(x, b, R)),
    smooth_cv = list(smooth_cv(val ~ tt | who, data = d, lambda = c(1e-4, 1e-2)),
                     smooth_cv(x, b, R, c(1e-4, 1e-2))),
    positive_fit = list(positive_fit(conc ~ Time | Subject, data = th, df = 5),
                        positive_fit(xt, bt, Rt, df = 5)),
    positive_search = list(positive_search(conc ~ Time | Subject, data = th),
                           positive_search(xt, bt, Rt)),
    positive_cv = list(positive_cv(conc ~ Time | Subject, data = th, lambda = c(0.1, 1)),
                       positive_cv(xt, bt, Rt, c(0.1, 1))))
  for (name in names(cases)) {
    a <- cases[[name]][[1L]]
    h <- cases[[name]][[2L]]
    if (inherits(a, "kalvorn_cv")) {
      expect_identical(a$cv, h$cv, info = name)
      next
    }
    expect_identical(coef(a), coef(h), info = name)
    expect_identical(a$lambda, h$lambda, info = name)
    expect_identical(a$basis, h$basis, info = name)
    expect_identical(a$penalty, h$penalty, info = name)
  }
  # Principal components take the same front end.
  pa <- fpca(val ~ tt | who, data = d, nboot = 0)
  ph <- fpca(x, b, R, nboot = 0)
  expect_identical(pa$values, ph$values)
  expect_identical(pa$scores, ph$scores)
  expect_identical(names(augment(pa))[1:3], c("who", "tt", "val"))
  # Curves sharing their points are one group: the matrix call's result.
  ymat <- matrix(d$val, ncol = 3, dimnames = list(NULL, letters[1:3]))
  m <- smooth_fit(ymat, eval_basis(b, unique(d$tt)), R, lambda = 1e-3)
  expect_equal(coef(cases$smooth_fit[[1L]]), coef(m), tolerance = 1e-12)
})

test_that("the default basis is sized and placed from the distinct times", {
  d <- long_data(ncurves = 2, m = 6)
  f <- smooth_fit(val ~ tt | who, data = d, lambda = 1e-2)
  expect_identical(f$basis$nbasis, 6L)   # min(10, 6 distinct times)
  # Its 4 breakpoints split the 6 distinct times evenly, 2 per interval.
  u <- unique(d$tt)
  expect_identical(as.vector(table(cut(u, f$basis$breaks, include.lowest = TRUE))), c(2L, 2L, 2L))
  expect_equal(range(f$basis$breaks), range(u))
  # Theophylline has no observation between 12 and 24 hours: no breakpoint
  # falls in that gap, as it would with equally spaced ones.
  s <- positive_fit(conc ~ Time | Subject, data = Theoph, lambda = 1)
  expect_identical(s$basis$nbasis, 10L)
  expect_false(any(s$basis$breaks > 12.15 & s$basis$breaks < 23.7))
  expect_equal(range(s$basis$breaks), range(Theoph$Time))
  # A basis given without a penalty gets the second-derivative penalty.
  b <- bspline(seq(0, 2, by = 0.25))
  g <- smooth_fit(val ~ tt | who, data = d, phi = b, lambda = 1e-2)
  expect_identical(g$penalty, basis_penalty(b, 2))
  expect_identical(coef(g), coef(smooth_fit(curves(d, val ~ tt | who), b, basis_penalty(b), 1e-2)))
  expect_output(print(f), "val ~ tt \\| who; basis: B-splines of order 4, 6 functions on \\[0, 2\\] \\(default.*penalty: integrated squared second derivative \\(default\\)")
  expect_output(print(g), "penalty: integrated squared second derivative \\(default\\)")
  expect_output(print(smooth_fit(val ~ tt | who, data = d, phi = b, penalty = basis_penalty(b, 1),
                                 lambda = 1e-2)), "on \\[0, 2\\]; penalty: as given")
})

test_that("a formula without an id is one curve", {
  d <- long_data(ncurves = 1)
  f <- smooth_fit(val ~ tt, data = d, df = 5)
  expect_identical(ncol(coef(f)), 1L)
  expect_equal(f$df, 5, tolerance = 1e-6)
  expect_identical(formula(f), val ~ tt)
  expect_identical(names(model.frame(f)), c("tt", "val"))
  p <- predict(f, newdata = data.frame(tt = c(0.5, 1)))
  expect_identical(p, predict(f, c(0.5, 1)))
})

test_that("formula, terms and model.frame give back the model; update refits it", {
  d <- long_data()
  s <- smooth_search(val ~ tt | who, data = d)
  expect_identical(formula(s), val ~ tt | who)
  expect_identical(attr(terms(s), "term.labels"), c("tt", "who"))
  mf <- model.frame(s)
  expect_identical(names(mf), c("who", "tt", "val"))
  expect_identical(nrow(mf), nobs(s))
  expect_equal(mf$val, d$val)
  f <- update(s, lambda = 1e-2)
  expect_s3_class(f, "kalvorn_smooth")
  expect_identical(coef(f), coef(smooth_fit(val ~ tt | who, data = d, lambda = 1e-2)))
  expect_identical(formula(f), formula(s))
  fx <- smooth_fixture()
  m <- smooth_fit(fx$y, fx$phi, fx$penalty, 1e-3)
  for (fun in list(formula, terms, model.frame))
    expect_error(fun(m), "made from a formula")
})

test_that("predict() takes a data frame with the time column and optionally the id", {
  th <- Theoph[Theoph$Subject %in% c("2", "7", "11"), ]
  s <- positive_search(conc ~ Time | Subject, data = th)
  at <- c(0.5, 3, 12)
  whole <- predict(s, at)
  expect_identical(predict(s, newdata = data.frame(Time = at)), whole)
  nd <- data.frame(Time = c(12, 0.5, 3, 0.5), Subject = c("7", "2", "11", "11"))
  p <- predict(s, newdata = nd)
  expect_identical(p, whole[cbind(match(nd$Time, at), match(nd$Subject, colnames(whole)))])
  band <- predict(s, newdata = nd, interval = "confidence")
  full <- predict(s, at, interval = "confidence")
  pick <- cbind(match(nd$Time, at), match(nd$Subject, colnames(whole)))
  expect_identical(band$fit, full$fit[pick])
  expect_identical(band$lower, full$lower[pick])
  expect_identical(band$se.fit, full$se.fit[pick])
  expect_identical(band$df, unname(full$df[pick[, 2]]))
  expect_error(predict(s, newdata = data.frame(time = 1)),
               "`newdata` must be a data frame with the time column \"Time\"")
  expect_error(predict(s, newdata = data.frame(Time = "a")), "`newdata` must be a numeric time column")
  expect_error(predict(s, newdata = data.frame(Time = 1, Subject = "99")),
               "`newdata` must be ids of curves of the fit.*\"99\"")
})

test_that("bad formulas and data are refused naming the argument", {
  d <- long_data()
  fx <- smooth_fixture()
  cases <- list(
    list(quote(smooth_fit(val ~ tt | who, lambda = 1)), "`data` must be a data frame in long format"),
    list(quote(smooth_fit(val ~ tt | who, data = as.list(d), lambda = 1)), "`data` must be a data frame"),
    list(quote(smooth_fit(fx$y, fx$phi, fx$penalty, 1, data = d)),
         "`data` must be NULL unless `y` is a formula"),
    list(quote(smooth_fit(val ~ tt + who, data = d, lambda = 1)), "`y` must be a formula value ~ time \\| id"),
    list(quote(smooth_fit(val ~ zz | who, data = d, lambda = 1)), "`time` must be a column of `data`"),
    list(quote(smooth_fit(val ~ tt | who, data = d, phi = eval_basis(bspline(0:2), d$tt), lambda = 1)),
         "`phi` must be a basis .* for a formula `y`"),
    list(quote(positive_search(val ~ tt | who, data = d[d$tt < 0.4, ])),
         "`phi` must be given when the data have fewer than 4 distinct times"))
  expect_refused(cases)
})

test_that("the criteria take df = as the fits do, and print both", {
  d <- long_data()
  th <- Theoph[Theoph$Subject %in% c("3", "6"), ]
  cases <- list(
    smooth = list(cv = function(...) smooth_cv(val ~ tt | who, data = d, ...),
                  fit = function(df) smooth_fit(val ~ tt | who, data = d, df = df)),
    positive = list(cv = function(...) positive_cv(conc ~ Time | Subject, data = th, ...),
                    fit = function(df) positive_fit(conc ~ Time | Subject, data = th, df = df)))
  for (name in names(cases)) {
    k <- cases[[name]]
    by_df <- k$cv(df = c(4, 6))
    lambdas <- vapply(c(4, 6), function(v) k$fit(v)$lambda, 0)
    expect_identical(by_df$values, lambdas, info = name)
    expect_identical(by_df$cv, k$cv(lambda = lambdas)$cv, info = name)
    expect_output(print(by_df), "lambda df", info = name)
    expect_error(k$cv(lambda = 1, df = 4), "`df` must be NULL when `lambda` is given", info = name)
    expect_error(k$cv(), "`lambda` must be given \\(or `df`\\)", info = name)
  }
})

test_that("the README's and the demo's formula searches are the matrix path's for the same basis", {
  # nottem in long format with the periodic basis the README gives, and the
  # complete chicks with the default basis: the same searches on the
  # points x curves matrix with the basis evaluated at the common times.
  nott <- data.frame(temp = as.numeric(nottem), month = rep(seq(0.5, 11.5), 20),
                     year = rep(1920:1939, each = 12))
  yearly <- bspline(seq(0, 12, by = 1.5), periodic = TRUE)
  temp <- matrix(nottem, 12, dimnames = list(NULL, 1920:1939))
  full <- names(which(table(as.character(ChickWeight$Chick)) == 12L))
  chicks <- ChickWeight[as.character(ChickWeight$Chick) %in% full, ]
  chicks <- chicks[order(as.character(chicks$Chick), chicks$Time), ]
  weight <- matrix(chicks$weight, 12, dimnames = list(NULL, unique(as.character(chicks$Chick))))
  days <- sort(unique(chicks$Time))
  pc <- positive_search(weight ~ Time | Chick, data = chicks)
  cases <- list(
    smoother = list(formula = smooth_search(temp ~ month | year, data = nott, phi = yearly),
                    matrix = function(b) smooth_search(temp, eval_basis(b, seq(0.5, 11.5)),
                                                       basis_penalty(b, 2))),
    positive = list(formula = pc,
                    matrix = function(b) positive_search(weight, eval_basis(b, days), basis_penalty(b, 2))))
  for (name in names(cases)) {
    f <- cases[[name]]$formula
    m <- cases[[name]]$matrix(f$basis)
    expect_equal(f$lambda, m$lambda, tolerance = 1e-10, info = name)
    expect_equal(f$cv, m$cv, tolerance = 1e-10, info = name)
    expect_equal(unname(f$df), unname(m$df), tolerance = 1e-10, info = name)
    expect_equal(coef(f)[, colnames(coef(m))], coef(m), tolerance = 1e-8, info = name)
  }
  expect_identical(pc$basis$nbasis, 10L)
})
