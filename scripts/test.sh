#!/usr/bin/env bash
# Installs what is needed, builds kestrune and runs every test.
# Extra arguments go to ctest (a filter that matches no test fails). BUILD_DIR overrides the
# build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_TESTS=ON -DKESTRUNE_BUILD_BENCHMARKS=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
