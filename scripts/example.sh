#!/usr/bin/env bash
# Installs what is needed, builds kestrune and every example program, and runs the ReAct agent
# example: a scripted stand-in for the model asks a real calculator tool, and the run's events
# are printed as they arrive. Arguments go to the example: arithmetic expressions to ask about.
#   scripts/example.sh --topology FILE [--schema]   compiles a topology file of your own instead
#                                                   (and, with --schema, prints the schema export).
#   scripts/example.sh -h | --help                  prints the usage.
# It shares build/ and its options with scripts/test.sh, so either reuses what the other built.
# JOBS sets the build's parallelism (default: nproc).
set -euo pipefail
usage="usage: scripts/example.sh [EXPRESSION ...]
       scripts/example.sh --topology FILE [--schema]
       scripts/example.sh -h | --help"
for arg in "$@"; do
  case "$arg" in
    -h | --help) echo "$usage"; exit 0 ;;
  esac
done
example=react_agent
if [ "${1:-}" = "--topology" ]; then
  # A FILE is required (an option in its place is no file name); only --schema may follow it.
  case "${2:-}" in
    "" | -*) echo "$usage" >&2; exit 2 ;;
  esac
  if [ $# -gt 3 ] || { [ $# -eq 3 ] && [ "$3" != "--schema" ]; }; then
    echo "$usage" >&2
    exit 2
  fi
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
echo "building kestrune and its examples; the first build takes a few minutes" >&2
scripts/setup.sh
scripts/build.sh build kestrune_examples
build/examples/"$example" "$@"
