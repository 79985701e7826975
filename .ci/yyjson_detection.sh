#!/usr/bin/env bash
# How kestrune finds an installed yyjson: against stand-ins installed the way yyjson's own CMake
# install does it (a target yyjson::yyjson, a yyjson-config.cmake without a version file), built
# from the own subset with yyjson's recursive deep copy. Checks that SYSTEM and AUTO take a 0.12.0
# install, that SYSTEM refuses 0.11.0 with a clear message while AUTO falls back to the subset,
# then builds kestrune on the 0.12.0 stand-in and runs its json and subset tests there, and
# links an application against a static kestrune on it through pkg-config --static, with and
# without a yyjson.pc.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
work=build-yyjson-detection
rm -rf "$work"
mkdir -p "$work"

# Installs the stand-in into $work/v0.12.0, and a copy whose header says 0.11.0 into
# $work/v0.11.0 (the version lives in the header only).
install_stand_ins() {
  cmake -S tests/yyjson_upstream -B "$work/build-stand-in" >/dev/null
  cmake --build "$work/build-stand-in" -j"$jobs" >/dev/null
  cmake --install "$work/build-stand-in" --prefix "$PWD/$work/v0.12.0" >/dev/null
  [ ! -e "$work/v0.12.0/lib/cmake/yyjson/yyjson-config-version.cmake" ]
  # Like a real yyjson, the stand-in's header lacks the subset's mark.
  if grep -q KESTRUNE_YYJSON_SUBSET "$work/v0.12.0/include/yyjson.h"; then
    fail "the stand-in's yyjson.h carries the mark of kestrune's subset"
  fi
  cp -r "$work/v0.12.0" "$work/v0.11.0"
  sed -i 's/^#define YYJSON_VERSION_HEX 0x000C00$/#define YYJSON_VERSION_HEX 0x000B00/' \
    "$work/v0.11.0/include/yyjson.h"
  grep -q '^#define YYJSON_VERSION_HEX 0x000B00$' "$work/v0.11.0/include/yyjson.h"
}

# Configures kestrune (library only) with KESTRUNE_YYJSON=$2 against prefix $1 into $work/$3;
# further arguments go to cmake. Prints the configure output; its status is the configure's.
configure() {
  local prefix=$1 choice=$2 dir=$3
  shift 3
  cmake -S . -B "$work/$dir" -DKESTRUNE_YYJSON="$choice" -DCMAKE_PREFIX_PATH="$PWD/$work/$prefix" \
    -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_EXAMPLES=OFF \
    -DKESTRUNE_CHECK_HEADERS=OFF "$@" 2>&1
}

fail() {
  echo "yyjson detection: $*" >&2
  exit 1
}

install_stand_ins

out=$(configure v0.12.0 SYSTEM system-012) || fail "SYSTEM rejected a 0.12.0 install:"$'\n'"$out"
grep -q "kestrune: yyjson: installed yyjson 0.12.0 ($PWD/$work/v0.12.0/include)" <<<"$out" ||
  fail "SYSTEM did not report the 0.12.0 install:"$'\n'"$out"
out=$(configure v0.12.0 AUTO auto-012) || fail "AUTO failed with a 0.12.0 install:"$'\n'"$out"
grep -q "kestrune: yyjson: installed yyjson 0.12.0" <<<"$out" ||
  fail "AUTO did not take the 0.12.0 install:"$'\n'"$out"
if out=$(configure v0.11.0 SYSTEM system-011); then
  fail "SYSTEM accepted a 0.11.0 install:"$'\n'"$out"
fi
# CMake wraps long messages: compare with the white space folded.
grep -q "is version 0.11.0; kestrune needs 0.12 or newer" <<<"$(tr -s '[:space:]' ' ' <<<"$out")" ||
  fail "SYSTEM refused 0.11.0 without saying why:"$'\n'"$out"
out=$(configure v0.11.0 AUTO auto-011) || fail "AUTO failed with a 0.11.0 install:"$'\n'"$out"
grep -q "kestrune: yyjson: own subset" <<<"$out" ||
  fail "AUTO did not fall back to the own subset:"$'\n'"$out"
echo "yyjson detection: SYSTEM and AUTO take 0.12.0; SYSTEM refuses 0.11.0, AUTO uses the subset"

# The library on the 0.12.0 stand-in: json must not depend on yyjson's recursive copy, and the
# subset's own tests still test the subset.
cmake -S . -B "$work/tests-012" -DKESTRUNE_YYJSON=SYSTEM -DCMAKE_PREFIX_PATH="$PWD/$work/v0.12.0" \
  -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_BENCHMARKS=OFF -DKESTRUNE_BUILD_EXAMPLES=OFF \
  -DKESTRUNE_CHECK_HEADERS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$work/tests-012" -j"$jobs" --target kestrune_core_tests kestrune_compat_tests >/dev/null
for program in kestrune_core_tests kestrune_compat_tests; do
  "$work/tests-012/tests/$program" --gtest_brief=1
done

# A static kestrune on the 0.12.0 stand-in, linked through pkg-config --static: without a
# yyjson.pc, kestrune.pc names the library; with one beside yyjson's CMake package, it requires
# yyjson. Adding the .pc changes no include folder, so the reconfigured build compiles nothing.
# The stand-in lies in a folder with a space, which kestrune.pc must escape in its paths.
cp -r "$work/v0.12.0" "$work/stand in"
stand_in="$PWD/$work/stand in"
stand_in_pc=${stand_in// /\\ }
static_pc() {
  out=$(configure "stand in" SYSTEM static-012 -DBUILD_SHARED_LIBS=OFF) ||
    fail "a static build on the 0.12.0 install did not configure:"$'\n'"$out"
  cmake --build "$work/static-012" -j"$jobs" >/dev/null
  rm -rf "${work:?}/${1:?}"
  cmake --install "$work/static-012" --prefix "$PWD/$work/$1" >/dev/null
  grep -qxF "$2" "$work/$1/lib/pkgconfig/kestrune.pc" ||
    fail "a static kestrune.pc lacks the line '$2':"$'\n'"$(cat "$work/$1/lib/pkgconfig/kestrune.pc")"
  LD_LIBRARY_PATH="$stand_in/lib" .ci/static_consumer.sh \
    "$PWD/$work/$1/lib/pkgconfig:$stand_in/lib/pkgconfig" "$work/$1/consumer"
}
static_pc static-012-no-pc "Libs.private: $stand_in_pc/lib/libyyjson.so"
mkdir -p "$stand_in/lib/pkgconfig"
cat >"$stand_in/lib/pkgconfig/yyjson.pc" <<EOF
prefix=$stand_in_pc
Name: yyjson
Description: stand-in
Version: 0.12.0
Libs: -L\${prefix}/lib -lyyjson
Cflags: -I\${prefix}/include
EOF
static_pc static-012-pc "Requires.private: yyjson"
