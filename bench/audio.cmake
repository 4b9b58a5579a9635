kluva_bench(audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp DEPS audio base)
