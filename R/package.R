#' kalvorn: penalized smoothing and functional linear regression of sampled curves
#'
#' Functional data are observations that are whole curves: a year of monthly
#' temperatures, the growth of one animal, a spectrum. kalvorn represents
#' each curve in a basis (B-splines from [bspline()]), penalizes its roughness
#' ([basis_penalty()]) and chooses how much to penalize by leave-one-out
#' cross-validation. It has three families of functions:
#'
#' * `smooth_*`: the linear penalized smoother of curves sampled at common
#'   points. Start with [smooth_search()], which chooses \eqn{\lambda} and
#'   returns the fit; [smooth_fit()] fits at a given \eqn{\lambda} and
#'   [smooth_cv()] evaluates the criterion on a grid.
#' * `positive_*`: curves that must stay positive (counts, weights,
#'   concentrations), modelled as \eqn{\exp(\Phi c)}{exp(phi c)} and fitted by
#'   Newton's method: [positive_search()], [positive_fit()], [positive_cv()].
#' * `freg_*`: function-on-function linear regression,
#'   \eqn{y_i(t) = \alpha(t) + \int \beta(t, s) x_i(s) ds + e_i(t)}{y_i(t) = alpha(t) + int beta(t, s) x_i(s) ds + e_i(t)}:
#'   [freg_design()] builds the arrays from sampled curves, [freg_select()]
#'   chooses the penalty weights and [freg_search()] the ridge, [freg_fit()]
#'   fits, and [predict()][predict.kalvorn_freg]
#'   evaluates the surface or predicts new curves.
#'
#' Every function checks its arguments in R and names the one that is wrong
#' before any compiled code runs. The numerical work is done by a compiled
#' library with a fixed summation order, and every call runs with the BLAS at
#' one thread ([kalvorn_blas()]), so results are reproducible to the last
#' digit for a given BLAS and LAPACK whatever the machine's core count; the
#' library keeps no state and starts no threads.
#'
#' The vignette, `vignette("kalvorn")`, works through the three families on
#' data sets that ship with R. Package authors who want the compiled routines
#' themselves find them, with their argument counts and the R function that
#' calls each, in [kalvorn-native].
#'
#' @references
#' Brent, R. P. (1973). *Algorithms for Minimization without Derivatives*.
#' Prentice-Hall, Englewood Cliffs, NJ.
#'
#' Eilers, P. H. C. and Marx, B. D. (1996). Flexible smoothing with
#' B-splines and penalties. *Statistical Science*, 11(2), 89--121.
#'
#' Kiefer, J. (1953). Sequential minimax search for a maximum. *Proceedings
#' of the American Mathematical Society*, 4(3), 502--506.
#'
#' Ramsay, J. O. and Silverman, B. W. (2005). *Functional Data Analysis*,
#' 2nd edition. Springer, New York.
#'
#' Stone, M. (1974). Cross-validatory choice and assessment of statistical
#' predictions. *Journal of the Royal Statistical Society, Series B*, 36(2),
#' 111--147.
#'
#' Wahba, G. (1990). *Spline Models for Observational Data*. SIAM,
#' Philadelphia.
#'
#' @seealso `vignette("kalvorn")`, [smooth_search()], [positive_search()],
#'   [freg_design()], [kalvorn-native].
#' @examples
#' # The 20 yearly curves of Nottingham's monthly mean temperatures, smoothed
#' # with lambda chosen by leave-one-out cross-validation.
#' temp <- matrix(nottem, 12)
#' b <- bspline(seq(0, 12, by = 1.5))
#' phi <- eval_basis(b, seq(0.5, 11.5))
#' s <- smooth_search(temp, phi, basis_penalty(b))
#' s
#' curves <- predict(s, seq(0, 12, by = 0.25))
#' @useDynLib kalvorn, .registration = TRUE, .fixes = "C_"
#' @importFrom stats predict fitted coef residuals vcov confint nobs logLik deviance df.residual sigma hatvalues update AIC BIC
#' @keywords package
"_PACKAGE"

# The first of x and y that is not NULL (base R has it from 4.4 on only).
`%||%` <- function(x, y) if (is.null(x)) y else x
