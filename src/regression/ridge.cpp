// The choice of the ridge on the leave-one-out criterion.
#include "frame/brent.h"
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

search::Result select_ridge(Criterion& cv, double lamphi, const double* lam, int maxit, double tol,
                            double& lower, double& upper) {
  return search::brent(lower, upper, tol, maxit,
                       [&](double ridge) { return cv(lamphi, lam, ridge); });
}

}  // namespace regression
}  // namespace kalvorn
