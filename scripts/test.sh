#!/bin/sh
# Builds the library and runs the whole test suite.
#   scripts/test.sh            optimised build in build/
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
mode=${1:-release}
case $mode in
  release) dir=build; flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARX_SANITIZE=OFF" ;;
  sanitize) dir=build-asan; flags="-DCMAKE_BUILD_TYPE=Debug -DYARX_SANITIZE=ON" ;;
  *) echo "usage: $0 [release|sanitize]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja $flags > /dev/null
cmake --build "$dir"
jobs=$(nproc 2>/dev/null || echo 4)
cd "$dir" && ctest --output-on-failure -j "$jobs"
