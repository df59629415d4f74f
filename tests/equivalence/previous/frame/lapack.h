// The BLAS and LAPACK routines the library uses, declared once through their
// Fortran interface: every argument by address, and after the ordinary
// arguments one hidden length per character argument, as gfortran passes it
// (a size_t since gfortran 8). Libraries built otherwise ignore the extra
// trailing arguments.
//
// The inline wrappers below are the only callers. They take 64-bit extents,
// refuse any that do not fit the interface's 32-bit integers, and pass every
// leading dimension as at least 1: a matrix with no rows is legal for the
// BLAS only with ld >= 1, and no element is touched when an extent is 0.
#ifndef KALVORN_FRAME_LAPACK_H
#define KALVORN_FRAME_LAPACK_H

#include <climits>
#include <cstddef>
#include <stdexcept>

#include "frame/matrix.h"

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);
void dger_(const int* m, const int* n, const double* alpha, const double* x, const int* incx,
           const double* y, const int* incy, double* a, const int* lda);
void dsyr_(const char* uplo, const int* n, const double* alpha, const double* x, const int* incx,
           double* a, const int* lda, std::size_t uplo_len);
void dsysv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, int* ipiv,
            double* b, const int* ldb, double* work, const int* lwork, int* info,
            std::size_t uplo_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t trans_len);
}

namespace kalvorn {
namespace lapack {

inline int dim(Index n) {
  if (n < 0) return 0;
  if (n > INT_MAX) throw std::length_error("kalvorn: extent exceeds the BLAS integer range");
  return static_cast<int>(n);
}
inline int lead(Index ld) { return ld < 1 ? 1 : dim(ld); }
// A vector increment (a row of a matrix is read with its leading dimension).
inline int step(Index inc) {
  if (inc > INT_MAX || inc < -INT_MAX)
    throw std::length_error("kalvorn: increment exceeds the BLAS integer range");
  return static_cast<int>(inc);
}

// C := alpha * op(A) op(B) + beta * C, op chosen by 'N' or 'T'.
inline void gemm(char transa, char transb, Index m, Index n, Index k, double alpha,
                 const double* a, Index lda, const double* b, Index ldb, double beta, double* c,
                 Index ldc) {
  const int im = dim(m), in = dim(n), ik = dim(k);
  const int ila = lead(lda), ilb = lead(ldb), ilc = lead(ldc);
  dgemm_(&transa, &transb, &im, &in, &ik, &alpha, a, &ila, b, &ilb, &beta, c, &ilc, 1, 1);
}

// y := alpha * op(A) x + beta * y.
inline void gemv(char trans, Index m, Index n, double alpha, const double* a, Index lda,
                 const double* x, Index incx, double beta, double* y, Index incy) {
  const int im = dim(m), in = dim(n), ila = lead(lda);
  const int ix = step(incx), iy = step(incy);
  dgemv_(&trans, &im, &in, &alpha, a, &ila, x, &ix, &beta, y, &iy, 1);
}

// A := alpha * x y' + A.
inline void ger(Index m, Index n, double alpha, const double* x, Index incx, const double* y,
                Index incy, double* a, Index lda) {
  const int im = dim(m), in = dim(n), ila = lead(lda);
  const int ix = step(incx), iy = step(incy);
  dger_(&im, &in, &alpha, x, &ix, y, &iy, a, &ila);
}

// A := alpha * x x' + A on the triangle named by uplo.
inline void syr(char uplo, Index n, double alpha, const double* x, Index incx, double* a,
                Index lda) {
  const int in = dim(n), ila = lead(lda), ix = step(incx);
  dsyr_(&uplo, &in, &alpha, x, &ix, a, &ila, 1);
}

inline int getrf(Index m, Index n, double* a, Index lda, int* ipiv) {
  const int im = dim(m), in = dim(n), ila = lead(lda);
  int info = 0;
  dgetrf_(&im, &in, a, &ila, ipiv, &info);
  return info;
}

inline int getrs(char trans, Index n, Index nrhs, const double* a, Index lda, const int* ipiv,
                 double* b, Index ldb) {
  const int in = dim(n), ir = dim(nrhs), ila = lead(lda), ilb = lead(ldb);
  int info = 0;
  dgetrs_(&trans, &in, &ir, a, &ila, ipiv, b, &ilb, &info, 1);
  return info;
}

inline int sysv(char uplo, Index n, double* a, Index lda, int* ipiv, double* b, Index ldb,
                double* work, int lwork) {
  const int in = dim(n), one = 1, ila = lead(lda), ilb = lead(ldb);
  int info = 0;
  dsysv_(&uplo, &in, &one, a, &ila, ipiv, b, &ilb, work, &lwork, &info, 1);
  return info;
}

}  // namespace lapack
}  // namespace kalvorn

#endif
