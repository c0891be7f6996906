doz_bench(NAME request_codec_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_codec_bench.cc
  LIBS doz_record doz_proto_request)
