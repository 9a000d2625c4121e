# murla.exe must start on a machine without a graphics driver, which is where vulkan-1.dll comes
# from: the program does not import it; the Vulkan backend it loads at run time does.
# cmake -DOBJDUMP=... -DPROGRAM=murla.exe -DMODULE=murla-vulkan.dll -P vulkan_imports.cmake
function(imports file out)
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${text}")
  string(TOLOWER "${names}" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

imports("${PROGRAM}" program)
imports("${MODULE}" module)
if(program MATCHES "vulkan-1\\.dll")
  message(FATAL_ERROR "${PROGRAM} imports vulkan-1.dll: ${program}")
endif()
if(NOT module MATCHES "vulkan-1\\.dll")
  message(FATAL_ERROR "${MODULE} does not import vulkan-1.dll: ${module}")
endif()
message(STATUS "program: ${program}\nmodule: ${module}")
