#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; a no-op when
# they are all present, so every entry point can call it.
set -euo pipefail
packages=(
  cmake ninja-build g++ python3 curl iproute2
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis osslsigncode openssl
  chromium xvfb xauth iproute2 procps python3-qrcode
)
# Runs the Windows executable in the smoke test; the test skips (and says
# so) on a machine where it cannot be installed.
optional=(wine wine64)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_optional < <(missing_of "${optional[@]}")
if ((${#missing[@]} + ${#missing_optional[@]})); then
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ((${#missing_optional[@]})); then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_optional[@]}" \
    >/dev/null || echo "install-deps: could not install ${missing_optional[*]}; the Wine smoke test will skip" >&2
fi
