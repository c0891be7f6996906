doz_fuzz(NAME ajp13_parse_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ajp13_parse_fuzz.cc
  LIBS doz_ajp13 CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/ajp13_parse)
