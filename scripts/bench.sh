#!/bin/sh
# Builds the benchmark (Release, in build-bench/) and runs it with its
# defaults, printing one line per workload and system and a summary table.
# Extra arguments go to the benchmark, e.g. `sh scripts/bench.sh --quick` or
# `sh scripts/bench.sh --only=calls_1p,lock`; `--help` lists them all.
set -eu
cd "$(dirname "$0")/.."

# The build's own packages, then the two peers the benchmark compares with.
sh scripts/deps.sh
pkgs="libuv1-dev libboost-dev"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the benchmark needs these Debian packages:$missing" >&2
    echo "install them with: sudo apt-get install -y$missing" >&2
    exit 1
  fi
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
fi

cmake -S . -B build-bench -G Ninja -DYARX_BENCH=ON -DYARX_TESTS=OFF -DYARX_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-bench --target yarx_bench
./build-bench/bench/yarx_bench "$@"
