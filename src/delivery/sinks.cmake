# The gRPC client (RPC delivery) and the HTTPS log-service forwarding of doz_delivery.
# gRPC::grpc++ comes from proto/vex.cmake (global imported targets).
find_package(CURL REQUIRED)
target_sources(doz_delivery PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_service.cc
  ${CMAKE_CURRENT_LIST_DIR}/rpc_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/rpc_result.cc)
target_link_libraries(doz_delivery PUBLIC doz_proto_vex gRPC::grpc++
  PRIVATE CURL::libcurl absl::synchronization)
