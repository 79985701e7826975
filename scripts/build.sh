#!/usr/bin/env bash
# Configures a build folder and builds one target in it, the one way that example.sh and test.sh
# share, so that either script reuses what the other built: warnings as errors, the tests and the
# examples configured (each script builds only its own target), no benchmarks. CMAKE_ARGS adds
# options of your own; JOBS sets the build's parallelism (default: nproc).
#   scripts/build.sh BUILD_DIR TARGET
# Quiet: prints which yyjson the build uses. When configure fails it prints configure's output;
# when the build fails, the build's messages without its progress lines.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: scripts/build.sh BUILD_DIR TARGET" >&2; exit 2; }
cd "$(dirname "$0")/.."
# shellcheck disable=SC2086 # CMAKE_ARGS holds words
if ! log=$(cmake -S . -B "$1" -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_TESTS=ON \
  -DKESTRUNE_BUILD_EXAMPLES=ON -DKESTRUNE_BUILD_BENCHMARKS=OFF ${CMAKE_ARGS:-} 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
printf '%s\n' "$log" | grep '^kestrune: yyjson: ' >&2 || true
if ! log=$(cmake --build "$1" -j"${JOBS:-$(nproc)}" --target "$2" 2>&1); then
  printf '%s\n' "$log" | grep -Ev '^\[ *[0-9]+(%|/[0-9]+)\] |^Consolidate compiler generated dependencies ' >&2
  echo "build of $2 in $1 failed" >&2
  exit 1
fi
