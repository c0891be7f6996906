# Delivery sinks: the gRPC path (to a local server built from vex.proto) and the HTTPS
# log-service path (to a local python3 endpoint).
doz_bench(NAME rpc_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cc
    ${PROJECT_SOURCE_DIR}/tests/delivery/rpc_test_server.cc
  LIBS doz_delivery doz_proto_vex doz_test_support)
doz_bench(NAME log_service_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_service_bench.cc
    ${PROJECT_SOURCE_DIR}/tests/delivery/log_service_test_server.cc
  LIBS doz_delivery doz_test_support)
