#!/usr/bin/env bash
# The demo: builds and installs the R package, then smooths real curves from
# R's datasets package (Nottingham temperatures, chick growth) and fits a
# function-on-function regression, with every smoothing parameter and the
# ridge chosen by cross-validation. Prints a summary and writes the figures
# into output/figures/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/deps.sh"
use_utf8_locale
. "$root/tools/rpackage.sh"
ensure_packages "${R_BUILD_PACKAGES[@]}"
build_r_package "$root"
R_LIBS="$R_PKG_LIBRARY" Rscript "$root/inst/scripts/demo.R" "$root/output/figures"
