kluva_fuzzer(watch_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_records.cpp DEPS watch)
kluva_fuzzer(watch_index_lines SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_index_lines.cpp DEPS catalog)
