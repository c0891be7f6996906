# The capture packet path on one core, and the whole savefile-to-NATS path.
doz_bench(NAME packet_path_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_path_bench.cc
  LIBS doz_capture doz_delivery doz_metrics doz_test_support)
