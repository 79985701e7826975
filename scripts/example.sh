#!/usr/bin/env bash
# Installs what is needed, builds kestrune and runs the ReAct agent example: a scripted stand-in
# for the model asks a real calculator tool, and the run's events are printed as they arrive.
# Arguments go to the example: arithmetic expressions to ask about.
#   scripts/example.sh --topology FILE [--schema]   compiles a topology file of your own instead.
set -euo pipefail
example=react_agent
if [ "${1:-}" = "--topology" ]; then
  [ $# -ge 2 ] || { echo "usage: scripts/example.sh --topology FILE [--schema]" >&2; exit 2; }
  example=compile_topology
  # The path is the caller's: make it absolute before changing folder.
  case "$2" in
    /*) file="$2" ;;
    *) file="$PWD/$2" ;;
  esac
  shift 2
  set -- "$file" "$@"
fi
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target "$example" >/dev/null
build/examples/"$example" "$@"
