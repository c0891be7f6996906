# Dispatch of records to a local nats-server through publishRequest, next to the raw client.
doz_bench(NAME publish_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_bench.cc
  LIBS doz_delivery doz_test_support)

# The floor of acknowledged delivery (nats.c's asynchronous JetStream publish alone), run by
# bench/jetstream_replay.sh beside the sensor.
pkg_check_modules(NATS_BENCH REQUIRED IMPORTED_TARGET libnats)
add_executable(jetstream_floor ${CMAKE_CURRENT_LIST_DIR}/jetstream_floor.cc)
target_link_libraries(jetstream_floor PRIVATE PkgConfig::NATS_BENCH)
