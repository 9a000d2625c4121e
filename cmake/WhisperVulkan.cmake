# whisper.cpp's Vulkan backend as the module murla-vulkan (cmake/vulkan), which the program loads
# at run time from its own folder. It is built once per set of inputs and kept in the dependency
# cache, outside the build tree, as the Windows whisper.cpp build is: the key covers the source
# tarball, the module project, the compilers, the build type, CMake, glslc and the Vulkan
# headers, so a change to any of them builds a new entry; an entry is only ever complete
# (installed beside it, then renamed). Its shaders are compiled through a SPIR-V cache of their
# own (cmake/vulkan/glslc-cached.in), which the Linux and the Windows build share.
#
# Gives the imported target murla::murla-vulkan.

function(_murla_vulkan_step work)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${work}.log" ERROR_FILE "${work}.log" RESULT_VARIABLE failed)
  if(failed)
    file(READ "${work}.log" log)
    message(FATAL_ERROR "the Vulkan backend did not build (${work}.log):\n${log}")
  endif()
endfunction()

function(murla_prebuilt_vulkan)
  set(project_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vulkan")
  find_program(MURLA_GLSLC glslc)
  if(NOT MURLA_GLSLC OR NOT EXISTS /usr/include/vulkan/vulkan.hpp)
    message(FATAL_ERROR "The Vulkan backend needs glslc and the Vulkan headers: install the Debian packages of "
      "scripts/packages.txt, or configure with -DMURLA_VULKAN=OFF")
  endif()
  execute_process(COMMAND "${MURLA_GLSLC}" --version OUTPUT_VARIABLE glslc_version OUTPUT_STRIP_TRAILING_WHITESPACE)

  set(key_text "${MURLA_WHISPER_NPM_SHA512}\n${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_VERSION}\n")
  string(APPEND key_text "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION}\n${CMAKE_BUILD_TYPE}\n")
  string(APPEND key_text "${CMAKE_VERSION}\n${glslc_version}\n")
  file(GLOB project_files "${project_dir}/*")
  list(SORT project_files)
  foreach(input ${project_files} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" "${CMAKE_TOOLCHAIN_FILE}"
                /usr/include/vulkan/vulkan_core.h)
    if(EXISTS "${input}")
      file(SHA256 "${input}" digest)
      string(APPEND key_text "${digest}\n")
    endif()
  endforeach()
  string(SHA256 key "${key_text}")
  string(SUBSTRING "${key}" 0 16 key)
  if(WIN32)
    set(platform windows)
  else()
    set(platform linux)
  endif()
  set(dest "${MURLA_DEPS_CACHE}/whisper-vulkan-${platform}-${key}")
  # SPIR-V depends only on the shader tree and the compiler.
  string(SHA256 spirv_key "${MURLA_WHISPER_NPM_SHA512}\n${glslc_version}\n")
  string(SUBSTRING "${spirv_key}" 0 16 spirv_key)
  set(spirv "${MURLA_DEPS_CACHE}/vulkan-spirv-${spirv_key}")

  file(MAKE_DIRECTORY "${MURLA_DEPS_CACHE}")
  # Two checkouts configuring at once build it once.
  file(LOCK "${MURLA_DEPS_CACHE}/whisper-vulkan-${platform}.lock" GUARD FUNCTION TIMEOUT 7200)
  if(NOT EXISTS "${dest}/cmake/murla-vulkan.cmake")
    message(STATUS "Vulkan backend (${platform}): building it once into ${dest}")
    # A work folder left by a failed attempt is built on, not thrown away.
    set(work "${CMAKE_BINARY_DIR}/_deps/vulkan-prebuild")
    file(REMOVE_RECURSE "${dest}.partial")
    set(jobs)
    if(DEFINED ENV{MURLA_JOBS})
      set(jobs --parallel "$ENV{MURLA_JOBS}")
    endif()
    set(launcher)
    if(CCACHE_PROGRAM)
      set(launcher "-DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}")
    endif()
    set(toolchain)
    if(CMAKE_TOOLCHAIN_FILE)
      set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
    endif()
    _murla_vulkan_step("${work}" "${CMAKE_COMMAND}" -S "${project_dir}" -B "${work}" -G "${CMAKE_GENERATOR}"
      ${toolchain} ${launcher} "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
      "-DMURLA_WHISPER_SOURCE_DIR=${MURLA_WHISPER_SOURCE_DIR}" "-DMURLA_SPIRV_CACHE=${spirv}"
      "-DCMAKE_INSTALL_PREFIX=${dest}.partial")
    _murla_vulkan_step("${work}" "${CMAKE_COMMAND}" --build "${work}" ${jobs})
    _murla_vulkan_step("${work}" "${CMAKE_COMMAND}" --install "${work}")
    file(RENAME "${dest}.partial" "${dest}")
    file(REMOVE_RECURSE "${work}")
  endif()
  include("${dest}/cmake/murla-vulkan.cmake")
endfunction()
