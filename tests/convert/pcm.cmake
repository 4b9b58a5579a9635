kluva_test(pcm SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/probe_test.cpp DEPS pcm)
