#!/bin/sh
# Builds Ravelin and runs its tests (the "dev" preset, in build/).
#   RAVELIN_WERROR=ON  treat compiler warnings as errors (CI does)
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset dev -DRAVELIN_WERROR="${RAVELIN_WERROR:-OFF}"
cmake --build --preset dev -j"$(nproc)"
ctest --preset dev -j"$(nproc)" "$@"
