// Light views over caller-owned column-major arrays, 64-bit extents, and the
// RAII scratch buffer every routine uses for its working storage.
#ifndef KALVORN_FRAME_MATRIX_H
#define KALVORN_FRAME_MATRIX_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace kalvorn {

using Index = std::ptrdiff_t;

// A size argument as an extent: negative counts are empty.
inline Index extent(int n) { return n > 0 ? static_cast<Index>(n) : 0; }

// Product of extents, refusing results that do not fit: a size that cannot
// be represented is a size whose storage cannot exist either.
inline Index product(Index a, Index b) {
  Index r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::length_error("kalvorn: extent overflow");
  return r;
}
template <class... Rest>
inline Index product(Index a, Index b, Rest... rest) {
  return product(product(a, b), rest...);
}

// Column-major view, 0-based. ld is the distance between columns; for a whole
// caller array it equals the row count, for a sub-block it is the parent's.
template <class T>
struct View {
  T* data = nullptr;
  Index rows = 0;
  Index cols = 0;
  Index ld = 0;

  View() = default;
  View(T* p, Index r, Index c) : data(p), rows(r), cols(c), ld(r) {}
  View(T* p, Index r, Index c, Index lead) : data(p), rows(r), cols(c), ld(lead) {}

  T& operator()(Index i, Index j) const { return data[i + j * ld]; }
  T* col(Index j) const { return data + j * ld; }
  View block(Index i0, Index j0, Index r, Index c) const {
    return View(data + i0 + j0 * ld, r, c, ld);
  }
  bool contiguous() const { return ld == rows || cols <= 1; }
  operator View<const T>() const { return View<const T>(data, rows, cols, ld); }
};

using MatrixView = View<double>;
using ConstMatrixView = View<const double>;

// The reduced array of a leave-one-out refit: every row of `from` except row
// `skip`, in increasing order, into the from.rows - 1 rows of `to`.
inline void copy_rows_without(ConstMatrixView from, Index skip, MatrixView to) {
  for (Index c = 0; c < from.cols; ++c)
    for (Index r = 0; r + 1 < from.rows; ++r) to(r, c) = from(r < skip ? r : r + 1, c);
}

// Heap scratch that owns its storage. malloc (not operator new) so that an
// unmeetable size is reported as bad_alloc under every allocator, including
// the sanitizers' with allocator_may_return_null.
template <class T>
class Buffer {
  static_assert(std::is_trivial<T>::value, "Buffer holds plain numbers");

 public:
  Buffer() = default;
  explicit Buffer(Index n) : size_(n > 0 ? n : 0) {
    if (size_ == 0) return;
    if (static_cast<std::size_t>(size_) > std::numeric_limits<std::size_t>::max() / sizeof(T))
      throw std::bad_alloc();
    data_ = static_cast<T*>(std::malloc(static_cast<std::size_t>(size_) * sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  Buffer(Index n, T value) : Buffer(n) { fill(value); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      size_ = o.size_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  ~Buffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  Index size() const { return size_; }
  T& operator[](Index i) { return data_[i]; }
  const T& operator[](Index i) const { return data_[i]; }
  // Makes room for at least n elements, keeping the storage when it is large
  // enough already; the contents are not preserved across a reallocation.
  void grow(Index n) {
    if (n > size_) *this = Buffer(n);
  }
  void fill(T value) {
    for (Index i = 0; i < size_; ++i) data_[i] = value;
  }
  MatrixView matrix(Index r, Index c) {
    static_assert(std::is_same<T, double>::value, "matrix views are of doubles");
    return MatrixView(data_, r, c);
  }

 private:
  T* data_ = nullptr;
  Index size_ = 0;
};

}  // namespace kalvorn

#endif
