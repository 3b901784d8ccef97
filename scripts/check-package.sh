#!/bin/sh
# Checks Ravelin as other projects take it: installs it into temporary
# prefixes and builds examples/consumer out of tree against each install, once
# through find_package and once through pkg-config: a program on the class
# API, one on the C++17 face and one on the C API (C99); then takes the source
# tree as a FetchContent subproject; then pip-installs the Python binding and
# runs it against the installed library; then the static variant; then a
# 32-bit build; then the Debian packages (cpack -G DEB), which as root it
# installs with apt-get, checks (hello through pkg-config and find_package,
# `ravelin view`, `ravelin --version`) and removes again.  Every consumer is
# run.  Takes about a minute.
#
#   sh scripts/check-package.sh [--no-m32]
#
# The consumers find only the package under test, whatever else is
# installed: the script plants a decoy Ravelin in a prefix of its own and
# puts it on every search path (PATH, CMAKE_PREFIX_PATH, Ravelin_DIR,
# PKG_CONFIG_PATH, CPATH, LIBRARY_PATH, LD_LIBRARY_PATH) for every step but
# the one of the installed Debian packages.
#
# Needs cmake, make, C and C++ compilers, pkg-config, g++-multilib for the
# 32-bit step (skipped with --no-m32), a python3 with pip, setuptools and
# wheel for the Python step, dpkg-dev for the packages (each skipped, with a
# message, without), and root for their installation (skipped, with a
# message, for anybody else; skipped too when Ravelin's packages are
# installed already).  Leaves nothing behind.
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
installed_debs=""   # the packages this run installed, removed again at exit
cleanup() {
  if [ -n "$installed_debs" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq $installed_debs >/dev/null 2>&1 ||
      echo "check-package: could not remove $installed_debs" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
jobs=4
version=$(sed -n 's/^project(Ravelin VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
major=${version%%.*}
consumer_src=$src/examples/consumer

# The decoy: a Ravelin that fails whoever takes it, on every search path.
# Its CMake package accepts any request and stops the configuration, its
# ravelin.pc reports another version, its header stops the compilation and
# its library cannot be loaded.
decoy=$work/decoy
mkdir -p "$decoy/bin" "$decoy/include/ravelin" "$decoy/lib/cmake/Ravelin" "$decoy/lib/pkgconfig"
cat >"$decoy/lib/cmake/Ravelin/RavelinConfig.cmake" <<'CMAKE'
message(FATAL_ERROR "found the decoy Ravelin: a consumer looked beyond the package under test")
CMAKE
cat >"$decoy/lib/cmake/Ravelin/RavelinConfigVersion.cmake" <<'CMAKE'
set(PACKAGE_VERSION 0.99.0)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
CMAKE
printf 'Name: Ravelin\nDescription: decoy\nVersion: 0.99.0\nLibs: -lravelin-decoy\nCflags: -DRAVELIN_DECOY\n' \
  >"$decoy/lib/pkgconfig/ravelin.pc"
echo '#error "the decoy Ravelin header was included"' >"$decoy/include/ravelin/ravelin.h"
cp "$decoy/include/ravelin/ravelin.h" "$decoy/include/ravelin/ravelin_c.h"
cp "$decoy/include/ravelin/ravelin.h" "$decoy/include/ravelin/ravelin.hpp"
echo 'not a library' >"$decoy/lib/libravelin.so.$major"
echo 'not a library' >"$decoy/lib/libravelin.so"
printf '#!/bin/sh\necho "the decoy ravelin ran" >&2\nexit 1\n' >"$decoy/bin/ravelin"
chmod +x "$decoy/bin/ravelin"
PATH=$decoy/bin:$PATH
CMAKE_PREFIX_PATH=$decoy Ravelin_DIR=$decoy/lib/cmake/Ravelin Ravelin_ROOT=$decoy
PKG_CONFIG_PATH=$decoy/lib/pkgconfig CPATH=$decoy/include LIBRARY_PATH=$decoy/lib
LD_LIBRARY_PATH=$decoy/lib
export PATH CMAKE_PREFIX_PATH Ravelin_DIR Ravelin_ROOT PKG_CONFIG_PATH CPATH LIBRARY_PATH LD_LIBRARY_PATH
# What a consumer's CMake searches once its project() has found the build
# tools: the prefixes given in CMAKE_PREFIX_PATH alone (not the environment,
# PATH, the system prefixes or the package registries).
cat >"$work/only-given-prefix.cmake" <<'CMAKE'
set(CMAKE_FIND_USE_PACKAGE_ROOT_PATH OFF)
set(CMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH OFF)
set(CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH OFF)
set(CMAKE_FIND_USE_CMAKE_SYSTEM_PATH OFF)
set(CMAKE_FIND_USE_PACKAGE_REGISTRY OFF)
set(CMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY OFF)
CMAKE
only_given_prefix=-DCMAKE_PROJECT_INCLUDE=$work/only-given-prefix.cmake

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

# run_consumer <binary> [environment assignments...]: the loader searches
# only what the consumer recorded and what the assignments give.
run_consumer() {
  bin=$1; shift
  # --quiet: nothing goes to "DebugOutput", where tests may be listening.
  rc=0
  out=$(env -u LD_LIBRARY_PATH "$@" timeout 60 "$bin" --quiet) || rc=$?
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

# consumer_build <command...>: runs a consumer's build without the
# compiler's and the loader's search paths of the environment.
consumer_build() {
  run_quietly env -u CPATH -u C_INCLUDE_PATH -u CPLUS_INCLUDE_PATH -u LIBRARY_PATH \
    -u LD_LIBRARY_PATH "$@"
}

# consumer_cmake <prefix> <build dir> [cmake options...]
consumer_cmake() {
  prefix=$1 dir=$2; shift 2
  consumer_build cmake -S "$consumer_src" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "$only_given_prefix" "$@"
  consumer_build cmake --build "$dir" -j"$jobs"
}

# consumer_pkgconfig <prefix> <build dir> [make variables...]
consumer_pkgconfig() {
  prefix=$1 dir=$2; shift 2
  mkdir -p "$dir"
  [ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
        pkg-config --modversion ravelin)" = "$version" ] ||
    fail "pkg-config reports another version than $version"
  consumer_build env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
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
run_quietly cmake -S "$work/want-next" -B "$work/want-next/build" -DCMAKE_PREFIX_PATH="$work/shared" \
  "$only_given_prefix"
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
  out=$(cd "$work" && env -u RAVELIN_LIBRARY -u LIBRARY_PATH PYTHONPATH="$work/py" PYTHONDONTWRITEBYTECODE=1 \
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
  # The 64-bit consumer must not take the 32-bit package: it is found, and
  # refused for its pointer size.
  if cmake -S "$consumer_src" -B "$work/consumer-m32-mismatch" \
       -DCMAKE_PREFIX_PATH="$work/m32" "$only_given_prefix" >"$work/mismatch.log" 2>&1; then
    fail "a 64-bit consumer accepted the 32-bit package"
  fi
  grep -q "$work/m32/lib/cmake/Ravelin/RavelinConfig.cmake, version: $version (32bit)" \
    "$work/mismatch.log" || { cat "$work/mismatch.log" >&2; fail "the 32-bit package was not refused for its width"; }
  echo "the 64-bit consumer refused the 32-bit package"
fi

step "Debian packages: cpack -G DEB"
deb_dir=""
if ! command -v dpkg-deb >/dev/null 2>&1 || ! command -v dpkg-shlibdeps >/dev/null 2>&1; then
  echo "skipped: no dpkg-deb and dpkg-shlibdeps (apt-get install dpkg-dev)"
else
  # The prefix /usr at configure time puts the library in Debian's
  # multiarch folder.
  run_quietly cmake -S "$src" -B "$work/deb-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DRAVELIN_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=/usr
  run_quietly cmake --build "$work/deb-build" -j"$jobs"
  (cd "$work/deb-build" && run_quietly cpack -G DEB)
  deb_dir=$work/deb-build
  lib_deb=$(ls "$deb_dir"/libravelin"${major}"_"${version}"_*.deb 2>/dev/null) || fail "no libravelin$major package"
  dev_deb=$(ls "$deb_dir"/libravelin-dev_"${version}"_*.deb 2>/dev/null) || fail "no libravelin-dev package"
  cmd_deb=$(ls "$deb_dir"/ravelin_"${version}"_*.deb 2>/dev/null) ||
    fail "no ravelin package (the command needs PCRE2, utf8proc, ncurses and SQLite: sh scripts/setup.sh demo)"
  # has <package> <path pattern...>: the package holds a file at each.
  has() {
    deb=$1; shift
    list=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    for want in "$@"; do
      printf '%s\n' "$list" | grep -qx "$want" || fail "${deb##*/} lacks $want"
    done
  }
  has "$lib_deb" "./usr/lib/[^/]*/libravelin.so.$major" "./usr/lib/[^/]*/libravelin.so.$version"
  has "$dev_deb" ./usr/include/ravelin/ravelin.h ./usr/include/ravelin/ravelin.hpp \
    ./usr/include/ravelin/ravelin_c.h ./usr/include/ravelin/version.h "./usr/lib/[^/]*/libravelin.so" \
    "./usr/lib/[^/]*/pkgconfig/ravelin.pc" "./usr/lib/[^/]*/cmake/Ravelin/RavelinConfig.cmake"
  has "$cmd_deb" ./usr/bin/ravelin ./usr/share/man/man1/ravelin.1 \
    ./usr/share/bash-completion/completions/ravelin ./usr/share/lnav/formats/installed/ravelin_json.json
  for deb in "$dev_deb" "$cmd_deb"; do
    dpkg-deb -f "$deb" Depends | grep -qF "libravelin$major (= $version)" ||
      fail "${deb##*/} does not depend on libravelin$major (= $version)"
  done
  dpkg-deb -f "$cmd_deb" Depends | grep -q 'libpcre2-8' || fail "ravelin's dependencies lack PCRE2"
  dpkg-deb -f "$cmd_deb" Depends | grep -q 'libsystemd0' || fail "ravelin's dependencies lack libsystemd"
  dpkg-deb -f "$cmd_deb" Depends | grep -q 'libncursesw' || fail "ravelin's dependencies lack ncurses (ravelin ui)"
  dpkg-deb -f "$lib_deb" Depends | grep -q 'libstdc++' || fail "libravelin$major's dependencies lack libstdc++"
  for deb in "$lib_deb" "$dev_deb" "$cmd_deb"; do
    printf '%s: %s\n' "${deb##*/}" "$(dpkg-deb -f "$deb" Depends)"
  done
fi

step "Debian packages: apt-get install, hello through pkg-config and find_package, ravelin view"
# What is installed on the system paths already would meet the check.
others=""
for p in "libravelin$major" libravelin-dev ravelin; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$'; then others="$others package $p,"; fi
done
others=$others$( (ldconfig -p 2>/dev/null || true) | awk '/libravelin\.so/ { printf " %s,", $NF }')
for f in /usr/local/include/ravelin /usr/local/bin/ravelin /usr/include/ravelin /usr/bin/ravelin; do
  [ ! -e "$f" ] || others="$others $f,"
done
if [ -z "$deb_dir" ]; then
  echo "skipped: no packages were built"
elif [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the packages takes root (apt-get install ./*.deb; CI runs this step as root)"
elif [ -n "$others" ]; then
  echo "skipped: Ravelin is installed on this machine already, and is not replaced:${others%,}"
elif ! command -v apt-get >/dev/null 2>&1; then
  echo "skipped: no apt-get"
else
  # From here on the system's own paths, without the decoy.
  unset CMAKE_PREFIX_PATH Ravelin_DIR Ravelin_ROOT PKG_CONFIG_PATH CPATH LIBRARY_PATH LD_LIBRARY_PATH
  PATH=${PATH#"$decoy/bin:"}
  installed_debs="libravelin$major libravelin-dev ravelin"
  run_quietly env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$lib_deb" "$dev_deb" "$cmd_deb"
  layout=$(sed -n 's/^#define RAVELIN_OBJECT_LAYOUT \([0-9]*\)$/\1/p' "$src/include/ravelin/version.h.in")
  said=$(/usr/bin/ravelin --version)
  [ "$said" = "ravelin $version (layout $layout)" ] || fail "ravelin --version says: $said"
  echo "$said"
  pc_dir=$(dpkg -L libravelin-dev | sed -n 's|/ravelin\.pc$||p')
  [ "$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --modversion ravelin)" = "$version" ] ||
    fail "the installed ravelin.pc says $(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --modversion ravelin)"
  mkdir -p "$work/hello"
  cat >"$work/hello/hello.cpp" <<'CPP'
#include <ravelin/ravelin.h>

int main() {
  for (int i = 1; i <= 3; ++i) RAVELIN_DEBUG("step %d of %d", i, 3);
}
CPP
  run_quietly env PKG_CONFIG_LIBDIR="$pc_dir" \
    sh -c 'c++ -o "$1/hello" "$1/hello.cpp" $(pkg-config --cflags --libs ravelin)' sh "$work/hello"
  loaded=$(ldd "$work/hello/hello" | awk '/libravelin\.so/ { print $3 }')
  [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = \
      "$(readlink -f "$(dpkg -L "libravelin$major" | grep "/libravelin\.so\.$version\$")")" ] ||
    fail "hello does not load the installed library: $(ldd "$work/hello/hello")"
  consumer_cmake /usr "$work/consumer-deb"
  run_consumers "$work/consumer-deb"
  # The viewer and hello on a /dev/shm of their own: the messages go to
  # "DebugOutput", where the user's own viewer would see them.
  if ! unshare --mount true 2>/dev/null; then
    echo "skipped: no mount namespace for a /dev/shm of its own (unshare --mount): no ravelin view"
  else
    rc=0
    unshare --mount sh -c '
      mount -t tmpfs -o size=16m tmpfs /dev/shm || exit 2
      /usr/bin/ravelin view --count 3 --duration 30 >"$1/view.out" 2>&1 &
      viewer=$!
      i=0
      until /usr/bin/ravelin list --json | grep -q "\"name\":\"DebugOutput\".*\"listener\":true"; do
        i=$((i + 1)); [ $i -le 300 ] || { kill $viewer; exit 3; }
        sleep 0.1
      done
      "$1/hello" && wait $viewer' sh "$work/hello" || rc=$?
    [ $rc -eq 0 ] || fail "ravelin view with hello failed ($rc): $(cat "$work/hello/view.out")"
    grep -q 'Line: 4 step 3 of 3$' "$work/hello/view.out" ||
      fail "ravelin view did not show hello: $(cat "$work/hello/view.out")"
    cat "$work/hello/view.out"
  fi
  # shellcheck disable=SC2086
  run_quietly env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq $installed_debs
  installed_debs=""
  [ ! -e /usr/bin/ravelin ] || fail "/usr/bin/ravelin is left after the packages were removed"
  echo "installed, used and removed: libravelin$major libravelin-dev ravelin"
fi

step "package checks passed"
