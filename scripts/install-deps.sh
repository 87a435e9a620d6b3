#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; a no-op when
# they are all present, so every entry point can call it.
set -euo pipefail
packages=(
  cmake ninja-build g++ python3 curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
