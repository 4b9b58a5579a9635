kluva_test(midi
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/midi_parse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/midi_normalize_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/midi_analysis_test.cpp
  DEPS midi)
