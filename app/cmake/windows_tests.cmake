# Tests of the Windows build, all under Wine: the runtime's pure tests as on Linux, and the
# program on Wine's X display and sound server, in the test process and as murla.exe itself.
file(GLOB app_test_sources CONFIGURE_DEPENDS tests/*_test.cpp)
# The engine start-up's tests stand up a POSIX stand-in server; the updater's sign with minisign
# and pack with libarchive, which the Windows build has neither of.
list(FILTER app_test_sources EXCLUDE REGEX "/(engine_startup|updater|quit)_test\\.cpp$")
if(app_test_sources)
  murla_add_test_executable(app_tests SOURCES ${app_test_sources} LIBS murla::app murla::test_http)
  target_include_directories(app_tests PRIVATE tests "${CMAKE_SOURCE_DIR}/core/tests")
endif()

file(GLOB app_wine_test_sources CONFIGURE_DEPENDS tests/windows/*_wine_test.cpp)
if(app_wine_test_sources)
  # With the shell's stand-in WebView2 runtime, which the program's own test installs.
  murla_add_test_executable(app_wine_tests
    SOURCES ${app_wine_test_sources} tests/windows/wine_session.cpp
            "${CMAKE_SOURCE_DIR}/shell/tests/windows/standin_runtime.cpp"
    LIBS murla::app user32 shell32 version advapi32 ole32 LABELS x11 audio)
  target_include_directories(app_wine_tests PRIVATE tests tests/windows "${CMAKE_SOURCE_DIR}/core/tests"
    "${CMAKE_SOURCE_DIR}/shell/src" "${CMAKE_SOURCE_DIR}/shell/tests/windows")
  # The program as Wine sees the build tree: the host's root is drive Z:.
  target_compile_definitions(app_wine_tests PRIVATE MURLA_PROGRAM="Z:$<TARGET_FILE:murla>"
    MURLA_STANDIN_RUNTIME_DLL=L"Z:$<TARGET_FILE:standin_webview2_runtime>")
  add_dependencies(app_wine_tests murla standin_webview2_runtime)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/sound_driver.cmake")
endif()

# The program imports no vulkan-1.dll; its Vulkan backend does.
if(TARGET murla::murla-vulkan)
  add_test(NAME MurlaExe.ImportsNoVulkanLoader
    COMMAND "${CMAKE_COMMAND}" "-DOBJDUMP=${CMAKE_OBJDUMP}" "-DPROGRAM=$<TARGET_FILE:murla>"
            "-DMODULE=$<TARGET_FILE:murla::murla-vulkan>" -P "${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/vulkan_imports.cmake")
endif()
