#!/usr/bin/env bash
# Installs what is needed, builds kestrune and runs the example program.
# Arguments go to the example (default: the sample shipped in examples/).
set -euo pipefail
# Paths are the caller's: make relative ones absolute before changing folder.
args=()
for arg in "$@"; do
  case "$arg" in
    -* | /*) args+=("$arg") ;;
    *) args+=("$PWD/$arg") ;;
  esac
done
set -- ${args[@]+"${args[@]}"}
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target compile_topology >/dev/null
if [ $# -eq 0 ]; then set -- examples/sample_topology.json; fi
build/examples/compile_topology "$@"
