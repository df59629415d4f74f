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
 * If a routine cannot obtain its scratch memory (or its sizes need more than
 * can be represented) it writes NaN into its double outputs and returns. Its
 * 0/1 flags receive 1, which the NaN tells apart from the condition the
 * flag reports (that leaves finite outputs on finite data), as does a
 * search's niter, then 0 and otherwise at least 1. The per-curve
 * statuses of the positive-curve fits receive 3, never otherwise written.
 * No output tells which of the two failures it was: on finite inputs, NaN in
 * every double output of a routine without a status argument means that its
 * scratch could not be had; how much scratch a routine obtains follows from
 * its integer arguments alone.
 *
 * A host may stop a long routine: the loops that can run for long (the
 * leave-one-out refits, every curve's Newton fit and each further Newton
 * step) ask the host, where it supplies a check, whether to stop. When it
 * says so the routine ends as on a failed allocation, through the same
 * failure outputs, and returns normally; what the host does then is its
 * own. The kalvorn R package is such a host: it raises the user's interrupt
 * or R's time-limit error in R once the routine has returned, so that a call
 * through the package's registration does not return to its caller (see
 * kalvornAPI.h). The library built on its own asks no host and never stops.
 *
 * The library keeps no state between calls and starts no threads. Calls that
 * share no output arrays may run concurrently provided the BLAS and LAPACK
 * the library is linked with may themselves be called from several threads
 * at once. The reference BLAS and LAPACK and OpenBLAS built with threading
 * (Debian's libopenblas0-pthread) may; OpenBLAS built single-threaded without
 * locking (Debian's libopenblas0-serial, 0.3.21) may not: concurrent calls
 * into it give wrong products and solutions even on private data.
 *
 * Every routine is declared on one line that begins "KALVORN_API void name(":
 * the build reads these lines to list the routines it exports from the shared
 * library and registers with R, so a routine declared in another form is
 * refused by the build.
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
 *
 * n response curves y_i are regressed on q predictor curves through an
 * intercept function sum_a c_a phi_a(t) (m basis functions) and, for each
 * predictor k, a coefficient surface sum_{u,v} B_k(u,v) theta_ku(t) psi_kv(s)
 * (r_k x s_k coefficients). The unknowns, N = nunk = m + sum_k r_k*s_k of
 * them, are c_1..c_m followed by vec(B_1), ..., vec(B_q) (each B_k column-
 * major). The fit minimizes
 *   sum_i ||y_i - yhat_i||^2 + lamphi c'R_phi c
 *     + sum_k (lam(k,1) b_k'P_k1 b_k + lam(k,2) b_k'P_k2 b_k) + ridge x'x.
 *
 * The shared arguments (the host computes every inner product):
 *   ytheta  n x maxr x q: ytheta(i,u,k) = <y_i, theta_ku>, u <= r_k
 *   xpsi    n x maxs x q: xpsi(i,v,k) = z_ik(v) = <x_ik, psi_kv>, v <= s_k
 *   rphi    m x m intercept penalty R_phi
 *   pen1, pen2  (maxr*maxs) x (maxr*maxs) x q block penalties P_k1, P_k2,
 *           leading (r_k*s_k) x (r_k*s_k) part of slice k used
 *   gphi    m x m Gram matrix <phi_a, phi_a'>
 *   gphith  m x maxr x q: gphith(a,u,k) = <phi_a, theta_ku>
 *   gthth   maxr x maxr x q(q+1)/2: slice p(k,l) for k <= l, numbered
 *           (1,1), (1,2), ..., (1,q), (2,2), ..., (q,q), holds
 *           <theta_lu, theta_ku'> in its leading r_l x r_k part
 *   yphi    n x m: yphi(i,a) = <y_i, phi_a>
 *   n, q, m     numbers of observations, predictors, intercept functions;
 *           m = 0 is a model without intercept
 *   dims    q x 2: r_k in column 1, s_k in column 2
 *   maxr, maxs  declared extents, >= every r_k and s_k
 *   nunk    N, the order of the system
 *   lamphi  intercept penalty weight; lam q x 2 the block penalty weights
 *   ridge   added to every diagonal element of the system
 * All of these are [in]. A system matrix is N x N; only its lower block
 * triangle (the intercept and diagonal blocks in full, every block below
 * them) is written, blocks above the block diagonal keep their entry values.
 * ------------------------------------------------------------------------ */

/* The penalized normal equations A x = b of n observations:
 *   A_phiphi = n G_phi + lamphi R_phi, A_k,phi = zbar_k (x) G_phi,theta_k',
 *   A_lk = (Z_l'Z_k) (x) G_theta_l,theta_k (l >= k),
 *   A_kk += lam(k,1) P_k1 + lam(k,2) P_k2, then ridge on the whole diagonal;
 *   b = (Yphi'1, vec(Ytheta_1'Z_1), ..., vec(Ytheta_q'Z_q)).
 * Note the argument order: ridge comes 10th, lamphi and lam last.
 *   ytheta .. yphi, ridge, n, q, m, dims, maxr, maxs, nunk  [in] shared
 *   amat    [out] N x N matrix A, lower block triangle
 *   rhs     [out] N right-hand side b
 *   lamphi, lam  [in] penalty weights */
KALVORN_API void prepfr_(const double* ytheta, const double* xpsi, const double* rphi,
                         const double* pen1, const double* pen2, const double* gphi,
                         const double* gphith, const double* gthth, const double* yphi,
                         const double* ridge, const int* n, const int* q, const int* m,
                         const int* dims, const int* maxr, const int* maxs, const int* nunk,
                         double* amat, double* rhs, const double* lamphi,
                         const double* lam) KALVORN_NOEXCEPT;

/* The penalized fit: the system of prepfr_ solved by the symmetric
 * indefinite solver on its lower triangle.
 *   ytheta .. yphi, n .. nunk, lamphi, lam, ridge  [in] shared
 *   coef    [out] N coefficients (c, vec(B_1), ..., vec(B_q)); the right-hand
 *           side b when flag = 1
 *   flag    [out] 0 solved, 1 the factor has an exactly singular diagonal
 *           block (no solve done) */
KALVORN_API void kalvorn_(const double* ytheta, const double* xpsi, const double* rphi,
                          const double* pen1, const double* pen2, const double* gphi,
                          const double* gphith, const double* gthth, const double* yphi,
                          const int* n, const int* q, const int* m, const int* dims,
                          const int* maxr, const int* maxs, const int* nunk,
                          const double* lamphi, const double* lam, const double* ridge,
                          double* coef, int* flag) KALVORN_NOEXCEPT;

/* kalvorn_, also returning the system and the unpenalized system.
 *   ytheta .. flag  as for kalvorn_
 *   amat    [out] N x N: the penalized matrix A of prepfr_, its lower
 *           triangle then overwritten by the solver's factor L D L' (pivots
 *           not returned); the strictly upper triangle is left as assembled:
 *           the upper triangles of the intercept and diagonal blocks, and the
 *           entry values above the block diagonal
 *   rhs0    [out] N right-hand side (it does not depend on the weights)
 *   amat0   [out] N x N matrix assembled with lamphi, lam and ridge all zero,
 *           lower block triangle */
KALVORN_API void kalvornwv_(const double* ytheta, const double* xpsi, const double* rphi,
                            const double* pen1, const double* pen2, const double* gphi,
                            const double* gphith, const double* gthth, const double* yphi,
                            const int* n, const int* q, const int* m, const int* dims,
                            const int* maxr, const int* maxs, const int* nunk,
                            const double* lamphi, const double* lam, const double* ridge,
                            double* coef, int* flag, double* amat, double* rhs0,
                            double* amat0) KALVORN_NOEXCEPT;

/* One observation's share of the normal equations, unpenalized, with the
 * ridge on the diagonal: A_i = [G_phi; z_ik (x) G_phi,theta_k';
 * (z_il z_ik') (x) G_theta_l,theta_k] + ridge I, b_i = (yphii,
 * vec(ytheta_ik z_ik')). Summed over the observations (ridge 0) these are the
 * unpenalized terms of prepfr_.
 *   ythetai  [in]  maxr x q: ytheta(i,.,.) of the observation
 *   xpsii    [in]  maxs x q: xpsi(i,.,.)
 *   gphi, gphith, gthth  [in] shared
 *   yphii    [in]  m: yphi(i,.)
 *   ridge, q, m, dims, maxr, maxs, nunk  [in] shared
 *   amat     [out] N x N matrix A_i, lower block triangle
 *   rhs      [out] N right-hand side b_i */
KALVORN_API void prepfri_(const double* ythetai, const double* xpsii, const double* gphi,
                          const double* gphith, const double* gthth, const double* yphii,
                          const double* ridge, const int* q, const int* m, const int* dims,
                          const int* maxr, const int* maxs, const int* nunk, double* amat,
                          double* rhs) KALVORN_NOEXCEPT;

/* The residual product of one observation under coefficients x,
 * rssi = (yyi - 2 x'b_i) + x'A_i x with A_i, b_i as from prepfri_: the
 * squared norm of the residual curve y_i - yhat_i plus ridge*||x||^2.
 *   ythetai .. nunk  [in] as for prepfri_
 *   coef     [in]  N coefficients x
 *   yyi      [in]  <y_i, y_i>
 *   rssi     [out] the residual product */
KALVORN_API void inprodresi_(const double* ythetai, const double* xpsii, const double* gphi,
                             const double* gphith, const double* gthth, const double* yphii,
                             const double* ridge, const int* q, const int* m, const int* dims,
                             const int* maxr, const int* maxs, const int* nunk,
                             const double* coef, const double* yyi,
                             double* rssi) KALVORN_NOEXCEPT;

/* The fit without observation ileft (a complete refit on the other n-1
 * observations, as kalvorn_) and that observation's residual product under
 * it (as inprodresi_). With n = 1 the refit has no observations: its system
 * is the penalties plus the ridge and its right-hand side zero.
 *   ytheta, xpsi  [in] shared
 *   ileft    [in]  1-based index of the observation left out, 1..n
 *   rphi .. yphi, n .. nunk, lamphi, lam, ridge  [in] shared
 *   yyi      [in]  <y_ileft, y_ileft>
 *   coef     [out] N coefficients of the refit
 *   rssi     [out] residual product of observation ileft
 *   flag     [out] the refit's flag, as kalvorn_ */
KALVORN_API void kalvorni_(const double* ytheta, const double* xpsi, const int* ileft,
                           const double* rphi, const double* pen1, const double* pen2,
                           const double* gphi, const double* gphith, const double* gthth,
                           const double* yphi, const int* n, const int* q, const int* m,
                           const int* dims, const int* maxr, const int* maxs, const int* nunk,
                           const double* lamphi, const double* lam, const double* ridge,
                           const double* yyi, double* coef, double* rssi,
                           int* flag) KALVORN_NOEXCEPT;

/* The leave-one-out cross-validation criterion: the residual products of
 * the n refits of kalvorni_, summed in increasing i (not averaged).
 *   ytheta .. ridge  [in] as for kalvorn_
 *   yy       [in]  n: <y_i, y_i>
 *   cv       [out] the criterion; 0 when n < 1, yy(1) when n = 1
 *   flags    [out] n: flags(i) the flag of the fit without observation i;
 *            not written when n < 1 */
KALVORN_API void kalvorncv_(const double* ytheta, const double* xpsi, const double* rphi,
                            const double* pen1, const double* pen2, const double* gphi,
                            const double* gphith, const double* gthth, const double* yphi,
                            const int* n, const int* q, const int* m, const int* dims,
                            const int* maxr, const int* maxs, const int* nunk,
                            const double* lamphi, const double* lam, const double* ridge,
                            const double* yy, double* cv, int* flags) KALVORN_NOEXCEPT;

/* The ridge minimizing the kalvorncv_ criterion on [lower, upper] (linear
 * scale), lamphi and lam fixed, by Brent's method. Singular refits during the
 * search are not reported.
 *   ytheta .. lam  [in] as for kalvorn_ (without ridge)
 *   yy       [in]  n: <y_i, y_i>
 *   maxit    [in]  at most maxit trial ridges after the first pair
 *   tol      [in]  relative tolerance (Brent's test; its absolute term is 2.2e-19)
 *   lower, upper  [in,out] interval; the first comparison moves one end to
 *            an interior point, neither is written afterwards
 *   ridgeopt [out] the selected ridge (the best point found)
 *   notconv  [out] 0 converged, 1 iteration limit reached or maxit < 1 */
KALVORN_API void optalpha_(const double* ytheta, const double* xpsi, const double* rphi,
                           const double* pen1, const double* pen2, const double* gphi,
                           const double* gphith, const double* gthth, const double* yphi,
                           const int* n, const int* q, const int* m, const int* dims,
                           const int* maxr, const int* maxs, const int* nunk,
                           const double* lamphi, const double* lam, const double* yy,
                           const int* maxit, const double* tol, double* lower, double* upper,
                           double* ridgeopt, int* notconv) KALVORN_NOEXCEPT;

/* Derivatives of the kalvorncv_ criterion in lamphi and in every lam(k,j) by
 * central differences, (CV(x+h) - CV(x-h)) / (2h) with h = (x + h0) - x,
 * h0 = 6.1e-6 * max(x, 6.1e-6) (single-precision constant); the ridge fixed.
 *   ytheta .. nunk  [in] as for kalvorn_
 *   lamphi, lam     [in] the point of differentiation
 *   ridge    [in]  the ridge
 *   yy       [in]  n: <y_i, y_i>
 *   grad     [out] 1 + 2q: d/d lamphi, then d/d lam in its column-major order */
KALVORN_API void dkalvorncv_(const double* ytheta, const double* xpsi, const double* rphi,
                             const double* pen1, const double* pen2, const double* gphi,
                             const double* gphith, const double* gthth, const double* yphi,
                             const int* n, const int* q, const int* m, const int* dims,
                             const int* maxr, const int* maxs, const int* nunk,
                             const double* lamphi, const double* lam, const double* ridge,
                             const double* yy, double* grad) KALVORN_NOEXCEPT;

/* optalpha_, then the fit of kalvorn_ at ridge = ridgeopt (made whatever
 * notconv says).
 *   ytheta .. notconv  as for optalpha_
 *   coef     [out] N coefficients at ridgeopt
 *   flag     [out] the final fit's flag, as kalvorn_ */
KALVORN_API void kalvornopt_(const double* ytheta, const double* xpsi, const double* rphi,
                             const double* pen1, const double* pen2, const double* gphi,
                             const double* gphith, const double* gthth, const double* yphi,
                             const int* n, const int* q, const int* m, const int* dims,
                             const int* maxr, const int* maxs, const int* nunk,
                             const double* lamphi, const double* lam, const double* yy,
                             const int* maxit, const double* tol, double* lower, double* upper,
                             double* ridgeopt, int* notconv, double* coef,
                             int* flag) KALVORN_NOEXCEPT;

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
 *                     (at most maxit + 1, given as INT_MAX if larger)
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
 *   niter      [out] number of crval_ calls made (the first pair counts once;
 *                     at most maxit + 1, given as INT_MAX if larger) */
KALVORN_API void lambrent_(const double* y, const double* phi, const int* ncurves,
                           const int* nbasis, const int* npoints, double* lower, double* upper,
                           const double* penalty, const int* maxit, const double* tol,
                           int* notconv, int* niter, double* lambdaopt, double* cvopt) KALVORN_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Positive-curve smoothing
 * ------------------------------------------------------------------------ */

/* A positive curve y, sampled at npoints points, is modelled as exp(phi c)
 * for basis coefficients c that minimize the penalized residual sum
 *
 *   S(c) = sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2.
 *
 * The penalty comes factored as penfact, (nbasis+1) x ncomp: column j holds
 * the weight w_j in row 1 and the component vector u_j below it (ncomp = 0
 * means no penalty). Where the Hessian is needed the same penalty also comes
 * unfactored, as the nbasis x nbasis matrix P = sum_j w_j u_j u_j' (read in
 * full); the caller keeps the two forms consistent. The estimators multiply
 * the weights and P by lambda (not by the number of points).
 *
 * steprule is the address of one character: a lower-case "g" selects the
 * grid step rule of the Newton fits, any other character Brent's rule.
 * Per-curve status of a fit: 0 converged, 1 singular Newton matrix, 2
 * iteration limit reached, 3 the call's scratch memory could not be obtained
 * (every status of the call is then 3 and every double output NaN). */

/* S(c) for one curve, with the weights of penfact as they stand.
 *   y        [in]  npoints observed values
 *   phi      [in]  npoints x nbasis basis matrix
 *   nbasis   [in]  number of basis functions (>= 1)
 *   ncomp    [in]  number of penalty components (>= 0)
 *   npoints  [in]  number of sampling points (>= 1)
 *   coef     [in]  nbasis coefficients c
 *   penfact  [in]  (nbasis+1) x ncomp factored penalty
 *   pssr     [out] S(c) */
KALVORN_API void getpssr_(const double* y, const double* phi, const int* nbasis,
                          const int* ncomp, const int* npoints, const double* coef,
                          const double* penfact, double* pssr) KALVORN_NOEXCEPT;

/* Gradient and exact Hessian of S at c (not the Gauss-Newton approximation:
 * the Hessian can be indefinite where y_i > 2 exp(phi_i'c)).
 *   y, phi, nbasis, ncomp, npoints, coef  [in] as for getpssr_
 *   penmat   [in]  nbasis x nbasis penalty P, read in full
 *   outer    [in]  nbasis x nbasis x npoints outer products from prepopt_
 *   penfact  [in]  (nbasis+1) x ncomp factored penalty
 *   hess     [out] nbasis x nbasis: the Hessian on and above the diagonal;
 *                  below it 2*penmat only
 *   grad     [out] nbasis gradient */
KALVORN_API void hesjac_(const double* y, const double* phi, const int* nbasis,
                         const int* ncomp, const int* npoints, const double* coef,
                         const double* penmat, const double* outer, const double* penfact,
                         double* hess, double* grad) KALVORN_NOEXCEPT;

/* Outer products of the rows of phi: slice i of outer holds phi_i phi_i' on
 * and above its diagonal and zeros below. Writes nothing when npoints <= 0.
 *   phi      [in]  npoints x nbasis basis matrix
 *   nbasis   [in]  number of basis functions (>= 1)
 *   npoints  [in]  number of sampling points
 *   outer    [out] nbasis x nbasis x npoints */
KALVORN_API void prepopt_(const double* phi, const int* nbasis, const int* npoints,
                          double* outer) KALVORN_NOEXCEPT;

/* Starting coefficients: every coefficient of curve j is log(mean of y_j)
 * divided by the mean row sum of phi (log(mean) for a basis summing to one).
 *   y        [in]  npoints x ncurves observed curves
 *   phi      [in]  npoints x nbasis basis matrix
 *   ncurves  [in]  number of curves
 *   nbasis   [in]  number of basis functions
 *   npoints  [in]  number of sampling points
 *   coef     [out] nbasis x ncurves starting coefficients */
KALVORN_API void initialc_(const double* y, const double* phi, const int* ncurves,
                           const int* nbasis, const int* npoints, double* coef) KALVORN_NOEXCEPT;

/* Step length along a direction d by Brent's method: the t in [lower, upper]
 * with the smallest S(c + t d) found.
 *   y, phi, nbasis, ncomp, npoints, coef, penfact  [in] as for getpssr_
 *   dir      [in]  nbasis direction d
 *   outer    [in]  accepted and never read
 *   maxit    [in]  iteration limit (reached silently)
 *   tol      [in]  relative tolerance
 *   lower, upper  [in,out] interval for t; the first comparison moves one
 *                 end to an interior point, neither is written afterwards
 *   step     [out] chosen t */
KALVORN_API void pssrls_br_(const double* y, const double* phi, const int* nbasis,
                            const int* ncomp, const int* npoints, const double* coef,
                            const double* dir, const double* penfact, const double* outer,
                            const int* maxit, const double* tol, double* lower, double* upper,
                            double* step) KALVORN_NOEXCEPT;

/* Step length along d from a fixed grid: S at c + g d and c - g d for the 11
 * multipliers g = 1.2^-5 .. 1.2^-1, 1, 1.3 .. 1.3^5 (22 evaluations); the
 * signed multiplier of the lowest value, ties going to +g and to the smaller
 * multiplier.
 *   y, phi, nbasis, ncomp, npoints, coef, dir, penfact, outer  [in] as for
 *            pssrls_br_
 *   step     [out] chosen signed multiplier */
KALVORN_API void pssrls_gr_(const double* y, const double* phi, const int* nbasis,
                            const int* ncomp, const int* npoints, const double* coef,
                            const double* dir, const double* penfact, const double* outer,
                            double* step) KALVORN_NOEXCEPT;

/* Positive-curve smoothing: for every curve, the coefficients minimizing
 * lambda sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2 by Newton's method
 * with the exact Hessian and a step search along the correction, from the
 * starting values of initialc_. A curve stops once newtontol > |d|/(|c|+1),
 * d the full correction at iterate c (tested after the step is taken), or
 * after max(newtonmaxit, 0) + 1 steps.
 *   y        [in]  npoints x ncurves observed curves (positive)
 *   phi      [in]  npoints x nbasis basis matrix
 *   ncurves  [in]  number of curves
 *   nbasis   [in]  number of basis functions (>= 1)
 *   ncomp    [in]  number of penalty components
 *   npoints  [in]  number of sampling points (>= 1)
 *   lambda   [in]  smoothing parameter
 *   penalty  [in]  nbasis x nbasis penalty matrix, used for the Hessian
 *   penfact  [in]  (nbasis+1) x ncomp factored penalty, used for the
 *                  objective and the gradient
 *   newtontol    [in]  convergence tolerance
 *   newtonmaxit  [in]  iteration limit
 *   status   [out] ncurves statuses (0, 1 or 2; 3 when scratch failed)
 *   coef     [out] nbasis x ncurves coefficients; a curve whose first Newton
 *                  matrix is singular keeps the column it had on entry
 *   steprule [in]  step rule letter */
KALVORN_API void nlcoefest_(const double* y, const double* phi, const int* ncurves,
                            const int* nbasis, const int* ncomp, const int* npoints,
                            const double* lambda, const double* penalty, const double* penfact,
                            const double* newtontol, const int* newtonmaxit, int* status,
                            double* coef, const char* steprule) KALVORN_NOEXCEPT;

/* nlcoefest_ for one curve of npoints (>= 1) observations, padded to
 * y_1, y_1, ..., y_n, y_n before the fit.
 *   y        [in]  npoints observations
 *   phi      [in]  (npoints+2) x nbasis basis matrix at the positions of the
 *                  padded curve, in its order
 *   nbasis, ncomp, lambda, penalty, penfact, newtontol, newtonmaxit,
 *   steprule [in]  as for nlcoefest_
 *   npoints  [in]  number of observations before padding
 *   status   [out] status of the one curve
 *   coef     [out] nbasis coefficients */
KALVORN_API void nlcoefestaug_(const double* y, const double* phi, const int* nbasis,
                               const int* ncomp, const int* npoints, const double* lambda,
                               const double* penalty, const double* penfact,
                               const double* newtontol, const int* newtonmaxit, int* status,
                               double* coef, const char* steprule) KALVORN_NOEXCEPT;

/* Leave-one-out prediction: every curve fitted without sampling point ileft
 * and predicted there as exp(phi_ileft'c), whatever its status; a curve whose
 * first Newton matrix was singular has no coefficients and predicts NaN.
 *   y, phi, ncurves, nbasis, ncomp, lambda, penalty, penfact, newtontol,
 *   newtonmaxit, steprule  [in] as for nlcoefest_
 *   npoints  [in]  number of sampling points, including the one left out (>= 2)
 *   ileft    [in]  1-based index of the point left out, 1..npoints
 *   status   [out] ncurves statuses of the reduced fits
 *   yhat     [out] ncurves predictions at point ileft */
KALVORN_API void nlyhati_(const double* y, const double* phi, const int* ncurves,
                          const int* nbasis, const int* ncomp, const int* npoints,
                          const double* lambda, const double* penalty, const int* ileft,
                          const double* penfact, const double* newtontol,
                          const int* newtonmaxit, int* status, double* yhat,
                          const char* steprule) KALVORN_NOEXCEPT;

/* Cross-validation over left-out points, smoothing parameters and candidate
 * bases. For set b and lambda_l, each point leftout(s) is left out in turn
 * and all curves are refitted; a curve enters only if all nleft of its fits
 * converged, and cv(l,b) is the mean over the entering curves of each
 * curve's mean squared prediction error at the left-out points (NaN when no
 * curve enters). Set b uses the leading blocks of slice b of the padded
 * per-set arrays: nbases(b) columns of phis, the nbases(b) x nbases(b) block
 * of penalties, the (nbases(b)+1) x ncomps(b) block of penfacts.
 *   y        [in]  npoints x ncurves observed curves
 *   phis     [in]  npoints x maxbasis x nsets basis matrices
 *   ncurves  [in]  number of curves
 *   nbases   [in]  nsets basis sizes, each in 1..maxbasis
 *   ncomps   [in]  nsets component counts, each at most maxbasis
 *   npoints  [in]  number of sampling points (>= 2)
 *   nlambda  [in]  number of smoothing parameters
 *   nsets    [in]  number of candidate bases
 *   maxbasis [in]  padded extent of the per-set arrays
 *   lambdas  [in]  nlambda smoothing parameters
 *   penalties [in] maxbasis x maxbasis x nsets penalty matrices
 *   penfacts [in]  (maxbasis+1) x maxbasis x nsets factored penalties
 *   newtontol, newtonmaxit, steprule  [in] as for nlcoefest_
 *   status   [out] nleft x ncurves x nlambda x nsets statuses of the fits
 *   cv       [out] nlambda x nsets criterion values, lambda varying fastest
 *   nleft    [in]  number of left-out points (>= 1)
 *   leftout  [in]  nleft 1-based left-out points, each in 1..npoints */
KALVORN_API void nlcrval_(const double* y, const double* phis, const int* ncurves,
                          const int* nbases, const int* ncomps, const int* npoints,
                          const int* nlambda, const int* nsets, const int* maxbasis,
                          const double* lambdas, const double* penalties, const double* penfacts,
                          const double* newtontol, const int* newtonmaxit, int* status,
                          double* cv, const char* steprule, const int* nleft,
                          const int* leftout) KALVORN_NOEXCEPT;

/* Smoothing parameter minimizing the nlcrval_ criterion for one basis on
 * [lower, upper], by golden-section search. nllamgs_ and nllambrent_ take the
 * same arguments; the fits' statuses are not reported.
 *   y, phi, ncurves, nbasis, ncomp, npoints, penalty, penfact, newtontol,
 *   newtonmaxit, steprule  [in] as for nlcoefest_ (npoints >= 2)
 *   lower, upper  [in,out] interval for lambda; on return the final bracket
 *   maxit      [in]  iteration limit of the search
 *   tol        [in]  relative tolerance: converged when lambdaopt*tol > |upper-lower|
 *   notconv    [out] 0 converged, 1 iteration limit reached
 *   niter      [out] number of single criterion evaluations after the first pair
 *                     (at most maxit + 1, given as INT_MAX if larger)
 *   lambdaopt  [out] selected smoothing parameter
 *   cvopt      [out] criterion at lambdaopt
 *   nleft, leftout  [in] left-out points, as for nlcrval_ */
KALVORN_API void nllamgs_(const double* y, const double* phi, const int* ncurves,
                          const int* nbasis, const int* ncomp, const int* npoints, double* lower,
                          double* upper, const double* penalty, const double* penfact,
                          const double* newtontol, const int* newtonmaxit, const int* maxit,
                          const double* tol, int* notconv, int* niter, double* lambdaopt,
                          double* cvopt, const char* steprule, const int* nleft,
                          const int* leftout) KALVORN_NOEXCEPT;

/* Smoothing parameter minimizing the nlcrval_ criterion for one basis on
 * [lower, upper], by Brent's method. Arguments as for nllamgs_, except:
 *   lower, upper  [in,out] the first comparison moves one end to an interior
 *                 point; neither is written afterwards
 *   tol        [in]  relative tolerance (Brent's test; its absolute term is 2.2e-19)
 *   niter      [out] number of nlcrval_ calls made (the first pair counts once;
 *                     at most maxit + 1, given as INT_MAX if larger) */
KALVORN_API void nllambrent_(const double* y, const double* phi, const int* ncurves,
                             const int* nbasis, const int* ncomp, const int* npoints,
                             double* lower, double* upper, const double* penalty,
                             const double* penfact, const double* newtontol,
                             const int* newtonmaxit, const int* maxit, const double* tol,
                             int* notconv, int* niter, double* lambdaopt, double* cvopt,
                             const char* steprule, const int* nleft,
                             const int* leftout) KALVORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KALVORN_H */
