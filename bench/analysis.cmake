kluva_bench(analysis SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_bench.cpp ${PROJECT_SOURCE_DIR}/tests/analysis/reference.cpp
  DEPS analysis audio_telemetry)
target_include_directories(bench_analysis PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(bench_analysis PRIVATE -ffp-contract=off)
