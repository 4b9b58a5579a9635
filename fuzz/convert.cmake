kluva_fuzzer(convert_names SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_names.cpp DEPS convert)
