#!/usr/bin/env bash
# Requests per second of zavd's HTTP server, measured with wrk (Debian wrk).
#
#   scripts/http-bench.sh [seconds]
#
# Builds the release zavd (build/release, as `scripts/dev.sh build`), starts
# it in the foreground in a scratch directory with one incoming HTTP
# connector (64 instances, no logins, PDU log off), and runs wrk on one
# trivial path (an unknown one: the server reads the request, dispatches
# it and answers 404 with an empty chunked body on the kept-alive
# connection) at 1 connection and 64 connections.  Prints wrk's report of
# each run.  Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() {
    echo "usage: scripts/http-bench.sh [seconds]"
    echo "Builds the release zavd, starts it with one incoming HTTP connector and runs wrk"
    echo "on it at 1 and at 64 connections for that many seconds each (default 10)."
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    '' | *[!0-9]* | 0) [ -z "${1:-}" ] || { usage >&2; exit 2; } ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }
secs=${1:-10}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$top/build/release" -j "${ZAV_JOBS:-3}" zavd >/dev/null

dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
key=$((0x5a000000 + $$ % 65536))
mkdir -p "$dir/spool" "$dir/log"
cat >"$dir/server.cfg" <<EOF
SPOOLDIR=$dir/spool
SHMKEY=$key
LOGLEVEL=WARNING
CONNECTOR web <
PROTOCOL=HTTP
TYPE=INCOMING
INSTANCES=64
ADDRESS=127.0.0.1:$port
>
EOF

ZAVDIR=$dir ZAVLOGDIR=$dir/log "$top/build/release/server/zavd" --fg --nostdout >"$dir/zavd.out" 2>&1 &
zavd=$!
cleanup() {
    kill "$zavd" 2>/dev/null || true
    wait "$zavd" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 100); do
    grep -q 'zavd started' "$dir/log/general" 2>/dev/null && break
    sleep 0.2
done
grep -q 'zavd started' "$dir/log/general" || { cat "$dir/zavd.out" "$dir/log/general"; exit 1; }

url=http://127.0.0.1:$port/ping
echo "== 1 connection, ${secs}s, $url"
wrk -t 1 -c 1 -d "${secs}s" --latency "$url"
echo "== 64 connections (4 threads), ${secs}s, $url"
wrk -t 4 -c 64 -d "${secs}s" --latency "$url"
