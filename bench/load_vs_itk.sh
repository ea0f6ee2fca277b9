#!/usr/bin/env bash
# The CT command's load against ITK's own read of the same series, in one run:
# a 512 x 512 x 300 phantom written for the purpose, and the real series beside
# the project when it is there.
#   bash bench/load_vs_itk.sh [build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/drr-phantom" "$work/phantom_512x512x300" --size 512 512 300 --spacing 0.9765625 0.9765625 1.25 >/dev/null
folders=("$work/phantom_512x512x300")
real=../shared/data/ct/pancreas_ct_cb_001
[ -d "$real" ] && folders+=("$real")
"$build/ct_load_benchmark" "${folders[@]}" --repetitions 15
