# The stored request form, the registry and fingerprint records and the location record.
target_sources(doz_record PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/values.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_data.cc
  ${CMAKE_CURRENT_LIST_DIR}/grs.cc
  ${CMAKE_CURRENT_LIST_DIR}/fingerprint.cc
  ${CMAKE_CURRENT_LIST_DIR}/geoip_record.cc
)
