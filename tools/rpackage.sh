# Sourced by tools/test.sh and tools/demo.sh: builds the R package from this
# repository and installs it into a private library under build/R, leaving
# the source tree untouched (configure runs in R's copy of the tarball).
# Afterwards R_PKG_TARBALL is the source package and R_PKG_LIBRARY the library
# it is installed in.

# What building the package needs besides R: the compilers (gfortran for the
# Fortran runtime that R's BLAS and LAPACK link against), the BLAS and LAPACK
# link libraries, the R packages it imports for running in parallel (future,
# parallelly, progressr) or suggests (future.batchtools and batchtools, for
# schedulers; brew, which renders job templates, for the template test), and
# knitr, rmarkdown and pandoc for the vignette.
R_BUILD_PACKAGES=(r-base-core gfortran g++ make libblas-dev liblapack-dev
  r-cran-future r-cran-parallelly r-cran-progressr r-cran-future.batchtools
  r-cran-batchtools r-cran-brew
  r-cran-knitr r-cran-rmarkdown pandoc)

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

# R CMD check --as-cran on the built tarball, offline: the dependency check
# reads the package index of the configured repositories, so an empty local
# repository stands in for them, and the CRAN incoming checks keep to the
# ones that need no network. A complete check needs checkbashisms (Debian:
# devscripts) for configure and cleanup, and qpdf for the size of PDFs. Fails on an ERROR, a WARNING and any
# NOTE except the one an offline machine always gets: the future-timestamp
# check cannot read the time from the network.
check_r_package() {
  local root=$1
  local work="$root/build/R"
  ensure_packages devscripts qpdf
  mkdir -p "$work/repo/src/contrib"
  : >"$work/repo/src/contrib/PACKAGES"
  echo "options(repos = c(CRAN = 'file://$work/repo'))" >"$work/offline.Rprofile"
  (cd "$work" && R_PROFILE_USER="$work/offline.Rprofile" _R_CHECK_FORCE_SUGGESTS_=false \
    _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_TESTS_NLINES_=0 \
    R CMD check --as-cran --no-manual "$R_PKG_TARBALL")
  local log="$work/kalvorn.Rcheck/00check.log"
  local status
  status=$(grep '^Status:' "$log" || true)
  echo "R CMD check: ${status:-no status line}"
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
    echo "R CMD check: NOTEs that must be fixed:"
    echo "$notes"
    return 1
  fi
}
