#!/usr/bin/env bash
# The framework as a reverse proxy (bench/proxy_server: GET /hello answered
# with HttpResp::Http) against nginx's proxy_pass with an upstream
# keep-alive pool, both in front of the same upstream, on loopback, with
# the method of bench/static-vs-nginx.sh: both proxies on the same CPUs
# (PROXY_CPUS; engine event loops and nginx worker processes, one per CPU,
# each nginx worker pinned to one), the upstream on CPUs of its own
# (UPSTREAM_CPUS), wrk on others (WRK_CPUS) with the same settings,
# interleaved rounds (the order of the servers rotates per round), medians
# over the rounds and ratios, of the medians and taken inside each round
# where the servers ran back to back.
#
# The upstream is an nginx answering GET /hello with a short text (return
# 200), no access log, effectively unlimited keep-alive requests, and
# stub_status, whose "accepts" counter gives the connections the upstream
# accepted during each run: a proxy that reuses its upstream connections
# opens about one per client connection (or fewer), not one per request.
# nginx keeps up to NGINX_KEEPALIVE idle upstream connections per worker
# (keepalive, with HTTP/1.1 and an empty Connection header); the framework
# opens up to POOL connections to the upstream over all its loops
# (endpoint_params.max_connections; empty: the engine's default). Both are
# first checked with curl to answer with the upstream's bytes.
#
# Per load of LOADS and server: requests/s, p99 latency (wrk --latency),
# the proxy's CPU per request (utime + stime of the proxy's processes from
# /proc/PID/stat over the wrk run, nginx's master and workers), the
# upstream's CPU per request, and the upstream connections accepted during
# the run. DIRECT=1 (default) also runs wrk against the upstream itself in
# each round, for what the upstream alone answers on its CPUs. "bg" is how
# busy the measured CPUs were in the second before the run (other work on
# the machine distorts the figures; each run first waits up to WAIT_IDLE
# seconds for them to idle). The warm-up runs report the upstream connections
# each proxy opened while its pool filled. PROFILE=1 (default) records
# proxy_server with perf under -c100 and lists where its time goes: by
# object, by symbol (self time), and the framework's and the client's entry
# points (inclusive).
#
#   bench/proxy-vs-nginx.sh [BUILD_DIR]
#
# Environment: PROXY_CPUS (default 0-1), UPSTREAM_CPUS (2-3), WRK_CPUS
# (4-9), WRK_THREADS (6), DURATION (10s), ROUNDS (3), LOADS ("100 1000"),
# WARMUP (2s per load and server; 0 skips), WAIT_IDLE (30), POOL (empty),
# NGINX_KEEPALIVE (512),
# DIRECT (1), PROFILE (1), PROXY_PORT (28101), NGINX_PORT (28102),
# UPSTREAM_PORT (28103).
# Everything it starts is stopped by PID at exit; all temporary files live
# in one directory, removed at exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/bench}
PROXY_CPUS=${PROXY_CPUS:-0-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
WRK_CPUS=${WRK_CPUS:-4-9}
# The CPUs whose load wait_idle watches (bench/lib.sh).
BUSY_CPUS="$PROXY_CPUS,$UPSTREAM_CPUS,$WRK_CPUS"
WRK_THREADS=${WRK_THREADS:-6}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
LOADS=${LOADS:-"100 1000"}
WARMUP=${WARMUP:-2s}
WAIT_IDLE=${WAIT_IDLE:-30}
POOL=${POOL:-}
NGINX_KEEPALIVE=${NGINX_KEEPALIVE:-512}
DIRECT=${DIRECT:-1}
PROFILE=${PROFILE:-1}
PROXY_PORT=${PROXY_PORT:-28101}
NGINX_PORT=${NGINX_PORT:-28102}
UPSTREAM_PORT=${UPSTREAM_PORT:-28103}
UPSTREAM_TEXT="Hello from the upstream"
TARGET_PATH=/hello

DUR=${DURATION%s}
WARM=${WARMUP%s}
for v in "$DUR" "$WARM" "$ROUNDS" "$WAIT_IDLE" "$WRK_THREADS" "$NGINX_KEEPALIVE" ${POOL:+"$POOL"}; do
    [[ $v =~ ^[0-9]+$ ]] || { echo "not a whole number: '$v'" >&2; exit 2; }
done
for tool in wrk nginx taskset curl cmake; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
# wrk's -c1000, the proxies' client and upstream connections.
need_open_files 4096

build_release proxy_server
PROXY_BIN=$BUILD/bench/proxy_server

WORK=$(mktemp -d /tmp/proxy-bench.XXXXXX)
PROXY_PID=
NGINX_PID=
UPSTREAM_PID=
NGINX_PIDS=
UPSTREAM_PIDS=

# Stops an nginx master by PID, then makes sure its workers are gone.
stop_nginx() {
    local master=$1 workers=$2 pid
    [ -n "$master" ] || return 0
    kill "$master" 2>/dev/null
    wait_gone "$master" 50 || kill -KILL "$master" 2>/dev/null
    for pid in $workers; do
        wait_gone "$pid" 20 || kill -KILL "$pid" 2>/dev/null
    done
}
cleanup() {
    set +e
    if [ -n "$PROXY_PID" ]; then
        echo q >&3 2>/dev/null
        wait_gone "$PROXY_PID" 50 || kill -KILL "$PROXY_PID" 2>/dev/null
    fi
    stop_nginx "$NGINX_PID" "$NGINX_PIDS"
    stop_nginx "$UPSTREAM_PID" "$UPSTREAM_PIDS"
    exec 3>&- 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PROXY_MASK=$(cpu_mask "$PROXY_CPUS")
UPSTREAM_MASK=$(cpu_mask "$UPSTREAM_CPUS")
proxy_ncpus=$(tr -cd 1 <<<"$PROXY_MASK" | wc -c)
upstream_ncpus=$(tr -cd 1 <<<"$UPSTREAM_MASK" | wc -c)

# ---- servers -----------------------------------------------------------------

# nginx_conf DIR WORKERS MASK SERVER_BLOCKS: a configuration in DIR.
nginx_conf() {
    mkdir -p "$1"
    cat >"$1/nginx.conf" <<EOF
worker_processes $2;
worker_cpu_affinity auto $3;
worker_rlimit_nofile 20000;
daemon off;
master_process on;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 65;
    client_body_temp_path $1;
    proxy_temp_path $1;
    fastcgi_temp_path $1;
    uwsgi_temp_path $1;
    scgi_temp_path $1;
$4
}
EOF
}

nginx_conf "$WORK/upstream" "$upstream_ncpus" "$UPSTREAM_MASK" "
    server {
        listen 127.0.0.1:$UPSTREAM_PORT backlog=4096;
        location = $TARGET_PATH {
            default_type text/plain;
            return 200 \"$UPSTREAM_TEXT\\n\";
        }
        location = /nginx_status { stub_status; }
    }"
taskset -c "$UPSTREAM_CPUS" nginx -p "$WORK/upstream" -c "$WORK/upstream/nginx.conf" \
    >"$WORK/upstream/stdout" 2>&1 &
UPSTREAM_PID=$!

nginx_conf "$WORK/nginx" "$proxy_ncpus" "$PROXY_MASK" "
    upstream backend {
        server 127.0.0.1:$UPSTREAM_PORT;
        keepalive $NGINX_KEEPALIVE;
        keepalive_requests 100000000;
        keepalive_timeout 65s;
    }
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
        location / {
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
        }
    }"
taskset -c "$PROXY_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
    >"$WORK/nginx/stdout" 2>&1 &
NGINX_PID=$!

# proxy_server stops on a character on stdin: feed it from a FIFO that this
# script holds open.
mkfifo "$WORK/stdin"
exec 3<>"$WORK/stdin"
taskset -c "$PROXY_CPUS" "$PROXY_BIN" "$PROXY_PORT" "http://127.0.0.1:$UPSTREAM_PORT$TARGET_PATH" \
    ${POOL:+"$POOL"} <"$WORK/stdin" >"$WORK/proxy.out" 2>"$WORK/proxy.err" &
PROXY_PID=$!

SERVERS=(morvel nginx)
[ "$DIRECT" = 1 ] && SERVERS+=(upstream)
port_of() {
    case $1 in
    morvel) echo "$PROXY_PORT" ;;
    nginx) echo "$NGINX_PORT" ;;
    upstream) echo "$UPSTREAM_PORT" ;;
    esac
}
log_of() {
    case $1 in
    morvel) echo "$WORK/proxy.err" ;;
    nginx) echo "$WORK/nginx/error.log" ;;
    upstream) echo "$WORK/upstream/error.log" ;;
    esac
}
master_of() {
    case $1 in
    morvel) echo "$PROXY_PID" ;;
    nginx) echo "$NGINX_PID" ;;
    upstream) echo "$UPSTREAM_PID" ;;
    esac
}

for srv in upstream morvel nginx; do
    url="http://127.0.0.1:$(port_of "$srv")$TARGET_PATH"
    for _ in $(seq 100); do
        kill -0 "$(master_of "$srv")" 2>/dev/null ||
            { echo "$srv exited:" >&2; cat "$(log_of "$srv")" >&2; exit 1; }
        curl -s -o /dev/null --max-time 1 "$url" && break
        sleep 0.1
    done
done
# The nginx workers, each pinned to one CPU of its set.
workers_of() {
    local master=$1 n=$2 pids=
    for _ in $(seq 50); do
        pids=$(pgrep -P "$master" | tr '\n' ' ')
        [ "$(wc -w <<<"$pids")" -ge "$n" ] && break
        sleep 0.1
    done
    echo "$pids"
}
NGINX_PIDS=$(workers_of "$NGINX_PID" "$proxy_ncpus")
UPSTREAM_PIDS=$(workers_of "$UPSTREAM_PID" "$upstream_ncpus")
on_cpus() { for p in "$@"; do taskset -cp "$p" | awk '{print $NF}'; done | tr '\n' ' '; }
# shellcheck disable=SC2086
echo "== proxy nginx workers on CPUs: $(on_cpus $NGINX_PIDS); upstream nginx workers on CPUs:" \
     "$(on_cpus $UPSTREAM_PIDS); proxy_server on CPUs $PROXY_CPUS"

# Every server once with curl: status and body; the reply's header block.
echo "== checks (curl)"
for srv in "${SERVERS[@]}"; do
    got=$(curl -s --max-time 10 -D "$WORK/head" -o "$WORK/body" -w '%{http_code}' \
          "http://127.0.0.1:$(port_of "$srv")$TARGET_PATH") || got=curl-failed
    body=$(cat "$WORK/body")
    if [ "$got" != 200 ] || [ "$body" != "$UPSTREAM_TEXT" ]; then
        echo "$srv: status $got, body '$body' (want 200, '$UPSTREAM_TEXT')" >&2
        exit 1
    fi
    printf "   %-8s %s  %s\n" "$srv" "$got" "$(tr -d '\r' <"$WORK/head" | sed 1d | grep . | tr '\n' '|')"
done

# ---- measuring -------------------------------------------------------------------

proxy_pids() {
    case $1 in
    morvel) echo "$PROXY_PID" ;;
    nginx) echo "$NGINX_PID $NGINX_PIDS" ;;
    upstream) echo "" ;;
    esac
}
# Connections the upstream has accepted so far, the status request's own
# included (stub_status counts the connection that asks).
upstream_accepts() {
    curl -s --max-time 5 "http://127.0.0.1:$UPSTREAM_PORT/nginx_status" | awk 'NR == 3 {print $1}'
}


# wrk_run SERVER CONNS SECONDS [--latency]: wrk's output
wrk_run() {
    local srv=$1 conns=$2 secs=$3
    shift 3
    taskset -c "$WRK_CPUS" timeout $((secs + 30)) wrk -t"$WRK_THREADS" -c"$conns" -d"${secs}s" \
        "$@" "http://127.0.0.1:$(port_of "$srv")$TARGET_PATH"
}

HZ=$(getconf CLK_TCK)
RESULTS="$WORK/results"
: >"$RESULTS"

if [ "$WARM" -gt 0 ]; then
    echo "== warm-up: every load on every server, wrk -d${WARM}s; upstream connections accepted"
    for conns in $LOADS; do
        for srv in "${SERVERS[@]}"; do
            accepts_before=$(upstream_accepts)
            out=$(wrk_run "$srv" "$conns" "$WARM")
            accepts_after=$(upstream_accepts)
            printf "   c=%-5s %-8s %7d upstream conns for %9d requests\n" "$conns" "$srv" \
                   $((accepts_after - accepts_before - 1)) "$(awk '/requests in/ {print $1}' <<<"$out")"
        done
    done
fi

nservers=${#SERVERS[@]}
echo "== $ROUNDS rounds, loads: $LOADS connections, wrk -t$WRK_THREADS -d${DUR}s on CPUs $WRK_CPUS," \
     "proxies on CPUs $PROXY_CPUS ($proxy_ncpus), upstream on CPUs $UPSTREAM_CPUS ($upstream_ncpus)," \
     "upstream connections: nginx keeps $NGINX_KEEPALIVE idle per worker," \
     "the framework opens up to ${POOL:-the default (200)} (max_connections)"
for round in $(seq "$ROUNDS"); do
    for conns in $LOADS; do
        for i in $(seq 0 $((nservers - 1))); do
            srv=${SERVERS[$(((i + round) % nservers))]}
            wait_idle
            accepts_before=$(upstream_accepts)
            # shellcheck disable=SC2046
            before=$(cpu_ticks $(proxy_pids "$srv"))
            # shellcheck disable=SC2086
            up_before=$(cpu_ticks $UPSTREAM_PID $UPSTREAM_PIDS)
            out=$(wrk_run "$srv" "$conns" "$DUR" --latency) ||
                { echo "wrk failed against $srv (-c$conns)" >&2; exit 1; }
            # shellcheck disable=SC2046
            after=$(cpu_ticks $(proxy_pids "$srv"))
            # shellcheck disable=SC2086
            up_after=$(cpu_ticks $UPSTREAM_PID $UPSTREAM_PIDS)
            accepts_after=$(upstream_accepts)
            rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
            total=$(awk '/requests in/ {print $1}' <<<"$out")
            [ "${total:-0}" -gt 0 ] ||
                { echo "no request completed against $srv (-c$conns):" >&2; echo "$out" >&2; exit 1; }
            p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
            errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr -s ' \n' ' ')
            # wrk's own connections to the upstream when it is the target,
            # the status request of the "after" reading otherwise.
            accepted=$((accepts_after - accepts_before - 1))
            read -r cpu_us up_us < <(awk -v t=$((after - before)) -v u=$((up_after - up_before)) \
                -v hz="$HZ" -v n="$total" 'BEGIN { printf "%.2f %.2f\n", t / hz * 1e6 / n, u / hz * 1e6 / n }')
            printf "round %d  c=%-5s %-8s %9.0f req/s  p99 %8.0f us  %6s us CPU/req  upstream %6s us CPU/req  %7d upstream conns  bg %s%% %s\n" \
                   "$round" "$conns" "$srv" "$rps" "$p99" "$cpu_us" "$up_us" "$accepted" "$BG_BUSY" "$errors"
            echo "$conns $srv $round $rps $p99 $cpu_us $up_us $accepted $total" >>"$RESULTS"
        done
    done
done

stat_of() {  # conns server column
    awk -v n="$1" -v s="$2" -v k="$3" '$1 == n && $2 == s {print $k}' "$RESULTS" | median
}
# The host's load drifts over a run; the servers of one round ran back to
# back, so a ratio taken inside each round is less exposed to the drift.
paired() {  # conns column -> median over rounds of morvel / nginx
    awk -v n="$1" -v k="$2" '
        $1 == n && $2 == "morvel" { x[$3] = $k }
        $1 == n && $2 == "nginx" { y[$3] = $k }
        END { for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r] }' "$RESULTS" | median
}

echo
echo "== medians over $ROUNDS rounds (proxy CPU: the proxy's processes; for upstream, wrk hit it directly)"
printf "%-6s %-8s %10s %9s %15s %18s %15s %13s\n" conns server "req/s" "p99 us" "proxy us/req" \
       "upstream us/req" "upstream conns" "conns/1000req"
for conns in $LOADS; do
    for srv in "${SERVERS[@]}"; do
        awk -v c="$conns" -v s="$srv" -v rps="$(stat_of "$conns" "$srv" 4)" \
            -v p99="$(stat_of "$conns" "$srv" 5)" -v cpu="$(stat_of "$conns" "$srv" 6)" \
            -v up="$(stat_of "$conns" "$srv" 7)" -v acc="$(stat_of "$conns" "$srv" 8)" \
            -v tot="$(stat_of "$conns" "$srv" 9)" 'BEGIN {
            printf "%-6s %-8s %10.0f %9.0f %15s %18.2f %15d %13.3f\n", c, s, rps, p99,
                   (s == "upstream") ? "-" : sprintf("%.2f", cpu), up, acc, (tot > 0) ? acc * 1000 / tot : 0 }'
    done
done
echo
echo "== ratios morvel / nginx: of the medians | inside each round, median over rounds"
echo "   (req/s above 1: morvel is faster; p99 and CPU/req below 1: morvel is lower)"
printf "%-6s %8s %8s %11s | %8s %8s %11s\n" conns "req/s" "p99" "proxy CPU" "req/s" "p99" "proxy CPU"
for conns in $LOADS; do
    ratios=""
    for k in 4 5 6; do
        ratios+=" $(awk -v a="$(stat_of "$conns" morvel $k)" -v b="$(stat_of "$conns" nginx $k)" \
                    'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')"
    done
    for k in 4 5 6; do
        ratios+=" $(paired "$conns" $k)"
    done
    # shellcheck disable=SC2086
    printf "%-6s %8.3f %8.3f %11.3f | %8.3f %8.3f %11.3f\n" "$conns" $ratios
done

# ---- profile -------------------------------------------------------------------

if [ "$PROFILE" = 1 ] && command -v perf >/dev/null; then
    echo
    echo "== perf profile of proxy_server under wrk -c100 (5 s)"
    wrk_run morvel 100 8 >/dev/null &
    WRK_PID=$!
    sleep 1
    perf record -q -F 999 -g --call-graph dwarf,8192 -p "$PROXY_PID" -o "$WORK/perf.data" \
        -- sleep 5 >/dev/null 2>&1 || true
    wait "$WRK_PID" || true
    report() { perf report -i "$WORK/perf.data" --stdio "$@" 2>/dev/null | grep -E '^ +[0-9.]+%' || true; }
    echo "-- where the time goes (self, by object)"
    report --no-children --sort dso -g none >"$WORK/perf.dso"
    awk 'NR <= 6' "$WORK/perf.dso"
    awk '/\[kernel/ {k += $1; next} {u += $1} END {printf "   kernel %.2f%%, user space %.2f%%\n", k, u}' \
        "$WORK/perf.dso"
    echo "-- top symbols (self)"
    report --no-children --sort dso,sym -g none | awk 'NR <= 30' | cut -c1-120
    echo "-- entry points, inclusive"
    report --children --sort sym -g none |
        { grep -E 'morvel::HttpServer::handle_request|morvel::HttpResp::Http\(|morvel::proxy_http_callback|morvel::relay_upstream_reply|morvel::HttpServerTask::message_out|client_detail::HttpClientTask::(begin|send|on_received|on_response)|WFTaskFactory::create_http_task' || true; } |
        awk '{printf "   %7s  %s\n", $1, substr($0, index($0, $4))}' | cut -c1-110
    rm -f "$WORK/perf.data"
fi

echo q >&3
wait_gone "$PROXY_PID" 100 || echo "proxy_server did not stop within 10 s" >&2
