# Compares the dynamic symbols the library defines with the routines that
# kalvorn.h declares. Both sets must be equal, and every declared routine must
# also be one of the exported names of the linker map.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]+" lines "${nm_out}")
set(exported)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

file(READ ${HEADER} header)
string(REGEX MATCHALL "KALVORN_API void [a-z_]+\\(" decls "${header}")
set(declared)
foreach(d IN LISTS decls)
  string(REGEX REPLACE "KALVORN_API void ([a-z_]+)\\(" "\\1" name "${d}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)

file(READ ${MAP} map)
foreach(name IN LISTS declared)
  string(FIND "${map}" " ${name};" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name} is declared but not in the linker map")
  endif()
endforeach()

if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "exported symbols differ from the declared routines\n"
                      "exported: ${exported}\ndeclared: ${declared}")
endif()
list(LENGTH exported count)
message(STATUS "${count} routines exported, as declared")
