# Builds the pinned whisper.cpp tree (see WhisperSource.cmake) with its own CMake: a static
# library with the CPU backend, no examples, tests or server. Link the target `whisper`; it brings
# ggml, ggml-base, ggml-cpu and Threads.
#
# GPU: the Vulkan backend is off here (no Vulkan SDK on the build machines; Debian 12's headers are
# too old for ggml's Vulkan code). On a machine with the Vulkan SDK (headers, loader and glslc),
# configure with
#     cmake --preset release -DGGML_VULKAN=ON
# and `use_gpu` then runs the model on the first Vulkan device. Without it, `use_gpu` still works:
# the library falls back to the CPU.
#
# The whisper tree asks for CMake 3.5, whose policies make `option()` overwrite plain variables;
# the root sets CMAKE_POLICY_DEFAULT_CMP0077 NEW so the values below are the ones it sees.

option(GGML_VULKAN "Build whisper.cpp's Vulkan backend (needs the Vulkan SDK)" OFF)
# -march=native would tie the binary to the build machine; use a fixed x86-64 level instead.
option(GGML_NATIVE "Optimise whisper.cpp for the build machine only" OFF)

function(murla_build_whisper)
  set(BUILD_SHARED_LIBS OFF)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(GGML_BUILD_TESTS OFF)
  set(GGML_BUILD_EXAMPLES OFF)
  set(GGML_ALL_WARNINGS OFF)
  set(GGML_BACKEND_DL OFF)
  set(GGML_CPU ON)
  if(NOT GGML_NATIVE AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    # Without these a non-native build gets plain SSE2, several times slower.
    foreach(isa SSE42 AVX AVX2 FMA F16C BMI2)
      set(GGML_${isa} ON)
    endforeach()
  endif()
  # Line tables only: full debug information of the library costs a quarter of its compile time,
  # and a crash report needs no more than its functions and lines.
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
  if(WIN32)
    # The Windows program must not need libgomp-1.dll next to it.
    set(GGML_OPENMP OFF)
  endif()
  add_subdirectory("${MURLA_WHISPER_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/whisper-build"
    EXCLUDE_FROM_ALL SYSTEM)
  if(WIN32 AND TARGET ggml-cpu)
    # ggml asks for THREAD_POWER_THROTTLING_STATE from Windows 8 on, which Debian's MinGW-w64
    # headers lack; the call is only a scheduling hint.
    target_compile_definitions(ggml-cpu PRIVATE _WIN32_WINNT=0x0601)
  endif()
endfunction()

# The Windows cross build takes it from the dependency cache (WhisperPrebuilt.cmake), except in
# the helper project that fills the cache.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT MURLA_WHISPER_PREBUILD)
  include("${CMAKE_CURRENT_LIST_DIR}/WhisperPrebuilt.cmake")
  murla_prebuilt_whisper()
else()
  murla_build_whisper()
endif()
