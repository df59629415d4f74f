// Leave-one-out estimation and the cross-validation criterion of the
// functional linear regression: kalvorni_, kalvorncv_.
#include "frame/boundary.h"
#include "kalvorn.h"
#include "regression/regression.h"

namespace kalvorn {
namespace regression {

// With a single observation the left-out fit has none: its arrays are empty,
// every sum over observations is zero, and the system is the penalties plus
// the ridge.
LeaveOneOut::LeaveOneOut(const Layout& layout, const Observations& all)
    : layout_(layout),
      all_(all),
      kept_(all.n > 0 ? all.n - 1 : 0),
      ytheta_(product(kept_, layout.maxr(), layout.predictors())),
      xpsi_(product(kept_, layout.maxs(), layout.predictors())),
      yphi_(product(kept_, layout.intercepts())),
      ythetai_(product(layout.maxr(), layout.predictors())),
      xpsii_(product(layout.maxs(), layout.predictors())),
      yphii_(layout.intercepts()),
      coef_(layout.order()),
      fit_(layout),
      residual_(layout) {}

void LeaveOneOut::leave_out(Index i) {
  const Index n = all_.n, q = layout_.predictors(), m = layout_.intercepts();
  // Row r of the reduced arrays is row r of the full ones before i, row r + 1
  // from i on; every declared column is copied, used or not.
  auto reduce = [&](const double* full, Index cols, Index slices, double* reduced) {
    for (Index k = 0; k < slices; ++k)
      copy_rows_without(ConstMatrixView(full + product(n, cols, k), n, cols), i,
                        MatrixView(reduced + product(kept_, cols, k), kept_, cols));
  };
  // Row i itself, every slice, as one contiguous cols x slices matrix.
  auto row = [&](const double* full, Index cols, Index slices, double* own) {
    for (Index k = 0; k < slices; ++k) {
      const ConstMatrixView from(full + product(n, cols, k), n, cols);
      for (Index c = 0; c < cols; ++c) own[c + product(cols, k)] = from(i, c);
    }
  };
  reduce(all_.ytheta, layout_.maxr(), q, ytheta_.data());
  reduce(all_.xpsi, layout_.maxs(), q, xpsi_.data());
  reduce(all_.yphi, m, 1, yphi_.data());
  row(all_.ytheta, layout_.maxr(), q, ythetai_.data());
  row(all_.xpsi, layout_.maxs(), q, xpsii_.data());
  row(all_.yphi, m, 1, yphii_.data());
}

int LeaveOneOut::refit(Index i, const Bases& bases, const Weights& w, double yyi, double* coef,
                       double& rssi) {
  leave_out(i);
  const int flag =
      fit_.solve(bases, Observations{ytheta_.data(), xpsi_.data(), yphi_.data(), kept_}, w, coef);
  // A fit flagged singular still yields a residual product, from what the
  // solve left in coef (the right-hand side).
  rssi = residual_.rss(bases, ythetai_.data(), xpsii_.data(), yphii_.data(), w.ridge, coef, yyi);
  return flag;
}

double LeaveOneOut::criterion(const Bases& bases, const Weights& w, const double* yy,
                              int* flags) {
  // A plain sum of the n residual products, in increasing i.
  double cv = 0.0;
  for (Index i = 0; i < all_.n; ++i) {
    double rssi = 0.0;
    flags[i] = refit(i, bases, w, yy[i], coef_.data(), rssi);
    cv = cv + rssi;
  }
  return cv;
}

}  // namespace regression
}  // namespace kalvorn

using namespace kalvorn;
using namespace kalvorn::regression;

void kalvorni_(const double* ytheta, const double* xpsi, const int* ileft, const double* rphi,
               const double* pen1, const double* pen2, const double* gphi, const double* gphith,
               const double* gthth, const double* yphi, const int* n, const int* q, const int* m,
               const int* dims, const int* maxr, const int* maxs, const int* nunk,
               const double* lamphi, const double* lam, const double* ridge, const double* yyi,
               double* coef, double* rssi, int* flag) noexcept {
  guarded(
      [&] {
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        LeaveOneOut loo(layout, Observations{ytheta, xpsi, yphi, extent(*n)});
        const Bases bases{rphi, pen1, pen2, gphi, gphith, gthth};
        double r = 0.0;
        *flag = loo.refit(static_cast<Index>(*ileft) - 1, bases, Weights{*lamphi, lam, *ridge},
                          *yyi, coef, r);
        *rssi = r;
      },
      [&] {
        poison(coef, extent(*nunk));
        poison(rssi, 1);
        *flag = 1;
      });
}

void kalvorncv_(const double* ytheta, const double* xpsi, const double* rphi, const double* pen1,
                const double* pen2, const double* gphi, const double* gphith, const double* gthth,
                const double* yphi, const int* n, const int* q, const int* m, const int* dims,
                const int* maxr, const int* maxs, const int* nunk, const double* lamphi,
                const double* lam, const double* ridge, const double* yy, double* cv,
                int* flags) noexcept {
  const Index count = extent(*n);
  guarded(
      [&] {
        if (count == 0) {
          *cv = 0.0;
          return;
        }
        const Layout layout(*q, *m, dims, *maxr, *maxs, *nunk);
        LeaveOneOut loo(layout, Observations{ytheta, xpsi, yphi, count});
        *cv = loo.criterion(Bases{rphi, pen1, pen2, gphi, gphith, gthth},
                            Weights{*lamphi, lam, *ridge}, yy, flags);
      },
      [&] {
        poison(cv, 1);
        for (Index i = 0; i < count; ++i) flags[i] = 1;
      });
}
