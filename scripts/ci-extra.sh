#!/bin/sh
# The heavier checks, each bounded in time, each on its CMake preset
# (CMakePresets.json; build folders build-<preset> beside the sources):
#   1. m32:  the library and the width peer built with -m32;
#   2. asan: AddressSanitizer + UndefinedBehaviorSanitizer, with the 32/64-bit
#            sharing test against the peer of step 1;
#   3. tsan: ThreadSanitizer;
#   each sanitizer run takes every test but those labelled "uninstrumented"
#   (the presets' filters; tests/CMakeLists.txt says what the labels mean),
#   and first lists what it leaves out;
#   4. fuzz: the libFuzzer targets (clang), each for a short time;
#   5. lint: the format and clang-tidy checks (scripts/lint.sh) over the
#            whole tree, clang-tidy on the dev build's compile_commands.json
#            (build/, configured when missing).
#
# Environment:
#   RAVELIN_FUZZ_SECONDS  time per fuzzer (default 20)
#   RAVELIN_JOBS          parallel build and test jobs (default 4)
#   RAVELIN_EXTRA_STEPS   steps to run, any of "m32 asan tsan fuzz lint" (default all)
#   RAVELIN_FORMAT_SCOPE  what the format check takes (lint.sh format's
#                         arguments, e.g. "--since main"; default the whole tree)
#   RAVELIN_WERROR        ON to treat compiler warnings as errors (CI does)
# The heavy test counts (RAVELIN_RELIABILITY_SCALE, RAVELIN_STRESS_RECORDS)
# pass through to the tests; see docs/reliability.md.
set -eu
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${RAVELIN_FUZZ_SECONDS:-20}
JOBS=${RAVELIN_JOBS:-4}
STEPS=${RAVELIN_EXTRA_STEPS:-m32 asan tsan fuzz lint}
WERROR=-DRAVELIN_WERROR="${RAVELIN_WERROR:-OFF}"
START=$(date +%s)
SRC=$(pwd)

step() { printf '\n== %s (at %s s)\n' "$1" "$(($(date +%s) - START))"; }

# selection <preset>: fails on a test without any label (so without a say in
# the selections), then names what the preset's run leaves out.
selection() {
  unlabeled=$(ctest --test-dir "build-$1" -N -LE . | sed -n 's/^ *Test *#[0-9]*: /  /p')
  if [ -n "$unlabeled" ]; then
    printf 'tests without a label (tests/CMakeLists.txt lists them):\n%s\n' "$unlabeled" >&2
    exit 1
  fi
  echo "$(ctest --preset "$1" -N | sed -n 's/^Total Tests: //p') tests; left out (uninstrumented):"
  ctest --test-dir "build-$1" -N -L uninstrumented | sed -n 's/^ *Test *#[0-9]*: /  /p'
}
wants() { case " $STEPS " in *" $1 "*) return 0 ;; esac; return 1; }

PEER32=""
if wants m32; then
  step "32-bit library and width peer"
  cmake --preset m32 "$WERROR" >/dev/null
  cmake --build --preset m32 -j"$JOBS"
  PEER32="$SRC/build-m32/width_peer"
  "$PEER32" width | grep -qx 32
fi

if wants asan; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake --preset asan "$WERROR" -DRAVELIN_PEER32="$PEER32" >/dev/null
  cmake --build --preset asan -j"$JOBS"
  selection asan
  ctest --preset asan -j"$JOBS"
fi

if wants tsan; then
  step "ThreadSanitizer"
  cmake --preset tsan "$WERROR" -DRAVELIN_PEER32="$PEER32" >/dev/null
  cmake --build --preset tsan -j"$JOBS"
  selection tsan
  ctest --preset tsan -j"$JOBS"
fi

if wants fuzz; then
  step "libFuzzer targets, ${FUZZ_SECONDS} s each"
  if ! command -v clang++ >/dev/null; then
    echo "clang++ is missing: no fuzzing" >&2
    exit 1
  fi
  cmake --preset fuzz "$WERROR" >/dev/null
  cmake --build --preset fuzz -j"$JOBS" --target fuzz_notify fuzz_ring fuzz_combine fuzz_prefix \
    fuzz_escape
  B="$SRC/build-fuzz"
  for f in notify ring combine prefix escape; do
    # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
    work="$B/corpus-$f"
    mkdir -p "$work"
    (cd "$B" && ASAN_OPTIONS=detect_leaks=0 ./fuzz/fuzz_$f -max_total_time="$FUZZ_SECONDS" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$SRC/fuzz/corpus/fuzz_$f" \
      >"$B/fuzz_$f.log" 2>&1) || {
      tail -40 "$B/fuzz_$f.log" >&2
      echo "fuzz_$f failed; the input is in build-fuzz (crash-*)" >&2
      exit 1
    }
    grep -E 'stat::number_of_executed_units' "$B/fuzz_$f.log" | sed "s/^/fuzz_$f: /"
  done
fi

if wants lint; then
  step "format and clang-tidy"
  lint_rc=0
  # shellcheck disable=SC2086
  RAVELIN_JOBS="$JOBS" sh scripts/lint.sh format ${RAVELIN_FORMAT_SCOPE:-} || lint_rc=1
  RAVELIN_JOBS="$JOBS" sh scripts/lint.sh tidy || lint_rc=1
  [ "$lint_rc" -eq 0 ] || exit 1
fi

step "done"
