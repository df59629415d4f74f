#!/usr/bin/env bash
# Runs tools/bench_parallel.R against the package that tools/test.sh
# installed under build/R/library (run that first), twice: first as the
# machine is (OPENBLAS_NUM_THREADS as the caller has it, by default one
# thread per core; the package runs its own compiled calls with one thread
# whatever it says), then with OPENBLAS_NUM_THREADS=1 exported, the setting
# users were told to make before the package owned its threads. Arguments:
# worker counts (default 2 4 8, as many as the machine has).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
library=${KALVORN_LIBRARY:-$root/build/R/library}
if [ ! -d "$library/kalvorn" ]; then
  echo "no package under $library: run bash tools/test.sh first" >&2
  exit 1
fi
echo "== as the machine is: OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS-<unset>}"
R_LIBS="$library${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/bench_parallel.R" "$@"
echo
echo "== OPENBLAS_NUM_THREADS=1 exported"
OPENBLAS_NUM_THREADS=1 R_LIBS="$library${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/bench_parallel.R" "$@"
