// Whether the BLAS and LAPACK in this process may be called from several
// threads at once. OpenBLAS reports how it was built: openblas_get_parallel()
// is 0 for a single-threaded build, which (as Debian's libopenblas0-serial)
// keeps shared buffers without locks, so that concurrent calls, even on
// private data, give wrong results. The symbols are looked up at run time, so
// that any other BLAS links and runs as usual.
#ifndef KALVORN_TESTS_CONTRACT_BLAS_THREADS_H
#define KALVORN_TESTS_CONTRACT_BLAS_THREADS_H

#include <dlfcn.h>

#include <string>

namespace contract {

// Empty when concurrent calls can be compared; otherwise why not.
inline std::string thread_unsafe_blas() {
  using Parallel = int (*)();
  using Config = const char* (*)();
  void* parallel = dlsym(RTLD_DEFAULT, "openblas_get_parallel");
  if (parallel == nullptr || reinterpret_cast<Parallel>(parallel)() != 0) return {};
  void* config = dlsym(RTLD_DEFAULT, "openblas_get_config");
  const char* built = config != nullptr ? reinterpret_cast<Config>(config)() : nullptr;
  return std::string("the BLAS is a single-threaded OpenBLAS build") +
         (built != nullptr ? std::string(" (") + built + ")" : std::string()) +
         ", which is not safe to call from several threads at once";
}

}  // namespace contract

#endif
