# The regression's interface: the tuning values travel with a fit or a
# search, the demo's figures are those of the model it chose, and the
# formula front end builds the design the curves path builds.

test_that("every function takes the weights and ridge from a fit, a search or a list as from numbers", {
  fr <- freg_fixture(n = 7)
  d <- fr$design
  lam <- rbind(c(1e-3, 2e-3), c(5e-4, 1e-3))
  w <- list(lamphi = 1e-3, lam = lam, ridge = 1e-4)
  fit <- freg_fit(d, lamphi = 1e-3, lam = lam, ridge = 1e-4)
  sel <- suppressWarnings(freg_select(d, lamphi = 1e-3, lam = lam, ridge = 1e-4, fit = FALSE))
  nofit <- freg_search(d, lamphi = 1e-3, lam = lam, fit = FALSE)
  # Each carrier, with what it carries; a number given by name replaces
  # the carried one.
  carriers <- list(
    fit = list(tuning = fit, w = w),
    list = list(tuning = w, w = w),
    select_without_fit = list(tuning = sel, w = sel[c("lamphi", "lam", "ridge")]),
    search_without_fit = list(tuning = nofit, w = list(lamphi = 1e-3, lam = lam, ridge = nofit$ridge)))
  for (name in names(carriers)) {
    tu <- carriers[[name]]$tuning
    v <- carriers[[name]]$w
    expect_identical(coef(freg_fit(d, tu)), coef(freg_fit(d, lamphi = v$lamphi, lam = v$lam, ridge = v$ridge)),
                     info = name)
    expect_identical(freg_loo(d, tu, ileft = 3)$coef,
                     freg_loo(d, lamphi = v$lamphi, lam = v$lam, ridge = v$ridge, ileft = 3)$coef, info = name)
    expect_identical(freg_cv(d, tu)$cv, freg_cv(d, lamphi = v$lamphi, lam = v$lam, ridge = v$ridge)$cv,
                     info = name)
    expect_identical(kalvorn:::freg_gradient(d, tu),
                     kalvorn:::freg_gradient(d, lamphi = v$lamphi, lam = v$lam, ridge = v$ridge), info = name)
    expect_identical(coef(freg_fit(d, tu, ridge = 1e-2)),
                     coef(freg_fit(d, lamphi = v$lamphi, lam = v$lam, ridge = 1e-2)), info = name)
    expect_identical(freg_cv(d, tu, ridge = c(0, 1e-2))$cv,
                     freg_cv(d, lamphi = v$lamphi, lam = v$lam, ridge = c(0, 1e-2))$cv, info = name)
  }
  # A search holding its fit hands on the values it chose: its fit and
  # predictions are the refit's, and the ridge search starts from a fit's
  # weights.
  s <- freg_search(d, fit, grid = c(0, 1e-4, 1e-2, 1))
  expect_identical(coef(freg_fit(d, s)), coef(s))
  expect_identical(predict(s, newdata = lapply(fr$x, function(x) x[, 1:2])),
                   predict(freg_fit(d, s), newdata = lapply(fr$x, function(x) x[, 1:2])))
  expect_identical(s$ridge, freg_search(d, lamphi = 1e-3, lam = lam, grid = c(0, 1e-4, 1e-2, 1))$ridge)
})

test_that("a value neither given nor carried is an error naming it, never a silent 0", {
  fr <- freg_fixture(n = 6)
  d <- fr$design
  cases <- list(
    list(quote(freg_fit(d, lamphi = 1e-3, lam = 1e-3)), "`ridge` must be given .* 0 for none"),
    list(quote(freg_fit(d, lam = 1e-3, ridge = 0)), "`lamphi` must be given"),
    list(quote(freg_loo(d, lamphi = 1e-3, ridge = 0, ileft = 2)), "`lam` must be given"),
    list(quote(freg_cv(d, lamphi = 1e-3, lam = 1e-3)), "`ridge` must be given"),
    list(quote(freg_cv(d, list(lamphi = 1e-3), lam = 1e-3)), "`ridge` must be given"),
    list(quote(kalvorn:::freg_gradient(d, list(lam = 1e-3, ridge = 0))), "`lamphi` must be given"),
    list(quote(freg_search(d, lamphi = 1e-3)), "`lam` must be given"),
    list(quote(freg_fit(d, 1e-3, 1e-3, 0)), "`tuning` must be a fit or search .*given by name"),
    list(quote(freg_fit(d, list(lambda = 1))), "`tuning` must be"),
    list(quote(freg_fit(d, smooth_fit(matrix(1:8, 4), diag(4), diag(4), lambda = 1))), "`tuning` must be"),
    list(quote(freg_fit(d, list(lam = matrix(0, 3, 2), lamphi = 0, ridge = 0))),
         "`tuning` must be a fit or search of a design with 2 predictors"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "kalvorn_input_error",
                                   info = deparse(case[[1]]))
  # A weight whose penalty is zero changes nothing and may be left out: a
  # scalar response has no intercept penalty.
  set.seed(2)
  s <- seq(0, 1, length.out = 11)
  x <- sapply(1:9, function(i) rnorm(1) * sin(pi * s) + rnorm(1))
  sof <- freg_design(colMeans(x) + rnorm(9, sd = 0.1), x, s = s,
                     predictor = bspline(seq(0, 1, by = 0.5), order = 3))
  expect_identical(coef(freg_fit(sof, lam = c(0, 1e-2), ridge = 1e-6)),
                   coef(freg_fit(sof, lamphi = 0, lam = c(0, 1e-2), ridge = 1e-6)))
})

test_that("update() of a search to its fit starts from the weights the search chose", {
  fr <- freg_fixture(n = 7)
  d <- fr$design
  s <- suppressWarnings(freg_search(d, grid = c(1e-4, 1e-2)))   # weights chosen first
  expect_match(s$remarks[1], "chosen first")
  expect_identical(coef(update(s, ridge = 1e-3)), coef(freg_fit(d, s, ridge = 1e-3)))
  expect_false(identical(coef(update(s, ridge = 1e-3)),
                         coef(freg_fit(d, lamphi = 0, lam = 0, ridge = 1e-3))))
})

# The demo's regression: the 10 chicks on diet 3 weighed at every time,
# late growth on early growth, both centred, with the demo's bases.
diet3_design <- function() {
  cw <- datasets::ChickWeight
  w <- tapply(cw$weight, list(cw$Time, cw$Chick), identity)
  w <- w[, colSums(is.na(w)) == 0]
  diet <- cw$Diet[match(colnames(w), cw$Chick)]
  days <- as.numeric(rownames(w))
  x <- w[days <= 10, diet == 3]
  y <- w[days >= 12, diet == 3]
  list(x = x - rowMeans(x), y = y - rowMeans(y), s = days[days <= 10], t = days[days >= 12],
       bases = list(intercept = bspline(c(12, 21), order = 1), response = bspline(c(12, 15, 18, 21)),
                    predictor = bspline(seq(0, 10, by = 2.5))))
}

test_that("the demo's printed errors are the chosen model's, recomputed by refits without each chick", {
  r <- diet3_design()
  des <- function(keep, ...) freg_design(r$y[, keep, drop = FALSE], r$x[, keep, drop = FALSE], t = r$t,
                                         s = r$s, intercept = r$bases$intercept,
                                         response = r$bases$response, predictor = r$bases$predictor, ...)
  n <- ncol(r$y)
  # The weights and criterion the issue quotes for this model, measured with
  # the surface's integrated roughness as its penalty.
  si <- suppressWarnings(freg_search(des(seq_len(n), penalty = "integrated")))
  expect_equal(as.vector(si$lam), c(384.9, 2952.8), tolerance = 1e-3)
  expect_identical(si$ridge, 0)
  expect_equal(si$cv, 47728, tolerance = 1e-4)
  d <- des(seq_len(n))
  s <- suppressWarnings(freg_search(d))
  # What the demo prints, as it computes it.
  loo <- lapply(seq_len(n), function(i) freg_loo(d, s, ileft = i))
  pure <- sum(vapply(loo, `[[`, 0, "loo_error"))
  expect_equal(freg_cv(d, s)$cv, s$cv, tolerance = 1e-10)
  expect_equal(freg_cv(d, s)$loo_error, pure, tolerance = 1e-10)
  # The oracle: a design without chick i fitted at the chosen values, its
  # prediction of chick i on the grid, and its squared error by the grid's
  # quadrature (which integrates every product of the design).
  wt <- quad_weights(r$t)
  brute <- vapply(seq_len(n), function(i) {
    p <- drop(predict(freg_fit(des(-i), s), newdata = r$x[, i]))
    expect_equal(loo[[i]]$yhat, p, tolerance = 1e-8, info = i)
    sum(wt * (r$y[, i] - p)^2)
  }, 0)
  expect_equal(pure, sum(brute), tolerance = 1e-6)
  # The mean curve of the other chicks, for the centred curves.
  mean_curve <- sum(vapply(seq_len(n), function(i)
    sum(wt * (r$y[, i] - rowMeans(r$y[, -i]))^2), 0))
  expect_equal((n / (n - 1))^2 * sum(d$yy), mean_curve, tolerance = 1e-12)
  expect_lt(pure, mean_curve / 5)
})

# Long data frames of the response and the predictor: 8 curves, some
# missing a point, one id only on the response side.
long_pair <- function(seed = 5) {
  set.seed(seed)
  s <- seq(0, 4, by = 0.5)
  t <- seq(5, 9, by = 0.5)
  ids <- sprintf("c%d", 1:8)
  a <- rnorm(8)
  x <- data.frame(id = rep(ids, each = length(s)), day = rep(s, 8))
  x$size <- sin(x$day) + rep(a, each = length(s)) + rnorm(nrow(x), sd = 0.05)
  y <- data.frame(id = rep(c(ids, "extra"), each = length(t)), day = rep(t, 9))
  y$out <- 1 + rep(c(a, 0), each = length(t)) * y$day / 5 + rnorm(nrow(y), sd = 0.05)
  list(x = x[-c(3, 20), ], y = y[-7, ], xfull = x, yfull = y[y$id != "extra", ], s = s, t = t)
}

test_that("the formula front end builds the curves path's design, and the matrix path's on a grid", {
  lp <- long_pair()
  expect_warning(d <- freg_design(out ~ day | id, list(size = size ~ day | id), data = list(lp$y, lp$x)),
                 "1 id not on every side of the regression, left out: .*extra", class = "kalvorn_input_warning")
  yc <- curves(lp$y, out ~ day | id)
  xc <- curves(lp$x, size ~ day | id)
  yc <- yc[xc$names]
  h <- freg_design(yc, xc, intercept = hand_default_basis(lp$y$day), predictor = hand_default_basis(lp$x$day))
  arrays <- c("ytheta", "xpsi", "yphi", "yy", "gphi", "gphith", "gthth", "rphi", "pen1", "pen2", "dims")
  expect_identical(unclass(d)[arrays], unclass(h)[arrays])
  expect_identical(d$points, h$points)
  w <- list(lamphi = 1e-2, lam = c(1e-1, 1e-2), ridge = 1e-6)
  expect_identical(coef(freg_fit(d, w)), coef(freg_fit(h, w)))
  expect_identical(freg_cv(d, w)$cv, freg_cv(h, w)$cv)
  # One data frame for both sides, and a formula alone for one predictor.
  both <- merge(lp$yfull, lp$xfull, all = TRUE)
  one <- freg_design(out ~ day | id, size ~ day | id, data = list(lp$yfull, lp$xfull))
  expect_identical(unclass(one)[arrays], unclass(freg_design(out ~ day | id, size ~ day | id,
                                                            data = both[!is.na(both$out) | !is.na(both$size), ]))[arrays])
  # Complete curves on a grid, integrated by quadrature, are the matrix
  # path's design with the same bases.
  q <- freg_design(out ~ day | id, size ~ day | id, data = list(lp$yfull, lp$xfull),
                   integrate = "quadrature")
  ym <- matrix(lp$yfull$out, length(lp$t))
  xm <- matrix(lp$xfull$size, length(lp$s))
  m <- freg_design(ym, xm, t = lp$t, s = lp$s, intercept = hand_default_basis(lp$t),
                   predictor = hand_default_basis(lp$s))
  expect_equal(coef(freg_fit(q, w)), coef(freg_fit(m, w)), tolerance = 1e-10)
  expect_equal(freg_cv(q, w)$cv, freg_cv(m, w)$cv, tolerance = 1e-10)
  # New predictor curves as a long data frame, read by the design's formula.
  new <- lp$x[lp$x$id %in% c("c2", "c5"), ]
  expect_identical(predict(freg_fit(d, w), newdata = new),
                   predict(freg_fit(d, w), newdata = curves(new, size ~ day | id)))
  expect_error(predict(freg_fit(m, w), newdata = new), "`newdata` must be matrices or curves\\(\\) for a fit whose design was not made from formulas")
  # The names of the data in the results.
  expect_output(print(freg_fit(d, w)), "out ~ day \\| id on size = size ~ day \\| id")
  expect_output(print(freg_fit(d, w)), "default bases .*: intercept, response, predictor")
  expect_identical(kalvorn:::.freg_labels(d)$surface, "Coefficient surface beta(t, s): out (t) on size (s)")
})

test_that("the front end refuses what it cannot read, naming the argument", {
  lp <- long_pair()
  cases <- list(
    list(quote(freg_design(out ~ day, size ~ day | id, data = lp$y)), "`y` must be a formula value ~ time \\| id"),
    list(quote(freg_design(out ~ day | id, lp$x, data = lp$y)), "`x` must be a formula"),
    list(quote(freg_design(out ~ day | id, list(size ~ day), data = lp$y)), "`x\\[\\[1\\]\\]` must be a formula value ~ time \\| id"),
    list(quote(freg_design(out ~ day | id, size ~ day | id, data = list(lp$y))), "`data` must be a data frame in long format, or a list of 2"),
    list(quote(freg_design(out ~ day | id, size ~ day | id, data = list(lp$y, lp$x[lp$x$id == "c1", ]))), "`data` must be at least two ids"),
    list(quote(freg_design(out ~ day | id, size ~ day | id, data = list(lp$y[lp$y$day < 6, ], lp$x))),
         "`intercept` must be given when the data have fewer than 4 distinct times"))
  for (case in cases) expect_error(suppressWarnings(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
})
