#!/usr/bin/env bash
# greeting_server side by side with the bare engine server
# (bench/http_server_bench.cc) and nginx, in one run, with the method of
# bench/wrk-vs-nginx.sh (same nginx set-up, CPUs and wrk settings), all
# answering
# GET /?name=Ann with "Hello Ann !" on the same server CPUs, loaded by wrk on
# other CPUs with the same settings. Rounds are interleaved (the order of
# the servers rotates); the report gives medians, ratios (of the
# medians, and taken inside each round, where the servers ran back to back),
# p99 latency and CPU time per request, then a perf profile of
# greeting_server under load with the framework's share of it.
#
#   bench/greeting-vs-nginx.sh [BUILD_DIR]
#
# Environment: SERVER_CPUS (default 0-3), WRK_CPUS (4-9), WRK_THREADS (6),
# DURATION (10s), ROUNDS (3), LOADS ("100 1000"), PROFILE (1; 0 skips perf),
# CALLGRIND (1; 0 skips counting user-space instructions per request under
# valgrind, the one figure that does not move with the machine's load),
# CONTROL (0; 1 adds a second bare engine server to the rotation, so that
# bare2/bare shows what the same server measures against itself: the noise
# floor of the ratios).
# greeting_server listens on its fixed port 8888, which must be free.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/bench}
SERVER_CPUS=${SERVER_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-9}
WRK_THREADS=${WRK_THREADS:-6}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
LOADS=${LOADS:-"100 1000"}
PROFILE=${PROFILE:-1}
CALLGRIND=${CALLGRIND:-1}
CONTROL=${CONTROL:-0}
GREETING_PORT=8888
BARE_PORT=${BARE_PORT:-28081}
NGINX_PORT=${NGINX_PORT:-28082}
BARE2_PORT=${BARE2_PORT:-28083}
TARGET_PATH="/?name=Ann"

for tool in wrk nginx taskset curl; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

build_release greeting_server http_server_bench

WORK=$(mktemp -d /tmp/greeting-bench.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

ncpus=$(taskset -c "$SERVER_CPUS" nproc)

# ---- servers -----------------------------------------------------------------

# greeting_server stops on a character on stdin: feed it from a FIFO that
# this script holds open.
mkfifo "$WORK/stdin"
exec 3<>"$WORK/stdin"
taskset -c "$SERVER_CPUS" "$BUILD/greeting_server/greeting_server" <"$WORK/stdin" \
    2>"$WORK/greeting.err" &
GREETING_PID=$!
PIDS+=("$GREETING_PID")

taskset -c "$SERVER_CPUS" "$BUILD/bench/http_server_bench" "$BARE_PORT" >/dev/null &
BARE_PID=$!
PIDS+=("$BARE_PID")
PORTS="$GREETING_PORT $BARE_PORT $NGINX_PORT"
if [ "$CONTROL" = 1 ]; then
    taskset -c "$SERVER_CPUS" "$BUILD/bench/http_server_bench" "$BARE2_PORT" >/dev/null &
    BARE2_PID=$!
    PIDS+=("$BARE2_PID")
    PORTS="$PORTS $BARE2_PORT"
fi

mkdir -p "$WORK/nginx"
# The same nginx set-up as bench/wrk-vs-nginx.sh: one worker per server
# CPU, no access log, effectively unlimited keep-alive requests.
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $ncpus;
worker_rlimit_nofile 20000;
daemon off;
master_process on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 65;
    client_body_temp_path $WORK/nginx;
    proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx;
    uwsgi_temp_path $WORK/nginx;
    scgi_temp_path $WORK/nginx;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / {
            default_type text/plain;
            return 200 "Hello Ann !";
        }
    }
}
EOF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

for port in $PORTS; do
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port$TARGET_PATH" && break
        sleep 0.1
    done
    body=$(curl -s "http://127.0.0.1:$port$TARGET_PATH")
    [ "$body" = "Hello Ann !" ] || { echo "port $port answers '$body'" >&2; exit 1; }
done

# ---- measuring -------------------------------------------------------------------

# utime + stime of a process and its threads (and, for nginx, its workers),
# in clock ticks.
cpu_ticks() {
    local total=0 pid
    for pid in "$@"; do
        [ -r "/proc/$pid/stat" ] || continue
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo "$total"
}
pids_of() {
    case $1 in
        greeting) echo "$GREETING_PID" ;;
        bare) echo "$BARE_PID" ;;
        bare2) echo "$BARE2_PID" ;;
        nginx) echo "$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')" ;;
    esac
}
port_of() {
    case $1 in
        greeting) echo $GREETING_PORT ;;
        bare) echo $BARE_PORT ;;
        bare2) echo $BARE2_PORT ;;
        nginx) echo $NGINX_PORT ;;
    esac
}

HZ=$(getconf CLK_TCK)
RESULTS="$WORK/results"
: >"$RESULTS"
SERVERS=(greeting bare nginx)
[ "$CONTROL" = 1 ] && SERVERS+=(bare2)
NSERVERS=${#SERVERS[@]}
echo "== $ROUNDS rounds, loads: $LOADS connections, wrk -t$WRK_THREADS -d$DURATION on CPUs $WRK_CPUS," \
     "servers on CPUs $SERVER_CPUS ($ncpus)"
for round in $(seq "$ROUNDS"); do
    for conns in $LOADS; do
        for i in $(seq 0 $((NSERVERS - 1))); do
            srv=${SERVERS[$(((i + round) % NSERVERS))]}
            port=$(port_of "$srv")
            # shellcheck disable=SC2046
            before=$(cpu_ticks $(pids_of "$srv"))
            out=$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$conns" -d"$DURATION" --latency \
                  "http://127.0.0.1:$port$TARGET_PATH")
            # shellcheck disable=SC2046
            after=$(cpu_ticks $(pids_of "$srv"))
            rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
            total=$(awk '/requests in/ {print $1}' <<<"$out")
            p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
            errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
            cpu_us=$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$total" \
                     'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
            printf "round %d  c=%-5s %-9s %10.0f req/s  p99 %8.0f us  %6s us CPU/req %s\n" \
                   "$round" "$conns" "$srv" "$rps" "$p99" "$cpu_us" "$errors"
            echo "$conns $srv $rps $p99 $cpu_us $round" >>"$RESULTS"
        done
    done
done

stat_of() {  # conns server column
    awk -v c="$1" -v s="$2" -v k="$3" '$1 == c && $2 == s {print $k}' "$RESULTS" | median
}

echo
echo "== medians"
printf "%-6s %-9s %12s %10s %12s\n" conns server "req/s" "p99 us" "CPU us/req"
for conns in $LOADS; do
    for srv in "${SERVERS[@]}"; do
        printf "%-6s %-9s %12.0f %10.0f %12.2f\n" "$conns" "$srv" "$(stat_of "$conns" "$srv" 3)" \
               "$(stat_of "$conns" "$srv" 4)" "$(stat_of "$conns" "$srv" 5)"
    done
done
echo
echo "== ratios (req/s medians)"
for conns in $LOADS; do
    g=$(stat_of "$conns" greeting 3); b=$(stat_of "$conns" bare 3); n=$(stat_of "$conns" nginx 3)
    awk -v c="$conns" -v g="$g" -v b="$b" -v n="$n" 'BEGIN {
        printf "c=%-5s greeting/nginx %.3fx   greeting/bare %.3fx   bare/nginx %.3fx\n",
               c, g / n, g / b, b / n }'
done

# The host's load drifts over a run; the servers of one round ran back to
# back, so a ratio taken inside each round is less exposed to the drift.
paired() {  # conns numerator denominator -> median over rounds of the req/s ratio
    awk -v c="$1" -v a="$2" -v b="$3" '
        $1 == c && $2 == a { x[$6] = $3 }
        $1 == c && $2 == b { y[$6] = $3 }
        END { for (r in x) if (r in y) print x[r] / y[r] }' "$RESULTS" | median
}
echo
echo "== ratios inside each round, median over rounds"
for conns in $LOADS; do
    printf "c=%-5s greeting/nginx %.3fx   greeting/bare %.3fx   bare/nginx %.3fx\n" "$conns" \
           "$(paired "$conns" greeting nginx)" "$(paired "$conns" greeting bare)" \
           "$(paired "$conns" bare nginx)"
    if [ "$CONTROL" = 1 ]; then
        printf "c=%-5s bare2/bare %.3fx (the same server twice)\n" "$conns" "$(paired "$conns" bare2 bare)"
    fi
done

# ---- profile -------------------------------------------------------------------

if [ "$PROFILE" = 1 ] && command -v perf >/dev/null; then
    echo
    echo "== perf profile of greeting_server under wrk -c100 (5 s)"
    taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c100 -d8s \
        "http://127.0.0.1:$GREETING_PORT$TARGET_PATH" >/dev/null &
    WRK_PID=$!
    sleep 1
    perf record -q -F 2999 -g --call-graph dwarf,16384 -p "$GREETING_PID" -o "$WORK/perf.data" \
        -- sleep 5 >/dev/null 2>&1 || true
    wait "$WRK_PID" || true
    report() { perf report -i "$WORK/perf.data" --stdio "$@" 2>/dev/null | grep -E '^ +[0-9.]+%'; }
    echo "-- where the time goes (self, by object)"
    report --no-children --sort dso -g none | head -5
    echo "-- the framework's code (self time of morvel:: functions, all objects)"
    report --no-children --sort sym -g none | awk '/morvel::/ {s += $1} END {printf "   %.2f%% of all samples\n", s}'
    echo "-- framework entry points, inclusive (handle_request: header map, URI, query, routing,"
    echo "   handler; message_out: reply finalisation incl. the engine's header writes;"
    echo "   the destructors free the request, response and their maps)"
    report --children --sort sym -g none |
        grep -E 'morvel::HttpServer::handle_request|morvel::HttpServerTask::message_out|morvel::HttpServer::new_session|morvel::HttpServerTask::~HttpServerTask|morvel::HttpReq::fill_header_map|URIParser::parse|morvel::UriUtil::split_query|morvel::Router::call' |
        awk '{printf "   %7s  %s\n", $1, substr($0, index($0, $4))}' | cut -c1-110
fi

echo q >&3
wait "$GREETING_PID" || true

# ---- instructions per request ------------------------------------------------------

if [ "$CALLGRIND" = 1 ] && command -v valgrind >/dev/null && command -v callgrind_control >/dev/null; then
    echo
    echo "== user-space instructions per request (callgrind; wrk -t2 -c20 -d10s; counters zeroed once serving)"
    kill "$BARE_PID" 2>/dev/null || true
    wait "$BARE_PID" 2>/dev/null || true
    mkfifo "$WORK/stdin2"
    exec 4<>"$WORK/stdin2"
    count_instructions() {  # name pid port -> instructions per request
        local name=$1 pid=$2 port=$3 out total reqs
        for _ in $(seq 300); do
            curl -s -o /dev/null "http://127.0.0.1:$port$TARGET_PATH" && break
            sleep 0.1
        done
        callgrind_control -z "$pid" >/dev/null 2>&1
        out=$(taskset -c "$WRK_CPUS" wrk -t2 -c20 -d10s "http://127.0.0.1:$port$TARGET_PATH")
        callgrind_control -d "$pid" >/dev/null 2>&1
        reqs=$(awk '/requests in/ {print $1}' <<<"$out")
        total=$(callgrind_annotate "$WORK/cg.$name.$pid.1" 2>/dev/null |
                awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
        awk -v t="$total" -v n="$reqs" 'BEGIN { printf "%.0f", t / n }'
    }
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.greeting.%p" \
        "$BUILD/greeting_server/greeting_server" <"$WORK/stdin2" 2>/dev/null &
    VG_GREETING=$!
    PIDS+=("$VG_GREETING")
    g_instr=$(count_instructions greeting "$VG_GREETING" $GREETING_PORT)
    echo q >&4
    wait "$VG_GREETING" || true
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.bare.%p" \
        "$BUILD/bench/http_server_bench" "$BARE_PORT" >/dev/null 2>&1 &
    VG_BARE=$!
    PIDS+=("$VG_BARE")
    b_instr=$(count_instructions bare "$VG_BARE" $BARE_PORT)
    kill -INT "$VG_BARE" 2>/dev/null || true
    wait "$VG_BARE" || true
    awk -v g="$g_instr" -v b="$b_instr" 'BEGIN {
        printf "   greeting_server %d, bare engine server %d: the framework adds %d (%.1f%% of greeting_server'"'"'s)\n",
               g, b, g - b, (g - b) * 100 / g }'
    echo "   framework entry points, instructions per request (inclusive):"
    g_file=$WORK/cg.greeting.$VG_GREETING.1
    callgrind_annotate --inclusive=yes "$g_file" 2>/dev/null |
        grep -v thunk | grep -E 'morvel::HttpServer::handle_request|morvel::HttpServerTask::message_out\(\) \[|morvel::HttpServerTask::~HttpServerTask|morvel::HttpReq::fill_header_map|URIParser::parse\(char|morvel::UriUtil::split_query|morvel::Router::call|ParsedURI::~ParsedURI' |
        awk -v total="$(callgrind_annotate "$g_file" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')" -v per="$g_instr" '{
            n = $1; gsub(",", "", n); name = $0; sub(/^[^?]*\?\?\?:/, "", name); sub(/\(.*/, "", name)
            printf "   %7.0f  %s\n", n / total * per, name }'
fi
