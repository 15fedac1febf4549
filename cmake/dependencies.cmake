# Every third-party library comes from a Debian package installed by
# scripts/install-deps.sh; this file turns them into one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GPGME REQUIRED IMPORTED_TARGET gpgme)

add_library(imgferry_deps INTERFACE)
target_link_libraries(imgferry_deps INTERFACE
  tl::expected nlohmann_json::nlohmann_json OpenSSL::Crypto OpenSSL::SSL
  ZLIB::ZLIB BZip2::BZip2 SQLite::SQLite3 CURL::libcurl
  PkgConfig::RE2 PkgConfig::ZSTD PkgConfig::LZMA PkgConfig::ISAL PkgConfig::ARCHIVE
  PkgConfig::YAMLCPP PkgConfig::TOMLPP PkgConfig::SODIUM PkgConfig::GPGME
  Threads::Threads)
