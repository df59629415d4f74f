#!/usr/bin/env bash
# By hand: each family's long call under `ulimit -v`, set a little above the
# process's size before the call, so that the compiled routine cannot obtain
# its scratch; each must stop with a kalvorn_memory_error stating the
# megabytes it needs (never a fit built from NaN). The package must be
# installed where R finds it (R_LIBS).
#
# The BLAS runs one thread here. A threaded OpenBLAS starts one thread per
# core when R loads it, each with its own stack and buffers in the address
# space; under a limit that leaves too little for them, pthread_create fails
# in OpenBLAS's start-up, and the process spins at its exit waiting for the
# threads it never made (with every core busy in sched_yield), whether or
# not kalvorn was loaded or called: `ulimit -v 2000000; Rscript -e 'x <- 1'`
# does it on a 15-core machine. That limit is OpenBLAS's, not a call's:
# the package's setting of the thread count around its calls takes no part
# (the process never reached kalvorn). Above it, with OPENBLAS_NUM_THREADS=15
# given here, the calls end with the same memory errors and R exits.
# The limit is the size before the call plus an extra for the R objects the
# call makes before it reaches the routine (the defaults below, measured on
# Debian's R 4.2.2; give others as arguments to try several).
#   R_LIBS=/path/to/lib bash tools/memory-limit.sh [extra-kB ...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
given=${*:-}
declare -A default=([smooth_fit]=200000 [smooth_cv]=300000 [positive_fit]=100000
                    [freg_cv]=180000)
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
for case in ${CASES:-smooth_fit smooth_cv positive_fit freg_cv}; do
  before=$(Rscript "$here/memory-limit.R" "$case" size 2>/dev/null | awk '$1 == "before" {print $2}')
  for extra in ${given:-${default[$case]}}; do
    limit=$((before + extra))
    echo "== $case: ulimit -v $limit (before the call $before kB, + $extra kB)"
    (ulimit -v "$limit"; timeout 60 Rscript "$here/memory-limit.R" "$case" 2>&1 | grep -v '^before')
  done
done
