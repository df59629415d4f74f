// The contract harness: every exported routine is called through its
// prototype in kalvorn.h on arrays that each lie exactly between guard
// bytes, and what the call did to its arguments is compared with what the
// routine's argument table allows.
//
// A case lists a routine's arguments in their positional order, each with
// its direction, its entry contents and, per element, a mark: for inputs
// whether the routine may read the element, for outputs whether it must
// write it, must leave it alone, or may do either. The checker calls the
// routine three times and compares:
//
//   reference  every array ends where an inaccessible page begins (one
//              element past the end traps) and the bytes before it carry a
//              canary; outputs hold a NaN sentinel, unread input elements
//              a distinct NaN payload each;
//   moved      every array starts where an inaccessible page ends (one
//              element before the start traps) or, where that would keep its
//              alignment modulo 16 bytes, 8 canary bytes after it; a canary
//              follows it; outputs hold another sentinel;
//   poisoned   as the reference, but unread input elements hold ordinary
//              finite values instead of NaNs, and outputs a third sentinel.
//
// Each call must leave the canaries and every input byte as they were,
// write every element marked as written and none marked as kept; the three
// calls must agree bit for bit on every output element (an element that
// holds its own sentinel in two calls counts as equal: both were left alone;
// a NaN equals any NaN, see same_value). Then the case's own check, usually
// a cross-check through another exported routine, looks at the reference
// call's results.
#ifndef KALVORN_TESTS_CONTRACT_HARNESS_H
#define KALVORN_TESTS_CONTRACT_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace contract {

// The source of every choice a case makes: a seeded generator for the fixed
// runs, or the bytes of a fuzzer's input (all zero once they run out, which
// leads to the smallest choices), so that a mutated input means a nearby case.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  Draw(const std::uint8_t* data, std::size_t size) : data_(data), left_(size), bytes_(true) {}

  int between(int lo, int hi);  // inclusive
  bool chance(int percent) { return between(0, 99) < percent; }
  double uniform(double lo, double hi);

 private:
  // The next n bytes of the input, or 64 bits of the generator.
  std::uint64_t take(int n);

  std::mt19937_64 rng_;
  const std::uint8_t* data_ = nullptr;
  std::size_t left_ = 0;
  bool bytes_ = false;
};

enum class Dir { In, Out, InOut };
enum class Type { Real, Int, Letter };
// Input marks: Read, Unread. Output marks: Write, Keep, Any (InOut arguments
// carry Any: their entry value is an input and they are compared as outputs).
enum class Mark : std::uint8_t { Read, Unread, Write, Keep, Any };

struct Arg {
  std::string name;
  Dir dir;
  Type type;
  std::vector<unsigned char> entry;  // contents on entry (In and InOut)
  std::vector<Mark> marks;           // one per element
  std::size_t width() const { return type == Type::Real ? 8 : type == Type::Int ? 4 : 1; }
  std::size_t count() const { return marks.size(); }
};

class Outputs;
class Report;

// One call of one routine: its arguments in positional order, how to make
// the call, and the check of its results beyond the marks.
struct Case {
  std::string routine;
  std::string sizes;  // the drawn sizes, for messages
  std::size_t arity = 0;
  std::function<void(void* const*)> call;
  std::vector<Arg> args;
  std::vector<Type> param_types;
  std::vector<bool> param_const;
  std::function<void(const Outputs&, Report&)> check;
  // Outputs left out of the comparison of the moved call with the reference
  // (each case says why); every other check still applies to them.
  std::vector<std::string> placement_dependent;

  // Arguments, appended in positional order.
  Case& real(const std::string& name, const std::vector<double>& v, Dir dir = Dir::In);
  Case& integer(const std::string& name, const std::vector<int>& v, Dir dir = Dir::In);
  Case& letter(const std::string& name, char c);
  Case& real_out(const std::string& name, std::size_t count, Mark mark = Mark::Write);
  Case& int_out(const std::string& name, std::size_t count);
  // Marks of the last argument appended (or of a named one).
  Case& mark(const std::string& name, const std::vector<Mark>& marks);
  Arg& arg(const std::string& name);
  const Arg& arg(const std::string& name) const;
};

// Binds an exported routine to a case: the call casts each pointer to the
// routine's own parameter type, and the parameter list is kept so that the
// table can be checked against the prototype (count, element type, and
// const exactly for the inputs).
template <class T>
constexpr Type type_of() {
  using E = std::remove_cv_t<std::remove_pointer_t<T>>;
  static_assert(std::is_same_v<E, double> || std::is_same_v<E, int> || std::is_same_v<E, char>,
                "an exported routine takes doubles, ints and one letter");
  return std::is_same_v<E, double> ? Type::Real : std::is_same_v<E, int> ? Type::Int : Type::Letter;
}

template <class... P, std::size_t... I>
void invoke(void (*f)(P...) noexcept, void* const* a, std::index_sequence<I...>) {
  f(static_cast<P>(a[I])...);
}

template <class... P>
Case bind(const char* name, void (*f)(P...) noexcept) {
  Case c;
  c.routine = name;
  c.arity = sizeof...(P);
  c.call = [f](void* const* a) { invoke(f, a, std::index_sequence_for<P...>{}); };
  c.param_types = {type_of<P>()...};
  c.param_const = {std::is_const_v<std::remove_pointer_t<P>>...};
  return c;
}

// What one call left in its arguments (inputs included), and what they held
// on entry, by name.
class Outputs {
 public:
  struct Slot {
    std::string name;
    std::vector<unsigned char> entry, after;
    std::size_t width = 1;
  };
  std::vector<Slot> slots;

  const double* real(const std::string& name) const;
  const int* integer(const std::string& name) const;
  std::vector<double> reals(const std::string& name) const;
  std::vector<int> ints(const std::string& name) const;
  std::vector<double> entry_reals(const std::string& name) const;
  // Whether element e of the argument still holds its entry value.
  bool kept(const std::string& name, std::size_t e) const;

 private:
  const Slot& slot(const std::string& name) const;
};

// Problems found in one case; the first few are kept in full.
class Report {
 public:
  explicit Report(std::string context) : context_(std::move(context)) {}
  void fail(const std::string& what);
  // Equality of results as same_value has it.
  void same(const std::string& what, double got, double want);
  void same(const std::string& what, int got, int want);
  void same(const std::string& what, const std::vector<double>& got,
            const std::vector<double>& want);
  void same(const std::string& what, const std::vector<int>& got, const std::vector<int>& want);
  void within(const std::string& what, int got, const std::vector<int>& allowed);
  bool ok() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  std::string text() const;

 private:
  std::string context_;
  std::vector<std::string> lines_;
  std::size_t count_ = 0;
};

// The three guarded calls and the comparisons described above, then the
// case's own check. Returns the reference call's results.
Outputs check_case(const Case& c, Report& report);

// One call on guarded arrays without any of the comparisons: the results of
// the reference placement (used by the threaded comparison).
Outputs run_plain(const Case& c);

// Whether two doubles are the same value: the same bits, or both NaN. A
// NaN's sign and payload are not part of any result: which NaN operand the
// hardware passes on follows the operand order inside the BLAS kernels, and
// that changes with the alignment of the library's own scratch memory.
bool same_value(double a, double b);

// The first argument (or element) in which two calls' results differ by
// more than NaN sign and payload; empty if none.
std::string first_difference(const Case& c, const Outputs& x, const Outputs& y);

// The exact bits of a double, for messages.
std::string bits(double x);

// Installs, once, a handler that names the argument whose guard page a
// faulting access touched, then hands the signal on to the previous handler
// (the sanitizer's or libFuzzer's, or the default one that ends the process).
void install_fault_reporter();

}  // namespace contract

#endif
