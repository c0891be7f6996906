# The RPC client and log-service tests: a real gRPC server built from vex.proto and a real
# HTTPS endpoint (python3 http.server with a certificate made by openssl).
doz_test(NAME delivery_sinks_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_service_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/log_service_test_server.cc
    ${CMAKE_CURRENT_LIST_DIR}/rpc_client_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rpc_test_server.cc
  LIBS doz_delivery doz_proto_vex)
