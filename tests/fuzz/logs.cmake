# Fuzz targets of the logs directory.
doz_fuzz(NAME nginx_line_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/nginx_line_fuzz.cc
  LIBS doz_logs
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/nginx_line)
# Links RE2 itself: RE2 is the scanner's reference here.
pkg_check_modules(DOZ_RE2_FUZZ REQUIRED IMPORTED_TARGET re2)
doz_fuzz(NAME nginx_scanner_diff_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/nginx_scanner_diff_fuzz.cc
  LIBS doz_logs PkgConfig::DOZ_RE2_FUZZ
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/nginx_scanner_diff)

# The Apache and LTSV targets of this directory, when present.
include(${CMAKE_CURRENT_LIST_DIR}/apache.cmake OPTIONAL)
doz_fuzz(NAME format_check_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/format_check_fuzz.cc
  LIBS doz_logs
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/format_check)

doz_fuzz(NAME position_file_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/position_file_fuzz.cc
  LIBS doz_logs
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/position_file)
