doz_bench(NAME ajp13_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ajp13_bench.cc LIBS doz_ajp13)
