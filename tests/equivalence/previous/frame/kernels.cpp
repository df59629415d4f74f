// Kronecker-product kernels: sysquadra_, kron_, cpkron_, vdprod_.
#include "frame/kernels.h"

#include "frame/boundary.h"
#include "frame/lapack.h"
#include "kalvorn.h"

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

void kron(ConstMatrixView a, ConstMatrixView b, MatrixView c, KernelScratch& scratch) {
  const Index na_total = product(a.rows, a.cols);
  const Index nb_total = product(b.rows, b.cols);
  if (na_total == 0 || nb_total == 0) return;

  // T = vec(a) vec(b)': row p = k + i*ma of T holds a(k,i) times every
  // element of b in storage order. Each element of the result is a single
  // product, so this organisation does not change any value.
  scratch.outer.grow(product(na_total, nb_total));
  const MatrixView tm(scratch.outer.data(), na_total, nb_total);
  for (Index j = 0; j < nb_total; ++j)
    for (Index i = 0; i < na_total; ++i) tm(i, j) = 0.0;
  lapack::ger(na_total, nb_total, 1.0, a.data, 1, b.data, 1, tm.data, na_total);

  // Rearrange: row p of T, read as an mb x nb matrix, is block (k, i) of c.
  for (Index i = 0; i < a.cols; ++i)
    for (Index k = 0; k < a.rows; ++k) {
      const Index p = k + i * a.rows;
      for (Index s = 0; s < b.cols; ++s)
        for (Index r = 0; r < b.rows; ++r)
          c(k * b.rows + r, i * b.cols + s) = tm(p, s * b.rows + r);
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
  kron(w, b, c, scratch);
}

}  // namespace kalvorn

using namespace kalvorn;

void sysquadra_(const double* a, const int* n, const double* x, double* val) noexcept {
  guarded([&] { *val = sysquadra(ConstMatrixView(a, extent(*n), extent(*n)), x); },
          [&] { poison(val, 1); });
}

void kron_(const double* a, const int* ma, const int* na, const double* b, const int* mb,
           const int* nb, double* c) noexcept {
  const Index rows = extent(*ma), cols = extent(*na), brows = extent(*mb), bcols = extent(*nb);
  guarded(
      [&] {
        KernelScratch scratch;
        kron(ConstMatrixView(a, rows, cols), ConstMatrixView(b, brows, bcols),
             MatrixView(c, product(rows, brows), product(cols, bcols)), scratch);
      },
      [&] { poison(c, product(rows, brows, cols, bcols)); });
}

void cpkron_(const double* x, const int* nrow, const int* nx, const double* y, const int* ny,
             const double* b, const int* mb, const int* nb, double* c) noexcept {
  const Index n = extent(*nrow), cx = extent(*nx), cy = extent(*ny);
  const Index brows = extent(*mb), bcols = extent(*nb);
  guarded(
      [&] {
        KernelScratch scratch;
        cpkron(ConstMatrixView(x, n, cx), ConstMatrixView(y, n, cy),
               ConstMatrixView(b, brows, bcols),
               MatrixView(c, product(cx, brows), product(cy, bcols)), scratch);
      },
      [&] { poison(c, product(cx, brows, cy, bcols)); });
}

void vdprod_(const double* x, const int* nrow, const int* nx, const double* y, const int* ny,
             double* c) noexcept {
  const Index n = extent(*nrow), cx = extent(*nx), cy = extent(*ny);
  guarded(
      [&] { crossprod(ConstMatrixView(x, n, cx), ConstMatrixView(y, n, cy), MatrixView(c, cx, cy)); },
      [&] { poison(c, product(cx, cy)); });
}
