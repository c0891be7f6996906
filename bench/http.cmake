# processHTTP on typical request heads, and the address work of the packet path.
doz_bench(NAME http_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cc LIBS doz_http doz_net)
