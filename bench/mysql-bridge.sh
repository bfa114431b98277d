#!/usr/bin/env bash
# The framework's MySQL bridge (bench/mysql_bridge_server: GET /m answered
# with HttpResp::MySQL of a 10-row SELECT as JSON, GET /one with SELECT 1)
# under wrk, against mysqlslap running the same queries at the same
# concurrency on the same mariadbd, which runs pinned to 2 CPUs
# (DB_CPUS). The framework server gets SERVER_CPUS (one event loop per
# CPU), wrk and mysqlslap LOAD_CPUS.
#
# Per query and concurrency C of LOADS: the framework's requests/s and p99
# (wrk -t1 -cC --latency for DURATION), and mysqlslap's queries/s with C
# clients for about as many queries as the framework answered (its wall
# time, and the server's Com_select counter for the count), then the
# ratio framework / mysqlslap: how much of what the database serves to a
# plain client reaches HTTP clients through the bridge (each HTTP request
# also parses its request, builds the JSON document and writes the reply,
# on CPUs of its own). The framework opens at most C connections to the
# database (one per concurrent request; the pool cap is POOL).
#
# Then the greeting route (GET /?name=x, no database) with GREET_CONN
# connections, alone and while /m is loaded with the largest C: its p99
# both ways, for what a loaded database route costs the other routes of
# the same event loops (the framework's CPUs are saturated then, so this is
# mostly queueing); and while WAIT_CONN requests wait on SELECT SLEEP(0.05)
# each (the CPUs idle: what waiting on the database costs the loops).
#
#   bench/mysql-bridge.sh [BUILD_DIR]
#
# Environment: SERVER_CPUS (default 0-1), DB_CPUS (2-3), LOAD_CPUS (4),
# DURATION (10s), LOADS ("16 64"), GREET_CONN (4), WAIT_CONN (100), POOL (200),
# HTTP_PORT (28501), DB_PORT (28502).
# Everything it starts is stopped by PID at exit; all temporary files live
# in one directory, removed at exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/bench}
SERVER_CPUS=${SERVER_CPUS:-0-1}
DB_CPUS=${DB_CPUS:-2-3}
LOAD_CPUS=${LOAD_CPUS:-4}
DURATION=${DURATION:-10s}
LOADS=${LOADS:-"16 64"}
GREET_CONN=${GREET_CONN:-4}
WAIT_CONN=${WAIT_CONN:-100}
POOL=${POOL:-200}
HTTP_PORT=${HTTP_PORT:-28501}
DB_PORT=${DB_PORT:-28502}
DB_USER=bench
DB_PASS=bench-pw

DUR=${DURATION%s}
for v in "$DUR" "$GREET_CONN" "$WAIT_CONN" "$POOL" $LOADS; do
    [[ $v =~ ^[0-9]+$ ]] || { echo "not a whole number: '$v'" >&2; exit 2; }
done
PATH=$PATH:/usr/sbin
for tool in wrk taskset curl cmake mariadb-install-db mariadbd mariadb mysqlslap; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

TMP=$(mktemp -d /tmp/morvel-mysql-bench-XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill -CONT "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

echo "== building Release in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF \
    -DMORVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 4 --target mysql_bridge_server >/dev/null

echo "== mariadbd on CPUs $DB_CPUS, port $DB_PORT"
as_root=()
[ "$(id -u)" -eq 0 ] && as_root=(--user=root)
mkdir "$TMP/tmp"
mariadb-install-db --no-defaults --datadir="$TMP/data" --tmpdir="$TMP/tmp" \
    --auth-root-authentication-method=normal --skip-test-db "${as_root[@]}" \
    >"$TMP/install.log" 2>&1 || { cat "$TMP/install.log" >&2; exit 1; }
taskset -c "$DB_CPUS" mariadbd --no-defaults --datadir="$TMP/data" --tmpdir="$TMP/tmp" \
    --port="$DB_PORT" --bind-address=127.0.0.1 --socket="$TMP/sock" \
    --pid-file="$TMP/mariadbd.pid" --log-error="$TMP/error.log" --skip-name-resolve \
    --max-connections=2000 --innodb-buffer-pool-size=64M "${as_root[@]}" \
    </dev/null >"$TMP/mariadbd.out" 2>&1 &
PIDS+=($!)
root_sql() { mariadb --no-defaults -uroot -S "$TMP/sock" -N -B -e "$1"; }
for i in $(seq 300); do
    root_sql "SELECT 1" >/dev/null 2>&1 && break
    [ "$i" -eq 300 ] && { tail -20 "$TMP/error.log" >&2; exit 1; }
    sleep 0.1
done
root_sql "CREATE DATABASE bench;
CREATE USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL ON bench.* TO '$DB_USER'@'127.0.0.1';
CREATE TABLE bench.rows10 (id INT PRIMARY KEY, name VARCHAR(32), score DOUBLE,
                           created DATETIME, note VARCHAR(64));
INSERT INTO bench.rows10 SELECT seq, CONCAT('name-', seq), seq * 1.25,
    '2024-01-01 00:00:00' + INTERVAL seq HOUR, REPEAT('x', 40) FROM bench.seq_1_to_10;"
com_select() { root_sql "SHOW GLOBAL STATUS LIKE 'Com_select'" | awk '{print $2}'; }

echo "== mysql_bridge_server on CPUs $SERVER_CPUS, port $HTTP_PORT"
URL="mysql://$DB_USER:$DB_PASS@127.0.0.1:$DB_PORT/bench"
mkfifo "$TMP/stdin"
taskset -c "$SERVER_CPUS" "$BUILD/bench/mysql_bridge_server" "$HTTP_PORT" "$URL" "$POOL" \
    <"$TMP/stdin" >"$TMP/server.out" 2>"$TMP/server.err" &
PIDS+=($!)
exec 9>"$TMP/stdin" # held open: the server stops when it closes
for i in $(seq 100); do
    grep -q listening "$TMP/server.out" 2>/dev/null && break
    [ "$i" -eq 100 ] && { cat "$TMP/server.err" >&2; exit 1; }
    sleep 0.1
done
rows=$(curl -sf "http://127.0.0.1:$HTTP_PORT/m" | grep -o '\["*[0-9]' | wc -l)
[ "$rows" -eq 10 ] || { echo "GET /m did not answer ten rows" >&2; exit 1; }

# wrk's requests/s and p99 (in ms) for URL with C connections.
run_wrk() {
    local conns=$1 url=$2 out
    out=$(taskset -c "$LOAD_CPUS" wrk -t1 -c"$conns" -d"$DURATION" --latency "$url")
    local rps p99
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000}
              else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}
              printf "%.2f", v}' <<<"$out")
    local errors
    errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
    [ -z "$errors" ] || echo "   wrk: $errors" >&2
    echo "$rps $p99"
}

# mysqlslap's queries/s for QUERY with C clients and about N queries.
run_slap() {
    local conns=$1 query=$2 total=$3 before after t0 t1
    local per=$(( (total + conns - 1) / conns ))
    before=$(com_select)
    t0=$(date +%s.%N)
    taskset -c "$LOAD_CPUS" mysqlslap --no-defaults -h127.0.0.1 -P"$DB_PORT" -u"$DB_USER" \
        -p"$DB_PASS" --create-schema=bench --query="$query" --concurrency="$conns" \
        --number-of-queries=$(( per * conns )) --iterations=1 >/dev/null 2>"$TMP/slap.err" ||
        { cat "$TMP/slap.err" >&2; exit 1; }
    t1=$(date +%s.%N)
    after=$(com_select)
    awk -v n=$(( after - before )) -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.0f %d\n", n / (t1 - t0), n}'
}

echo
printf "%-22s %5s %12s %9s %12s %8s\n" query C "bridge r/s" "p99 ms" "mysqlslap q/s" ratio
for q in "/m|SELECT * FROM rows10" "/one|SELECT 1"; do
    path=${q%%|*}
    query=${q#*|}
    for c in $LOADS; do
        read -r rps p99 < <(run_wrk "$c" "http://127.0.0.1:$HTTP_PORT$path")
        total=$(awk -v r="$rps" -v d="$DUR" 'BEGIN {printf "%d", r * d}')
        read -r qps _ < <(run_slap "$c" "$query" "$total")
        ratio=$(awk -v a="$rps" -v b="$qps" 'BEGIN {printf "%.2f", a / b}')
        printf "%-22s %5d %12.0f %9s %12s %8s\n" "$query" "$c" "$rps" "$p99" "$qps" "$ratio"
    done
done

echo
max_c=$(tr ' ' '\n' <<<"$LOADS" | sort -n | tail -1)
greet="http://127.0.0.1:$HTTP_PORT/?name=x"
read -r g_rps g_p99 < <(run_wrk "$GREET_CONN" "$greet")
taskset -c "$LOAD_CPUS" wrk -t1 -c"$max_c" -d$((DUR + 4))s "http://127.0.0.1:$HTTP_PORT/m" \
    >"$TMP/background.out" 2>&1 &
bg=$!
PIDS+=($bg)
sleep 2
read -r l_rps l_p99 < <(run_wrk "$GREET_CONN" "$greet")
wait "$bg" || true
printf "greeting route, %d connections: p99 %s ms alone (%.0f r/s), %s ms while /m has %d (%.0f r/s)\n" \
    "$GREET_CONN" "$g_p99" "$g_rps" "$l_p99" "$max_c" "$l_rps"

# The same beside requests that only wait on the database (/wait: SELECT
# SLEEP(0.05)), WAIT_CONN at once: the framework's CPUs stay free, so what
# the greeting loses here is what waiting on MySQL takes from the loops.
taskset -c "$LOAD_CPUS" wrk -t1 -c"$WAIT_CONN" -d$((DUR + 4))s "http://127.0.0.1:$HTTP_PORT/wait" \
    >"$TMP/waiting.out" 2>&1 &
bg=$!
PIDS+=($bg)
sleep 2
read -r w_rps w_p99 < <(run_wrk "$GREET_CONN" "$greet")
wait "$bg" || true
printf "greeting route, %d connections: p99 %s ms while %d requests wait on SELECT SLEEP(0.05) (%.0f r/s)\n" \
    "$GREET_CONN" "$w_p99" "$WAIT_CONN" "$w_rps"
