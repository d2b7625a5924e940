#!/bin/sh
# Builds the library and runs the whole test suite.
#   scripts/test.sh            optimised build in build/
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
mode=${1:-release}
case $mode in
  release) dir=build; flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARX_SANITIZE=OFF -DYARX_TSAN=OFF" ;;
  sanitize) dir=build-asan; flags="-DCMAKE_BUILD_TYPE=Debug -DYARX_SANITIZE=ON -DYARX_TSAN=OFF" ;;
  # YARX_TSAN compiles at -O1. Any report fails its test: the first one ends
  # the process with status 66. The options are fixed here (no suppressions,
  # whatever the caller's environment holds); to see every report of a run,
  # run ctest in build-tsan/ with halt_on_error=0 instead.
  tsan) dir=build-tsan; flags="-DCMAKE_BUILD_TYPE=Debug -DYARX_SANITIZE=OFF -DYARX_TSAN=ON"
        TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4"
        export TSAN_OPTIONS ;;
  *) echo "usage: $0 [release|sanitize|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja $flags > /dev/null
cmake --build "$dir"
jobs=$(nproc 2>/dev/null || echo 4)
cd "$dir" && ctest --output-on-failure -j "$jobs"
