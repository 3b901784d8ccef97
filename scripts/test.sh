#!/bin/sh
# Builds Ravelin and runs its tests (the "dev" preset, in build/), with the
# 32-bit peer of the 32/64-bit sharing tests (the "m32" preset, in
# build-m32/) where a -m32 build works.  Ends with the tests that were
# skipped and why.
#   RAVELIN_WERROR=ON  treat compiler warnings as errors (CI does)
#   RAVELIN_JOBS       parallel build and test jobs (default: the cores)
# Arguments go to ctest (e.g. -R pattern, -L label).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=${RAVELIN_JOBS:-$(nproc)}
werror=-DRAVELIN_WERROR="${RAVELIN_WERROR:-OFF}"

mkdir -p build
peer=""
if cmake --preset m32 "$werror" >build/m32.log 2>&1 &&
   cmake --build --preset m32 -j"$jobs" >>build/m32.log 2>&1; then
  peer=-DRAVELIN_PEER32=$(pwd)/build-m32/width_peer
else
  echo "test.sh: the 32-bit width peer does not build (see build/m32.log; the 32-bit tool chain" \
       "comes with g++-multilib: sh scripts/setup.sh installs it), so the two WidthSharing tests" \
       "will be skipped"
fi
cmake --preset dev "$werror" ${peer:+"$peer"}
cmake --build --preset dev -j"$jobs"
status=0
ctest --preset dev -j"$jobs" "$@" || status=$?

# Every skipped test with the reason it gave: a GoogleTest skip's message,
# or the "skipped: ..." line of a program that exits 77.
awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
     /: Skipped$/ && getline why > 0 { skipped = skipped "  " name ": " why "\n" }
     /^skipped: / { skipped = skipped "  " name ": " substr($0, 10) "\n" }
     END { if (skipped != "") printf "Skipped, and why:\n%s", skipped }' \
  build/Testing/Temporary/LastTest.log 2>/dev/null || true
exit "$status"
