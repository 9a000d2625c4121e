# Libraries of the Windows cross build. Debian has no MinGW builds of fmt, spdlog, nlohmann-json
# or GoogleTest, but all four can be used from the sources Debian installs for the host:
# nlohmann-json header-only; fmt and spdlog compiled once here from their headers (their
# header-only forms would compile the same code again in every translation unit, about half of
# each one's compile time); GoogleTest compiled here from /usr/src/googletest.
#
# Only the libraries' own folders are put on the include path, never /usr/include itself, whose
# other headers belong to the host's C library.

set(_host_headers "${CMAKE_BINARY_DIR}/_deps/host-headers")
foreach(dir fmt spdlog nlohmann)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: install the Debian packages of scripts/packages.txt")
  endif()
  if(NOT EXISTS "${_host_headers}/${dir}")
    file(MAKE_DIRECTORY "${_host_headers}")
    file(CREATE_LINK "/usr/include/${dir}" "${_host_headers}/${dir}" SYMBOLIC)
  endif()
endforeach()

add_library(murla_win_fmt STATIC "${CMAKE_CURRENT_LIST_DIR}/windows/fmt_library.cpp")
target_include_directories(murla_win_fmt SYSTEM PUBLIC "${_host_headers}")
add_library(fmt::fmt ALIAS murla_win_fmt)

add_library(murla_win_spdlog STATIC "${CMAKE_CURRENT_LIST_DIR}/windows/spdlog_library.cpp")
target_compile_definitions(murla_win_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_link_libraries(murla_win_spdlog PUBLIC murla_win_fmt)
add_library(spdlog::spdlog ALIAS murla_win_spdlog)

add_library(murla_win_json INTERFACE)
target_include_directories(murla_win_json SYSTEM INTERFACE "${_host_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS murla_win_json)

if(MURLA_BUILD_TESTS)
  set(_gtest_source /usr/src/googletest)
  if(NOT EXISTS "${_gtest_source}/CMakeLists.txt")
    message(FATAL_ERROR "${_gtest_source} is missing: install googletest (scripts/packages.txt)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${_gtest_source}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # Discover the tests when ctest runs (under Wine then), so building needs no Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
