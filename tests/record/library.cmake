# Tests of the record library's further types: stored form, registry, fingerprint, location.
doz_test(NAME record_library_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/library_json_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/library_request_data_test.cc
  LIBS doz_record)
