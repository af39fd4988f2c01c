# libFuzzer targets: the header check on in-memory bytes, and a whole run on a
# file. Their tests run each for a bounded number of inputs from a seed corpus
# made by the test fixture writer.

set(HULLPEEL_FUZZ_HEADER_RUNS 200000 CACHE STRING "Inputs the header fuzzer test runs")
set(HULLPEEL_FUZZ_RUN_RUNS 2000 CACHE STRING "Inputs the whole-run fuzzer test runs")
set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus)

add_executable(hullpeel_fuzz_seeds src/fuzz/seed_corpus.cc src/testing/dc42_fixture.cc)
target_include_directories(hullpeel_fuzz_seeds PRIVATE src/testing)

foreach(fuzzer header run)
  add_executable(hullpeel_${fuzzer}_fuzzer src/fuzz/${fuzzer}_fuzzer.cc)
  target_link_libraries(hullpeel_${fuzzer}_fuzzer PRIVATE hullpeel_core)
  target_link_options(hullpeel_${fuzzer}_fuzzer PRIVATE -fsanitize=fuzzer)
endforeach()

add_test(NAME fuzz_seed_corpus COMMAND hullpeel_fuzz_seeds ${corpus}/header ${corpus}/run)
set_tests_properties(fuzz_seed_corpus PROPERTIES FIXTURES_SETUP fuzz_corpus)

add_test(NAME fuzz_header
  COMMAND hullpeel_header_fuzzer -runs=${HULLPEEL_FUZZ_HEADER_RUNS} -seed=1 -max_len=128 ${corpus}/header)
set_tests_properties(fuzz_header PROPERTIES
  FIXTURES_REQUIRED fuzz_corpus
  ENVIRONMENT HULLPEEL_FUZZ_REQUIRE_ALL_OUTCOMES=1
  TIMEOUT 900)

add_test(NAME fuzz_run
  COMMAND hullpeel_run_fuzzer -runs=${HULLPEEL_FUZZ_RUN_RUNS} -seed=1 ${corpus}/run)
set_tests_properties(fuzz_run PROPERTIES FIXTURES_REQUIRED fuzz_corpus TIMEOUT 1800)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME fuzz_run_cleanup
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_fuzzer_cleanup_test.py
    --fuzzer $<TARGET_FILE:hullpeel_run_fuzzer> --corpus ${corpus}/run)
set_tests_properties(fuzz_run_cleanup PROPERTIES FIXTURES_REQUIRED fuzz_corpus TIMEOUT 300)
