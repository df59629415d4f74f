// Regression problems made from actual discretized curves: a response grid
// with Simpson weights, bases evaluated on it, predictor curves on a grid of
// their own, response curves made from a known intercept and known
// coefficient surfaces plus noise. Every inner-product array is the
// quadrature of products of these curves, so the arrays agree with each
// other and with the regressors X_i(t) behind them:
//
//   yhat_i(t) = X_i(t) x,  X_i(t) = (phi_a(t); theta_ku(t) z_ik(v)).
//
// The part of every array beyond the used r_k, s_k (up to maxr, maxs) holds
// NaN, so that reading a wrong slice or column shows.
#ifndef KALVORN_TESTS_REGRESSION_CURVES_H
#define KALVORN_TESTS_REGRESSION_CURVES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace curves {

struct Problem {
  int n = 0, q = 0, m = 0, maxr = 0, maxs = 0, nunk = 0;
  std::vector<int> dims;  // q x 2
  std::vector<double> ytheta, xpsi, rphi, pen1, pen2, gphi, gphith, gthth, yphi, yy;
  double lamphi = 0.0;
  std::vector<double> lam;  // q x 2
  double ridge = 0.0;

  // The curves behind the arrays.
  int npts = 0;
  std::vector<double> weights;  // quadrature weights of the response grid
  std::vector<double> y;        // npts x n response curves
  std::vector<double> design;   // npts x nunk x n: X_i(t), one slice per observation
  std::vector<double> truth;    // the coefficients the curves were made from

  int r(int k) const { return dims[k]; }
  int s(int k) const { return dims[q + k]; }
  int offset(int k) const;
  // Block of unknown j: 0 the intercept, k + 1 surface k.
  int block(int j) const;
  double x(int i, int t, int j) const {
    return design[static_cast<std::size_t>(t) + static_cast<std::size_t>(npts) * j +
                  static_cast<std::size_t>(npts) * nunk * i];
  }
  // Observation i's rows of ytheta, xpsi and yphi, as contiguous arrays.
  std::vector<double> ythetai(int i) const;
  std::vector<double> xpsii(int i) const;
  std::vector<double> yphii(int i) const;
};

// n observations, q <= 3 predictors with (r, s) = (2, 3), (3, 4) and (1, 2)
// in declared extents maxr = 4, maxs = 5, m <= 3 intercept functions.
// Weights lamphi = 0.3, lam = (0.2, 0.5, 0.4 | 0.7, 0.1, 0.9), ridge = 0.01
// (the leading q rows of lam).
Problem make(int n, int q, int m, double noise, std::uint64_t seed = 1);

// The problem without observation i (0-based), rows copied in order.
Problem without(const Problem& p, int i);

// Independent oracles from the curves, N x N matrices in full.
// sum over observations (or one, i >= 0) of sum_t w_t X_i(t)' X_i(t).
std::vector<double> gram(const Problem& p, int only = -1);
// sum_i sum_t w_t X_i(t)' y_i(t).
std::vector<double> moments(const Problem& p, int only = -1);
// gram plus the penalties at the given weights plus ridge * I.
std::vector<double> penalized(const Problem& p, double lamphi, const std::vector<double>& lam,
                              double ridge);
// sum_t w_t (y_i(t) - X_i(t) x)^2.
double residual_norm(const Problem& p, int i, const std::vector<double>& x);

// The routines called on a problem.
struct System {
  std::vector<double> a, b;
};
System prepfr(const Problem& p, double lamphi, const std::vector<double>& lam, double ridge,
              double marker = 0.0);
System prepfri(const Problem& p, int i, double ridge, double marker = 0.0);
struct Solution {
  std::vector<double> coef;
  int flag = 7;
};
Solution kalvorn(const Problem& p, int flag_on_entry = 1);
double inprodresi(const Problem& p, int i, const std::vector<double>& coef, double ridge);
double kalvorncv(const Problem& p, std::vector<int>& flags);
double kalvorncv(const Problem& p, double lamphi, const std::vector<double>& lam, double ridge);

}  // namespace curves

#endif
