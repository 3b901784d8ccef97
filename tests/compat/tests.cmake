# This tree beside an older release on one machine (release_test.sh): the
# script builds an older release (0.1.0, 0.2.0) from the git history into
# the build folder, once, and runs its processes beside this tree's.  Registered where the command is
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
  # Each older release whose layout this tree refuses: the first, and the
  # one before this one.
  foreach(old "0.1.0;1" "0.2.0;2")
    list(GET old 0 old_release)
    list(GET old 1 old_layout)
    string(REPLACE "." "_" id "${old_release}")
    add_test(NAME releases_stay_apart_${id}
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/compat/release_test.sh
              ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/compat
              ${CMAKE_COMMAND} ${CMAKE_CXX_COMPILER} ${git}
              $<TARGET_FILE:ravelin_cli> $<TARGET_FILE:release_peer>
              $<TARGET_FILE:ravelin_on_private_shm>)
    set_tests_properties(releases_stay_apart_${id} PROPERTIES
      ENVIRONMENT "RAVELIN_OLD_RELEASE=${old_release};RAVELIN_OLD_LAYOUT=${old_layout}"
      LABELS "release;tools;uninstrumented" SKIP_RETURN_CODE 77 TIMEOUT 600)
  endforeach()
endif()
