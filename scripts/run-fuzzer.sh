#!/usr/bin/env bash
# Builds the message-handling fuzz target with clang's libFuzzer and runs it for
# SECONDS (default 60) from the seed corpus in tests/fuzz/corpus. Any crash,
# sanitizer report or timeout fails; the reproducer is left in build-fuzz/.
#   bash scripts/run-fuzzer.sh 3600     # an hour
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/corpus
cd build-fuzz
./message_fuzzer -max_total_time="$seconds" -max_len=1100 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
  -print_final_stats=1 corpus ../tests/fuzz/corpus
