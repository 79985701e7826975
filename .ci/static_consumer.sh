#!/usr/bin/env bash
# Links tests/consumer against a static kestrune through `pkg-config --static`, as an application
# built without CMake would, and runs it.
#   .ci/static_consumer.sh PKG_CONFIG_PATH OUTPUT
# PKG_CONFIG_PATH: where kestrune.pc lies (and yyjson.pc, when kestrune.pc requires it); CXX picks
# the compiler (default c++). On the own subset the consumer also has a yyjson.h of its own: the
# one the compiler finds by itself, when one is installed in its folders, else the stand-in.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: .ci/static_consumer.sh PKG_CONFIG_PATH OUTPUT" >&2; exit 2; }
export PKG_CONFIG_PATH=$1
output=$2
cd "$(dirname "$0")/.."
cxx=${CXX:-c++}
sources=(tests/consumer/main.cpp)
if [ "$(pkg-config --variable=yyjson kestrune)" = OWN ]; then
  sources+=(tests/consumer/own_yyjson.cpp tests/consumer/own_yyjson_after.cpp)
  own=(-DCONSUMER_HAS_OWN_YYJSON -idirafter tests/consumer/own_yyjson)
  if printf '#include <yyjson.h>\n' | "$cxx" -x c++ -fsyntax-only - 2>/dev/null; then
    own+=(-DCONSUMER_SYSTEM_YYJSON)
  fi
else
  own=()
fi
cflags=$(pkg-config --cflags kestrune)
libs=$(pkg-config --static --libs kestrune)
# pkg-config escapes a space inside a path with a backslash; xargs splits the flags as a shell would.
mapfile -d '' -t cflag_words < <(xargs -r printf '%s\0' <<<"$cflags")
mapfile -d '' -t lib_words < <(xargs -r printf '%s\0' <<<"$libs")
"$cxx" "${own[@]}" "${cflag_words[@]}" "${sources[@]}" -o "$output" "${lib_words[@]}"
"$output" >/dev/null
echo "consumer linked with $cxx through pkg-config --static (libs: $libs), and ran"
