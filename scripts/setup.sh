#!/usr/bin/env bash
# Installs what a fresh Debian bookworm machine lacks to build, test and benchmark kestrune.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libasio-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev rapidjson-dev
  clang libclang-rt-14-dev clang-format-14
  jq
)

missing=()
for pkg in "${packages[@]}"; do
  # The status is read whole, not piped into grep -q: under pipefail an early exit of grep
  # could make an installed package look missing.
  case "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" in
    *"install ok installed"*) ;;
    *) missing+=("$pkg") ;;
  esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
