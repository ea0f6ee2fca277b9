#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts the server: the GPU build where an
# NVIDIA adapter is present, the CPU build otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh > build.log 2>&1 || { cat build.log; exit 1; }
# has-nvidia-gpu: 0 adapter found, 1 none, 2 the adapters cannot be listed.
if [ -x build/drr-server ] && build/has-nvidia-gpu >/dev/null; then
  exec build/drr-server
fi
exec build/drr-server-cpu
