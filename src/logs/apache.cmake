# The Apache and LTSV readers and sources, part of doz_logs.
target_sources(doz_logs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/apache_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/apache_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/apache_source.cc
)
