kluva_bench(catalog SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalog_bench.cpp DEPS catalog platform)
