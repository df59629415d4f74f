# Installs the built library into a scratch prefix, then builds and runs the
# C consumer against it, finding the library as a user without the build tree
# would: FINDER=find_package configures the consumer's CMake project with
# find_package(kalvorn); FINDER=pkg_config compiles it directly with the
# flags of `pkg-config --cflags --libs kalvorn`.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()

if(FINDER STREQUAL "find_package")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build
                          -DCMAKE_PREFIX_PATH=${WORK}/prefix
                          "-DKALVORN_NUMERIC_FLAGS=${NUMERIC_FLAGS}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the consumer failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the consumer failed")
  endif()
  set(run ${WORK}/build/consumer)
elseif(FINDER STREQUAL "pkg_config")
  # Only the installed tree is searched, not the system's pkg-config path.
  set(ENV{PKG_CONFIG_LIBDIR} ${WORK}/prefix/${LIBDIR}/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kalvorn
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find kalvorn in ${WORK}/prefix")
  endif()
  message(STATUS "pkg-config --cflags --libs kalvorn: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(numeric UNIX_COMMAND "${NUMERIC_FLAGS}")
  file(MAKE_DIRECTORY ${WORK}/build)
  execute_process(COMMAND ${CC} ${numeric} ${SOURCE}/main.c ${flags} -lm
                          -o ${WORK}/build/consumer RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling the consumer with the pkg-config flags failed")
  endif()
  # The consumer finds the installed library at run time as a user would tell
  # the loader about a non-standard prefix.
  set(ENV{LD_LIBRARY_PATH} ${WORK}/prefix/${LIBDIR})
  set(run ${WORK}/build/consumer)
else()
  message(FATAL_ERROR "FINDER must be find_package or pkg_config, not '${FINDER}'")
endif()

execute_process(COMMAND ${run} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer failed with ${rc}")
endif()
