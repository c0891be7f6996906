doz_fuzz(NAME command_line_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/command_line_fuzz.cc
  LIBS doz_settings
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/command_line)
