# Every third-party library comes from a Debian package installed by
# scripts/install-deps.sh. Modules name the libraries they use (DEPS of
# imgferry_module); imgferry_link_dependencies(), called once all modules
# are known, searches for each library asked for and links it into the one
# static library. A library that no module names is never required.
#
# The test binary always needs GoogleTest.
find_package(GTest REQUIRED)

# The names modules may use, each with the targets it stands for.
set(IMGFERRY_DEPENDENCY_NAMES
    archive bzip2 curl expected gpgme isal json lzma openssl re2 sodium sqlite3 threads toml yaml-cpp zlib zstd)

function(imgferry_check_dependency_name name)
  if(NOT name IN_LIST IMGFERRY_DEPENDENCY_NAMES)
    message(SEND_ERROR "imgferry_module in ${CMAKE_CURRENT_SOURCE_DIR}: unknown library \"${name}\" "
                       "(known: ${IMGFERRY_DEPENDENCY_NAMES})")
  endif()
endfunction()

# Finds one library and sets targets in the caller to what links it.
macro(imgferry_find_dependency name targets)
  if(${name} STREQUAL "archive" OR ${name} STREQUAL "re2" OR ${name} STREQUAL "zstd" OR ${name} STREQUAL "lzma"
     OR ${name} STREQUAL "isal" OR ${name} STREQUAL "yaml-cpp" OR ${name} STREQUAL "toml" OR ${name} STREQUAL "sodium"
     OR ${name} STREQUAL "gpgme")
    find_package(PkgConfig REQUIRED)
  endif()
  if(${name} STREQUAL "archive")
    pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
    set(${targets} PkgConfig::ARCHIVE)
  elseif(${name} STREQUAL "bzip2")
    find_package(BZip2 REQUIRED)
    set(${targets} BZip2::BZip2)
  elseif(${name} STREQUAL "curl")
    find_package(CURL REQUIRED)
    set(${targets} CURL::libcurl)
  elseif(${name} STREQUAL "expected")
    find_package(tl-expected REQUIRED)
    set(${targets} tl::expected)
  elseif(${name} STREQUAL "gpgme")
    pkg_check_modules(GPGME REQUIRED IMPORTED_TARGET gpgme)
    set(${targets} PkgConfig::GPGME)
  elseif(${name} STREQUAL "isal")
    pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
    set(${targets} PkgConfig::ISAL)
  elseif(${name} STREQUAL "json")
    find_package(nlohmann_json 3 REQUIRED)
    set(${targets} nlohmann_json::nlohmann_json)
  elseif(${name} STREQUAL "lzma")
    pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
    set(${targets} PkgConfig::LZMA)
  elseif(${name} STREQUAL "openssl")
    find_package(OpenSSL 3 REQUIRED)
    set(${targets} OpenSSL::Crypto OpenSSL::SSL)
  elseif(${name} STREQUAL "re2")
    pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
    set(${targets} PkgConfig::RE2)
  elseif(${name} STREQUAL "sodium")
    pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
    set(${targets} PkgConfig::SODIUM)
  elseif(${name} STREQUAL "sqlite3")
    find_package(SQLite3 REQUIRED)
    set(${targets} SQLite::SQLite3)
  elseif(${name} STREQUAL "threads")
    find_package(Threads REQUIRED)
    set(${targets} Threads::Threads)
  elseif(${name} STREQUAL "toml")
    pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
    set(${targets} PkgConfig::TOMLPP)
  elseif(${name} STREQUAL "yaml-cpp")
    pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
    set(${targets} PkgConfig::YAMLCPP)
  elseif(${name} STREQUAL "zlib")
    find_package(ZLIB REQUIRED)
    set(${targets} ZLIB::ZLIB)
  elseif(${name} STREQUAL "zstd")
    pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
    set(${targets} PkgConfig::ZSTD)
  endif()
endmacro()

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
