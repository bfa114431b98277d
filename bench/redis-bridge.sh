#!/usr/bin/env bash
# The framework's Redis bridge (bench/redis_bridge_server: GET /r?k=KEY
# answered with HttpResp::Redis, one Redis GET and the JSON document)
# under wrk, against a multi-threaded unpipelined Redis client sending the
# same GETs to the same server at the same concurrency (redis-benchmark
# --threads 4 -P 1 -c N -t get): what an HTTP round trip through the
# framework costs on top of the Redis round trip itself.
#
# redis-server runs on one CPU of its own (REDIS_CPU), the framework on
# SERVER_CPUS (one event loop per CPU), wrk and redis-benchmark on
# CLIENT_CPUS. Rounds are interleaved: per round and load both clients run
# back to back, their order rotating. Per run: requests/s, p99 latency, and
# the connections the client process holds to redis-server in the middle
# of the run (ss -p, so run it as root): the framework's pool opens at
# most CAP (its endpoint_params.max_connections), redis-benchmark one per
# client connection. Medians over the rounds and the ratio bridge / direct
# (of the medians, and inside each round).
#
# Then the greeting route: wrk -c GREET_CONNS on /hello alone, and again
# while wrk -c1000 loads /r, for the p99 of a route that never waits for
# Redis while the Redis route is busy (the framework's CPUs are saturated
# then, so this is mostly queueing), and while WAIT_CONNS requests wait on
# a 50 ms BLPOP each (the CPUs idle: what waiting on Redis costs the loops).
#
#   bench/redis-bridge.sh [BUILD_DIR]
#
# Environment: REDIS_CPU (default 0), SERVER_CPUS (1-2), CLIENT_CPUS (3-4),
# WRK_THREADS (4), DURATION (10s), ROUNDS (3), LOADS ("100 1000"), CAP
# (200), GREET_CONNS (10), WAIT_CONNS (100), REDIS_PORT (28201), SERVER_PORT (28202).
# Everything it starts is stopped by PID at exit; temporary files live in
# one directory, removed at exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/bench}
REDIS_CPU=${REDIS_CPU:-0}
SERVER_CPUS=${SERVER_CPUS:-1-2}
CLIENT_CPUS=${CLIENT_CPUS:-3-4}
WRK_THREADS=${WRK_THREADS:-4}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
LOADS=${LOADS:-"100 1000"}
CAP=${CAP:-200}
GREET_CONNS=${GREET_CONNS:-10}
WAIT_CONNS=${WAIT_CONNS:-100}
REDIS_PORT=${REDIS_PORT:-28201}
SERVER_PORT=${SERVER_PORT:-28202}
# redis-benchmark's GET reads this key (no -r): the bridge reads the same.
KEY='key:__rand_int__'
VALUE=VXK

DUR=${DURATION%s}
for v in "$DUR" "$ROUNDS" "$WRK_THREADS" "$CAP" "$GREET_CONNS" "$WAIT_CONNS"; do
    [[ $v =~ ^[0-9]+$ ]] || { echo "not a whole number: '$v'" >&2; exit 2; }
done
for tool in wrk redis-server redis-cli redis-benchmark taskset curl cmake; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
need_open_files 4096

build_release redis_bridge_server
SERVER_BIN=$BUILD/bench/redis_bridge_server

WORK=$(mktemp -d /tmp/redis-bench.XXXXXX)
REDIS_PID=
SERVER_PID=
LOAD_PID=

cleanup() {
    set +e
    [ -n "$LOAD_PID" ] && kill "$LOAD_PID" 2>/dev/null
    if [ -n "$SERVER_PID" ]; then
        echo q >&3 2>/dev/null
        wait_gone "$SERVER_PID" 50 || kill -KILL "$SERVER_PID" 2>/dev/null
    fi
    if [ -n "$REDIS_PID" ]; then
        kill "$REDIS_PID" 2>/dev/null
        wait_gone "$REDIS_PID" 50 || kill -KILL "$REDIS_PID" 2>/dev/null
    fi
    exec 3>&- 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- servers -----------------------------------------------------------------

taskset -c "$REDIS_CPU" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' \
    --appendonly no --daemonize no --dir "$WORK" --logfile "$WORK/redis.log" \
    --maxclients 10000 --tcp-backlog 4096 &
REDIS_PID=$!
rcli() { redis-cli -p "$REDIS_PORT" "$@"; }
for _ in $(seq 100); do
    kill -0 "$REDIS_PID" 2>/dev/null || { echo "redis-server exited:" >&2; cat "$WORK/redis.log" >&2; exit 1; }
    [ "$(rcli ping 2>/dev/null)" = PONG ] && break
    sleep 0.1
done
[ "$(rcli set "$KEY" "$VALUE")" = OK ] || { echo "cannot SET on redis-server" >&2; exit 1; }

mkfifo "$WORK/stdin"
exec 3<>"$WORK/stdin"
taskset -c "$SERVER_CPUS" "$SERVER_BIN" "$SERVER_PORT" "redis://127.0.0.1:$REDIS_PORT" "$CAP" \
    <"$WORK/stdin" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
BRIDGE_URL="http://127.0.0.1:$SERVER_PORT/r?k=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$KEY")"
GREET_URL="http://127.0.0.1:$SERVER_PORT/hello"
for _ in $(seq 100); do
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "redis_bridge_server exited:" >&2; cat "$WORK/server.err" >&2; exit 1; }
    curl -s -o /dev/null --max-time 1 "$GREET_URL" && break
    sleep 0.1
done

echo "== checks (curl)"
want="{\"cmd\":\"GET\",\"$KEY\":\"$VALUE\",\"status\":\"success\"}"
got=$(curl -s --max-time 10 "$BRIDGE_URL")
[ "$got" = "$want" ] || { echo "bridge answered '$got' (want '$want')" >&2; exit 1; }
echo "   $BRIDGE_URL -> $got"

# ---- measuring -------------------------------------------------------------------

# Connections of process $1 to redis-server (ss -p: run as root).
conns_of() {
    ss -Htnp state established "( dport = :$REDIS_PORT )" 2>/dev/null | grep -c "pid=$1," || true
}
# Samples conns_of $1 in the middle of a run that ends in about $2 s.
sample_conns() {
    sleep "$(awk -v d="$2" 'BEGIN { print d / 2 }')"
    conns_of "$1" >"$WORK/conns"
}

RESULTS="$WORK/results"
: >"$RESULTS"

# bridge CONNS SECONDS: "rps p99_us conns"
bridge() {
    sample_conns "$SERVER_PID" "$2" &
    local sampler=$! out
    out=$(taskset -c "$CLIENT_CPUS" timeout $(($2 + 30)) wrk -t"$WRK_THREADS" -c"$1" -d"$2s" \
          --latency "$BRIDGE_URL") || { echo "wrk failed (-c$1)" >&2; exit 1; }
    wait "$sampler"
    local errors
    errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr -s ' \n' ' ')
    [ -z "$errors" ] || echo "   wrk -c$1: $errors" >&2
    echo "$(awk '/^Requests\/sec/ {print $2}' <<<"$out") $(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")") $(cat "$WORK/conns")"
}
# direct CONNS SECONDS: "rps p99_us conns"; -n sized from the last bridge run
# so that it runs about as long.
direct() {
    # taskset execs redis-benchmark: $! is the process that holds the
    # connections.
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$REDIS_PORT" \
        --threads 4 -P 1 -c "$1" -t get -n "$3" --csv >"$WORK/direct.out" 2>&1 &
    local pid=$!
    sample_conns "$pid" "$2"
    wait "$pid" || { echo "redis-benchmark failed:" >&2; cat "$WORK/direct.out" >&2; exit 1; }
    awk -F'"' -v c="$(cat "$WORK/conns")" '$2 == "GET" { printf "%s %.0f %s\n", $4, $14 * 1000, c }' \
        "$WORK/direct.out"
}

echo "== $ROUNDS rounds, loads: $LOADS; wrk -t$WRK_THREADS -d${DUR}s and redis-benchmark --threads 4 -P 1" \
     "on CPUs $CLIENT_CPUS, bridge on CPUs $SERVER_CPUS (cap $CAP), redis-server on CPU $REDIS_CPU"
declare -A last_rps
for round in $(seq "$ROUNDS"); do
    for conns in $LOADS; do
        order=(bridge direct)
        [ $((round % 2)) -eq 0 ] && order=(direct bridge)
        for kind in "${order[@]}"; do
            if [ "$kind" = bridge ]; then
                read -r rps p99 rconns < <(bridge "$conns" "$DUR")
                last_rps[$conns]=$rps
            else
                # As many GETs as the bridge answers in DURATION, at least 100000.
                n=$(awk -v r="${last_rps[$conns]:-100000}" -v d="$DUR" 'BEGIN { n = int(r * d); print (n < 100000) ? 100000 : n }')
                read -r rps p99 rconns < <(direct "$conns" "$DUR" "$n")
            fi
            printf "round %d  c=%-5s %-7s %9.0f req/s  p99 %8.0f us  %5d connections to redis\n" \
                   "$round" "$conns" "$kind" "$rps" "$p99" "$rconns"
            echo "$conns $kind $round $rps $p99 $rconns" >>"$RESULTS"
        done
    done
done

stat_of() { awk -v n="$1" -v s="$2" -v k="$3" '$1 == n && $2 == s {print $k}' "$RESULTS" | median; }
paired() {  # conns column: median over rounds of bridge / direct
    awk -v n="$1" -v k="$2" '
        $1 == n && $2 == "bridge" { x[$3] = $k }
        $1 == n && $2 == "direct" { y[$3] = $k }
        END { for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r] }' "$RESULTS" | median
}

echo
echo "== medians over $ROUNDS rounds"
printf "%-6s %-7s %10s %9s %12s\n" conns client "req/s" "p99 us" "redis conns"
for conns in $LOADS; do
    for kind in bridge direct; do
        printf "%-6s %-7s %10.0f %9.0f %12.0f\n" "$conns" "$kind" "$(stat_of "$conns" $kind 4)" \
               "$(stat_of "$conns" $kind 5)" "$(stat_of "$conns" $kind 6)"
    done
done
echo
echo "== ratios bridge / direct: of the medians | inside each round, median over rounds"
printf "%-6s %8s %8s | %8s %8s\n" conns "req/s" "p99" "req/s" "p99"
for conns in $LOADS; do
    printf "%-6s %8.3f %8.3f | %8.3f %8.3f\n" "$conns" \
        "$(awk -v a="$(stat_of "$conns" bridge 4)" -v b="$(stat_of "$conns" direct 4)" 'BEGIN { print (b > 0) ? a / b : 0 }')" \
        "$(awk -v a="$(stat_of "$conns" bridge 5)" -v b="$(stat_of "$conns" direct 5)" 'BEGIN { print (b > 0) ? a / b : 0 }')" \
        "$(paired "$conns" 4)" "$(paired "$conns" 5)"
done

# ---- the greeting route beside a loaded Redis route ----------------------------

greet_p99() {
    local out
    out=$(taskset -c "$CLIENT_CPUS" timeout $((DUR + 30)) wrk -t1 -c"$GREET_CONNS" -d"${DUR}s" \
          --latency "$GREET_URL") || { echo "wrk failed on /hello" >&2; exit 1; }
    echo "$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")") $(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
}
echo
echo "== /hello, wrk -t1 -c$GREET_CONNS -d${DUR}s: alone, then while wrk -c1000 loads /r"
read -r idle_p99 idle_rps < <(greet_p99)
taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c1000 -d"$((DUR + 4))s" "$BRIDGE_URL" >"$WORK/load.out" 2>&1 &
LOAD_PID=$!
sleep 2
read -r busy_p99 busy_rps < <(greet_p99)
wait "$LOAD_PID" || true
LOAD_PID=
load_rps=$(awk '/^Requests\/sec/ {print $2}' "$WORK/load.out")
printf "   alone:        p99 %8.0f us  %9.0f req/s\n" "$idle_p99" "$idle_rps"
printf "   beside /r:    p99 %8.0f us  %9.0f req/s  (/r at %.0f req/s)\n" "$busy_p99" "$busy_rps" "$load_rps"
printf "   p99 ratio beside / alone: %.2f\n" "$(awk -v a="$busy_p99" -v b="$idle_p99" 'BEGIN { print (b > 0) ? a / b : 0 }')"

# The same beside requests that only wait on Redis (/wait: a 50 ms BLPOP),
# WAIT_CONNS at once: the framework's CPUs stay free, so what the greeting
# loses here is what waiting on Redis takes from the event loops.
taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$WAIT_CONNS" -d"$((DUR + 4))s" \
    "http://127.0.0.1:$SERVER_PORT/wait" >"$WORK/wait.out" 2>&1 &
LOAD_PID=$!
sleep 2
read -r wait_p99 wait_rps < <(greet_p99)
wait "$LOAD_PID" || true
LOAD_PID=
wait_load_rps=$(awk '/^Requests\/sec/ {print $2}' "$WORK/wait.out")
printf "   beside /wait: p99 %8.0f us  %9.0f req/s  (%d requests waiting on BLPOP at once, %.0f req/s)\n" \
    "$wait_p99" "$wait_rps" "$WAIT_CONNS" "$wait_load_rps"
printf "   p99 ratio beside /wait / alone: %.2f\n" "$(awk -v a="$wait_p99" -v b="$idle_p99" 'BEGIN { print (b > 0) ? a / b : 0 }')"

echo q >&3
wait_gone "$SERVER_PID" 100 || echo "redis_bridge_server did not stop within 10 s" >&2
