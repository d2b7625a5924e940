#!/bin/sh
# Builds the library and runs the demo program.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target yarx_demo
./build/examples/yarx_demo
