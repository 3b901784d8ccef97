#!/bin/sh
# The heavier checks, each bounded in time:
#   1. the library and the width peer built with -m32;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer: the whole test suite,
#      with the 32/64-bit sharing test against the peer of step 1;
#   3. ThreadSanitizer: the tests of concurrent and cross-process behaviour;
#   4. the libFuzzer targets (clang), each for a short time.
#
# Environment:
#   RAVELIN_EXTRA_BUILD   build folder (default build-extra, beside the sources)
#   RAVELIN_FUZZ_SECONDS  time per fuzzer (default 20)
#   RAVELIN_JOBS          parallel build and test jobs (default 4)
#   RAVELIN_EXTRA_STEPS   steps to run, any of "m32 asan tsan fuzz" (default all)
# The heavy test counts (RAVELIN_RELIABILITY_SCALE, RAVELIN_STRESS_RECORDS)
# pass through to the tests; see the README.
set -eu
cd "$(dirname "$0")/.."
B=${RAVELIN_EXTRA_BUILD:-build-extra}
FUZZ_SECONDS=${RAVELIN_FUZZ_SECONDS:-20}
JOBS=${RAVELIN_JOBS:-4}
STEPS=${RAVELIN_EXTRA_STEPS:-m32 asan tsan fuzz}
START=$(date +%s)
SRC=$(pwd)
mkdir -p "$B"
B=$(cd "$B" && pwd)

step() { printf '\n== %s (at %s s)\n' "$1" "$(($(date +%s) - START))"; }
wants() { case " $STEPS " in *" $1 "*) return 0 ;; esac; return 1; }

PEER32=""
if wants m32; then
  step "32-bit library and width peer"
  cmake -S tests/reliability/width32 -B "$B/m32" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 >/dev/null
  cmake --build "$B/m32" -j"$JOBS"
  PEER32="$B/m32/width_peer"
  "$PEER32" width | grep -qx 32
fi

if wants asan; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
  cmake -S . -B "$B/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELIN_SANITIZE=address \
    -DRAVELIN_BUILD_BENCH=OFF -DRAVELIN_PEER32="$PEER32" >/dev/null
  cmake --build "$B/asan" -j"$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$B/asan" -j"$JOBS" --output-on-failure
fi

if wants tsan; then
  step "ThreadSanitizer: concurrency and cross-process tests"
  cmake -S . -B "$B/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELIN_SANITIZE=thread \
    -DRAVELIN_BUILD_BENCH=OFF -DRAVELIN_BUILD_TOOLS=OFF -DRAVELIN_PEER32="$PEER32" >/dev/null
  cmake --build "$B/tsan" -j"$JOBS"
  ctest --test-dir "$B/tsan" -j"$JOBS" --output-on-failure \
    -R 'NamedMutex|NamedEvent|Channel\.|Listener|Writer|Stress|CorruptHeader|Debug'
fi

if wants fuzz; then
  step "libFuzzer targets, ${FUZZ_SECONDS} s each"
  if ! command -v clang++ >/dev/null; then
    echo "clang++ is missing: no fuzzing" >&2
    exit 1
  fi
  cmake -S . -B "$B/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DRAVELIN_BUILD_FUZZERS=ON -DRAVELIN_SANITIZE=address \
    -DRAVELIN_BUILD_TESTS=OFF -DRAVELIN_BUILD_TOOLS=OFF -DRAVELIN_BUILD_BENCH=OFF >/dev/null
  cmake --build "$B/fuzz" -j"$JOBS" --target fuzz_notify fuzz_ring fuzz_prefix fuzz_escape
  for f in notify ring prefix escape; do
    # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
    work="$B/fuzz/corpus-$f"
    mkdir -p "$work"
    (cd "$B/fuzz" && ASAN_OPTIONS=detect_leaks=0 ./fuzz/fuzz_$f -max_total_time="$FUZZ_SECONDS" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$SRC/fuzz/corpus/fuzz_$f" \
      >"$B/fuzz/fuzz_$f.log" 2>&1) || {
      tail -40 "$B/fuzz/fuzz_$f.log" >&2
      echo "fuzz_$f failed; the input is in $B/fuzz (crash-*)" >&2
      exit 1
    }
    grep -E 'stat::number_of_executed_units' "$B/fuzz/fuzz_$f.log" | sed "s/^/fuzz_$f: /"
  done
fi

step "done"
