// The BLAS thread count of the package's calls into the library.
//
// The library starts no threads, but an optimized BLAS does: OpenBLAS runs
// one thread per core by default, and how it splits a product between its
// threads changes the last bits of the result, which then decide, through the
// Newton fits and the searches, more than last bits. R/blas.R therefore runs
// every call into the library with a fixed thread count (one, unless the
// user asks for more) and restores the caller's count afterwards, whatever
// the machine's core count and OPENBLAS_NUM_THREADS.
//
// The controls are the BLAS's own functions, looked up at run time in the
// process's global scope, where R's BLAS and LAPACK were loaded, so that the
// package links against any BLAS and does nothing where none is found (the
// reference BLAS is single-threaded and needs none). FlexiBLAS comes first:
// it is the interface R calls and forwards the count to its backend, whose
// own controls stay out of sight behind it. On Debian, libblas.so.3 of
// OpenBLAS is a thin forwarder to libopenblas.so.0, which holds the controls
// and the threads of both the BLAS and the LAPACK.
#include "blas.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

enum class Vendor { kNone, kFlexiBLAS, kOpenBLAS, kMKL, kBLIS };

struct Known {
  Vendor vendor;
  const char* name;
  const char* get;
  const char* set;
};

// The get/set pairs, in the order they are tried. BLIS counts in its dim_t, a
// 64-bit integer in its default configuration; the others in int.
constexpr Known kKnown[] = {
    {Vendor::kFlexiBLAS, "FlexiBLAS", "flexiblas_get_num_threads", "flexiblas_set_num_threads"},
    {Vendor::kOpenBLAS, "OpenBLAS", "openblas_get_num_threads", "openblas_set_num_threads"},
    {Vendor::kMKL, "MKL", "MKL_Get_Max_Threads", "MKL_Set_Num_Threads"},
    {Vendor::kBLIS, "BLIS", "bli_thread_get_num_threads", "bli_thread_set_num_threads"},
};

struct Controls {
  bool looked_up = false;
  const Known* known = nullptr;  // null: no thread control found
  void* get = nullptr;
  void* set = nullptr;
};
Controls controls;

void* find_symbol(const char* name) {
#ifdef _WIN32
  // R for Windows calls its BLAS through Rblas.dll, which an optimized BLAS
  // replaces under the same name.
  HMODULE blas = GetModuleHandleA("Rblas.dll");
  return blas != nullptr ? reinterpret_cast<void*>(GetProcAddress(blas, name)) : nullptr;
#else
  return dlsym(RTLD_DEFAULT, name);
#endif
}

// The file that holds `symbol`, or "" when that cannot be told.
std::string file_of(void* symbol) {
  if (symbol == nullptr) return {};
#ifdef _WIN32
  HMODULE module = nullptr;
  char path[MAX_PATH];
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(symbol), &module) ||
      GetModuleFileNameA(module, path, MAX_PATH) == 0)
    return {};
  return path;
#else
  Dl_info info;
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  // The file itself rather than the alternatives' symbolic links to it.
  char* real = realpath(info.dli_fname, nullptr);
  std::string file = real != nullptr ? real : info.dli_fname;
  std::free(real);
  return file;
#endif
}

const Controls& lookup() {
  if (controls.looked_up) return controls;
  controls.looked_up = true;
  for (const Known& known : kKnown) {
    void* get = find_symbol(known.get);
    void* set = find_symbol(known.set);
    if (get == nullptr || set == nullptr) continue;
    controls.known = &known;
    controls.get = get;
    controls.set = set;
    break;
  }
  return controls;
}

int get_threads(const Controls& c) {
  if (c.known->vendor == Vendor::kBLIS)
    return static_cast<int>(reinterpret_cast<std::int64_t (*)()>(c.get)());
  return reinterpret_cast<int (*)()>(c.get)();
}

void set_threads(const Controls& c, int threads) {
  if (c.known->vendor == Vendor::kBLIS)
    reinterpret_cast<void (*)(std::int64_t)>(c.set)(threads);
  else
    reinterpret_cast<void (*)(int)>(c.set)(threads);
}

// The BLAS's description of its build, or "".
std::string config() {
  using Text = const char* (*)();
  if (auto openblas = reinterpret_cast<Text>(find_symbol("openblas_get_config"))) return openblas();
  if (auto blis = reinterpret_cast<Text>(find_symbol("bli_info_get_version_str")))
    return std::string("BLIS ") + blis();
  using Version = void (*)(char*, int);
  if (auto mkl = reinterpret_cast<Version>(find_symbol("MKL_Get_Version_String"))) {
    char text[256] = {};
    mkl(text, static_cast<int>(sizeof text));
    return text;
  }
  return {};
}

SEXP string_or_na(const std::string& text) {
  return text.empty() ? Rf_ScalarString(NA_STRING) : Rf_mkString(text.c_str());
}

}  // namespace

extern "C" SEXP kalvorn_blas_threads(SEXP threads) {
  const Controls& c = lookup();
  if (c.known == nullptr) return Rf_ScalarInteger(NA_INTEGER);
  const int previous = get_threads(c);
  const int wanted = Rf_asInteger(threads);
  // Setting the count it already has would still cost OpenBLAS a lock.
  if (wanted != NA_INTEGER && wanted != previous) set_threads(c, wanted);
  return Rf_ScalarInteger(previous);
}

extern "C" SEXP kalvorn_blas_info() {
  const Controls& c = lookup();
  const char* names[] = {"vendor", "library", "threads", "config", "parallel", ""};
  SEXP info = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(info, 0, string_or_na(c.known != nullptr ? c.known->name : ""));
  // The file of the controls, or else of dgemm_, the BLAS the library calls.
  SET_VECTOR_ELT(info, 1, string_or_na(file_of(c.known != nullptr ? c.set : find_symbol("dgemm_"))));
  SET_VECTOR_ELT(info, 2, Rf_ScalarInteger(c.known != nullptr ? get_threads(c) : NA_INTEGER));
  SET_VECTOR_ELT(info, 3, string_or_na(config()));
  // OpenBLAS's threading model: 0 single-threaded, 1 its own threads, 2 OpenMP.
  using Parallel = int (*)();
  const auto parallel = reinterpret_cast<Parallel>(find_symbol("openblas_get_parallel"));
  SET_VECTOR_ELT(info, 4, Rf_ScalarInteger(parallel != nullptr ? parallel() : NA_INTEGER));
  UNPROTECT(1);
  return info;
}
