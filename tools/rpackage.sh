# Sourced by tools/test.sh and tools/demo.sh: builds the R package from this
# repository and installs it into a private library under build/R, leaving
# the source tree untouched (the build runs in R's copy of the tarball).
# Afterwards R_PKG_TARBALL is the source package and R_PKG_LIBRARY the library
# it is installed in.

# What building the package needs besides R: the compilers (gfortran for the
# Fortran runtime that R's BLAS and LAPACK link against), the BLAS and LAPACK
# link libraries, the R packages it imports (future and progressr for
# running in parallel, generics for the tidy methods) or suggests
# (future.batchtools and batchtools, for schedulers; parallelly, for the
# tests' clusters; brew, which renders job templates, for the template test;
# broom and ggplot2 for the tidy methods and autoplot; mgcv, the peer the
# tests and benchmarks compare with; nlme, the vignette's data), and knitr,
# rmarkdown and pandoc for the vignette.
R_BUILD_PACKAGES=(r-base-core gfortran g++ make libblas-dev liblapack-dev
  r-cran-future r-cran-generics r-cran-parallelly r-cran-progressr r-cran-future.batchtools
  r-cran-batchtools r-cran-brew r-cran-broom r-cran-ggplot2
  r-cran-knitr r-cran-rmarkdown pandoc r-cran-mgcv r-cran-nlme)

build_r_package() {
  local root=$1
  local work="$root/build/R"
  rm -rf "$work"
  mkdir -p "$work/library"
  if ! (cd "$work" && R CMD build --no-manual "$root" >build.log 2>&1); then
    cat "$work/build.log"
    return 1
  fi
  R_PKG_TARBALL=$(ls "$work"/kalvorn_*.tar.gz)
  if ! R CMD INSTALL --library="$work/library" "$R_PKG_TARBALL" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    return 1
  fi
  R_PKG_LIBRARY="$work/library"
  echo "R package built: $R_PKG_TARBALL, installed in $R_PKG_LIBRARY"
}

# Installs the package tarball $1 into a scratch library with configure
# taken out: the build must need no generated file (R for Windows never runs
# configure, and a package's build must not depend on it).
install_without_configure() {
  local tarball=$1
  local work
  work=$(mktemp -d)
  tar -xzf "$tarball" -C "$work"
  rm -f "$work"/kalvorn/configure "$work"/kalvorn/src/Makevars.in
  mkdir -p "$work/library"
  if ! R CMD INSTALL --no-configure --library="$work/library" "$work/kalvorn" \
    >"$work/install.log" 2>&1 ||
    ! R_LIBS="$work/library" Rscript -e 'loadNamespace("kalvorn"); stopifnot(length(getDLLRegisteredRoutines("kalvorn")$.C) == 31L)'; then
    cat "$work/install.log"
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
  echo "R package installs without configure"
}

# The CPU limits of CRAN's incoming checks: the CPU time (user + system,
# children included) of the examples, the tests and the vignette may be at
# most 2.5 times their elapsed time, and no example may take more than 5 s.
KALVORN_CPU_TO_ELAPSED=2.5
KALVORN_EXAMPLE_SECONDS=5

# R CMD check --as-cran on a built tarball ($2, the kalvorn tarball by
# default), in $1/build/R, offline: the dependency check reads the package
# index of the configured repositories, so an empty local repository stands
# in for them, and the CRAN incoming checks keep to the ones that need no
# network. A complete check needs checkbashisms (Debian: devscripts) for
# cleanup, and qpdf for the size of PDFs. Fails on an ERROR, a WARNING and
# any NOTE except the one an offline machine always gets: the
# future-timestamp check cannot read the time from the network.
#
# Timing: the CPU-to-elapsed limits are CRAN's; a busy machine only lowers
# that ratio. The 5 s example limit is applied here to each example's CPU
# time, which the package controls, and not to its elapsed time, which
# grows with the machine's load: an example whose elapsed time alone is
# over the limit is reported, not failed.
check_r_package() {
  local root=$1
  local tarball=${2:-$R_PKG_TARBALL}
  local work="$root/build/R"
  local name
  name=$(basename "$tarball" | sed 's/_.*//')
  ensure_packages devscripts qpdf
  mkdir -p "$work/repo/src/contrib"
  : >"$work/repo/src/contrib/PACKAGES"
  if ls "$work"/repo/src/contrib/*.tar.gz >/dev/null 2>&1; then
    (cd "$work/repo/src/contrib" && Rscript -e 'tools::write_PACKAGES(".", type = "source")')
  fi
  echo "options(repos = c(CRAN = 'file://$work/repo'))" >"$work/offline.Rprofile"
  (cd "$work" && R_PROFILE_USER="$work/offline.Rprofile" _R_CHECK_FORCE_SUGGESTS_=false \
    _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_TESTS_NLINES_=0 \
    _R_CHECK_EXAMPLE_TIMING_CPU_TO_ELAPSED_THRESHOLD_=$KALVORN_CPU_TO_ELAPSED \
    _R_CHECK_TEST_TIMING_CPU_TO_ELAPSED_THRESHOLD_=$KALVORN_CPU_TO_ELAPSED \
    _R_CHECK_VIGNETTE_TIMING_CPU_TO_ELAPSED_THRESHOLD_=$KALVORN_CPU_TO_ELAPSED \
    _R_CHECK_EXAMPLE_TIMING_THRESHOLD_=1e6 \
    R CMD check --as-cran --no-manual "$tarball")
  local log="$work/$name.Rcheck/00check.log"
  local status
  status=$(grep '^Status:' "$log" || true)
  echo "R CMD check of $name: ${status:-no status line}"
  case "$status" in
    *ERROR*|*WARNING*|"") return 1 ;;
  esac
  # Each NOTE is a "* checking ... NOTE" line followed by its explanation.
  local notes
  notes=$(awk '
    pending { if ($0 != "unable to verify current time") print pending; pending = "" }
    /^\* checking .* NOTE$/ {
      if ($0 ~ /checking for future file timestamps/) pending = $0; else print
    }
    END { if (pending != "") print pending }' "$log")
  if [ -n "$notes" ]; then
    echo "R CMD check of $name: NOTEs that must be fixed:"
    echo "$notes"
    return 1
  fi
  local timings="$work/$name.Rcheck/$name-Ex.timings"
  [ -f "$timings" ] || return 0
  awk -v limit="$KALVORN_EXAMPLE_SECONDS" '
    NR > 1 && $2 + $3 > limit { printf "example %s: %.2f s of CPU time, over %g s\n", $1, $2 + $3, limit; bad = 1 }
    NR > 1 && $2 + $3 <= limit && $4 > limit {
      printf "example %s: %.2f s elapsed for %.2f s of CPU time (a busy machine?)\n", $1, $4, $2 + $3 }
    END { exit bad }' "$timings"
}

# A package that links to kalvorn the R way (tests/downstream/kalvornuser:
# LinkingTo and Imports, crval_ called from C++ through kalvornAPI.h), built
# and checked like kalvorn against the installed package; its check must
# pass without a NOTE, so without "Foreign function call to a different
# package". kalvorn's tarball goes into the local repository the check
# reads, as a dependency would be on CRAN.
check_downstream_package() {
  local root=$1
  local work="$root/build/R"
  mkdir -p "$work/repo/src/contrib"
  cp "$R_PKG_TARBALL" "$work/repo/src/contrib/"
  if ! (cd "$work" && R CMD build --no-manual "$root/tests/downstream/kalvornuser" \
    >downstream-build.log 2>&1); then
    cat "$work/downstream-build.log"
    return 1
  fi
  R_LIBS="$R_PKG_LIBRARY${R_LIBS:+:$R_LIBS}" check_r_package "$root" "$(ls "$work"/kalvornuser_*.tar.gz)"
}
