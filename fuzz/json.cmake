kluva_fuzzer(json_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_parse.cpp DEPS json)
