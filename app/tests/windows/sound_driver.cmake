# Read by ctest after the discovered program tests: the ones that dictate record through Wine's
# PulseAudio driver, which the rest of the Wine run keeps off, and run alone, since the driver
# loses capture when the machine is busy.
foreach(test IN LISTS app_wine_tests_TESTS)
  if(test MATCHES "Dictat")
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml,winealsa.drv=d"
      RUN_SERIAL TRUE)
  endif()
endforeach()
