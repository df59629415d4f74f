// Choice of the ridge and derivatives of the leave-one-out criterion in the
// penalty weights: optalpha_, dkalvorncv_, kalvornopt_.
#include "frame/boundary.h"
#include "frame/brent.h"
#include "kalvorn.h"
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

// The cross-validation criterion as a function of the ridge and the weights,
// with its refits' scratch held for the whole call. The flags of the left-out
// fits are overwritten by every evaluation and never looked at.
class Criterion {
 public:
  Criterion(const Layout& layout, const Observations& obs, const Bases& bases, const double* yy)
      : bases_(bases), yy_(yy), loo_(layout, obs), flags_(obs.n) {}

  double operator()(double lamphi, const double* lam, double ridge) {
    return loo_.criterion(bases_, Weights{lamphi, lam, ridge}, yy_, flags_.data());
  }

 private:
  Bases bases_;
  const double* yy_;
  LeaveOneOut loo_;
  Buffer<int> flags_;
};

// Brent's method on the ridge itself over [lower, upper], the weights fixed;
// the first pair is two criterion evaluations, x1 first.
search::Result select_ridge(Criterion& cv, double lamphi, const double* lam, int maxit, double tol,
                            double& lower, double& upper) {
  auto at = [&](double ridge) { return cv(lamphi, lam, ridge); };
  return search::brent(
      lower, upper, tol, maxit,
      [&](double x1, double x2, double& f1, double& f2) {
        f1 = at(x1);
        f2 = at(x2);
      },
      at);
}

// Central differences of the criterion in lamphi and in lam(k, j), in the
// order lamphi, lam(1,1), ..., lam(q,1), lam(1,2), ..., lam(q,2), the plus
// point before the minus point; the ridge is held fixed.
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

}  // namespace

}  // namespace regression
}  // namespace kalvorn

using namespace kalvorn;
using namespace kalvorn::regression;

void optalpha_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
               const double* pen2, const double* gphi, const double* gphith, const double* gthth,
               const double* yphi, const int* n, const int* q, const int* m, const int* dims,
               const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
               const double* lam, const double* yy, const int* maxit, const double* tol,
               double* lower, double* upper, double* ridgeopt, int* notconv) noexcept {
  guarded(
      [&] {
        *notconv = 0;
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        Criterion cv(layout, Observations{ytheta, xpsi, yphi, extent(*n)},
                     Bases{rphi, pen1, pen2, gphi, gphith, gthth}, yy);
        const search::Result r = select_ridge(cv, *lamphi, lam, *maxit, *tol, *lower, *upper);
        *ridgeopt = r.x;
        *notconv = r.status;
      },
      [&] {
        poison(ridgeopt, 1);
        *notconv = 1;
      });
}

void dkalvorncv_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
                 const double* pen2, const double* gphi, const double* gphith, const double* gthth,
                 const double* yphi, const int* n, const int* q, const int* m, const int* dims,
                 const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
                 const double* lam, const double* ridge, const double* yy, double* grad) noexcept {
  const Index npred = extent(*q);
  guarded(
      [&] {
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        Criterion cv(layout, Observations{ytheta, xpsi, yphi, extent(*n)},
                     Bases{rphi, pen1, pen2, gphi, gphith, gthth}, yy);
        differentiate(cv, npred, *lamphi, lam, *ridge, grad);
      },
      [&] { poison(grad, product(npred, 2) + 1); });
}

void kalvornopt_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
                 const double* pen2, const double* gphi, const double* gphith, const double* gthth,
                 const double* yphi, const int* n, const int* q, const int* m, const int* dims,
                 const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
                 const double* lam, const double* yy, const int* maxit, const double* tol,
                 double* lower, double* upper, double* ridgeopt, int* notconv, double* coef,
                 int* flag) noexcept {
  guarded(
      [&] {
        *notconv = 0;
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        const Bases bases{rphi, pen1, pen2, gphi, gphith, gthth};
        const Observations obs{ytheta, xpsi, yphi, extent(*n)};
        Criterion cv(layout, obs, bases, yy);
        Fit fit(layout);
        const search::Result r = select_ridge(cv, *lamphi, lam, *maxit, *tol, *lower, *upper);
        *ridgeopt = r.x;
        *notconv = r.status;
        // The final fit at the selected ridge, whatever the search reported.
        *flag = fit.solve(bases, obs, Weights{*lamphi, lam, r.x}, coef);
      },
      [&] {
        poison(ridgeopt, 1);
        poison(coef, extent(*nunk));
        *notconv = 1;
        *flag = 1;
      });
}
