# The capture packet path on one core, and the whole savefile-to-NATS path.
doz_bench(NAME packet_path_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_path_bench.cc
  LIBS doz_capture doz_delivery doz_metrics doz_test_support)
# Whole-process helpers for bench/capture_bench.sh: the floor (frames read and every payload
# published, nothing else), a frame injector for live capture, and a counting subscriber.
doz_bench(NAME capture_floor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_floor.cc
  LIBS doz_capture doz_test_support)
doz_bench(NAME frame_injector
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_injector.cc
  LIBS doz_capture)
doz_bench(NAME nats_count
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nats_count.cc
  LIBS doz_test_support)
