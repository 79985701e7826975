#!/usr/bin/env bash
# Checks that the C++ sources of kestrune/, compat/, tests/, bench/, examples/ and fuzz/ are
# formatted as .clang-format says, with clang-format 14 (Debian's clang-format-14, which
# scripts/setup.sh installs; CLANG_FORMAT names another binary). Lists the files that differ;
# `clang-format-14 -i FILE` formats one in place.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
clang_format=${CLANG_FORMAT:-clang-format-14}
mapfile -d '' -t files < <(find kestrune compat tests bench examples fuzz -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "check_format: no source files found" >&2; exit 1; }
# One run over every file; each difference is reported as FILE:LINE:COL: error: ...
report=$("$clang_format" --dry-run -Werror "${files[@]}" 2>&1) && status=0 || status=$?
mapfile -t differ < <(sed -nE 's/^([^ :]+):[0-9]+:[0-9]+: error: .*/\1/p' <<<"$report" | sort -u)
if [ "$status" -ne 0 ] && [ ${#differ[@]} -eq 0 ]; then
  printf '%s\n' "$report" >&2
  echo "check_format: $clang_format failed" >&2
  exit 1
fi
if [ ${#differ[@]} -gt 0 ]; then
  echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format ($clang_format):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "check_format: all ${#files[@]} files formatted"
