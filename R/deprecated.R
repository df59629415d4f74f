# The forms of the API that this release replaces, kept working for one
# release with a deprecation warning that says what to write instead (see
# NEWS.md): arguments renamed or moved into control objects, and the
# argument orders before this release. Everything here goes in the next
# release.

# Takes the arguments renamed or moved into a control object out of `dots`
# (renamed: the old names, each mapped to its new name) with a deprecation
# warning that says what to write instead; refuses everything else in
# `dots`. Returns the old arguments under their new names.
.renamed <- function(dots, renamed, call, fun, into = NULL) {
  nm <- names(dots) %||% rep("", length(dots))
  old <- nm %in% names(renamed)
  .unused(dots[!old], call)
  if (!any(old)) return(list())
  out <- dots[old]
  names(out) <- renamed[nm[old]]
  where <- if (is.null(into)) sprintf("`%s`", names(out)) else sprintf("`%s(%s = )`", into, names(out))
  .deprecated(fun, sprintf("%s %s deprecated; use %s instead",
                           paste0("`", nm[old], "`", collapse = ", "),
                           if (sum(old) == 1L) "is" else "are", paste(where, collapse = ", ")))
  out
}

# A call written in the order of the arguments before this release, in
# which a positional (unnamed) argument would now land on another
# argument: the call with every argument named as the old order meant it,
# to be evaluated instead, with a deprecation warning; NULL for any other
# call. old is a function with the old formals.
.old_order <- function(call, new, old, fun) {
  given <- names(as.list(call))[-1L] %||% rep("", length(call) - 1L)
  if (all(nzchar(given))) return(NULL)
  matched <- function(f) tryCatch(as.list(match.call(f, call))[-1L], error = function(e) NULL)
  was <- matched(old)
  if (is.null(was)) return(NULL)
  pairs <- function(a) paste(names(a), vapply(a, function(x) paste(deparse(x), collapse = " "), ""))
  now <- matched(new)
  if (!is.null(now) && setequal(pairs(was), pairs(now))) return(NULL)
  .deprecated(fun, sprintf("positional arguments are taken in the order before this release (%s); name them, since the order is now (%s)",
                           paste(names(formals(old)), collapse = ", "),
                           paste(setdiff(names(formals(new)), "..."), collapse = ", ")))
  as.call(c(call[[1L]], was))
}

.deprecated <- function(fun, what) {
  warning(structure(class = c("deprecatedWarning", "warning", "condition"),
                    list(message = sprintf("%s: %s (deprecated: the old form works for this release only).",
                                           fun, what), call = NULL)))
}

# The formals of the functions whose argument order changed, as they were.
.old_formals <- list(
  smooth_search = function(y, phi, penalty, lower = NULL, upper = NULL, method = "brent",
                           maxit = 50L, tol = 1e-4, grid = NULL) NULL,
  positive_fit = function(y, phi, penalty, lambda = NULL, penfact = NULL, step = "brent",
                          newton_tol = 1e-8, newton_maxit = 50L, df = NULL) NULL,
  positive_search = function(y, phi, penalty, lower = NULL, upper = NULL, method = "brent",
                             leftout = NULL, penfact = NULL, step = "brent", newton_tol = 1e-8,
                             newton_maxit = 50L, maxit = 50L, tol = 1e-4, grid = NULL) NULL,
  positive_linesearch = function(y, phi, coef, direction, penfact, lambda = 1, method = "brent",
                                 lower = -4, upper = 4, maxit = 50L, tol = NULL) NULL,
  freg_loo = function(design, i, lamphi = 0, lam = 0, ridge = 0) NULL,
  freg_cv = function(design, ridge, lamphi = 0, lam = 0) NULL,
  freg_search = function(design, lower = NULL, upper = NULL, lamphi = 0, lam = 0, maxit = 50L,
                         tol = 1e-4, fit = TRUE, grid = NULL) NULL,
  freg_select = function(design, lamphi = NULL, lam = NULL, ridge = 0, select_ridge = FALSE,
                         maxit = 100L, factr = 1e7, pgtol = 0, fit = TRUE) NULL)

# The renamed arguments: old name = new name.
.search_args <- c(method = "method", maxit = "maxit", tol = "tol")
.newton_args <- c(step = "step", newton_tol = "tol", newton_maxit = "maxit")

# The call in the old order to evaluate instead, or NULL (see .old_order()).
.reordered <- function(call, new, fun) .old_order(call, new, .old_formals[[fun]], fun)
