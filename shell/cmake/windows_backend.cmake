# The Win32 + WebView2 backend of the shell, read by ../CMakeLists.txt for the Windows build. The
# WebView2 interfaces are declared in src/windows/webview2.hpp and its loader is found at run time,
# so nothing of WebView2 is needed to build. Brotli comes from cmake/BrotliSource.cmake, PNG goes
# through zlib.
include(BrotliSource)

set(_generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
set(_embedded)
foreach(pair "murla_bridge.js|bridge_script" "windows/webview2_channel.js|webview2_channel_script")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 script)
  list(GET pair 1 symbol)
  get_filename_component(stem "${script}" NAME_WE)
  set(out "${_generated}/${stem}_js.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/src/${script} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/${script}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake"
    COMMENT "Embedding ${script}"
    VERBATIM)
  list(APPEND _embedded "${out}")
endforeach()

file(GLOB_RECURSE shell_sources CONFIGURE_DEPENDS src/*.cpp)
list(FILTER shell_sources EXCLUDE REGEX "/src/(.*/)?linux/")
add_library(murla_shell STATIC ${shell_sources} ${_embedded})
add_library(murla::shell ALIAS murla_shell)
target_include_directories(murla_shell PUBLIC include PRIVATE src ${MURLA_ZLIB_INCLUDE})
target_compile_definitions(murla_shell PRIVATE UNICODE _UNICODE)
target_link_libraries(murla_shell
  PUBLIC murla::core
  PRIVATE murla::brotlidec ${MURLA_ZLIB_STATIC} user32 gdi32 shell32 shlwapi ole32 shcore dwmapi advapi32 uuid)
murla_warnings(murla_shell)

if(MURLA_BUILD_TESTS)
  # The tests that need no display, as on Linux (the page rules and the autostart entry are
  # Linux's own; the Run key has its test in tests/windows). The dispatcher's and the task
  # runner's tests wait on std::latch, whose wait in this MinGW GCC 12 can miss its wake-up and
  # hang; tests/windows drives the dispatcher through the real message loop instead.
  file(GLOB shell_test_sources CONFIGURE_DEPENDS tests/*_test.cpp)
  list(FILTER shell_test_sources EXCLUDE REGEX "/(page_rules|autostart|loop_dispatcher|task_runner)_test\\.cpp$")
  murla_add_test_executable(shell_tests
    SOURCES ${shell_test_sources} tests/test_assets.cpp
    LIBS murla::shell murla::brotlienc ${MURLA_ZLIB_STATIC})
  target_include_directories(shell_tests PRIVATE src tests ${MURLA_ZLIB_INCLUDE})

  # Real windows, tray icon and message loop on Wine's X display.
  # A program with the two windows beside a stand-in WebView2Loader.dll, in a folder of their own:
  # the paths of the web view that a machine without the runtime can reach.
  set(_probe_dir "${CMAKE_CURRENT_BINARY_DIR}/webview-probe")
  add_library(fake_webview2_loader SHARED tests/windows/fake_webview2_loader.cpp)
  target_include_directories(fake_webview2_loader PRIVATE src)
  target_link_options(fake_webview2_loader PRIVATE -static)
  set_target_properties(fake_webview2_loader PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY "${_probe_dir}")
  murla_warnings(fake_webview2_loader)
  add_executable(webview_probe tests/windows/webview_probe.cpp tests/windows/wine_desktop.cpp tests/test_assets.cpp)
  target_include_directories(webview_probe PRIVATE src tests tests/windows ${MURLA_ZLIB_INCLUDE})
  target_link_libraries(webview_probe PRIVATE murla::shell murla::brotlienc ${MURLA_ZLIB_STATIC})
  set_target_properties(webview_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${_probe_dir}")
  murla_warnings(webview_probe)

  file(GLOB shell_wine_test_sources CONFIGURE_DEPENDS tests/windows/*_wine_test.cpp)
  if(shell_wine_test_sources)
    murla_add_test_executable(shell_wine_tests
      SOURCES ${shell_wine_test_sources} tests/test_assets.cpp tests/windows/wine_desktop.cpp
      LIBS murla::shell murla::brotlienc ${MURLA_ZLIB_STATIC} user32 gdi32 shlwapi ole32 advapi32
      LABELS x11)
    target_include_directories(shell_wine_tests PRIVATE src tests tests/windows ${MURLA_ZLIB_INCLUDE})
    target_compile_definitions(shell_wine_tests PRIVATE MURLA_WEBVIEW_PROBE_DIR=L"Z:${_probe_dir}")
    add_dependencies(shell_wine_tests webview_probe fake_webview2_loader)
  endif()
endif()
