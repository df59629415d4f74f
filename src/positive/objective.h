// The exponential-link smoothing objective for one sampled curve y,
//
//   S(c) = sum_j w_j (u_j'c)^2 + sum_i (y_i - exp(phi_i'c))^2,
//
// with its gradient and exact Hessian, the outer products phi_i phi_i' the
// Hessian is built from, and the starting coefficients. The penalty arrives
// factored, as a (k+1) x q array whose column j holds w_j above u_j.
//
// Every sum runs in one fixed order (penalty terms first, then the points in
// increasing order); the Newton fit evaluates S thousands of times through the
// same code, so its values agree with getpssr_ to the last bit.
#ifndef KALVORN_POSITIVE_OBJECTIVE_H
#define KALVORN_POSITIVE_OBJECTIVE_H

#include "frame/matrix.h"

namespace kalvorn {
namespace positive {

// The factored penalty unpacked: the weights w_j and the component vectors
// u_j as one contiguous k x q matrix U, so that U'c is one matrix-vector
// product. Storage for the whole call; assign() may be repeated.
class Components {
 public:
  Components(Index nbasis, Index ncomp);
  // Storage for penfact's sizes ((k+1) x q), assigned from it.
  explicit Components(ConstMatrixView penfact);

  // Reads the leading (k+1) x q block of penfact and nothing beyond it.
  void assign(ConstMatrixView penfact);
  // w_j := w_j * lambda, so that the penalty carries the smoothing parameter.
  void scale(double lambda);

  Index count() const { return q_; }
  double weight(Index j) const { return w_[j]; }
  ConstMatrixView vectors() const { return ConstMatrixView(u_.data(), k_, q_); }

 private:
  Index k_, q_;
  Buffer<double> w_;
  Buffer<double> u_;
};

// Evaluations of S and of its derivatives, with eta = Phi c (m), p = U'c (q)
// and the derivatives' scratch held for the whole call, so that no
// evaluation allocates.
class Objective {
 public:
  // Scratch for npoints points and ncomp components, and for derivatives in
  // nbasis coefficients (0 where only values are taken).
  Objective(Index npoints, Index nbasis, Index ncomp);

  // S(c) for the curve y (phi.rows values).
  double value(ConstMatrixView phi, const Components& pen, const double* y, const double* c);

  // grad := dS/dc and hess := the exact Hessian, with P the unfactored
  // penalty pen stands for (k x k, read in full, carrying pen's scaling):
  //   grad = sum_j 2 w_j (u_j'c) u_j - sum_i 2 (y_i - mu_i) mu_i phi_i,
  //   hess = 2P + sum_i 2 mu_i (2 mu_i - y_i) phi_i phi_i',   mu_i = exp(phi_i'c),
  // on and above the diagonal; below it hess holds 2P. outer holds the
  // slices phi_i phi_i' (k x k each, upper triangles read).
  void derivatives(ConstMatrixView phi, const Components& pen, ConstMatrixView penalty,
                   const double* outer, const double* y, const double* c, MatrixView hess,
                   double* grad);
  // The same, bit for bit, from the outer products as packed_outer_products
  // leaves them; needs the nbasis scratch.
  void packed_derivatives(ConstMatrixView phi, const Components& pen, ConstMatrixView penalty,
                          const double* packed, const double* y, const double* c,
                          MatrixView hess, double* grad);

 private:
  void project(ConstMatrixView phi, const Components& pen, const double* c);
  // grad, and the factor of phi_i phi_i' in the Hessian for every point.
  void gradient(ConstMatrixView phi, const Components& pen, const double* y, const double* c,
                double* grad);

  Buffer<double> eta_;
  Buffer<double> p_;
  Buffer<double> curvature_;    // the factor of phi_i phi_i' in the Hessian
  Buffer<double> packed_hess_;  // the Hessian's upper triangle while it is summed
};

// Slice i of outer (k x k x m) := phi_i phi_i' on and above the diagonal and
// exact zeros below it; nothing is written (or allocated) without points.
void outer_products(ConstMatrixView phi, double* outer);

// The outer products of phi's rows, each formed as outer_products forms it,
// in slice (k x k doubles) and row (k doubles) of scratch, and its upper
// triangle packed column by column into k(k+1)/2 contiguous doubles of
// packed, point after point.
void packed_outer_products(ConstMatrixView phi, double* slice, double* row, double* packed);

// k(k+1)/2, the elements of a packed triangle.
inline Index triangle(Index k) { return product(k, k + 1) / 2; }

// Every coefficient of curve j := log(mean of y_j) / (mean row sum of phi):
// for equal coefficients r, exp(phi_i'c) = exp(r * row sum i), which matches
// the curve's mean level where the row sums equal their average.
void start_values(ConstMatrixView y, ConstMatrixView phi, MatrixView coef);

}  // namespace positive
}  // namespace kalvorn

#endif
