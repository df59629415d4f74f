#!/usr/bin/env bash
# Runs tools/bench_parallel.R against the package that tools/test.sh
# installed under build/R/library (run that first). The BLAS thread count is
# part of what fixes the results' last bits: one thread per process here,
# in this session and in every worker (they inherit the environment), unless
# OPENBLAS_NUM_THREADS is already set. Arguments: worker counts (default
# 2 4 8, as many as the machine has).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
library="$root/build/R/library"
if [ ! -d "$library/kalvorn" ]; then
  echo "no package under $library: run bash tools/test.sh first" >&2
  exit 1
fi
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
R_LIBS="$library${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/bench_parallel.R" "$@"
