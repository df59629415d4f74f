/*
 * Calls a routine on guarded arrays and reports whatever its argument table does not allow.
 * check_case matches the table with the prototype, then has call_once map, fill, snapshot and call
 * under three placements. check_call judges a call by its marks, compare_calls sets the moved and
 * poisoned results against the reference, and the case's own check comes last, if nothing has
 * failed so far. Results are copied into Outputs before the mappings go away, so they outlive the
 * call. While a routine runs, the thread-local current_context tells the signal handler which
 * guard page belongs to which argument.
 */
#include "harness.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace contract {

// ---------------------------------------------------------------- choices

std::uint64_t Draw::take(int n) {
  // A seeded draw ignores n and consumes one full generator value.
  if (!bytes_) return rng_();
  std::uint64_t v = 0;
  // Bytes go in high end first. Input that runs out shortens the number: with n = 2 and only 0x12
  // left the result is 0x12, not 0x1200, and with nothing left it is 0.
  for (int i = 0; i < n && left_ > 0; ++i, --left_) v = (v << 8) | *data_++;
  return v;
}

// An input byte per choice among up to 256, so that one mutated byte changes
// one choice.
int Draw::between(int lo, int hi) {
  // Widened before the subtraction, since hi - lo can overflow an int; the full int range gives
  // 2^32. hi must not be below lo: hi = lo - 1 would make the span 0 and the modulo below
  // undefined.
  const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
  // For between(0, 99) the span is 100, so one byte is taken; 0xFF gives 255 % 100 = 55.
  const int n = span <= 0x100 ? 1 : span <= 0x10000 ? 2 : 4;
  return static_cast<int>(lo + static_cast<std::int64_t>(take(n) % span));
}

double Draw::uniform(double lo, double hi) {
  // Shifting out 11 of 64 bits leaves 53, which a double holds exactly, so u lies in [0, 1).
  // Fuzzer input moves in steps of 1/65536: bytes 0x80 0x00 give 0.5, and exhausted input gives
  // lo.
  const double u = bytes_ ? static_cast<double>(take(2)) * 0x1p-16
                          : static_cast<double>(take(8) >> 11) * 0x1p-53;
  return lo + (hi - lo) * u;
}

// ---------------------------------------------------------------- cases

namespace {

template <class T>
std::vector<unsigned char> bytes_of(const std::vector<T>& v) {
  std::vector<unsigned char> b(v.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace

Case& Case::real(const std::string& name, const std::vector<double>& v, Dir dir) {
  // Inputs start out wholly readable; a table that forbids some elements replaces the marks
  // through mark() afterwards.
  args.push_back({name, dir, Type::Real, bytes_of(v),
                  std::vector<Mark>(v.size(), dir == Dir::In ? Mark::Read : Mark::Any)});
  return *this;
}

Case& Case::integer(const std::string& name, const std::vector<int>& v, Dir dir) {
  args.push_back({name, dir, Type::Int, bytes_of(v),
                  std::vector<Mark>(v.size(), dir == Dir::In ? Mark::Read : Mark::Any)});
  return *this;
}

Case& Case::letter(const std::string& name, char c) {
  args.push_back({name, Dir::In, Type::Letter, {static_cast<unsigned char>(c)}, {Mark::Read}});
  return *this;
}

Case& Case::real_out(const std::string& name, std::size_t count, Mark mark) {
  // The entry contents stay empty because fill_entry writes a sentinel into Out arguments; the
  // marks alone carry the element count.
  args.push_back({name, Dir::Out, Type::Real, {}, std::vector<Mark>(count, mark)});
  return *this;
}

Case& Case::int_out(const std::string& name, std::size_t count) {
  args.push_back({name, Dir::Out, Type::Int, {}, std::vector<Mark>(count, Mark::Write)});
  return *this;
}

Case& Case::mark(const std::string& name, const std::vector<Mark>& marks) {
  Arg& a = arg(name);
  // count() is the number of marks, so a list of another length would resize the argument and let
  // fill_entry copy beyond the entry bytes. A mismatch is an error in the table, hence an
  // exception and not a reported problem.
  if (marks.size() != a.count()) throw std::logic_error(routine + ": marks of " + name);
  a.marks = marks;
  return *this;
}

// Finds the first match, so names must be unique within a case. The reference lasts until another
// argument is appended, which may reallocate args.
Arg& Case::arg(const std::string& name) {
  for (Arg& a : args)
    if (a.name == name) return a;
  throw std::logic_error(routine + " has no argument " + name);
}

// Casting const away is harmless here because the other overload only searches.
const Arg& Case::arg(const std::string& name) const { return const_cast<Case*>(this)->arg(name); }

// ---------------------------------------------------------------- results

const Outputs::Slot& Outputs::slot(const std::string& name) const {
  for (const Slot& s : slots)
    if (s.name == name) return s;
  throw std::logic_error("no argument " + name);
}

// Points into the slot's own bytes, so it is valid only while this Outputs lives and its slots are
// unchanged. Slots record no element type; the caller must name an argument of doubles.
const double* Outputs::real(const std::string& name) const {
  return reinterpret_cast<const double*>(slot(name).after.data());
}
const int* Outputs::integer(const std::string& name) const {
  return reinterpret_cast<const int*>(slot(name).after.data());
}
std::vector<double> Outputs::reals(const std::string& name) const {
  const Slot& s = slot(name);
  std::vector<double> v(s.after.size() / 8);
  if (!v.empty()) std::memcpy(v.data(), s.after.data(), s.after.size());
  return v;
}
// The entry snapshot is taken after fill_entry, so unread elements come back as the placement's
// fill, not as the table's values, and outputs as sentinels.
std::vector<double> Outputs::entry_reals(const std::string& name) const {
  const Slot& s = slot(name);
  std::vector<double> v(s.entry.size() / 8);
  if (!v.empty()) std::memcpy(v.data(), s.entry.data(), s.entry.size());
  return v;
}
std::vector<int> Outputs::ints(const std::string& name) const {
  const Slot& s = slot(name);
  std::vector<int> v(s.after.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), s.after.data(), s.after.size());
  return v;
}
bool Outputs::kept(const std::string& name, std::size_t e) const {
  const Slot& s = slot(name);
  // Compares bytes, so writing back the value already there counts as kept. For outputs the
  // sentinels make that distinguishable from a real result.
  return std::memcmp(s.entry.data() + e * s.width, s.after.data() + e * s.width, s.width) == 0;
}

// ---------------------------------------------------------------- report

std::string bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  char buf[64];
  // Seventeen significant digits identify a double uniquely, and the hex shows NaN payloads: 1.0
  // prints as 1 [3ff0000000000000].
  std::snprintf(buf, sizeof buf, "%.17g [%016" PRIx64 "]", x, u);
  return buf;
}

void Report::fail(const std::string& what) {
  // Counting goes on after the twelfth message, so text() can give the true total: 15 failures
  // print 12 lines and an ellipsis.
  if (++count_ <= 12) lines_.push_back(what);
}

bool same_value(double a, double b) {
  // Comparing bits makes +0 and -0 different values, unlike ==.
  return std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b));
}

void Report::same(const std::string& what, double got, double want) {
  if (!same_value(got, want)) fail(what + ": " + bits(got) + ", expected " + bits(want));
}

void Report::same(const std::string& what, int got, int want) {
  if (got != want) fail(what + ": " + std::to_string(got) + ", expected " + std::to_string(want));
}

void Report::same(const std::string& what, const std::vector<double>& got,
                  const std::vector<double>& want) {
  // Lengths come first so that the loop stays within both vectors. Only the first differing
  // element is reported, which keeps one bad array from using up the message limit.
  if (got.size() != want.size()) return fail(what + ": lengths differ");
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_value(got[i], want[i]))
      return fail(what + "[" + std::to_string(i) + "]: " + bits(got[i]) + ", expected " +
                  bits(want[i]));
}

void Report::same(const std::string& what, const std::vector<int>& got,
                  const std::vector<int>& want) {
  if (got.size() != want.size()) return fail(what + ": lengths differ");
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return fail(what + "[" + std::to_string(i) + "]: " + std::to_string(got[i]) + ", expected " +
                  std::to_string(want[i]));
}

// An empty list of allowed values fails for any result.
void Report::within(const std::string& what, int got, const std::vector<int>& allowed) {
  for (int a : allowed)
    if (got == a) return;
  fail(what + " = " + std::to_string(got) + " is not an allowed value");
}

std::string Report::text() const {
  std::ostringstream s;
  s << context_ << ": " << count_ << " problem(s)";
  for (const std::string& l : lines_) s << "\n  " << l;
  if (count_ > lines_.size()) s << "\n  ...";
  return s.str();
}

// ---------------------------------------------------------------- guard allocator

namespace {

constexpr unsigned char kCanary = 0xA5;

std::size_t page_size() {
  // The Guarded constructor has already initialised this static by the time on_fault compares
  // guard addresses, so the handler does not run sysconf itself.
  static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

// One array between guard bytes: on one side an inaccessible page directly
// against the array's last byte, or `lead` canary bytes before its first, on
// the other side at least a page of canary bytes.
class Guarded {
 public:
  // The lead counts only when the array starts at the guard; it must be smaller than the extra
  // page of canary, which it eats into.
  Guarded(std::size_t bytes, bool end_at_guard, std::size_t lead = 0) : bytes_(bytes) {
    const std::size_t page = page_size();
    // Whole pages for the array plus one more for canary. With 4096-byte pages, 24 bytes give open
    // = 8192 and total_ = 12288, and an array ending at the guard starts at offset 8168. Zero
    // bytes still give one open page, so an empty argument has a valid address.
    const std::size_t open = (bytes + page - 1) / page * page + page;
    total_ = open + page;
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<unsigned char*>(m);
    if (end_at_guard) {
      guard_ = base_ + open;
      open_ = base_;
      data_ = guard_ - bytes;
    } else {
      guard_ = base_;
      open_ = base_ + page;
      data_ = open_ + lead;
    }
    if (mprotect(guard_, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    // Fills the array as well as its surroundings, so the entry contents must be written after
    // construction. The guard page is left out, as touching it would now fault.
    std::memset(open_, kCanary, open);
  }
  ~Guarded() { munmap(base_, total_); }
  // A copy would unmap the same pages a second time.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  unsigned char* data() const { return data_; }
  const unsigned char* guard() const { return guard_; }
  // Whether every canary byte beside the array is intact.
  bool intact() const {
    // Both sides are scanned whatever the placement. With the array at the end guard the second
    // loop is empty; otherwise the first covers just the lead of 0 or 8 bytes.
    const std::size_t open = total_ - page_size();
    const unsigned char* lo = open_;
    const unsigned char* hi = open_ + open;
    for (const unsigned char* p = lo; p < data_; ++p)
      if (*p != kCanary) return false;
    for (const unsigned char* p = data_ + bytes_; p < hi; ++p)
      if (*p != kCanary) return false;
    return true;
  }

 private:
  std::size_t bytes_, total_ = 0;
  unsigned char* base_ = nullptr;
  unsigned char* open_ = nullptr;
  unsigned char* guard_ = nullptr;
  unsigned char* data_ = nullptr;
};

// What the fault handler needs to name the argument behind a faulting
// address: plain data, read from the faulting thread.
struct FaultContext {
  // Arguments beyond this many are still guarded and checked, but a fault on them is not named.
  static constexpr int kMax = 40;
  const char* what = nullptr;
  int count = 0;
  const unsigned char* guard[kMax];
  const char* name[kMax];
  bool after[kMax];
};
// One per thread, since concurrent calls each have their own arrays; null outside a call, which
// makes the handler skip its message.
thread_local FaultContext* current_context = nullptr;

struct sigaction previous_segv, previous_bus;

void write_str(const char* s) {
  // write() may be called from a signal handler, where stdio may not. The odd cast discards a
  // result the compiler may insist on using.
  if (s) (void)!write(2, s, std::strlen(s));
}

void on_fault(int sig, siginfo_t* info, void* uctx) {
  const FaultContext* ctx = current_context;
  if (ctx) {
    const unsigned char* addr = static_cast<const unsigned char*>(info->si_addr);
    write_str("\ncontract: ");
    write_str(ctx->what);
    bool named = false;
    for (int i = 0; i < ctx->count; ++i) {
      // An access that jumps beyond the one guard page matches no argument here and gets the
      // general message below.
      if (addr >= ctx->guard[i] && addr < ctx->guard[i] + page_size()) {
        write_str(ctx->after[i] ? "\n  accessed memory just past the end of argument "
                                : "\n  accessed memory just before the start of argument ");
        write_str(ctx->name[i]);
        named = true;
      }
    }
    if (!named) write_str("\n  faulted outside every guard page");
    write_str("\n");
  }
  const struct sigaction& prev = sig == SIGBUS ? previous_bus : previous_segv;
  // This flag decides which of the two handler members is the valid one.
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) return prev.sa_sigaction(sig, info, uctx);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    return prev.sa_handler(sig);
  }
  // An ignored signal is treated like the default one: simply returning would run the faulting
  // access again without end. SA_NODEFER leaves the signal unblocked, so raise ends the process
  // right here.
  signal(sig, SIG_DFL);
  raise(sig);
}

// NaN payloads and other fills. Each is a quiet NaN no arithmetic produces
// from ordinary operands, so an output element holding it was not written.
double nan_with(std::uint64_t payload) {
  // The constant sets the exponent and the quiet bit, the mask keeps the payload clear of them:
  // payload 0x5E5E0001 becomes 7ff800005e5e0001.
  const std::uint64_t u = 0x7FF8000000000000ULL | (payload & 0x0007FFFFFFFFFFFFULL);
  double x;
  std::memcpy(&x, &u, 8);
  return x;
}

struct Placement {
  bool end_at_guard;
  int sentinel;        // which output sentinel
  bool finite_poison;  // unread inputs: finite values instead of NaN payloads
};

// Reference and poisoned share one layout, so a difference between them comes from the fills.
// placement_name tells these objects apart by address, so pass them by reference, never as copies.
const Placement kReference{true, 1, false}, kMoved{false, 2, false}, kPoisoned{true, 3, true};

void fill_entry(const Arg& a, std::size_t argno, const Placement& p, unsigned char* out) {
  const std::size_t n = a.count(), w = a.width();
  if (a.dir == Dir::Out) {
    for (std::size_t e = 0; e < n; ++e) {
      if (a.type == Type::Real) {
        const double s = nan_with(0x5E5E0000ULL + static_cast<std::uint64_t>(p.sentinel));
        std::memcpy(out + e * w, &s, 8);
      } else {
        // Integers have no NaN, so an unlikely value stands in: -1234567801 in the reference call,
        // -1234567802 and -1234567803 in the others.
        const int s = -1234567800 - p.sentinel;
        std::memcpy(out + e * w, &s, 4);
      }
    }
    return;
  }
  if (n) std::memcpy(out, a.entry.data(), n * w);
  // Only doubles are poisoned; an int marked Unread keeps its table value in all three calls.
  if (a.type != Type::Real) return;
  for (std::size_t e = 0; e < n; ++e) {
    if (a.marks[e] != Mark::Unread) continue;
    // The fill tells argument and element apart. For argno 2, element 5, the finite value is
    // 700000 + 267 = 700267, and the NaN payload is 0xBAD20005.
    const double x = p.finite_poison ? 7.0e5 + static_cast<double>((argno * 131 + e) % 1021)
                                     : nan_with(0xBAD00000ULL + (argno << 16) + (e & 0xFFFF));
    std::memcpy(out + e * w, &x, 8);
  }
}

struct Call {
  Outputs outputs;
  std::vector<bool> canaries_intact;
};

Call call_once(const Case& c, const Placement& p) {
  // Owns the mappings until return, even if a later one fails; everything the caller needs is
  // copied into result first.
  std::vector<std::unique_ptr<Guarded>> mem;
  std::vector<void*> ptrs;
  Call result;
  FaultContext ctx;
  // Must outlive the call, because ctx.what points into this string.
  const std::string what = c.routine + " (" + c.sizes + ")";
  ctx.what = what.c_str();
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    const std::size_t bytes = a.count() * a.width();
    // The reference places an array of doubles at 8 modulo 16 bytes when its
    // count is odd; the moved call takes the other residue, so that every
    // array of two or more doubles changes its alignment too.
    const std::size_t lead = a.type == Type::Real && a.count() % 2 == 0 ? 8 : 0;
    mem.push_back(std::make_unique<Guarded>(bytes, p.end_at_guard, p.end_at_guard ? 0 : lead));
    fill_entry(a, i, p, mem.back()->data());
    Outputs::Slot s;
    s.name = a.name;
    s.width = a.width();
    // Taken after the fill and before the call, as the baseline for kept().
    s.entry.assign(mem.back()->data(), mem.back()->data() + bytes);
    result.outputs.slots.push_back(std::move(s));
    ptrs.push_back(mem.back()->data());
    if (ctx.count < FaultContext::kMax) {
      ctx.guard[ctx.count] = mem.back()->guard();
      ctx.name[ctx.count] = a.name.c_str();
      ctx.after[ctx.count] = p.end_at_guard;
      ++ctx.count;
    }
  }
  // Restored and not cleared afterwards, so that a call made inside another would leave the outer
  // context in place.
  FaultContext* saved = current_context;
  current_context = &ctx;
  c.call(ptrs.data());
  current_context = saved;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    Outputs::Slot& s = result.outputs.slots[i];
    s.after.assign(mem[i]->data(), mem[i]->data() + s.entry.size());
    result.canaries_intact.push_back(mem[i]->intact());
  }
  return result;
}

void check_table(const Case& c) {
  // Checked before the loop, which indexes args and the prototype's lists together.
  if (c.args.size() != c.arity)
    throw std::logic_error(c.routine + ": the table has " + std::to_string(c.args.size()) +
                           " arguments, the prototype " + std::to_string(c.arity));
  for (std::size_t i = 0; i < c.arity; ++i) {
    const Arg& a = c.args[i];
    // Out and InOut both require a pointer to non-const, so the prototype cannot tell them apart;
    // that choice rests on the table.
    if (a.type != c.param_types[i] || (a.dir == Dir::In) != c.param_const[i])
      throw std::logic_error(c.routine + ": argument " + std::to_string(i + 1) + " (" + a.name +
                             ") does not match the prototype");
  }
}

const char* placement_name(const Placement& p) {
  return &p == &kReference ? "reference" : &p == &kMoved ? "moved" : "poisoned";
}

// The checks that concern one call alone.
void check_call(const Case& c, const Call& call, const Placement& p, Report& r) {
  const std::string where = std::string(" (") + placement_name(p) + " call)";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    const Outputs::Slot& s = call.outputs.slots[i];
    if (!call.canaries_intact[i]) r.fail("wrote outside argument " + a.name + where);
    for (std::size_t e = 0; e < a.count(); ++e) {
      const bool kept = call.outputs.kept(a.name, e);
      const std::string elem = a.name + "[" + std::to_string(e) + "]";
      if (a.dir == Dir::In && !kept) {
        r.fail("changed input " + elem + where);
        // One changed element condemns the input; listing the rest would crowd out other problems.
        break;
      }
      // InOut elements have no write or keep duty, so they are judged only by comparing calls.
      if (a.dir != Dir::Out) continue;
      if (a.marks[e] == Mark::Write && kept) r.fail("did not write output " + elem + where);
      if (a.marks[e] == Mark::Keep && !kept) {
        double x = 0;
        if (a.type == Type::Real) std::memcpy(&x, s.after.data() + e * 8, 8);
        r.fail("wrote " + elem + ", which it must leave as it was" + where + ": " + bits(x));
      }
    }
  }
}

// Where two calls' results differ: an element that differs by more than NaN
// sign and payload, or that one call left alone and the other wrote.
std::string difference(const Case& c, const Outputs& x, const Outputs& y,
                       const std::vector<std::string>& skip = {}) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    if (a.dir == Dir::In) continue;
    if (std::find(skip.begin(), skip.end(), a.name) != skip.end()) continue;
    const Outputs::Slot& sx = x.slots[i];
    const Outputs::Slot& sy = y.slots[i];
    const std::size_t w = a.width();
    for (std::size_t e = 0; e < a.count(); ++e) {
      const bool kx = x.kept(a.name, e), ky = y.kept(a.name, e);
      // Outputs left alone hold a different sentinel in each call, so their bytes must not be
      // compared.
      if (kx && ky) continue;
      std::string detail;
      if (a.type == Type::Real) {
        double u, v;
        std::memcpy(&u, sx.after.data() + e * 8, 8);
        std::memcpy(&v, sy.after.data() + e * 8, 8);
        // Without kx == ky, an untouched NaN sentinel would equal a NaN the other call computed,
        // and a missing write would pass.
        if (kx == ky && same_value(u, v)) continue;
        detail = ": " + bits(u) + " vs " + bits(v);
      } else {
        if (kx == ky && std::memcmp(sx.after.data() + e * w, sy.after.data() + e * w, w) == 0)
          continue;
        if (a.type == Type::Int) {
          int u, v;
          std::memcpy(&u, sx.after.data() + e * 4, 4);
          std::memcpy(&v, sy.after.data() + e * 4, 4);
          detail = ": " + std::to_string(u) + " vs " + std::to_string(v);
        }
      }
      return a.name + "[" + std::to_string(e) + "]" + detail;
    }
  }
  return {};
}

void compare_calls(const Case& c, const Call& x, const Call& y, const std::string& why, Report& r,
                   const std::vector<std::string>& skip = {}) {
  const std::string d = difference(c, x.outputs, y.outputs, skip);
  if (!d.empty()) r.fail(why + ": " + d);
}

}  // namespace

Outputs check_case(const Case& c, Report& r) {
  check_table(c);
  const Call ref = call_once(c, kReference);
  const Call moved = call_once(c, kMoved);
  const Call poisoned = call_once(c, kPoisoned);
  check_call(c, ref, kReference, r);
  check_call(c, moved, kMoved, r);
  check_call(c, poisoned, kPoisoned, r);
  compare_calls(c, ref, moved, "results change when the arrays are moved and realigned", r,
                c.placement_dependent);
  // No outputs are skipped here: both calls use the same layout, so even placement-dependent
  // results must agree.
  compare_calls(c, ref, poisoned, "results depend on input elements the routine must not read", r);
  // The case's check may assume results that already meet the marks and agree across calls.
  if (c.check && r.ok()) c.check(ref.outputs, r);
  return ref.outputs;
}

std::string first_difference(const Case& c, const Outputs& x, const Outputs& y) {
  // Ignores placement_dependent, so it suits calls made with the same placement, such as two from
  // run_plain.
  return difference(c, x, y);
}

Outputs run_plain(const Case& c) {
  check_table(c);
  // The canary findings are dropped here, though touching a guard page still faults.
  return call_once(c, kReference).outputs;
}

void install_fault_reporter() {
  static std::once_flag once;
  // Installing twice would save on_fault as its own previous handler, and a fault would then
  // recurse endlessly.
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    // SA_SIGINFO supplies the faulting address; SA_NODEFER lets the raise in on_fault take effect
    // at once.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
    sigaction(SIGBUS, &sa, &previous_bus);
  });
}

}  // namespace contract
