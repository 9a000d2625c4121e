# Hardening of our own code and programs: targets made after this is included (the third-party
# libraries added before it, such as whisper.cpp, keep their own flags).
if(CMAKE_CROSSCOMPILING AND WIN32)
  # Address-space randomisation with 64-bit entropy, and data pages that never execute.
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  add_compile_options(-fstack-protector-strong)
  # FORTIFY works only with the optimiser: without it (the debug preset) glibc ignores it, and
  # older ones warn in every file.
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  # The relocations are made read-only once the program is loaded, all at once.
  add_link_options(-Wl,-z,relro,-z,now)
endif()
