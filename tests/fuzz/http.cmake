# HTTP request heads and request targets: processHTTP over arbitrary bytes.
doz_fuzz(NAME http_head_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/http_head_fuzz.cc
  LIBS doz_http doz_net
  CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/http_head)
