# Helpers shared by the subsystem CMakeLists.

# doz_test(NAME <name> SOURCES <files...> LIBS <libs...>)
# One GoogleTest executable, discovered by ctest.
function(doz_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} doz_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    DOZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DOZ_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# doz_fuzz(NAME <name> SOURCE <file> LIBS <libs...> CORPUS <dir>)
# A fuzz target defines LLVMFuzzerTestOneInput. It always builds as a plain program that
# ctest runs over its corpus (so the corpus is a regression test); with DOZ_FUZZ it also
# builds as a libFuzzer binary <name>_libfuzzer.
function(doz_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus_runner.cc)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} doz_test_includes)
  add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} ${F_CORPUS})
  if(DOZ_FUZZ)
    add_executable(${F_NAME}_libfuzzer ${F_SOURCE})
    target_link_libraries(${F_NAME}_libfuzzer PRIVATE ${F_LIBS} doz_test_includes)
    target_compile_options(${F_NAME}_libfuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME}_libfuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  endif()
endfunction()

# doz_bench(NAME <name> SOURCES <files...> LIBS <libs...>)
function(doz_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} doz_test_includes benchmark::benchmark)
endfunction()
