#!/usr/bin/env bash
# greeting_server of two builds head to head: A and B take turns on port
# 8888, one at a time (the port is fixed), each warmed up 3 s and then loaded
# by wrk for 10 s; the order alternates from round to round. On a host whose
# throughput drifts between rounds, the ratio B/A of the medians tells two
# builds apart better than their ratios to a third server measured at other
# moments.
#
#   bench/greeting-ab.sh BUILD_A BUILD_B [CONNS] [ROUNDS]
#
# BUILD_x: a build tree holding greeting_server/greeting_server (Release).
# Environment: SERVER_CPUS (0-3), WRK_CPUS (4-9), WRK_THREADS (6).
set -euo pipefail

A=$1
B=$2
CONNS=${3:-1000}
ROUNDS=${4:-6}
SERVER_CPUS=${SERVER_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-9}
WRK_THREADS=${WRK_THREADS:-6}
URL="http://127.0.0.1:8888/?name=Ann"

for tool in wrk taskset curl; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/greeting-ab.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# Requests per second of one build's greeting_server; it stops on a
# character on stdin, fed from a FIFO held open here.
run() {
    local bin=$1/greeting_server/greeting_server out pid
    mkfifo "$WORK/stdin"
    exec 5<>"$WORK/stdin"
    taskset -c "$SERVER_CPUS" "$bin" <"$WORK/stdin" 2>/dev/null &
    pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "$URL" && break
        sleep 0.05
    done
    taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d3s "$URL" >/dev/null 2>&1
    out=$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d10s "$URL")
    echo q >&5
    wait "$pid" 2>/dev/null || true
    exec 5>&-
    rm -f "$WORK/stdin"
    awk '/Requests\/sec/ {print int($2)}' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "== $ROUNDS rounds, wrk -t$WRK_THREADS -c$CONNS -d10s on CPUs $WRK_CPUS, server on CPUs $SERVER_CPUS"
ra=()
rb=()
for i in $(seq "$ROUNDS"); do
    if [ $((i % 2)) = 1 ]; then
        a=$(run "$A"); b=$(run "$B")
    else
        b=$(run "$B"); a=$(run "$A")
    fi
    ra+=("$a")
    rb+=("$b")
    awk -v i="$i" -v a="$a" -v b="$b" 'BEGIN { printf "round %d  A %d  B %d  B/A %.3f\n", i, a, b, b / a }'
done
ma=$(median "${ra[@]}")
mb=$(median "${rb[@]}")
awk -v a="$ma" -v b="$mb" 'BEGIN { printf "medians  A %d  B %d  B/A %.3f\n", a, b, b / a }'
