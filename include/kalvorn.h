/*
 * kalvorn: numerical routines for functional data analysis.
 *
 * Every routine takes all of its arguments by address and returns nothing:
 * results are written through the arguments. Integers are 32-bit, reals are
 * IEEE doubles, matrices are dense column-major with a leading dimension equal
 * to their first extent; an r x c x p array is p consecutive r x c slices.
 * Indices that arguments carry are 1-based. No routine validates its sizes:
 * every array must be at least as large as its extents say.
 *
 * Direction of each argument: [in] only read, [out] written (entry value
 * unused), [in,out] read and overwritten, [scratch] caller-provided storage.
 *
 * If a routine cannot obtain its scratch memory it writes NaN into its double
 * outputs and 1 into its flag or status outputs, and returns.
 *
 * Calls that share no output arrays may run concurrently; the library keeps
 * no state between calls and starts no threads.
 */
#ifndef KALVORN_H
#define KALVORN_H

#if defined(__GNUC__)
#define KALVORN_API __attribute__((visibility("default")))
#else
#define KALVORN_API
#endif

/* No routine throws: in C++ the declarations say so. */
#ifdef __cplusplus
#define KALVORN_NOEXCEPT noexcept
#else
#define KALVORN_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Kronecker-product kernels
 * ------------------------------------------------------------------------ */

/* val = x' a x for a symmetric n x n matrix a, of which only the lower
 * triangle (a(j,i), j >= i) is read.
 *   a    [in]  n x n matrix
 *   n    [in]  order of a and length of x
 *   x    [in]  n-vector
 *   val  [out] the quadratic form */
KALVORN_API void sysquadra_(const double* a, const int* n, const double* x, double* val) KALVORN_NOEXCEPT;

/* c = a (x) b, the Kronecker product: block (k,i) of c is a(k,i) * b.
 *   a       [in]  ma x na first factor
 *   ma, na  [in]  extents of a
 *   b       [in]  mb x nb second factor
 *   mb, nb  [in]  extents of b
 *   c       [out] (ma*mb) x (na*nb) product, every element written */
KALVORN_API void kron_(const double* a, const int* ma, const int* na, const double* b,
                       const int* mb, const int* nb, double* c) KALVORN_NOEXCEPT;

/* c = (x' y) (x) b: the Kronecker product of a cross product with b.
 *   x       [in]  nrow x nx left factor of the cross product
 *   nrow    [in]  rows of x and of y (0 gives a zero cross product)
 *   nx      [in]  columns of x
 *   y       [in]  nrow x ny right factor of the cross product
 *   ny      [in]  columns of y
 *   b       [in]  mb x nb second Kronecker factor
 *   mb, nb  [in]  extents of b
 *   c       [out] (nx*mb) x (ny*nb) product, every element written */
KALVORN_API void cpkron_(const double* x, const int* nrow, const int* nx, const double* y,
                         const int* ny, const double* b, const int* mb, const int* nb,
                         double* c) KALVORN_NOEXCEPT;

/* c = x' y, the cross-product matrix.
 *   x     [in]  nrow x nx left factor
 *   nrow  [in]  rows of x and of y (0 gives a zero matrix)
 *   nx    [in]  columns of x
 *   y     [in]  nrow x ny right factor
 *   ny    [in]  columns of y
 *   c     [out] nx x ny product, every element written */
KALVORN_API void vdprod_(const double* x, const int* nrow, const int* nx, const double* y,
                         const int* ny, double* c) KALVORN_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Functional linear regression
 * ------------------------------------------------------------------------ */

/* (declarations of the regression routines follow here) */

/* ------------------------------------------------------------------------
 * Penalized curve smoothing
 *
 * y is npoints x ncurves (one sampled curve per column), phi the npoints x
 * nbasis basis matrix at the sampling points, penalty the nbasis x nbasis
 * roughness penalty R (both triangles read). The coefficients solve
 * (phi'phi + npoints*lambda*R) c = phi'y for every curve.
 * ------------------------------------------------------------------------ */

/* Penalized least-squares coefficients C = (phi'phi + npoints*lambda*R)^-1 phi'Y.
 * A singular system is not reported: it shows as non-finite coefficients.
 *   y        [in]  npoints x ncurves observed curves
 *   phi      [in]  npoints x nbasis basis matrix
 *   ncurves  [in]  number of curves
 *   nbasis   [in]  number of basis functions (>= 1)
 *   npoints  [in]  number of sampling points (>= 1); scales the penalty
 *   lambda   [in]  smoothing parameter
 *   penalty  [in]  nbasis x nbasis penalty matrix R
 *   coef     [out] nbasis x ncurves coefficients */
KALVORN_API void coefest_(const double* y, const double* phi, const int* ncurves,
                          const int* nbasis, const int* npoints, const double* lambda,
                          const double* penalty, double* coef) KALVORN_NOEXCEPT;

/* Leave-one-out fit: the coefficients fitted without sampling point ileft
 * (penalty weight (npoints-1)*lambda) and the predictions there.
 *   y, phi, ncurves, nbasis, npoints, lambda, penalty  [in] as for coefest_;
 *            npoints (>= 2) counts the point left out
 *   ileft    [in]  1-based index of the point left out, 1..npoints
 *   coef     [out] nbasis x ncurves coefficients of the reduced fit
 *   yhat     [out] ncurves predictions at point ileft */
KALVORN_API void yhati_(const double* y, const double* phi, const int* ncurves,
                        const int* nbasis, const int* npoints, const double* lambda,
                        const double* penalty, const int* ileft, double* coef, double* yhat) KALVORN_NOEXCEPT;

/* Leave-one-out cross-validation criterion: for each smoothing parameter,
 * the sum over sampling points j and curves c of the squared error of the
 * prediction of y(j,c) from the fit without point j (not averaged).
 *   y, phi, ncurves, nbasis, npoints  [in] as for coefest_ (npoints >= 2)
 *   nlambda  [in]  number of smoothing parameters
 *   lambdas  [in]  nlambda smoothing parameters
 *   penalty  [in]  nbasis x nbasis penalty matrix R
 *   cv       [out] nlambda criterion values */
KALVORN_API void crval_(const double* y, const double* phi, const int* ncurves,
                        const int* nbasis, const int* npoints, const int* nlambda,
                        const double* lambdas, const double* penalty, double* cv) KALVORN_NOEXCEPT;

/* Smoothing parameter minimizing the crval_ criterion on [lower, upper], by
 * golden-section search. lamgs_ and lambrent_ take the same arguments.
 *   y, phi, ncurves, nbasis, npoints  [in] as for crval_
 *   lower, upper  [in,out] interval for lambda; on return the final bracket
 *   penalty    [in]  penalty matrix R
 *   maxit      [in]  iteration limit
 *   tol        [in]  relative tolerance: converged when lambdaopt*tol > upper-lower
 *   notconv    [out] 0 converged, 1 iteration limit reached
 *   niter      [out] number of single criterion evaluations after the first pair
 *   lambdaopt  [out] selected smoothing parameter
 *   cvopt      [out] criterion at lambdaopt */
KALVORN_API void lamgs_(const double* y, const double* phi, const int* ncurves,
                        const int* nbasis, const int* npoints, double* lower, double* upper,
                        const double* penalty, const int* maxit, const double* tol,
                        int* notconv, int* niter, double* lambdaopt, double* cvopt) KALVORN_NOEXCEPT;

/* Smoothing parameter minimizing the crval_ criterion on [lower, upper], by
 * Brent's method. Arguments as for lamgs_, except:
 *   lower, upper  [in,out] the first comparison moves one end to an interior
 *                 point; neither is written afterwards
 *   tol        [in]  relative tolerance (Brent's test; its absolute term is 2.2e-19)
 *   niter      [out] number of crval_ calls made (the first pair counts once) */
KALVORN_API void lambrent_(const double* y, const double* phi, const int* ncurves,
                           const int* nbasis, const int* npoints, double* lower, double* upper,
                           const double* penalty, const int* maxit, const double* tol,
                           int* notconv, int* niter, double* lambdaopt, double* cvopt) KALVORN_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Positive-curve smoothing
 * ------------------------------------------------------------------------ */

/* (declarations of the positive-curve routines follow here) */

#ifdef __cplusplus
}
#endif

#endif /* KALVORN_H */
