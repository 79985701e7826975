#!/usr/bin/env bash
# Runs an example program and checks that it exits with status 0 and that its output holds the
# key lines of an expected file: each line of that file must appear as a whole output line, in
# the file's order (other lines may come between them).
#   tests/examples/check_example.sh EXPECTED_FILE PROGRAM [ARGUMENT ...]
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: check_example.sh EXPECTED_FILE PROGRAM [ARGUMENT ...]" >&2; exit 2; }
expected=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
  echo "check_example: $1 exited with status $status" >&2
  exit 1
fi
awk -v program="$1" '
  BEGIN { next_line = 1 }
  NR == FNR { want[++n] = $0; next }
  next_line <= n && $0 == want[next_line] { next_line++ }
  END {
    if (next_line <= n) {
      printf "check_example: %s did not print, in order, the line:\n%s\n", program, want[next_line] > "/dev/stderr"
      exit 1
    }
  }' "$expected" - <<<"$output"
