kluva_fuzzer(ai_find_string SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_find_string.cpp DEPS ai)
