#!/usr/bin/env bash
# Runs fuzz harnesses under clang's libFuzzer for a bounded time.
#
#   scripts/fuzz.sh [-j N] [-t SECS] [harness ... | all] [seconds]
#
#   harness   a name from server/fuzz/ (url_fuzz or just url); "all" or none
#             runs every harness
#   seconds   time per harness (default 60); -t SECS says the same
#   -j N      harnesses run at once (default $ZAV_FUZZ_JOBS, else half the
#             cores); each is one libFuzzer process
#
# The build (build/fuzz) instruments the core library as well as the
# harnesses, so libFuzzer is guided by the decoders' own branches.  Every
# harness keeps its corpus in build/fuzz/corpus/<harness>/ (grown across
# runs, seeded from server/fuzz/corpus/<decoder>/), writes crash and time-out
# inputs to build/fuzz/artifacts/<harness>/ and its output to
# build/fuzz/logs/<harness>.log.  A summary line per harness gives the edges
# covered; the exit status is non-zero when any harness failed.
#
# Environment: ZAV_FUZZ_TIMEOUT (seconds one input may take, default 10),
# ZAV_FUZZ_RSS_MB (memory limit, default 2048), ZAV_FUZZ_ARGS (more libFuzzer
# options for every harness).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

jobs=${ZAV_FUZZ_JOBS:-$(($(nproc) / 2))}
[ "$jobs" -ge 1 ] || jobs=1
secs=60
names=()
while [ $# -gt 0 ]; do
    case $1 in
    -j) jobs=${2:?-j needs a number}; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -t) secs=${2:?-t needs seconds}; shift 2 ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *[!0-9]*) names+=("$1"); shift ;;
    *) secs=$1; shift ;;
    esac
done

mapfile -t available < <(cd server/fuzz && ls -- *_fuzz.cc | sed 's/\.cc$//')
if [ ${#names[@]} -eq 0 ] || [ "${names[*]}" = all ]; then
    names=("${available[@]}")
fi
for i in "${!names[@]}"; do
    n=${names[$i]%.cc}
    [[ $n == *_fuzz ]] || n=${n}_fuzz
    if [ ! -f "server/fuzz/$n.cc" ]; then
        echo "error: no harness $n (have: ${available[*]})" >&2
        exit 2
    fi
    names[$i]=$n
done

scripts/dev.sh deps
out=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DZAV_SANITIZE=address,undefined -DZAV_LIBFUZZER=ON -DZAV_BUILD_BENCH=OFF >/dev/null
ninja -C "$out" -j "${ZAV_JOBS:-$(nproc)}" "${names[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One harness: its own corpus, artifacts and log; the final libFuzzer line
# is kept for the summary.
run_one() {
    local name=$1 seeds
    local corpus=$out/corpus/$name artifacts=$out/artifacts/$name/ log=$out/logs/$name.log
    mkdir -p "$corpus" "$artifacts" "$out/logs"
    local args=(-max_total_time="$secs" -timeout="${ZAV_FUZZ_TIMEOUT:-10}"
        -rss_limit_mb="${ZAV_FUZZ_RSS_MB:-2048}" -print_final_stats=1
        -artifact_prefix="$artifacts")
    # shellcheck disable=SC2206
    args+=(${ZAV_FUZZ_ARGS:-})
    seeds=server/fuzz/corpus/${name%_fuzz}
    local dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    local rc=0
    "$out/server/$name" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || rc=$?
    local last cov ft execs
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    printf '%-22s %s  edges %-6s features %-7s runs %-10s corpus %s\n' "$name" \
        "$([ $rc -eq 0 ] && echo ok || echo "FAILED($rc)")" "${cov:-?}" "${ft:-?}" "${execs:-?}" \
        "$(find "$corpus" -type f | wc -l)"
    [ $rc -eq 0 ] || echo "  see $log and $artifacts" >&2
    return $rc
}

if [ ${#names[@]} -eq 1 ]; then
    echo "fuzzing ${names[0]} for ${secs}s"
    run_one "${names[0]}"
    exit
fi

echo "fuzzing ${#names[@]} harnesses for ${secs}s each, $jobs at a time"
for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    rm -f "$out/logs/$name.rc"
    (
        rc=0
        run_one "$name" || rc=$?
        echo $rc >"$out/logs/$name.rc"
    ) &
done
wait
rc=0
for name in "${names[@]}"; do
    [ "$(cat "$out/logs/$name.rc" 2>/dev/null)" = 0 ] || rc=1
done
exit $rc
