#!/usr/bin/env bash
# Installs what is needed, builds kestrune and runs an example program: without arguments the
# graph-running example (examples/run_graph.cpp); with a topology file, the compile example on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target run_graph compile_topology >/dev/null
if [ $# -eq 0 ]; then
  build/examples/run_graph
else
  build/examples/compile_topology "$@"
fi
