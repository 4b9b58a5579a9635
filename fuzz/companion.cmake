if(TARGET kluva_companion)
  kluva_fuzzer(companion_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/companion_answers.cpp DEPS companion)
endif()
