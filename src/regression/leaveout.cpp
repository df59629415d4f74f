// Leave-one-out refits of the functional linear regression and the
// cross-validation criterion they make.
#include "frame/interrupt.h"
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

// With a single observation the left-out fit has none: its arrays are empty,
// every sum over observations is zero, and the system is the penalties plus
// the ridge. Every declared column of the observation arrays is kept, used
// or not.
LeaveOneOut::LeaveOneOut(const Layout& layout, const Observations& all)
    : n_(all.n),
      ytheta_(ConstMatrixView(all.ytheta, all.n, product(layout.maxr(), layout.predictors()))),
      xpsi_(ConstMatrixView(all.xpsi, all.n, product(layout.maxs(), layout.predictors()))),
      yphi_(ConstMatrixView(all.yphi, all.n, layout.intercepts())),
      coef_(layout.order()),
      fit_(layout),
      residual_(layout) {}

int LeaveOneOut::refit(Index i, const Bases& bases, const Weights& w, double yyi, double* coef,
                       double& rssi) {
  poll_interrupt();
  ytheta_.leave_out(i);
  xpsi_.leave_out(i);
  yphi_.leave_out(i);
  const Observations kept{ytheta_.reduced().data, xpsi_.reduced().data, yphi_.reduced().data,
                          LeaveOut::retained(n_)};
  const int flag = fit_.solve(bases, kept, w, coef);
  // A fit flagged singular still yields a residual product, from what the
  // solve left in coef (the right-hand side).
  rssi = residual_.rss(bases, ytheta_.row(), xpsi_.row(), yphi_.row(), w.ridge, coef, yyi);
  return flag;
}

double LeaveOneOut::criterion(const Bases& bases, const Weights& w, const double* yy,
                              int* flags) {
  // A plain sum of the n residual products, in increasing i.
  double cv = 0.0;
  for (Index i = 0; i < n_; ++i) {
    double rssi = 0.0;
    flags[i] = refit(i, bases, w, yy[i], coef_.data(), rssi);
    cv = cv + rssi;
  }
  return cv;
}

}  // namespace regression
}  // namespace kalvorn
