# The build's single sources of truth, read once here for the whole project:
#  - src/settings/library.mk: KALVORN_SOURCES (the library's C++ sources, relative to
#    src/; from them KALVORN_SOURCE_DIRS, its folders in order of first
#    appearance, one subsystem each) and KALVORN_NUMERIC_FLAGS (the
#    floating-point flags of every translation unit), also included by the R
#    package's src/Makevars;
#  - the declaration lines of inst/include/kalvorn.h, read by src/settings/routines.sed
#    (as src/Makevars reads them for the R registration): KALVORN_ROUTINES,
#    and from it the linker map ${PROJECT_BINARY_DIR}/kalvorn.map that exports
#    exactly these routines.
# CMake configures again whenever one of the three files changes.
set(_settings ${PROJECT_SOURCE_DIR}/src/settings/library.mk)
set(_header ${PROJECT_SOURCE_DIR}/inst/include/kalvorn.h)
set(_reader ${PROJECT_SOURCE_DIR}/src/settings/routines.sed)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_settings} ${_header} ${_reader})

# The settings as make reads them: comments dropped, continued lines joined.
file(READ ${_settings} _text)
string(REGEX REPLACE "#[^\n]*" "" _text "${_text}")
string(REGEX REPLACE "\\\\\n" " " _text "${_text}")
string(REGEX MATCHALL "[^\n]+" _lines "${_text}")
foreach(_name KALVORN_SOURCES KALVORN_NUMERIC_FLAGS)
  set(_line)
  foreach(_candidate IN LISTS _lines)
    if(_candidate MATCHES "^${_name} *=")
      list(APPEND _line "${_candidate}")
    endif()
  endforeach()
  list(LENGTH _line _found)
  if(NOT _found EQUAL 1)
    message(FATAL_ERROR "src/settings/library.mk must set ${_name} exactly once")
  endif()
  string(REGEX REPLACE "^${_name} *= *" "" _value "${_line}")
  separate_arguments(${_name} UNIX_COMMAND "${_value}")
endforeach()

set(KALVORN_SOURCE_DIRS)
foreach(_source IN LISTS KALVORN_SOURCES)
  get_filename_component(_dir ${_source} DIRECTORY)
  list(APPEND KALVORN_SOURCE_DIRS ${_dir})
endforeach()
list(REMOVE_DUPLICATES KALVORN_SOURCE_DIRS)
# A source added to a folder but not to the list would be left out of the R
# package and of this build alike; refuse it here, where it shows.
foreach(_dir IN LISTS KALVORN_SOURCE_DIRS)
  file(GLOB _present RELATIVE ${PROJECT_SOURCE_DIR}/src CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${_dir}/*.cpp)
  foreach(_source IN LISTS _present)
    if(NOT _source IN_LIST KALVORN_SOURCES)
      message(FATAL_ERROR "src/${_source} is not listed in KALVORN_SOURCES of src/settings/library.mk")
    endif()
  endforeach()
endforeach()
foreach(_source IN LISTS KALVORN_SOURCES)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${_source})
    message(FATAL_ERROR "src/settings/library.mk lists src/${_source}, which does not exist")
  endif()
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
