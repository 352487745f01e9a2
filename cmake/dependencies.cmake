# Every outside library, found once and exposed as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Boost 1.81 installs its headers beside the default 1.74's; asking for the exact
# version picks the right tree.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

if(QUORIX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORIX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Native libraries that ship through npm are prepared by scripts/install-deps in a folder
# beside the checkout, never inside it; the same rule picks that folder here.
if(NOT QUORIX_DEPS_DIR)
  if(DEFINED ENV{QUORIX_DEPS_DIR} AND NOT "$ENV{QUORIX_DEPS_DIR}" STREQUAL "")
    set(QUORIX_DEPS_DIR "$ENV{QUORIX_DEPS_DIR}")
  else()
    set(QUORIX_DEPS_DIR "${PROJECT_SOURCE_DIR}/../.quorix-deps")
  endif()
endif()
cmake_path(ABSOLUTE_PATH QUORIX_DEPS_DIR NORMALIZE)
