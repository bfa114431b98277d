#!/bin/bash
# The bare engine HTTP server (bench/http_server_bench) against nginx, side
# by side in one run, on loopback.
#
# Method: both servers get the same CPUs (SERVER_CPUS) and the same number
# of workers (one per CPU: event loops for the engine, worker processes for
# nginx); wrk runs on other CPUs (WRK_CPUS) with more threads than the
# servers have workers, so the client is not the limit. For each load
# (-c100, -c1000) the servers are measured in ROUNDS interleaved rounds of
# DURATION seconds each (the order alternates per round); the figures are
# the medians over the rounds. Reported per server and load: requests per
# second, 99th-percentile latency, CPU seconds per request (utime + stime of
# the serving processes from /proc/PID/stat, over the wrk run); then the
# ratios engine / nginx. Memory: a fresh instance of each server gets 1,500
# connections that make one request each and then stay open idle; the
# growth of the serving processes' resident memory divided by 1,500 is the
# cost of an idle keep-alive connection.
#
#   bench/wrk-vs-nginx.sh            # build (Release) and run
#   SERVER_CPUS=0-3 WRK_CPUS=4-9 WRK_THREADS=6 ROUNDS=3 DURATION=10 bench/wrk-vs-nginx.sh
#
# On a shared machine, other work on the measured CPUs distorts the figures:
# before each run the script waits (up to WAIT_IDLE seconds, default 120)
# until those CPUs are idle, and prints how busy they were ("bg").
#
# Needs nginx (nginx-light), wrk, python3, taskset. Everything it starts is
# stopped by PID at exit; temporary files live in one directory, removed at
# exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench-release}
SERVER_CPUS=${SERVER_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-9}
WRK_THREADS=${WRK_THREADS:-6}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
LOADS=${LOADS:-"100 1000"}
WAIT_IDLE=${WAIT_IDLE:-120}
IDLE_CONNS=${IDLE_CONNS:-1500}
URL_PATH='/?name=Ann'

for tool in nginx wrk python3 taskset cmake; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# CPUs in a taskset list such as 0-3 or 0,2,4-5.
count_cpus() {
    python3 - "$1" <<'EOF'
import sys
n = 0
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    n += int(b or a) - int(a) + 1
print(n)
EOF
}
WORKERS=$(count_cpus "$SERVER_CPUS")

echo "== build (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_BENCH=ON \
      -DMORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target http_server_bench -j8 >/dev/null
ENGINE_BIN=$BUILD_DIR/bench/http_server_bench

TMP=$(mktemp -d /tmp/wrk-vs-nginx.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until 127.0.0.1:$1 answers HTTP.
wait_ready() {
    python3 - "$1" <<'EOF'
import http.client, sys, time
deadline = time.time() + 10
while time.time() < deadline:
    try:
        c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=1)
        c.request('GET', '/?name=Ann')
        if c.getresponse().read() == b'Hello Ann !':
            sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit('server on port %s not ready' % sys.argv[1])
EOF
}

# start_engine PORT -> sets ENGINE_PID
start_engine() {
    taskset -c "$SERVER_CPUS" "$ENGINE_BIN" "$1" >"$TMP/engine-$1.log" 2>&1 &
    ENGINE_PID=$!
    PIDS+=("$ENGINE_PID")
    wait_ready "$1"
}

# start_nginx PORT -> sets NGINX_PID (the master; workers are its children)
start_nginx() {
    local dir=$TMP/nginx-$1
    mkdir -p "$dir/logs"
    cat >"$dir/nginx.conf" <<EOF
worker_processes $WORKERS;
worker_rlimit_nofile 20000;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 65;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$1;
        location / {
            default_type text/plain;
            return 200 "Hello Ann !";
        }
    }
}
EOF
    taskset -c "$SERVER_CPUS" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout" 2>&1 &
    NGINX_PID=$!
    PIDS+=("$NGINX_PID")
    wait_ready "$1"
}

# The processes that serve: the engine process, or nginx's workers.
serving_pids() {
    if [ "$1" = engine ]; then
        echo "$ENGINE_PID"
    else
        pgrep -P "$NGINX_PID" | tr '\n' ' '
    fi
}

# Sum of utime + stime, in clock ticks (fields 14 and 15 of /proc/PID/stat,
# counted after the parenthesised command name).
cpu_ticks() {
    local total=0 pid ticks
    for pid in "$@"; do
        ticks=$(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')
        total=$((total + ticks))
    done
    echo "$total"
}

# Sum of VmRSS in KiB.
rss_kib() {
    local total=0 pid kb
    for pid in "$@"; do
        kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
        total=$((total + kb))
    done
    echo "$total"
}

TICK=$(getconf CLK_TCK)

# Busiest of the measured CPUs over one second, in percent.
background_busy() {
    python3 - "$SERVER_CPUS,$WRK_CPUS" <<'EOF'
import sys, time
cpus = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    cpus.update(range(int(a), int(b or a) + 1))
def read():
    d = {}
    for line in open('/proc/stat'):
        f = line.split()
        if f[0].startswith('cpu') and f[0] != 'cpu' and int(f[0][3:]) in cpus:
            d[f[0]] = list(map(int, f[1:]))
    return d
a = read(); time.sleep(1); b = read()
worst = 0
for k in a:
    d = [y - x for x, y in zip(a[k], b[k])]
    total = sum(d)
    busy = total - d[3] - d[4]
    worst = max(worst, 100 * busy // total if total else 0)
print(worst)
EOF
}

# Waits until the measured CPUs are idle (below 10 % each), WAIT_IDLE s at most.
wait_idle() {
    local waited=0 busy
    busy=$(background_busy)
    while [ "$busy" -ge 10 ] && [ "$waited" -lt "$WAIT_IDLE" ]; do
        sleep 4
        waited=$((waited + 5))
        busy=$(background_busy)
    done
    BG_BUSY=$busy
}

# run_wrk NAME PORT CONNS ROUND: appends "name conns rps p99_ms cpu_us_per_req"
run_wrk() {
    local name=$1 port=$2 conns=$3
    local pids
    pids=$(serving_pids "$name")
    wait_idle
    local before after
    before=$(cpu_ticks $pids)
    local out
    out=$(taskset -c "$WRK_CPUS" timeout $((DURATION + 30)) \
          wrk -t"$WRK_THREADS" -c"$conns" -d"${DURATION}s" --latency \
          "http://127.0.0.1:$port$URL_PATH")
    after=$(cpu_ticks $pids)
    local file=$TMP/wrk-$name-$conns-$4.txt
    echo "$out" >"$file"
    python3 - "$name" "$conns" "$before" "$after" "$TICK" "$file" "$BG_BUSY" <<'EOF' >>"$TMP/results"
import re, sys
name, conns, before, after, tick, path, bg = sys.argv[1:]
out = open(path).read()
rps = float(re.search(r'Requests/sec:\s+([\d.]+)', out).group(1))
total = int(re.search(r'(\d+) requests in', out).group(1))
m = re.search(r'^\s+99%\s+([\d.]+)(us|ms|s)\s*$', out, re.M)
p99 = float(m.group(1)) * {'us': 0.001, 'ms': 1.0, 's': 1000.0}[m.group(2)]
errors = re.search(r'Socket errors: (.*)', out)
non2xx = re.search(r'Non-2xx or 3xx responses: (\d+)', out)
cpu_us = (int(after) - int(before)) / int(tick) * 1e6 / max(total, 1)
print(name, conns, '%.1f' % rps, '%.3f' % p99, '%.2f' % cpu_us,
      (errors.group(1).replace(' ', '') if errors else '-'),
      (non2xx.group(1) if non2xx else '0'), bg)
EOF
    tail -1 "$TMP/results" | awk '{printf "   %-6s -c%-5s %10s req/s  p99 %8s ms  %6s us CPU/req  errors %s non2xx %s  bg %s%%\n", $1, $2, $3, $4, $5, $6, $7, $8}'
}

echo "== servers on CPUs $SERVER_CPUS ($WORKERS workers each), wrk -t$WRK_THREADS on CPUs $WRK_CPUS"
ENGINE_PORT=$(free_port)
start_engine "$ENGINE_PORT"
NGINX_PORT=$(free_port)
start_nginx "$NGINX_PORT"
: >"$TMP/results"

for conns in $LOADS; do
    for round in $(seq 1 "$ROUNDS"); do
        echo "-- -c$conns round $round"
        if [ $((round % 2)) -eq 1 ]; then order="engine nginx"; else order="nginx engine"; fi
        for name in $order; do
            if [ "$name" = engine ]; then port=$ENGINE_PORT; else port=$NGINX_PORT; fi
            run_wrk "$name" "$port" "$conns" "$round"
        done
    done
done

# Idle keep-alive connections: a fresh instance of each server.
HOLDER=$TMP/holder.py
cat >"$HOLDER" <<'EOF'
# Opens N connections, makes one request on each, reads the reply, keeps
# them open (until killed, 120 s at most); prints "ready" once all idle.
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = []
req = b'GET /?name=Ann HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
for i in range(n):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(req)
    got = b''
    while not got.endswith(b'Hello Ann !'):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit('connection %d closed early' % i)
        got += chunk
    socks.append(s)
print('ready', flush=True)
time.sleep(120)
EOF

measure_idle() {
    local name=$1 port=$2
    local pids
    pids=$(serving_pids "$name")
    sleep 0.5
    local before after
    before=$(rss_kib $pids)
    python3 "$HOLDER" "$port" "$IDLE_CONNS" >"$TMP/holder-$name.out" &
    local holder=$!
    PIDS+=("$holder")
    for _ in $(seq 1 300); do
        grep -q ready "$TMP/holder-$name.out" 2>/dev/null && break
        sleep 0.1
    done
    sleep 0.5
    after=$(rss_kib $pids)
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    python3 -c "
import sys
b, a, n = $before, $after, $IDLE_CONNS
print('$name', n, b, a, '%.0f' % ((a - b) * 1024 / n))" >>"$TMP/memory"
    tail -1 "$TMP/memory" | awk '{printf "   %-6s %s idle connections: RSS %s -> %s KiB, %s bytes per connection\n", $1, $2, $3, $4, $5}'
}

echo "== resident memory per idle keep-alive connection ($IDLE_CONNS connections, fresh servers)"
: >"$TMP/memory"
kill "$ENGINE_PID" "$NGINX_PID"
wait "$ENGINE_PID" "$NGINX_PID" 2>/dev/null || true
ENGINE_PORT=$(free_port)
start_engine "$ENGINE_PORT"
measure_idle engine "$ENGINE_PORT"
NGINX_PORT=$(free_port)
start_nginx "$NGINX_PORT"
measure_idle nginx "$NGINX_PORT"

echo "== medians over $ROUNDS rounds"
python3 - "$TMP/results" "$TMP/memory" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
med = {}
for name, conns, rps, p99, cpu, *_ in rows:
    med.setdefault((name, int(conns)), []).append((float(rps), float(p99), float(cpu)))
loads = sorted({c for _, c in med})
print('%-8s %-6s %12s %10s %12s' % ('server', 'conns', 'req/s', 'p99 ms', 'CPU us/req'))
for conns in loads:
    for name in ('engine', 'nginx'):
        v = med[(name, conns)]
        print('%-8s %-6d %12.0f %10.3f %12.2f' % (name, conns,
              statistics.median(x[0] for x in v), statistics.median(x[1] for x in v),
              statistics.median(x[2] for x in v)))
print()
print('%-6s %16s %16s %18s' % ('conns', 'req/s ratio', 'p99 ratio', 'CPU/req ratio'))
for conns in loads:
    e, n = med[('engine', conns)], med[('nginx', conns)]
    f = lambda i, v: statistics.median(x[i] for x in v)
    print('%-6d %16.2f %16.2f %18.2f' % (conns, f(0, e) / f(0, n), f(1, e) / f(1, n),
                                          f(2, e) / f(2, n)))
print('(engine / nginx: req/s above 1 is faster; p99 and CPU/req below 1 are better)')
print()
for l in open(sys.argv[2]):
    name, n, before, after, per = l.split()
    print('%-8s %s bytes RSS per idle keep-alive connection' % (name, per))
EOF
