# Apache / LTSV reader and source tests (a second executable of the logs directory).
pkg_check_modules(re2_test REQUIRED IMPORTED_TARGET re2)
doz_test(NAME logs_apache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apache_reader_test.cc ${CMAKE_CURRENT_LIST_DIR}/apache_source_test.cc
  LIBS doz_logs PkgConfig::re2_test)
