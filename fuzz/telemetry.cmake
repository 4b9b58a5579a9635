kluva_fuzzer(telemetry SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry.cpp DEPS audio_telemetry)
if(KLUVA_FUZZ)
  # Coverage feedback must come from the readers themselves, not only from
  # the fuzz target's own file.
  target_compile_options(kluva_audio_telemetry PRIVATE -fsanitize=fuzzer-no-link)
endif()
