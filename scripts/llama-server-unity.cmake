# Included after each project() of the llama.cpp tree by scripts/llama-server.sh: the tree is
# built as a unity build (sources compiled in batches, about a tenth of the compiler runs, most of
# them spent on the same headers). The sources named in MURLA_UNITY_ALONE define a file-local
# name that another source of their target defines too, so they are compiled on their own.
if(NOT _murla_unity_scheduled)
  set(_murla_unity_scheduled ON)

  function(_murla_unity_alone)
    # Every folder of the tree: a source's properties belong to the folder of its target.
    set(dirs "${CMAKE_SOURCE_DIR}")
    set(queue "${CMAKE_SOURCE_DIR}")
    while(queue)
      list(POP_FRONT queue dir)
      get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
      list(APPEND dirs ${subdirs})
      list(APPEND queue ${subdirs})
    endwhile()
    set(files)
    foreach(file IN LISTS MURLA_UNITY_ALONE)
      if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${file}")
        message(FATAL_ERROR "MURLA_UNITY_ALONE: no such source ${file}")
      endif()
      list(APPEND files "${CMAKE_SOURCE_DIR}/${file}")
    endforeach()
    if(files)
      set_source_files_properties(${files} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endfunction()

  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _murla_unity_alone)
endif()
