doz_fuzz(NAME apache_readers_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/apache_readers_fuzz.cc
  LIBS doz_logs CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/apache_readers)
