# imgferry_module(SRCS a.cc b.cc ... TESTS a_test.cc ...)
#
# Adds a module's sources to the one static library and its tests to the one
# test binary. Paths are relative to the calling directory. A listed file that
# does not exist yet is skipped with a warning, so that a module being written
# does not stop everybody else's build.
function(imgferry_module)
  cmake_parse_arguments(M "" "" "SRCS;TESTS" ${ARGN})
  foreach(kind SRCS TESTS)
    foreach(s IN LISTS M_${kind})
      set(f ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      if(NOT EXISTS ${f})
        message(WARNING "imgferry_module: ${f} does not exist; skipped")
        continue()
      endif()
      if(kind STREQUAL "SRCS")
        target_sources(imgferry_lib PRIVATE ${f})
      else()
        target_sources(imgferry_test PRIVATE ${f})
      endif()
    endforeach()
  endforeach()
endfunction()
