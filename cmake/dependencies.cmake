# Every third-party library comes from a Debian package installed by
# scripts/install-deps.sh. Modules name the libraries they use (DEPS of
# imgferry_module); imgferry_link_dependencies(), called once all modules
# are known, searches for each library asked for and links it into the one
# static library. A library that no module names is never required.
#
# The test binary always needs GoogleTest.
find_package(GTest REQUIRED)

# The names modules may use, as name|CMake package|least version|targets
# (comma-separated). A package "pkg-config:M" is the pkg-config module M,
# linked through its imported target.
set(IMGFERRY_DEPENDENCIES
    "archive|pkg-config:libarchive||" "bzip2|BZip2||BZip2::BZip2" "curl|CURL||CURL::libcurl"
    "expected|tl-expected||tl::expected" "gpgme|pkg-config:gpgme||" "isal|pkg-config:libisal||"
    "json|nlohmann_json|3|nlohmann_json::nlohmann_json" "lzma|pkg-config:liblzma||"
    "openssl|OpenSSL|3|OpenSSL::Crypto,OpenSSL::SSL" "re2|pkg-config:re2||" "sodium|pkg-config:libsodium||"
    "sqlite3|SQLite3||SQLite::SQLite3" "threads|Threads||Threads::Threads" "toml|pkg-config:tomlplusplus||"
    "yaml-cpp|pkg-config:yaml-cpp||" "zlib|ZLIB||ZLIB::ZLIB" "zstd|pkg-config:libzstd||")

# The fields of the entry for name (package, version, targets), or empty.
function(imgferry_dependency_entry name out)
  set(${out} "" PARENT_SCOPE)
  foreach(e IN LISTS IMGFERRY_DEPENDENCIES)
    string(REPLACE "|" ";" fields "${e}")
    list(POP_FRONT fields n)
    if(n STREQUAL name)
      set(${out} "${fields}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(imgferry_check_dependency_name name)
  imgferry_dependency_entry(${name} entry)
  if(NOT entry)
    message(SEND_ERROR "imgferry_module in ${CMAKE_CURRENT_SOURCE_DIR}: unknown library \"${name}\"")
  endif()
endfunction()

# Finds one library and sets out to the targets that link it. Runs in the
# top directory, so that the imported targets are seen by every target.
function(imgferry_find_dependency name out)
  imgferry_dependency_entry(${name} entry)
  set(${out} "" PARENT_SCOPE)
  if(NOT entry)
    return()  # already reported by imgferry_check_dependency_name
  endif()
  list(GET entry 0 package)
  if(package MATCHES "^pkg-config:(.*)")
    find_package(PkgConfig REQUIRED)
    string(MAKE_C_IDENTIFIER "IMGFERRY_${name}" prefix)
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${CMAKE_MATCH_1})
    set(${out} PkgConfig::${prefix} PARENT_SCOPE)
  else()
    list(GET entry 1 version)
    list(GET entry 2 targets)
    find_package(${package} ${version} REQUIRED)
    string(REPLACE "," ";" targets "${targets}")
    set(${out} ${targets} PARENT_SCOPE)
  endif()
endfunction()

# Searches for and links every library some module asked for, each once.
function(imgferry_link_dependencies)
  get_property(requested GLOBAL PROPERTY IMGFERRY_REQUESTED_DEPS)
  list(REMOVE_DUPLICATES requested)
  list(SORT requested)
  foreach(name IN LISTS requested)
    imgferry_find_dependency(${name} targets)
    target_link_libraries(imgferry_lib PUBLIC ${targets})
  endforeach()
  message(STATUS "imgferry: libraries used by the modules: ${requested}")
endfunction()
