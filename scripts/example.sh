#!/usr/bin/env bash
# Installs what is needed, builds kestrune and runs the ReAct agent example: a scripted stand-in
# for the model asks a real calculator tool, and the run's events are printed as they arrive.
# Arguments go to the example: arithmetic expressions to ask about.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target react_agent >/dev/null
build/examples/react_agent "$@"
