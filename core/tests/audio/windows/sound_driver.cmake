# Read by ctest after the discovered Wine capture tests: they record through Wine's PulseAudio
# driver, which the rest of the Wine run keeps off; the cases named "WithoutSoundDriver" keep it
# off too.
foreach(test IN LISTS core_wine_audio_tests_TESTS)
  if(test MATCHES "WithoutSoundDriver")
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml,winealsa.drv,winepulse.drv=d")
  else()
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml,winealsa.drv=d")
  endif()
endforeach()
