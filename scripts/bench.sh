#!/bin/sh
# Builds the benchmark (Release, in build-bench/) and runs it with its
# defaults, printing one line per workload and system and a summary table.
# Extra arguments go to the benchmark, e.g. `sh scripts/bench.sh --quick` or
# `sh scripts/bench.sh --only=calls_1p,lock`; `--help` lists them all.
set -eu
cd "$(dirname "$0")/.."

# The build's own packages and the two peers the benchmark compares with.
sh scripts/deps.sh libuv1-dev libboost-dev

cmake -S . -B build-bench -G Ninja -DYARX_BENCH=ON -DYARX_TESTS=OFF -DYARX_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-bench --target yarx_bench yarx_angel_bench yarx_profile_bench yarx_xdump_bench
./build-bench/bench/yarx_bench "$@"
