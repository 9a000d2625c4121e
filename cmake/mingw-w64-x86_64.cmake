# Cross build for 64-bit Windows with MinGW-w64 (the posix thread model, so std::thread and
# std::mutex work). Programs are linked statically: they import only system DLLs, and run under
# Wine without the cross compiler's runtime DLLs on a path.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MURLA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MURLA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MURLA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MURLA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MURLA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, through a runner that reports how a program ended when it did not
# end well (scripts/wine-test-run). The wine64 package's own loader avoids the launcher's hint
# about a missing 32-bit Wine.
find_program(MURLA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT MURLA_WINE64)
  find_program(MURLA_WINE64 NAMES wine64 wine)
endif()
if(MURLA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test-run;${MURLA_WINE64}")
endif()
