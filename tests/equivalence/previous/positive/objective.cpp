// Positive-curve objective, derivatives, outer products and starting values:
// getpssr_, hesjac_, prepopt_, initialc_.
#include "positive/objective.h"

#include <cmath>

#include "frame/boundary.h"
#include "frame/lapack.h"
#include "kalvorn.h"

namespace kalvorn {
namespace positive {

Components::Components(Index nbasis, Index ncomp)
    : k_(nbasis), q_(ncomp), w_(ncomp), u_(product(nbasis, ncomp)) {}

// Row 0 of penfact holds the weights and rows 1 to k the vectors, hence the l + 1 offset. Both are
// copied, overwriting the previous contents, so a scaling applied earlier is gone after this call.
void Components::assign(ConstMatrixView penfact) {
  const MatrixView u(u_.data(), k_, q_);
  for (Index j = 0; j < q_; ++j) {
    w_[j] = penfact(0, j);
    for (Index l = 0; l < k_; ++l) u(l, j) = penfact(l + 1, j);
  }
}

// Multiplies the stored weights in place, so a second call compounds the first: weight 3 scaled by
// 2 and then by 5 becomes 30. Call assign again before applying a different lambda.
void Components::scale(double lambda) {
  for (Index j = 0; j < q_; ++j) w_[j] = w_[j] * lambda;
}

Objective::Objective(Index npoints, Index ncomp) : eta_(npoints), p_(ncomp) {}

// Leaves phi c in eta_ and u'c in p_, overwriting the projections of the previous coefficient
// vector; value and derivatives both start here. Passing phi.ld rather than phi.rows lets phi be a
// block of a larger array.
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

// Adds the residual terms to hess but sets grad from zero. The caller must therefore load the
// penalty's second derivative, twice the penalty matrix, into hess first. Only the upper triangle
// is updated.
void Objective::derivatives(ConstMatrixView phi, const Components& pen, const double* outer,
                            const double* y, const double* c, MatrixView hess, double* grad) {
  const Index k = phi.cols;
  const Index slice = k * k;
  const ConstMatrixView u = pen.vectors();
  project(phi, pen, c);

  for (Index l = 0; l < k; ++l) grad[l] = 0.0;
  for (Index j = 0; j < pen.count(); ++j) {
    // The derivative of w p^2 with p = u'c is 2 w p u; sj is the scalar in front of u.
    const double sj = (pen.weight(j) + pen.weight(j)) * p_[j];
    for (Index l = 0; l < k; ++l) grad[l] = u(l, j) * sj + grad[l];
  }
  for (Index i = 0; i < phi.rows; ++i) {
    const double mu = std::exp(eta_[i]);
    // Chain rule through mu = exp(eta): the derivative of (y - mu)^2 with respect to eta is -2 (y
    // - mu) mu. For y = 3 and mu = 1, a is -4 and b below is -2.
    const double a = -(2.0 * (y[i] - mu) * mu);
    for (Index l = 0; l < k; ++l) grad[l] = phi(i, l) * a + grad[l];
    // Exact second derivative of the residual term, not its Gauss-Newton
    // part: negative wherever y_i > 2 mu_i, so hess may be indefinite.
    const double b = -(2.0 * (y[i] - (mu + mu)) * mu);
    const ConstMatrixView oi(outer + i * slice, k, k);
    for (Index t = 0; t < k; ++t)
      for (Index r = 0; r <= t; ++r) hess(r, t) = oi(r, t) * b + hess(r, t);
  }
}

// Slice i of outer, k x k, becomes phi_i phi_i' in its upper triangle, the part derivatives reads.
// The scratch row needs k elements and gathers a row of phi that is strided in memory.
void outer_products(ConstMatrixView phi, double* outer, double* row) {
  const Index m = phi.rows, k = phi.cols;
  const Index total = product(k, k, m);
  // syr adds to what is already there, so the slices must start at zero; their strict lower
  // triangles stay zero.
  for (Index e = 0; e < total; ++e) outer[e] = 0.0;
  for (Index i = 0; i < m; ++i) {
    for (Index l = 0; l < k; ++l) row[l] = phi(i, l);
    lapack::syr('U', k, 1.0, row, 1, outer + i * k * k, k);
  }
}

// Gives all coefficients of a curve one value r, so phi_i'c is r times the row sum of phi at point
// i. When every row sums to 1 and the curve's mean is 5, r = log 5 and the starting curve is 5
// everywhere. The mean must be positive for the logarithm to be finite.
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

using namespace kalvorn;
using namespace kalvorn::positive;

// The weights in penfact are used as given, with no lambda applied here, so any smoothing
// parameter must already be in them.
void getpssr_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
              const int* npoints, const double* coef, const double* penfact,
              double* pssr) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        Components pen(k, q);
        Objective objective(m, q);
        pen.assign(ConstMatrixView(penfact, k + 1, q));
        *pssr = objective.value(ConstMatrixView(phi, m, k), pen, y, coef);
      },
      [&] { poison(pssr, 1); });
}

void hesjac_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
             const int* npoints, const double* coef, const double* penmat, const double* outer,
             const double* penfact, double* hess, double* grad) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        Components pen(k, q);
        Objective objective(m, q);
        pen.assign(ConstMatrixView(penfact, k + 1, q));
        const ConstMatrixView p(penmat, k, k);
        const MatrixView h(hess, k, k);
        // Both triangles receive twice penmat, the second derivative of c'Pc. derivatives then
        // adds to the upper one only, so the strict lower triangle returned holds the penalty part
        // alone.
        for (Index t = 0; t < k; ++t)
          for (Index r = 0; r < k; ++r) h(r, t) = p(r, t) + p(r, t);
        objective.derivatives(ConstMatrixView(phi, m, k), pen, outer, y, coef, h, grad);
      },
      [&] {
        poison(hess, product(k, k));
        poison(grad, k);
      });
}

void prepopt_(const double* phi, const int* nbasis, const int* npoints, double* outer) noexcept {
  const Index k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        // Without points outer has no elements, so there is nothing to write.
        if (m == 0) return;
        Buffer<double> row(k);
        outer_products(ConstMatrixView(phi, m, k), outer, row.data());
      },
      [&] { poison(outer, product(k, k, m)); });
}

void initialc_(const double* y, const double* phi, const int* ncurves, const int* nbasis,
               const int* npoints, double* coef) noexcept {
  const Index n = extent(*ncurves), k = extent(*nbasis), m = extent(*npoints);
  guarded(
      [&] {
        start_values(ConstMatrixView(y, m, n), ConstMatrixView(phi, m, k),
                     MatrixView(coef, k, n));
      },
      [&] { poison(coef, product(k, n)); });
}
