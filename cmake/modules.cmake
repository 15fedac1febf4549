# imgferry_module(SRCS a.cc b.cc ... TESTS a_test.cc ...)
#
# Adds a module's sources to the one static library and its tests to the one
# test binary. Paths are relative to the calling directory.
function(imgferry_module)
  cmake_parse_arguments(M "" "" "SRCS;TESTS" ${ARGN})
  foreach(s IN LISTS M_SRCS)
    target_sources(imgferry_lib PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  foreach(t IN LISTS M_TESTS)
    target_sources(imgferry_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${t})
  endforeach()
endfunction()
