# The build's single sources of truth, read once here for the whole project:
#  - src/library.mk: KALVORN_SOURCE_DIRS (the library's folders under src/)
#    and KALVORN_NUMERIC_FLAGS (the floating-point flags of every translation
#    unit), also read by configure and cleanup for the R package;
#  - the declaration lines of inst/include/kalvorn.h, read by src/routines.sed
#    (as configure reads them for the R registration): KALVORN_ROUTINES, and
#    from it the linker map ${PROJECT_BINARY_DIR}/kalvorn.map that exports
#    exactly these routines.
# CMake configures again whenever one of the three files changes.
set(_settings ${PROJECT_SOURCE_DIR}/src/library.mk)
set(_header ${PROJECT_SOURCE_DIR}/inst/include/kalvorn.h)
set(_reader ${PROJECT_SOURCE_DIR}/src/routines.sed)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_settings} ${_header} ${_reader})

foreach(_name KALVORN_SOURCE_DIRS KALVORN_NUMERIC_FLAGS)
  file(STRINGS ${_settings} _line REGEX "^${_name} *=")
  list(LENGTH _line _found)
  if(NOT _found EQUAL 1)
    message(FATAL_ERROR "src/library.mk must set ${_name} on exactly one line")
  endif()
  string(REGEX REPLACE "^${_name} *= *" "" _value "${_line}")
  separate_arguments(${_name} UNIX_COMMAND "${_value}")
endforeach()

find_program(KALVORN_SED sed REQUIRED)
execute_process(COMMAND ${KALVORN_SED} -n -f ${_reader} ${_header}
                OUTPUT_VARIABLE _names RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "reading the routines of ${_header} failed")
endif()
string(REGEX MATCHALL "[^\n]+" KALVORN_ROUTINES "${_names}")
foreach(_name IN LISTS KALVORN_ROUTINES)
  if(NOT _name MATCHES "^[a-z_][a-z0-9_]*$")
    message(FATAL_ERROR "${_header} has a declaration line the build cannot read: ${_name}")
  endif()
endforeach()
if(NOT KALVORN_ROUTINES)
  message(FATAL_ERROR "no routines declared in ${_header}")
endif()

list(JOIN KALVORN_ROUTINES "; " _exported)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kalvorn.map
     CONTENT "{\n  global:\n    ${_exported};\n  local:\n    *;\n};\n")
