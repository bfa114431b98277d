#!/usr/bin/env bash
# Pending TLS handshakes: the framework (bench/tls_greeting_server,
# greeting_server's route over HTTPS, the engine's default max_connections
# of 2,000) beside nginx (an ssl listener answering the same text with
# "return 200", WORKERS worker processes of 8192 connections each), on
# loopback, both with the same certificate (EC P-256, made afresh).
#
# Cases, each with both servers started afresh, so that what the allocator
# kept from one case does not hide the next one's growth:
#   silent  COUNT TCP connections that never send a byte
#   hello   COUNT connections that sent the first 11 bytes of a 512-byte
#           ClientHello: a handshake begun, waiting for the rest
#   idle    IDLE_COUNT TLS connections that made one request and stay,
#           idle between requests (keep-alive)
# The connections come from one Python process (it holds them and tells
# how many the server has closed). Per case and server: VmRSS before (after
# one curl request) and with the connections held (nginx: master + workers,
# bench/lib.sh status_kib), the growth per connection still held (the
# framework evicts the oldest beyond max_connections; nginx keeps all), the
# connections the server closed, and how many of NEW new HTTPS clients
# (curl -k --max-time 3, one after the other) were served while the others
# stayed. Then the ratio framework / nginx of the growth per connection.
# Nothing is timed.
#
#   bench/tls-silent.sh [BUILD_DIR]
#
# Environment: COUNT (2500), IDLE_COUNT (1000), NEW (5), WORKERS (4),
# TLS_PORT (28401), NGINX_PORT (28402).
# Everything it starts is stopped by PID at exit; the certificate, the
# nginx prefix and all other temporary files live in one directory,
# removed at exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/bench}
COUNT=${COUNT:-2500}
IDLE_COUNT=${IDLE_COUNT:-1000}
NEW=${NEW:-5}
WORKERS=${WORKERS:-4}
TLS_PORT=${TLS_PORT:-28401}
NGINX_PORT=${NGINX_PORT:-28402}

for v in "$COUNT" "$IDLE_COUNT" "$NEW" "$WORKERS"; do
    [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "not a positive whole number: '$v'" >&2; exit 2; }
done
for tool in nginx curl openssl python3 cmake; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
# The held connections, on both ends.
need=$((2 * (COUNT > IDLE_COUNT ? COUNT : IDLE_COUNT) + 1000))
need_open_files "$need"

build_release tls_greeting_server
SERVER_BIN=$BUILD/bench/tls_greeting_server

WORK=$(mktemp -d /tmp/tls-silent.XXXXXX)
SERVER_PID=
NGINX_PID=
HOLDER_PID=

stop_holder() {
    if [ -n "$HOLDER_PID" ]; then
        exec 4>&- 2>/dev/null
        wait_gone "$HOLDER_PID" 50 || kill -KILL "$HOLDER_PID" 2>/dev/null
        HOLDER_PID=
    fi
}

stop_servers() {
    local pid
    if [ -n "$SERVER_PID" ]; then
        echo q >&3 2>/dev/null
        exec 3>&- 2>/dev/null
        wait_gone "$SERVER_PID" 50 || kill -KILL "$SERVER_PID" 2>/dev/null
        SERVER_PID=
    fi
    if [ -n "$NGINX_PID" ]; then
        local workers
        workers=$(pgrep -P "$NGINX_PID" || true)
        kill "$NGINX_PID" 2>/dev/null
        wait_gone "$NGINX_PID" 50 || kill -KILL "$NGINX_PID" 2>/dev/null
        for pid in $workers; do
            wait_gone "$pid" 20 || kill -KILL "$pid" 2>/dev/null
        done
        NGINX_PID=
    fi
}

cleanup() {
    set +e
    stop_holder
    stop_servers
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=localhost -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1

mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $WORKERS;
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
        listen 127.0.0.1:$NGINX_PORT ssl;
        ssl_certificate $WORK/cert.pem;
        ssl_certificate_key $WORK/key.pem;
        location / { return 200 "Hello \$arg_name !"; }
    }
}
EOF

# Opens COUNT connections of MODE to PORT and holds them; prints "open N"
# once they are all there, then, for each line read, "closed K": how many
# of them the server has closed (the peer's end of stream or a reset,
# seen by poll without reading). Ends with its input.
cat >"$WORK/holder.py" <<'EOF'
import select, socket, ssl, sys

port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
half_hello = bytes.fromhex("1603010200010001fc0303")
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if mode == "hello":
        s.sendall(half_hello)
    elif mode == "idle":
        s = ctx.wrap_socket(s)
        s.sendall(b"GET /?name=idle HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while not got.endswith(b"Hello idle !"):
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("idle: the server closed before its reply")
            got += chunk
    conns.append(s)
print("open", len(conns), flush=True)
gone = select.POLLRDHUP | select.POLLHUP | select.POLLERR
for _ in sys.stdin:
    poller = select.poll()
    for s in conns:
        poller.register(s.fileno(), gone)
    print("closed", len(poller.poll(0)), flush=True)
EOF

start_servers() {
    rm -f "$WORK/stdin"
    mkfifo "$WORK/stdin"
    exec 3<>"$WORK/stdin"
    "$SERVER_BIN" "$TLS_PORT" "$WORK/cert.pem" "$WORK/key.pem" <"$WORK/stdin" \
        >"$WORK/server.out" 2>"$WORK/server.err" &
    SERVER_PID=$!
    nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/stdout" 2>&1 &
    NGINX_PID=$!
    local srv
    for srv in morvel nginx; do
        for _ in $(seq 100); do
            kill -0 "$(pid_of "$srv")" 2>/dev/null ||
                { echo "$srv exited:" >&2; cat "$WORK/server.err" "$WORK/nginx/error.log" >&2; exit 1; }
            served "$srv" && break
            sleep 0.1
        done
        served "$srv" || { echo "$srv does not answer" >&2; exit 1; }
    done
    for _ in $(seq 50); do
        [ "$(pgrep -c -P "$NGINX_PID" || true)" -ge "$WORKERS" ] && break
        sleep 0.1
    done
}

port_of() { if [ "$1" = morvel ]; then echo "$TLS_PORT"; else echo "$NGINX_PORT"; fi; }
pid_of() { if [ "$1" = morvel ]; then echo "$SERVER_PID"; else echo "$NGINX_PID"; fi; }
pids_of() {
    if [ "$1" = morvel ]; then echo "$SERVER_PID"; else echo "$NGINX_PID" $(pgrep -P "$NGINX_PID"); fi
}
# One new HTTPS client, answered in time with the greeting.
served() {
    [ "$(curl -sk --max-time 3 "https://127.0.0.1:$(port_of "$1")/?name=new" 2>/dev/null)" = "Hello new !" ]
}
# The holder's answer to one question.
closed_now() {
    local line
    echo >&4
    read -r -t 10 line <&5 || { echo "holder does not answer" >&2; exit 1; }
    echo "${line#closed }"
}

declare -A PER
CASES=(silent hello idle)
for c in "${CASES[@]}"; do
    n=$COUNT
    [ "$c" = idle ] && n=$IDLE_COUNT
    echo "== $c: $n connections"
    printf "   %-7s %10s %10s %9s %8s %8s %7s\n" server "before KiB" "held KiB" "B/conn" held closed served
    start_servers
    for srv in morvel nginx; do
        pids=$(pids_of "$srv")
        # shellcheck disable=SC2086
        before=$(status_kib VmRSS $pids)
        rm -f "$WORK/holder.in" "$WORK/holder.out"
        mkfifo "$WORK/holder.in" "$WORK/holder.out"
        python3 "$WORK/holder.py" "$(port_of "$srv")" "$n" "$c" <"$WORK/holder.in" \
            >"$WORK/holder.out" 2>"$WORK/holder.err" &
        HOLDER_PID=$!
        exec 4>"$WORK/holder.in" 5<"$WORK/holder.out"
        read -r -t 120 line <&5 || { echo "holder:" >&2; cat "$WORK/holder.err" >&2; exit 1; }
        # Let the server take in what the last connections sent.
        sleep 1
        # shellcheck disable=SC2086
        after=$(status_kib VmRSS $pids)
        closed=$(closed_now)
        held=$((n - closed))
        ok=0
        for _ in $(seq "$NEW"); do served "$srv" && ok=$((ok + 1)); done
        closed_after=$(closed_now)
        per=$(( held > 0 ? (after - before) * 1024 / held : 0 ))
        PER[$c.$srv]=$per
        printf "   %-7s %10d %10d %9d %8d %8s %7s\n" "$srv" "$before" "$after" "$per" "$held" \
               "$closed/$closed_after" "$ok/$NEW"
        exec 5<&-
        stop_holder
    done
    stop_servers
done

echo "== growth per held connection, framework / nginx"
for c in "${CASES[@]}"; do
    awk -v c="$c" -v m="${PER[$c.morvel]}" -v x="${PER[$c.nginx]}" \
        'BEGIN { printf "   %-7s %7d B / %7d B = %s\n", c, m, x, (x > 0) ? sprintf("%.2f", m / x) : "n/a" }'
done
echo "   (closed: by the server when measured / after the new clients; the framework"
echo "    evicts the oldest connection holding no request once max_connections is reached)"
