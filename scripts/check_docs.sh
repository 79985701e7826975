#!/usr/bin/env bash
# Compiles every C++ block of README.md and docs/*.md and links it against an installed, shared
# kestrune, so the documentation cannot drift from the code and every library function that the
# blocks call is exported (a public function without KESTRUNE_API is an undefined reference).
# Checks first that README.md, docs/topology.md and tests/consumer/CMakeLists.txt state the
# project's version, whose one home is CMakeLists.txt's project(VERSION).
#   scripts/check_docs.sh PREFIX        PREFIX: where `cmake --install` put kestrune
# CXX picks the compiler (default c++). Each page becomes one program, compiled with warnings as
# errors and linked (it is not run); a page without a main gets an empty one. Unused variables
# are excepted, since snippets often show a result that the reader goes on to use; unused
# parameters are not: a callback copied from a page is used as written, and a body's PARAMS
# name only what the block uses.
#
# How a block is compiled is said by an HTML comment on the line just before its fence:
#   (none)                           the block is code at namespace scope, as shown;
#   <!-- check: body(PARAMS) -->     the block is the body of a function taking PARAMS, e.g.
#                                    <!-- check: body(kestrune::graph::GraphEngine& engine) -->,
#                                    compiled and linked though never called;
#   <!-- check: outline -->          the block is an outline, not compiled.
# A comment that starts with the line "<!-- check: context" and ends with a line "-->" holds
# code the page's blocks rely on but do not show (an application's own classes, defined, since
# the page is linked); it is placed at namespace scope where it stands. #include lines of every
# block go to the top of the unit, and the blocks that are function bodies come after all code at
# namespace scope.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/check_docs.sh PREFIX" >&2; exit 2; }
prefix=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
cxx=${CXX:-c++}

# The version: each place below must name the project's (or its major.minor, the shared
# library's SONAME version).
version=$(sed -nE 's/^project\(kestrune VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "docs: CMakeLists.txt has no project(kestrune VERSION x.y.z ...)" >&2; exit 1; }
number='[0-9]+(\.[0-9]+)+'
stale=()
# FILE WHAT PREFIX EXPECTED: each version number right after the regular expression PREFIX in
# FILE is EXPECTED, and there is at least one; WHAT names the place in messages.
expect_version() {
  local named v
  named=$(grep -oE "$3$number" "$1" | grep -oE "$number\$" || true)
  [ -n "$named" ] || stale+=("$1: no $2 found")
  for v in $named; do
    [ "$v" = "$4" ] || stale+=("$1: $2 says $v, not $4")
  done
}
expect_version README.md "find_package(kestrune VERSION)" 'find_package\(kestrune ' "$version"
expect_version README.md "libkestrune.so.VERSION" 'libkestrune\.so\.' "${version%.*}"
# shellcheck disable=SC2016 # the backquotes are the page's, not the shell's
expect_version docs/topology.md '"kestrune_version" row' '`"kestrune_version"` \| `"' "$version"
expect_version tests/consumer/CMakeLists.txt "kestrune>=VERSION" 'kestrune>=' "$version"
expect_version tests/consumer/CMakeLists.txt "find_package(kestrune VERSION)" 'find_package\(kestrune ' "$version"
if [ ${#stale[@]} -ne 0 ]; then
  echo "docs: the project's version is $version (project(VERSION) in CMakeLists.txt), but:" >&2
  printf '  %s\n' "${stale[@]}" >&2
  exit 1
fi

# A static kestrune links whatever is hidden: the check needs the shared one.
if [ -z "$(find "$prefix" -name 'libkestrune.so' | head -n 1)" ]; then
  echo "docs: no libkestrune.so under $prefix: install a shared build" >&2
  exit 1
fi
pc_dir=$(dirname "$(find "$prefix" -name kestrune.pc -path '*/pkgconfig/*' | head -n 1)")
cflags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags kestrune)
libs=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --libs kestrune)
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
        # External linkage: every compiler emits the function, so the link checks what it calls.
        bodies = bodies (coroutine ? "asio::awaitable<void>" : "void") \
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
      main = code ~ /(^|\n)int main\(/ ? "" : "int main() {}\n"
      printf "#include <kestrune/kestrune.hpp>\n%s%s%s%s", includes, code, bodies, main
    }
  ' "$1"
}

pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  grep -q '^```cpp' "$page" || continue
  unit="$out/$(echo "$page" | tr '/' '_' | sed 's/\.md$//').cpp"
  unit_of "$page" >"$unit"
done

# The pages compile and link side by side, JOBS at a time (default: nproc); each reports its
# own errors.
flags=(-std=c++20 -Wall -Wextra -Wpedantic -Werror -Wno-unused-variable
  -Wno-unused-but-set-variable -Wno-unused-function)
jobs=${JOBS:-$(nproc)}
units=("$out"/*.cpp)
declare -A compiling=()
failed=()
# Waits for one compile to end and notes its unit when it failed.
reap() {
  local pid
  wait -n -p pid || failed+=("${compiling[$pid]}")
  unset "compiling[$pid]"
}
for unit in "${units[@]}"; do
  [ ${#compiling[@]} -lt "$jobs" ] || reap
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" "${flags[@]}" $cflags "$unit" -o "${unit%.cpp}" $libs &
  compiling[$!]=$unit
done
while [ ${#compiling[@]} -gt 0 ]; do reap; done
if [ ${#failed[@]} -ne 0 ]; then
  echo "docs: these pages' C++ blocks do not compile or link: ${failed[*]}" >&2
  exit 1
fi
echo "docs: version $version stated alike; the C++ blocks of all ${#units[@]} pages compile and link"
