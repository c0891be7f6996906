# vex.proto: the RPC service schema. The generated code lives in the build tree only;
# linking doz_proto_vex registers "vex.proto" (after "request.proto", which it imports)
# in the process's generated descriptor pool.
find_package(gRPC CONFIG REQUIRED)

set(DOZ_VEX_GENERATED
  ${CMAKE_CURRENT_BINARY_DIR}/vex.pb.cc
  ${CMAKE_CURRENT_BINARY_DIR}/vex.pb.h
  ${CMAKE_CURRENT_BINARY_DIR}/vex.grpc.pb.cc
  ${CMAKE_CURRENT_BINARY_DIR}/vex.grpc.pb.h)
add_custom_command(
  OUTPUT ${DOZ_VEX_GENERATED}
  COMMAND protobuf::protoc
    -I ${CMAKE_CURRENT_SOURCE_DIR}
    --cpp_out=${CMAKE_CURRENT_BINARY_DIR}
    --grpc_out=${CMAKE_CURRENT_BINARY_DIR}
    --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
    ${CMAKE_CURRENT_SOURCE_DIR}/vex.proto
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vex.proto ${CMAKE_CURRENT_SOURCE_DIR}/request.proto
    protobuf::protoc gRPC::grpc_cpp_plugin
  COMMENT "Generating vex.pb and vex.grpc.pb"
  VERBATIM)

add_library(doz_proto_vex STATIC
  ${CMAKE_CURRENT_BINARY_DIR}/vex.pb.cc
  ${CMAKE_CURRENT_BINARY_DIR}/vex.grpc.pb.cc)
# Generated code is not ours to keep warning-free.
target_compile_options(doz_proto_vex PRIVATE -w)
target_include_directories(doz_proto_vex SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(doz_proto_vex PUBLIC doz_proto_request gRPC::grpc++ protobuf::libprotobuf)
