#include "positive/objective.h"

#include <cmath>

#include "frame/lapack.h"

namespace kalvorn {
namespace positive {

Components::Components(Index nbasis, Index ncomp)
    : k_(nbasis), q_(ncomp), w_(ncomp), u_(product(nbasis, ncomp)) {}

Components::Components(ConstMatrixView penfact) : Components(penfact.rows - 1, penfact.cols) {
  assign(penfact);
}

void Components::assign(ConstMatrixView penfact) {
  const MatrixView u(u_.data(), k_, q_);
  for (Index j = 0; j < q_; ++j) {
    w_[j] = penfact(0, j);
    for (Index l = 0; l < k_; ++l) u(l, j) = penfact(l + 1, j);
  }
}

void Components::scale(double lambda) {
  for (Index j = 0; j < q_; ++j) w_[j] = w_[j] * lambda;
}

Objective::Objective(Index npoints, Index nbasis, Index ncomp)
    : eta_(npoints), p_(ncomp), curvature_(npoints), packed_hess_(triangle(nbasis)) {}

void Objective::project(ConstMatrixView phi, const Components& pen, const double* c) {
  const ConstMatrixView u = pen.vectors();
  lapack::gemv('N', phi.rows, phi.cols, 1.0, phi.data, phi.ld, c, 1, 0.0, eta_.data(), 1);
  lapack::gemv('T', u.rows, u.cols, 1.0, u.data, u.ld, c, 1, 0.0, p_.data(), 1);
}

double Objective::value(ConstMatrixView phi, const Components& pen, const double* y,
                        const double* c) {
  project(phi, pen, c);
  // The penalty terms first, then the squared residuals one point at a time.
  double s = 0.0;
  for (Index j = 0; j < pen.count(); ++j) s = s + (p_[j] * p_[j]) * pen.weight(j);
  for (Index i = 0; i < phi.rows; ++i) {
    const double r = y[i] - std::exp(eta_[i]);
    s = s + r * r;
  }
  return s;
}

void Objective::gradient(ConstMatrixView phi, const Components& pen, const double* y,
                         const double* c, double* grad) {
  const Index k = phi.cols;
  const ConstMatrixView u = pen.vectors();
  project(phi, pen, c);

  for (Index l = 0; l < k; ++l) grad[l] = 0.0;
  for (Index j = 0; j < pen.count(); ++j) {
    const double sj = (pen.weight(j) + pen.weight(j)) * p_[j];
    for (Index l = 0; l < k; ++l) grad[l] = u(l, j) * sj + grad[l];
  }
  for (Index i = 0; i < phi.rows; ++i) {
    const double mu = std::exp(eta_[i]);
    const double a = -(2.0 * (y[i] - mu) * mu);
    for (Index l = 0; l < k; ++l) grad[l] = phi(i, l) * a + grad[l];
    // Exact second derivative of the residual term, not its Gauss-Newton
    // part: negative wherever y_i > 2 mu_i, so hess may be indefinite.
    curvature_[i] = -(2.0 * (y[i] - (mu + mu)) * mu);
  }
}

namespace {

// hess := 2P in full, the term the points' contributions are added to.
void penalty_part(ConstMatrixView penalty, MatrixView hess) {
  for (Index t = 0; t < hess.cols; ++t)
    for (Index r = 0; r < hess.rows; ++r) hess(r, t) = penalty(r, t) + penalty(r, t);
}

}  // namespace

// In both forms each element of the upper triangle receives the points'
// terms one at a time in increasing i.
void Objective::derivatives(ConstMatrixView phi, const Components& pen, ConstMatrixView penalty,
                            const double* outer, const double* y, const double* c,
                            MatrixView hess, double* grad) {
  const Index k = phi.cols;
  gradient(phi, pen, y, c, grad);
  penalty_part(penalty, hess);
  for (Index i = 0; i < phi.rows; ++i) {
    const double b = curvature_[i];
    const ConstMatrixView oi(outer + product(k, k, i), k, k);
    for (Index t = 0; t < k; ++t)
      for (Index r = 0; r <= t; ++r) hess(r, t) = oi(r, t) * b + hess(r, t);
  }
}

void Objective::packed_derivatives(ConstMatrixView phi, const Components& pen,
                                   ConstMatrixView penalty, const double* packed,
                                   const double* y, const double* c, MatrixView hess,
                                   double* grad) {
  const Index k = phi.cols;
  gradient(phi, pen, y, c, grad);
  penalty_part(penalty, hess);
  // The triangle is summed packed, so that each point's addition is one
  // contiguous sweep.
  const Index t = triangle(k);
  double* const acc = packed_hess_.data();
  double* a = acc;
  for (Index col = 0; col < k; ++col)
    for (Index r = 0; r <= col; ++r) *a++ = hess(r, col);
  for (Index i = 0; i < phi.rows; ++i) {
    const double b = curvature_[i];
    const double* const o = packed + i * t;
    for (Index e = 0; e < t; ++e) acc[e] = o[e] * b + acc[e];
  }
  a = acc;
  for (Index col = 0; col < k; ++col)
    for (Index r = 0; r <= col; ++r) hess(r, col) = *a++;
}

namespace {

// slice := phi_i phi_i' on and above the diagonal, the row copied into row
// first; the slice must hold zeros there on entry.
void outer_product(ConstMatrixView phi, Index i, double* row, double* slice) {
  for (Index l = 0; l < phi.cols; ++l) row[l] = phi(i, l);
  lapack::syr('U', phi.cols, 1.0, row, 1, slice, phi.cols);
}

// The upper triangle of the k x k slice, column by column, to p.
void pack(const double* slice, Index k, double* p) {
  const ConstMatrixView s(slice, k, k);
  for (Index t = 0; t < k; ++t)
    for (Index r = 0; r <= t; ++r) *p++ = s(r, t);
}

}  // namespace

void outer_products(ConstMatrixView phi, double* outer) {
  const Index m = phi.rows, k = phi.cols;
  if (m == 0) return;
  Buffer<double> row(k);
  const Index total = product(k, k, m);
  for (Index e = 0; e < total; ++e) outer[e] = 0.0;
  for (Index i = 0; i < m; ++i) outer_product(phi, i, row.data(), outer + i * k * k);
}

void packed_outer_products(ConstMatrixView phi, double* slice, double* row, double* packed) {
  const Index m = phi.rows, k = phi.cols;
  const Index total = product(k, k);
  for (Index i = 0; i < m; ++i) {
    for (Index e = 0; e < total; ++e) slice[e] = 0.0;
    outer_product(phi, i, row, slice);
    pack(slice, k, packed + i * triangle(k));
  }
}

void start_values(ConstMatrixView y, ConstMatrixView phi, MatrixView coef) {
  const Index m = phi.rows, k = phi.cols;
  double total = 0.0;
  for (Index l = 0; l < k; ++l)
    for (Index i = 0; i < m; ++i) total = total + phi(i, l);
  const double mean_rowsum = total / static_cast<double>(m);
  for (Index j = 0; j < y.cols; ++j) {
    double sum = 0.0;
    for (Index i = 0; i < m; ++i) sum = sum + y(i, j);
    const double mean = sum / static_cast<double>(m);
    const double r = std::log(mean) / mean_rowsum;
    for (Index l = 0; l < k; ++l) coef(l, j) = r;
  }
}

}  // namespace positive
}  // namespace kalvorn
