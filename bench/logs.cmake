# nginx lines: scanner against RE2, the whole line-to-record step, and following a file that
# another process appends to. The whole-process replay is timed by nginx_replay_bench.sh.
doz_bench(NAME nginx_parse_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nginx_parse_bench.cc
  LIBS doz_logs doz_test_support)
