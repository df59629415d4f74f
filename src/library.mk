# The library's own build settings, read by CMake (cmake/kalvornSettings.cmake),
# by configure and cleanup for the R package, and by the tests: keep each
# setting on one line of the form NAME = value.
#
# The folders under src/ whose .cpp files make up the library; a folder that
# does not exist (yet) contributes nothing.
KALVORN_SOURCE_DIRS = frame kernels smoothing positive regression
# The numbers are part of the contract: no fused multiply-add may be formed
# behind the code's back, and no value-changing optimization is allowed.
KALVORN_NUMERIC_FLAGS = -ffp-contract=off -fno-fast-math
