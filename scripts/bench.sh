#!/bin/sh
# Builds Ravelin in Release mode and runs its benchmarks: the multi-process
# harness (Ravelin against the ceilings of its design and of the machine, a
# pipe, a UNIX datagram socket, a POSIX message queue, Boost.Interprocess
# message_queue, and LTTng-UST and spdlog where installed), the Google
# Benchmark micro-benchmarks, ravelin ui under a flood, what the collector
# (ravelin capture) sustains and how soon ravelin view prints a Write, as the
# listener and through the collector's store.  Takes about ten minutes;
# --quick about two.
#
#   sh scripts/bench.sh [--quick] [harness options...]
#
# Results go to out/bench/: harness.txt (the tables), ui.txt (ravelin ui
# under a flood), capture.txt (the collector), view.txt (Write to printed
# line), results.json (every
# figure: {"harness": ..., "micro": ...}), throughput.png when gnuplot is
# installed.  Options after --quick go to ravelin_bench (see
# `build-bench/bench/ravelin_bench --help`).
set -eu
cd "$(dirname "$0")/.."

quick=""
if [ "${1:-}" = "--quick" ]; then
  quick="--quick"
  shift
fi

sh scripts/setup.sh
build=build-bench
out=out/bench
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target ravelin_bench ravelin_microbench ravelin_apibench ravelin_uibench \
  ravelin_capture_bench ravelin_view_bench ravelin_on_private_shm
mkdir -p "$out"

# The harness exits 2 when a run lost records silently, tore or reordered
# them, or hung; the figures are kept either way.
rm -f "$out/throughput.dat" "$out/throughput.gp" "$out/throughput.png"
{
  rc=0
  "$build/bench/ravelin_bench" $quick --json "$out/harness.json" --plot "$out/throughput" "$@" || rc=$?
  echo $rc >"$out/.status"
} | tee "$out/harness.txt"
status=$(cat "$out/.status")
rm -f "$out/.status"
[ -f "$out/harness.json" ] || echo '{}' >"$out/harness.json"

echo
echo "Micro-benchmarks (Google Benchmark)"
min_time=0.3
[ -n "$quick" ] && min_time=0.05
"$build/bench/ravelin_microbench" --benchmark_min_time=$min_time \
  --benchmark_out="$out/micro.json" --benchmark_out_format=json | tee "$out/micro.txt"
echo
echo "The public API through the shared library (Google Benchmark)"
"$build/bench/ravelin_apibench" --benchmark_min_time=$min_time \
  --benchmark_out="$out/api.json" --benchmark_out_format=json | tee "$out/api.txt"

echo
echo "ravelin ui under 100,000 records/s"
ui_seconds=10
[ -n "$quick" ] && ui_seconds=3
"$build/bench/ravelin_uibench" --seconds $ui_seconds | tee "$out/ui.txt" || status=1

echo
echo "The collector: its store thread alone, and the command with writer processes"
# Its writers print into "DebugOutput": on a /dev/shm of their own, so that a
# viewer or collector of the user neither sees them nor holds them up.
capture_seconds=10
[ -n "$quick" ] && capture_seconds=3
{
  rc=0
  "$build/tests/ravelin_on_private_shm" "$build/bench/ravelin_capture_bench" --seconds $capture_seconds || rc=$?
  echo $rc >"$out/.status"
} | tee "$out/capture.txt"
[ "$(cat "$out/.status")" = 0 ] || status=2
rm -f "$out/.status"

echo
echo "ravelin view: from a Write in another process to the printed line"
# Idle, then with 10,000 records/s of other traffic on the channel.
{
  rc=0
  "$build/bench/ravelin_view_bench" $quick || rc=$?
  "$build/bench/ravelin_view_bench" $quick --flow 10000 || rc=$?
  echo $rc >"$out/.status"
} | tee "$out/view.txt"
[ "$(cat "$out/.status")" = 0 ] || status=2
rm -f "$out/.status"

{
  printf '{"harness":'
  cat "$out/harness.json"
  printf ',"micro":'
  cat "$out/micro.json"
  printf ',"api":'
  cat "$out/api.json"
  printf '}\n'
} >"$out/results.json"
rm -f "$out/harness.json" "$out/micro.json" "$out/api.json"

if [ -f "$out/throughput.gp" ] && command -v gnuplot >/dev/null 2>&1; then
  (cd "$out" && gnuplot throughput.gp) && echo "plot: $out/throughput.png"
fi
echo "figures: $out/results.json"
exit $status
