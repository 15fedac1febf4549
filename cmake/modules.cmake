# imgferry_module(SRCS a.cc b.cc ... TESTS a_test.cc ... DEPS zlib re2 ...)
#
# Adds a module's sources to the one static library and its tests to the one
# test binary. Paths are relative to the calling directory; a listed file
# that does not exist is an error (every missing file is reported, then
# configuring stops). DEPS names the third-party libraries the module uses
# itself (see cmake/dependencies.cmake for the names); each is searched for
# and linked once some module asks for it.
function(imgferry_module)
  cmake_parse_arguments(M "" "" "SRCS;TESTS;DEPS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(SEND_ERROR "imgferry_module in ${CMAKE_CURRENT_SOURCE_DIR}: unexpected arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  foreach(kind SRCS TESTS)
    foreach(s IN LISTS M_${kind})
      set(f ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      if(NOT EXISTS ${f})
        message(SEND_ERROR "imgferry_module: ${f} does not exist")
        continue()
      endif()
      if(kind STREQUAL "SRCS")
        target_sources(imgferry_lib PRIVATE ${f})
      else()
        target_sources(imgferry_test PRIVATE ${f})
      endif()
    endforeach()
  endforeach()
  foreach(d IN LISTS M_DEPS)
    imgferry_check_dependency_name(${d})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY IMGFERRY_REQUESTED_DEPS ${M_DEPS})
endfunction()
