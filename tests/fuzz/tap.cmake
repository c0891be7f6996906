# Fuzz target of the tap's live view: the reading of the metrics text.
doz_fuzz(NAME metrics_text_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/metrics_text_fuzz.cc
  LIBS doz_tap_top
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/metrics_text)
