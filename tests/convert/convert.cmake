add_library(kluva_convert_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/convert_fixtures.cpp)
target_link_libraries(kluva_convert_fixtures PUBLIC kluva_test_support kluva_pcm GTest::gtest)
target_include_directories(kluva_convert_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})

kluva_test(convert_names SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_names_test.cpp DEPS convert convert_fixtures)
kluva_test(convert_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_cli_test.cpp DEPS convert_fixtures pcm)
kluva_test(convert_concurrency SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_concurrency_test.cpp DEPS convert_fixtures convert)
kluva_test(convert_crash SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_crash_test.cpp DEPS convert_fixtures TIMEOUT 600)
