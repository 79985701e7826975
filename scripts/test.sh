#!/usr/bin/env bash
# Installs what is needed, builds kestrune and the test programs (not the benchmarks), and runs
# every test, printing only the failures, with their output, and ctest's summary (everything
# ctest prints when asked for -V, -VV, --verbose or --extra-verbose).
# Extra arguments go to ctest (a filter that matches no test fails). BUILD_DIR overrides the
# build directory (default: build, which scripts/example.sh shares with the same options); JOBS
# sets how many jobs the build and ctest run (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
echo "building kestrune and its tests; the first build takes a few minutes" >&2
scripts/setup.sh
scripts/build.sh "$build" kestrune_tests
jobs=${JOBS:-$(nproc)}
run_tests() { ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" "$@"; }
for arg in "$@"; do
  case "$arg" in
    # Verbose output was asked for: all of it.
    -V | -VV | --verbose | --extra-verbose) run_tests "$@"; exit ;;
  esac
done
# The passing tests' lines go; the failures, their output and the summary stay.
run_tests "$@" |
  sed -E '/^ +Start +[0-9]+: /d; /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$/d'
