kluva_bench(watch SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_bench.cpp DEPS watch)
