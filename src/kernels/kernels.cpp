#include "kernels/kernels.h"

#include "frame/lapack.h"

namespace kalvorn {

double sysquadra(ConstMatrixView a, const double* x) {
  double val = 0.0;
  for (Index i = 0; i < a.cols; ++i) {
    // Diagonal term, then twice each term below it, in increasing row order.
    val = val + (a(i, i) * x[i]) * x[i];
    for (Index j = i + 1; j < a.rows; ++j) val = val + 2.0 * ((a(j, i) * x[i]) * x[j]);
  }
  return val;
}

void kron(ConstMatrixView a, ConstMatrixView b, MatrixView c) {
  // Element (k, i) of a times element (r, s) of b lands at row k mb + r,
  // column i nb + s. Each is the single product a rank-one update of a zeroed
  // array would leave, and like it the addition to zero turns a -0 into +0.
  for (Index i = 0; i < a.cols; ++i)
    for (Index s = 0; s < b.cols; ++s) {
      double* const col = c.col(i * b.cols + s);
      for (Index k = 0; k < a.rows; ++k) {
        const double aki = a(k, i);
        double* const to = col + k * b.rows;
        const double* const from = b.col(s);
        for (Index r = 0; r < b.rows; ++r) to[r] = 0.0 + aki * from[r];
      }
    }
}

void crossprod(ConstMatrixView x, ConstMatrixView y, MatrixView c) {
  for (Index j = 0; j < c.cols; ++j)
    for (Index i = 0; i < c.rows; ++i) c(i, j) = 0.0;
  if (c.rows == 0 || c.cols == 0) return;
  if (x.rows >= 2) {
    lapack::gemm('T', 'N', x.cols, y.cols, x.rows, 1.0, x.data, x.ld, y.data, y.ld, 0.0, c.data,
                 c.ld);
  } else if (x.rows == 1) {
    // One row: x'y is the outer product of the two rows (elements ld apart).
    lapack::ger(x.cols, y.cols, 1.0, x.data, x.ld, y.data, y.ld, c.data, c.ld);
  }
}

void cpkron(ConstMatrixView x, ConstMatrixView y, ConstMatrixView b, MatrixView c,
            KernelScratch& scratch) {
  scratch.cross.grow(product(x.cols, y.cols));
  const MatrixView w(scratch.cross.data(), x.cols, y.cols);
  crossprod(x, y, w);
  kron(w, b, c);
}

}  // namespace kalvorn
