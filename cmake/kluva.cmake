# Helpers that keep the per-module CMake lists short.

# kluva_module(name SOURCES a.cpp ... [DEPS other_module ...] [LIBS system_lib ...])
# Defines the static library kluva_<name>; headers are included as "<module>/<file>.h".
function(kluva_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(kluva_${name} STATIC ${M_SOURCES})
  target_include_directories(kluva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  foreach(dep ${M_DEPS})
    target_link_libraries(kluva_${name} PUBLIC kluva_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(kluva_${name} PUBLIC ${M_LIBS})
  endif()
endfunction()

# kluva_test(name SOURCES a_test.cpp ... [DEPS module ...] [LIBS ...] [LABELS ...])
# A GoogleTest binary. Tests may run `kluva-cli` through KLUVA_CLI_PATH and
# find the source tree through KLUVA_SOURCE_DIR.
function(kluva_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE kluva_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  foreach(dep ${T_DEPS})
    target_link_libraries(test_${name} PRIVATE kluva_${dep})
  endforeach()
  if(T_LIBS)
    target_link_libraries(test_${name} PRIVATE ${T_LIBS})
  endif()
  add_dependencies(test_${name} kluva-cli)
  target_compile_definitions(test_${name} PRIVATE
    KLUVA_CLI_PATH="$<TARGET_FILE:kluva-cli>"
    KLUVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
