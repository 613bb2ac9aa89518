#!/usr/bin/env bash
# One client submitting one message at a time, side by side in one run:
# zavd (this tree's release build) and an older zavd on the SMPP road
# benchmark's case window:1/binds:1/rate:0 (one SMPP session, each
# submit_sm waits for its answer, the server's default IDWINDOW), and Kannel
# 1.4.5 as the yardstick (scripts/kannel-yardstick.sh with one SMPP session
# and one HTTP sendsms connection).  Runs alternate new, old, Kannel; the
# load average is taken before each run.  Not run by CI.
#
#   ZAV_OLD=/path/to/old/zavd scripts/smpp-window1.sh [rounds] [seconds]
#
# defaults 4 rounds of 8 s runs.  Build first (scripts/dev.sh build or any
# release tree; ZAV_BUILD names the directory holding zavd, zavsink and
# smpproad_bench).  ZAV_LOAD_CPU=n adds n busy processes and
# ZAV_LOAD_SYNC=1 a writer syncing every 4 kB block to disk, for the whole
# run (load under which to compare).  Prints each run, then the medians of
# accepted/s and the ratios new/old and new/Kannel.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-4}
secs=${2:-8}
build=${ZAV_BUILD:-$top/build/release/server}
old=${ZAV_OLD:?ZAV_OLD names the older zavd}
for p in "$build/zavd" "$build/zavsink" "$build/smpproad_bench" "$old"; do
    [ -x "$p" ] || { echo "error: no $p" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/smpp-window1.XXXXXX)
loads=()
cleanup() {
    for p in "${loads[@]}"; do kill "$p" 2> /dev/null || true; done
    [ -n "${ZAV_KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 1 "${ZAV_LOAD_CPU:-0}"); do
    sha1sum /dev/zero &
    loads+=($!)
done
if [ "${ZAV_LOAD_SYNC:-0}" = 1 ]; then
    while :; do dd if=/dev/zero of="$dir/sync.load" bs=4k count=2000 oflag=dsync status=none; done &
    loads+=($!)
fi
[ ${#loads[@]} -eq 0 ] || sleep 5

results=$dir/results
load1() { awk '{print $1}' /proc/loadavg; }
bench() { # name, zavd
    local out=$dir/bench.json
    ZAV_ZAVD=$2 ZAV_BENCH_IDWINDOW= ZAV_BENCH_SECONDS=$secs "$build/smpproad_bench" \
        --benchmark_filter='SmppRoad/window:1/binds:1/rate:0/' \
        --benchmark_out="$out" --benchmark_out_format=json > "$dir/bench.out" 2>&1 ||
        { cat "$dir/bench.out" >&2; exit 1; }
    python3 - "$out" "$1" "$3" "$4" >> "$results" << 'EOF'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("benchmark failed: " + b.get("error_message", ""))
print(sys.argv[3], sys.argv[2], sys.argv[4], "%.0f %.0f %.0f %.3f %.3f %.2f %.3f" % (
    b["accepted/s"], b["delivered/s"], b["receipts/s"], b["resp_p50_ms"], b["resp_mean_ms"],
    b["resp_p999_ms"], b["cpu_ms/msg"]))
EOF
}
kannel() {
    ZAV_SINK=$build/zavsink "$top/scripts/kannel-yardstick.sh" "$secs" 1 1 > "$dir/kannel.out" 2>&1 ||
        { cat "$dir/kannel.out" >&2; exit 1; }
    python3 - "$dir/kannel.out" "$1" "$2" >> "$results" << 'EOF'
import re, sys
t = open(sys.argv[1]).read()
acc = float(re.search(r"accepted: ([0-9.]+)", t).group(1))
dlv = float(re.search(r"delivered \d+ in [0-9.]+ s: ([0-9.]+)/s", t).group(1))
rcp = float(re.search(r"receipts \d+ in [0-9.]+ s: ([0-9.]+)/s", t).group(1))
print(sys.argv[2], "kannel", sys.argv[3], "%.0f %.0f %.0f - - - -" % (acc, dlv, rcp))
EOF
}

fmt="%-5s %-7s %6s %11s %12s %11s %9s %9s %9s %10s\n"
printf "$fmt" round server load1 "accepted/s" "delivered/s" "receipts/s" resp_p50 resp_mean resp_p999 "cpu_ms/msg"
for r in $(seq 1 "$rounds"); do
    bench new "$build/zavd" "$r" "$(load1)"
    bench old "$old" "$r" "$(load1)"
    kannel "$r" "$(load1)"
    tail -3 "$results" | while read -r -a f; do printf "$fmt" "${f[@]}"; done
done
python3 - "$results" << 'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
for r in rows:
    by.setdefault(r[1], {})[r[0]] = float(r[3])
med = {k: statistics.median(v.values()) for k, v in by.items()}
for k in ("new", "old", "kannel"):
    print("median %-6s %8.0f accepted/s" % (k, med[k]))
print("new/old    medians %.2f, per round %s" % (med["new"] / med["old"],
      " ".join("%.2f" % (by["new"][r] / by["old"][r]) for r in by["new"])))
print("new/kannel medians %.2f, per round %s" % (med["new"] / med["kannel"],
      " ".join("%.2f" % (by["new"][r] / by["kannel"][r]) for r in by["new"])))
EOF
