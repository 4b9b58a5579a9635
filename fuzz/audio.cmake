kluva_fuzzer(wav_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_read.cpp DEPS audio)
# The parser lives in the library; instrument it so the fuzzer sees its branches.
if(KLUVA_FUZZ)
  target_compile_options(kluva_audio PRIVATE -fsanitize=fuzzer-no-link)
endif()
kluva_fuzzer(decode_bytes SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_bytes.cpp DEPS audio)
