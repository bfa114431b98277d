#!/usr/bin/env bash
# Negotiated compression of a dynamic reply (bench/compress_server: a 20 KiB
# JSON body under the default compression policy) against nginx serving the
# same body with gzip on at the same level (gzip_comp_level 1, the default
# of both), on loopback, with the method of bench/static-vs-nginx.sh: both
# servers on the same CPUs (SERVER_CPUS; engine event loops and nginx
# worker processes, one per CPU), wrk on other CPUs (WRK_CPUS), interleaved
# rounds (the order of the runs rotates per round), medians over the rounds
# and ratios, of the medians and taken inside each round.
#
# Cases, at -c CONNS: "gzip" (Accept-Encoding: gzip) on both servers; "br"
# and "zstd" on the framework alone, beside them (nginx-light has neither).
# Per case and server: requests/s, p99 latency, server CPU per reply
# (utime + stime of the serving processes over the wrk run, from
# /proc/PID/stat) and the coded body's size. Both servers are first checked
# with curl: the body decodes to the same bytes, with Content-Encoding and
# Vary. "bg" is how busy the measured CPUs were in the second before the
# run (each run first waits up to WAIT_IDLE seconds for them to idle).
#
#   bench/compress-vs-nginx.sh [BUILD_DIR]
#
# Environment: SERVER_CPUS (default 0-3), WRK_CPUS (4-9), WRK_THREADS (6),
# DURATION (10s), ROUNDS (3), CONNS (100), WARMUP (2s per case and server;
# 0 skips), WAIT_IDLE (30), MORVEL_PORT (28093), NGINX_PORT (28094).
# Everything it starts is stopped by PID at exit; temporary files live in
# one directory, removed at exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/bench}
SERVER_CPUS=${SERVER_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-9}
# The CPUs whose load wait_idle watches (bench/lib.sh).
BUSY_CPUS="$SERVER_CPUS,$WRK_CPUS"
WRK_THREADS=${WRK_THREADS:-6}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-100}
WARMUP=${WARMUP:-2s}
WAIT_IDLE=${WAIT_IDLE:-30}
MORVEL_PORT=${MORVEL_PORT:-28093}
NGINX_PORT=${NGINX_PORT:-28094}

DUR=${DURATION%s}
WARM=${WARMUP%s}
for v in "$DUR" "$WARM" "$ROUNDS" "$WAIT_IDLE" "$WRK_THREADS" "$CONNS"; do
    [[ $v =~ ^[0-9]+$ ]] || { echo "not a whole number: '$v'" >&2; exit 2; }
done
for tool in wrk nginx taskset curl cmake python3 gzip brotli zstd; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
need_open_files 4096

build_release compress_server
MORVEL_BIN=$BUILD/bench/compress_server

WORK=$(mktemp -d /tmp/compress-bench.XXXXXX)
MORVEL_PID=
NGINX_PID=
NGINX_PIDS=

cleanup() {
    set +e
    local pid
    if [ -n "$MORVEL_PID" ]; then
        echo q >&3 2>/dev/null
        wait_gone "$MORVEL_PID" 50 || kill -KILL "$MORVEL_PID" 2>/dev/null
    fi
    if [ -n "$NGINX_PID" ]; then
        kill "$NGINX_PID" 2>/dev/null
        wait_gone "$NGINX_PID" 50 || kill -KILL "$NGINX_PID" 2>/dev/null
        for pid in $NGINX_PIDS; do
            wait_gone "$pid" 20 || kill -KILL "$pid" 2>/dev/null
        done
    fi
    exec 3>&- 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

MASK=$(cpu_mask "$SERVER_CPUS")
ncpus=$(tr -cd 1 <<<"$MASK" | wc -c)

# ---- the body: 20 KiB of JSON, the records of an API listing -----------------

# nginx's workers run as an unprivileged user when started by root.
chmod 755 "$WORK"
mkdir -p "$WORK/www"
chmod 755 "$WORK/www"
python3 - "$WORK/www/json" <<'PY'
import json, sys
items = []
while True:
    i = len(items)
    items.append({"id": i, "name": "item-%d" % i, "price": round(i * 1.37 % 97, 2),
                  "tags": ["t%d" % (i % 7), "t%d" % (i % 11)], "in_stock": i % 3 != 0,
                  "updated": "2026-12-%02dT%02d:%02d:00Z" % (i % 28 + 1, i % 24, i % 60)})
    text = json.dumps({"items": items, "count": len(items)}, separators=(",", ":"))
    if len(text) >= 20480:
        break
open(sys.argv[1], "w").write(text)
PY
chmod 644 "$WORK/www/json"
BODY_BYTES=$(wc -c <"$WORK/www/json")

# ---- servers -----------------------------------------------------------------

# compress_server stops on a character on stdin: feed it from a FIFO that
# this script holds open.
mkfifo "$WORK/stdin"
exec 3<>"$WORK/stdin"
taskset -c "$SERVER_CPUS" "$MORVEL_BIN" "$MORVEL_PORT" "$WORK/www/json" <"$WORK/stdin" \
    >"$WORK/morvel.out" 2>"$WORK/morvel.err" &
MORVEL_PID=$!

mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $ncpus;
worker_cpu_affinity auto $MASK;
worker_rlimit_nofile 20000;
daemon off;
master_process on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    default_type application/json;
    keepalive_requests 100000000;
    keepalive_timeout 65;
    gzip on;
    gzip_comp_level 1;
    gzip_min_length 1024;
    gzip_types application/json;
    gzip_vary on;
    client_body_temp_path $WORK/nginx;
    proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx;
    uwsgi_temp_path $WORK/nginx;
    scgi_temp_path $WORK/nginx;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
        location = /json { }
    }
}
EOF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
    >"$WORK/nginx/stdout" 2>&1 &
NGINX_PID=$!

port_of() { if [ "$1" = morvel ]; then echo "$MORVEL_PORT"; else echo "$NGINX_PORT"; fi; }
pid_of() { if [ "$1" = morvel ]; then echo "$MORVEL_PID"; else echo "$NGINX_PID"; fi; }
log_of() { if [ "$1" = morvel ]; then echo "$WORK/morvel.err"; else echo "$WORK/nginx/error.log"; fi; }
pids_of() { if [ "$1" = morvel ]; then echo "$MORVEL_PID"; else echo "$NGINX_PID $NGINX_PIDS"; fi; }

for srv in morvel nginx; do
    for _ in $(seq 100); do
        kill -0 "$(pid_of "$srv")" 2>/dev/null ||
            { echo "$srv exited:" >&2; cat "$(log_of "$srv")" >&2; exit 1; }
        curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$(port_of "$srv")/json" && break
        sleep 0.1
    done
done
# nginx's workers, each pinned to one CPU of SERVER_CPUS.
for _ in $(seq 50); do
    NGINX_PIDS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
    [ "$(wc -w <<<"$NGINX_PIDS")" -ge "$ncpus" ] && break
    sleep 0.1
done

# The runs: "case server"; the case is the coding asked for.
RUNS=("gzip morvel" "gzip nginx" "br morvel" "zstd morvel")
declare -A DECODE=([gzip]="gzip -dc" [br]="brotli -dc" [zstd]="zstd -dcq")
declare -A CODED_BYTES
echo "== checks (curl): the $BODY_BYTES-byte body, coded"
for run in "${RUNS[@]}"; do
    read -r c srv <<<"$run"
    curl -s --max-time 10 -H "Accept-Encoding: $c" -D "$WORK/head" -o "$WORK/body" \
        "http://127.0.0.1:$(port_of "$srv")/json" || { echo "$srv $c: curl failed" >&2; exit 1; }
    enc=$(awk -F': *' 'tolower($1) == "content-encoding" {print $2}' "$WORK/head" | tr -d '\r')
    vary=$(awk -F': *' 'tolower($1) == "vary" {print $2}' "$WORK/head" | tr -d '\r')
    # shellcheck disable=SC2086
    if [ "$enc" != "$c" ] || [ "$vary" != "Accept-Encoding" ] ||
        ! ${DECODE[$c]} <"$WORK/body" | cmp -s - "$WORK/www/json"; then
        echo "$srv $c: Content-Encoding '$enc', Vary '$vary', or a body that does not decode" >&2
        exit 1
    fi
    CODED_BYTES[$c.$srv]=$(wc -c <"$WORK/body")
    printf "   %-7s %-5s %6d B coded, decodes to the body\n" "$srv" "$c" "${CODED_BYTES[$c.$srv]}"
done

# ---- measuring -------------------------------------------------------------------



# wrk_run SERVER CODING SECONDS [--latency]: wrk's output
wrk_run() {
    local srv=$1 c=$2 secs=$3
    shift 3
    taskset -c "$WRK_CPUS" timeout $((secs + 30)) wrk -t"$WRK_THREADS" -c"$CONNS" -d"${secs}s" \
        "$@" -H "Accept-Encoding: $c" "http://127.0.0.1:$(port_of "$srv")/json"
}

HZ=$(getconf CLK_TCK)
RESULTS="$WORK/results"
: >"$RESULTS"

if [ "$WARM" -gt 0 ]; then
    echo "== warm-up: every run, wrk -c$CONNS -d${WARM}s"
    for run in "${RUNS[@]}"; do
        read -r c srv <<<"$run"
        wrk_run "$srv" "$c" "$WARM" >/dev/null
    done
fi

echo "== $ROUNDS rounds, wrk -t$WRK_THREADS -c$CONNS -d${DUR}s on CPUs $WRK_CPUS," \
     "servers on CPUs $SERVER_CPUS ($ncpus)"
n=${#RUNS[@]}
for round in $(seq "$ROUNDS"); do
    for i in $(seq 0 $((n - 1))); do
        read -r c srv <<<"${RUNS[$(((i + round) % n))]}"
        wait_idle
        # shellcheck disable=SC2046
        before=$(cpu_ticks $(pids_of "$srv"))
        out=$(wrk_run "$srv" "$c" "$DUR" --latency) ||
            { echo "wrk failed against $srv ($c)" >&2; exit 1; }
        # shellcheck disable=SC2046
        after=$(cpu_ticks $(pids_of "$srv"))
        rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
        total=$(awk '/requests in/ {print $1}' <<<"$out")
        [ "${total:-0}" -gt 0 ] ||
            { echo "no request completed against $srv ($c):" >&2; echo "$out" >&2; exit 1; }
        p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
        errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr -s ' \n' ' ')
        cpu_us=$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$total" \
                 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
        printf "round %d  %-5s %-6s %9.0f req/s  p99 %8.0f us  %7s us CPU/reply  bg %s%% %s\n" \
               "$round" "$c" "$srv" "$rps" "$p99" "$cpu_us" "$BG_BUSY" "$errors"
        echo "$c $srv $round $rps $p99 $cpu_us" >>"$RESULTS"
    done
done

stat_of() {  # case server column
    awk -v c="$1" -v s="$2" -v k="$3" '$1 == c && $2 == s {print $k}' "$RESULTS" | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
# The host's load drifts over a run; the two gzip runs of one round are
# close in time, so a ratio taken inside each round is less exposed to it.
paired() {  # column -> median over rounds of morvel / nginx, gzip
    awk -v k="$1" '
        $1 == "gzip" && $2 == "morvel" { x[$3] = $k }
        $1 == "gzip" && $2 == "nginx" { y[$3] = $k }
        END { for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r] }' "$RESULTS" | median
}

echo
echo "== medians over $ROUNDS rounds ($BODY_BYTES-byte JSON body)"
printf "%-5s %-7s %10s %9s %13s %10s\n" case server "req/s" "p99 us" "CPU us/reply" "coded B"
for run in "${RUNS[@]}"; do
    read -r c srv <<<"$run"
    printf "%-5s %-7s %10.0f %9.0f %13.2f %10d\n" "$c" "$srv" "$(stat_of "$c" "$srv" 4)" \
           "$(stat_of "$c" "$srv" 5)" "$(stat_of "$c" "$srv" 6)" "${CODED_BYTES[$c.$srv]}"
done
echo
echo "== gzip, ratios morvel / nginx: of the medians | inside each round, median over rounds"
echo "   (req/s above 1: morvel is faster; CPU/reply below 1: morvel spends less)"
printf "%8s %10s | %8s %10s\n" "req/s" "CPU/reply" "req/s" "CPU/reply"
printf "%8s %10s | %8.3f %10.3f\n" \
       "$(ratio "$(stat_of gzip morvel 4)" "$(stat_of gzip nginx 4)")" \
       "$(ratio "$(stat_of gzip morvel 6)" "$(stat_of gzip nginx 6)")" "$(paired 4)" "$(paired 6)"
