// Leave-one-out refits (kalvorni_) and the cross-validation criterion
// (kalvorncv_).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kalvorn.h"
#include "regression/curves.h"
#include "support/blas_threads.h"

namespace {

using curves::Problem;

struct LeftOut {
  std::vector<double> coef;
  double rssi = 0.0;
  int flag = 1;
};

// ileft is 0-based here.
LeftOut kalvorni(const Problem& p, int ileft) {
  LeftOut out;
  out.coef.assign(p.nunk > 0 ? p.nunk : 1, -1.0);
  const int i = ileft + 1;
  kalvorni_(p.ytheta.data(), p.xpsi.data(), &i, p.rphi.data(), p.pen1.data(), p.pen2.data(),
            p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
            p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), &p.ridge,
            &p.yy[ileft], out.coef.data(), &out.rssi, &out.flag);
  return out;
}

TEST(Kalvorni, IsACompleteRefitOnTheOtherRows) {
  const Problem p = curves::make(9, 2, 3, 0.1);
  for (const int i : {0, 4, 8}) {
    SCOPED_TRACE(testing::Message() << "left out " << i);
    const curves::Solution refit = curves::kalvorn(curves::without(p, i));
    const LeftOut loo = kalvorni(p, i);
    EXPECT_EQ(loo.flag, 0);
    EXPECT_EQ(loo.coef, refit.coef);
    EXPECT_EQ(loo.rssi, curves::inprodresi(p, i, refit.coef, p.ridge));
  }
}

TEST(Kalvorncv, SumsTheLeftOutPredictionErrors) {
  for (const int m : {3, 0}) {
    SCOPED_TRACE(testing::Message() << "m " << m);
    const Problem p = curves::make(8, 2, m, 0.1);
    std::vector<int> flags(p.n, 1);
    const double cv = curves::kalvorncv(p, flags);
    EXPECT_EQ(flags, std::vector<int>(p.n, 0));

    double sum = 0.0, direct = 0.0;
    for (int i = 0; i < p.n; ++i) {
      sum = sum + kalvorni(p, i).rssi;
      // From the curves: the squared left-out prediction error plus the
      // ridge's share, ridge * ||theta^(-i)||^2.
      const std::vector<double> theta = curves::kalvorn(curves::without(p, i)).coef;
      double norm = 0.0;
      for (const double e : theta) norm += e * e;
      direct += curves::residual_norm(p, i, theta) + p.ridge * norm;
    }
    EXPECT_EQ(cv, sum);
    EXPECT_NEAR(cv, direct, 1e-12 * direct);
  }
}

TEST(Kalvorncv, FlagsFollowTheirLeftOutFitsUnderReordering) {
  // One predictor with r = 1, s = 2 and no intercept, no penalty, no ridge:
  // the system of a left-out fit is (Z'Z) (x) 1, singular exactly when the
  // remaining score rows do not span the plane. Only leaving out the single
  // row (1, 0) does that.
  const int n = 3, q = 1, m = 0, dims[2] = {1, 2}, maxr = 1, maxs = 2, nunk = 2;
  const double none[4] = {0.0, 0.0, 0.0, 0.0}, gthth = 1.0, unused = 0.0;
  const double lamphi = 0.0, lam[2] = {0.0, 0.0}, ridge = 0.0;
  auto criterion = [&](const int order[3], std::vector<int>& flags) {
    const double rows[3][2] = {{1.0, 0.0}, {0.0, 1.0}, {0.0, 1.0}};
    const double ys[3] = {1.0, 2.0, 3.0}, norms[3] = {5.0, 6.0, 7.0};
    double xpsi[6], ytheta[3], yy[3];
    for (int i = 0; i < n; ++i) {
      xpsi[i] = rows[order[i]][0];
      xpsi[i + n] = rows[order[i]][1];
      ytheta[i] = ys[order[i]];
      yy[i] = norms[order[i]];
    }
    double cv = 0.0;
    kalvorncv_(ytheta, xpsi, &unused, none, none, &unused, &unused, &gthth, &unused, &n, &q, &m,
               dims, &maxr, &maxs, &nunk, &lamphi, lam, &ridge, yy, &cv, flags.data());
    return cv;
  };
  const int identity[3] = {0, 1, 2}, swapped[3] = {1, 0, 2};
  std::vector<int> flags(3, 7), swapped_flags(3, 7);
  const double cv = criterion(identity, flags);
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 0}));
  EXPECT_NEAR(criterion(swapped, swapped_flags), cv, 1e-14 * cv);
  EXPECT_EQ(swapped_flags, (std::vector<int>{0, 1, 0}));
}

TEST(Kalvorncv, SingleObservationRefitsOnThePenaltiesAlone) {
  // The left-out fit has no observations: zero right-hand side, and a system
  // that is the penalties plus the ridge, singular when they all vanish.
  Problem p = curves::make(1, 2, 3, 0.1);
  for (const bool penalized : {true, false}) {
    SCOPED_TRACE(penalized ? "penalized" : "no penalty");
    if (!penalized) {
      p.lamphi = 0.0;
      p.lam.assign(4, 0.0);
      p.ridge = 0.0;
    }
    const int want = penalized ? 0 : 1;
    const LeftOut loo = kalvorni(p, 0);
    EXPECT_EQ(loo.flag, want);
    EXPECT_EQ(loo.coef, std::vector<double>(p.nunk, 0.0));
    EXPECT_EQ(loo.rssi, p.yy[0]);
    std::vector<int> flags(1, 7);
    EXPECT_EQ(curves::kalvorncv(p, flags), p.yy[0]);
    EXPECT_EQ(flags[0], want);
  }
}

TEST(Kalvorncv, NoObservationsGiveZeroAndLeaveTheFlags) {
  Problem p = curves::make(3, 2, 3, 0.1);
  p.n = 0;
  std::vector<int> flags(3, 7);
  double cv = 5.0;
  kalvorncv_(p.ytheta.data(), p.xpsi.data(), p.rphi.data(), p.pen1.data(), p.pen2.data(),
             p.gphi.data(), p.gphith.data(), p.gthth.data(), p.yphi.data(), &p.n, &p.q, &p.m,
             p.dims.data(), &p.maxr, &p.maxs, &p.nunk, &p.lamphi, p.lam.data(), &p.ridge,
             p.yy.data(), &cv, flags.data());
  EXPECT_EQ(cv, 0.0);
  EXPECT_EQ(flags, std::vector<int>(3, 7));
}

TEST(Kalvorncv, TwoThreadsAtOnceGiveTheResultOfOne) {
  if (const auto why = blas_threads::unsafe_reason(); !why.empty()) GTEST_SKIP() << why;
  const Problem p = curves::make(10, 2, 3, 0.1);
  std::vector<int> flags(p.n, 7);
  const double alone = curves::kalvorncv(p, flags);

  // Each thread repeats the call and counts results that differ from it.
  int differ[2] = {0, 0};
  auto repeat = [&](int t) {
    std::vector<int> own(p.n, 7);
    for (int r = 0; r < 20; ++r) {
      const double cv = curves::kalvorncv(p, own);
      if (cv != alone || own != flags) ++differ[t];
    }
  };
  std::thread first(repeat, 0), second(repeat, 1);
  first.join();
  second.join();
  EXPECT_EQ(differ[0], 0);
  EXPECT_EQ(differ[1], 0);
}

}  // namespace
