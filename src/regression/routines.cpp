// The exported routines of the functional linear regression: the assembly
// (prepfr_, prepfri_), the fits (kalvorn_, kalvornwv_), one observation's
// residual product (inprodresi_), the leave-one-out fit and criterion
// (kalvorni_, kalvorncv_), the choice of the ridge (optalpha_, kalvornopt_)
// and the criterion's derivatives in the penalty weights (dkalvorncv_).
#include "frame/boundary.h"
#include "frame/symsolve.h"
#include "kalvorn.h"
#include "regression/regression.h"

using namespace kalvorn;
using namespace kalvorn::regression;

// The caller's raw arrays and integer pointers become views here, a Layout fixes where the blocks
// sit, and the numerical work goes to the assembler, fit, residual and criterion objects. That
// work runs in the first callable handed to guarded; the second is the failure path, which marks
// the outputs, since a noexcept routine can report trouble only through its arguments. Working
// objects are built anew in a call, so no scratch carries over to the next one. Matrices are
// stored column by column, and lam holds 2q weights, the q for pen1 before the q for pen2.
void prepfr_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
             const double* pen2, const double* gphi, const double* gphith, const double* gthth,
             const double* yphi, const double* ridge, const int* n, const int* q, const int* m,
             const int* dims, const int* maxr, const int* maxs, const int* nunk, double* amat,
             double* rhs, const double* lamphi, const double* lam) noexcept {
  const Index order = extent(*nunk);
  guarded(
      [&] {
        // dims lists the r_k and then the s_k, and nunk must equal m plus the sum of r_k s_k,
        // because Layout stores it as the order without comparing the two. With m = 3, r = (4, 5)
        // and s = (2, 3), the blocks start at 3 and 11 and nunk is 3 + 8 + 15 = 26.
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        Assembler assembler(layout);
        // The assembly writes the intercept block, the cross blocks below it and the coefficient
        // blocks with l >= k. Blocks above the block diagonal keep whatever the caller had in
        // amat, so the result is to be read from its lower triangle.
        assembler.full(Bases{rphi, pen1, pen2, gphi, gphith, gthth},
                       Observations{ytheta, xpsi, yphi, extent(*n)}, Weights{*lamphi, lam, *ridge},
                       MatrixView(amat, order, order), rhs);
      },
      [&] {
        poison(amat, product(order, order));
        poison(rhs, order);
      });
}

// coef does double duty: the assembly writes the right-hand side into it and the solver then works
// on it in place. A flag of 1 can mean a singular factor, which leaves the right-hand side in
// coef, or a failure, which leaves coef poisoned.
void kalvorn_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
              const double* pen2, const double* gphi, const double* gphith, const double* gthth,
              const double* yphi, const int* n, const int* q, const int* m, const int* dims,
              const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
              const double* lam, const double* ridge, double* coef, int* flag) noexcept {
  guarded(
      [&] {
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        Fit fit(layout);
        *flag = fit.solve(Bases{rphi, pen1, pen2, gphi, gphith, gthth},
                          Observations{ytheta, xpsi, yphi, extent(*n)},
                          Weights{*lamphi, lam, *ridge}, coef);
      },
      [&] {
        poison(coef, extent(*nunk));
        *flag = 1;
      });
}

void kalvornwv_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
                const double* pen2, const double* gphi, const double* gphith, const double* gthth,
                const double* yphi, const int* n, const int* q, const int* m, const int* dims,
                const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
                const double* lam, const double* ridge, double* coef, int* flag, double* amat,
                double* rhs0, double* amat0) noexcept {
  // Computed ahead of guarded because both callables need it, to shape the matrices and to size
  // the poisoning.
  const Index order = extent(*nunk);
  guarded(
      [&] {
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        Assembler assembler(layout);
        SymmetricSolver solver(order);
        const Bases bases{rphi, pen1, pen2, gphi, gphith, gthth};
        const Observations obs{ytheta, xpsi, yphi, extent(*n)};
        // The assembly reads lam[k] and lam[q + k] for each predictor whatever the weights are, so
        // the unpenalized system needs a real array of 2q zeros, not a null pointer.
        const Buffer<double> none(product(layout.predictors(), 2), 0.0);

        // The penalized fit, solved on the caller's matrix, which keeps the
        // factor.
        const MatrixView a(amat, order, order);
        // The right-hand side does not depend on the weights, so what coef holds before the solve
        // is computed again into rhs0 below, and the caller still gets it after coef has become
        // the solution.
        assembler.full(bases, obs, Weights{*lamphi, lam, *ridge}, a, coef);
        *flag = solve_lower(solver, a, coef);

        // The same system with every weight and the ridge at zero (the zero
        // penalty products are still formed and added).
        assembler.full(bases, obs, Weights{0.0, none.data(), 0.0}, MatrixView(amat0, order, order),
                       rhs0);
      },
      [&] {
        poison(coef, order);
        poison(amat, product(order, order));
        poison(rhs0, order);
        poison(amat0, product(order, order));
        *flag = 1;
      });
}

// One observation's share takes G_phi once, not n times, and carries no penalty. Summed over the
// observations with a zero ridge, these shares give the unpenalized system of prepfr_, up to
// rounding.
void prepfri_(const double* ythetai, const double* xpsii, const double* gphi,
              const double* gphith, const double* gthth, const double* yphii, const double* ridge,
              const int* q, const int* m, const int* dims, const int* maxr, const int* maxs,
              const int* nunk, double* amat, double* rhs) noexcept {
  const Index order = extent(*nunk);
  guarded(
      [&] {
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        Assembler assembler(layout);
        // The three null pointers stand for rphi, pen1 and pen2, which Assembler::single never
        // reads. Code added there that touches a penalty would break this call.
        assembler.single(Bases{nullptr, nullptr, nullptr, gphi, gphith, gthth}, ythetai, xpsii,
                         yphii, *ridge, MatrixView(amat, order, order), rhs);
      },
      [&] {
        poison(amat, product(order, order));
        poison(rhs, order);
      });
}

// The result is yyi - 2 coef'b + coef'A coef, with A's elements formed on the fly instead of
// stored. The ridge sits on A's diagonal, so it adds ridge times the squared length of coef. With
// yyi = 10, coef'b = 3 and a quadratic term of 2, the value is (10 - 6) + 2 = 6.
void inprodresi_(const double* ythetai, const double* xpsii, const double* gphi,
                 const double* gphith, const double* gthth, const double* yphii,
                 const double* ridge, const int* q, const int* m, const int* dims,
                 const int* maxr, const int* maxs, const int* nunk, const double* coef,
                 const double* yyi, double* rssi) noexcept {
  guarded(
      [&] {
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        Residual residual(layout);
        *rssi = residual.rss(Bases{nullptr, nullptr, nullptr, gphi, gphith, gthth}, ythetai,
                                 xpsii, yphii, *ridge, coef, *yyi);
      },
      [&] { poison(rssi, 1); });
}

void kalvorni_(const double* ytheta, const double* xpsi, const int* ileft, const double* rphi,
               const double* pen1, const double* pen2, const double* gphi, const double* gphith,
               const double* gthth, const double* yphi, const int* n, const int* q, const int* m,
               const int* dims, const int* maxr, const int* maxs, const int* nunk,
               const double* lamphi, const double* lam, const double* ridge, const double* yyi,
               double* coef, double* rssi, int* flag) noexcept {
  guarded(
      [&] {
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        LeaveOneOut loo(layout, Observations{ytheta, xpsi, yphi, extent(*n)});
        const Bases bases{rphi, pen1, pen2, gphi, gphith, gthth};
        // ileft counts from 1 and refit from 0, so ileft = 1 leaves out row 0; it must lie in 1 to
        // n. The product is taken from the left-out row itself, using the coefficients fitted
        // without it.
        double r = 0.0;
        *flag = loo.refit(static_cast<Index>(*ileft) - 1, bases, Weights{*lamphi, lam, *ridge},
                          *yyi, coef, r);
        *rssi = r;
      },
      [&] {
        poison(coef, extent(*nunk));
        poison(rssi, 1);
        *flag = 1;
      });
}

void kalvorncv_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
                const double* pen2, const double* gphi, const double* gphith, const double* gthth,
                const double* yphi, const int* n, const int* q, const int* m, const int* dims,
                const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
                const double* lam, const double* ridge, const double* yy, double* cv,
                int* flags) noexcept {
  const Index count = extent(*n);
  guarded(
      [&] {
        // With no observations the criterion is an empty sum. Returning here means dims is not
        // read and flags, which has no entries, is not touched.
        if (count == 0) {
          *cv = 0.0;
          return;
        }
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        LeaveOneOut loo(layout, Observations{ytheta, xpsi, yphi, count});
        *cv = loo.criterion(Bases{rphi, pen1, pen2, gphi, gphith, gthth},
                            Weights{*lamphi, lam, *ridge}, yy, flags);
      },
      [&] {
        poison(cv, 1);
        // Every entry is set, including those of refits that had finished before the failure, so
        // no flag can pass for a good fit beside a poisoned cv.
        for (Index i = 0; i < count; ++i) flags[i] = 1;
      });
}

void optalpha_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
               const double* pen2, const double* gphi, const double* gphith, const double* gthth,
               const double* yphi, const int* n, const int* q, const int* m, const int* dims,
               const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
               const double* lam, const double* yy, const int* maxit, const double* tol,
               double* lower, double* upper, double* ridgeopt, int* notconv) noexcept {
  guarded(
      [&] {
        *notconv = 0;
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        Criterion cv(layout, Observations{ytheta, xpsi, yphi, extent(*n)},
                     Bases{rphi, pen1, pen2, gphi, gphith, gthth}, yy);
        // The bounds go in as references to the caller's own variables, so anything the search
        // writes to them reaches the caller. lamphi and lam stay fixed while the ridge varies.
        const search::Result r = select_ridge(cv, *lamphi, lam, *maxit, *tol, *lower, *upper);
        *ridgeopt = r.x;
        *notconv = r.status;
      },
      [&] {
        poison(ridgeopt, 1);
        *notconv = 1;
      });
}

void dkalvorncv_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
                 const double* pen2, const double* gphi, const double* gphith, const double* gthth,
                 const double* yphi, const int* n, const int* q, const int* m, const int* dims,
                 const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
                 const double* lam, const double* ridge, const double* yy, double* grad) noexcept {
  // Needed by both callables: grad has 2q + 1 elements, and the failure path must cover them all.
  const Index npred = extent(*q);
  guarded(
      [&] {
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        Criterion cv(layout, Observations{ytheta, xpsi, yphi, extent(*n)},
                     Bases{rphi, pen1, pen2, gphi, gphith, gthth}, yy);
        // grad[0] belongs to lamphi, grad[1 + k] to the pen1 weight of surface k and grad[1 + q +
        // k] to its pen2 weight. Each takes two criterion values, so q = 2 costs 10. At a zero
        // weight, the lower point of the difference is a slightly negative weight.
        differentiate(cv, npred, *lamphi, lam, *ridge, grad);
      },
      [&] { poison(grad, product(npred, 2) + 1); });
}

void kalvornopt_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
                 const double* pen2, const double* gphi, const double* gphith, const double* gthth,
                 const double* yphi, const int* n, const int* q, const int* m, const int* dims,
                 const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
                 const double* lam, const double* yy, const int* maxit, const double* tol,
                 double* lower, double* upper, double* ridgeopt, int* notconv, double* coef,
                 int* flag) noexcept {
  guarded(
      [&] {
        *notconv = 0;
        const Layout layout(extent(*q), extent(*m), dims, extent(*maxr), extent(*maxs), extent(*nunk));
        const Bases bases{rphi, pen1, pen2, gphi, gphith, gthth};
        const Observations obs{ytheta, xpsi, yphi, extent(*n)};
        Criterion cv(layout, obs, bases, yy);
        // This fit uses all n observations, unlike the refits behind the criterion, and flag
        // reports on its solve alone; singular refits met during the search do not show in it.
        Fit fit(layout);
        const search::Result r = select_ridge(cv, *lamphi, lam, *maxit, *tol, *lower, *upper);
        *ridgeopt = r.x;
        *notconv = r.status;
        // The final fit at the selected ridge, whatever the search reported.
        *flag = fit.solve(bases, obs, Weights{*lamphi, lam, r.x}, coef);
      },
      [&] {
        // A failure in the final fit also discards a ridge the search had already found, so
        // ridgeopt and coef are either both from a completed run or both poisoned. lower and upper
        // are left as they stand.
        poison(ridgeopt, 1);
        poison(coef, extent(*nunk));
        *notconv = 1;
        *flag = 1;
      });
}
