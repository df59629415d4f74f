// Groups of curves that share their sampling points and weights: the unit in
// which curves go to the library, which takes one basis matrix for all the
// curves of a call. The R package's own compiled code (R/curves.R calls it):
// with ten thousand curves on their own points, keying and slicing in R
// would cost more than the fits.
//
// Curves are keyed by their points of positive weight and those weights,
// bit for bit: two curves are in one group exactly when both vectors are
// identical (times are kept sorted, with -0 turned into 0, by curves()).
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "curve_groups.h"
#include "groups.h"

namespace {

using kalvorn_r::guarded;

// A null pointer stands for an absent weight list, and callers then count every point as kept. The
// list's elements must already have passed check_lists, because REAL needs a double vector.
const double* real_or_null(SEXP list, R_xlen_t c) {
  if (Rf_isNull(list)) return nullptr;
  return REAL(VECTOR_ELT(list, c));
}

// Folds one double into the running hash by its bit pattern. The result depends on the order of
// the values, and identical sequences give identical hashes. Different sequences may collide, so
// kalvorn_group_keys still compares the vectors themselves.
std::uint64_t mix(std::uint64_t h, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  h ^= bits + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Establishes what the later loops rely on when they index without checks: y and w, where given,
// have the same number of curves as t and, curve by curve, as many doubles as there are times. R's
// NULL for y or w means absent and skips its tests.
void check_lists(SEXP t, SEXP y, SEXP w) {
  if (!Rf_isNewList(t) || (!Rf_isNull(y) && (!Rf_isNewList(y) || Rf_xlength(y) != Rf_xlength(t))) ||
      (!Rf_isNull(w) && (!Rf_isNewList(w) || Rf_xlength(w) != Rf_xlength(t))))
    throw std::invalid_argument("times, values and weights must be lists of one vector per curve");
  for (R_xlen_t c = 0; c < Rf_xlength(t); ++c) {
    SEXP tc = VECTOR_ELT(t, c);
    if (!Rf_isReal(tc)) throw std::invalid_argument("each curve's times must be doubles");
    if (!Rf_isNull(y) && (!Rf_isReal(VECTOR_ELT(y, c)) || Rf_xlength(VECTOR_ELT(y, c)) != Rf_xlength(tc)))
      throw std::invalid_argument("each curve needs one double value per time");
    if (!Rf_isNull(w) && (!Rf_isReal(VECTOR_ELT(w, c)) || Rf_xlength(VECTOR_ELT(w, c)) != Rf_xlength(tc)))
      throw std::invalid_argument("each curve needs one double weight per time");
  }
}


}  // namespace

// Assigns curves to groups in one pass, numbering groups in order of first appearance, then writes
// out one representative per group. For example, unweighted times (0,1), (0,1), (0,2) give id 1,
// 1, 2, first 1, 3 and m 2, 2, with four concatenated times.
extern "C" SEXP kalvorn_group_keys(SEXP t, SEXP w) {
  return guarded([&]() -> SEXP {
    check_lists(t, R_NilValue, w);
    const R_xlen_t n = Rf_xlength(t);
    // Group numbers count from 1, so the initial 0 is free to mean that a curve has no kept points
    // and belongs to no group.
    std::vector<int> id(static_cast<size_t>(n), 0);
    // Zero-based index of the curve that opened each group; its kept points represent the group.
    std::vector<R_xlen_t> first;
    // Maps a hash to zero-based positions in first. It is a multimap because different keys with
    // the same hash must both stay findable.
    std::unordered_multimap<std::uint64_t, R_xlen_t> seen;
    seen.reserve(static_cast<size_t>(n));
    std::vector<double> tk, wk, tk2, wk2;
    // The kept points of curve c into (times, weights).
    auto kept = [&](R_xlen_t c, std::vector<double>& tv, std::vector<double>& wv) {
      tv.clear();
      wv.clear();
      SEXP tc = VECTOR_ELT(t, c);
      const double* tp = REAL(tc);
      const double* wp = real_or_null(w, c);
      for (R_xlen_t i = 0; i < Rf_xlength(tc); ++i) {
        // Written as a negated comparison so that a NaN weight is dropped along with zero and
        // negative ones.
        if (wp != nullptr && !(wp[i] > 0)) continue;
        tv.push_back(tp[i]);
        if (wp != nullptr) wv.push_back(wp[i]);
      }
    };
    R_xlen_t total = 0;
    for (R_xlen_t c = 0; c < n; ++c) {
      kept(c, tk, wk);
      if (tk.empty()) continue;
      // Seeding with the number of kept points makes the length part of the hash.
      std::uint64_t h = tk.size();
      for (double v : tk) h = mix(h, v);
      for (double v : wk) h = mix(h, v);
      int found = 0;
      auto range = seen.equal_range(h);
      for (auto it = range.first; it != range.second && !found; ++it) {
        // The representative's points are gathered again from the input, so the map holds indexes
        // and not copies of the vectors.
        kept(first[static_cast<size_t>(it->second)], tk2, wk2);
        // The size test comes first to keep both memcmp calls in bounds. It covers the weights
        // too: wk and wk2 are both empty without weights, and otherwise have one entry per kept
        // time.
        if (tk2.size() == tk.size() &&
            std::memcmp(tk2.data(), tk.data(), tk.size() * sizeof(double)) == 0 &&
            std::memcmp(wk2.data(), wk.data(), wk.size() * sizeof(double)) == 0)
          found = static_cast<int>(it->second) + 1;
      }
      if (!found) {
        first.push_back(c);
        found = static_cast<int>(first.size());
        seen.emplace(h, found - 1);
        total += static_cast<R_xlen_t>(tk.size());
      }
      id[static_cast<size_t>(c)] = found;
    }
    // The representatives' kept times and weights, concatenated: the points
    // at which the basis is evaluated once for all groups.
    const R_xlen_t G = static_cast<R_xlen_t>(first.size());
    const char* names[] = {"id", "first", "m", "t", "w", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    // Each new vector goes straight into the protected list, so the next allocation cannot let the
    // garbage collector reclaim it.
    SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, G));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, G));
    SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, total));
    SET_VECTOR_ELT(out, 4, Rf_isNull(w) ? R_NilValue : Rf_allocVector(REALSXP, total));
    std::copy(id.begin(), id.end(), INTEGER(VECTOR_ELT(out, 0)));
    // Offset of the current group in the concatenated vectors; groups of 2 and 3 points start at 0
    // and 2. kalvorn_group_build walks them in the same order.
    R_xlen_t at = 0;
    for (R_xlen_t g = 0; g < G; ++g) {
      kept(first[static_cast<size_t>(g)], tk, wk);
      INTEGER(VECTOR_ELT(out, 1))[g] = static_cast<int>(first[static_cast<size_t>(g)]) + 1;
      INTEGER(VECTOR_ELT(out, 2))[g] = static_cast<int>(tk.size());
      std::copy(tk.begin(), tk.end(), REAL(VECTOR_ELT(out, 3)) + at);
      if (!Rf_isNull(w)) std::copy(wk.begin(), wk.end(), REAL(VECTOR_ELT(out, 4)) + at);
      at += static_cast<R_xlen_t>(tk.size());
    }
    UNPROTECT(1);
    return out;
  }, "grouping curves");
}

// Evaluates the curves from their coefficients, one column per curve, and subtracts the fit from
// y. It reads elements 0 (index) and 5 (phi0) of the groups by position, so it depends on the
// layout kalvorn_group_build writes. Using phi0 keeps the fitted values free of the square-root
// weights.
extern "C" SEXP kalvorn_group_values(SEXP groups, SEXP coef, SEXP y) {
  return guarded([&]() -> SEXP {
    if (!Rf_isNewList(groups) || !Rf_isReal(coef) || !Rf_isMatrix(coef) || !Rf_isNewList(y))
      throw std::invalid_argument("groups, coefficients and values of the wrong kind");
    const int k = Rf_nrows(coef);
    const R_xlen_t n = Rf_xlength(y);
    if (Rf_ncols(coef) != n) throw std::invalid_argument("one column of coefficients per curve");
    const char* names[] = {"fitted", "residuals", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP fitted = Rf_allocVector(VECSXP, n);
    SET_VECTOR_ELT(out, 0, fitted);
    SEXP resid = Rf_allocVector(VECSXP, n);
    SET_VECTOR_ELT(out, 1, resid);
    // Curves that appear in no group keep these zero-length vectors, so the result has a double
    // vector for every curve.
    for (R_xlen_t c = 0; c < n; ++c) {
      SET_VECTOR_ELT(fitted, c, Rf_allocVector(REALSXP, 0));
      SET_VECTOR_ELT(resid, c, Rf_allocVector(REALSXP, 0));
    }
    for (R_xlen_t g = 0; g < Rf_xlength(groups); ++g) {
      SEXP el = VECTOR_ELT(groups, g);
      SEXP index = VECTOR_ELT(el, 0);
      SEXP p0 = VECTOR_ELT(el, 5);
      const int m = Rf_nrows(p0);
      if (Rf_ncols(p0) != k) throw std::invalid_argument("basis rows of the wrong width");
      for (R_xlen_t j = 0; j < Rf_xlength(index); ++j) {
        const R_xlen_t c = INTEGER(index)[j] - 1;
        // y must hold just the kept points here: its length is compared with the group's m, not
        // with the curve's original number of times.
        if (c < 0 || c >= n || Rf_xlength(VECTOR_ELT(y, c)) != m)
          throw std::invalid_argument("a group's curve does not match its values");
        SEXP f = Rf_allocVector(REALSXP, m);
        SET_VECTOR_ELT(fitted, c, f);
        SEXP r = Rf_allocVector(REALSXP, m);
        SET_VECTOR_ELT(resid, c, r);
        const double* cc = REAL(coef) + c * k;
        const double* yc = REAL(VECTOR_ELT(y, c));
        for (int i = 0; i < m; ++i) {
          double v = 0.0;
          // Matrices are stored by column, so with m = 3 the entry at i = 1, l = 2 is element 7.
          // The cast does the product in R_xlen_t, beyond the range of int.
          for (int l = 0; l < k; ++l) v += REAL(p0)[i + static_cast<R_xlen_t>(l) * m] * cc[l];
          REAL(f)[i] = v;
          REAL(r)[i] = yc[i] - v;
        }
      }
    }
    UNPROTECT(1);
    return out;
  }, "grouping curves");
}

// Builds one list per group from the keys and the basis rows. The keys must come from
// kalvorn_group_keys with the same t and w, since its counts size the matrices filled here, and
// phi must have one row per concatenated time, in that order.
extern "C" SEXP kalvorn_group_build(SEXP t, SEXP y, SEXP w, SEXP keys, SEXP phi) {
  return guarded([&]() -> SEXP {
    check_lists(t, y, w);
    if (!Rf_isReal(phi) || !Rf_isMatrix(phi))
      throw std::invalid_argument("the basis rows must be a double matrix");
    SEXP id = VECTOR_ELT(keys, 0);
    SEXP first = VECTOR_ELT(keys, 1);
    SEXP msz = VECTOR_ELT(keys, 2);
    SEXP trep = VECTOR_ELT(keys, 3);
    SEXP wrep = VECTOR_ELT(keys, 4);
    const R_xlen_t n = Rf_xlength(t);
    const R_xlen_t G = Rf_xlength(first);
    const int k = Rf_ncols(phi);
    const R_xlen_t rows = Rf_nrows(phi);
    if (Rf_xlength(id) != n || Rf_xlength(trep) != rows)
      throw std::invalid_argument("the keys do not match the curves or the basis rows");
    // The curves of each group, in their order.
    std::vector<std::vector<int>> members(static_cast<size_t>(G));
    for (R_xlen_t c = 0; c < n; ++c) {
      const int g = INTEGER(id)[c];
      // Curves with id 0 have no kept points and are left out.
      if (g > 0) members[static_cast<size_t>(g - 1)].push_back(static_cast<int>(c));
    }
    const char* names[] = {"index", "t", "m", "y", "phi", "phi0", "w", ""};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, G));
    int mmax = 0;
    for (R_xlen_t g = 0; g < G; ++g) mmax = std::max(mmax, INTEGER(msz)[g]);
    // Sized for the largest group, so one buffer serves them all.
    std::vector<double> root(static_cast<size_t>(mmax));
    R_xlen_t row0 = 0;
    for (R_xlen_t g = 0; g < G; ++g) {
      const int m = INTEGER(msz)[g];
      const auto& mem = members[static_cast<size_t>(g)];
      const int ng = static_cast<int>(mem.size());
      SEXP el = Rf_mkNamed(VECSXP, names);
      SET_VECTOR_ELT(out, g, el);
      SEXP index = Rf_allocVector(INTSXP, ng);
      SET_VECTOR_ELT(el, 0, index);
      for (int j = 0; j < ng; ++j) INTEGER(index)[j] = mem[static_cast<size_t>(j)] + 1;
      SEXP tg = Rf_allocVector(REALSXP, m);
      SET_VECTOR_ELT(el, 1, tg);
      std::copy(REAL(trep) + row0, REAL(trep) + row0 + m, REAL(tg));
      SET_VECTOR_ELT(el, 2, Rf_ScalarInteger(m));
      const double* sw = nullptr;
      if (!Rf_isNull(w)) {
        SEXP wg = Rf_allocVector(REALSXP, m);
        SET_VECTOR_ELT(el, 6, wg);
        std::copy(REAL(wrep) + row0, REAL(wrep) + row0 + m, REAL(wg));
        // Scaling values and basis rows by the root of the weight turns a weighted sum of squares
        // into a plain one: w(y - f)² is (√w y - √w f)². With weight 4, a value 3 becomes 6 and a
        // basis entry 0.5 becomes 1.
        for (int i = 0; i < m; ++i) root[static_cast<size_t>(i)] = std::sqrt(REAL(wg)[i]);
        sw = root.data();
      }
      // Values: the kept points of each member (the same positions as the
      // representative's, since the members' kept times are identical).
      SEXP yg = Rf_allocMatrix(REALSXP, m, ng);
      SET_VECTOR_ELT(el, 3, yg);
      for (int j = 0; j < ng; ++j) {
        const R_xlen_t c = mem[static_cast<size_t>(j)];
        const double* yc = REAL(VECTOR_ELT(y, c));
        const double* wc = real_or_null(w, c);
        const R_xlen_t len = Rf_xlength(VECTOR_ELT(t, c));
        double* dst = REAL(yg) + static_cast<R_xlen_t>(j) * m;
        // Here i counts kept points and p all points. With weights 1, 0, 4 the third value lands
        // in row 1 and is scaled by sw[1] = 2.
        int i = 0;
        for (R_xlen_t p = 0; p < len; ++p) {
          if (wc != nullptr && !(wc[p] > 0)) continue;
          dst[i] = sw != nullptr ? sw[i] * yc[p] : yc[p];
          ++i;
        }
      }
      SEXP p0 = Rf_allocMatrix(REALSXP, m, k);
      SET_VECTOR_ELT(el, 5, p0);
      for (int l = 0; l < k; ++l)
        for (int i = 0; i < m; ++i)
          REAL(p0)[i + static_cast<R_xlen_t>(l) * m] = REAL(phi)[row0 + i + static_cast<R_xlen_t>(l) * rows];
      if (sw == nullptr) {
        // Without weights, phi and phi0 are the same R object, so writing into one in place would
        // change the other.
        SET_VECTOR_ELT(el, 4, p0);
      } else {
        SEXP ps = Rf_allocMatrix(REALSXP, m, k);
        SET_VECTOR_ELT(el, 4, ps);
        for (int l = 0; l < k; ++l)
          for (int i = 0; i < m; ++i)
            REAL(ps)[i + static_cast<R_xlen_t>(l) * m] = sw[i] * REAL(p0)[i + static_cast<R_xlen_t>(l) * m];
      }
      // Moves to the next group's block of rows in phi, trep and wrep.
      row0 += m;
    }
    UNPROTECT(1);
    return out;
  }, "grouping curves");
}
