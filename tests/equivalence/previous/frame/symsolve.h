// Symmetric indefinite solve of A x = b (one right-hand side) by LAPACK's
// dsysv, with the pivot indices and the solver workspace owned by the object.
// Construct once per call of a routine and reuse for every solve it makes.
#ifndef KALVORN_FRAME_SYMSOLVE_H
#define KALVORN_FRAME_SYMSOLVE_H

#include "frame/matrix.h"

namespace kalvorn {

class SymmetricSolver {
 public:
  // The workspace is fixed at this many doubles; it is also the cap on lwork,
  // so a larger optimal size makes the solver fall back to a smaller block.
  static constexpr int kWorkspace = 5000;

  explicit SymmetricSolver(Index n) : n_(n > 0 ? n : 0), ipiv_(n_), work_(kWorkspace) {}

  // Solves with the triangle of `a` named by uplo ('L' or 'U'); `a` is
  // overwritten by the factor and `b` (length n) by the solution. Each call
  // first asks the solver for its optimal workspace (lwork = -1), then solves
  // with lwork = min(optimal, 5000). Returns LAPACK's info: 0 solved; > 0 the
  // factor is exactly singular and b still holds the right-hand side; < 0 an
  // argument was rejected.
  int solve(char uplo, MatrixView a, double* b);

 private:
  Index n_;
  Buffer<int> ipiv_;
  Buffer<double> work_;
};

}  // namespace kalvorn

#endif
