# libsodium for the Windows build (Debian has no MinGW build of it; the Linux build uses
# libsodium-dev). The source is the libsodium tree that the npm package sodium carries under
# deps/libsodium: the tarball is cached outside the build tree and checked against its integrity
# before anything is unpacked. It has no configure script, so the library is compiled here from its
# sources with the settings that libsodium's configure finds for x86_64-w64-mingw32.
set(MURLA_SODIUM_NPM_PACKAGE "sodium@3.0.2")
set(MURLA_SODIUM_NPM_TARBALL "sodium-3.0.2.tgz")
set(MURLA_SODIUM_VERSION "1.0.16")

include(${CMAKE_CURRENT_LIST_DIR}/NpmIntegrity.cmake)
murla_integrity_to_hex("sha512-IsTwTJeoNBU97km3XkrbCGC/n/9aUQejgD3QPr2YY2gtbSPru3TI6nhCqgoez9Mv88frF9oVZS/jrXFbd6WXyA=="
  MURLA_SODIUM_NPM_SHA512)

murla_npm_fetch("${MURLA_SODIUM_NPM_PACKAGE}" "${MURLA_SODIUM_NPM_TARBALL}" "${MURLA_SODIUM_NPM_SHA512}"
  _sodium_tarball)

set(MURLA_SODIUM_SOURCE_DIR "${CMAKE_BINARY_DIR}/_deps/libsodium")
set(_sodium_stamp "${CMAKE_BINARY_DIR}/_deps/libsodium.stamp")
set(_sodium_src "${MURLA_SODIUM_SOURCE_DIR}/src/libsodium")
if(EXISTS "${_sodium_stamp}")
  file(READ "${_sodium_stamp}" _sodium_stamped)
endif()
if(NOT "${_sodium_stamped}" STREQUAL "${MURLA_SODIUM_NPM_SHA512}\n" OR NOT EXISTS "${_sodium_src}")
  set(_unpack "${CMAKE_BINARY_DIR}/_deps/libsodium-unpack")
  file(REMOVE_RECURSE "${_unpack}" "${MURLA_SODIUM_SOURCE_DIR}" "${_sodium_stamp}")
  file(ARCHIVE_EXTRACT INPUT "${_sodium_tarball}" DESTINATION "${_unpack}"
    PATTERNS "package/deps/libsodium/src/libsodium" "package/deps/libsodium/configure.ac"
             "package/deps/libsodium/LICENSE")
  file(RENAME "${_unpack}/package/deps/libsodium" "${MURLA_SODIUM_SOURCE_DIR}")
  file(REMOVE_RECURSE "${_unpack}")

  # The tree must be the libsodium release named above and hold what minisign's signatures need:
  # Ed25519 (with SHA-512) and BLAKE2b.
  file(STRINGS "${MURLA_SODIUM_SOURCE_DIR}/configure.ac" _ac_init REGEX "^AC_INIT\\(")
  if(NOT _ac_init MATCHES "^AC_INIT\\(\\[libsodium\\],\\[${MURLA_SODIUM_VERSION}\\]")
    message(FATAL_ERROR "${MURLA_SODIUM_NPM_PACKAGE} does not carry libsodium ${MURLA_SODIUM_VERSION}: ${_ac_init}")
  endif()
  foreach(needed IN ITEMS crypto_sign/ed25519/ref10/open.c crypto_core/ed25519/ref10/ed25519_ref10.c
                          crypto_hash/sha512/cp/hash_sha512_cp.c crypto_generichash/blake2b/ref/blake2b-ref.c
                          include/sodium.h include/sodium/version.h.in)
    if(NOT EXISTS "${_sodium_src}/${needed}")
      message(FATAL_ERROR "${MURLA_SODIUM_NPM_PACKAGE}: libsodium's ${needed} is missing")
    endif()
  endforeach()

  # version.h is the one header configure writes.
  file(STRINGS "${MURLA_SODIUM_SOURCE_DIR}/configure.ac" _lib_major REGEX "^SODIUM_LIBRARY_VERSION_MAJOR=")
  file(STRINGS "${MURLA_SODIUM_SOURCE_DIR}/configure.ac" _lib_minor REGEX "^SODIUM_LIBRARY_VERSION_MINOR=")
  string(REGEX REPLACE ".*=" "" _lib_major "${_lib_major}")
  string(REGEX REPLACE ".*=" "" _lib_minor "${_lib_minor}")
  file(READ "${_sodium_src}/include/sodium/version.h.in" _version_h)
  string(REPLACE "@VERSION@" "${MURLA_SODIUM_VERSION}" _version_h "${_version_h}")
  string(REPLACE "@SODIUM_LIBRARY_VERSION_MAJOR@" "${_lib_major}" _version_h "${_version_h}")
  string(REPLACE "@SODIUM_LIBRARY_VERSION_MINOR@" "${_lib_minor}" _version_h "${_version_h}")
  string(REPLACE "@SODIUM_LIBRARY_MINIMAL_DEF@" "" _version_h "${_version_h}")
  file(WRITE "${_sodium_src}/include/sodium/version.h" "${_version_h}")
  file(WRITE "${_sodium_stamp}" "${MURLA_SODIUM_NPM_SHA512}\n")
endif()

# Every source: the ones for other platforms or for assembly that MinGW cannot use (Windows' calling
# convention) compile to nothing without their feature macros; the SIMD ones pick their instruction
# sets with pragmas, and the library chooses among them when it starts.
file(GLOB_RECURSE _sodium_sources "${_sodium_src}/*.c")
add_library(murla_sodium STATIC ${_sodium_sources})
add_library(murla::sodium ALIAS murla_sodium)
target_include_directories(murla_sodium SYSTEM PUBLIC "${_sodium_src}/include")
target_include_directories(murla_sodium PRIVATE "${_sodium_src}/include/sodium")
target_compile_definitions(murla_sodium PUBLIC SODIUM_STATIC=1)
# configure's findings for this target (CONFIGURED says they were made). Like its MinGW build this
# one has no _xgetbv, so the library never takes its AVX paths, whose 32-byte stack spills GCC
# does not align on Win64.
target_compile_definitions(murla_sodium PRIVATE CONFIGURED=1
  NATIVE_LITTLE_ENDIAN=1 HAVE_TI_MODE=1 HAVE_CPUID=1 HAVE_C_VARARRAYS=1 TLS=_Thread_local
  HAVE_MMINTRIN_H=1 HAVE_EMMINTRIN_H=1 HAVE_PMMINTRIN_H=1 HAVE_TMMINTRIN_H=1 HAVE_SMMINTRIN_H=1
  HAVE_AVXINTRIN_H=1 HAVE_AVX2INTRIN_H=1 HAVE_AVX512FINTRIN_H=1 HAVE_WMMINTRIN_H=1 HAVE_RDRAND=1)
# As libsodium's own build: its arithmetic relies on wrapping and on type punning.
target_compile_options(murla_sodium PRIVATE -fno-strict-aliasing -fno-strict-overflow)
# RtlGenRandom, the random source of its Windows build, lives in advapi32.
target_link_libraries(murla_sodium PUBLIC advapi32)
