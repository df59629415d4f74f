// Estimation of the functional linear regression: kalvorn_, kalvornwv_.
#include "frame/boundary.h"
#include "kalvorn.h"
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

namespace {

// The solver reads the lower triangle only, which the assembly writes in
// full; info > 0 is an exactly singular diagonal block of the factor, after
// which no solve is done.
int solve_lower(SymmetricSolver& solver, MatrixView a, double* coef) {
  return solver.solve('L', a, coef) > 0 ? 1 : 0;
}

}  // namespace

// The matrix scratch starts at zero once, so that the blocks above the block
// diagonal, which no assembly writes, never hold indeterminate values.
Fit::Fit(const Layout& layout)
    : layout_(layout),
      assembler_(layout),
      a_(product(layout.order(), layout.order()), 0.0),
      solver_(layout.order()) {}

int Fit::solve(const Bases& bases, const Observations& obs, const Weights& w, double* coef) {
  const MatrixView a = a_.matrix(layout_.order(), layout_.order());
  assembler_.full(bases, obs, w, a, coef);
  return solve_lower(solver_, a, coef);
}

}  // namespace regression
}  // namespace kalvorn

using namespace kalvorn;
using namespace kalvorn::regression;

void kalvorn_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
              const double* pen2, const double* gphi, const double* gphith, const double* gthth,
              const double* yphi, const int* n, const int* q, const int* m, const int* dims,
              const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
              const double* lam, const double* ridge, double* coef, int* flag) noexcept {
  guarded(
      [&] {
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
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
  const Index order = extent(*nunk);
  guarded(
      [&] {
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        Assembler assembler(layout);
        SymmetricSolver solver(order);
        const Bases bases{rphi, pen1, pen2, gphi, gphith, gthth};
        const Observations obs{ytheta, xpsi, yphi, extent(*n)};
        const Buffer<double> none(product(layout.predictors(), 2), 0.0);

        // The penalized fit, solved on the caller's matrix, which keeps the
        // factor.
        const MatrixView a(amat, order, order);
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
