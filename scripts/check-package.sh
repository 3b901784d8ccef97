#!/bin/sh
# Checks Ravelin as other projects take it: installs it into temporary
# prefixes and builds examples/consumer out of tree against each install, once
# through find_package and once through pkg-config: a program on the class
# API, one on the C++17 face and one on the C API (C99); then takes the source
# tree as a FetchContent subproject; then pip-installs the Python binding and
# runs it against the installed library; then the static variant; then a
# 32-bit build.  Every consumer is run.  Takes well under a minute.
#
#   sh scripts/check-package.sh [--no-m32]
#
# Needs cmake, make, C and C++ compilers, pkg-config, g++-multilib for the
# 32-bit step (skipped with --no-m32), and a python3 with pip, setuptools and
# wheel for the Python step (skipped, with a message, without).  Leaves
# nothing behind.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
m32=yes
for arg in "$@"; do
  case $arg in
    --no-m32) m32=no ;;
    *) echo "usage: $0 [--no-m32]" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ravelin-package.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
jobs=4
version=$(sed -n 's/^project(Ravelin VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
major=${version%%.*}
consumer_src=$src/examples/consumer

step() { printf '\n== %s\n' "$*"; }
fail() { echo "check-package: $*" >&2; exit 1; }
run_quietly() {  # runs a command, shows its output only when it fails
  log=$work/last.log
  if ! "$@" >"$log" 2>&1; then cat "$log" >&2; fail "failed: $*"; fi
}

# build_ravelin <name> <cmake options...>: configures and builds the library
# alone, and installs it with `--prefix` (not the configured prefix, so that
# ravelin.pc is seen to follow the prefix of the install).
build_ravelin() {
  name=$1; shift
  run_quietly cmake -S "$src" -B "$work/$name-build" -DCMAKE_BUILD_TYPE=Release \
    -DRAVELIN_BUILD_TESTS=OFF -DRAVELIN_BUILD_TOOLS=OFF -DRAVELIN_BUILD_BENCH=OFF \
    -DCMAKE_INSTALL_PREFIX="$work/not-used" -DCMAKE_INSTALL_LIBDIR=lib "$@"
  run_quietly cmake --build "$work/$name-build" -j"$jobs"
  run_quietly cmake --install "$work/$name-build" --prefix "$work/$name"
  [ ! -e "$work/not-used" ] || fail "$name: files installed into the configured prefix"
  for f in include/ravelin/ravelin.h include/ravelin/ravelin.hpp include/ravelin/ravelin_c.h \
           include/ravelin/version.h \
           lib/cmake/Ravelin/RavelinConfig.cmake lib/cmake/Ravelin/RavelinConfigVersion.cmake \
           lib/cmake/Ravelin/RavelinTargets.cmake lib/pkgconfig/ravelin.pc; do
    [ -f "$work/$name/$f" ] || fail "$name: $f not installed"
  done
}

# run_consumer <binary> [environment assignments...]
run_consumer() {
  bin=$1; shift
  # --quiet: nothing goes to "DebugOutput", where tests may be listening.
  rc=0
  out=$(env "$@" timeout 60 "$bin" --quiet) || rc=$?
  if [ "$rc" -ne 0 ]; then printf '%s\n' "$out" >&2; fail "$bin failed with status $rc"; fi
  printf '%s\n' "$out" | grep -qx "Ravelin $version" || fail "$bin: wrong version line"
  printf '%s\n' "$out" | tail -n 1
}

# run_consumers <build dir> [environment assignments...]: the three programs.
run_consumers() {
  dir=$1; shift
  for program in consumer wrapper_consumer c_consumer; do
    run_consumer "$dir/$program" "$@"
  done
}

# consumer_cmake <prefix> <build dir> [cmake options...]
consumer_cmake() {
  prefix=$1 dir=$2; shift 2
  run_quietly cmake -S "$consumer_src" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "$@"
  run_quietly cmake --build "$dir" -j"$jobs"
}

# consumer_pkgconfig <prefix> <build dir> [make variables...]
consumer_pkgconfig() {
  prefix=$1 dir=$2; shift 2
  mkdir -p "$dir"
  [ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
        pkg-config --modversion ravelin)" = "$version" ] ||
    fail "pkg-config reports another version than $version"
  run_quietly env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
    make -C "$dir" -f "$consumer_src/Makefile" "$@"
}

links_libravelin() { ldd "$1" | grep -q 'libravelin\.so'; }

step "shared library: install"
build_ravelin shared
sh "$src/cmake/check-exports.sh" "$work/shared/lib/libravelin.so" "$major"
[ "$(readlink "$work/shared/lib/libravelin.so")" = "libravelin.so.$major" ] ||
  fail "libravelin.so does not point at libravelin.so.$major"

step "shared library: consumer through find_package"
consumer_cmake "$work/shared" "$work/consumer-cmake"
for program in consumer wrapper_consumer c_consumer; do
  links_libravelin "$work/consumer-cmake/$program" || fail "$program does not load libravelin.so"
done
run_consumers "$work/consumer-cmake"

step "shared library: consumers through pkg-config (C++17 and C99, warnings as errors)"
consumer_pkgconfig "$work/shared" "$work/consumer-pc" CXXFLAGS="-std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror" \
  CFLAGS="-std=c99 -O2 -Wall -Wextra -Wpedantic -Werror"
run_consumers "$work/consumer-pc" LD_LIBRARY_PATH="$work/shared/lib"

step "version file: a request for another major version is refused"
mkdir -p "$work/want-next"
cat >"$work/want-next/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(WantNext LANGUAGES CXX)
find_package(Ravelin $((major + 1)) QUIET)
if(Ravelin_FOUND)
  message(FATAL_ERROR "Ravelin $version accepted for a request of $((major + 1))")
endif()
CMAKE
run_quietly cmake -S "$work/want-next" -B "$work/want-next/build" -DCMAKE_PREFIX_PATH="$work/shared"
echo "refused"

step "subproject through FetchContent: library only, no install rules"
mkdir -p "$work/sub"
cat >"$work/sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(Sub LANGUAGES CXX)
include(FetchContent)
FetchContent_Declare(Ravelin SOURCE_DIR "$src")
FetchContent_MakeAvailable(Ravelin)
add_executable(consumer "$consumer_src/main.cpp")
target_link_libraries(consumer PRIVATE Ravelin::ravelin)
add_executable(wrapper_consumer "$consumer_src/wrapper.cpp")
target_link_libraries(wrapper_consumer PRIVATE Ravelin::ravelin)
CMAKE
run_quietly cmake -S "$work/sub" -B "$work/sub/build" -DCMAKE_BUILD_TYPE=Release
targets=$(cmake --build "$work/sub/build" --target help)
for t in ravelin consumer; do
  printf '%s\n' "$targets" | grep -q "\.\.\. $t\$" || fail "subproject: target $t missing"
done
for t in platform_named_mutex_test channel_listener_test ravelin_cli; do
  ! printf '%s\n' "$targets" | grep -q "\.\.\. $t\$" || fail "subproject: builds $t without being asked"
done
run_quietly cmake --build "$work/sub/build" -j"$jobs"
run_quietly cmake --install "$work/sub/build" --prefix "$work/sub/prefix"
[ ! -e "$work/sub/prefix" ] || fail "subproject: Ravelin installed files without being asked"
run_consumer "$work/sub/build/consumer"
run_consumer "$work/sub/build/wrapper_consumer"

step "Python binding: pip install, found by name against the install"
python=""
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" -c "import setuptools, wheel" >/dev/null 2>&1 &&
     "$candidate" -m pip --version >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "skipped: no python3 with pip and setuptools"
else
  # From a copy: the build leaves its folders beside the sources.
  cp -R "$src/bindings/python" "$work/py-src"
  run_quietly "$python" -m pip install --no-build-isolation --no-deps --no-index \
    --disable-pip-version-check --target "$work/py" "$work/py-src"
  out=$(cd "$work" && env -u RAVELIN_LIBRARY PYTHONPATH="$work/py" PYTHONDONTWRITEBYTECODE=1 \
        LD_LIBRARY_PATH="$work/shared/lib" timeout 60 "$python" - <<'PY'
import os, threading, ravelin
assert ravelin.__file__.startswith(os.environ["PYTHONPATH"]), ravelin.__file__
name = "python-package-check-%d" % os.getpid()
got = threading.Event()
with ravelin.Listener(name, lambda data: got.set() if data == b"hello" else None):
    ravelin.Channel(name).write("hello")
    assert got.wait(20), "the listener received nothing"
print("Ravelin %s from Python: a record delivered" % ravelin.library_version())
PY
  ) || fail "the installed Python package failed"
  printf '%s\n' "$out" | grep -qx "Ravelin $version from Python: a record delivered" ||
    fail "python: wrong output: $out"
  printf '%s\n' "$out"
fi

step "static library: install"
build_ravelin static -DBUILD_SHARED_LIBS=OFF
[ -f "$work/static/lib/libravelin.a" ] || fail "static: libravelin.a not installed"
! ls "$work/static/lib/"libravelin.so* >/dev/null 2>&1 || fail "static: a shared library was installed"
echo "libravelin.a installed, no shared library"

step "static library: consumer through find_package"
consumer_cmake "$work/static" "$work/consumer-static-cmake"
for program in consumer wrapper_consumer c_consumer; do
  ! links_libravelin "$work/consumer-static-cmake/$program" || fail "static $program loads libravelin.so"
done
run_consumers "$work/consumer-static-cmake"

step "static library: consumer through pkg-config"
consumer_pkgconfig "$work/static" "$work/consumer-static-pc"
run_consumers "$work/consumer-static-pc"

if [ "$m32" = yes ]; then
  step "32-bit library (-m32, BUILD_TESTING=OFF) and a 32-bit consumer"
  run_quietly cmake -S "$src" -B "$work/m32-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_INSTALL_LIBDIR=lib
  run_quietly cmake --build "$work/m32-build" -j"$jobs"
  run_quietly cmake --install "$work/m32-build" --prefix "$work/m32"
  readelf -h "$work/m32/lib/libravelin.so" | grep -q 'Class: *ELF32' || fail "m32: library is not 32-bit"
  sh "$src/cmake/check-exports.sh" "$work/m32/lib/libravelin.so" "$major"
  consumer_cmake "$work/m32" "$work/consumer-m32" -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_C_FLAGS=-m32
  run_consumers "$work/consumer-m32"
  # The 64-bit consumer must not take the 32-bit package.
  if cmake -S "$consumer_src" -B "$work/consumer-m32-mismatch" \
       -DCMAKE_PREFIX_PATH="$work/m32" >/dev/null 2>&1; then
    fail "a 64-bit consumer accepted the 32-bit package"
  fi
fi

step "package checks passed"
