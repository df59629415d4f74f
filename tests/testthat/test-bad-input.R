# Bad-input battery. One table drives it: for every exported function a valid
# call and, for every one of its arguments, values that are wrong for that
# argument (wrong type, length, extents, missing and non-finite values,
# values out of range, huge values, lists, NULL, strings). Each bad value
# replaces the valid one in the valid call, and the call must
#   - fail with an error whose message names the argument as the user wrote
#     it (`lambda`, `design$yphi`, `x[[1]]`), before any compiled code runs;
#   - or, for a value marked `maybe` (a huge but finite number, a data frame
#     of numbers), which a function may accept, return or give such an error;
#   - and never crash or hang: every function's cases run in a forked child
#     with a time limit, so that a crash or a hang fails the battery naming
#     the case it happened in, instead of taking the test run down with it.
# The functions come from the package's exports and their arguments from
# their formals, so an exported function or an argument without a row fails.

# --- Bad values by role ------------------------------------------------------
# A row is list(args, bad, with): the valid call's arguments, the cases of
# each argument, and for some arguments others set alongside their cases
# (a candidate grid is given instead of an interval). A case is
# list(value, maybe, also): also lists further argument names an error may
# name instead (a mismatch between two arguments can be reported on either).
# The builders return named lists of cases.
bad <- function(value, also = NULL) list(value = value, maybe = FALSE, also = also)
maybe <- function(value, also = NULL) list(value = value, maybe = TRUE, also = also)
without <- function(cases, ...) cases[setdiff(names(cases), c(...))]

# Values that are no number at all.
not_numeric <- function() list(
  null = bad(NULL), logical = bad(TRUE), na = bad(NA), string = bad("1"), list = bad(list(1)),
  complex = bad(1i), func = bad(sum), factor = bad(factor(1)))

# One real number; with min, values below it are bad.
number <- function(min = NULL) {
  cases <- c(not_numeric(), list(
    na_real = bad(NA_real_), nan = bad(NaN), inf = bad(Inf), ninf = bad(-Inf),
    empty = bad(numeric(0)), pair = bad(c(1, 1)), matrix = bad(matrix(1, 2, 2)),
    huge = maybe(1e300)))
  if (is.null(min)) return(c(cases, list(nhuge = maybe(-1e300))))
  c(cases, list(below = bad(min - 1), nhuge = bad(-1e300)))
}

# One whole number within [min, max].
count <- function(min, max = NULL) {
  c(not_numeric(), list(
    na_int = bad(NA_integer_), nan = bad(NaN), inf = bad(Inf), empty = bad(integer(0)),
    pair = bad(c(min, min)), fraction = bad(min + 0.5), below = bad(min - 1),
    huge = bad(1e300), beyond_int = bad(2^31)),
    if (!is.null(max)) list(above = bad(max + 1)))
}

# One element of 1..n.
index <- function(n) count(1, n)

# A numeric matrix like valid. rows/cols: whether one row/column fewer is
# wrong (and which other arguments a mismatch may be blamed on).
matrix_of <- function(valid, rows = TRUE, cols = TRUE, also_rows = NULL, also_cols = NULL) {
  valid <- as.matrix(valid)
  at1 <- function(v) replace(valid, 1L, v)
  c(not_numeric(), list(
    na_value = bad(at1(NA)), nan_value = bad(at1(NaN)), inf_value = bad(at1(Inf)),
    ninf_value = bad(at1(-Inf)), char_matrix = bad(array(as.character(valid), dim(valid))),
    logical_matrix = bad(valid > 0), array3 = bad(array(valid, c(dim(valid), 2L))),
    empty = bad(matrix(0, 0, 0)), no_rows = bad(valid[0L, , drop = FALSE]),
    no_columns = bad(valid[, 0L, drop = FALSE]), huge = maybe(valid * 1e300),
    nhuge = maybe(-valid * 1e300), frame = maybe(as.data.frame(valid))),
    if (rows) list(fewer_rows = bad(valid[-1L, , drop = FALSE], also_rows)),
    if (cols) list(fewer_cols = bad(valid[, -1L, drop = FALSE], also_cols)))
}

# A numeric vector like valid; short: whether one element fewer is wrong.
vector_of <- function(valid, short = TRUE, also = NULL) {
  c(not_numeric(), list(
    na_value = bad(replace(valid, 1L, NA)), nan_value = bad(replace(valid, 1L, NaN)),
    inf_value = bad(replace(valid, 1L, Inf)), empty = bad(numeric(0)),
    two_columns = bad(cbind(valid, valid)), huge = maybe(valid * 1e300)),
    if (short) list(short = bad(valid[-1L], also)))
}

# A second factor of a product, which may have no elements.
zero_size_ok <- function(valid)
  c(without(matrix_of(valid, rows = FALSE, cols = FALSE), "empty", "no_rows", "no_columns"),
    list(empty = maybe(matrix(0, 0, 0)), no_rows = maybe(valid[0L, , drop = FALSE]),
         no_columns = maybe(valid[, 0L, drop = FALSE])))

# A factored penalty of the building blocks, where no components (a zero
# penalty) is valid.
no_penalty_ok <- function(valid)
  c(without(matrix_of(valid, cols = FALSE), "no_columns"), list(no_columns = maybe(valid[, 0L])))

# A vector of values >= 0 (a grid of smoothing parameters or ridges).
grid_of <- function(valid) c(vector_of(valid, short = FALSE), list(negative = bad(-valid)))

# Candidate values of a search (NULL, the default, is valid).
candidates <- function() c(without(vector_of(c(1e-4, 1e-3, 1e-2), short = FALSE), "null"), list(
  one = bad(1e-3), negative = bad(c(-1, 1)), unsorted = bad(c(1e-2, 1e-3)), repeated = bad(c(1, 1))))

# Degrees of freedom of a fit, within what its basis allows.
degrees <- function() c(number(0)[c("logical", "na", "string", "list", "complex", "func", "factor",
                                    "na_real", "nan", "inf", "ninf", "empty", "pair", "matrix")],
                        list(null = bad(NULL, "lambda"), zero = bad(0), beyond = bad(1e6)))

# A control object: values that are no list of settings, a setting the
# control does not have, and each setting's own bad values (named as an
# element, `search$maxit`). NULL for a setting means its default.
control_of <- function(...) {
  settings <- list(...)
  nested <- unlist(lapply(names(settings), function(s) {
    cases <- without(settings[[s]], "null")
    structure(lapply(cases, function(case) c(list(value = structure(list(case$value), names = s)),
                                               case[-1L])),
              names = paste(s, names(cases), sep = "_"))
  }), recursive = FALSE)
  c(list(null = bad(NULL), number = bad(1), string = bad("brent"), func = bad(sum),
         unknown = bad(list(zzz = 1))), nested)
}
# Each function takes its own kind of control object only.
search_bad <- function() c(control_of(method = choice(), maxit = count(0), tol = number(0)),
                           list(positive_kind = bad(positive_control()),
                                select_kind = bad(select_control())))
newton_bad <- function() c(control_of(step = choice(), tol = number(0), maxit = count(0)),
                           list(search_kind = bad(search_control())))

# Arguments of a search to drop when its candidate grid is given.
no_interval <- list(grid = list(lower = NULL, upper = NULL))

# One of a few strings.
choice <- function() list(
  null = bad(NULL), na = bad(NA_character_), empty_string = bad(""), unknown = bad("zzz"),
  two = bad(c("brent", "golden")), number = bad(1), logical = bad(TRUE), list = bad(list("brent")),
  factor = bad(factor("brent")))

flag <- function() list(
  null = bad(NULL), na = bad(NA), string = bad("TRUE"), number = bad(1), two = bad(c(TRUE, FALSE)),
  list = bad(list(TRUE)), empty = bad(logical(0)))

basis_like <- function(valid) list(
  null = bad(NULL), number = bad(1), empty_list = bad(list()), unclassed = bad(unclass(valid)),
  string = bad("bspline"), matrix = bad(matrix(1, 2, 2)))

# Index vectors within 1..n (NULL, the default, is valid).
indices <- function(n) c(without(not_numeric(), "null"), list(
  zero = bad(0), above = bad(n + 1), fraction = bad(1.5), nan = bad(NaN), inf = bad(Inf),
  empty = bad(integer(0)), huge = bad(1e300)))

# --- Fixtures ------------------------------------------------------------------
sf <- smooth_fixture(m = 10, ncurves = 2, nbreaks = 5)
pop_fit <- smooth_population(sf$y, sf$phi, sf$penalty, lambda = c(1, 1, 1, 1))
fp <- smooth_fixture(m = 12, ncurves = 6, nbreaks = 5)
fp_fit <- suppressWarnings(fpca(fp$y, fp$phi, fp$penalty, npc = 2))
pf <- positive_fixture(m = 12, ncurves = 2)
fr <- freg_fixture(n = 5)
des <- fr$design
k_s <- ncol(sf$phi)
k_p <- ncol(pf$phi)
pad_phi <- pf$phi[c(1, 1:12, 12), ]
pcoef <- positive_start(pf$y[, 1], pf$phi)[, 1]
sq <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2), 3))
long <- data.frame(id = rep(c("p", "q"), each = 3), time = rep(c(0.1, 0.5, 0.9), 2),
                   value = c(1, 2, 3, 2, NA, 1))
cv_of <- curves(long, "value", "time", "id")
# A column name among the long data frame's (NULL, a formula for `value`).
column_name <- function(also = NULL) list(
  null = bad(NULL, also), na = bad(NA_character_), unknown = bad("zzz"), two = bad(c("id", "time")),
  number = bad(1), logical = bad(TRUE), list = bad(list("id")), factor = bad(factor("id")),
  func = bad(sum))
# A regression fit whose design was made from formulas, and the bad values
# of a predictor named by number or name (NULL, the response, is valid).
fd_fit <- local({
  cw <- ChickWeight[ChickWeight$Chick %in% as.character(1:6), ]
  d <- freg_design(weight ~ Time | Chick, list(early = weight ~ Time | Chick),
                   data = list(subset(cw, Time >= 12), subset(cw, Time <= 10)))
  suppressWarnings(freg_fit(d, lamphi = 1, lam = 1, ridge = 0))
})
predictor_bad <- function() c(without(choice(), "null", "number"), list(zero = bad(0), above = bad(2),
                                                              fraction = bad(1.5)))
title <- function() list(number = bad(1), two = bad(c("a", "b")), na = bad(NA_character_),
                         list = bad(list("a")), func = bad(sum))

# The uncertainty options of the predict() methods (nsim and seed are read
# for a simultaneous band only, so their cases ask for one).
seed_bad <- function() list(
  string = bad("1"), logical = bad(TRUE), na = bad(NA_real_), fraction = bad(1.5), pair = bad(c(1, 2)),
  inf = bad(Inf), huge = bad(1e300), list = bad(list(1)))
band_bad <- function() list(
  se.fit = flag(), interval = choice(), type = choice(),
  level = c(number(0), list(zero = bad(0), one = bad(1))),
  nsim = c(count(1), list(too_few = bad(5), too_many = bad(1e8))), seed = seed_bad())
band_with <- list(nsim = list(interval = "confidence", type = "simultaneous"),
                  seed = list(interval = "confidence", type = "simultaneous", nsim = 100))
# `data` goes with a formula `y` only.
data_bad <- function() list(number = bad(1), frame = bad(long), list = bad(list(a = 1)))
groups_bad <- function(n) list(short = bad(seq_len(n - 1L)), list = bad(as.list(seq_len(n))),
                               na = bad(rep(NA, n)), func = bad(sum))

# Observation weights for y (NULL, the default, is valid).
weights_of <- function(y) {
  ones <- y^0
  c(without(not_numeric(), "null"), list(
    na_value = bad(replace(ones, 1L, NA)), nan_value = bad(replace(ones, 1L, NaN)),
    inf_value = bad(replace(ones, 1L, Inf)), negative = bad(replace(ones, 1L, -1)),
    zero_curve = bad(replace(ones, seq_len(nrow(ones)), 0)), short = bad(ones[-1L, ]),
    huge_range = bad(replace(ones, 1L, 1e200)),
    short_list = bad(list(ones[, 1L]))))
}
# The linear smoother takes a matrix with missing values (NA): a value
# that is missing in every curve leaves nothing to fit.
smooth_rows <- function(lambda, extra = list())
  list(args = c(list(y = sf$y, phi = sf$phi, penalty = sf$penalty, lambda = 1e-3), extra),
       bad = c(list(y = c(without(matrix_of(sf$y, cols = FALSE), "na_value"),
                          list(all_missing = bad(sf$y * NA))),
                    phi = matrix_of(sf$phi, also_rows = "y", also_cols = "penalty"),
                    penalty = matrix_of(sf$penalty), lambda = lambda)))
# The positive-curve functions take no weights at all.
no_weights <- list(ones = bad(pf$y^0), one = bad(1), string = bad("w"), list = bad(list(1)))
positive_rows <- function(lambda = number(0), args = list(), badv = list())
  list(args = c(list(y = pf$y, phi = pf$phi, penalty = pf$penalty, lambda = 1e-3), args),
       bad = c(list(y = c(matrix_of(pf$y, cols = FALSE), list(negative = bad(-pf$y))),
                    phi = matrix_of(pf$phi, also_rows = "y", also_cols = "penalty"),
                    penalty = matrix_of(pf$penalty, also_rows = "penfact"),
                    lambda = lambda, penfact = c(without(matrix_of(pf$penfact), "null"),
                                                 list(mismatch = bad(pf$penfact * 2))),
                    control = newton_bad()), badv))

# Every component of a regression design, bad by its own role.
design_rows <- function() {
  arrays <- c("ytheta", "xpsi", "rphi", "pen1", "pen2", "gphi", "gphith", "gthth", "yphi")
  comp <- list()
  for (a in arrays) {
    v <- des[[a]]
    grown <- array(0, dim(v) + c(1L, rep(0L, length(dim(v)) - 1L)))
    comp[[paste0("design$", a)]] <- c(
      without(not_numeric(), "null"),
      list(null = bad(NULL, "design"), na_value = bad(replace(v, 1L, NA)),
           nan_value = bad(replace(v, 1L, NaN)), inf_value = bad(replace(v, 1L, -Inf)),
           char_array = bad(array(as.character(v), dim(v))),
           grown = bad(grown, paste0("design$", arrays)), flat = bad(as.vector(v), "design$maxr"),
           huge = maybe(v * 1e300)))
  }
  comp[["design$yy"]] <- c(without(vector_of(des$yy), "null"), list(negative = bad(-des$yy)),
                           list(null = bad(NULL, "design")))
  comp[["design$dims"]] <- c(without(not_numeric(), "null"), list(
    null = bad(NULL, "design"), zero = bad(des$dims * 0L), fraction = bad(des$dims + 0.5),
    na_value = bad(replace(des$dims, 1L, NA)), inf_value = bad(replace(des$dims, 1L, Inf)),
    huge = bad(des$dims * 1e300), beyond_int = bad(des$dims * 2^31),
    three_columns = bad(cbind(des$dims, 1L)), above_maxr = bad(des$dims + 1L)))
  for (a in c("maxr", "maxs"))
    comp[[paste0("design$", a)]] <- c(count(0)[c("logical", "string", "list", "complex", "func",
                                                 "factor", "nan", "inf", "pair", "fraction",
                                                 "below", "huge", "beyond_int")],
                                      list(grown = bad(des[[a]] + 1L, paste0("design$", arrays)),
                                           largest_int = bad(.Machine$integer.max,
                                                             paste0("design$", arrays))))
  comp[["design$nunk"]] <- c(count(1)[c("logical", "string", "list", "nan", "inf", "fraction",
                                        "below", "huge")], list(off = bad(des$nunk + 1L)))
  c(list(design = list(null = bad(NULL), number = bad(1), string = bad("d"), empty = bad(list()),
                       unnamed = bad(unname(unclass(des))),
                       missing = bad(unclass(des)[setdiff(names(des), "yphi")]))),
    comp)
}
lam_bad <- c(not_numeric(), list(
  nan = bad(NaN), inf = bad(Inf), negative = bad(-1), three = bad(1:3),
  wrong_matrix = bad(matrix(0, 3, 2)), empty = bad(numeric(0)), huge = maybe(1e300)))
freg_rows <- function(args = list(), badv = list())
  list(args = c(list(design = des), args),
       bad = c(design_rows(), list(lamphi = number(0), lam = lam_bad, ridge = number(0)), badv))
# The functions that take the weights by number or from `tuning` (a fit, a
# search or a list): the valid call gives every weight.
tuning_bad <- list(number = bad(1), string = bad("lam"), unnamed = bad(list(1, 2)),
                   unknown_name = bad(list(lambda = 1)), smooth_fit = bad(smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3)),
                   other_design = bad(list(lam = matrix(0, 3, 2))))
freg_tuned <- function(args = list(), badv = list()) {
  r <- freg_rows(list(), c(list(tuning = tuning_bad), badv))
  r$args <- utils::modifyList(c(r$args, list(lamphi = 1e-3, lam = 1e-3, ridge = 1e-4)), args)
  r
}

battery <- list(
  quad_form = list(args = list(a = sq, x = c(1, 2, 3)),
                   bad = list(a = matrix_of(sq), x = vector_of(c(1, 2, 3), also = "a"))),
  kron_product = list(args = list(a = sq, b = diag(2)),
                      bad = list(a = matrix_of(sq, rows = FALSE, cols = FALSE),
                                 b = zero_size_ok(diag(2)))),
  cross_kron = list(args = list(x = sq, y = sq[, 1:2], b = diag(2)),
                    bad = list(x = matrix_of(sq, also_rows = "y", cols = FALSE),
                               y = matrix_of(sq[, 1:2], cols = FALSE),
                               b = zero_size_ok(diag(2)))),
  cross_product = list(args = list(x = sq, y = sq[, 1:2]),
                       bad = list(x = matrix_of(sq, also_rows = "y", cols = FALSE),
                                  y = matrix_of(sq[, 1:2], cols = FALSE))),
  bspline = list(args = list(breaks = c(0, 0.5, 1), order = 4),
                 bad = list(breaks = c(vector_of(c(0, 0.5, 1), short = FALSE),
                                       list(one = bad(0), decreasing = bad(c(1, 0.5, 0)),
                                            repeated = bad(c(0, 0, 1)))),
                            order = count(1, 30), periodic = flag())),
  fourier_basis = list(args = list(range = c(0, 12), nbasis = 5, period = 6),
                       bad = list(range = c(vector_of(c(0, 12), short = FALSE),
                                            list(one = bad(0), three = bad(c(0, 6, 12)),
                                                 decreasing = bad(c(12, 0)), huge = bad(c(-1e308, 1e308)))),
                                  nbasis = c(count(1), list(even = bad(4))),
                                  period = c(without(number(0), "null"),
                                             list(zero = bad(0), mismatch = bad(5, "range"),
                                                  longer = bad(24, "range"))))),
  curves = list(args = list(data = long, value = "value", time = "time", id = "id",
                            basis = sf$basis),
                bad = list(data = c(without(not_numeric(), "null", "list"),
                                    list(null = bad(NULL, c("value", "id")),
                                         number = bad(1, c("value", "id")),
                                         no_rows = bad(long[0L, ], "id"),
                                         outside = bad(transform(long, time = 2 * time), "basis"),
                                         duplicated = bad(rbind(long, long[1L, ])),
                                         missing_id = bad(transform(long, id = replace(id, 2L, NA)), "id"),
                                         inf_value = bad(transform(long, value = replace(value, 1L, Inf))),
                                         matrix_value = bad(local({
                                           m <- long
                                           m$value <- cbind(long$value, long$value)
                                           m
                                         }), "value"),
                                         empty_list = bad(list(), c("value", "id")))),
                           value = c(column_name(), list(formula = bad(value ~ time, "time"))),
                           time = column_name(), id = column_name(),
                           basis = without(basis_like(sf$basis), "null"))),
  `[.kalvorn_curves` = list(args = list(x = cv_of, i = 2),
                            bad = list(x = list(), i = c(without(not_numeric(), "null", "string", "logical", "na"),
                                             list(null = bad(NULL), zero = bad(0), above = bad(3),
                                                  mixed = bad(c(-1, 2)), twice = bad(c(1, 1)),
                                                  unknown = bad("zzz"), na = bad(NA),
                                                  short_logical = bad(TRUE), nan = bad(NaN))))),
  as.data.frame.kalvorn_curves = list(
    args = list(x = cv_of, row.names = NULL, optional = FALSE),
    bad = list(x = list(), row.names = list(short = bad(1:2), na = bad(c(1:4, NA)), repeated = bad(c(1, 1:4)),
                                list = bad(as.list(1:5)), func = bad(sum)),
               optional = flag())),
  plot.kalvorn_curves = list(
    args = list(x = cv_of, groups = c("a", "b"), main = "m", xlab = "t", ylab = "y", legend = TRUE,
                type = "b"),
    bad = list(x = list(), groups = list(three = bad(1:3), unknown_column = bad("zzz"), list = bad(list(1, 2)),
                            func = bad(sum), matrix = bad(matrix(1, 2, 2))),
               main = title(), xlab = title(), ylab = title(), legend = flag(),
               type = c(choice()[c("null", "na", "empty_string", "unknown", "number", "list")],
                        list(pair = bad(c("b", "l")))))),
  eval_basis = list(args = list(basis = sf$basis, x = c(0.1, 0.5), deriv = 0),
                    bad = list(basis = basis_like(sf$basis),
                               x = c(without(vector_of(c(0.1, 0.5), short = FALSE), "huge"),
                                     list(outside = bad(c(0.5, 2)), huge = bad(1e300))),
                               deriv = count(0, 3))),
  basis_penalty = list(args = list(basis = sf$basis, deriv = 2),
                       bad = list(basis = basis_like(sf$basis), deriv = count(0, 3))),
  penalty_factors = list(args = list(penalty = sf$penalty, rtol = 1e-10),
                         bad = list(penalty = c(matrix_of(sf$penalty),
                                                list(asymmetric = bad(sf$penalty + upper.tri(sf$penalty)),
                                                     indefinite = bad(-diag(k_s)))),
                                    rtol = number(0))),
  quad_weights = list(args = list(x = seq(0, 1, by = 0.25), rule = "simpson"),
                      bad = list(x = c(vector_of(seq(0, 1, by = 0.25), short = FALSE),
                                       list(even = bad(seq(0, 1, length.out = 4)),
                                            uneven = bad(c(0, 0.1, 1)), one = bad(0),
                                            decreasing = bad(c(1, 0.5, 0)))),
                                 rule = choice())),
  smooth_fit = {
    r <- smooth_rows(number(0))
    r$bad$lambda <- without(r$bad$lambda, "null")
    r$bad$df <- degrees()
    r$bad$weights <- weights_of(sf$y)
    r$bad$data <- data_bad()
    r$with <- list(df = list(lambda = NULL))
    r
  },
  smooth_loo = {
    r <- smooth_rows(number(0), list(ileft = 2))
    r$bad$ileft <- index(10)
    r
  },
  smooth_cv = {
    r <- smooth_rows(grid_of(c(1e-3, 1e-2)))
    r$bad$criterion <- choice()
    r$bad$loo <- choice()
    r$bad$weights <- weights_of(sf$y)
    r$bad$data <- data_bad()
    r$bad$df <- without(degrees(), "pair", "matrix")
    r$with <- list(df = list(lambda = NULL))
    r
  },
  smooth_search = {
    r <- smooth_rows(NULL, list(lower = 0, upper = 0.1,
                                search = search_control(method = "golden", maxit = 5, tol = 1e-4)))
    r$args$lambda <- NULL
    r$bad$lambda <- NULL
    r$bad <- c(r$bad, list(lower = c(without(number(0), "null"), list(above_upper = bad(1, "upper"))),
                           upper = c(number(), list(below_lower = bad(-1, "lower"))),
                           search = search_bad(), grid = candidates(), pooled = flag(),
                           criterion = choice(), loo = choice(), weights = weights_of(sf$y),
                           data = data_bad()))
    r$with <- no_interval
    r
  },
  positive_fit = {
    # A lambda whose penalty swamps every digit of the data is refused.
    r <- positive_rows(c(without(number(0), "null", "huge"), list(huge = bad(1e300))),
                       badv = list(df = degrees(), weights = no_weights, data = data_bad(),
                                   family = choice()))
    r$bad$y$na_value <- NULL  # a missing value: the curve is fitted on the others
    r$with <- list(df = list(lambda = NULL))
    r
  },
  positive_loo = positive_rows(args = list(ileft = 3), badv = list(ileft = index(12))),
  positive_cv = {
    r <- positive_rows(grid_of(c(1e-3, 1e-2)), args = list(leftout = c(1, 5)),
                       badv = list(leftout = indices(12), weights = no_weights, data = data_bad(),
                                   family = choice(), criterion = choice(), loo = choice()))
    r$bad$phi <- c(r$bad$phi, list(empty_list = bad(list()),
                                   two_bases = bad(list(pf$phi, pf$phi[-1L, ]), "penalty")))
    r$bad$penalty <- c(r$bad$penalty, list(two_penalties = bad(list(pf$penalty, pf$penalty))))
    r$bad$df <- without(degrees(), "pair", "matrix")
    r$with <- list(df = list(lambda = NULL))
    r$bad$y$na_value <- NULL
    r
  },
  positive_search = {
    r <- positive_rows(NULL, args = list(lower = 0, upper = 0.01, search = search_control(maxit = 3),
                                         leftout = c(2, 7)),
                       badv = list(lower = without(number(0), "null"),
                                   upper = c(number(), list(below_lower = bad(-1, "lower"))),
                                   leftout = indices(12), search = search_bad(),
                                   grid = candidates(), weights = no_weights, data = data_bad(),
                                   family = choice(), criterion = without(choice(), "null"),
                                   loo = choice()))
    r$args$lambda <- NULL
    r$bad$lambda <- NULL
    r$bad$y$na_value <- NULL
    r$with <- no_interval
    r
  },
  positive_fit_padded = list(
    args = list(y = pf$y[, 1], phi = pad_phi, penalty = pf$penalty, lambda = 1e-3),
    bad = list(y = c(vector_of(pf$y[, 1], also = "phi"), list(negative = bad(-pf$y[, 1]))),
               phi = matrix_of(pad_phi, also_cols = "penalty"), penalty = matrix_of(pf$penalty),
               lambda = number(0), penfact = without(matrix_of(pf$penfact), "null"),
               control = newton_bad())),
  positive_objective = list(
    args = list(y = pf$y[, 1], phi = pf$phi, coef = pcoef, penfact = pf$penfact, lambda = 2),
    bad = list(y = vector_of(pf$y[, 1]), phi = matrix_of(pf$phi, also_rows = "y", also_cols = "coef"),
               coef = vector_of(pcoef), penfact = no_penalty_ok(pf$penfact), lambda = number(0))),
  positive_derivatives = list(
    args = list(y = pf$y[, 1], phi = pf$phi, coef = pcoef, penalty = pf$penalty, lambda = 2),
    bad = list(y = vector_of(pf$y[, 1]), phi = matrix_of(pf$phi, also_rows = "y", also_cols = "coef"),
               coef = vector_of(pcoef), penalty = matrix_of(pf$penalty),
               penfact = c(without(matrix_of(pf$penfact), "null"), list(mismatch = bad(pf$penfact * 2))),
               lambda = number(0))),
  positive_outer = list(args = list(phi = pf$phi),
                        bad = list(phi = matrix_of(pf$phi, rows = FALSE, cols = FALSE))),
  positive_start = list(args = list(y = pf$y, phi = pf$phi),
                        bad = list(y = c(matrix_of(pf$y, cols = FALSE), list(negative = bad(-pf$y))),
                                   phi = c(matrix_of(pf$phi, also_rows = "y", cols = FALSE),
                                           list(negative = bad(-pf$phi))))),
  positive_linesearch = list(
    args = list(y = pf$y[, 1], phi = pf$phi, coef = pcoef, direction = rep(0.1, k_p),
                penfact = pf$penfact, lambda = 2, step = "brent", lower = -4, upper = 4,
                maxit = 5, tol = 1e-4),
    bad = list(y = vector_of(pf$y[, 1]), phi = matrix_of(pf$phi, also_rows = "y", also_cols = "coef"),
               coef = vector_of(pcoef), direction = vector_of(rep(0.1, k_p)),
               penfact = no_penalty_ok(pf$penfact), lambda = number(0), step = choice(),
               lower = c(number(), list(above_upper = bad(5, "upper"))), upper = number(),
               maxit = count(0), tol = without(number(0), "null"))),
  # No arguments; its option's bad values are in test-blas.R.
  kalvorn_blas = list(args = list(), bad = list()),
  freg_design = list(
    args = list(y = fr$y, x = fr$x, t = fr$t, s = fr$s, intercept = des$intercept,
                response = des$response, predictor = des$predictor, deriv = 2),
    # A matrix with NA is curves with missing values, accepted.
    bad = list(y = without(matrix_of(fr$y, also_rows = "t", also_cols = "x"), "na_value"),
               x = c(lapply(without(matrix_of(fr$x[[1]], also_rows = "s"), "na_value"), function(case)
                       c(list(value = list(case$value, fr$x[[2]])), case[-1L])),
                     list(null = bad(NULL), number = bad(1), empty_list = bad(list()),
                          one_of_two = bad(fr$x[1L], "response"))),
               t = c(vector_of(fr$t, also = "y"),
                     list(outside = bad(fr$t * 2), decreasing = bad(rev(fr$t)))),
               s = c(vector_of(fr$s, also = "x"),
                     list(outside = bad(fr$s * 2), decreasing = bad(rev(fr$s)))),
               intercept = basis_like(des$intercept),
               response = c(basis_like(des$response[[1]]), list(one_of_two = bad(des$response[1L]))),
               predictor = c(basis_like(des$predictor[[1]]),
                             list(one_of_two = bad(des$predictor[1L]))),
               wt = c(vector_of(quad_weights(fr$t)), list(negative = bad(-quad_weights(fr$t)))),
               ws = c(vector_of(quad_weights(fr$s)), list(negative = bad(-quad_weights(fr$s)))),
               deriv = count(0), penalty = choice(), integrate = choice(), model = c(choice(), list(three = bad(rep("linear", 3)))),
               smoothing = list(basis = bad(des$response[[1]]), number = bad(1),
                                string = bad("y"), list = bad(list(y = des$response[[1]]))),
               data = data_bad())),
  freg_system = freg_rows(),
  freg_fit = freg_tuned(list(system = TRUE), list(system = flag())),
  freg_obs_system = list(args = list(design = des, i = 2),
                         bad = c(design_rows(), list(i = index(5), ridge = number(0)))),
  freg_obs_residual = list(args = list(design = des, i = 2, coef = rep(0.1, des$nunk)),
                           bad = c(design_rows(), list(i = index(5), coef = vector_of(rep(0.1, des$nunk)),
                                                       ridge = number(0)))),
  freg_loo = freg_tuned(list(ileft = 2), list(ileft = index(5))),
  freg_cv = {
    r <- freg_tuned(list(ridge = c(0, 1e-3)))
    r$bad$ridge <- grid_of(c(0, 1e-3))
    r$bad$loo <- choice()
    r
  },
  freg_gradient = freg_tuned(badv = list(loo = choice())),
  predict.kalvorn_smooth = list(
    args = list(object = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3), newdata = c(0.1, 0.5)),
    bad = c(band_bad(), list(object = list(),
               newdata = c(without(vector_of(c(0.1, 0.5), short = FALSE), "null", "huge"),
                        list(outside = bad(c(0.5, 2)), huge = bad(1e300))),
               newphi = c(without(matrix_of(sf$phi, rows = FALSE), "null", "empty", "no_rows"),
                          list(no_rows = maybe(sf$phi[0L, ]))),
               deriv = count(0, 3))), with = band_with),
  predict.kalvorn_positive = list(
    args = list(object = positive_fit(pf$y, pf$phi, pf$penalty, 1e-3), newdata = c(0.1, 0.5),
                deriv = 1),
    bad = c(band_bad(), list(object = list(),
               newdata = c(without(vector_of(c(0.1, 0.5), short = FALSE), "null", "huge"),
                           list(outside = bad(c(0.5, 2)), huge = bad(1e300))),
               newphi = list(derivative = bad(eval_basis(pf$basis, c(0.1, 0.5), deriv = 1), "deriv"),
                             string = bad("phi", "deriv")),
               deriv = count(0, 3))), with = band_with),
  predict.kalvorn_freg = list(
    args = list(object = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), t = fr$t[2:4], s = fr$s[2:4]),
    bad = c(band_bad(), list(object = list(),
               t = c(without(vector_of(fr$t[2:4], short = FALSE), "null", "huge"),
                     list(outside = bad(c(0.5, 2)), huge = bad(fr$t[2:4] * 1e300))),
               s = c(without(vector_of(fr$s[2:4], short = FALSE), "null", "huge"),
                     list(outside = bad(c(0.5, 2)), huge = bad(fr$s[2:4] * 1e300))),
               newdata = c(lapply(without(matrix_of(fr$x[[1]], also_rows = "s"), "null", "fewer_cols",
                                       "frame"), function(case)
                          c(list(value = list(case$value, fr$x[[2]])), case[-1L])),
                        list(number = bad(1), empty_list = bad(list()), one_of_two = bad(fr$x[1L]))))), with = band_with),
  plot.kalvorn_cv = list(
    args = list(x = smooth_cv(sf$y, sf$phi, sf$penalty, c(1e-3, 1e-2)), log = "x"),
    bad = list(x = list(), log = without(choice(), "empty_string", "null"), main = title())),
  freg_search = {
    r <- freg_tuned(list(lower = 0, upper = 1e-2, search = search_control(maxit = 3), fit = TRUE),
                   list(lower = without(number(0), "null"),
                        upper = c(number(), list(below_lower = bad(-1, "lower"))),
                        search = c(search_bad(), list(golden = bad(search_control(method = "golden")))),
                        fit = flag(), grid = candidates(), loo = choice()))
    r$bad$ridge <- NULL
    # NULL weights are chosen by freg_select() first.
    r$bad$lamphi <- without(r$bad$lamphi, "null")
    r$bad$lam <- without(r$bad$lam, "null")
    r$args <- utils::modifyList(r$args, list(lamphi = 0, lam = 0, ridge = NULL))
    r$with <- no_interval
    r
  },
  freg_select = {
    r <- freg_rows(list(search = select_control(maxit = 3), fit = FALSE), list(
      select_ridge = flag(), fit = flag(), loo = choice(), criterion = choice(),
      search = c(control_of(maxit = count(0), factr = number(0), pgtol = number(0)),
                 list(search_kind = bad(search_control()),
                      positive_kind = bad(positive_control())))))
    r$bad$lamphi <- without(r$bad$lamphi, "null")
    r$bad$lam <- without(r$bad$lam, "null")
    r
  },
  fpca = list(
    args = list(y = fp$y, phi = fp$phi, penalty = fp$penalty, npc = 2),
    bad = list(y = c(without(matrix_of(fp$y, cols = FALSE), "na_value"),
                     list(all_missing = bad(fp$y * NA), one_curve = bad(fp$y[, 1L, drop = FALSE]))),
               phi = matrix_of(fp$phi, also_rows = "y", also_cols = "penalty"),
               penalty = matrix_of(fp$penalty), npc = c(without(count(1), "null"), list(above = bad(20))),
               pve = c(number(0), list(zero = bad(0), above_one = bad(1.5))),
               weights = weights_of(fp$y), nboot = c(count(0), list(one = bad(1))),
               seed = seed_bad(), data = data_bad())),
  predict.kalvorn_fpca = list(
    args = list(object = fp_fit, at = 1:3),
    bad = list(object = list(), newdata = c(without(matrix_of(fp$y, cols = FALSE), "na_value", "null"),
                                            list(curves = bad(curves(fp$y, time = fp$t)))),
               at = c(without(not_numeric(), "null"), list(zero = bad(0), above = bad(13),
                                                           fraction = bad(1.5))),
               type = choice(), band = choice(), level = c(number(0), list(one = bad(1))),
               nsim = c(count(1), list(too_few = bad(5), too_many = bad(1e8))), seed = seed_bad()),
    with = list(nsim = list(band = "simultaneous"), seed = list(band = "simultaneous", nsim = 100))),
  plot.kalvorn_fpca = list(
    args = list(x = fp_fit, which = "curves"),
    bad = list(x = list(), which = choice(), curves = indices(6))),
  tidy.kalvorn_fpca = list(
    args = list(x = fp_fit, matrix = "eigenfunctions"),
    bad = list(x = list(), matrix = choice())),
  as.data.frame.kalvorn_fpca = list(
    args = list(x = fp_fit),
    bad = list(x = list(), row.names = list(number = bad(1), string = bad("a")), optional = flag())),
  plot.kalvorn_smooth = list(
    args = list(x = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3), x_at = sf$t),
    bad = list(x = list(), x_at = without(vector_of(sf$t), "null"), curves = indices(2),
               groups = groups_bad(2), band = without(flag(), "null"),
               level = c(number(0), list(one = bad(1))), main = title(), xlab = title(),
               ylab = title())),
  plot.kalvorn_freg = list(args = list(x = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), which = "curves"),
                           bad = list(x = list(), curves = indices(5), which = choice(),
                                      predictor = count(1, 2), groups = groups_bad(5),
                                      level = c(number(0), list(one = bad(1))),
                                      ngrid = count(2, 1000), main = title()),
                           with = list(predictor = list(which = "surface"),
                                       ngrid = list(which = "surface"))),
  plot.kalvorn_search = list(
    args = list(x = suppressWarnings(smooth_search(sf$y, sf$phi, sf$penalty)), log = "x"),
    bad = list(x = list(), which = choice(), log = without(choice(), "empty_string", "null"),
               main = title())),
  plot.kalvorn_search_curves = list(
    args = list(x = suppressWarnings(smooth_search(sf$y, sf$phi, sf$penalty, pooled = FALSE)),
                log = "x"),
    bad = list(x = list(), which = choice(), log = without(choice(), "empty_string", "null"),
               main = title())),
  search_control = list(args = list(method = "golden", maxit = 5, tol = 1e-3),
                        bad = list(method = choice(), maxit = count(0), tol = number(0))),
  positive_control = list(args = list(step = "grid", tol = 1e-6, maxit = 5),
                          bad = list(step = choice(), tol = number(0), maxit = count(0))),
  select_control = list(args = list(maxit = 5, factr = 1e5, pgtol = 1e-8),
                        bad = list(maxit = count(0), factr = number(0), pgtol = number(0))),
  plot.kalvorn_fregselect = list(
    args = list(x = suppressWarnings(freg_select(des, search = select_control(maxit = 3))), log = "y"),
    bad = list(x = list(), which = choice(), log = without(choice(), "empty_string"), main = title())),
  residuals.kalvorn_smooth = list(args = list(object = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3)),
                                  bad = list(object = list(), type = choice())),
  residuals.kalvorn_positive = list(
    args = list(object = positive_fit(round(10 * pf$y), pf$phi, pf$penalty, 1e-3, family = "poisson")),
    bad = list(object = list(), type = choice())),
  vcov.kalvorn_smooth = list(args = list(object = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3)),
                             bad = list(object = list(), form = choice(), sigma = choice())),
  vcov.kalvorn_freg = list(args = list(object = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0))),
                           bad = list(object = list(), form = choice())),
  residuals.kalvorn_freg = list(args = list(object = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0))),
                                bad = list(object = list(), type = choice())),
  confint.kalvorn_smooth = list(
    args = list(object = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3), at = c(0.1, 0.5)),
    bad = list(object = list(), parm = c(indices(2), list(unknown = bad("zzz"))),
               level = c(number(0), list(one = bad(1))),
               at = c(without(vector_of(c(0.1, 0.5), short = FALSE), "null", "huge"),
                      list(outside = bad(c(0.5, 2)))),
               deriv = count(0, 3))),
  confint.kalvorn_freg = list(
    args = list(object = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), parm = 1, t = 0.5, s = 0.5),
    bad = list(object = list(), parm = c(count(1, 2), list(unknown = bad("zzz"))),
               level = c(number(0), list(one = bad(1))),
               t = list(outside = bad(2), string = bad("a"), na = bad(NA_real_)),
               s = list(outside = bad(2), string = bad("a"), na = bad(NA_real_)))),
  as.data.frame.kalvorn_smooth = list(
    args = list(x = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3)),
    bad = list(x = list(), row.names = list(number = bad(1), string = bad("a")), optional = flag(),
               at = list(outside = bad(c(0.5, 2)), string = bad("a"), na = bad(NA_real_)),
               level = c(number(0), list(one = bad(1))))),
  as.data.frame.kalvorn_freg = list(
    args = list(x = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0))),
    bad = list(x = list(), row.names = list(number = bad(1), string = bad("a")), optional = flag(),
               level = c(number(0), list(one = bad(1))))),
  update.kalvorn_smooth = list(
    args = list(object = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3), evaluate = FALSE),
    bad = list(object = list(), evaluate = flag())),
  update.kalvorn_search = list(
    args = list(object = suppressWarnings(smooth_search(sf$y, sf$phi, sf$penalty)), evaluate = FALSE),
    bad = list(object = list(), evaluate = flag())),
  update.kalvorn_freg = list(
    args = list(object = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), evaluate = FALSE),
    bad = list(object = list(), evaluate = flag())),
  smooth_population = {
    r <- smooth_rows(NULL)
    r$args$lambda <- c(1, 1, 1, 1)
    r$bad$lambda <- c(without(not_numeric(), "null"), list(
      na_value = bad(c(1, NA, 1, 1)), nan_value = bad(c(1, NaN, 1, 1)),
      inf_value = bad(c(1, Inf, 1, 1)), zero = bad(c(1, 0, 1, 1)), negative = bad(c(1, -1, 1, 1)),
      one = bad(1), empty = bad(numeric(0))))
    r$bad$weights <- weights_of(sf$y)
    r$bad$criterion <- choice()
    r$bad$data <- data_bad()
    r
  },
  predict.kalvorn_population = list(
    args = list(object = pop_fit, newdata = c(0.1, 0.5)),
    bad = c(list(object = list(),
               newdata = c(without(vector_of(c(0.1, 0.5), short = FALSE), "null", "huge"),
                           list(outside = bad(c(0.5, 2)), huge = bad(1e300),
                    frame_no_time = bad(data.frame(zzz = 0.5)),
                    frame_string_time = bad(data.frame(time = "a")),
                    frame_unknown_id = bad(data.frame(time = 0.5, id = "zzz")))),
               which = choice()), band_bad()), with = band_with),
  vcov.kalvorn_population = list(
    args = list(object = pop_fit),
    bad = list(object = list(), which = choice(), parm = c(indices(2), list(unknown = bad("zzz"))))),
  coef.kalvorn_population = list(args = list(object = pop_fit),
                                 bad = list(object = list(), which = choice())),
  confint.kalvorn_population = list(
    args = list(object = pop_fit, at = c(0.1, 0.5)),
    bad = list(object = list(), parm = c(indices(2), list(unknown = bad("zzz"))),
               level = c(number(0), list(one = bad(1))),
               at = c(without(vector_of(c(0.1, 0.5), short = FALSE), "null", "huge"),
                      list(outside = bad(c(0.5, 2)))))),
  as.data.frame.kalvorn_population = list(
    args = list(x = pop_fit),
    bad = list(x = list(), row.names = list(number = bad(1), string = bad("a")), optional = flag(),
               at = list(outside = bad(c(0.5, 2)), string = bad("a"), na = bad(NA_real_)),
               level = c(number(0), list(one = bad(1))))),
  tidy.kalvorn_population = list(
    args = list(x = pop_fit, what = "curves", at = c(0.1, 0.5), level = 0.9),
    bad = list(x = list(), what = choice(),
               at = list(outside = bad(c(0.5, 2)), string = bad("a"), na = bad(NA_real_)),
               level = c(number(0), list(one = bad(1))))),
  augment.kalvorn_population = list(
    args = list(x = pop_fit, se_fit = TRUE),
    bad = list(x = list(), se_fit = flag(),
               newdata = list(number = bad(1), no_time = bad(data.frame(zzz = 0.5, id = "1")),
                              string_time = bad(data.frame(time = "a", id = "1")),
                              no_id = bad(data.frame(time = 0.5)),
                              unknown_id = bad(data.frame(time = 0.5, id = "zzz")),
                              outside = bad(data.frame(time = 2, id = "1"))))),
  simulate.kalvorn_population = list(
    args = list(object = pop_fit, nsim = 2, seed = 1),
    bad = list(object = list(), nsim = count(1), seed = seed_bad())),
  residuals.kalvorn_population = list(args = list(object = pop_fit),
                                      bad = list(object = list(), type = choice())),
  autoplot.kalvorn_population = list(
    args = list(object = pop_fit, curves = 1),
    bad = list(object = list(), curves = c(indices(2), list(unknown = bad("zzz"))),
               band = flag(), level = c(number(0), list(one = bad(1))))),
  plot.kalvorn_population = list(
    args = list(x = pop_fit),
    bad = list(x = list(), curves = indices(2), band = without(flag(), "null"), main = title(),
               xlab = title(), ylab = title())),
  tidy = list(args = list(x = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3)), bad = list(x = list())),
  glance = list(args = list(x = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3)), bad = list(x = list())),
  augment = list(args = list(x = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3)), bad = list(x = list())),
  tidy.kalvorn_search = list(
    args = list(x = suppressWarnings(smooth_search(sf$y, sf$phi, sf$penalty)), what = "criterion"),
    bad = list(x = list(), what = choice())),
  augment.kalvorn_smooth = list(
    args = list(x = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3), se_fit = TRUE),
    bad = list(x = list(), se_fit = flag(),
               newdata = list(number = bad(1), no_time = bad(data.frame(zzz = 0.5)),
                              string_time = bad(data.frame(time = "a")),
                              no_id = bad(data.frame(time = 0.5))))),
  simulate.kalvorn_smooth = list(
    args = list(object = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3), nsim = 2, seed = 1),
    bad = list(object = list(), nsim = count(1), seed = seed_bad())),
  autoplot.kalvorn_smooth = list(
    args = list(object = smooth_fit(sf$y, sf$phi, sf$penalty, 1e-3), curves = 1),
    bad = list(object = list(), curves = c(without(indices(2), "string"), list(unknown = bad("zzz"))),
               groups = groups_bad(2), band = flag(),
               level = c(number(0), list(one = bad(1))))),
  print.summary.kalvorn_search = list(
    args = list(x = summary(suppressWarnings(smooth_search(sf$y, sf$phi, sf$penalty)))),
    bad = list(x = list(), grid = flag())),
  tidy.kalvorn_freg = list(
    args = list(x = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), t = fr$t[2:4],
                s = fr$s[2:4], level = 0.9),
    bad = list(x = list(),
               t = c(without(vector_of(fr$t[2:4], short = FALSE), "null", "huge"),
                     list(outside = bad(c(0.5, 2)))),
               s = c(without(vector_of(fr$s[2:4], short = FALSE), "null", "huge"),
                     list(outside = bad(c(0.5, 2)))),
               level = c(number(0), list(one = bad(1))))),
  augment.kalvorn_freg = list(
    args = list(x = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), se_fit = TRUE),
    bad = list(x = list(), se_fit = flag(),
               newdata = list(number = bad(1), empty_list = bad(list()), one_of_two = bad(fr$x[1L]),
                              frame = bad(data.frame(s = 0.5))))),
  simulate.kalvorn_freg = list(
    args = list(object = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), nsim = 2,
                seed = 1),
    bad = list(object = list(), nsim = count(1), seed = seed_bad())),
  formula.kalvorn_freg = list(args = list(x = fd_fit, predictor = "early"),
                              bad = list(x = list(), predictor = predictor_bad())),
  terms.kalvorn_freg = list(args = list(x = fd_fit, predictor = 1),
                            bad = list(x = list(), predictor = predictor_bad())),
  model.frame.kalvorn_freg = list(args = list(formula = fd_fit, predictor = "early"),
                                  bad = list(formula = list(), predictor = predictor_bad())),
  autoplot.kalvorn_freg = list(
    args = list(object = suppressWarnings(freg_fit(des, lamphi = 1e-3, lam = 1e-3, ridge = 0)), predictor = 2,
                ngrid = 5),
    bad = list(object = list(), which = choice(), predictor = without(indices(2), "empty"),
               level = c(number(0), list(one = bad(1))), ngrid = count(2, 1000))),
  autoplot.kalvorn_fregselect = list(
    args = list(object = suppressWarnings(freg_select(des, search = select_control(maxit = 3)))),
    bad = list(object = list(), which = choice())),
  residuals.kalvorn_fpca = list(args = list(object = fp_fit), bad = list(object = list(), type = choice())),
  autoplot.kalvorn_search = list(
    args = list(object = suppressWarnings(smooth_search(sf$y, sf$phi, sf$penalty))),
    bad = list(object = list(), which = choice())),
  basis_check = list(
    args = list(object = suppressWarnings(smooth_search(sf$y, sf$phi, sf$penalty)), nperm = 19, seed = 1),
    bad = list(object = list(number = bad(1), list = bad(list()), fit_without_basis = bad(smooth_fit(sf$y, unclass(sf$phi)[seq_len(nrow(sf$phi)), ], sf$penalty, 1e-3))),
               larger = without(basis_like(sf$basis), "null"), deriv = count(0, 3),
               nperm = count(1), seed = seed_bad()))
)

# The functions the battery must cover: the exports, the unexported R
# mirrors of single routines that the routine table names (they check their
# arguments as the exports do), and the S3 methods that take arguments
# besides the object they dispatch on (whose class the dispatch guarantees,
# so their first argument has no bad values).
covered <- function() {
  ns <- asNamespace("kalvorn")
  methods <- getNamespaceInfo("kalvorn", "S3methods")[, 3L]
  extra <- vapply(methods, function(f) length(setdiff(names(formals(get(f, ns)))[-1L], "...")) > 0L,
                  TRUE)
  mirrors <- regmatches(ns$.routines, regexpr("(?<=kalvorn:::)[a-z_]+", ns$.routines, perl = TRUE))
  sort(unique(c(getNamespaceExports("kalvorn"), mirrors, methods[extra])))
}

# --- Running one function's cases -----------------------------------------------
# A design component is written `design$name`; its case replaces that element.
with_value <- function(args, arg, value) {
  path <- strsplit(arg, "$", fixed = TRUE)[[1L]]
  if (length(path) == 2L) {
    inner <- unclass(args[[path[1L]]])
    inner[path[2L]] <- list(value)
    # A NULL component is an absent one, as a list built by hand would have it.
    if (is.null(value)) inner <- inner[names(inner) != path[2L]]
    args[[path[1L]]] <- inner
  } else {
    args[arg] <- list(value)
  }
  args
}

# Whether msg names one of the arguments: `arg`, or an element of it
# (`arg[[2]]`, `arg$name`).
names_argument <- function(msg, args) {
  forms <- as.vector(outer(paste0("`", args), c("`", "[[", "$"), paste0))
  any(vapply(forms, grepl, TRUE, x = msg, fixed = TRUE))
}

run_cases <- function(name, entry, progress) {
  fun <- get(name, envir = asNamespace("kalvorn"))
  problems <- character()
  for (arg in names(entry$bad)) for (label in names(entry$bad[[arg]])) {
    case <- entry$bad[[arg]][[label]]
    where <- sprintf("%s(%s = <%s>)", name, arg, label)
    cat(where, "\n", sep = "", file = progress)
    args <- entry$args
    args[names(entry$with[[arg]])] <- entry$with[[arg]]
    args <- with_value(args, arg, case$value)
    r <- suppressWarnings(native_calls(do.call(fun, args)))
    if (!inherits(r$value, "error")) {
      if (!case$maybe) problems <- c(problems, sprintf("%s: accepted", where))
      next
    }
    msg <- conditionMessage(r$value)
    if (!names_argument(msg, c(arg, case$also)))
      problems <- c(problems, sprintf("%s: the error does not name `%s`: %s", where, arg, msg))
    # A value that may be accepted can also be refused once its products
    # turn out to overflow, which only a computation shows.
    if (r$count != 0L && !case$maybe)
      problems <- c(problems, sprintf("%s: %d compiled call(s) before the error", where, r$count))
  }
  problems
}

# In a forked child, within limit seconds; a child that dies or overruns is
# reported with the case it was running. A child R that crashes removes the
# session's temporary directory, which it shares with this process: the
# progress file lives beside that directory, and the directory is restored.
run_isolated <- function(name, entry, limit = 120) {
  progress <- tempfile("battery", tmpdir = dirname(tempdir()))
  on.exit(unlink(progress))
  job <- parallel::mcparallel(run_cases(name, entry, progress), silent = TRUE)
  result <- suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = limit))
  # NULL: still running at the limit; a NULL result: the child died.
  failed <- if (is.null(result)) sprintf("hung (no result within %d s)", limit) else
    if (is.null(result[[1L]])) "crashed"
  if (!is.null(failed)) {
    if (is.null(result)) {
      tools::pskill(job$pid, tools::SIGKILL)
      suppressWarnings(parallel::mccollect(job))
    }
    tempdir(check = TRUE)
    last <- if (file.exists(progress)) utils::tail(readLines(progress), 1L) else "before any case"
    return(sprintf("%s: %s at %s", name, failed, last))
  }
  result <- result[[1L]]
  if (inherits(result, "try-error")) return(sprintf("%s: the battery itself failed: %s", name, result))
  result
}

# --- The battery ---------------------------------------------------------------
# Plots go to a null device, in this process and in the forked children.
grDevices::pdf(NULL)
null_device <- grDevices::dev.cur()

test_that("every exported function, method and argument has a row in the battery", {
  exported <- covered()
  expect_identical(setdiff(exported, names(battery)), character(0),
                   info = "add a row for each new exported function or method")
  expect_identical(setdiff(names(battery), exported), character(0))
  for (name in intersect(exported, names(battery))) {
    fun <- get(name, envir = asNamespace("kalvorn"))
    formal <- setdiff(as.character(names(formals(fun))), "...")
    given <- sub("\\$.*", "", names(battery[[name]]$bad))
    expect_identical(setdiff(formal, given), character(0),
                     info = sprintf("arguments of %s() without bad values", name))
    # The valid call is valid: without it every error would be a false pass.
    r <- suppressWarnings(native_calls(do.call(fun, battery[[name]]$args)))
    expect_false(inherits(r$value, "error"), info = sprintf("the valid call of %s()", name))
  }
})

test_that("bad values are refused, naming the argument, without a crash or a hang", {
  skip_if_not(.Platform$OS.type == "unix", "the battery isolates its cases in forked processes")
  for (name in intersect(covered(), names(battery))) {
    problems <- run_isolated(name, battery[[name]])
    expect(length(problems) == 0L, paste(c(sprintf("%s():", name), problems), collapse = "\n  "))
  }
})

grDevices::dev.off(null_device)
