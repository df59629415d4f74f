#include "positive/linesearch.h"

#include "positive/objective.h"

namespace kalvorn {
namespace positive {
namespace {

// S along one line, for one curve and one factored penalty, in scratch held
// for the call: the objective's projections and two trial vectors.
class LineObjective {
 public:
  LineObjective(ConstMatrixView phi, const double* y, ConstMatrixView penfact)
      : phi_(phi),
        y_(y),
        pen_(penfact),
        objective_(phi.rows, 0, penfact.cols),
        trial1_(phi.cols),
        trial2_(phi.cols) {}

  double* trial1() { return trial1_.data(); }
  double* trial2() { return trial2_.data(); }
  double operator()(const double* c) { return objective_.value(phi_, pen_, y_, c); }

 private:
  ConstMatrixView phi_;
  const double* y_;
  Components pen_;
  Objective objective_;
  Buffer<double> trial1_;
  Buffer<double> trial2_;
};

}  // namespace

double line_brent_step(ConstMatrixView phi, const double* y, ConstMatrixView penfact,
                       const double* c, const double* d, int maxit, double tol, double& lower,
                       double& upper) {
  LineObjective line(phi, y, penfact);
  return brent_step(lower, upper, maxit, tol, phi.cols, c, d, line.trial1(), line);
}

double line_grid_step(ConstMatrixView phi, const double* y, ConstMatrixView penfact,
                      const double* c, const double* d) {
  LineObjective line(phi, y, penfact);
  return grid_step(kLineGrid, phi.cols, c, d, line.trial1(), line.trial2(), line);
}

}  // namespace positive
}  // namespace kalvorn
