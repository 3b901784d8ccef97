#!/bin/sh
# Shows Ravelin at work: builds the ravelin command and the demo program,
# then runs a viewer on "DebugOutput" while the demo prints from three
# threads in each of two processes.  Stops by itself after a few seconds, or
# on Ctrl-C.
#
#   RAVELIN_DEMO_SECONDS  how long the demo prints (default 5)
#   RAVELIN_BUILD_DIR     the build directory (default build-demo)
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh demo
build=${RAVELIN_BUILD_DIR:-build-demo}
seconds=${RAVELIN_DEMO_SECONDS:-5}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target ravelin_cli ravelin_demo -j"$(nproc)"

echo "== ravelin view DebugOutput: the demo's messages for $seconds s (Ctrl-C stops) =="
# Started in the background by a non-interactive shell, the demo ignores
# Ctrl-C: the key reaches the viewer alone, which ends cleanly, and the demo
# is stopped below.  What the demo prints before the viewer attaches waits
# in the channel and is shown first.
"$build/examples/demo/ravelin-demo" "$seconds" &
demo=$!
trap 'kill "$demo" 2>/dev/null || true' EXIT
trap ':' INT
status=0
"$build/tools/ravelin" view --duration $((seconds + 1)) --highlight 'Pid: [0-9]+' \
  --highlight 'Tid: [0-9]+' || status=$?
kill "$demo" 2>/dev/null || true
wait "$demo" 2>/dev/null || true
trap - EXIT
exit "$status"
