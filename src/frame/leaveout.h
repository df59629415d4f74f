// The reduced arrays of leave-one-out refits, shared by every family: every
// row of an array except the one left out, in increasing order, and that row
// on its own. Refits leave out one row after another, and moving the left-out
// row from p to i changes only the reduced rows between the two, so only
// those are copied; the contents are always exactly those of a fresh copy.
#ifndef KALVORN_FRAME_LEAVEOUT_H
#define KALVORN_FRAME_LEAVEOUT_H

#include "frame/matrix.h"

namespace kalvorn {

class LeaveOut {
 public:
  // The rows a refit keeps out of n: none without rows.
  static Index retained(Index n) { return n > 0 ? n - 1 : 0; }

  // full is n x cols (a block of a larger array is fine) and must outlive the
  // object. An array of slices n x c x s is the n x (c s) matrix it is in
  // storage; its reduced array is then the (n-1) x c x s array of the
  // reduced slices, and its row the c x s matrix of the row's slices.
  // With transposed, the transpose of the reduced array is kept as well.
  explicit LeaveOut(ConstMatrixView full, bool transposed = false)
      : full_(full),
        kept_(retained(full.rows)),
        reduced_(product(kept_, full.cols)),
        transposed_(transposed ? product(kept_, full.cols) : 0),
        row_(full.cols) {}

  // Leaves out row i (0 <= i < n).
  void leave_out(Index i) {
    if (out_ < 0) {
      // The first copy column by column, in storage order.
      const MatrixView to(reduced_.data(), kept_, full_.cols);
      for (Index c = 0; c < full_.cols; ++c)
        for (Index r = 0; r < kept_; ++r) to(r, c) = full_(r < i ? r : r + 1, c);
      if (transposed_.size() != 0)
        for (Index r = 0; r < kept_; ++r)
          for (Index c = 0; c < full_.cols; ++c)
            transposed_[c + product(r, full_.cols)] = to(r, c);
    } else if (i > out_) {
      // Rows out_ .. i-1 held full rows out_+1 .. i and now hold out_ .. i-1.
      for (Index r = out_; r < i; ++r) assign(r, r);
    } else {
      // Rows i .. out_-1 held full rows i .. out_-1 and now hold i+1 .. out_.
      for (Index r = i; r < out_; ++r) assign(r, r + 1);
    }
    out_ = i;
    for (Index c = 0; c < full_.cols; ++c) row_[c] = full_(i, c);
  }

  // (n-1) x cols, leading dimension n-1.
  ConstMatrixView reduced() const {
    return ConstMatrixView(reduced_.data(), kept_, full_.cols);
  }
  // cols x (n-1), leading dimension cols; only when constructed transposed.
  ConstMatrixView reduced_transposed() const {
    return ConstMatrixView(transposed_.data(), full_.cols, kept_);
  }
  // Row i of full, contiguous.
  const double* row() const { return row_.data(); }

 private:
  // Reduced row r := full row from.
  void assign(Index r, Index from) {
    const MatrixView to(reduced_.data(), kept_, full_.cols);
    for (Index c = 0; c < full_.cols; ++c) to(r, c) = full_(from, c);
    if (transposed_.size() == 0) return;
    double* const t = transposed_.data() + product(r, full_.cols);
    for (Index c = 0; c < full_.cols; ++c) t[c] = full_(from, c);
  }

  ConstMatrixView full_;
  Index kept_;
  Index out_ = -1;  // the row left out now; -1 before the first
  Buffer<double> reduced_;
  Buffer<double> transposed_;
  Buffer<double> row_;
};

}  // namespace kalvorn

#endif
