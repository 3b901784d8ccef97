#!/bin/sh
# Shows Ravelin at work: builds the ravelin command and the demo program,
# starts a collector (ravelin capture) on a store of its own, lets a demo
# run print from three threads in each of two processes and end, shows
# what the collector kept of it (the history, read after its writers have
# gone), and then the live stream of a second run.  Stops by itself after a
# few seconds, or on Ctrl-C.
#
# The user's own store, settings and listeners are left alone: the store is
# a temporary one, removed at the end with the collector.  When something
# already listens to "DebugOutput" (the user's viewer or collector), that
# channel stays theirs and the demo uses a channel of its own, written by
# `ravelin send` and `ravelin run`, since the demo program writes to
# "DebugOutput" only.
#
#   RAVELIN_DEMO_SECONDS  how long the live part prints (default 5)
#   RAVELIN_BUILD_DIR     the build directory (default build-demo)
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh demo
build=${RAVELIN_BUILD_DIR:-build-demo}
seconds=${RAVELIN_DEMO_SECONDS:-5}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target ravelin_cli ravelin_demo -j"$(nproc)"
ravelin=$build/tools/ravelin
demo=$build/examples/demo/ravelin-demo

# Whether CHANNEL has a live listener now.
listened() {
  "$ravelin" list --json -c "$1" 2>/dev/null | grep -q '"listener":true'
}

channel=DebugOutput
if listened "$channel"; then
  channel=ravelin-demo-$$
  echo "== \"DebugOutput\" already has a listener (see 'ravelin list'): it stays its own;"
  echo "== the demo uses the channel \"$channel\" instead, with ravelin send and ravelin run"
fi
state=$(mktemp -d "${TMPDIR:-/tmp}/ravelin-demo.XXXXXX")
store=$state/capture.sqlite
collector=
writer=
cleanup() {
  [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
  [ -z "$collector" ] || { kill "$collector" 2>/dev/null || true; wait "$collector" 2>/dev/null || true; }
  rm -rf "$state"
}
trap cleanup EXIT
# Ctrl-C reaches the foreground viewer, which ends cleanly; the rest is
# stopped by cleanup.  Started in the background by a non-interactive
# shell, the collector and the writers ignore it.
trap ':' INT

# What the demo's processes write for SECONDS: the demo program, or on a
# channel of the demo's own a shell under ravelin run, which marks each
# line with the shell's pid ("demo[4711]: ...").  exec: the process that
# the cleanup stops is the writer itself.
write() {
  if [ "$channel" = DebugOutput ]; then
    exec "$demo" "$1"
  else
    exec "$ravelin" run -q -c "$channel" -t demo -- sh -c \
      'i=1; while [ $i -le $(($1 * 3)) ]; do echo "step $i of the demo shell"; i=$((i + 1)); sleep 0.3; done' \
      sh "${1%.*}"
  fi
}

"$ravelin" capture --store "$store" "$channel" &
collector=$!
waited=0
until listened "$channel"; do
  waited=$((waited + 1))
  [ "$waited" -le 100 ] || { echo "demo: the collector did not start" >&2; exit 1; }
  sleep 0.1
done

echo "== a demo run prints for 2 s and ends; the collector keeps its lines =="
(write 2) >/dev/null
sleep 0.5  # the collector commits within milliseconds
echo "== ravelin view -n 8 --no-follow: its last lines, read from the store after its processes ended =="
"$ravelin" view --store "$store" -n 8 --no-follow --highlight 'Pid: [0-9]+' "$channel"

echo "== ravelin view: the live stream of a second run for $seconds s (Ctrl-C stops) =="
# The writer starts once the viewer follows the store.
( sleep 1; write "$seconds" ) >/dev/null &
writer=$!
status=0
"$ravelin" view --store "$store" --duration $((seconds + 2)) --highlight 'Pid: [0-9]+' \
  --highlight 'Tid: [0-9]+' "$channel" || status=$?
exit "$status"
