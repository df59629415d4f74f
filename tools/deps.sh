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

# What building and testing the C++ library needs: a compiler and CMake,
# GoogleTest, and both BLAS/LAPACK flavours (OpenBLAS and the reference).
BUILD_PACKAGES=(g++ make cmake binutils libgtest-dev libblas-dev liblapack-dev libopenblas-dev)
