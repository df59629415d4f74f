/*
 * Draws random argument lists for the exported routines and attaches to many of them a relation
 * that the outputs must satisfy. A generator draws sizes and values, binds a routine, adds its
 * arguments with marks for elements that must stay unread or unwritten, and may set a check. Most
 * relations recompute the result through other exported routines, so they test agreement between
 * routines rather than against an independent solution. The checks run after their generator has
 * returned and therefore capture by value. The table at the end pairs each exported name with its
 * generator.
 */
#include "cases.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "kalvorn.h"

namespace contract {
namespace {

using Vec = std::vector<double>;
using Ints = std::vector<int>;
using Marks = std::vector<Mark>;

// The first pair of every search: the single-precision numbers nearest
// 0.618034 and 0.381966, widened to double.
constexpr double kG = 0.6180340051651001, kH = 0.3819659948348999;

// Array storage for the cross-check calls, which take plain vectors: an
// empty vector still hands over a valid address.
template <class T>
T* p(std::vector<T>& v) {
  // The data pointer of an empty vector may be null, hence this spare element. Empty vectors of
  // one element type share it within a thread, so two empty arguments can have the same address,
  // while thread_local keeps concurrent checks apart.
  static thread_local T none[1];
  return v.empty() ? none : v.data();
}
// The cast only selects the overload above; the pointer is handed back as const, so callers cannot
// write through it.
template <class T>
const T* p(const std::vector<T>& v) {
  return p(const_cast<std::vector<T>&>(v));
}

// Joins the pairs with single blanks and no trailing one: {n, 2} and {q, 1} give "n=2 q=1". The
// text labels a case and has no effect on the call.
std::string sizes(std::initializer_list<std::pair<const char*, long>> kv) {
  std::string s;
  for (const auto& e : kv)
    s += (s.empty() ? "" : " ") + std::string(e.first) + "=" + std::to_string(e.second);
  return s;
}

// ---------------------------------------------------------------- values

// How a case fills its real inputs: the share, in percent, of elements drawn
// from the extreme values instead of ordinary ones.
struct Style {
  // The zero default matters: Style{} stands for ordinary values only, which the symmetric
  // matrices rely on when they build their factors.
  int extreme = 0;
};

// Of the ten possible draws, 0 to 5 give no extremes, 6 and 7 give 5 percent, 8 gives 30 percent
// and 9 makes every element extreme. Ordinary cases dominate because one NaN tends to spread
// through a whole result and hide other differences.
Style style(Draw& d) {
  const int r = d.between(0, 9);
  return {r < 6 ? 0 : r < 8 ? 5 : r < 9 ? 30 : 100};
}

// The list mixes values that break arithmetic in different ways. For instance 1e300 squared
// overflows, 1e-300 squared underflows to zero, and -1e154 squared is about 1e308, still finite,
// although the sum of two such squares is not.
double special(Draw& d) {
  static const double v[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             DBL_MAX,
                             -DBL_MAX,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             DBL_MIN,
                             1e300,
                             -1e154,
                             1e-300};
  // The draw includes both of its ends, hence the minus one. The count comes from the array
  // itself, so an added value is picked up without another change.
  return v[d.between(0, static_cast<int>(sizeof v / sizeof v[0]) - 1)];
}

// The range binds ordinary draws only. An extreme element ignores it, so a weight asked for in 0
// to 1 can still come out negative, infinite or NaN.
double value(Draw& d, Style s, double lo = -1.0, double hi = 1.0) {
  return d.chance(s.extreme) ? special(d) : d.uniform(lo, hi);
}

// A length of zero gives an empty vector and draws nothing.
Vec values(Draw& d, std::size_t n, Style s, double lo = -1.0, double hi = 1.0) {
  Vec v(n);
  for (double& x : v) x = value(d, s, lo, hi);
  return v;
}

// An r x c matrix: general, rank-deficient (a repeated or a zero column) or zero.
Vec general(Draw& d, int r, int c, Style s, double lo = -1.0, double hi = 1.0) {
  // The elements are drawn first and the shape is imposed afterwards, so extremes in a column that
  // is zeroed or overwritten disappear. Shapes 3 to 7 leave the matrix as drawn.
  Vec a = values(d, static_cast<std::size_t>(r) * c, s, lo, hi);
  const int shape = d.between(0, 7);
  if (shape == 0) std::fill(a.begin(), a.end(), 0.0);
  // The first column is copied over the last. In a 3 x 2 matrix elements 0 to 2 go to 3 to 5. Two
  // columns are required, since a single one would be copied onto itself.
  if (shape == 1 && c >= 2) std::copy(a.begin(), a.begin() + r, a.end() - r);
  // Without a column there would be no valid index to draw, so the guard has to come before the
  // draw of j.
  if (shape == 2 && c >= 1) {
    const int j = d.between(0, c - 1);
    std::fill(a.begin() + j * r, a.begin() + (j + 1) * r, 0.0);
  }
  return a;
}

// An n x n symmetric matrix: positive semidefinite of random rank (so often
// singular) or indefinite, with extremes placed symmetrically.
Vec symmetric(Draw& d, int n, Style s) {
  // The matrix starts at zero because the first branch accumulates into it, and a drawn rank of
  // zero leaves it so.
  Vec a(static_cast<std::size_t>(n) * n, 0.0);
  if (d.chance(50)) {
    const int rank = d.between(0, n);
    // The product B'B of a rank x n factor is positive semidefinite with at most that rank. For
    // rank 1 and B = (1, 2) it is 1, 2, 2, 4, with determinant zero. The factor takes ordinary
    // values only, so that this holds until the extremes are placed below.
    const Vec b = values(d, static_cast<std::size_t>(rank) * n, Style{});
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        for (int l = 0; l < rank; ++l) a[i + j * n] += b[l + i * rank] * b[l + j * rank];
  } else {
    // B + B' is symmetric to the last bit because the two additions behind a mirrored pair differ
    // only in operand order. Nothing forces its eigenvalues to one sign.
    const Vec b = values(d, static_cast<std::size_t>(n) * n, Style{});
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) a[i + j * n] = b[i + j * n] + b[j + i * n];
  }
  // The loop visits the diagonal and the lower triangle, so each mirrored pair is decided by one
  // draw and both elements receive the same special value. Separate draws for the two triangles
  // would break the symmetry.
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i)
      if (d.chance(s.extreme)) a[i + j * n] = a[j + i * n] = special(d);
  return a;
}

// An array of declared rows x cols slices whose slice k holds content[k]
// (used[k].first x used[k].second, column-major) in its leading part; every
// other element is marked unread.
struct Padded {
  // The two vectors have equal length, and marks[e] describes v[e].
  Vec v;
  Marks marks;
};

// Each used extent must fit within rows and cols; a larger one would spill into the next column or
// slice. An empty list of slices gives an empty array.
Padded padded(int rows, int cols, const std::vector<std::pair<int, int>>& used,
              const std::vector<Vec>& content) {
  const std::size_t slice = static_cast<std::size_t>(rows) * cols;
  Padded a{Vec(slice * used.size(), 0.0), Marks(slice * used.size(), Mark::Unread)};
  for (std::size_t k = 0; k < used.size(); ++k)
    for (int j = 0; j < used[k].second; ++j)
      for (int i = 0; i < used[k].first; ++i) {
        // The target index uses the declared extents, the source index the used ones. With rows =
        // 3, cols = 2 and two used rows, element (0, 1) of slice 1 goes from content position 2 to
        // 0 + 3 + 6 = 9.
        const std::size_t e = i + j * static_cast<std::size_t>(rows) + k * slice;
        a.v[e] = content[k][i + static_cast<std::size_t>(j) * used[k].first];
        a.marks[e] = Mark::Read;
      }
  return a;
}

// The marks are attached under the name just registered, so values and marks have to be added
// together and in this order.
void add(Case& c, const std::string& name, const Padded& a) {
  c.real(name, a.v).mark(name, a.marks);
}

// Row i of an array whose first extent is `rows` (all later extents
// flattened), and the array without that row.
Vec row_of(const Vec& a, int rows, int i) {
  // Steps through the array by its first extent: with 3 rows and 6 elements, row 1 is elements 1
  // and 4. The result is laid out like the same array with a first extent of 1, so it can be
  // passed where one observation is expected.
  Vec r;
  for (std::size_t e = static_cast<std::size_t>(i); e < a.size(); e += rows) r.push_back(a[e]);
  return r;
}
// The remaining elements keep their order, which makes the result a column-major array with first
// extent rows - 1. Padding beyond the used columns is carried along, so later columns and slices
// stay at the positions the routines compute. An empty array skips the loop, and with it the
// remainder by rows.
Vec without_row(const Vec& a, int rows, int i) {
  Vec r;
  for (std::size_t e = 0; e < a.size(); ++e)
    if (static_cast<int>(e % rows) != i) r.push_back(a[e]);
  return r;
}

// ---------------------------------------------------------------- searches

struct Search {
  // Holds the interval as it was before the call. The checks need it because the routines
  // overwrite the ends they are given.
  double lower = 0, upper = 1, tol = 0;
  int maxit = 0;
};

// The width is 5 to 100 percent of hi - lo and is added to lower, so upper may lie beyond hi: a
// lower end of 0.9 in 0 to 1 can be paired with 1.9. Some intervals are then reversed or collapsed
// to a point.
Search search(Draw& d, double lo, double hi) {
  Search s;
  s.lower = d.uniform(lo, hi);
  s.upper = s.lower + d.uniform(0.05, 1.0) * (hi - lo);
  if (d.chance(10)) std::swap(s.lower, s.upper);  // not validated: must still end
  if (d.chance(5)) s.upper = s.lower;
  // Limits of -1 and 0 are drawn on purpose: the checks expect a search to do one counted step
  // even then.
  s.maxit = d.between(-1, 5);
  static const double tols[] = {0.0, 1e-8, 1e-3, 0.1};
  s.tol = tols[d.between(0, 3)];
  return s;
}

// Both ends are declared as input and output, since the searches leave their final interval there
// and the checks read it back.
void add_interval(Case& c, const Search& s) {
  c.real("lower", {s.lower}, Dir::InOut).real("upper", {s.upper}, Dir::InOut);
}

// Brent's method moves exactly one end of the interval, to the interior
// point of the first pair that lost, and never writes it again.
void one_end_moved(const Outputs& out, const Search& s, Report& r) {
  const double lo = out.real("lower")[0], hi = out.real("upper")[0];
  // The weights sum to one, so both points are averages of the entry ends. For the interval 0 to
  // 1, x1 is about 0.382 and x2 about 0.618, and the accepted results are (0.382, 1) and (0,
  // 0.618). The expressions must be evaluated with the same constants and operand order as the
  // routine's for the values to agree exactly.
  const double x1 = kG * s.lower + kH * s.upper, x2 = kH * s.lower + kG * s.upper;
  // Each test also requires the other end to be unchanged, so an interval with both ends moved, or
  // with neither, is reported.
  const bool lower_moved = same_value(lo, x1) && same_value(hi, s.upper);
  const bool upper_moved = same_value(hi, x2) && same_value(lo, s.lower);
  if (!lower_moved && !upper_moved)
    r.fail("the interval ends are " + bits(lo) + ", " + bits(hi) +
           ": neither end alone moved to its interior point");
}

// Golden section returns the interior point its last comparison kept, which
// lies in the final bracket that it leaves in the interval ends.
void inside_bracket(const Outputs& out, const Search& s, Report& r) {
  // A reversed or collapsed entry interval has no bracket to lie in, so such cases are left to the
  // other checks.
  if (!(s.lower < s.upper)) return;
  const double lo = out.real("lower")[0], hi = out.real("upper")[0], x = out.real("lambdaopt")[0];
  // Written as a negated conjunction so that a NaN in the point or in either end fails as well.
  if (!(lo <= x && x <= hi))
    r.fail("lambdaopt " + bits(x) + " outside the final bracket [" + bits(lo) + ", " + bits(hi) +
           "]");
}

// The status and count of a search against its limit: the count is at most
// max(maxit, 0) + 1, and reaching it is what the status reports (exactly so
// for Brent's method; golden section may converge on its last iteration).
void counts(const Outputs& out, int maxit, bool brent, Report& r) {
  const int notconv = out.integer("notconv")[0], niter = out.integer("niter")[0];
  // A limit of -1 or 0 allows a count of 1, a limit of 5 a count of up to 6.
  const int limit = std::max(maxit, 0) + 1;
  r.within("notconv", notconv, {0, 1});
  if (niter < 1 || niter > limit)
    r.fail("niter = " + std::to_string(niter) + " outside 1.." + std::to_string(limit));
  // A search that reports no convergence must have used up its iterations. The converse is
  // demanded of Brent's method alone, so a golden section that ends at the limit may report either
  // status.
  if (notconv == 1 && niter != limit) r.fail("notconv = 1 with niter = " + std::to_string(niter));
  if (brent && notconv == 0 && niter == limit) r.fail("notconv = 0 with niter at the limit");
}

// ---------------------------------------------------------------- kernels

Case sysquadra(Draw& d) {
  const Style s = style(d);
  const int n = d.between(0, 4);
  // Starts with everything read and then exempts the elements strictly above the diagonal. For n =
  // 3 these are the three with i < j.
  Marks upper_unread(static_cast<std::size_t>(n) * n, Mark::Read);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) upper_unread[i + j * n] = Mark::Unread;
  Case c = bind("sysquadra_", sysquadra_);
  c.sizes = sizes({{"n", n}});
  // Nonsymmetric matrices are valid here because the upper triangle is not read: the lower one
  // defines the quadratic form, whatever the other half holds.
  c.real("a", d.chance(50) ? symmetric(d, n, s) : general(d, n, n, s)).mark("a", upper_unread);
  c.integer("n", {n}).real("x", values(d, n, s)).real_out("val", 1);
  return c;
}

Case kron(Draw& d) {
  const Style s = style(d);
  // Zero extents are drawn for every dimension, so empty factors and an empty product are covered
  // too.
  const int ma = d.between(0, 3), na = d.between(0, 3), mb = d.between(0, 3), nb = d.between(0, 3);
  const Vec a = general(d, ma, na, s), b = general(d, mb, nb, s);
  Case c = bind("kron_", kron_);
  c.sizes = sizes({{"ma", ma}, {"na", na}, {"mb", mb}, {"nb", nb}});
  // The arguments are added in the order of the routine's parameters: each matrix first, its
  // extents after it, the output last.
  c.real("a", a).integer("ma", {ma}).integer("na", {na}).real("b", b).integer("mb", {mb});
  c.integer("nb", {nb}).real_out("c", static_cast<std::size_t>(ma) * mb * na * nb);
  // Every element is one product: a(k,i) b(r,s), whatever the organisation
  // (a zero may come out as either signed zero). The reference BLAS's rank-one
  // update skips a zero element of its second vector, so a product with a
  // zero element of b may also stay 0 where an infinite or NaN a(k,i) would
  // make it NaN.
  c.check = [=](const Outputs& out, Report& r) {
    const double* got = out.real("c");
    const int rows = ma * mb;
    for (int i = 0; i < na; ++i)
      for (int k = 0; k < ma; ++k)
        for (int t = 0; t < nb; ++t)
          for (int u = 0; u < mb; ++u) {
            const double want = a[k + i * ma] * b[u + t * mb];
            // Row k of a and row u of b meet in row k*mb + u, and the columns likewise. With ma =
            // 2, mb = 3 and nb = 2, k = 1 and u = 2 give row 5, i = 1 and t = 0 give column 2, so
            // the element is 5 + 2*6 = 17.
            const double g = got[(k * mb + u) + static_cast<std::size_t>(i * nb + t) * rows];
            const double bv = b[u + t * mb];
            // The allowance is one-sided: an infinite a times a zero b may be 0 or NaN, but a zero
            // a times an infinite b must come out as NaN, because there neither the product nor
            // the element of b is zero.
            if (!same_value(g, want) && !(g == 0.0 && (want == 0.0 || bv == 0.0)))
              return r.fail("c differs from the product of its factors: " + bits(g) + " vs " +
                            bits(want));
          }
  };
  return c;
}

Case cpkron(Draw& d) {
  const Style s = style(d);
  const int nrow = d.between(0, 4), nx = d.between(0, 3), ny = d.between(0, 3);
  const int mb = d.between(0, 3), nb = d.between(0, 3);
  const Vec x = general(d, nrow, nx, s), y = general(d, nrow, ny, s), b = general(d, mb, nb, s);
  Case c = bind("cpkron_", cpkron_);
  c.sizes = sizes({{"nrow", nrow}, {"nx", nx}, {"ny", ny}, {"mb", mb}, {"nb", nb}});
  c.real("x", x).integer("nrow", {nrow}).integer("nx", {nx}).real("y", y).integer("ny", {ny});
  c.real("b", b).integer("mb", {mb}).integer("nb", {nb});
  c.real_out("c", static_cast<std::size_t>(nx) * mb * ny * nb);
  // The cross product of vdprod_, then the Kronecker product of kron_.
  c.check = [=](const Outputs& out, Report& r) {
    // The cross product x'y has nx rows and ny columns, so it enters the second step as a first
    // factor of those extents, and the final matrix is nx*mb by ny*nb.
    Vec w(static_cast<std::size_t>(nx) * ny), want(static_cast<std::size_t>(nx) * mb * ny * nb);
    vdprod_(p(x), &nrow, &nx, p(y), &ny, p(w));
    kron_(p(w), &nx, &ny, p(b), &mb, &nb, p(want));
    r.same("c against kron_ of vdprod_", out.reals("c"), want);
  };
  return c;
}

Case vdprod(Draw& d) {
  const Style s = style(d);
  // With nrow = 0 the factors are empty while the nx x ny result may not be, so the output must
  // still be written.
  const int nrow = d.between(0, 4), nx = d.between(0, 3), ny = d.between(0, 3);
  Case c = bind("vdprod_", vdprod_);
  c.sizes = sizes({{"nrow", nrow}, {"nx", nx}, {"ny", ny}});
  c.real("x", general(d, nrow, nx, s)).integer("nrow", {nrow}).integer("nx", {nx});
  c.real("y", general(d, nrow, ny, s)).integer("ny", {ny});
  c.real_out("c", static_cast<std::size_t>(nx) * ny);
  return c;
}

// ---------------------------------------------------------------- regression

struct Regression {
  // Describes one drawn problem: sizes, inputs and the block structure of the unknowns. It is
  // copied into the checks, which rebuild reference results from it.
  int n = 0, q = 0, m = 0, maxr = 1, maxs = 1, nunk = 0;
  // The first q entries are the row extents of the predictors, the next q their column extents:
  // r1, r2, s1, s2 for two predictors.
  Ints dims;
  Padded ytheta, xpsi, pen1, pen2, gphith, gthth;
  Vec rphi, gphi, yphi, lam, yy;
  double lamphi = 0, ridge = 0;
  Ints block;            // the block of each unknown: 0 the intercept, k the k-th predictor
  bool extreme = false;  // extreme values among the inputs

  std::string describe() const {
    std::string s =
        sizes({{"n", n}, {"q", q}, {"m", m}, {"maxr", maxr}, {"maxs", maxs}, {"nunk", nunk}});
    for (int k = 0; k < q; ++k)
      s += " r" + std::to_string(k + 1) + "=" + std::to_string(dims[k]) + " s" +
           std::to_string(k + 1) + "=" + std::to_string(dims[q + k]);
    return s;
  }
};

// All real inputs of a problem share one style, so the flag kept in extreme describes the whole
// case. A caller whose routine withholds an observation passes a minimum of 1.
Regression regression(Draw& d, int min_n, int max_n) {
  const Style s = style(d);
  Regression R;
  R.extreme = s.extreme > 0;
  R.n = d.between(min_n, max_n);
  R.q = d.between(0, 2);
  R.m = d.between(0, 3);
  R.dims.assign(2 * R.q, 0);
  // Starting from 1 keeps the declared extents positive when there are no predictors.
  int widest_r = 1, widest_s = 1;
  for (int k = 0; k < R.q; ++k) {
    R.dims[k] = d.between(1, 3);
    R.dims[R.q + k] = d.between(1, 3);
    widest_r = std::max(widest_r, R.dims[k]);
    widest_s = std::max(widest_s, R.dims[R.q + k]);
  }
  // Declared extents larger than every used one leave padding never read.
  R.maxr = widest_r + d.between(0, 1);
  R.maxs = widest_s + d.between(0, 1);
  R.block.assign(R.m, 0);
  // Predictor k contributes r*s unknowns, all labelled k + 1, after the m of the intercept. With m
  // = 2 and one 2 x 3 predictor the labels are two zeros and six ones, so nunk is 8. Taking nunk
  // from the length keeps it consistent with the labels.
  for (int k = 0; k < R.q; ++k) R.block.insert(R.block.end(), R.dims[k] * R.dims[R.q + k], k + 1);
  R.nunk = static_cast<int>(R.block.size());

  std::vector<std::pair<int, int>> yt_used, xp_used, pen_used, gpt_used, gtt_used;
  std::vector<Vec> yt, xp, p1, p2, gpt, gtt;
  for (int k = 0; k < R.q; ++k) {
    const int r = R.dims[k], c = R.dims[R.q + k];
    yt_used.push_back({R.n, r});
    yt.push_back(general(d, R.n, r, s));
    xp_used.push_back({R.n, c});
    xp.push_back(general(d, R.n, c, s));
    // The penalties of a predictor are square of order r*c and sit in the leading corner of their
    // slice. With r = 2, c = 1 and declared extents 3 and 2, a 2 x 2 block is used out of 6 x 6.
    pen_used.push_back({r * c, r * c});
    p1.push_back(symmetric(d, r * c, s));
    p2.push_back(symmetric(d, r * c, s));
    gpt_used.push_back({R.m, r});
    gpt.push_back(general(d, R.m, r, s));
  }
  // One slice is made for each pair with k <= l, with l running fastest: (0,0), (0,1), (1,1) for
  // two predictors. The slice for a pair has the rows of l and the columns of k, and is symmetric
  // where both are the same. The routines find a slice by its position, so this order must not
  // change.
  for (int k = 0; k < R.q; ++k)
    for (int l = k; l < R.q; ++l) {
      gtt_used.push_back({R.dims[l], R.dims[k]});
      gtt.push_back(l == k ? symmetric(d, R.dims[k], s) : general(d, R.dims[l], R.dims[k], s));
    }
  R.ytheta = padded(R.n, R.maxr, yt_used, yt);
  R.xpsi = padded(R.n, R.maxs, xp_used, xp);
  R.pen1 = padded(R.maxr * R.maxs, R.maxr * R.maxs, pen_used, p1);
  R.pen2 = padded(R.maxr * R.maxs, R.maxr * R.maxs, pen_used, p2);
  R.gphith = padded(R.m, R.maxr, gpt_used, gpt);
  R.gthth = padded(R.maxr, R.maxr, gtt_used, gtt);
  R.rphi = symmetric(d, R.m, s);
  R.gphi = symmetric(d, R.m, s);
  R.yphi = general(d, R.n, R.m, s);
  // Two weights per predictor, one for each of its penalties.
  R.lam = values(d, 2 * R.q, s, 0.0, 2.0);
  R.lamphi = value(d, s, 0.0, 2.0);
  // An exact zero is drawn separately because a continuous draw would hardly produce it. Ordinary
  // draws extend a little below zero.
  R.ridge = d.chance(20) ? 0.0 : value(d, s, -0.2, 1.0);
  R.yy = values(d, R.n, s, 0.0, 5.0);
  return R;
}

// The lower block triangle of an N x N system is written; the blocks above
// the block diagonal keep their entry values.
Marks block_lower(const Regression& R) {
  const int N = R.nunk;
  Marks mk(static_cast<std::size_t>(N) * N);
  // Inside a diagonal block both triangles count as written, because only the labels are compared
  // and not i and j. With labels 0, 1, 1 the elements (0,1) and (0,2) keep their values, while
  // (1,2) and (2,1) are both written.
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i)
      mk[i + static_cast<std::size_t>(j) * N] = R.block[i] >= R.block[j] ? Mark::Write : Mark::Keep;
  return mk;
}

// The order is that of the regression routines' leading parameters. Generators whose routine takes
// another argument among them add these arrays one by one instead.
void add_data(Case& c, const Regression& R) {
  add(c, "ytheta", R.ytheta);
  add(c, "xpsi", R.xpsi);
  c.real("rphi", R.rphi);
  add(c, "pen1", R.pen1);
  add(c, "pen2", R.pen2);
  c.real("gphi", R.gphi);
  add(c, "gphith", R.gphith);
  add(c, "gthth", R.gthth);
  c.real("yphi", R.yphi);
}

// Routines for a single observation have no count parameter and pass false.
void add_sizes(Case& c, const Regression& R, bool with_n = true) {
  if (with_n) c.integer("n", {R.n});
  c.integer("q", {R.q}).integer("m", {R.m}).integer("dims", R.dims);
  c.integer("maxr", {R.maxr}).integer("maxs", {R.maxs}).integer("nunk", {R.nunk});
}

struct System {
  Vec amat, rhs;
};

// The weights and the ridge are parameters rather than taken from R, so that the unpenalized
// system can be built as well. Elements that the routine leaves alone come back holding fill, so
// they must not be compared.
System assemble(const Regression& R, double ridge, double lamphi, const Vec& lam, double fill) {
  System s{Vec(static_cast<std::size_t>(R.nunk) * R.nunk, fill), Vec(R.nunk, fill)};
  prepfr_(p(R.ytheta.v), p(R.xpsi.v), p(R.rphi), p(R.pen1.v), p(R.pen2.v), p(R.gphi), p(R.gphith.v),
          p(R.gthth.v), p(R.yphi), &ridge, &R.n, &R.q, &R.m, p(R.dims), &R.maxr, &R.maxs, &R.nunk,
          p(s.amat), p(s.rhs), &lamphi, p(lam));
  return s;
}

struct Fit {
  Vec coef;
  // The start value is neither 0 nor 1, the flags the checks allow, so a call that failed to set
  // it would show up in the comparison.
  int flag = -1;
};

// The data that have one row per observation are passed separately from R, together with their
// count, so the same call serves the full problem and one with a row removed. The four must agree
// on the number of rows.
Fit fit(const Regression& R, const Vec& ytheta, const Vec& xpsi, const Vec& yphi, int n,
        double ridge) {
  Fit f{Vec(R.nunk)};
  kalvorn_(p(ytheta), p(xpsi), p(R.rphi), p(R.pen1.v), p(R.pen2.v), p(R.gphi), p(R.gphith.v),
           p(R.gthth.v), p(yphi), &n, &R.q, &R.m, p(R.dims), &R.maxr, &R.maxs, &R.nunk, &R.lamphi,
           p(R.lam), &ridge, p(f.coef), &f.flag);
  return f;
}

struct LeftOut {
  Vec coef;
  double rssi = 0;
  int flag = -1;
};

// ileft counts from 1, so the response product handed over is element ileft - 1 of yy. The routine
// receives that one value, not the array.
LeftOut left_out(const Regression& R, int ileft, double lamphi, const Vec& lam) {
  LeftOut o{Vec(R.nunk)};
  kalvorni_(p(R.ytheta.v), p(R.xpsi.v), &ileft, p(R.rphi), p(R.pen1.v), p(R.pen2.v), p(R.gphi),
            p(R.gphith.v), p(R.gthth.v), p(R.yphi), &R.n, &R.q, &R.m, p(R.dims), &R.maxr, &R.maxs,
            &R.nunk, &lamphi, p(lam), &R.ridge, &R.yy[ileft - 1], p(o.coef), &o.rssi, &o.flag);
  return o;
}

// Returns the criterion alone. The flags are required by the call but dropped, because the
// derivative check needs values only.
double criterion(const Regression& R, double lamphi, const Vec& lam) {
  double cv = 0;
  Ints flags(R.n);
  kalvorncv_(p(R.ytheta.v), p(R.xpsi.v), p(R.rphi), p(R.pen1.v), p(R.pen2.v), p(R.gphi),
             p(R.gphith.v), p(R.gthth.v), p(R.yphi), &R.n, &R.q, &R.m, p(R.dims), &R.maxr, &R.maxs,
             &R.nunk, &lamphi, p(lam), &R.ridge, p(R.yy), &cv, p(flags));
  return cv;
}

Case prepfr(Draw& d) {
  // Zero observations are allowed: the data arrays are then empty while the system still has its
  // full order.
  const Regression R = regression(d, 0, 4);
  Case c = bind("prepfr_", prepfr_);
  c.sizes = R.describe();
  add_data(c, R);
  c.real("ridge", {R.ridge});
  add_sizes(c, R);
  c.real_out("amat", static_cast<std::size_t>(R.nunk) * R.nunk).mark("amat", block_lower(R));
  c.real_out("rhs", R.nunk).real("lamphi", {R.lamphi}).real("lam", R.lam);
  return c;
}

Case kalvorn(Draw& d) {
  const Regression R = regression(d, 0, 4);
  Case c = bind("kalvorn_", kalvorn_);
  c.sizes = R.describe();
  add_data(c, R);
  add_sizes(c, R);
  c.real("lamphi", {R.lamphi}).real("lam", R.lam).real("ridge", {R.ridge});
  c.real_out("coef", R.nunk).int_out("flag", 1);
  // A singular factor means no solve: coef is the right-hand side.
  c.check = [=](const Outputs& out, Report& r) {
    const int flag = out.integer("flag")[0];
    r.within("flag", flag, {0, 1});
    // The right-hand side is rebuilt by a separate call because the routine does not return it.
    // With flag 0 only the flag's range is tested here.
    if (flag == 1)
      r.same("coef with flag 1 against the right-hand side of prepfr_", out.reals("coef"),
             assemble(R, R.ridge, R.lamphi, R.lam, 0.0).rhs);
  };
  return c;
}

Case kalvornwv(Draw& d) {
  const Regression R = regression(d, 0, 4);
  Case c = bind("kalvornwv_", kalvornwv_);
  c.sizes = R.describe();
  add_data(c, R);
  add_sizes(c, R);
  c.real("lamphi", {R.lamphi}).real("lam", R.lam).real("ridge", {R.ridge});
  c.real_out("coef", R.nunk).int_out("flag", 1);
  const std::size_t nn = static_cast<std::size_t>(R.nunk) * R.nunk;
  // The two matrices have the same write pattern, so elements above the block diagonal must
  // survive in both.
  c.real_out("amat", nn).mark("amat", block_lower(R)).real_out("rhs0", R.nunk);
  c.real_out("amat0", nn).mark("amat0", block_lower(R));
  // The factor is made in the caller's amat. With infinite, NaN or huge
  // entries OpenBLAS's factorization picks its pivots differently with the
  // alignment of the matrix (the reference LAPACK does not), so there the
  // factor may differ between placements; with ordinary values it never has.
  if (R.extreme) c.placement_dependent.push_back("amat");
  // The fit is kalvorn_'s; above the diagonal of the intercept and diagonal
  // blocks, which the solver does not touch, amat is prepfr_'s system; the
  // unpenalized system is prepfr_'s with every weight and the ridge zero.
  c.check = [=](const Outputs& out, Report& r) {
    // The fit is repeated through the plain routine, so a difference in coef or flag points to the
    // code that also returns the matrices.
    const Fit f = fit(R, R.ytheta.v, R.xpsi.v, R.yphi, R.n, R.ridge);
    r.same("coef against kalvorn_", out.reals("coef"), f.coef);
    r.same("flag against kalvorn_", out.integer("flag")[0], f.flag);
    const System full = assemble(R, R.ridge, R.lamphi, R.lam, 0.0);
    // Zero penalty weights and a zero ridge leave the unpenalized system, which is what amat0 and
    // rhs0 are compared with.
    const System zero = assemble(R, 0.0, 0.0, Vec(2 * R.q, 0.0), 0.0);
    r.same("rhs0 against prepfr_", out.reals("rhs0"), zero.rhs);
    const int N = R.nunk;
    const double* a = out.real("amat");
    const double* a0 = out.real("amat0");
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i) {
        const std::size_t e = i + static_cast<std::size_t>(j) * N;
        // Elements above the block diagonal are skipped: the routine keeps their entry values
        // there, while the reference holds its fill.
        if (R.block[i] < R.block[j]) continue;
        if (!same_value(a0[e], zero.amat[e]))
          return r.fail("amat0(" + std::to_string(i + 1) + "," + std::to_string(j + 1) +
                        ") against prepfr_: " + bits(a0[e]) + ", expected " + bits(zero.amat[e]));
        // On and below the diagonal amat holds the factor, so only elements strictly above it
        // inside a block can be compared with the assembled system. With labels 0, 1, 1 that is
        // the single element (1,2).
        if (i < j && !same_value(a[e], full.amat[e]))
          return r.fail("amat(" + std::to_string(i + 1) + "," + std::to_string(j + 1) +
                        ") above the diagonal against prepfr_: " + bits(a[e]) + ", expected " +
                        bits(full.amat[e]));
      }
  };
  return c;
}

// One observation's slices: a regression problem of one observation has
// exactly their layout (maxr x q, maxs x q, m).
void add_single(Case& c, const Regression& R) {
  // The problem must have been drawn with exactly one observation. An array of 1 x maxr x q then
  // has the same element order as one of maxr x q, so no copying is needed.
  add(c, "ythetai", R.ytheta);
  add(c, "xpsii", R.xpsi);
  c.real("gphi", R.gphi);
  add(c, "gphith", R.gphith);
  add(c, "gthth", R.gthth);
  c.real("yphii", R.yphi).real("ridge", {R.ridge});
  add_sizes(c, R, false);
}

Case prepfri(Draw& d) {
  const Regression R = regression(d, 1, 1);
  Case c = bind("prepfri_", prepfri_);
  c.sizes = R.describe();
  add_single(c, R);
  c.real_out("amat", static_cast<std::size_t>(R.nunk) * R.nunk).mark("amat", block_lower(R));
  c.real_out("rhs", R.nunk);
  return c;
}

Case inprodresi(Draw& d) {
  const Regression R = regression(d, 1, 1);
  // The coefficients and the response product get a style of their own, so extremes can appear in
  // them while the other inputs are ordinary, and the reverse.
  const Style s = style(d);
  Case c = bind("inprodresi_", inprodresi_);
  c.sizes = R.describe();
  add_single(c, R);
  c.real("coef", values(d, R.nunk, s)).real("yyi", {value(d, s, 0.0, 5.0)}).real_out("rssi", 1);
  return c;
}

Case kalvorni(Draw& d) {
  const Regression R = regression(d, 1, 4);
  // At least one observation is drawn, so there is one to withhold. When it is the only one, the
  // reference fit runs on zero observations and empty arrays.
  const int ileft = d.between(1, R.n);
  Case c = bind("kalvorni_", kalvorni_);
  c.sizes = R.describe() + " ileft=" + std::to_string(ileft);
  add(c, "ytheta", R.ytheta);
  add(c, "xpsi", R.xpsi);
  c.integer("ileft", {ileft}).real("rphi", R.rphi);
  add(c, "pen1", R.pen1);
  add(c, "pen2", R.pen2);
  c.real("gphi", R.gphi);
  add(c, "gphith", R.gphith);
  add(c, "gthth", R.gthth);
  c.real("yphi", R.yphi);
  add_sizes(c, R);
  c.real("lamphi", {R.lamphi}).real("lam", R.lam).real("ridge", {R.ridge});
  c.real("yyi", {R.yy[ileft - 1]}).real_out("coef", R.nunk).real_out("rssi", 1).int_out("flag", 1);
  // A complete refit by kalvorn_ on the other observations, and the residual
  // product of inprodresi_ under the coefficients it returned.
  c.check = [=](const Outputs& out, Report& r) {
    const int i = ileft - 1;
    const Fit f = fit(R, without_row(R.ytheta.v, R.n, i), without_row(R.xpsi.v, R.n, i),
                      without_row(R.yphi, R.n, i), R.n - 1, R.ridge);
    r.same("coef against kalvorn_ on the other observations", out.reals("coef"), f.coef);
    r.same("flag against kalvorn_ on the other observations", out.integer("flag")[0], f.flag);
    // The withheld observation is cut out with the same index that was removed for the fit, so the
    // two parts together make up the full data.
    const Vec yt = row_of(R.ytheta.v, R.n, i), xp = row_of(R.xpsi.v, R.n, i),
              yp = row_of(R.yphi, R.n, i);
    double rssi = 0;
    // The residual product is taken under the coefficients the routine returned, not those of the
    // reference fit. An error in the coefficients is thus not reported a second time as an error
    // in rssi.
    inprodresi_(p(yt), p(xp), p(R.gphi), p(R.gphith.v), p(R.gthth.v), p(yp), &R.ridge, &R.q, &R.m,
                p(R.dims), &R.maxr, &R.maxs, &R.nunk, out.real("coef"), &R.yy[i], &rssi);
    r.same("rssi against inprodresi_", out.real("rssi")[0], rssi);
  };
  return c;
}

Case kalvorncv(Draw& d) {
  const Regression R = regression(d, 0, 4);
  Case c = bind("kalvorncv_", kalvorncv_);
  c.sizes = R.describe();
  add_data(c, R);
  add_sizes(c, R);
  c.real("lamphi", {R.lamphi}).real("lam", R.lam).real("ridge", {R.ridge}).real("yy", R.yy);
  c.real_out("cv", 1).int_out("flags", R.n);
  // The flags are those of kalvorni_ and cv the sum of its residual products
  // in increasing i.
  c.check = [=](const Outputs& out, Report& r) {
    double cv = 0.0;
    // The sum has to follow the routine's order, since floating-point addition depends on it and
    // the values are compared exactly. Without observations the expected criterion is zero.
    for (int i = 1; i <= R.n; ++i) {
      const LeftOut o = left_out(R, i, R.lamphi, R.lam);
      r.same("flags(" + std::to_string(i) + ") against kalvorni_", out.integer("flags")[i - 1],
             o.flag);
      cv = cv + o.rssi;
    }
    r.same("cv against the sum of kalvorni_'s residual products", out.real("cv")[0], cv);
  };
  return c;
}

// Adds the arguments shared by the two ridge searches. The drawn ridge is left out because the
// searches determine it themselves.
void add_ridge_search(Case& c, const Regression& R, const Search& s) {
  add_data(c, R);
  add_sizes(c, R);
  c.real("lamphi", {R.lamphi}).real("lam", R.lam).real("yy", R.yy);
  c.integer("maxit", {s.maxit}).real("tol", {s.tol});
  add_interval(c, s);
  c.real_out("ridgeopt", 1).int_out("notconv", 1);
}

Case optalpha(Draw& d) {
  const Regression R = regression(d, 1, 4);
  const Search s = search(d, 0.0, 1.0);
  Case c = bind("optalpha_", optalpha_);
  c.sizes = R.describe() + " maxit=" + std::to_string(s.maxit);
  add_ridge_search(c, R, s);
  c.check = [=](const Outputs& out, Report& r) {
    const int notconv = out.integer("notconv")[0];
    r.within("notconv", notconv, {0, 1});
    // With no iterations allowed the search cannot claim convergence, so the status must be 1
    // whatever the tolerance.
    if (s.maxit < 1 && notconv != 1) r.fail("notconv = 0 with maxit < 1");
    one_end_moved(out, s, r);
  };
  return c;
}

Case dkalvorncv(Draw& d) {
  const Regression R = regression(d, 1, 4);
  Case c = bind("dkalvorncv_", dkalvorncv_);
  c.sizes = R.describe();
  add_data(c, R);
  add_sizes(c, R);
  c.real("lamphi", {R.lamphi}).real("lam", R.lam).real("ridge", {R.ridge}).real("yy", R.yy);
  // The first element belongs to lamphi and the remaining 2q to lam in order, so lam[0] has its
  // derivative in grad(2).
  c.real_out("grad", 1 + 2 * static_cast<std::size_t>(R.q));
  // Each derivative from two values of kalvorncv_ around its weight, the
  // plus point first, with the step h = (x + h0) - x, h0 = c max(x, c) and c
  // the single-precision 6.1e-6.
  c.check = [=](const Outputs& out, Report& r) {
    const double c6 = 6.100000064179767e-06;
    auto derivative = [&](double x, auto&& cv_at) {
      // The fixed step is the square of c6. For x = 1 the step is about 6.1e-6, for x = 0 about
      // 3.7e-11. A NaN weight fails the comparison and also takes the fixed step.
      const double h0 = x > c6 ? c6 * x : 3.721000078299316e-11;
      // Adding and subtracting x leaves the step that is really taken after rounding, so the
      // divisor matches the distance between the points. Simplifying the expression to h0 would
      // change the quotient.
      const double h = (x + h0) - x;
      const double fp = cv_at(x + h), fm = cv_at(x - h);
      return (fp - fm) / (2.0 * h);
    };
    r.same("grad(1) against central differences of kalvorncv_", out.real("grad")[0],
           derivative(R.lamphi, [&](double t) { return criterion(R, t, R.lam); }));
    for (int e = 0; e < 2 * R.q; ++e)
      r.same("grad(" + std::to_string(e + 2) + ") against central differences of kalvorncv_",
             out.real("grad")[1 + e], derivative(R.lam[e], [&](double t) {
               // A fresh copy is made for each evaluation, so one weight is displaced at a time
               // and the others keep their drawn values.
               Vec lam = R.lam;
               lam[e] = t;
               return criterion(R, R.lamphi, lam);
             }));
  };
  return c;
}

Case kalvornopt(Draw& d) {
  const Regression R = regression(d, 1, 4);
  const Search s = search(d, 0.0, 1.0);
  Case c = bind("kalvornopt_", kalvornopt_);
  c.sizes = R.describe() + " maxit=" + std::to_string(s.maxit);
  add_ridge_search(c, R, s);
  c.real_out("coef", R.nunk).int_out("flag", 1);
  // The search of optalpha_, then the fit of kalvorn_ at the ridge it chose.
  c.check = [=](const Outputs& out, Report& r) {
    // The reference search overwrites the ends it is given, so it works on copies; the entry
    // interval in s stays as it was.
    double lower = s.lower, upper = s.upper, ridgeopt = 0;
    int notconv = -1;
    optalpha_(p(R.ytheta.v), p(R.xpsi.v), p(R.rphi), p(R.pen1.v), p(R.pen2.v), p(R.gphi),
              p(R.gphith.v), p(R.gthth.v), p(R.yphi), &R.n, &R.q, &R.m, p(R.dims), &R.maxr, &R.maxs,
              &R.nunk, &R.lamphi, p(R.lam), p(R.yy), &s.maxit, &s.tol, &lower, &upper, &ridgeopt,
              &notconv);
    r.same("ridgeopt against optalpha_", out.real("ridgeopt")[0], ridgeopt);
    r.same("notconv against optalpha_", out.integer("notconv")[0], notconv);
    r.same("lower against optalpha_", out.real("lower")[0], lower);
    r.same("upper against optalpha_", out.real("upper")[0], upper);
    // The fit is repeated at the ridge the routine returned, so a wrong search result does not
    // also produce a false report about the coefficients.
    const Fit f = fit(R, R.ytheta.v, R.xpsi.v, R.yphi, R.n, out.real("ridgeopt")[0]);
    r.same("coef against kalvorn_ at ridgeopt", out.reals("coef"), f.coef);
    r.same("flag against kalvorn_ at ridgeopt", out.integer("flag")[0], f.flag);
  };
  return c;
}

// ---------------------------------------------------------------- curve smoothing

struct Smooth {
  // The matrices are column-major: y is npoints x ncurves, phi is npoints x nbasis and penalty is
  // nbasis x nbasis.
  int ncurves = 0, nbasis = 1, npoints = 1;
  Vec y, phi, penalty;
  double lambda = 0;
  std::string describe() const {
    return sizes({{"ncurves", ncurves}, {"nbasis", nbasis}, {"npoints", npoints}});
  }
};

// Leave-one-out callers ask for two points at least, so that one remains for the fit. There may be
// more basis functions than points, and with lambda = 0 the system is then singular.
Smooth smooth(Draw& d, int min_points) {
  const Style s = style(d);
  Smooth S;
  S.ncurves = d.between(0, 3);
  S.nbasis = d.between(1, 4);
  S.npoints = d.between(min_points, 6);
  S.y = general(d, S.npoints, S.ncurves, s);
  S.phi = general(d, S.npoints, S.nbasis, s, 0.0, 1.0);
  // A fifth of the draws may be nonsymmetric. This exercises the rule that the penalty is read in
  // full, not from one triangle.
  S.penalty = d.chance(80) ? symmetric(d, S.nbasis, s) : general(d, S.nbasis, S.nbasis, s);
  S.lambda = d.chance(20) ? 0.0 : value(d, s, 0.0, 1.0);
  return S;
}

void add_curves(Case& c, const Smooth& S) {
  c.real("y", S.y).real("phi", S.phi).integer("ncurves", {S.ncurves});
  c.integer("nbasis", {S.nbasis}).integer("npoints", {S.npoints});
}

struct Prediction {
  Vec coef, yhat;
};

// ileft counts from 1. Both results are sized from the problem, so with no curves they are empty
// and the routine is still called.
Prediction predict(const Smooth& S, double lambda, int ileft) {
  Prediction o{Vec(static_cast<std::size_t>(S.nbasis) * S.ncurves), Vec(S.ncurves)};
  yhati_(p(S.y), p(S.phi), &S.ncurves, &S.nbasis, &S.npoints, &lambda, p(S.penalty), &ileft,
         p(o.coef), p(o.yhat));
  return o;
}

// All parameters go into one call, whose single scratch serves every value. The search check
// passes a list of one.
Vec smoothing_criterion(const Smooth& S, const Vec& lambdas) {
  const int nl = static_cast<int>(lambdas.size());
  Vec cv(nl);
  crval_(p(S.y), p(S.phi), &S.ncurves, &S.nbasis, &S.npoints, &nl, p(lambdas), p(S.penalty), p(cv));
  return cv;
}

Case coefest(Draw& d) {
  const Smooth S = smooth(d, 1);
  Case c = bind("coefest_", coefest_);
  c.sizes = S.describe();
  add_curves(c, S);
  c.real("lambda", {S.lambda}).real("penalty", S.penalty);
  c.real_out("coef", static_cast<std::size_t>(S.nbasis) * S.ncurves);
  return c;
}

Case yhati(Draw& d) {
  const Smooth S = smooth(d, 2);
  const int ileft = d.between(1, S.npoints);
  Case c = bind("yhati_", yhati_);
  c.sizes = S.describe() + " ileft=" + std::to_string(ileft);
  add_curves(c, S);
  c.real("lambda", {S.lambda}).real("penalty", S.penalty).integer("ileft", {ileft});
  c.real_out("coef", static_cast<std::size_t>(S.nbasis) * S.ncurves).real_out("yhat", S.ncurves);
  // The coefficients are coefest_'s on the other points.
  c.check = [=](const Outputs& out, Report& r) {
    const Vec y = without_row(S.y, S.npoints, ileft - 1),
              phi = without_row(S.phi, S.npoints, ileft - 1);
    // The reduced count matters beyond the array extents, because the penalty weight is the number
    // of points times lambda. With 6 points and lambda = 0.1 the refit uses 0.5, not 0.6.
    const int m = S.npoints - 1;
    Vec coef(static_cast<std::size_t>(S.nbasis) * S.ncurves);
    coefest_(p(y), p(phi), &S.ncurves, &S.nbasis, &m, &S.lambda, p(S.penalty), p(coef));
    r.same("coef against coefest_ on the other points", out.reals("coef"), coef);
  };
  return c;
}

Case crval(Draw& d) {
  const Smooth S = smooth(d, 2);
  // A count of zero is valid and must leave cv, then of length zero, untouched.
  const int nlambda = d.between(0, 3);
  const Vec lambdas = values(d, nlambda, style(d), 0.0, 1.0);
  Case c = bind("crval_", crval_);
  c.sizes = S.describe() + " nlambda=" + std::to_string(nlambda);
  add_curves(c, S);
  c.integer("nlambda", {nlambda}).real("lambdas", lambdas).real("penalty", S.penalty);
  c.real_out("cv", nlambda);
  // Each value is the sum of the squared errors of yhati_'s predictions, over
  // the curves and then over the points, in increasing order.
  c.check = [=](const Outputs& out, Report& r) {
    for (int l = 0; l < nlambda; ++l) {
      double cv = 0.0;
      for (int j = 1; j <= S.npoints; ++j) {
        const Prediction o = predict(S, lambdas[l], j);
        double sum = 0.0;
        for (int k = 0; k < S.ncurves; ++k) {
          // With 4 points, point j = 3 of curve k = 1 is element 2 + 4 = 6 of y.
          const double e = o.yhat[k] - S.y[(j - 1) + static_cast<std::size_t>(k) * S.npoints];
          sum = sum + e * e;
        }
        // The inner sum is completed before it is added to the total. Adding each square directly
        // to cv would round differently and fail the exact comparison.
        cv = sum + cv;
      }
      r.same("cv(" + std::to_string(l + 1) + ") against yhati_", out.real("cv")[l], cv);
    }
  };
  return c;
}

// Both methods take the same arguments, so one generator serves them; the flag selects the routine
// and the rules for the interval it leaves behind.
Case smoothing_search(Draw& d, bool brent) {
  const Smooth S = smooth(d, 2);
  const Search s = search(d, 0.0, 1.0);
  Case c = brent ? bind("lambrent_", lambrent_) : bind("lamgs_", lamgs_);
  c.sizes = S.describe() + " maxit=" + std::to_string(s.maxit);
  add_curves(c, S);
  add_interval(c, s);
  c.real("penalty", S.penalty).integer("maxit", {s.maxit}).real("tol", {s.tol});
  c.int_out("notconv", 1).int_out("niter", 1).real_out("lambdaopt", 1).real_out("cvopt", 1);
  // cvopt is crval_'s criterion at lambdaopt.
  c.check = [=](const Outputs& out, Report& r) {
    counts(out, s.maxit, brent, r);
    if (brent) one_end_moved(out, s, r);
    if (!brent) inside_bracket(out, s, r);
    // The criterion is computed anew in a separate call. Agreement shows that the returned pair
    // belongs together and that the value does not depend on the evaluations the search made
    // before it.
    r.same("cvopt against crval_ at lambdaopt", out.real("cvopt")[0],
           smoothing_criterion(S, {out.real("lambdaopt")[0]})[0]);
  };
  return c;
}

Case lamgs(Draw& d) { return smoothing_search(d, false); }
Case lambrent(Draw& d) { return smoothing_search(d, true); }

// ---------------------------------------------------------------- positive curves

// A basis with its penalty in both forms: phi at the sampling points, P and
// its factors (weights in row 1 of penfact, components below), usually
// consistent, sometimes not (the caller's business, never a crash).
struct Basis {
  // Each component is a column of nbasis + 1 numbers in penfact, and ncomp = 0 leaves it empty.
  int nbasis = 1, ncomp = 0;
  Vec phi, penalty, penfact;
};

Basis basis(Draw& d, int npoints, int nbasis, int ncomp, Style s) {
  Basis B;
  B.nbasis = nbasis;
  B.ncomp = ncomp;
  B.phi = general(d, npoints, nbasis, s, 0.0, 1.0);
  B.penfact.assign(static_cast<std::size_t>(nbasis + 1) * ncomp, 0.0);
  for (int j = 0; j < ncomp; ++j) {
    // Column j starts at j*(nbasis + 1), where the weight is stored. Ordinary weights are not
    // negative, while the components below may have either sign.
    B.penfact[j * (nbasis + 1)] = value(d, s, 0.0, 1.0);
    for (int l = 1; l <= nbasis; ++l) B.penfact[l + j * (nbasis + 1)] = value(d, s);
  }
  if (d.chance(80)) {
    B.penalty.assign(static_cast<std::size_t>(nbasis) * nbasis, 0.0);
    for (int j = 0; j < ncomp; ++j) {
      const double* f = &B.penfact[j * (nbasis + 1)];
      // Adds weight times f f' for each component. A column 0.5, 1, 2 contributes 0.5, 1, 1, 2 to
      // a 2 x 2 penalty. Without components the matrix stays zero.
      for (int c = 0; c < nbasis; ++c)
        for (int r = 0; r < nbasis; ++r) B.penalty[r + c * nbasis] += f[0] * f[1 + r] * f[1 + c];
    }
  } else {
    // Here the matrix is drawn without regard to the factors, so the two forms of the penalty
    // generally disagree.
    B.penalty = symmetric(d, nbasis, s);
  }
  return B;
}

struct Positive {
  // Collects the curves, one basis and the settings of the Newton iteration. Helpers take the
  // sizes from here unless they receive their own.
  int ncurves = 0, npoints = 1;
  Vec y;
  Basis b;
  double lambda = 0, newtontol = 0;
  int newtonmaxit = 0;
  char rule = 'g';
  std::string describe() const {
    return sizes({{"ncurves", ncurves},
                  {"nbasis", b.nbasis},
                  {"ncomp", b.ncomp},
                  {"npoints", npoints},
                  {"newtonmaxit", newtonmaxit}}) +
           " steprule=" + rule;
  }
};

Positive positive(Draw& d, int min_points, int max_points, int max_curves) {
  const Style s = style(d);
  Positive P;
  // One curve for the routines that take exactly one.
  P.ncurves = max_curves == 1 ? 1 : d.between(0, max_curves);
  P.npoints = d.between(min_points, max_points);
  const int nbasis = d.between(1, 4);
  // At most as many components as functions are drawn. The multi-set generator draws its bases
  // separately and can exceed this.
  P.b = basis(d, P.npoints, nbasis, d.between(0, nbasis), s);
  // Ordinary observations lie between 0.2 and 3, but zero columns and extremes can still bring in
  // values that are not positive.
  P.y = general(d, P.npoints, P.ncurves, s, 0.2, 3.0);
  P.lambda = d.chance(20) ? 0.0 : value(d, s, 0.0, 2.0);
  static const double tols[] = {0.0, 1e-8, 1e-4, 1e-2};
  P.newtontol = tols[d.between(0, 3)];
  P.newtonmaxit = d.between(-1, 5);
  static const char rules[] = {'g', 'b', 'G'};
  // Lower-case and upper-case letters are both drawn, so how the routine treats the letter's case
  // is part of what is compared.
  P.rule = rules[d.between(0, 2)];
  return P;
}

struct Newton {
  Ints status;
  Vec coef;
};

Newton newton(const Positive& P, const Vec& y, const Vec& phi, int ncurves, int npoints,
              const Vec& coef_entry) {
  // The coefficients start from the caller's entry values because a curve with status 1 may leave
  // its column unwritten. A comparison of coefficients must begin from the same contents as the
  // call under test.
  Newton o{Ints(ncurves), coef_entry};
  nlcoefest_(p(y), p(phi), &ncurves, &P.b.nbasis, &P.b.ncomp, &npoints, &P.lambda, p(P.b.penalty),
             p(P.b.penfact), &P.newtontol, &P.newtonmaxit, p(o.status), p(o.coef), &P.rule);
  return o;
}

// nlcrval_ for the basis of P alone: one set, with its own extents.
Vec positive_criterion(const Positive& P, const Vec& lambdas, const Ints& leftout) {
  const int nl = static_cast<int>(lambdas.size()), one = 1,
            nleft = static_cast<int>(leftout.size());
  // One status is needed per withheld point, curve and parameter. The statuses are dropped here,
  // as only the criterion is wanted.
  Ints status(static_cast<std::size_t>(nleft) * P.ncurves * nl);
  Vec cv(nl);
  // nbasis is passed twice, as the size of the only set and as the declared maximum, so the arrays
  // carry no padding.
  nlcrval_(p(P.y), p(P.b.phi), &P.ncurves, &P.b.nbasis, &P.b.ncomp, &P.npoints, &nl, &one,
           &P.b.nbasis, p(lambdas), p(P.b.penalty), p(P.b.penfact), &P.newtontol, &P.newtonmaxit,
           p(status), p(cv), &P.rule, &nleft, p(leftout));
  return cv;
}

Ints leftout_points(Draw& d, int npoints) {
  Ints t(d.between(1, 3));
  // The points count from 1. A repeated point is fitted and counted again each time it occurs.
  for (int& x : t) x = d.between(1, npoints);  // repeats allowed
  return t;
}

Case hesjac(Draw& d) {
  const Positive P = positive(d, 1, 6, 1);
  const Style s = style(d);
  const int k = P.b.nbasis, m = P.npoints;
  // Outer products as prepopt_ leaves them: only the upper triangles are read.
  Vec outer(static_cast<std::size_t>(k) * k * m, 0.0);
  Marks mk(outer.size(), Mark::Read);
  for (int i = 0; i < m; ++i)
    for (int c = 0; c < k; ++c)
      for (int r = 0; r < k; ++r) {
        // Slice i holds the outer product of row i of phi. With k = 2, element (0,1) of slice 1 is
        // 0 + 2 + 4 = 6.
        const std::size_t e =
            r + c * static_cast<std::size_t>(k) + i * static_cast<std::size_t>(k) * k;
        outer[e] = P.b.phi[i + r * m] * P.b.phi[i + c * m];
        // The product is stored in the lower triangle too, but marked unread, so a routine that
        // used it would be caught even though the number is right.
        if (r > c) mk[e] = Mark::Unread;
      }
  const Vec penmat = P.b.penalty;
  Case c = bind("hesjac_", hesjac_);
  c.sizes = P.describe();
  c.real("y", P.y).real("phi", P.b.phi).integer("nbasis", {k}).integer("ncomp", {P.b.ncomp});
  c.integer("npoints", {m}).real("coef", values(d, k, s)).real("penmat", penmat);
  c.real("outer", outer).mark("outer", mk).real("penfact", P.b.penfact);
  c.real_out("hess", static_cast<std::size_t>(k) * k).real_out("grad", k);
  // Below the diagonal the Hessian holds 2 penmat only.
  c.check = [=](const Outputs& out, Report& r) {
    const double* h = out.real("hess");
    for (int cc = 0; cc < k; ++cc)
      for (int rr = cc + 1; rr < k; ++rr)
        r.same("hess below the diagonal against 2 penmat", h[rr + cc * k],
               penmat[rr + cc * k] + penmat[rr + cc * k]);
  };
  return c;
}

Case initialc(Draw& d) {
  const Positive P = positive(d, 1, 6, 3);
  Case c = bind("initialc_", initialc_);
  c.sizes = P.describe();
  c.real("y", P.y).real("phi", P.b.phi).integer("ncurves", {P.ncurves});
  c.integer("nbasis", {P.b.nbasis}).integer("npoints", {P.npoints});
  c.real_out("coef", static_cast<std::size_t>(P.b.nbasis) * P.ncurves);
  return c;
}

Case prepopt(Draw& d) {
  const Style s = style(d);
  // Zero points are allowed and give an empty output, while there is at least one basis function.
  const int k = d.between(1, 4), m = d.between(0, 5);
  Case c = bind("prepopt_", prepopt_);
  c.sizes = sizes({{"nbasis", k}, {"npoints", m}});
  c.real("phi", general(d, m, k, s, 0.0, 1.0)).integer("nbasis", {k}).integer("npoints", {m});
  c.real_out("outer", static_cast<std::size_t>(k) * k * m);
  // Exact zeros below every diagonal.
  c.check = [=](const Outputs& out, Report& r) {
    // The comparison covers every slice, strictly below the diagonal only. The upper triangles are
    // not compared with a reference.
    const double* o = out.real("outer");
    for (int i = 0; i < m; ++i)
      for (int cc = 0; cc < k; ++cc)
        for (int rr = cc + 1; rr < k; ++rr)
          r.same("outer below the diagonal", o[rr + cc * k + static_cast<std::size_t>(i) * k * k],
                 0.0);
  };
  return c;
}

void add_objective(Case& c, const Positive& P) {
  c.real("y", P.y).real("phi", P.b.phi).integer("nbasis", {P.b.nbasis});
  c.integer("ncomp", {P.b.ncomp}).integer("npoints", {P.npoints});
}

Case getpssr(Draw& d) {
  const Positive P = positive(d, 1, 6, 1);
  Case c = bind("getpssr_", getpssr_);
  c.sizes = P.describe();
  add_objective(c, P);
  c.real("coef", values(d, P.b.nbasis, style(d))).real("penfact", P.b.penfact).real_out("pssr", 1);
  return c;
}

// The step searches accept an outer-product argument they never read: it is
// handed over as an empty array, so that any access traps.
Case pssrls_br(Draw& d) {
  const Positive P = positive(d, 1, 6, 1);
  const Style s = style(d);
  Search sr = search(d, -4.0, 0.0);
  // The upper end is drawn anew above the lower one, which undoes any reversal or collapse from
  // the general search. The limit is replaced as well, and only the tolerance is kept.
  sr.upper = sr.lower + d.uniform(0.5, 8.0);
  sr.maxit = d.between(-1, 8);
  Case c = bind("pssrls_br_", pssrls_br_);
  c.sizes = P.describe() + " maxit=" + std::to_string(sr.maxit);
  add_objective(c, P);
  c.real("coef", values(d, P.b.nbasis, s)).real("dir", values(d, P.b.nbasis, s));
  c.real("penfact", P.b.penfact)
      .real("outer", {})
      .integer("maxit", {sr.maxit})
      .real("tol", {sr.tol});
  // This routine takes its interval after the tolerance, unlike the smoothing-parameter searches,
  // so the ends are added here.
  add_interval(c, sr);
  c.real_out("step", 1);
  c.check = [=](const Outputs& out, Report& r) { one_end_moved(out, sr, r); };
  return c;
}

Case pssrls_gr(Draw& d) {
  const Positive P = positive(d, 1, 6, 1);
  const Style s = style(d);
  Case c = bind("pssrls_gr_", pssrls_gr_);
  c.sizes = P.describe();
  add_objective(c, P);
  c.real("coef", values(d, P.b.nbasis, s)).real("dir", values(d, P.b.nbasis, s));
  c.real("penfact", P.b.penfact).real("outer", {}).real_out("step", 1);
  // The step is one of the 22 signed multipliers.
  c.check = [=](const Outputs& out, Report& r) {
    // From 1 the values shrink by a factor of about 1.2 and grow by about 1.3, five times each
    // way. Their last digits come from rounded factors and the match is exact, so they must not be
    // replaced by rounder numbers. A NaN step matches none of them.
    static const double grid[] = {0.40187749217057067, 0.48225300976769697, 0.5787036347168518,
                                  0.6944443892549619,  0.8333333002196431,  1.0,
                                  1.2999999523162842,  1.6899998760223411,  2.1969997582435696,
                                  2.8560995809555285,  3.7129293190527464};
    const double step = out.real("step")[0];
    for (double g : grid)
      if (step == g || step == -g) return;
    r.fail("step " + bits(step) + " is none of the grid's multipliers");
  };
  return c;
}

// Keeps the tolerance and the limit together in the order that the Newton routines expect.
void add_newton_settings(Case& c, const Positive& P) {
  c.real("newtontol", {P.newtontol}).integer("newtonmaxit", {P.newtonmaxit});
}

Case nlcoefest(Draw& d) {
  const Positive P = positive(d, 1, 6, 3);
  const int k = P.b.nbasis;
  Case c = bind("nlcoefest_", nlcoefest_);
  c.sizes = P.describe();
  c.real("y", P.y).real("phi", P.b.phi).integer("ncurves", {P.ncurves}).integer("nbasis", {k});
  c.integer("ncomp", {P.b.ncomp}).integer("npoints", {P.npoints}).real("lambda", {P.lambda});
  c.real("penalty", P.b.penalty).real("penfact", P.b.penfact);
  add_newton_settings(c, P);
  // A curve whose first Newton matrix is singular keeps its column.
  c.int_out("status", P.ncurves)
      .real_out("coef", static_cast<std::size_t>(k) * P.ncurves, Mark::Any);
  c.letter("steprule", P.rule);
  c.check = [=](const Outputs& out, Report& r) {
    for (int j = 0; j < P.ncurves; ++j) {
      const int st = out.integer("status")[j];
      r.within("status(" + std::to_string(j + 1) + ")", st, {0, 1, 2});
      // Only status 1 excuses an unwritten column. With status 0 or 2 every coefficient must have
      // been stored, even if it is not finite.
      if (st == 1) continue;
      for (int l = 0; l < k; ++l)
        if (out.kept("coef", l + static_cast<std::size_t>(j) * k))
          return r.fail("coef of curve " + std::to_string(j + 1) + " not written with status " +
                        std::to_string(st));
    }
  };
  return c;
}

Case nlcoefestaug(Draw& d) {
  Positive P = positive(d, 1, 5, 1);
  const int n = P.npoints, k = P.b.nbasis;
  const Style s = style(d);
  // The basis drawn with the problem has n rows, while this routine reads n + 2, so phi is drawn
  // again. npoints still counts the unpadded curve.
  P.b.phi = general(d, n + 2, k, s, 0.0, 1.0);  // at the padded curve's positions
  Case c = bind("nlcoefestaug_", nlcoefestaug_);
  c.sizes = P.describe();
  c.real("y", P.y).real("phi", P.b.phi).integer("nbasis", {k}).integer("ncomp", {P.b.ncomp});
  c.integer("npoints", {n}).real("lambda", {P.lambda}).real("penalty", P.b.penalty);
  c.real("penfact", P.b.penfact);
  add_newton_settings(c, P);
  c.int_out("status", 1).real_out("coef", k, Mark::Any).letter("steprule", P.rule);
  // nlcoefest_ on the curve padded with its first and last observation.
  c.check = [=](const Outputs& out, Report& r) {
    // Observations 2, 5, 3 become 2, 2, 5, 3, 3. The problem has one curve and at least one point,
    // so the first and last elements exist.
    Vec padded_y{P.y.front()};
    padded_y.insert(padded_y.end(), P.y.begin(), P.y.end());
    padded_y.push_back(P.y.back());
    // The reference starts from what the output array held before the call, so a column left
    // unwritten agrees in both.
    const Newton o = newton(P, padded_y, P.b.phi, 1, n + 2, out.entry_reals("coef"));
    r.same("status against nlcoefest_ on the padded curve", out.integer("status")[0], o.status[0]);
    r.same("coef against nlcoefest_ on the padded curve", out.reals("coef"), o.coef);
  };
  return c;
}

Case nlyhati(Draw& d) {
  const Positive P = positive(d, 2, 6, 3);
  const int ileft = d.between(1, P.npoints);
  Case c = bind("nlyhati_", nlyhati_);
  c.sizes = P.describe() + " ileft=" + std::to_string(ileft);
  c.real("y", P.y)
      .real("phi", P.b.phi)
      .integer("ncurves", {P.ncurves})
      .integer("nbasis", {P.b.nbasis});
  c.integer("ncomp", {P.b.ncomp}).integer("npoints", {P.npoints}).real("lambda", {P.lambda});
  c.real("penalty", P.b.penalty).integer("ileft", {ileft}).real("penfact", P.b.penfact);
  add_newton_settings(c, P);
  c.int_out("status", P.ncurves).real_out("yhat", P.ncurves).letter("steprule", P.rule);
  // The statuses are nlcoefest_'s on the other points.
  c.check = [=](const Outputs& out, Report& r) {
    // The reference coefficients start at zero because only the statuses are compared.
    const Newton o = newton(P, without_row(P.y, P.npoints, ileft - 1),
                            without_row(P.b.phi, P.npoints, ileft - 1), P.ncurves, P.npoints - 1,
                            Vec(static_cast<std::size_t>(P.b.nbasis) * P.ncurves));
    r.same("status against nlcoefest_ on the other points", out.ints("status"), o.status);
  };
  return c;
}

Case nlcrval(Draw& d) {
  const Style s = style(d);
  // This problem supplies the curves, the point count and the Newton settings. Its own basis and
  // lambda give way to the sets and parameters drawn below.
  Positive P = positive(d, 2, 6, 3);
  const int nsets = d.between(0, 2), nlambda = d.between(0, 2), maxbasis = d.between(1, 4);
  // Each set up to maxbasis functions and components, so possibly more
  // components than functions, and padding that must not be read.
  std::vector<Basis> sets;
  for (int b = 0; b < nsets; ++b)
    sets.push_back(basis(d, P.npoints, d.between(1, maxbasis), d.between(0, maxbasis), s));
  // Each list holds one entry per set, in the same order, and the position is the set's index in
  // the padded arrays and in the results.
  std::vector<std::pair<int, int>> phi_used, pen_used, fac_used;
  std::vector<Vec> phis, pens, facs;
  Ints nbases, ncomps;
  for (const Basis& B : sets) {
    nbases.push_back(B.nbasis);
    ncomps.push_back(B.ncomp);
    phi_used.push_back({P.npoints, B.nbasis});
    phis.push_back(B.phi);
    pen_used.push_back({B.nbasis, B.nbasis});
    pens.push_back(B.penalty);
    fac_used.push_back({B.nbasis + 1, B.ncomp});
    facs.push_back(B.penfact);
  }
  const Vec lambdas = values(d, nlambda, s, 0.0, 2.0);
  const Ints leftout = leftout_points(d, P.npoints);
  const int nleft = static_cast<int>(leftout.size());
  Case c = bind("nlcrval_", nlcrval_);
  c.sizes =
      P.describe() + " " +
      sizes({{"nsets", nsets}, {"nlambda", nlambda}, {"maxbasis", maxbasis}, {"nleft", nleft}});
  c.real("y", P.y);
  add(c, "phis", padded(P.npoints, maxbasis, phi_used, phis));
  c.integer("ncurves", {P.ncurves}).integer("nbases", nbases).integer("ncomps", ncomps);
  c.integer("npoints", {P.npoints}).integer("nlambda", {nlambda}).integer("nsets", {nsets});
  c.integer("maxbasis", {maxbasis}).real("lambdas", lambdas);
  add(c, "penalties", padded(maxbasis, maxbasis, pen_used, pens));
  // The factors are declared with one row more than the largest basis, for the weights, and with
  // as many columns as the largest allowed number of components.
  add(c, "penfacts", padded(maxbasis + 1, maxbasis, fac_used, facs));
  add_newton_settings(c, P);
  c.int_out("status", static_cast<std::size_t>(nleft) * P.ncurves * nlambda * nsets);
  c.real_out("cv", static_cast<std::size_t>(nlambda) * nsets);
  c.letter("steprule", P.rule).integer("nleft", {nleft}).integer("leftout", leftout);
  // Every fit is nlyhati_'s for its set, smoothing parameter and point; the
  // criterion is the mean over the curves whose fits all converged of their
  // mean squared prediction errors.
  c.check = [=](const Outputs& out, Report& r) {
    const int N = P.ncurves;
    for (int b = 0; b < nsets; ++b)
      for (int l = 0; l < nlambda; ++l) {
        // The copy keeps the shared settings while basis and lambda are exchanged, so each
        // reference call is a plain single-set problem.
        Positive Q = P;
        Q.b = sets[b];
        Q.lambda = lambdas[l];
        Vec err(N, 0.0);
        Ints cnt(N, 0);
        for (int s2 = 0; s2 < nleft; ++s2) {
          Ints status(N);
          Vec yhat(N);
          nlyhati_(p(Q.y), p(Q.b.phi), &N, &Q.b.nbasis, &Q.b.ncomp, &Q.npoints, &Q.lambda,
                   p(Q.b.penalty), &leftout[s2], p(Q.b.penfact), &Q.newtontol, &Q.newtonmaxit,
                   p(status), p(yhat), &Q.rule);
          for (int j = 0; j < N; ++j) {
            // The withheld point runs fastest, then the curve, the parameter and the set. With
            // nleft = 2, N = 3 and nlambda = 2, the last status of set 0 is 1 + 2*(2 + 3*1) = 11.
            const std::size_t e = s2 + static_cast<std::size_t>(nleft) *
                                           (j + static_cast<std::size_t>(N) *
                                                    (l + static_cast<std::size_t>(nlambda) * b));
            r.same("status against nlyhati_", out.integer("status")[e], status[j]);
            // A fit that did not converge adds neither an error nor a count, which is how the
            // curve is recognized as incomplete afterwards.
            if (status[j] != 0) continue;
            cnt[j] = cnt[j] + 1;
            const double dev =
                yhat[j] - Q.y[(leftout[s2] - 1) + static_cast<std::size_t>(j) * Q.npoints];
            err[j] = err[j] + dev * dev;
          }
        }
        double cv = 0.0;
        // If no curve qualifies, the expected value is 0/0, a NaN, and the routine has to return
        // one too.
        int entered = 0;
        for (int j = 0; j < N; ++j) {
          // One failure removes the whole curve: with three withheld points and a count of 2 it is
          // skipped. Otherwise its errors are averaged, so 0.04 and 0.16 over two points
          // contribute 0.1.
          if (cnt[j] != nleft) continue;
          cv = cv + err[j] / static_cast<double>(nleft);
          ++entered;
        }
        r.same("cv against nlyhati_'s predictions",
               out.real("cv")[l + static_cast<std::size_t>(nlambda) * b],
               cv / static_cast<double>(entered));
      }
  };
  return c;
}

// Follows the same plan as the search of the linear smoother, with the criterion restricted to the
// drawn points to withhold. Fewer points and curves are drawn because each evaluation runs a
// Newton fit for every curve and withheld point.
Case positive_search(Draw& d, bool brent) {
  const Positive P = positive(d, 2, 5, 2);
  const Search s = search(d, 0.0, 2.0);
  const Ints leftout = leftout_points(d, P.npoints);
  Case c = brent ? bind("nllambrent_", nllambrent_) : bind("nllamgs_", nllamgs_);
  c.sizes = P.describe() + " maxit=" + std::to_string(s.maxit) +
            " nleft=" + std::to_string(leftout.size());
  c.real("y", P.y)
      .real("phi", P.b.phi)
      .integer("ncurves", {P.ncurves})
      .integer("nbasis", {P.b.nbasis});
  c.integer("ncomp", {P.b.ncomp}).integer("npoints", {P.npoints});
  add_interval(c, s);
  c.real("penalty", P.b.penalty).real("penfact", P.b.penfact);
  add_newton_settings(c, P);
  c.integer("maxit", {s.maxit}).real("tol", {s.tol});
  c.int_out("notconv", 1).int_out("niter", 1).real_out("lambdaopt", 1).real_out("cvopt", 1);
  c.letter("steprule", P.rule)
      .integer("nleft", {static_cast<int>(leftout.size())})
      .integer("leftout", leftout);
  // cvopt is nlcrval_'s criterion at lambdaopt.
  c.check = [=](const Outputs& out, Report& r) {
    counts(out, s.maxit, brent, r);
    if (brent) one_end_moved(out, s, r);
    if (!brent) inside_bracket(out, s, r);
    // The reference uses the same list of withheld points, repeats included, since the criterion
    // depends on it.
    r.same("cvopt against nlcrval_ at lambdaopt", out.real("cvopt")[0],
           positive_criterion(P, {out.real("lambdaopt")[0]}, leftout)[0]);
  };
  return c;
}

Case nllamgs(Draw& d) { return positive_search(d, false); }
Case nllambrent(Draw& d) { return positive_search(d, true); }

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new routine needs a generator above and an entry here, under the same name that
// the generator binds.
const std::vector<Routine>& routines() {
  static const std::vector<Routine> all = {{"sysquadra_", sysquadra},
                                           {"kron_", kron},
                                           {"cpkron_", cpkron},
                                           {"vdprod_", vdprod},
                                           {"prepfr_", prepfr},
                                           {"kalvorn_", kalvorn},
                                           {"kalvornwv_", kalvornwv},
                                           {"prepfri_", prepfri},
                                           {"inprodresi_", inprodresi},
                                           {"kalvorni_", kalvorni},
                                           {"kalvorncv_", kalvorncv},
                                           {"optalpha_", optalpha},
                                           {"dkalvorncv_", dkalvorncv},
                                           {"kalvornopt_", kalvornopt},
                                           {"coefest_", coefest},
                                           {"yhati_", yhati},
                                           {"crval_", crval},
                                           {"lamgs_", lamgs},
                                           {"lambrent_", lambrent},
                                           {"getpssr_", getpssr},
                                           {"hesjac_", hesjac},
                                           {"prepopt_", prepopt},
                                           {"initialc_", initialc},
                                           {"pssrls_br_", pssrls_br},
                                           {"pssrls_gr_", pssrls_gr},
                                           {"nlcoefest_", nlcoefest},
                                           {"nlcoefestaug_", nlcoefestaug},
                                           {"nlyhati_", nlyhati},
                                           {"nlcrval_", nlcrval},
                                           {"nllamgs_", nllamgs},
                                           {"nllambrent_", nllambrent}};
  return all;
}

}  // namespace contract
