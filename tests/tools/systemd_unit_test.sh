#!/bin/sh
# The collector's systemd user unit as `cmake --install --prefix` puts it:
# where the user manager finds it, naming the command of that prefix, which
# runs, and valid for systemd-analyze where that is installed.
#
#   systemd_unit_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ravelin-unit-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
for component in runtime command; do
  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
unit="$prefix/share/systemd/user/ravelin-capture.service"
[ -f "$unit" ] || { echo "no unit at $unit"; exit 1; }
grep -qx "ExecStart=$prefix/bin/ravelin capture" "$unit" ||
  { echo "the unit does not run $prefix/bin/ravelin capture:"; grep ExecStart "$unit"; exit 1; }
"$prefix/bin/ravelin" capture --help >/dev/null
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify --man=no "$unit"
else
  echo "systemd-analyze is not installed: the unit's settings are not checked"
fi
