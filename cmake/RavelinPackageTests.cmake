# Tests of the library as a package: what its shared object exports.
if(RAVELIN_LIBRARY_TYPE STREQUAL "SHARED")
  add_test(NAME exported_symbols
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-exports.sh
            $<TARGET_FILE:ravelin> ${PROJECT_VERSION_MAJOR})
  set_tests_properties(exported_symbols PROPERTIES TIMEOUT 60 LABELS package)
endif()
