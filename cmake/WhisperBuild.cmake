# Builds the pinned whisper.cpp tree (see WhisperSource.cmake) with its own CMake: a static
# library with the CPU backend, no examples, tests or server. Link the target `whisper`; it brings
# ggml, ggml-base, ggml-cpu and Threads.
#
# GPU: the Vulkan backend is not linked into the program. It is a module of its own, murla-vulkan
# (cmake/vulkan, cached by WhisperVulkan.cmake), built from Debian's libvulkan-dev, glslc and
# spirv-headers and loaded at run time from the program's folder, so a machine without a Vulkan
# loader or graphics card still starts the program (on the processor). murla_vulkan_beside()
# puts the module next to a program that loads speech models. -DMURLA_VULKAN=OFF leaves it out;
# the program then runs on the processor only.
#
# The whisper tree asks for CMake 3.5, whose policies make `option()` overwrite plain variables;
# the root sets CMAKE_POLICY_DEFAULT_CMP0077 NEW so the values below are the ones it sees.

option(MURLA_VULKAN "Build whisper.cpp's Vulkan backend as the module murla-vulkan" ON)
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
  # The program's own copy is CPU-only; the Vulkan backend is the module.
  set(GGML_VULKAN OFF)
  if(NOT GGML_NATIVE AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    # Without these a non-native build gets plain SSE2, several times slower.
    foreach(isa SSE42 AVX AVX2 FMA F16C BMI2)
      set(GGML_${isa} ON)
    endforeach()
  endif()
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

if(MURLA_VULKAN AND NOT MURLA_WHISPER_PREBUILD)
  include("${CMAKE_CURRENT_LIST_DIR}/WhisperVulkan.cmake")
  murla_prebuilt_vulkan()
endif()

# Copies the Vulkan backend next to `target` after each link, where the program looks for it.
function(murla_vulkan_beside target)
  if(TARGET murla::murla-vulkan)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:murla::murla-vulkan>" "$<TARGET_FILE_DIR:${target}>"
      VERBATIM)
  endif()
endfunction()
