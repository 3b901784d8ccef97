#!/bin/sh
# Installs what building and testing Ravelin needs on a Debian machine.
# Skips the installation when everything is present already.
set -eu
need=""
for pkg in cmake g++ make libgtest-dev libbenchmark-dev g++-multilib libcli11-dev libboost-dev pkg-config clang libclang-rt-14-dev gnuplot-nox; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
[ -z "$need" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
