# Request-list replay, in process, to a local nats-server.
doz_bench(NAME request_list_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/request_list_bench.cc
  LIBS doz_request_list doz_record doz_util doz_test_support)
