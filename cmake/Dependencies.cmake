# Every third-party library, found once; targets are named dep::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Poco's JSON and Crypto are still found and named on link lines as
# dependencies of Poco's own: Zip needs Util, which needs JSON; NetSSL (the
# tests' stand-in service) needs Crypto. Nothing of ours includes them, and
# the linker keeps neither in the program.
find_package(Poco REQUIRED COMPONENTS Foundation Net NetSSL Util XML Zip)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)

# librnp's CMake config is broken on Debian; pkg-config works.
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(OAUTH REQUIRED IMPORTED_TARGET oauth)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

# libetpan's pkg-config flags force a non-PIE link; take only its include
# path and link the library by name.
pkg_check_modules(ETPAN REQUIRED libetpan)
add_library(dep_etpan INTERFACE)
target_include_directories(dep_etpan INTERFACE ${ETPAN_INCLUDE_DIRS})
target_link_libraries(dep_etpan INTERFACE etpan)
add_library(dep::etpan ALIAS dep_etpan)

add_library(dep::rnp ALIAS PkgConfig::RNP)
add_library(dep::botan ALIAS PkgConfig::BOTAN)
add_library(dep::argon2 ALIAS PkgConfig::ARGON2)
add_library(dep::gmime ALIAS PkgConfig::GMIME)
add_library(dep::gumbo ALIAS PkgConfig::GUMBO)
add_library(dep::uchardet ALIAS PkgConfig::UCHARDET)
add_library(dep::oauth ALIAS PkgConfig::OAUTH)
add_library(dep::uuid ALIAS PkgConfig::UUID)
add_library(dep::libsecret ALIAS PkgConfig::LIBSECRET)
add_library(dep::gnutls ALIAS PkgConfig::GNUTLS)

# scripts/run installs only what the program needs: without GoogleTest the
# tests are left out.
if(KESTRELLE_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(STATUS "GoogleTest is not installed: the tests are not built (scripts/setup --tests)")
    set(KESTRELLE_BUILD_TESTS OFF)
  endif()
endif()
if(KESTRELLE_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(KESTRELLE_BUILD_BENCH OFF)
  endif()
endif()
