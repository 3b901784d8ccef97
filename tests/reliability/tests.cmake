# Reliability tests: fault injection across processes, stress with exact
# accounting, hostile input.  Included from tests/CMakeLists.txt.
#
# Labels: "reliability", and "stress" on the stress run, whose
# counts RAVELIN_RELIABILITY_SCALE and RAVELIN_STRESS_RECORDS raise (README).
ravelin_add_test(reliability_fault_test SOURCES reliability/fault_test.cpp
  PROPERTIES LABELS reliability TIMEOUT 600)
ravelin_add_test(reliability_stress_test SOURCES reliability/stress_test.cpp
  PROPERTIES LABELS stress TIMEOUT 1800)
ravelin_add_test(reliability_bad_input_test SOURCES reliability/bad_input_test.cpp
  PROPERTIES LABELS reliability TIMEOUT 600)
