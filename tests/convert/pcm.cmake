kluva_test(pcm SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcm_test.cpp DEPS pcm)
