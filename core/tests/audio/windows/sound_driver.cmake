# Read by ctest after the discovered Wine capture tests: they record through Wine's PulseAudio
# driver, which the rest of the Wine run keeps off; the cases named "WithoutSoundDriver" keep it
# off too. The driver loses or repeats capture when the machine is busy, so the recording cases
# run alone.
foreach(test IN LISTS core_wine_audio_tests_TESTS)
  if(test MATCHES "WithoutSoundDriver")
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml,winealsa.drv,winepulse.drv=d")
  else()
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml,winealsa.drv=d"
      RUN_SERIAL TRUE)
  endif()
endforeach()
