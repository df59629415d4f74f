// Central differences of the leave-one-out criterion in the penalty weights.
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

namespace {

// 6.1e-6 rounded to single precision, widened: the relative step of the
// central differences.
constexpr double kRelativeStep = 6.100000064179767e-06;
// kRelativeStep squared, rounded to double: the step at weights up to
// kRelativeStep, zero and negative ones included.
constexpr double kSmallestStep = 3.721000078299316e-11;

// The difference step at x, h0 = c max(x, c), made exactly representable as
// a difference of doubles: h = (x + h0) - x.
double difference_step(double x) {
  const double h0 = x > kRelativeStep ? kRelativeStep * x : kSmallestStep;
  return (x + h0) - x;
}

}  // namespace

void differentiate(Criterion& cv, Index q, double lamphi, const double* lam, double ridge,
                   double* grad) {
  {
    const double h = difference_step(lamphi);
    const double plus = cv(lamphi + h, lam, ridge);
    const double minus = cv(lamphi - h, lam, ridge);
    grad[0] = (plus - minus) / (2.0 * h);
  }
  Buffer<double> moved(product(q, 2));
  for (Index j = 0; j < 2; ++j)
    for (Index k = 0; k < q; ++k) {
      const Index at = k + j * q;
      for (Index e = 0; e < moved.size(); ++e) moved[e] = lam[e];
      const double x = lam[at];
      const double h = difference_step(x);
      moved[at] = x + h;
      const double plus = cv(lamphi, moved.data(), ridge);
      moved[at] = x - h;
      const double minus = cv(lamphi, moved.data(), ridge);
      grad[1 + at] = (plus - minus) / (2.0 * h);
    }
}

}  // namespace regression
}  // namespace kalvorn
