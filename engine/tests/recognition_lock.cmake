# Read by ctest after the discovered engine tests. Recognition on the test model keeps every core
# busy for seconds, and side by side such runs only slow each other down (the decoding threads
# wait for each other at every step), so the transcriber's tests take one lock.
foreach(test IN LISTS engine_tests_TESTS)
  if(test MATCHES "^WhisperTranscriber\\.")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK whisper_recognition)
  endif()
endforeach()
