#!/usr/bin/env bash
# Runs one fuzz harness under clang's libFuzzer for a bounded time.
#   scripts/fuzz.sh <harness name, e.g. storage_fuzz> [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
name=${1:?usage: $0 <harness> [seconds]}
secs=${2:-60}
scripts/dev.sh deps
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZAV_SANITIZE=address,undefined -DZAV_LIBFUZZER=ON -DZAV_BUILD_BENCH=OFF >/dev/null
ninja -C build/fuzz "$name"
corpus=server/fuzz/corpus/${name%_fuzz}
mkdir -p build/fuzz/corpus-"$name"
args=(build/fuzz/corpus-"$name")
[ -d "$corpus" ] && args+=("$corpus")
exec build/fuzz/server/"$name" -max_total_time="$secs" "${args[@]}"
