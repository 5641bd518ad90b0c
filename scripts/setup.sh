#!/usr/bin/env bash
# Installs what the project needs from Debian (as root) and builds it into
# build/ with compiler warnings as errors (VTX_WERROR=OFF in the environment
# turns that off). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(g++ cmake ninja-build nasm binutils python3 pkg-config libunicorn-dev libgtest-dev googletest
          xorriso genisoimage libcdio-utils mtools clang libclang-rt-14-dev)
# The real-kernel tier (tests/realdos) boots FreeDOS in QEMU when ../shared/realdos is there.
if [[ -f "${VTX_REALDOS:-../shared/realdos}/boot.sh" ]]; then
  packages+=(qemu-system-x86 python3)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTX_WERROR="${VTX_WERROR:-ON}"
ninja -C build
