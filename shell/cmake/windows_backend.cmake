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

  # The stand-in WebView2 runtime, built as the installed runtime's DLL (the tests place it in the
  # Wine prefix as the runtime's installer does) and as WebView2Loader.dll beside a program with
  # the two windows, in a folder of their own: a loader that a user or a package puts there.
  set(_probe_dir "${CMAKE_CURRENT_BINARY_DIR}/webview-probe")
  foreach(standin "standin_webview2_runtime|EmbeddedBrowserWebView|${CMAKE_CURRENT_BINARY_DIR}/webview2-runtime"
                  "standin_webview2_loader|WebView2Loader|${_probe_dir}")
    string(REPLACE "|" ";" standin "${standin}")
    list(GET standin 0 target)
    list(GET standin 1 name)
    list(GET standin 2 dir)
    add_library(${target} SHARED tests/windows/standin_webview2.cpp)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE)
    target_link_libraries(${target} PRIVATE ole32 user32 uuid)
    target_link_options(${target} PRIVATE -static)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${dir}")
    murla_warnings(${target})
  endforeach()
  add_executable(webview_probe tests/windows/webview_probe.cpp tests/windows/wine_desktop.cpp tests/test_assets.cpp)
  target_include_directories(webview_probe PRIVATE src tests tests/windows ${MURLA_ZLIB_INCLUDE})
  target_link_libraries(webview_probe PRIVATE murla::shell murla::brotlienc ${MURLA_ZLIB_STATIC})
  set_target_properties(webview_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${_probe_dir}")
  murla_warnings(webview_probe)

  # Real windows, tray icon, message loop and web views on Wine's X display.
  file(GLOB shell_wine_test_sources CONFIGURE_DEPENDS tests/windows/*_wine_test.cpp)
  if(shell_wine_test_sources)
    murla_add_test_executable(shell_wine_tests
      SOURCES ${shell_wine_test_sources} tests/test_assets.cpp tests/windows/wine_desktop.cpp
              tests/windows/standin_runtime.cpp
      LIBS murla::shell murla::brotlienc ${MURLA_ZLIB_STATIC} user32 gdi32 shlwapi ole32 advapi32 shell32
      LABELS x11)
    target_include_directories(shell_wine_tests PRIVATE src tests tests/windows ${MURLA_ZLIB_INCLUDE})
    target_compile_definitions(shell_wine_tests PRIVATE MURLA_WEBVIEW_PROBE_DIR=L"Z:${_probe_dir}"
      MURLA_STANDIN_RUNTIME_DLL=L"Z:$<TARGET_FILE:standin_webview2_runtime>")
    add_dependencies(shell_wine_tests webview_probe standin_webview2_loader standin_webview2_runtime)
  endif()
endif()
