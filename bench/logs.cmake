# nginx lines: scanner against RE2, the whole line-to-record step, and following a file that
# another process appends to. The whole-process replay is timed by nginx_replay_bench.sh.
doz_bench(NAME nginx_parse_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nginx_parse_bench.cc
  LIBS doz_logs doz_test_support)
# The format check a log source runs as it starts (1000 lines from the head or the tail).
doz_bench(NAME format_check_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_check_bench.cc
  LIBS doz_logs)
# The floor of the whole-process replays (bench/replay_bench.sh): every line read and
# published unchanged.
doz_bench(NAME line_floor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_floor.cc
  LIBS doz_logs doz_test_support)
