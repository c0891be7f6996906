doz_fuzz(NAME frame_decoder_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/frame_decoder_fuzz.cc
  LIBS doz_capture
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/frame_decoder)
