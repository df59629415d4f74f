# Writes kalvorn.pc for C and C++ builds without CMake and installs it into
# <libdir>/pkgconfig. The paths are relative to the file's own place
# (${pcfiledir}), so the installed tree may be moved or installed with
# `cmake --install --prefix`. Libs.private names the BLAS and LAPACK the
# library was linked with, for a consumer that links statically or needs to
# know them; a shared link needs only Libs.
function(_kalvorn_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KALVORN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # From <prefix>/<libdir>/pkgconfig back up to <prefix>.
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(KALVORN_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
_kalvorn_pc_path(KALVORN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
_kalvorn_pc_path(KALVORN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

# FindBLAS and FindLAPACK give full paths of libraries and linker flags.
set(_libs)
foreach(_item IN LISTS LAPACK_LIBRARIES BLAS_LIBRARIES)
  if(_item MATCHES "^-")
    list(APPEND _libs "${_item}")
  elseif(_item MATCHES "^(.*)/lib([^/]+)\\.(so|a|dylib)(\\.[0-9.]+)?$")
    list(APPEND _libs "-L${CMAKE_MATCH_1}" "-l${CMAKE_MATCH_2}")
  elseif(_item MATCHES "^Threads::Threads$")
    list(APPEND _libs "${CMAKE_THREAD_LIBS_INIT}")
  elseif(_item)
    list(APPEND _libs "-l${_item}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _libs)
list(JOIN _libs " " KALVORN_PC_LIBS_PRIVATE)

configure_file(${PROJECT_SOURCE_DIR}/cmake/kalvorn.pc.in ${PROJECT_BINARY_DIR}/kalvorn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kalvorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
