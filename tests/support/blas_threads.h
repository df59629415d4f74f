// Whether the BLAS and LAPACK this process loaded may be called from several
// threads at once, as far as they say so. The library's calls are independent
// whenever they share no outputs, but a BLAS built single-threaded without
// locking keeps shared buffers of its own: OpenBLAS's serial build (Debian's
// libopenblas0-serial, 0.3.21) gives wrong dgemm_, dgetrs_ and dsysv_ results
// under concurrent calls even on private data. The concurrency tests skip
// there instead of reporting the BLAS's fault as the library's.
//
// OpenBLAS answers openblas_get_parallel() (0 for a single-threaded build)
// and openblas_get_config(); they are looked up at run time, so the tests
// still link and run against a BLAS that has neither (the reference BLAS and
// LAPACK, which keep no shared state, are safe).
#ifndef KALVORN_TESTS_SUPPORT_BLAS_THREADS_H
#define KALVORN_TESTS_SUPPORT_BLAS_THREADS_H

#include <dlfcn.h>

#include <string>

namespace blas_threads {

// Why concurrent calls into the loaded BLAS cannot be trusted, or an empty
// string when nothing says so.
inline std::string unsafe_reason() {
  using Parallel = int (*)();
  using Config = const char* (*)();
  const auto parallel = reinterpret_cast<Parallel>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  if (parallel == nullptr || parallel() != 0) return {};
  const auto config = reinterpret_cast<Config>(dlsym(RTLD_DEFAULT, "openblas_get_config"));
  const std::string build = config != nullptr ? config() : "OpenBLAS";
  return "the BLAS is a single-threaded OpenBLAS build (" + build +
         "), which is not safe to call from several threads at once; select a "
         "thread-safe BLAS (reference, or OpenBLAS built with threads) to run this test";
}

}  // namespace blas_threads

#endif
