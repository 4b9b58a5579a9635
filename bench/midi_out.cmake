kluva_bench(midi_out SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_out_bench.cpp DEPS midi_out)
