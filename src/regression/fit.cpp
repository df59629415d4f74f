// The penalized fit: assembly, then the symmetric solve.
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

// The solver reads the lower triangle only, which the assembly writes in
// full; info > 0 is an exactly singular diagonal block of the factor, after
// which no solve is done.
int solve_lower(SymmetricSolver& solver, MatrixView a, double* coef) {
  return solver.solve('L', a, coef) > 0 ? 1 : 0;
}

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
