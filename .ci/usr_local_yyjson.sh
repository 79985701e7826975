#!/usr/bin/env bash
# The route of a machine where yyjson 0.12.0 was built from its release source with yyjson's own
# defaults and installed into /usr/local. Unless the machine has a yyjson in /usr/local already
# (then used as it is), the release tarball is checked against its sha256 first, built exactly as
# ../shared/yyjson/UPSTREAM.md shows (a static libyyjson.a, no flag of kestrune's) and installed
# into an overlay of /usr/local in a private mount namespace, so that it reaches neither the
# machine nor any other process; that takes root. There, on a fresh clone of this repository's
# HEAD (in build-usr-local/clone):
#   - the README's two commands, scripts/example.sh and scripts/test.sh, with AUTO, which must
#     take the yyjson in /usr/local;
#   - the whole suite with KESTRUNE_YYJSON=SYSTEM, with g++ (test.sh's build, reconfigured) and
#     with clang++, and the benchmarks;
#   - the package and docs stages on it, and the package stage on the own subset beside it.
# The tarball is ../shared/yyjson/yyjson-0.12.0.tar.gz beside the repository (or beside the one it
# was cloned from), or the file that KESTRUNE_REAL_YYJSON_TARBALL names. Without it the stage
# fails, unless KESTRUNE_CI_REAL_YYJSON=skip, which lets it pass saying that it skipped. JOBS sets
# the parallelism of kestrune's builds and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
self="$PWD/.ci/usr_local_yyjson.sh"
work=build-usr-local
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
release=yyjson-0.12.0
release_sha256=9867ec6918fec5c8a74d470f3928df6ca2d449d6e69c422406a1c1c01e26771e
# Beside this repository, or, in a clone made elsewhere, beside the repository it was cloned from.
release_beside() { realpath -m "$1/../shared/yyjson/$release.tar.gz"; }
tarball=${KESTRUNE_REAL_YYJSON_TARBALL:-$(release_beside "$PWD")}
origin=$(git config --get remote.origin.url || true)
origin=${origin#file://}
if [ -z "${KESTRUNE_REAL_YYJSON_TARBALL:-}" ] && [ ! -f "$tarball" ] && [ -d "$origin" ]; then
  tarball=$(release_beside "$origin")
fi
tarball=$(realpath -m "$tarball")

say() { echo "usr_local_yyjson: $*"; }
fail() {
  echo "usr_local_yyjson: $*" >&2
  exit 1
}

# Checks the tarball's sha256 and builds it as UPSTREAM.md shows, in $work.
build_release() {
  local sum
  sum=$(sha256sum "$tarball" | cut -d' ' -f1)
  say "sha256 of $tarball: $sum"
  [ "$sum" = "$release_sha256" ] || fail "that is not the sha256 of yyjson 0.12.0 ($release_sha256)"
  say "sha256 checked: the tarball is yyjson 0.12.0 as released"
  rm -rf "$work/$release" "$work/yyjson-build"
  (
    cd "$work"
    set -x
    tar -xzf "$tarball"
    cmake -S "$release" -B yyjson-build -DCMAKE_BUILD_TYPE=Release
    cmake --build yyjson-build
  ) >"$work/yyjson-build.log" 2>&1 ||
    fail "building $release failed:"$'\n'"$(cat "$work/yyjson-build.log")"
  grep -E '^\+ |Built target' "$work/yyjson-build.log" | sed 's/^/usr_local_yyjson: build: /'
  # yyjson's defaults: no position-independent code asked for.
  ! grep -rqs -e -fPIC "$work/yyjson-build/CMakeFiles/yyjson.dir/flags.make" ||
    fail "$release was built with -fPIC, which its defaults do not ask for"
}

# Installs the build into /usr/local (in the namespace), then checks that it lies where
# UPSTREAM.md says an install puts it.
install_release() {
  say "install: cmake --install yyjson-build"
  (cd "$work" && cmake --install yyjson-build) >/dev/null
  local file
  for file in include/yyjson.h lib/libyyjson.a lib/cmake/yyjson/yyjson-config.cmake \
    lib/pkgconfig/yyjson.pc; do
    [ -f "/usr/local/$file" ] || fail "the install lacks /usr/local/$file"
  done
  [ ! -e /usr/local/lib/cmake/yyjson/yyjson-config-version.cmake ] ||
    fail "the install has a yyjson-config-version.cmake, which yyjson 0.12.0 does not install"
  cmp -s "$work/$release/src/yyjson.h" /usr/local/include/yyjson.h ||
    fail "/usr/local/include/yyjson.h is not the release's src/yyjson.h"
  [ "$(pkg-config --modversion yyjson)" = 0.12.0 ] ||
    fail "pkg-config does not find yyjson 0.12.0 in /usr/local"
  say "yyjson 0.12.0 installed into /usr/local (private to this stage)"
}

# Runs a README command in the clone; it must say that it uses the yyjson that AUTO is to take.
readme_command() {
  local log
  log=$work/$(basename "$1" .sh).log
  say "README command on a fresh clone: $1"
  # Its own output as it comes, its stderr kept too (for which yyjson configure took).
  { (cd "$work/clone" && "$1") 2>&1 >&3 | tee "$log" >&2; } 3>&1
  grep -qF "kestrune: yyjson: $expected (KESTRUNE_YYJSON=AUTO)" "$log" ||
    fail "$1 did not say it uses the $expected"
  say "$1 passed on the $expected"
}

checks() {
  rm -rf "$work/clone"
  git clone -q "$PWD" "$work/clone"
  [ -z "$(git status --porcelain)" ] ||
    say "note: the clone has the last commit, not the changes that are not committed"
  local probe
  probe=$(cmake -S . -B "$work/probe" -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF \
    -DKESTRUNE_BUILD_EXAMPLES=OFF -DKESTRUNE_CHECK_HEADERS=OFF 2>&1) ||
    fail "configuring with KESTRUNE_YYJSON=AUTO failed:"$'\n'"$probe"
  rm -rf "$work/probe"
  if [ "$1" = release ]; then
    expected="installed yyjson 0.12.0 (/usr/local/include)"
  else
    # The machine's own: AUTO takes it when it is usable.
    expected=$(sed -n 's/^kestrune: yyjson: \(.*\) (KESTRUNE_YYJSON=AUTO)$/\1/p' <<<"$probe")
  fi
  grep -qF "kestrune: yyjson: $expected (KESTRUNE_YYJSON=AUTO)" <<<"$probe" ||
    fail "AUTO did not take the yyjson in /usr/local:"$'\n'"$probe"
  readme_command scripts/example.sh
  readme_command scripts/test.sh
  if [[ "$expected" != "installed yyjson "* ]]; then
    say "AUTO does not take this machine's yyjson: no KESTRUNE_YYJSON=SYSTEM stages"
    (cd "$work/clone" && .ci/run package)
    return
  fi
  # In the clone, so that the suite on g++ reuses test.sh's build; the benchmarks and the package
  # stage reuse it too, and the docs stage the package that it installs.
  (
    cd "$work/clone"
    export KESTRUNE_CI_YYJSON=SYSTEM
    .ci/run tests
    # The subset is checked against the release's declarations wherever the release is there.
    local listed
    listed=$(ctest --test-dir build -N -R '^YyjsonReleaseApi\.')
    if [ "$1" = release ] && ! grep -q 'YyjsonReleaseApi\.' <<<"$listed"; then
      fail "the suite on the release lacks the YyjsonReleaseApi tests"
    fi
    .ci/run benchmarks
    .ci/run tests_clang
    .ci/run package
    .ci/run docs
    KESTRUNE_CI_YYJSON=OWN KESTRUNE_CI_BUILD=build-own .ci/run package
  )
}

if [ "${1:-}" = --in-namespace ]; then
  # A fresh tmpfs holds the overlay's upper layer; both go when the namespace ends.
  layer=$2
  mount -t tmpfs tmpfs "$layer" || fail "cannot mount a tmpfs in the private namespace"
  mkdir "$layer/upper" "$layer/work"
  mount -t overlay overlay \
    -o "lowerdir=/usr/local,upperdir=$layer/upper,workdir=$layer/work" /usr/local ||
    fail "cannot lay an overlay over /usr/local in the private namespace"
  install_release
  checks release
  exit
fi

mkdir -p "$work"
if [ -e /usr/local/include/yyjson.h ]; then
  say "this machine has a yyjson in /usr/local: the stages use it as it is"
  checks machine
  exit
fi
if [ ! -f "$tarball" ]; then
  if [ "${KESTRUNE_CI_REAL_YYJSON:-}" = skip ]; then
    printf '%s\n' "usr_local_yyjson: ********************************************************" \
      "usr_local_yyjson: SKIPPED (KESTRUNE_CI_REAL_YYJSON=skip): the yyjson release tarball" \
      "usr_local_yyjson: $tarball is missing, so nothing was built or tested on yyjson 0.12.0" \
      "usr_local_yyjson: ********************************************************"
    exit
  fi
  fail "the yyjson release tarball $tarball is missing (KESTRUNE_REAL_YYJSON_TARBALL names \
another; KESTRUNE_CI_REAL_YYJSON=skip skips this stage)"
fi
[ "$(id -u)" -eq 0 ] || fail "installing yyjson into a private /usr/local takes root"
build_release
layer=$(mktemp -d)
trap 'rmdir "$layer"' EXIT
unshare --mount --propagation private true ||
  fail "cannot make a private mount namespace (unshare --mount)"
unshare --mount --propagation private "$self" --in-namespace "$layer"
