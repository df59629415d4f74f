#!/usr/bin/env bash
# Runs every test: the C++ suite three times (an optimized build against
# OpenBLAS; a build under AddressSanitizer and UndefinedBehaviorSanitizer and
# one under ThreadSanitizer, both against the reference BLAS and LAPACK),
# then the R package: its testthat suite, R CMD check (no error and no
# warning allowed), an install without configure, the check of a package
# that links to it, and a run of its demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
# libblas.so.3 and liblapack.so.3 are Debian alternatives that OpenBLAS takes
# over once installed; the sanitizer passes load the reference
# implementations explicitly.
ref="/usr/lib/$(gcc -print-multiarch)"
reference_blas="$ref/blas:$ref/lapack${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "== optimized build (OpenBLAS)"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBLA_VENDOR=OpenBLAS >/dev/null
cmake --build "$root/build/release" -j "$jobs"
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"
# ctest shows the output of failures only; a test that skips says why here.
grep -A1 ': Skipped$' "$root/build/release/Testing/Temporary/LastTest.log" || true

echo "== sanitizer build (reference BLAS and LAPACK)"
cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DKALVORN_SANITIZE=ON \
  -DBLA_VENDOR=Generic >/dev/null
cmake --build "$root/build/sanitize" -j "$jobs"
LD_LIBRARY_PATH="$reference_blas" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"

# The whole suite under ThreadSanitizer, where the concurrency tests always
# run: the reference BLAS and LAPACK may be called from several threads at
# once, so none of them may skip here (the OpenBLAS pass above skips them on
# a single-threaded OpenBLAS).
echo "== thread sanitizer build (reference BLAS and LAPACK)"
cmake -S "$root" -B "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVORN_TSAN=ON \
  -DBLA_VENDOR=Generic -DKALVORN_BUILD_DEMO=OFF >/dev/null
cmake --build "$root/build/tsan" -j "$jobs"
LD_LIBRARY_PATH="$reference_blas" \
  ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" | tee "$root/build/tsan/ctest.log"
if grep -q '(Skipped)' "$root/build/tsan/ctest.log"; then
  echo "tests skipped under ThreadSanitizer with the reference BLAS:"
  grep '(Skipped)' "$root/build/tsan/ctest.log"
  exit 1
fi

echo "== R package: testthat suite and R CMD check"
use_utf8_locale
. "$root/tools/rpackage.sh"
# codetools lets R CMD check examine the R code for possible problems.
ensure_packages "${R_BUILD_PACKAGES[@]}" r-cran-testthat r-cran-codetools
build_r_package "$root"
(cd "$root/tests" && R_LIBS="$R_PKG_LIBRARY" NOT_CRAN=true Rscript testthat.R)
check_r_package "$root"
echo "== R package: installing without configure"
install_without_configure "$R_PKG_TARBALL"
echo "== R package: a package linking to it (tests/downstream)"
check_downstream_package "$root"
echo "== R demo (figures into build/R/figures)"
R_LIBS="$R_PKG_LIBRARY" Rscript "$root/inst/scripts/demo.R" "$root/build/R/figures"
