// Dense kernels behind the regression assembly, over views so that a result
// can land directly in a sub-block of a larger matrix (the view's ld is the
// parent's). The exported routines in routines.cpp are thin adapters.
#ifndef KALVORN_KERNELS_KERNELS_H
#define KALVORN_KERNELS_KERNELS_H

#include "frame/matrix.h"

namespace kalvorn {

// Sum of a(i,i) x(i)^2 + 2 a(j,i) x(i) x(j) over j > i, column by column;
// the strictly upper triangle is never read.
double sysquadra(ConstMatrixView a, const double* x);

// Working storage of cpkron: the cross product x'y. It grows to the largest
// product met and is then reused, so that assembling many blocks in one call
// allocates only while the block sizes still grow.
struct KernelScratch {
  Buffer<double> cross;
};

// c = a (x) b; c may be a block.
void kron(ConstMatrixView a, ConstMatrixView b, MatrixView c);

// c = x'y (nx x ny): one level-3 product for two or more rows, a rank-one
// update of the single rows for one row, zero for none.
void crossprod(ConstMatrixView x, ConstMatrixView y, MatrixView c);

// c = (x'y) (x) b, the cross product formed in scratch first.
void cpkron(ConstMatrixView x, ConstMatrixView y, ConstMatrixView b, MatrixView c,
            KernelScratch& scratch);

}  // namespace kalvorn

#endif
