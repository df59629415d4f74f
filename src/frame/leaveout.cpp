#include "frame/leaveout.h"

namespace kalvorn {

LeaveOut::LeaveOut(ConstMatrixView full, bool transposed)
    : full_(full),
      kept_(retained(full.rows)),
      reduced_(product(kept_, full.cols)),
      transposed_(transposed ? product(kept_, full.cols) : 0),
      row_(full.cols) {}

void LeaveOut::assign(Index r, Index from) {
  const MatrixView to(reduced_.data(), kept_, full_.cols);
  for (Index c = 0; c < full_.cols; ++c) to(r, c) = full_(from, c);
  if (transposed_.size() == 0) return;
  double* const t = transposed_.data() + product(r, full_.cols);
  for (Index c = 0; c < full_.cols; ++c) t[c] = full_(from, c);
}

void LeaveOut::leave_out(Index i) {
  if (out_ < 0) {
    for (Index r = 0; r < kept_; ++r) assign(r, r < i ? r : r + 1);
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

}  // namespace kalvorn
