# Dispatch of records to a local nats-server through publishRequest, next to the raw client.
doz_bench(NAME publish_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_bench.cc
  LIBS doz_delivery doz_test_support)
