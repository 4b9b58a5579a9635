kluva_module(midi
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/midi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/midi_normalize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/midi_analysis.cpp
    ${CMAKE_CURRENT_LIST_DIR}/midi_bytes.cpp
  DEPS base analysis)
