// What the two one-dimensional minimizers (golden.h, brent.h) share: their
// constants, their result, and the first pair of golden-section points.
//
// The constants are single-precision numbers widened to double, and the
// results depend on these exact values.
#ifndef KALVORN_FRAME_SEARCH_H
#define KALVORN_FRAME_SEARCH_H

#include <cmath>

namespace kalvorn {
namespace search {

// 0.618034 rounded to single precision, widened: the golden ratio's
// reciprocal, the fraction of the bracket kept per golden-section step.
constexpr double G = 0.6180340051651001;
// 0.381966 rounded to single precision, widened: 1 - G exactly in these
// values, and Brent's golden-section step fraction.
constexpr double H = 0.3819659948348999;
constexpr double half = 0.5;
// 2.220446049250313e-19 rounded to single precision, widened: the absolute
// part of Brent's tolerance, tol1 = tol*|x| + eps.
constexpr double eps = 2.220446154715841e-19;

// Best point found, its objective value, the iteration count and the status
// (0 converged, 1 iteration limit reached).
struct Result {
  double x = 0.0;
  double fx = 0.0;
  int count = 0;
  int status = 0;
};

// The two interior points of [a, b], each the sum of its two products in this
// order, so that x1 < x2 when a < b.
inline double lower_point(double a, double b) { return G * a + H * b; }
inline double upper_point(double a, double b) { return H * a + G * b; }

// |t| with the sign bit of s: a negative zero or a NaN with its sign bit set
// counts as negative.
inline double sign(double t, double s) { return std::copysign(std::fabs(t), s); }

}  // namespace search
}  // namespace kalvorn

#endif
