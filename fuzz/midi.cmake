kluva_fuzzer(midi_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_roundtrip.cpp DEPS midi)
