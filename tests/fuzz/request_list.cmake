doz_fuzz(NAME csv_reader_fuzz
  SOURCE ${PROJECT_SOURCE_DIR}/tests/fuzz/csv_reader_fuzz.cc
  LIBS doz_request_list
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/csv_reader)
