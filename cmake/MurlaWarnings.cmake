# Warnings for our own targets only; third-party code is built without them.
function(murla_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  endif()
endfunction()

# Test programs of the Windows build run under Wine, which shows the host's root as drive Z:.
if(CMAKE_CROSSCOMPILING AND WIN32 AND MURLA_FIXTURES MATCHES "^/")
  set(MURLA_FIXTURES_FOR_TESTS "Z:${MURLA_FIXTURES}")
else()
  set(MURLA_FIXTURES_FOR_TESTS "${MURLA_FIXTURES}")
endif()

# One GoogleTest executable per component; tests are discovered so ctest sees each case.
# Extra arguments after LABELS are passed to gtest_discover_tests as labels.
function(murla_add_test_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE MURLA_FIXTURES="${MURLA_FIXTURES_FOR_TESTS}")
  murla_warnings(${name})
  set(labels ${ARG_LABELS})
  if(CMAKE_CROSSCOMPILING AND WIN32)
    # Every test of the Windows build runs under Wine. Only one label: a second one would be read
    # as a property name when the discovered tests are added; the locks below still apply.
    set(labels wine)
  endif()
  set(props)
  if(labels)
    set(props PROPERTIES LABELS "${labels}")
    # Tests on the one test display (focus, clipboard, key grabs) or the one sound server (its
    # sinks) would disturb each other, and real llama-servers each spin a thread per core: each
    # such label is a lock, so they run one at a time.
    foreach(shared IN ITEMS x11 audio llama)
      if(shared IN_LIST ARG_LABELS)
        list(APPEND props RESOURCE_LOCK ${shared})
      endif()
    endforeach()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()
