#!/usr/bin/env bash
# HTTP submission under load, side by side in one run: zavd's "/bin/send"
# and Kannel's sendsms (Debian's bearerbox and smsbox, with a message
# store), both carrying the messages over SMPP to the same message centre
# (zavsink), asked by wrk at 1 and at 64 kept-alive connections.  Not run
# by CI.
#
#   scripts/httpsend-load.sh [seconds per run] [connections ...]
#
# defaults 10 s and the connection counts 1 and 64.  Build zavd and zavsink
# first (scripts/dev.sh build); ZAV_BUILD names another tree.  zavd runs
# with IDWINDOW=1000 unless ZAV_IDWINDOW says otherwise (empty: the
# server's default window).  ZAV_BASELINE names the directory of a second
# zavd (an older build, say) run the same way beside the first, its figures
# given as "baseline" with the ratio of the two.  ZAV_ROUNDS rounds
# (default 3) each run every server at every connection count, the
# servers' order reversed every other round; the load average is taken
# before each run.  Every request names a destination of its own; a reply
# counts as accepted only when it says so (zavd: result 0 "OK"; Kannel:
# "Accepted for delivery").  zavd stores every message it accepts before it
# answers.  Prints each run (accepted messages per second, what the centre
# took), then per connection count the medians and the ratios of the
# medians and of each round.  Everything runs on 127.0.0.1 and stops when
# the run ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
shift || true
conns=("$@")
[ ${#conns[@]} -gt 0 ] || conns=(1 64)
build=${ZAV_BUILD:-$top/build/release/server}
idwindow=${ZAV_IDWINDOW-1000}
rounds=${ZAV_ROUNDS:-3}
for p in bearerbox smsbox wrk python3 curl; do
    command -v "$p" > /dev/null || { echo "error: $p is missing (Debian packages kannel, wrk)" >&2; exit 1; }
done
for p in zavd zavsink; do
    [ -x "$build/$p" ] || { echo "error: no $p in $build (scripts/dev.sh build)" >&2; exit 1; }
done
baseline=${ZAV_BASELINE:-}
[ -z "$baseline" ] || [ -x "$baseline/zavd" ] || { echo "error: no zavd in $baseline" >&2; exit 1; }

dir=$(mktemp -d /tmp/httpsend-load.XXXXXX)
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
zavport=$(free_port)
adminport=$(free_port)
boxport=$(free_port)
kannelport=$(free_port)

"$build/zavsink" --protocol smpp --port "$sinkport" --threads 8 --stats "$dir/sink.stats" > "$dir/sink.out" 2>&1 &
pids+=($!)
disown $!

# ---- zavd -------------------------------------------------------------------------
start_zavd() { # name, directory of the zavd, port
    local d="$dir/$1"
    mkdir -p "$d/log" "$d/spool"
    echo "bench bench" > "$d/users.txt"
    echo "web out" > "$d/routing.txt"
    cat > "$d/server.cfg" << EOF
SPOOLDIR=$d/spool
SHMKEY=$((40000 + RANDOM))
LOGLEVEL=WARNING
${idwindow:+IDWINDOW=$idwindow}
ROUTING=routing.txt
MAXTOTALQUEUESIZE_SOFT=200000
MAXTOTALQUEUESIZE=400000
CONNECTOR web <
PROTOCOL=HTTP
TYPE=INCOMING
ADDRESS=127.0.0.1:$3
INSTANCES=80
USERS=users.txt
>
CONNECTOR out <
PROTOCOL=SMPP
TYPE=OUTGOING
ADDRESS=127.0.0.1:$sinkport
INSTANCES=4
USERNAME=zav
PASSWORD=zav
WINDOWSIZE=100
>
EOF
    ZAVDIR="$d" ZAVLOGDIR="$d/log" "$2/zavd" --fg > "$dir/$1.out" 2>&1 &
    pids+=($!)
    disown $!
}
start_zavd zav "$build" "$zavport"
servers=(zavd)
if [ -n "$baseline" ]; then
    baseport=$(free_port)
    start_zavd base "$baseline" "$baseport"
    servers+=(baseline)
fi
servers+=(kannel)

# ---- Kannel -----------------------------------------------------------------------
mkdir -p "$dir/kannel-store"
cat > "$dir/kannel.conf" << EOF
group = core
admin-port = $adminport
admin-password = load
smsbox-port = $boxport
box-allow-ip = 127.0.0.1
log-level = 4
log-file = "$dir/bearerbox.log"
dlr-storage = internal
store-type = spool
store-location = "$dir/kannel-store"
sms-incoming-queue-limit = -1

group = smsc
smsc = smpp
smsc-id = sink
host = 127.0.0.1
port = $sinkport
transceiver-mode = true
smsc-username = kannel
smsc-password = kannel
system-type = ""
max-pending-submits = 100

group = smsbox
bearerbox-host = 127.0.0.1
bearerbox-port = $boxport
sendsms-port = $kannelport
log-level = 4
log-file = "$dir/smsbox.log"

group = sendsms-user
username = bench
password = bench
max-messages = 1
concatenation = false
EOF
bearerbox "$dir/kannel.conf" > "$dir/bearerbox.out" 2>&1 &
pids+=($!)
disown $!
sleep 2
smsbox "$dir/kannel.conf" > "$dir/smsbox.out" 2>&1 &
pids+=($!)
disown $!

send_ok() { # port: whether a zavd there accepts a message
    case $(curl -s "http://127.0.0.1:$1/bin/send?USERNAME=bench&PASSWORD=bench&DESTADDR=4790000000&MESSAGE=warm" || true) in
    *OK*) return 0 ;;
    esac
    return 1
}
for _ in $(seq 1 150); do
    k=$(curl -s "http://127.0.0.1:$adminport/status?password=load" || true)
    if send_ok "$zavport" && { [ -z "$baseline" ] || send_ok "$baseport"; }; then
        case "$k" in *online*) break ;; esac
    fi
    sleep 0.2
done
sleep 2

# One request per message, each to a destination of its own; the replies
# that do not accept the message are counted.
write_lua() { # file, path prefix, acceptance text
    cat > "$1" << EOF
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; counter = 0; id = math.random(0, 99) end
request = function()
  counter = counter + 1
  local n = (id * 1000000 + counter) % 100000000
  return wrk.format("GET", "$2" .. (4700000000 + n) .. "&$3=Load+message+" .. n .. "+over+HTTP")
end
function response(status, headers, body)
  if status ~= 200 and status ~= 202 or not string.find(body, "$4", 1, true) then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + t:get("bad") end
  io.write(string.format("refused %d\n", b))
end
EOF
}
write_lua "$dir/zavd.lua" "/bin/send?USERNAME=bench&PASSWORD=bench&SOURCEADDR=4790000000&DESTADDR=" MESSAGE "OK"
cp "$dir/zavd.lua" "$dir/baseline.lua"
write_lua "$dir/kannel.lua" "/cgi-bin/sendsms?username=bench&password=bench&from=4790000000&to=" text "Accepted"

taken() { tail -1 "$dir/sink.stats" | awk '{print $2}'; }
settle() { # waits until the centre takes no more
    local prev=-1 now
    for _ in $(seq 1 150); do
        now=$(taken)
        [ "$now" = "$prev" ] && return
        prev=$now
        sleep 1
    done
}

load1() { awk '{print $1}' /proc/loadavg; }
results=$dir/results
fmt="%-5s %-8s %6s %6s %12s %10s %10s %12s\n"
printf "$fmt" round server conns load1 "accepted/s" requests refused "centre took"
for r in $(seq 1 "$rounds"); do
    order=("${servers[@]}")
    if [ $((r % 2)) -eq 0 ]; then
        order=()
        for ((i = ${#servers[@]} - 1; i >= 0; i--)); do order+=("${servers[$i]}"); done
    fi
    for c in "${conns[@]}"; do
        threads=$((c < 4 ? c : 4))
        for who in "${order[@]}"; do
            case $who in
            zavd) port=$zavport ;;
            baseline) port=$baseport ;;
            kannel) port=$kannelport ;;
            esac
            settle
            load=$(load1)
            before=$(taken)
            wrk -t "$threads" -c "$c" -d "${secs}s" -s "$dir/$who.lua" "http://127.0.0.1:$port" > "$dir/wrk.$who.$c" 2>&1
            settle
            after=$(taken)
            grep -q '^refused' "$dir/wrk.$who.$c" || { cat "$dir/wrk.$who.$c" >&2; exit 1; }
            requests=$(awk '/requests in/ {print $1}' "$dir/wrk.$who.$c")
            refused=$(awk '/^refused/ {print $2}' "$dir/wrk.$who.$c")
            per=$(awk '/^Requests\/sec/ {print $2}' "$dir/wrk.$who.$c")
            accepted=$(python3 -c "print('%.0f' % (float('$per') * (1 - ${refused:-0} / max(1, ${requests:-1}))))")
            echo "$r $who $c $load $accepted ${requests:-0} ${refused:-0} $((after - before))" >> "$results"
            printf "$fmt" "$r" "$who" "$c" "$load" "$accepted" "${requests:-0}" "${refused:-0}" $((after - before))
        done
    done
done
python3 - "$results" << 'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
conns = []
rate, load = {}, {}
for r, who, c, l, acc in (x[:5] for x in rows):
    if c not in conns:
        conns.append(c)
    rate.setdefault((who, c), {})[r] = float(acc)
    load.setdefault((who, c), []).append(float(l))
def ratio(a, b, c):
    if (a, c) not in rate or (b, c) not in rate:
        return
    ma, mb = statistics.median(rate[a, c].values()), statistics.median(rate[b, c].values())
    rounds = " ".join("%.2f" % (rate[a, c][r] / max(1, rate[b, c][r])) for r in rate[a, c] if r in rate[b, c])
    print("%s/%s at %s connections: medians %.2f, per round %s" % (a, b, c, ma / max(1, mb), rounds))
for c in conns:
    for who in ("zavd", "baseline", "kannel"):
        if (who, c) in rate:
            print("median %-8s at %3s connections: %8.0f accepted/s (load1 median %.1f)" % (
                who, c, statistics.median(rate[who, c].values()), statistics.median(load[who, c])))
    ratio("zavd", "baseline", c)
    ratio("zavd", "kannel", c)
EOF
