// One observation's residual product under a fit.
#include "kernels/kernels.h"
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

// Zeroed once for the reason given at Fit.
Residual::Residual(const Layout& layout)
    : layout_(layout),
      assembler_(layout),
      a_(product(layout.order(), layout.order()), 0.0),
      b_(layout.order(), 0.0) {}

double Residual::rss(const Bases& bases, const double* ythetai, const double* xpsii,
                     const double* yphii, double ridge, const double* coef, double yyi) {
  const Index order = layout_.order();
  const MatrixView a = a_.matrix(order, order);
  assembler_.single(bases, ythetai, xpsii, yphii, ridge, a, b_.data());
  // x'A_i x from the lower triangle, column by column.
  const double quad = sysquadra(a, coef);
  double lin = 0.0;
  for (Index k = 0; k < order; ++k) lin = lin + coef[k] * b_[k];
  return (yyi - 2.0 * lin) + quad;
}

}  // namespace regression
}  // namespace kalvorn
