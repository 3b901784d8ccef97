#!/bin/sh
# Two releases on one machine: processes of this tree and of an older
# release stay apart cleanly.  This tree refuses a channel that a process of
# the older release holds, with the incompatible-version message, in the
# command and in the library; an old process that ends never touches this
# tree's files, and a process of this tree that ends never touches the old
# release's.
#
# The older release is RAVELIN_OLD_RELEASE (default 0.1.0) with its object
# layout RAVELIN_OLD_LAYOUT (default 1): layout 1 keeps its files in the
# user's folder itself, later layouts in the sub-folder v<layout>.
#
#   [RAVELIN_OLD_RELEASE=X.Y.Z RAVELIN_OLD_LAYOUT=N] release_test.sh SOURCE_DIR WORK_DIR CMAKE CXX GIT RAVELIN PEER ON_PRIVATE_SHM
#
# The release is taken from the git history of SOURCE_DIR (the tag vX.Y.Z,
# else the newest commit whose CHANGELOG.md has "## X.Y.Z" as its first heading:
# the release before an "## Unreleased" section was opened above it), and its library and tests/compat/release_peer.cpp are built
# under WORK_DIR, once: later runs reuse them.  PEER is the same program
# built against this tree, RAVELIN this tree's command.  The processes run
# on a /dev/shm of their own (ON_PRIVATE_SHM).  Exits 77 (skipped) without
# git history, a compiler or a private /dev/shm.
set -u
release=${RAVELIN_OLD_RELEASE:-0.1.0}
old_layout=${RAVELIN_OLD_LAYOUT:-1}
export RAVELIN_OLD_RELEASE="$release" RAVELIN_OLD_LAYOUT="$old_layout"

if [ "${1:-}" = --inside ]; then
  shift
  inside=yes
else
  inside=no
fi
[ $# -eq 8 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR CMAKE CXX GIT RAVELIN PEER ON_PRIVATE_SHM" >&2; exit 64; }
src=$1 work=$2 cmake=$3 cxx=$4 git=$5 ravelin=$6 peer=$7 on_private_shm=$8

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; status=1; }

# --- Outside: find and build the old release, then run the rest on a
# private /dev/shm.
if [ "$inside" = no ]; then
  command -v "$git" >/dev/null 2>&1 || skip "no git to take $release from the history"
  command -v "$cxx" >/dev/null 2>&1 || skip "no C++ compiler ($cxx) to build $release"
  commit=$("$git" -C "$src" rev-parse -q --verify "refs/tags/v$release^{commit}" 2>/dev/null)
  if [ -z "$commit" ]; then
    for c in $("$git" -C "$src" log --format=%H -- CHANGELOG.md 2>/dev/null); do
      first=$("$git" -C "$src" show "$c:CHANGELOG.md" | grep -m 1 '^## ')
      case $first in "## $release" | "## $release "*) commit=$c; break ;; esac
    done
  fi
  [ -n "$commit" ] || skip "no commit of $release in the git history of $src (a shallow clone?)"

  old=$work/ravelin-$release-$(echo "$commit" | cut -c1-12)
  old_peer=$old/release_peer
  # A build that did not finish (no stamp) or an older peer source is redone.
  if [ ! -f "$old/built" ] || [ "$src/tests/compat/release_peer.cpp" -nt "$old/built" ]; then
    echo "building $release ($commit) in $old"
    rm -rf "$old"
    mkdir -p "$old/src"
    "$git" -C "$src" archive "$commit" | tar -x -C "$old/src" || skip "cannot take $commit out of the history"
    log=$old/build.log
    if ! { "$cmake" -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release \
             -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_TESTING=OFF -DRAVELIN_BUILD_TOOLS=OFF \
             -DRAVELIN_BUILD_BENCH=OFF -DRAVELIN_INSTALL=OFF &&
           "$cmake" --build "$old/build" --parallel 2 &&
           "$cxx" -std=c++17 -O1 -pthread -I"$old/src/include" -I"$old/build/generated" \
             -o "$old_peer" "$src/tests/compat/release_peer.cpp" \
             -L"$old/build" -lravelin -Wl,-rpath,"$old/build"; } >"$log" 2>&1; then
      cat "$log"
      echo "FAILED: $release does not build"
      exit 1
    fi
    touch "$old/built"
  fi
  "$on_private_shm" /bin/sh "$0" --inside "$src" "$old" "$cmake" "$cxx" "$git" "$ravelin" "$peer" "$on_private_shm"
  exit $?
fi

# --- Inside, on a private /dev/shm: WORK_DIR is the old release's folder.
old_peer=$work/release_peer
new_peer=$peer
ns=/dev/shm/ravelin-$(id -u)
# This tree's folder, from the layout its command reports, and the old one's.
new_layout=$("$ravelin" --version | sed -n 's/.*(layout \([0-9]*\)).*/\1/p')
[ -n "$new_layout" ] || { echo "FAILED: no layout in '$("$ravelin" --version)'"; exit 1; }
new_dir=$ns/v$new_layout
if [ "$old_layout" = 1 ]; then old_dir=$ns; else old_dir=$ns/v$old_layout; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ravelin-release-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
incompatible="the channel belongs to an incompatible Ravelin version"

# start ID FD PROGRAM NAME: runs the peer on channel NAME, held until the
# shell closes descriptor FD (3, 4 or 5), and waits for its "ready".  No
# process started here inherits another peer's descriptor, so that each
# peer's input ends when its own descriptor is closed.
start() {
  mkfifo "$tmp/$1.in"
  "$3" "$4" <"$tmp/$1.in" >"$tmp/$1.out" 2>&1 3>&- 4>&- 5>&- &
  echo $! >"$tmp/$1.pid"
  eval "exec $2>\"\$tmp/\$1.in\""
  i=0
  while ! grep -qx ready "$tmp/$1.out"; do
    if ! kill -0 "$(cat "$tmp/$1.pid")" 2>/dev/null || [ $i -ge 600 ]; then
      fail "$1 ($3 $4) did not get ready: $(cat "$tmp/$1.out")"
      return 1
    fi
    i=$((i + 1))
    sleep 0.1
  done
}

# stop ID FD: ends the peer's input and checks that it proved its channel
# once more and ended well.
stop() {
  eval "exec $2>&-"
  wait "$(cat "$tmp/$1.pid")"
  rc=$?
  [ $rc -eq 0 ] && grep -qx done "$tmp/$1.out" ||
    fail "$1 ended with status $rc: $(cat "$tmp/$1.out")"
}

# This tree's command, with none of the peers' descriptors.
cli() { timeout 60 "$ravelin" "$@" 3>&- 4>&- 5>&-; }

# Every file of the folder (not below it): name, inode, size and checksum.
snapshot() {
  for f in "$1"/* "$1"/.[!.]*; do
    [ -f "$f" ] || continue
    printf '%s %s %s\n' "${f##*/}" "$(stat -c %i "$f")" "$(cksum <"$f")"
  done
}

# Refused by the command (status 69, the message) and by the library (the
# listener of this tree's peer has no region).
expect_refused() {
  for words in "send -c $1 hello" "view $1 --duration 5"; do
    rc=0
    # shellcheck disable=SC2086
    cli $words >"$tmp/cli.out" 2>&1 || rc=$?
    [ $rc -eq 69 ] && grep -qF "$incompatible" "$tmp/cli.out" ||
      fail "ravelin $words: status $rc, not 69 with '$incompatible': $(cat "$tmp/cli.out")"
  done
  rc=0
  "$new_peer" "$1" >"$tmp/refused.out" 2>&1 3>&- 4>&- 5>&- || rc=$?
  [ $rc -eq 3 ] || fail "this tree's listener on $1 was not refused (status $rc): $(cat "$tmp/refused.out")"
}

# 1. A channel that an old process holds is refused.
start old-a 3 "$old_peer" chan-a || exit 1
grep -qx "version $release" "$tmp/old-a.out" || fail "the old peer is not $release: $(cat "$tmp/old-a.out")"
expect_refused chan-a

# 2. Old processes that end never touch this tree's files: one on a
# channel of its own, one on the very name that this tree holds.
start new-c 4 "$new_peer" chan-c || exit 1
grep -qx "version $release" "$tmp/new-c.out" && fail "this tree's peer calls itself $release"
snapshot "$new_dir" >"$tmp/new.before"
[ -s "$tmp/new.before" ] || fail "no files of this tree in $new_dir"
start old-c 5 "$old_peer" chan-c && stop old-c 5
stop old-a 3
snapshot "$new_dir" >"$tmp/new.after"
cmp -s "$tmp/new.before" "$tmp/new.after" ||
  fail "$release processes that ended changed this tree's files: $(diff "$tmp/new.before" "$tmp/new.after")"
# The old release gone, its channel's name is usable again.
cli send -c chan-a hello >"$tmp/cli.out" 2>&1 || fail "chan-a refused after $release ended: $(cat "$tmp/cli.out")"

# 3. Processes of this tree that end never touch the old release's files.
start old-b 3 "$old_peer" chan-b || exit 1
snapshot "$old_dir" >"$tmp/old.before"
expect_refused chan-b
cli send -c chan-d hello >"$tmp/cli.out" 2>&1 || fail "send to a channel of its own failed: $(cat "$tmp/cli.out")"
stop new-c 4     # this tree's last process: it clears its own layout away
snapshot "$old_dir" >"$tmp/old.after"
cmp -s "$tmp/old.before" "$tmp/old.after" ||
  fail "processes of this tree that ended changed $release's files: $(diff "$tmp/old.before" "$tmp/old.after")"
stop old-b 3

# 4. Once every process of both has ended, nothing of either is left.
if [ -e "$ns" ]; then
  fail "left behind: $(ls -A "$ns" "$new_dir" "$old_dir" 2>/dev/null | tr '\n' ' ')"
fi
[ $status -eq 0 ] && echo "$release and this tree stayed apart"
exit $status
