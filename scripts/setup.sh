#!/bin/sh
# Installs what Ravelin needs on a Debian machine, through apt-get (as root,
# or with sudo).  Skips the installation when everything is present already.
#
#   sh scripts/setup.sh        everything: build, tests, benchmarks, sanitizers
#   sh scripts/setup.sh demo   only what the demo needs (compiler, CMake, CLI11, PCRE2, utf8proc, ncurses, SQLite, libsystemd)
set -eu
demo="cmake g++ make libcli11-dev pkg-config libpcre2-dev libutf8proc-dev libncurses-dev libsqlite3-dev libsystemd-dev"
# Tests, benchmarks and the extra checks (32-bit, sanitizers, fuzzing, plots,
# the format and clang-tidy checks of scripts/lint.sh), the Python binding's
# tests, its pip install in the package check and its offline install into a
# venv as its README gives it, rsyslog for the test of the viewer's bridge to
# the system log, tmux for the tests of ravelin ui (a terminal they type at
# and read), sqlite3 for the README's queries of the capture store, lnav for
# the test of the lnav format of view's JSON, and the
# tools the benchmarks put beside Ravelin: LTTng-UST (its provider is built
# against liblttng-ust-dev; lttng-tools runs the sessions) and spdlog.
rest="libgtest-dev libgmock-dev libbenchmark-dev g++-multilib libboost-dev clang libclang-rt-14-dev clang-format clang-tidy gnuplot-nox python3-pytest python3-pip python3-setuptools python3-wheel python3-venv rsyslog tmux sqlite3 lnav liblttng-ust-dev lttng-tools libspdlog-dev"
case "${1:-all}" in
  demo) wanted="$demo" ;;
  all) wanted="$demo $rest" ;;
  *) echo "usage: setup.sh [demo]" >&2; exit 64 ;;
esac
need=""
for pkg in $wanted; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
[ -z "$need" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
