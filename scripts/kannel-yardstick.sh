#!/usr/bin/env bash
# The yardstick of the SMPP road benchmark: Kannel 1.4.5 (Debian's
# bearerbox and smsbox) carrying HTTP sendsms requests over SMPP to the same
# message centre the benchmark uses (zavsink with receipts), receipts coming
# back through a dlr-url to a local counter.  Not run by CI.
#
#   scripts/kannel-yardstick.sh [seconds] [smpp sessions] [http connections]
#
# defaults 30 s, 4 sessions (one smsc group each, window 100), 64
# connections of wrk (Debian `wrk`).  Build zavsink first (scripts/dev.sh
# build); ZAV_SINK names another one.  Run it beside the benchmark under the
# same taskset, e.g.
#   taskset -c 4-7 scripts/kannel-yardstick.sh 60 4
# Prints what was accepted (HTTP 2xx per second), delivered at the centre
# and receipted back per second.  Everything runs on 127.0.0.1 and stops
# when the run ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
sessions=${2:-4}
conns=${3:-64}
sink=${ZAV_SINK:-$top/build/release/server/zavsink}
for p in bearerbox smsbox wrk python3; do
    command -v "$p" > /dev/null || { echo "error: $p is missing (Debian packages kannel, wrk)" >&2; exit 1; }
done
[ -x "$sink" ] || { echo "error: no zavsink at $sink (scripts/dev.sh build)" >&2; exit 1; }

dir=$(mktemp -d /tmp/kannel-yardstick.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
    sleep 1
    for p in "${pids[@]}"; do kill -9 "$p" 2> /dev/null || true; done
    [ -n "${ZAV_KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sinkport=$(free_port)
adminport=$(free_port)
boxport=$(free_port)
httpport=$(free_port)
dlrport=$(free_port)

"$sink" --protocol smpp --port "$sinkport" --dlr --threads "$sessions" --stats "$dir/sink.stats" \
    > "$dir/sink.out" 2>&1 &
pids+=($!)
disown $!

# The receipt counter: every dlr-url call counted, the count and the time of
# the last one written every 100 ms (whole, by a rename).
cat > "$dir/dlr.py" << 'EOF'
import http.server, os, socketserver, sys, threading, time
count = 0
last = 0.0
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        global count, last
        with lock:
            count += 1
            last = time.time()
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
def report():
    # Written aside and renamed over the count, so a reader never finds it
    # empty or half written.
    aside = sys.argv[2] + ".new"
    while True:
        time.sleep(0.1)
        with lock:
            line = "%d %.3f\n" % (count, last)
        with open(aside, "w") as f:
            f.write(line)
        os.replace(aside, sys.argv[2])
threading.Thread(target=report, daemon=True).start()
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
python3 "$dir/dlr.py" "$dlrport" "$dir/dlr.count" > "$dir/dlr.out" 2>&1 &
pids+=($!)
disown $!

{
    cat << EOF
group = core
admin-port = $adminport
admin-password = yardstick
smsbox-port = $boxport
box-allow-ip = 127.0.0.1
log-level = 4
log-file = "$dir/bearerbox.log"
dlr-storage = internal
sms-incoming-queue-limit = -1
EOF
    for i in $(seq 1 "$sessions"); do
        cat << EOF

group = smsc
smsc = smpp
smsc-id = sink
host = 127.0.0.1
port = $sinkport
transceiver-mode = true
smsc-username = kannel$i
smsc-password = kannel
system-type = ""
max-pending-submits = 100
EOF
    done
    cat << EOF

group = smsbox
bearerbox-host = 127.0.0.1
bearerbox-port = $boxport
sendsms-port = $httpport
log-level = 4
log-file = "$dir/smsbox.log"

group = sendsms-user
username = bench
password = bench
max-messages = 1
concatenation = false
EOF
} > "$dir/kannel.conf"

bearerbox "$dir/kannel.conf" > "$dir/bearerbox.out" 2>&1 &
pids+=($!)
disown $!
sleep 2
smsbox "$dir/kannel.conf" > "$dir/smsbox.out" 2>&1 &
pids+=($!)
disown $!
for _ in $(seq 1 100); do
    curl -s "http://127.0.0.1:$adminport/status?password=yardstick" | grep -q "online" && break
    sleep 0.2
done
sleep 2

dlrurl="http%3A%2F%2F127.0.0.1%3A$dlrport%2Fdlr%3Fs%3D%25d"
cat > "$dir/send.lua" << EOF
counter = 0
request = function()
  counter = counter + 1
  local n = counter * 1000 + math.random(0, 999)
  return wrk.format("GET", "/cgi-bin/sendsms?username=bench&password=bench&from=4790000000&to=4791" ..
    (1000000 + n % 9000000) .. "&text=Load+message+" .. n .. "+on+the+SMPP+road&dlr-mask=1&dlr-url=$dlrurl")
end
EOF

taken0=$(tail -1 "$dir/sink.stats" 2> /dev/null | awk '{print $2}')
taken0=${taken0:-0}
start=$(date +%s.%N)
wrk -t "$((conns < 4 ? conns : 4))" -c "$conns" -d "${secs}s" -s "$dir/send.lua" "http://127.0.0.1:$httpport" > "$dir/wrk.out" 2>&1
ended=$(date +%s.%N)
accepted=$(awk '/^Requests\/sec/ {print $2}' "$dir/wrk.out")
requests=$(awk '/requests in/ {print $1}' "$dir/wrk.out")
errors=$(awk '/Non-2xx/ {print $NF}' "$dir/wrk.out")
taken_end=$(tail -1 "$dir/sink.stats" | awk '{print $2}')
# Wait while the centre still takes messages and receipts still come.
prev=-1
for _ in $(seq 1 300); do
    now=$(tail -1 "$dir/sink.stats" | awk '{print $2}')
    got=$(awk '{print $1}' "$dir/dlr.count" 2> /dev/null || echo 0)
    [ "$now:$got" = "$prev" ] && break
    prev="$now:$got"
    sleep 2
done
python3 - "$dir" "$start" "$taken0" "$taken_end" << 'EOF'
import sys
d, start, taken0, taken_end = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
lines = [l.split() for l in open(d + "/sink.stats") if l.strip()]
last_take = start
prev = None
for l in lines:
    ms, taken = int(l[0]) / 1000.0, int(l[1])
    if ms < start:
        continue
    if prev is not None and taken > prev:
        last_take = ms
    prev = taken
taken = int(lines[-1][1]) - taken0
count, last = open(d + "/dlr.count").read().split()
print("delivered %d in %.1f s: %.0f/s at the centre" % (taken, last_take - start, taken / max(last_take - start, 0.001)))
print("delivered while accepting: %d" % (taken_end - taken0))
print("receipts %s in %.1f s: %.0f/s at the client" % (count, float(last) - start, int(count) / max(float(last) - start, 0.001)))
EOF
echo "accepted: ${accepted:-0} requests/s (${requests:-0} requests, ${errors:-0} not 2xx)"
