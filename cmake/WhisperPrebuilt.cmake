# The Windows cross build takes whisper.cpp (whisper, ggml, ggml-base, ggml-cpu) built once and
# kept in the dependency cache, outside the build tree, as the llama-servers are (its Vulkan
# backend, the module murla-vulkan.dll, has its own entry: WhisperVulkan.cmake): a fresh clone or
# an emptied build folder then compiles none of it again. The cache entry is keyed by everything
# that goes into it (the source tarball, the build options in WhisperBuild.cmake and the helper
# project, the toolchain file, the compiler, the build type and CMake), so any change to them
# builds a new entry; an entry is only ever complete (installed beside it, then renamed).

function(_murla_whisper_step work)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${work}.log" ERROR_FILE "${work}.log" RESULT_VARIABLE failed)
  if(failed)
    file(READ "${work}.log" log)
    message(FATAL_ERROR "whisper.cpp for Windows did not build (${work}.log):\n${log}")
  endif()
endfunction()

function(murla_prebuilt_whisper)
  set(project_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/whisper")
  set(key_text "${MURLA_WHISPER_NPM_SHA512}\n${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_VERSION}\n")
  string(APPEND key_text "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION}\n${CMAKE_BUILD_TYPE}\n")
  string(APPEND key_text "${CMAKE_VERSION}\nGGML_NATIVE=${GGML_NATIVE}\n")
  foreach(input "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WhisperBuild.cmake" "${project_dir}/CMakeLists.txt"
                "${CMAKE_TOOLCHAIN_FILE}")
    file(SHA256 "${input}" digest)
    string(APPEND key_text "${digest}\n")
  endforeach()
  string(SHA256 key "${key_text}")
  string(SUBSTRING "${key}" 0 16 key)
  set(dest "${MURLA_DEPS_CACHE}/whisper-windows-${key}")

  file(MAKE_DIRECTORY "${MURLA_DEPS_CACHE}")
  # Two checkouts configuring at once build it once.
  file(LOCK "${MURLA_DEPS_CACHE}/whisper-windows.lock" GUARD FUNCTION TIMEOUT 7200)
  if(NOT EXISTS "${dest}/cmake/murla-whisper.cmake")
    message(STATUS "whisper.cpp for Windows: building it once into ${dest}")
    set(work "${CMAKE_BINARY_DIR}/_deps/whisper-prebuild")
    file(REMOVE_RECURSE "${work}" "${dest}.partial")
    set(jobs)
    if(DEFINED ENV{MURLA_JOBS})
      set(jobs --parallel "$ENV{MURLA_JOBS}")
    endif()
    _murla_whisper_step("${work}" "${CMAKE_COMMAND}" -S "${project_dir}" -B "${work}" -G "${CMAKE_GENERATOR}"
      "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}" "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
      "-DMURLA_WHISPER_SOURCE_DIR=${MURLA_WHISPER_SOURCE_DIR}" "-DGGML_NATIVE=${GGML_NATIVE}"
      "-DCMAKE_INSTALL_PREFIX=${dest}.partial")
    _murla_whisper_step("${work}" "${CMAKE_COMMAND}" --build "${work}" ${jobs})
    _murla_whisper_step("${work}" "${CMAKE_COMMAND}" --install "${work}")
    file(RENAME "${dest}.partial" "${dest}")
    file(REMOVE_RECURSE "${work}")
  endif()

  find_package(Threads REQUIRED)
  include("${dest}/cmake/murla-whisper.cmake")
endfunction()
