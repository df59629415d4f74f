// The leave-out refits of the positive-curve smoother and its criterion.
#ifndef KALVORN_POSITIVE_CRITERION_H
#define KALVORN_POSITIVE_CRITERION_H

#include "frame/leaveout.h"
#include "frame/matrix.h"
#include "positive/newton.h"

namespace kalvorn {
namespace positive {

// Fits without one sampling point for one basis and predicts there, from
// scratch on the retained rows of y and phi kept by the leave-out component.
class LeaveOneOut {
 public:
  // y is m x N, phi m x k (a block of a larger array is fine), penalty k x k,
  // penfact (k+1) x q; all four must outlive the object.
  LeaveOneOut(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
              ConstMatrixView penfact);

  // Fits the curves without point t (0-based) and writes each curve's status
  // and exp(phi_t'c) to status and yhat (N each). A curve that was never
  // fitted (singular first Newton matrix) predicts NaN.
  void predict(Index t, double lambda, const NewtonSettings& settings, int* status,
               double* yhat);

 private:
  ConstMatrixView penalty_, penfact_;
  LeaveOut y_, phi_;
  Buffer<double> coef_;
  NewtonEstimator newton_;
};

// The leave-out criterion of one candidate basis at one smoothing parameter:
// the mean, over the curves whose fits at every left-out point converged, of
// each curve's mean squared prediction error there (NaN when no curve
// qualifies). The refits' scratch is held for the whole call, so a search
// evaluating many smoothing parameters allocates once.
class Criterion {
 public:
  // Arrays as for LeaveOneOut; leftout holds nleft 1-based points and must
  // outlive the object.
  Criterion(ConstMatrixView y, ConstMatrixView phi, ConstMatrixView penalty,
            ConstMatrixView penfact, const NewtonSettings& settings, const int* leftout,
            Index nleft);

  // The criterion at lambda; status (nleft x N) receives every fit's outcome.
  double operator()(double lambda, int* status);
  // The same with the outcomes kept in scratch of the object's own.
  double operator()(double lambda) { return (*this)(lambda, status_.data()); }

 private:
  ConstMatrixView y_;
  NewtonSettings settings_;
  const int* leftout_;
  Index nleft_;
  LeaveOneOut loo_;
  Buffer<Index> count_;
  Buffer<double> err_;
  Buffer<double> yhat_;
  Buffer<int> fit_status_;
  Buffer<int> status_;
};

// The candidate bases of a cross-validation over several bases: slice b of
// arrays whose per-set extents are padded to K, of which set b uses the
// leading blocks only.
struct CandidateSets {
  const double* phis;       // m x K x B
  const double* penalties;  // K x K x B
  const double* penfacts;   // (K+1) x K x B
  const int* nbases;        // B basis sizes, each in 1..K
  const int* ncomps;        // B component counts, each at most K
  Index m, K;

  ConstMatrixView phi(Index b) const;
  ConstMatrixView penalty(Index b) const;
  ConstMatrixView penfact(Index b) const;
};

// cv(l, b) := the criterion of set b at lambdas[l], for every smoothing
// parameter l < nlambda (varying fastest) and set b < nsets; status(s, j, l, b)
// (nleft x N x nlambda x nsets) receives the outcome of every fit.
void crossvalidate(ConstMatrixView y, const CandidateSets& sets, Index nsets,
                   const double* lambdas, Index nlambda, const NewtonSettings& settings,
                   const int* leftout, Index nleft, int* status, double* cv);

}  // namespace positive
}  // namespace kalvorn

#endif
