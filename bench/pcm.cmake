kluva_bench(pcm SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcm_bench.cpp DEPS pcm base)
