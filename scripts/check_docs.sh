#!/usr/bin/env bash
# Compiles every C++ block of README.md and docs/*.md against an installed kestrune, so the
# documentation cannot drift from the code.
#   scripts/check_docs.sh PREFIX        PREFIX: where `cmake --install` put kestrune
# CXX picks the compiler (default c++). Each page becomes one translation unit, compiled with
# warnings as errors. Unused variables are excepted, since snippets often show a result that the
# reader goes on to use; unused parameters are not: a callback copied from a page is used as
# written, and a body's PARAMS name only what the block uses.
#
# How a block is compiled is said by an HTML comment on the line just before its fence:
#   (none)                           the block is code at namespace scope, as shown;
#   <!-- check: body(PARAMS) -->     the block is the body of a function taking PARAMS, e.g.
#                                    <!-- check: body(kestrune::graph::GraphEngine& engine) -->;
#   <!-- check: outline -->          the block is an outline, not compiled.
# A comment that starts with the line "<!-- check: context" and ends with a line "-->" holds
# code the page's blocks rely on but do not show (an application's own classes); it is placed
# at namespace scope where it stands. #include lines of every block go to the top of the unit,
# and the blocks that are function bodies come after all code at namespace scope.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/check_docs.sh PREFIX" >&2; exit 2; }
prefix=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
cxx=${CXX:-c++}
pc_dir=$(dirname "$(find "$prefix" -name kestrune.pc -path '*/pkgconfig/*' | head -n 1)")
cflags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags kestrune)
out=build-docs
rm -rf "$out"
mkdir -p "$out"

# Writes the translation unit of one page to stdout.
unit_of() {
  awk -v page="$1" '
    function flush_block() {
      if (kind == "outline") return
      if (kind == "body") {
        coroutine = index(block, "co_await") > 0
        bodies = bodies "[[maybe_unused]] static " (coroutine ? "asio::awaitable<void>" : "void") \
          " doc_block_" start "(" params ") {\n#line " start " \"" page "\"\n" block "}\n"
      } else {
        code = code "#line " start " \"" page "\"\n" block
      }
    }
    in_context {
      if ($0 == "-->") { in_context = 0; next }
      code = code $0 "\n"
      next
    }
    in_block {
      if ($0 ~ /^```/) { in_block = 0; flush_block(); next }
      if ($0 ~ /^[ \t]*#[ \t]*include/) {
        includes = includes "#line " NR " \"" page "\"\n" $0 "\n"
        block = block "\n"
      } else {
        block = block $0 "\n"
      }
      next
    }
    /^```/ {
      if ($0 ~ /^```cpp[ \t]*$/) {
        in_block = 1; block = ""; start = NR + 1; kind = pending; params = pending_params
      } else {
        in_other = !in_other
      }
      pending = ""
      next
    }
    in_other { next }
    /^<!-- check: context[ \t]*$/ {
      in_context = 1
      code = code "#line " (NR + 1) " \"" page "\"\n"
      pending = ""
      next
    }
    /^<!-- check: outline -->[ \t]*$/ { pending = "outline"; next }
    /^<!-- check: body\(.*\) -->[ \t]*$/ {
      pending = "body"
      pending_params = $0
      sub(/^<!-- check: body\(/, "", pending_params)
      sub(/\) -->[ \t]*$/, "", pending_params)
      next
    }
    /^<!-- check:/ { printf "%s:%d: unknown check comment\n", page, NR > "/dev/stderr"; failed = 1 }
    { pending = "" }
    END {
      if (failed) exit 1
      printf "#include <kestrune/kestrune.hpp>\n%s%s%s", includes, code, bodies
    }
  ' "$1"
}

pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  grep -q '^```cpp' "$page" || continue
  unit="$out/$(echo "$page" | tr '/' '_' | sed 's/\.md$//').cpp"
  unit_of "$page" >"$unit"
done

# The pages compile side by side, JOBS at a time (default: nproc); each reports its own errors.
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -Wno-unused-variable
  -Wno-unused-but-set-variable -Wno-unused-function)
jobs=${JOBS:-$(nproc)}
units=("$out"/*.cpp)
declare -A unit_of=()
failed=()
# Waits for one compile to end and notes its unit when it failed.
reap() {
  local pid
  wait -n -p pid || failed+=("${unit_of[$pid]}")
  unset "unit_of[$pid]"
}
for unit in "${units[@]}"; do
  [ ${#unit_of[@]} -lt "$jobs" ] || reap
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" "${flags[@]}" $cflags "$unit" &
  unit_of[$!]=$unit
done
while [ ${#unit_of[@]} -gt 0 ]; do reap; done
if [ ${#failed[@]} -ne 0 ]; then
  echo "docs: these pages' C++ blocks do not compile: ${failed[*]}" >&2
  exit 1
fi
echo "docs: the C++ blocks of all ${#units[@]} pages compile"
