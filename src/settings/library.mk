# The library's own build settings, in make syntax: included by the R
# package's src/Makevars and read by CMake (cmake/kalvornSettings.cmake).
# A setting may continue over several lines, each but the last ending in a
# backslash.
#
# The C++ sources of the library, relative to src/, folder by folder: each
# folder is one subsystem, with its tests under tests/ in the folder of the
# same name. CMake refuses a .cpp file in these folders that is not listed.
KALVORN_SOURCES = \
  frame/symsolve.cpp \
  kernels/kernels.cpp \
  kernels/routines.cpp \
  smoothing/criterion.cpp \
  smoothing/routines.cpp \
  smoothing/smoother.cpp \
  positive/criterion.cpp \
  positive/linesearch.cpp \
  positive/newton.cpp \
  positive/objective.cpp \
  positive/routines.cpp \
  regression/assembler.cpp \
  regression/differences.cpp \
  regression/fit.cpp \
  regression/leaveout.cpp \
  regression/residual.cpp \
  regression/ridge.cpp \
  regression/routines.cpp
# The numbers are part of the contract: no fused multiply-add may be formed
# behind the code's back, and no value-changing optimization is allowed.
KALVORN_NUMERIC_FLAGS = -ffp-contract=off -fno-fast-math
