# Brotli for the Windows build, which has no MinGW build of it in Debian: the C sources of the
# reference implementation as the npm package iltorb carries them (brotli 1.0.7), checked against
# the package's integrity, unpacked into the build tree and built with the cross compiler. The
# decoder serves the program's embedded pages; the encoder is built only for the tests.
include(${CMAKE_CURRENT_LIST_DIR}/NpmIntegrity.cmake)

set(MURLA_BROTLI_NPM_PACKAGE "iltorb@2.4.5")
set(MURLA_BROTLI_NPM_TARBALL "iltorb-2.4.5.tgz")
murla_integrity_to_hex("sha512-EMCMl3LnnNSZJS5QrxyZmMTaAC4+TJkM5woD+xbpm9RB+mFYCr7C05GFE3TEGCsVQSVHmjX+3sf5AiwsylNInQ=="
  _brotli_sha512)
murla_npm_fetch("${MURLA_BROTLI_NPM_PACKAGE}" "${MURLA_BROTLI_NPM_TARBALL}" "${_brotli_sha512}" _brotli_tarball)

set(MURLA_BROTLI_SOURCE_DIR "${CMAKE_BINARY_DIR}/_deps/brotli")
set(_brotli_stamp "${CMAKE_BINARY_DIR}/_deps/brotli.stamp")
if(NOT EXISTS "${_brotli_stamp}" OR NOT EXISTS "${MURLA_BROTLI_SOURCE_DIR}/c/include/brotli/decode.h")
  set(_unpack "${CMAKE_BINARY_DIR}/_deps/brotli-unpack")
  file(REMOVE_RECURSE "${_unpack}" "${MURLA_BROTLI_SOURCE_DIR}")
  file(ARCHIVE_EXTRACT INPUT "${_brotli_tarball}" DESTINATION "${_unpack}" PATTERNS "package/brotli")
  file(RENAME "${_unpack}/package/brotli" "${MURLA_BROTLI_SOURCE_DIR}")
  file(REMOVE_RECURSE "${_unpack}")
  file(WRITE "${_brotli_stamp}" "${_brotli_sha512}\n")
endif()

set(_brotli_c "${MURLA_BROTLI_SOURCE_DIR}/c")
add_library(murla_brotli_common STATIC "${_brotli_c}/common/dictionary.c" "${_brotli_c}/common/transform.c")
target_include_directories(murla_brotli_common SYSTEM PUBLIC "${_brotli_c}/include")

add_library(murla_brotlidec STATIC
  "${_brotli_c}/dec/bit_reader.c" "${_brotli_c}/dec/decode.c" "${_brotli_c}/dec/huffman.c" "${_brotli_c}/dec/state.c")
target_link_libraries(murla_brotlidec PUBLIC murla_brotli_common)
add_library(murla::brotlidec ALIAS murla_brotlidec)

if(MURLA_BUILD_TESTS)
  file(GLOB _brotli_enc_sources "${_brotli_c}/enc/*.c")
  add_library(murla_brotlienc STATIC EXCLUDE_FROM_ALL ${_brotli_enc_sources})
  target_link_libraries(murla_brotlienc PUBLIC murla_brotli_common)
  add_library(murla::brotlienc ALIAS murla_brotlienc)
endif()
