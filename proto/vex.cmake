# vex.proto: the RPC service schema. The generated code lives in the build tree only;
# linking doz_proto_vex registers "vex.proto" (after "request.proto", which it imports)
# in the process's generated descriptor pool.
# gRPC is looked up once, here, with its imported targets global so that the delivery
# library sees the same ones. Its package configuration links re2::re2 but defines it only
# when nothing has claimed the name re2 before (a cached re2_FOUND from any pkg-config lookup
# with that prefix suppresses it), so the target is made here when missing.
if(NOT TARGET gRPC::grpc++)
  if(NOT TARGET re2::re2)
    pkg_check_modules(DOZ_GRPC_RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
    add_library(re2::re2 ALIAS PkgConfig::DOZ_GRPC_RE2)
  endif()
  set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
  find_package(gRPC CONFIG REQUIRED)
  unset(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL)
endif()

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
