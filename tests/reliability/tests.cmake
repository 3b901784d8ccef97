# Reliability tests: fault injection across processes, stress with exact
# accounting, hostile input.  Included from tests/CMakeLists.txt.
#
# Labels: "reliability", and "stress" on the stress run, whose
# counts RAVELIN_RELIABILITY_SCALE and RAVELIN_STRESS_RECORDS raise
# (docs/reliability.md); "tools" on those that also run the command.
ravelin_add_test(reliability_fault_test SOURCES reliability/fault_test.cpp
  LABELS reliability PROPERTIES TIMEOUT 600)
ravelin_add_test(reliability_stress_test SOURCES reliability/stress_test.cpp
  LABELS stress PROPERTIES TIMEOUT 1800)
ravelin_add_test(reliability_bad_input_test SOURCES reliability/bad_input_test.cpp
  LABELS reliability PROPERTIES TIMEOUT 600)

# 32/64-bit sharing, against a peer built with -m32 (the m32 preset builds it).
set(RAVELIN_PEER32 "" CACHE FILEPATH "32-bit width peer for the 32/64-bit sharing test")
ravelin_add_test(reliability_width_test SOURCES reliability/width_test.cpp
  DEFINES RAVELIN_PEER32="${RAVELIN_PEER32}" LABELS reliability)

# As user 65534 (root only): one namespace folder for all of them.
ravelin_add_test(reliability_other_user_test SOURCES reliability/other_user_test.cpp
  LABELS reliability PROPERTIES RESOURCE_LOCK user65534)

# Combined writes across processes, and processes killed at every step of
# the combining protocol (the library with its test hooks).
ravelin_add_test(reliability_combine_test SOURCES reliability/combine_test.cpp HOOKED
  LABELS reliability PROPERTIES TIMEOUT 900)

# The writers' hand-off to slow, stopped and fast listeners.
ravelin_add_test(reliability_handoff_test SOURCES reliability/handoff_test.cpp
  LABELS reliability PROPERTIES TIMEOUT 600)

# A process that forks and ends before its child: the daemon pattern.  Its
# processes end through exit() after a fork, as the programs they stand for
# do, holding the memory of threads they do not have (a listener's buffer),
# which a leak check would count as theirs.
set(daemon_properties "")
if(RAVELIN_SANITIZE STREQUAL "address")
  set(daemon_properties PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
ravelin_add_test(reliability_daemon_test SOURCES reliability/daemon_test.cpp
  LABELS reliability ${daemon_properties})

# A full /dev/shm, in private mount namespaces with tiny tmpfs mounts.
if(TARGET ravelin_cli)
  ravelin_add_test(reliability_full_shm_test SOURCES reliability/full_shm_test.cpp
    DEFINES RAVELIN_CLI_PATH="$<TARGET_FILE:ravelin_cli>" DEPENDS ravelin_cli
    LABELS reliability tools)
endif()

# Descriptors, forks and other releases' objects, each in a mount namespace
# of its own.
if(TARGET ravelin_cli)
  ravelin_add_test(reliability_limits_test SOURCES reliability/limits_test.cpp
    DEFINES RAVELIN_CLI_PATH="$<TARGET_FILE:ravelin_cli>" DEPENDS ravelin_cli
    LABELS reliability tools PROPERTIES TIMEOUT 600)
endif()
