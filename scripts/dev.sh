#!/usr/bin/env bash
# Developer entry point; usage() below says what each command does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${ZAV_JOBS:-$(nproc)}
# Every program: what run builds and the packager's compile checks (no
# tests, no benchmarks).
programs="zavd zavclient zavsend zavstat replayrig zavlfa zavpdu zavsink"

usage() {
    cat <<'EOF'
usage: scripts/dev.sh deps|test|build|run [release|debug] [zavd options]
  deps    install the Debian packages of scripts/packages.txt (apt-get, as
          root or through sudo)
  test    install, build everything under ASan+UBSan and run every test,
          build and run the concurrency tests under TSan, compile the fuzz
          harnesses with clang and the programs as a Release build
          (build/asan, build/tsan, build/fuzz, build/packager)
  build   install and build the release tree (build/release): the programs,
          tests and benchmarks
  run [release|debug] [zavd options]
          install, build zavd and the programs the README uses (zavsink,
          zavsend, zavclient, zavstat, zavpdu, zavlfa, replayrig) in
          build/release (build/debug with debug), start zavsinks as the
          sample configuration's SMPP, UCP and CIMD2 message centres and mail
          server and scripts/http-sink.py as its web service, and run zavd
          in the foreground on server/etc/server.cfg; Ctrl-C stops them all.
          The spool and the logs (the sinks' records too, kept across runs)
          go under $ZAV_RUNDIR (default ./run).  Other zavd options follow.
  run [release|debug] --stop|--reload|--refresh|--verify
          run the zavd already built on the same settings, from a second
          terminal: stop the running server, reload its configuration
          (--refresh also closes every session), or check the
          configuration; nothing is installed or built
  -h, --help
          this text
Environment: ZAV_RUNDIR (the run directory), ZAV_JOBS (parallel build jobs,
default the number of processors).
EOF
}

deps() {
    mapfile -t pkgs < <(grep -v -e '^#' -e '^$' scripts/packages.txt)
    missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    if ! $sudo apt-get update -q || ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
        echo "error: could not install the packages: ${missing[*]}" >&2
        exit 1
    fi
}

# Every tree this script builds makes warnings errors (ZAV_WERROR); the
# project's CMake files alone do not, for builds with other flags or
# compilers.
configure() { # dir, extra cmake args...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DZAV_WERROR=ON "$@" >/dev/null
}

# The programs as a packager builds them (CMAKE_BUILD_TYPE=Release, -O3),
# compiled with warnings fatal but neither tested nor run: the optimiser
# finds warnings that the test build's -O1 does not.  The tests and
# benchmarks are left out to keep this short.
release_compile() {
    configure build/packager -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_BENCH=OFF &&
        ninja -C build/packager -j "$jobs" $programs
}

# A private MariaDB server for the database tests, stopped when this script
# ends however it ends.  Without one those tests skip themselves; CI must
# have one.
start_mariadb() {
    local coords
    if coords=$(scripts/mariadb.sh start); then
        eval "$coords"
        trap 'scripts/mariadb.sh stop "$ZAV_TEST_MYSQL_DIR"' EXIT
        trap 'exit 130' INT TERM
        echo "MariaDB for the tests on 127.0.0.1:$ZAV_TEST_MYSQL_PORT ($ZAV_TEST_MYSQL_DIR)"
    elif [ "${CI:-}" = true ]; then
        echo "error: no MariaDB server could be started for the database tests" >&2
        exit 1
    else
        echo "warning: no MariaDB server could be started; the database tests are skipped" >&2
    fi
}

test_all() {
    deps
    configure build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZAV_SANITIZE=address,undefined
    ninja -C build/asan -j "$jobs"
    start_mariadb
    local rc=0
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The road tests run real zavd processes, sinks and clients under the
    # sanitizers: half the cores keep them from starving one another.  Every
    # test runs once, and a failure fails the run: the tests wait on events,
    # never on time, so a loaded machine makes them slower, not fail.
    local test_jobs=$((jobs > 4 ? jobs / 2 : jobs))
    (cd build/asan && ctest -j "$test_jobs" --output-on-failure --timeout 600) || rc=1
    configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZAV_SANITIZE=thread -DZAV_THREADED_ONLY=ON
    ninja -C build/tsan -j "$jobs"
    # TSan needs the classic address-space layout on kernels with high mmap entropy.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"
    (cd build/tsan && setarch "$(uname -m)" -R ctest -j "$jobs" --output-on-failure --timeout 600 -R 'Concurrency') || rc=1
    fuzz_compile || rc=1
    release_compile || rc=1
    return $rc
}

# The fuzz harnesses as scripts/fuzz.sh builds them (clang, libFuzzer, the
# same tree build/fuzz), compiled but not run, so that the clang build
# cannot rot unnoticed.  Only the harnesses and what they link are built.
fuzz_compile() {
    local harnesses
    mapfile -t harnesses < <(cd server/fuzz && ls -- *_fuzz.cc | sed 's/\.cc$//')
    CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
        -DZAV_SANITIZE=address,undefined -DZAV_LIBFUZZER=ON -DZAV_BUILD_BENCH=OFF &&
        ninja -C build/fuzz -j "$jobs" "${harnesses[@]}"
}

build_release() {
    deps
    configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C build/release -j "$jobs"
}

# zavd in the foreground on the sample configuration.  Everything it
# writes goes under the run directory; its control commands need the same
# environment (scripts/dev.sh run release --stop from a second terminal),
# and act on the running server with the zavd already built: nothing is
# installed or built for them.  A server run also starts the peers of the
# outgoing connectors: zavsink with receipts on port 10000 (SMPP), 10001
# (UCP) and 10002 (CIMD2), scripts/http-sink.py on 10003 and zavsink as a
# mail server on 10004; each zavsink records every message it takes in its
# log.  A watcher stops each peer once zavd has ended, however it ended.
run_zavd() {
    local kind=release
    case "${1:-}" in
    release | debug)
        kind=$1
        shift
        ;;
    esac
    local fg=--fg
    for a in "$@"; do
        case "$a" in
        -stop | --stop | -refresh | --refresh | -reload | --reload | -verify | --verify | -help | --help) fg= ;;
        esac
    done
    if [ -n "$fg" ]; then
        deps
        if [ "$kind" = debug ]; then
            configure build/debug -DCMAKE_BUILD_TYPE=Debug
        else
            configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
        fi
        ninja -C "build/$kind" -j "$jobs" $programs
    elif [ ! -x "build/$kind/server/zavd" ]; then
        echo "error: build/$kind/server/zavd is not built; scripts/dev.sh run $kind builds and starts it" >&2
        exit 1
    fi
    local rundir=${ZAV_RUNDIR:-$top/run}
    mkdir -p "$rundir/spool" "$rundir/log"
    rundir=$(cd "$rundir" && pwd)
    export ZAVDIR=$top/server/etc ZAVLOGDIR=$rundir/log ZAV_SPOOLDIR=$rundir/spool
    cd "$rundir"
    if [ -n "$fg" ]; then
        local sink=$top/build/$kind/server/zavsink
        local l=$rundir/log
        start_peer 10000 "$l/zavsink.log" zavsink "$sink" --protocol smpp --dlr --port 10000 --record "$l/zavsink.log"
        start_peer 10001 "$l/zavsink-ucp.log" zavsink "$sink" --protocol ucp --dlr --port 10001 --record "$l/zavsink-ucp.log"
        start_peer 10002 "$l/zavsink-cimd2.log" zavsink "$sink" --protocol cimd2 --dlr --port 10002 \
            --record "$l/zavsink-cimd2.log"
        start_peer 10003 "$l/http-sink.log" http-sink python3 "$top/scripts/http-sink.py" 10003
        start_peer 10004 "$l/zavsink-smtp.log" zavsink "$sink" --protocol smtp --port 10004 --record "$l/zavsink-smtp.log"
    fi
    exec "$top/build/$kind/server/zavd" $fg "$@"
}

# A peer in the background, its output in the given log file, up once it
# has printed "Starting".  The file is appended to, so that a zavsink can
# record into it too, and it is kept across runs: the records of earlier
# runs stay, and only what this start wrote is looked at.  zavd replaces
# this shell (exec), so the watcher waits for this process id.  Neither is
# left a child of this shell: zavd reaps every child it has before it
# exits, and would wait for them.
start_peer() { # port, log file, name, command...
    local port=$1 log=$2 name=$3 pid i from
    shift 3
    from=$(($(stat -c %s "$log" 2>/dev/null || echo 0) + 1))
    pid=$("$@" >>"$log" 2>&1 </dev/null & echo $!)
    for ((i = 0; i < 50; i++)); do
        tail -c "+$from" "$log" 2>/dev/null | grep -q "Starting" && break
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "error: $name did not start (is port $port in use?):" >&2
            tail -c "+$from" "$log" >&2
            exit 1
        fi
        sleep 0.1
    done
    ( (
        trap '' INT QUIT HUP
        tail --pid=$$ -f /dev/null
        kill "$pid" 2>/dev/null
    ) </dev/null >/dev/null 2>&1 & )
    echo "$name (pid $pid) listens on port $port; its output is in $log"
}

case "${1:-}" in
deps) deps ;;
test) test_all ;;
build) build_release ;;
run)
    shift
    run_zavd "$@"
    ;;
-h | --help | help) usage ;;
"")
    usage >&2
    exit 2
    ;;
*)
    echo "unknown command: $1" >&2
    usage >&2
    exit 2
    ;;
esac
