#!/usr/bin/env bash
# A private MariaDB server for the database tests.
#   scripts/mariadb.sh start [DIR]  start the server of DIR (a new temporary folder when
#                                   none; initialised on first use) and print its
#                                   coordinates as shell export lines
#   scripts/mariadb.sh halt DIR     stop the server and keep its data: a later
#                                   "start DIR" brings it back on the same socket and port
#   scripts/mariadb.sh stop DIR     stop the server and remove DIR
# The server runs as the current user (root included) with its data, unix socket and
# logs in DIR and listens on a free TCP port of 127.0.0.1.  The tests log in as
# ZAV_TEST_MYSQL_USER with a random password; root logs in through the socket
# without one.  Messages go to standard error, the export lines to standard output.
set -euo pipefail

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
marker=.zav-mariadb
user=zavtest

die() {
    echo "mariadb.sh: $*" >&2
    exit 1
}

find_server() {
    local p
    for p in "$(command -v mariadbd || true)" /usr/sbin/mariadbd /usr/sbin/mysqld; do
        [ -n "$p" ] && [ -x "$p" ] && { echo "$p"; return 0; }
    done
    return 1
}

free_port() {
    perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}

# Small memory and log sizes: the tests need seconds, not throughput.
tuning=(--innodb-buffer-pool-size=16M --innodb-log-file-size=4M --skip-log-bin
    --performance-schema=OFF --skip-name-resolve --max-connections=500)

running() { # dir
    [ -f "$1/server.pid" ] && kill -0 "$(cat "$1/server.pid")" 2>/dev/null
}

ping_server() { # dir
    mariadb-admin --no-defaults --socket="$1/mysqld.sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

launch() { # dir port; 0 once the server answers
    local dir=$1 port=$2 server pid i
    server=$(find_server) || die "no mariadbd found (package mariadb-server)"
    mkdir -p "$dir/tmp"
    "$server" --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="$port" \
        --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
        --tmpdir="$dir/tmp" --user="$(id -un)" "${tuning[@]}" </dev/null >>"$dir/server.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/server.pid"
    for i in $(seq 600); do
        ping_server "$dir" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

start() {
    local dir=${1:-} port pw tries
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/zav-mariadb.XXXXXX")
        # A folder made here is not left behind by a failed start.
        made_here=$dir
        trap 'stop "$made_here"' EXIT
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    touch "$dir/$marker"
    if [ ! -d "$dir/data/mysql" ]; then
        command -v mariadb-install-db >/dev/null || die "no mariadb-install-db (package mariadb-server)"
        mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
            --auth-root-authentication-method=normal --skip-test-db "${tuning[@]}" \
            >"$dir/install.log" 2>&1 || { tail -20 "$dir/install.log" >&2; die "initialising $dir failed"; }
    fi
    if running "$dir" && ping_server "$dir"; then
        port=$(cat "$dir/port")
    elif [ -f "$dir/port" ]; then
        port=$(cat "$dir/port")
        launch "$dir" "$port" || { tail -20 "$dir/error.log" >&2; die "the server did not start on port $port"; }
    else
        for tries in 1 2 3 4 5; do
            port=$(free_port)
            launch "$dir" "$port" && break
            port=""
            running "$dir" && kill "$(cat "$dir/server.pid")"
        done
        [ -n "$port" ] || { tail -20 "$dir/error.log" >&2; die "the server did not start"; }
        echo "$port" >"$dir/port"
    fi
    if [ ! -f "$dir/password" ]; then
        pw="zt-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
        mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e "
            CREATE USER '$user'@'localhost' IDENTIFIED BY '$pw';
            CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$pw';
            GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
            GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;" ||
            die "creating the test user failed"
        echo "$pw" >"$dir/password"
    fi
    trap - EXIT
    cat <<EOF
export ZAV_TEST_MYSQL_DIR='$dir'
export ZAV_TEST_MYSQL_SOCKET='$dir/mysqld.sock'
export ZAV_TEST_MYSQL_HOST=127.0.0.1
export ZAV_TEST_MYSQL_PORT=$port
export ZAV_TEST_MYSQL_USER=$user
export ZAV_TEST_MYSQL_PASSWORD='$(cat "$dir/password")'
export ZAV_TEST_MYSQL_SCRIPT='$script'
EOF
}

halt() {
    local dir=${1:?usage: $0 halt DIR} pid i
    [ -f "$dir/$marker" ] || die "$dir is not a server folder of this script"
    running "$dir" || return 0
    pid=$(cat "$dir/server.pid")
    mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot shutdown >/dev/null 2>&1 || kill "$pid" || true
    for i in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

stop() {
    local dir=${1:?usage: $0 stop DIR}
    [ -d "$dir" ] || return 0
    halt "$dir"
    rm -rf "$dir"
}

case "${1:-}" in
start) start "${2:-}" ;;
halt) halt "${2:-}" ;;
stop) stop "${2:-}" ;;
*)
    echo "usage: $0 start [DIR] | halt DIR | stop DIR" >&2
    exit 1
    ;;
esac
