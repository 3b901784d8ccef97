# This tree beside an older release on one machine (release_test.sh): the
# script builds 0.1.0 from the git history into the build folder, once, and
# runs its processes beside this tree's.  Registered where the command is
# built; not in the sanitizer runs (label "uninstrumented"): the old release
# is built without them.  Included from tests/CMakeLists.txt.
if(TARGET ravelin_cli)
  find_package(Git QUIET)
  set(git "${GIT_EXECUTABLE}")
  if(NOT git)
    set(git git)
  endif()
  add_executable(release_peer compat/release_peer.cpp)
  target_link_libraries(release_peer PRIVATE ravelin ravelin_warnings)
  add_test(NAME releases_stay_apart
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/compat/release_test.sh
            ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/compat
            ${CMAKE_COMMAND} ${CMAKE_CXX_COMPILER} ${git}
            $<TARGET_FILE:ravelin_cli> $<TARGET_FILE:release_peer>
            $<TARGET_FILE:ravelin_on_private_shm>)
  set_tests_properties(releases_stay_apart PROPERTIES
    LABELS "release;tools;uninstrumented" SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
