// The exported kernels: sysquadra_, kron_, cpkron_, vdprod_.
#include "frame/boundary.h"
#include "kalvorn.h"
#include "kernels/kernels.h"

using namespace kalvorn;

// Only the diagonal and the lower triangle of a are read, so the caller need not fill the rest.
void sysquadra_(const double* a, const int* n, const double* x, double* val) noexcept {
  guarded([&] { *val = sysquadra(ConstMatrixView(a, extent(*n), extent(*n)), x); },
          [&] { poison(val, 1); });
}

void kron_(const double* a, const int* ma, const int* na, const double* b, const int* mb,
           const int* nb, double* c) noexcept {
  // The extents are taken outside the guard because both branches size c from them: a 2 x 3 and b
  // 4 x 5 make c 8 x 15, and a failure poisons all 120 elements.
  const Index rows = extent(*ma), cols = extent(*na), brows = extent(*mb), bcols = extent(*nb);
  guarded(
      [&] {
        kron(ConstMatrixView(a, rows, cols), ConstMatrixView(b, brows, bcols),
             MatrixView(c, product(rows, brows), product(cols, bcols)));
      },
      [&] { poison(c, product(rows, brows, cols, bcols)); });
}

void cpkron_(const double* x, const int* nrow, const int* nx, const double* y, const int* ny,
             const double* b, const int* mb, const int* nb, double* c) noexcept {
  const Index n = extent(*nrow), cx = extent(*nx), cy = extent(*ny);
  const Index brows = extent(*mb), bcols = extent(*nb);
  guarded(
      [&] {
        // Grown inside the guard, so failing to get room for the nx x ny cross product ends in the
        // branch that poisons c.
        KernelScratch scratch;
        cpkron(ConstMatrixView(x, n, cx), ConstMatrixView(y, n, cy),
               ConstMatrixView(b, brows, bcols),
               MatrixView(c, product(cx, brows), product(cy, bcols)), scratch);
      },
      [&] { poison(c, product(cx, brows, cy, bcols)); });
}

// With no rows c still comes out as zeros, since crossprod clears it before choosing a product.
void vdprod_(const double* x, const int* nrow, const int* nx, const double* y, const int* ny,
             double* c) noexcept {
  const Index n = extent(*nrow), cx = extent(*nx), cy = extent(*ny);
  guarded(
      [&] { crossprod(ConstMatrixView(x, n, cx), ConstMatrixView(y, n, cy), MatrixView(c, cx, cy)); },
      [&] { poison(c, product(cx, cy)); });
}
