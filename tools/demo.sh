#!/usr/bin/env bash
# Builds the library and runs the demo: noisy curves smoothed with the
# smoothing parameter chosen by leave-one-out cross-validation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBLA_VENDOR=OpenBLAS >/dev/null
cmake --build "$root/build/release" -j "$(nproc 2>/dev/null || echo 2)" --target kalvorn_demo
"$root/build/release/kalvorn_demo"
