#!/usr/bin/env bash
# Installs the Debian packages that build and test the DRR server.
set -euo pipefail
packages=(build-essential cmake pkg-config libinsighttoolkit5-dev libpci-dev pci.ids
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libasio-dev libhwy-dev python3 python3-numpy
          python3-pytest clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
