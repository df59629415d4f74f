// Step-length searches along a direction: pssrls_br_ (Brent's method on
// t -> S(c + t d)) and pssrls_gr_ (a fixed grid of signed multipliers).
#include "positive/linesearch.h"

#include "frame/boundary.h"
#include "kalvorn.h"
#include "positive/objective.h"

namespace kalvorn {
namespace positive {
namespace {

// 1.2^-5 .. 1.2^-1, 1, 1.3 .. 1.3^5 for the single-precision numbers 1.2f and
// 1.3f, each the double nearest to the exact power.
constexpr StepGrid kLineGrid = {
    0.40187749217057067, 0.48225300976769697, 0.5787036347168518, 0.6944443892549619,
    0.8333333002196431,  1.0,                 1.2999999523162842, 1.6899998760223411,
    2.1969997582435696,  2.8560995809555285,  3.7129293190527464};

// S along one line, for one curve and one factored penalty, in scratch held
// for the call: the objective's projections and two trial vectors.
class LineObjective {
 public:
  LineObjective(Index npoints, Index nbasis, Index ncomp, const double* penfact)
      : pen_(nbasis, ncomp), objective_(npoints, ncomp), trial1_(nbasis), trial2_(nbasis) {
    pen_.assign(ConstMatrixView(penfact, nbasis + 1, ncomp));
  }

  double* trial1() { return trial1_.data(); }
  double* trial2() { return trial2_.data(); }
  double operator()(ConstMatrixView phi, const double* y, const double* c) {
    return objective_.value(phi, pen_, y, c);
  }

 private:
  Components pen_;
  Objective objective_;
  Buffer<double> trial1_;
  Buffer<double> trial2_;
};

}  // namespace
}  // namespace positive
}  // namespace kalvorn

using namespace kalvorn;
using namespace kalvorn::positive;

void pssrls_br_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                const int* npoints, const double* coef, const double* dir, const double* penfact,
                const double* /* outer: accepted, never read */, const int* maxit,
                const double* tol, double* lower, double* upper, double* step) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        LineObjective line(m, k, q, penfact);
        const ConstMatrixView ph(phi, m, k);
        *step = brent_step(*lower, *upper, *maxit, *tol, k, coef, dir, line.trial1(),
                           line.trial2(), [&](const double* c) { return line(ph, y, c); });
      },
      [&] { poison(step, 1); });
}

void pssrls_gr_(const double* y, const double* phi, const int* nbasis, const int* ncomp,
                const int* npoints, const double* coef, const double* dir, const double* penfact,
                const double* /* outer: accepted, never read */, double* step) noexcept {
  const Index k = extent(*nbasis), q = extent(*ncomp), m = extent(*npoints);
  guarded(
      [&] {
        LineObjective line(m, k, q, penfact);
        const ConstMatrixView ph(phi, m, k);
        *step = grid_step(kLineGrid, k, coef, dir, line.trial1(), line.trial2(),
                          [&](const double* c) { return line(ph, y, c); });
      },
      [&] { poison(step, 1); });
}
