# Sourced by the scripts in tools/: installs the Debian packages that are
# missing, as root with apt-get (nothing is installed when all are present).
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# R reads and checks the package's files as UTF-8 and, in a locale that is
# not, R CMD check tries to switch to en_US.UTF-8, which a machine without
# generated locales (a fresh Debian root, a container) does not have. C.UTF-8
# is built into Debian's C library, so the R steps run in it whatever the
# machine's locale; it also makes messages and string collation the same on
# every machine.
use_utf8_locale() {
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  unset LANGUAGE
}

# What building and testing the C++ library needs: a compiler and CMake,
# GoogleTest, both BLAS/LAPACK flavours (OpenBLAS and the reference), and
# pkg-config for the test of the installed package's kalvorn.pc.
BUILD_PACKAGES=(g++ make cmake binutils libgtest-dev libblas-dev liblapack-dev libopenblas-dev
  pkg-config)
