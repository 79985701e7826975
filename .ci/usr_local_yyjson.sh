#!/usr/bin/env bash
# The route of a machine with a yyjson installed in /usr/local, as a yyjson built from source
# arrives there: runs .ci/run's package and system_yyjson stages against it, in folders of their
# own (build-usr-local/). A yyjson already in /usr/local is used as it is. Otherwise one is built
# from the own subset without its mark (tests/yyjson_upstream with -DUPSTREAM_FULL_INSTALL=ON:
# the header, a static library, a CMake package with its version file, a yyjson.pc) and
# installed into an overlay of /usr/local in a private mount namespace, so that it reaches
# neither the machine nor any other process; that takes root. JOBS sets the builds' parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
self="$PWD/.ci/usr_local_yyjson.sh"
work=build-usr-local
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs

fail() {
  echo "usr_local_yyjson: $*" >&2
  exit 1
}

# Builds the stand-in and installs it into /usr/local, then checks that it lies where an install
# puts it.
install_yyjson() {
  cmake -S tests/yyjson_upstream -B "$work/yyjson" -DUPSTREAM_FULL_INSTALL=ON \
    -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/yyjson" -j"$jobs" >/dev/null
  cmake --install "$work/yyjson" >/dev/null
  local file
  for file in include/yyjson.h lib/libyyjson.a lib/cmake/yyjson/yyjsonConfig.cmake \
    lib/cmake/yyjson/yyjsonConfigVersion.cmake lib/pkgconfig/yyjson.pc; do
    [ -f "/usr/local/$file" ] || fail "the install lacks /usr/local/$file"
  done
  ! grep -q KESTRUNE_YYJSON_SUBSET /usr/local/include/yyjson.h ||
    fail "/usr/local/include/yyjson.h carries the mark of kestrune's subset"
  [ "$(pkg-config --modversion yyjson)" = 0.12.0 ] ||
    fail "pkg-config does not find yyjson 0.12.0 in /usr/local"
  echo "usr_local_yyjson: yyjson 0.12.0 installed into /usr/local (private to this stage)"
}

# The package checks and the tests on the installed yyjson. AUTO must take a yyjson that this
# script installed; one that the machine has is taken if it is usable.
checks() {
  local probe
  probe=$(cmake -S . -B "$work/probe" -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF \
    -DKESTRUNE_BUILD_EXAMPLES=OFF -DKESTRUNE_CHECK_HEADERS=OFF 2>&1) ||
    fail "configuring with KESTRUNE_YYJSON=AUTO failed:"$'\n'"$probe"
  if [ "$1" = installed ] &&
    ! grep -q '^kestrune: yyjson: installed yyjson 0.12.0 (/usr/local/include)' <<<"$probe"; then
    fail "AUTO did not take the yyjson in /usr/local:"$'\n'"$probe"
  fi
  KESTRUNE_CI_BUILD="$work/build" .ci/run package
  KESTRUNE_CI_BUILD="$work/build" .ci/run system_yyjson
}

if [ "${1:-}" = --in-namespace ]; then
  # A fresh tmpfs holds the overlay's upper layer; both go when the namespace ends.
  layer=$2
  mount -t tmpfs tmpfs "$layer" || fail "cannot mount a tmpfs in the private namespace"
  mkdir "$layer/upper" "$layer/work"
  mount -t overlay overlay \
    -o "lowerdir=/usr/local,upperdir=$layer/upper,workdir=$layer/work" /usr/local ||
    fail "cannot lay an overlay over /usr/local in the private namespace"
  install_yyjson
  checks installed
  exit
fi

# The stages keep their own folders up to date; the yyjson and the probe start afresh.
rm -rf "$work/yyjson" "$work/probe"
mkdir -p "$work"
if [ -e /usr/local/include/yyjson.h ]; then
  echo "usr_local_yyjson: this machine has a yyjson in /usr/local: the stages use it"
  checks machine
  exit
fi
[ "$(id -u)" -eq 0 ] || fail "installing a yyjson into a private /usr/local takes root"
layer=$(mktemp -d)
trap 'rmdir "$layer"' EXIT
unshare --mount --propagation private true ||
  fail "cannot make a private mount namespace (unshare --mount)"
unshare --mount --propagation private "$self" --in-namespace "$layer"
