# Every third-party library comes from a Debian package installed by
# scripts/install-deps.sh. Modules name the libraries they use (DEPS of
# imgferry_module); imgferry_link_dependencies(), called once all modules
# are known, searches for each library asked for and links it into the one
# static library. A library that no module names is never required.
#
# The test binary always needs GoogleTest.
find_package(GTest REQUIRED)

# Start-up time: loading and relocating some fifty shared libraries took most
# of the time of a short command such as --version. With
# IMGFERRY_STATIC_DEPS (the default) the libraries that Debian also ships as
# static archives are linked into the program instead (their headers and
# flags still come from the packages found below), toml++ is compiled in as
# the header-only library it also is, the program carries its own C++
# runtime, and libcurl, whose dependencies are mostly not available as
# archives, is opened on first use (src/internal/http/libcurl.cc). OpenSSL,
# ISA-L and zstd stay shared: libcurl uses the same OpenSSL as the program,
# and zstd's archive lacks worker threads (see IMGFERRY_STATIC_ARCHIVES).
option(IMGFERRY_STATIC_DEPS "Link the libraries that have static archives into the program; open libcurl on first use"
       ON)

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

# With IMGFERRY_STATIC_DEPS: the archives that stand for a name, as
# name|archive,archive,... (lib<archive>.a), including what they need
# themselves. A name not listed links as it would without the option.
# zstd stays shared: Debian's libzstd.a is built without worker threads, so
# every stream would compress on one thread (and with other bytes than the
# multi-threaded encoder writes). libarchive's own zstd calls use the shared
# library too.
set(IMGFERRY_STATIC_ARCHIVES
    "archive|archive,nettle,xml2,icuuc,icudata,lzma,bz2,z" "bzip2|bz2"
    "gpgme|gpgme,assuan,gpg-error" "lzma|lzma" "re2|re2" "sodium|sodium" "sqlite3|sqlite3,z"
    "yaml-cpp|yaml-cpp" "zlib|z")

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

# The static archives for name (see IMGFERRY_STATIC_ARCHIVES), or empty.
function(imgferry_static_archives name out)
  set(${out} "" PARENT_SCOPE)
  foreach(e IN LISTS IMGFERRY_STATIC_ARCHIVES)
    string(REPLACE "|" ";" fields "${e}")
    list(POP_FRONT fields n)
    if(NOT n STREQUAL name)
      continue()
    endif()
    string(REPLACE "," ";" archives "${fields}")
    set(paths)
    foreach(a IN LISTS archives)
      find_library(IMGFERRY_ARCHIVE_${a} NAMES lib${a}.a)
      if(NOT IMGFERRY_ARCHIVE_${a})
        message(FATAL_ERROR "lib${a}.a not found: run scripts/install-deps.sh, or configure with "
                            "-DIMGFERRY_STATIC_DEPS=OFF")
      endif()
      list(APPEND paths ${IMGFERRY_ARCHIVE_${a}})
    endforeach()
    set(${out} ${paths} PARENT_SCOPE)
    return()
  endforeach()
endfunction()

# Takes only the compile-time usage (headers, definitions, options) of
# targets: their libraries are linked another way.
function(imgferry_use_headers_of targets)
  foreach(t IN LISTS targets)
    target_include_directories(imgferry_lib SYSTEM PUBLIC $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(imgferry_lib PUBLIC $<TARGET_PROPERTY:${t},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(imgferry_lib PUBLIC $<TARGET_PROPERTY:${t},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
endfunction()

# Searches for and links every library some module asked for, each once.
function(imgferry_link_dependencies)
  get_property(requested GLOBAL PROPERTY IMGFERRY_REQUESTED_DEPS)
  list(REMOVE_DUPLICATES requested)
  list(SORT requested)
  set(archives)
  foreach(name IN LISTS requested)
    imgferry_find_dependency(${name} targets)
    if(NOT IMGFERRY_STATIC_DEPS)
      target_link_libraries(imgferry_lib PUBLIC ${targets})
      continue()
    endif()
    imgferry_static_archives(${name} paths)
    if(paths)
      imgferry_use_headers_of("${targets}")
      list(APPEND archives ${paths})
    elseif(name STREQUAL "curl")
      imgferry_use_headers_of("${targets}")  # the library itself is opened at run time
      target_link_libraries(imgferry_lib PUBLIC ${CMAKE_DL_LIBS})
    elseif(name STREQUAL "toml")
      # Its headers only: the package's flags select the shared library.
      foreach(t IN LISTS targets)
        target_include_directories(imgferry_lib SYSTEM PUBLIC $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
      endforeach()
      target_compile_definitions(imgferry_lib PUBLIC TOML_HEADER_ONLY=1)
    else()
      target_link_libraries(imgferry_lib PUBLIC ${targets})
    endif()
  endforeach()
  if(archives)
    # One group, searched until nothing is left unresolved: the archives
    # need one another in no simple order. ICU and libxml2 need libm and
    # libdl; several need threads.
    list(REMOVE_DUPLICATES archives)
    find_package(Threads REQUIRED)
    target_link_libraries(imgferry_lib PUBLIC "$<LINK_GROUP:RESCAN,${archives}>" Threads::Threads m
                                              ${CMAKE_DL_LIBS})
  endif()
  message(STATUS "imgferry: libraries used by the modules: ${requested}")
endfunction()
