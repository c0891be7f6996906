doz_fuzz(NAME request_unmarshal_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/request_unmarshal_fuzz.cc
  LIBS doz_record
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/request_unmarshal)
