kluva_bench(midi SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_bench.cpp DEPS midi)
