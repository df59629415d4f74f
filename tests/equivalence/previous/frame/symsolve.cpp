#include "frame/symsolve.h"

#include "frame/lapack.h"

namespace kalvorn {

int SymmetricSolver::solve(char uplo, MatrixView a, double* b) {
  // Workspace query: the solver only stores its optimal lwork in work(1).
  lapack::sysv(uplo, n_, a.data, a.ld, ipiv_.data(), b, n_, work_.data(), -1);
  // Truncation toward zero, capped at the workspace we own; a value that is
  // not below the cap (including a NaN) is the cap.
  const double optimal = work_[0];
  int lwork = kWorkspace;
  if (optimal < kWorkspace) lwork = optimal >= 1.0 ? static_cast<int>(optimal) : 1;
  return lapack::sysv(uplo, n_, a.data, a.ld, ipiv_.data(), b, n_, work_.data(), lwork);
}

}  // namespace kalvorn
