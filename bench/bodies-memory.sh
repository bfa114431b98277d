#!/usr/bin/env bash
# Memory of large request and reply bodies: the framework (bench/body_server)
# beside nginx doing the same work, on loopback, each figure printed beside
# its target. Memory is the server's resident set: VmRSS before the case
# (the framework's server started afresh for each case, then a warm-up
# request of the same kind) and its peak during the case, VmHWM after the
# peak was reset (echo 5 >/proc/PID/clear_refs); for nginx the sum over its
# master and workers (a sum of peaks: an upper bound of the peak of the
# sum). Growth = peak - before; "after" is VmRSS as the client finishes
# (what the allocator kept, or a request not yet freed).
#
# Cases (sizes with GIB=1; GIB=0 runs the big ones at 64 MiB, the many
# uploads at 4 MiB each and the slow readers' reply at 1 MiB, in about a
# minute):
#   save      2 GiB upload, Content-Length, saved to a file: growth <= 16 MiB.
#             The framework spools the body (memory up to its
#             body_memory_limit, then an unnamed file in the save
#             directory) and Save(path, req) links that file into place
#             (both directories on one file system: nothing copied). nginx:
#             PUT to its dav module (dav_methods PUT), which reads the body
#             into a temporary file and renames it into place.
#   save-ch   the same, sent chunked.
#   string    2 GiB upload read as one string by the handler (body()):
#             growth <= 1x the body (one copy, not two), plus the 16 MiB
#             the save case allows for the rest. nginx: no counterpart.
#   many      50 concurrent 100 MiB uploads, saved: growth <= 64 MiB.
#   bomb      1 MiB of gzip that inflates to 1 GiB, to a route with a body
#             limit of LIMIT (1 MiB): refused (413), growth <= the limit.
#             nginx does not inflate request bodies: no counterpart.
#   proxy-dn  1 GiB download through the proxy: growth <= 16 MiB. nginx:
#             proxy_pass with proxy_buffering off, reading the upstream
#             NGINX_PROXY_BUFFER (64k, as the framework's proxy) at a time
#             (its default, one page, makes it several times slower).
#   proxy-up  1 GiB upload through the proxy: growth <= 16 MiB. nginx:
#             proxy_pass with proxy_request_buffering off.
#   slow      100 slow readers (curl --limit-rate SLOW_RATE) of a 10 MiB
#             generated reply: growth bounded (reported). nginx serves a
#             file of that size instead (sendfile): a reference only.
# and two throughputs, ROUNDS rounds each with the order of the servers
# alternating, medians and the ratio morvel / nginx (target >= 1.0):
#   rate-up   a 1 GiB upload saved to disk, MiB/s (curl's bytes sent over
#             its total time, which ends with the reply: the body is on
#             disk, page cache, not synced). nginx: the dav PUT above, whose
#             body always goes to a file (as client_body_in_file_only).
#   rate-dn   a 1 GiB download through the proxy, MiB/s.
# Both proxies front the same upstream: an nginx serving a 1 GiB file
# (sendfile) and taking PUTs with dav. Every case checks its result: the
# saved or proxied bytes compared with the input (cmp, sha256), the status
# and the sizes; a failed check is reported in the case's line.
#
# The servers run on SERVER_CPUS (the engine's event loops follow the
# affinity mask; one nginx worker per CPU), the upstream on UPSTREAM_CPUS,
# curl on CLIENT_CPUS. curl sends no "Expect: 100-continue" (-H 'Expect:').
# A server whose resident set passes MEM_CAP_MIB during a case is killed
# (the case reports it) and started again for the next one: the machine is
# shared. Inputs are written once, from /dev/urandom, to the temporary
# directory (about 3.2 GiB with GIB=1, plus the saved copies while a case
# runs).
#
#   bench/bodies-memory.sh [BUILD_DIR]
#
# Environment: GIB (1), CASES (all: "save save-ch string many bomb proxy-dn
# proxy-up slow rate-up rate-dn"), ROUNDS (3), LIMIT (1048576), UPLOADS (50),
# READERS (100), SLOW_RATE (1M, curl's --limit-rate), MEM_CAP_MIB (8192),
# MAX_TIME (900, seconds per curl), SERVER_CPUS (0-3), UPSTREAM_CPUS (4-5),
# CLIENT_CPUS (6-9), BODY_PORT (28301), NGINX_PORT (28302),
# UPSTREAM_PORT (28303), NGINX_PROXY_BUFFER (64k); sizes in bytes: BIG (the save and string cases),
# GIG (the proxy and throughput cases), EACH (one of the many uploads),
# BOMB (what the bomb inflates to), SLOW_SIZE (the generated reply).
# Everything it starts is stopped by PID at exit; all temporary files live
# in one directory, removed at exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/bench}
GIB=${GIB:-1}
MiB=1048576
if [ "$GIB" = 1 ]; then
    BIG=${BIG:-$((2048 * MiB))}
    GIG=${GIG:-$((1024 * MiB))}
    EACH=${EACH:-$((100 * MiB))}
    BOMB=${BOMB:-$((1024 * MiB))}
    SLOW_SIZE=${SLOW_SIZE:-$((10 * MiB))}
else
    BIG=${BIG:-$((64 * MiB))}
    GIG=${GIG:-$((64 * MiB))}
    EACH=${EACH:-$((4 * MiB))}
    BOMB=${BOMB:-$((64 * MiB))}
    SLOW_SIZE=${SLOW_SIZE:-$((1 * MiB))}
fi
CASES=${CASES:-"save save-ch string many bomb proxy-dn proxy-up slow rate-up rate-dn"}
ROUNDS=${ROUNDS:-3}
LIMIT=${LIMIT:-1048576}
UPLOADS=${UPLOADS:-50}
READERS=${READERS:-100}
SLOW_RATE=${SLOW_RATE:-1M}
MEM_CAP_MIB=${MEM_CAP_MIB:-8192}
MAX_TIME=${MAX_TIME:-900}
SERVER_CPUS=${SERVER_CPUS:-0-3}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-4-5}
CLIENT_CPUS=${CLIENT_CPUS:-6-9}
BODY_PORT=${BODY_PORT:-28301}
NGINX_PORT=${NGINX_PORT:-28302}
UPSTREAM_PORT=${UPSTREAM_PORT:-28303}
NGINX_PROXY_BUFFER=${NGINX_PROXY_BUFFER:-64k}

for v in "$BIG" "$GIG" "$EACH" "$BOMB" "$SLOW_SIZE" "$ROUNDS" "$LIMIT" "$UPLOADS" "$READERS" \
         "$MEM_CAP_MIB" "$MAX_TIME"; do
    [[ $v =~ ^[0-9]+$ && $v -gt 0 ]] || { echo "not a positive whole number: '$v'" >&2; exit 2; }
done
for c in $CASES; do
    case $c in
    save | save-ch | string | many | bomb | proxy-dn | proxy-up | slow | rate-up | rate-dn) ;;
    *) echo "unknown case '$c'" >&2; exit 2 ;;
    esac
done
for tool in nginx taskset curl gzip cmp sha256sum cmake; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -w /proc/self/clear_refs ] || { echo "cannot reset VmHWM (/proc/PID/clear_refs)" >&2; exit 1; }
# The many uploads and slow readers: a connection each, on both sides.
need_open_files 4096

build_release body_server
BODY_BIN=$BUILD/bench/body_server

WORK=$(mktemp -d /tmp/bodies-bench.XXXXXX)
BODY_PID=
NGINX_PID=
NGINX_PIDS=
UPSTREAM_PID=
UPSTREAM_PIDS=
WATCH_PID=

stop_nginx() {  # master, workers
    local master=$1 workers=$2 pid
    [ -n "$master" ] || return 0
    kill "$master" 2>/dev/null
    wait_gone "$master" 50 || kill -KILL "$master" 2>/dev/null
    for pid in $workers; do
        wait_gone "$pid" 20 || kill -KILL "$pid" 2>/dev/null
    done
}
stop_body_server() {
    [ -n "$BODY_PID" ] || return 0
    echo q >&3 2>/dev/null
    wait_gone "$BODY_PID" 100 || kill -KILL "$BODY_PID" 2>/dev/null
    wait "$BODY_PID" 2>/dev/null
    BODY_PID=
}
cleanup() {
    set +e
    [ -n "$WATCH_PID" ] && kill "$WATCH_PID" 2>/dev/null
    stop_body_server
    stop_nginx "$NGINX_PID" "$NGINX_PIDS"
    stop_nginx "$UPSTREAM_PID" "$UPSTREAM_PIDS"
    exec 3>&- 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- inputs --------------------------------------------------------------------

# nginx's workers run as an unprivileged user when started by root: what
# they read must be readable to others, and where they write writable.
chmod 755 "$WORK"
mkdir -p "$WORK/www" "$WORK/saved" "$WORK/nginx-root/save" "$WORK/upstream-root/up"
chmod 755 "$WORK/www" "$WORK/nginx-root" "$WORK/upstream-root"
chmod 1777 "$WORK/nginx-root/save" "$WORK/upstream-root/up"

want() { [[ " $CASES " == *" $1 "* ]]; }
# make_input FILE BYTES: random bytes, written without holding them.
make_input() {
    head -c "$2" /dev/urandom >"$1"
    chmod 644 "$1"
}
echo "== writing the inputs"
if want save || want save-ch || want string; then make_input "$WORK/www/big.bin" "$BIG"; fi
if want proxy-dn || want proxy-up || want rate-up || want rate-dn; then
    make_input "$WORK/www/gig.bin" "$GIG"
    GIG_SHA=$(sha256sum <"$WORK/www/gig.bin" | cut -d' ' -f1)
fi
if want many; then make_input "$WORK/www/each.bin" "$EACH"; fi
if want slow; then make_input "$WORK/www/gen.bin" "$SLOW_SIZE"; fi
if want bomb; then
    head -c "$BOMB" /dev/zero | gzip -9 >"$WORK/bomb.gz"
    echo "   bomb: $(stat -c %s "$WORK/bomb.gz") bytes of gzip, $BOMB inflated"
fi
make_input "$WORK/www/warm.bin" 65536
head -c 65536 /dev/zero | gzip >"$WORK/warm.gz"

# ---- servers -------------------------------------------------------------------

SERVER_MASK=$(cpu_mask "$SERVER_CPUS")
UPSTREAM_MASK=$(cpu_mask "$UPSTREAM_CPUS")
server_ncpus=$(tr -cd 1 <<<"$SERVER_MASK" | wc -c)
upstream_ncpus=$(tr -cd 1 <<<"$UPSTREAM_MASK" | wc -c)

# nginx_conf DIR WORKERS MASK SERVER_BLOCK: a configuration in DIR; its
# temporary files in DIR/tmp.
nginx_conf() {
    mkdir -p "$1"
    chmod 755 "$1"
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
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    client_max_body_size 0;
    client_body_temp_path $1/tmp-body;
    proxy_temp_path $1/tmp-proxy;
    fastcgi_temp_path $1/tmp-fastcgi;
    uwsgi_temp_path $1/tmp-uwsgi;
    scgi_temp_path $1/tmp-scgi;
$4
}
EOF
}

# The upstream: the 1 GiB file, and PUT /up/NAME saved (dav).
nginx_conf "$WORK/upstream" "$upstream_ncpus" "$UPSTREAM_MASK" "
    server {
        listen 127.0.0.1:$UPSTREAM_PORT;
        root $WORK/www;
        location /up/ {
            root $WORK/upstream-root;
            dav_methods PUT;
        }
    }"
taskset -c "$UPSTREAM_CPUS" nginx -p "$WORK/upstream" -c "$WORK/upstream/nginx.conf" \
    >"$WORK/upstream/stdout" 2>&1 &
UPSTREAM_PID=$!

# nginx beside the framework: PUT /save/NAME saved (dav; the body goes to
# a temporary file, then is renamed), /proxy/ to the upstream unbuffered
# both ways, /gen.bin the reply of the slow readers.
nginx_conf "$WORK/nginx" "$server_ncpus" "$SERVER_MASK" "
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
        root $WORK/www;
        location /save/ {
            root $WORK/nginx-root;
            dav_methods PUT;
            client_body_in_file_only clean;
        }
        location /proxy/ {
            proxy_pass http://127.0.0.1:$UPSTREAM_PORT/;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
            proxy_buffering off;
            proxy_buffer_size $NGINX_PROXY_BUFFER;
            proxy_buffers 4 $NGINX_PROXY_BUFFER;
            proxy_busy_buffers_size $NGINX_PROXY_BUFFER;
            proxy_request_buffering off;
        }
    }"
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
    >"$WORK/nginx/stdout" 2>&1 &
NGINX_PID=$!

# body_server stops on a character on stdin: feed it from a FIFO that this
# script holds open.
mkfifo "$WORK/stdin"
exec 3<>"$WORK/stdin"
start_body_server() {
    taskset -c "$SERVER_CPUS" "$BODY_BIN" "$BODY_PORT" "$WORK/saved" \
        "http://127.0.0.1:$UPSTREAM_PORT" "$LIMIT" <"$WORK/stdin" >"$WORK/body.out" \
        2>>"$WORK/body.err" &
    BODY_PID=$!
    for _ in $(seq 100); do
        grep -q listening "$WORK/body.out" 2>/dev/null && return 0
        kill -0 "$BODY_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "body_server did not start:" >&2
    cat "$WORK/body.err" >&2
    exit 1
}
start_body_server

# wait_http NAME PID PORT: until the server answers.
wait_http() {
    for _ in $(seq 100); do
        kill -0 "$2" 2>/dev/null ||
            { echo "$1 exited:" >&2; cat "$WORK/$1/stdout" "$WORK/$1/error.log" >&2; exit 1; }
        curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$3/" && return 0
        sleep 0.1
    done
    echo "$1 does not answer on port $3" >&2
    exit 1
}
wait_http upstream "$UPSTREAM_PID" "$UPSTREAM_PORT"
wait_http nginx "$NGINX_PID" "$NGINX_PORT"
workers_of() {  # master, count
    local pids=
    for _ in $(seq 50); do
        pids=$(pgrep -P "$1" | tr '\n' ' ')
        [ "$(wc -w <<<"$pids")" -ge "$2" ] && break
        sleep 0.1
    done
    echo "$pids"
}
NGINX_PIDS=$(workers_of "$NGINX_PID" "$server_ncpus")
UPSTREAM_PIDS=$(workers_of "$UPSTREAM_PID" "$upstream_ncpus")

# ---- measuring -----------------------------------------------------------------

pids_of() { if [ "$1" = morvel ]; then echo "$BODY_PID"; else echo "$NGINX_PID $NGINX_PIDS"; fi; }
port_of() { if [ "$1" = morvel ]; then echo "$BODY_PORT"; else echo "$NGINX_PORT"; fi; }
# Kills the framework's server when its resident set passes MEM_CAP_MIB.
watch_cap() {
    local pid=$1 kb
    while kill -0 "$pid" 2>/dev/null; do
        kb=$(status_kib VmRSS "$pid")
        if [ "$kb" -gt $((MEM_CAP_MIB * 1024)) ]; then
            echo "$kb" >"$WORK/over"
            kill -KILL "$pid"
            return
        fi
        sleep 0.05
    done
}

# curl_to SERVER ARGS... PATH: curl on the client CPUs for PATH on the
# server; prints what curl prints (-w text, or the body).
curl_to() {
    local srv=$1
    shift
    local args=("${@:1:$#-1}")
    taskset -c "$CLIENT_CPUS" curl -s -H 'Expect:' --max-time "$MAX_TIME" "${args[@]}" \
        "http://127.0.0.1:$(port_of "$srv")${!#}" || true
}
# reply_text FILE: the start of a reply's body, on one line.
reply_text() { head -c 160 "$1" 2>/dev/null | tr -s '\r\n' '  '; }
# The method of an upload that saves: POST for the framework, PUT for the
# dav module.
save_method() { if [ "$1" = morvel ]; then echo POST; else echo PUT; fi; }

# Each case: case_NAME SERVER warm|run. "warm" sends one small request of
# the same kind; "run" does the case. Both set CHECK to "ok" or what went
# wrong.
save_one() {  # server, file, name, extra curl args...
    local srv=$1 file=$2 name=$3 got dir
    shift 3
    got=$(curl_to "$srv" -X "$(save_method "$srv")" -T "$file" "$@" -o "$WORK/reply-$name" \
          -w '%{http_code}' "/save/$name")
    if [ "$srv" = morvel ]; then dir=$WORK/saved; else dir=$WORK/nginx-root/save; fi
    if [[ $got != 2* ]]; then
        echo "status $got $(reply_text "$WORK/reply-$name")"
    elif ! cmp -s "$file" "$dir/$name"; then
        echo "saved file differs"
    else
        echo ok
    fi
    rm -f "$dir/$name" "$WORK/reply-$name"
}
case_save() {
    local file=$WORK/www/big.bin
    [ "$2" = warm ] && file=$WORK/www/warm.bin
    CHECK=$(save_one "$1" "$file" "save-$2")
}
case_save-ch() {
    local file=$WORK/www/big.bin
    [ "$2" = warm ] && file=$WORK/www/warm.bin
    CHECK=$(save_one "$1" "$file" "save-ch-$2" -H 'Transfer-Encoding: chunked')
}
case_string() {
    local file=$WORK/www/big.bin code
    [ "$2" = warm ] && file=$WORK/www/warm.bin
    code=$(curl_to "$1" -X POST -T "$file" -o "$WORK/reply" -w '%{http_code}' /string)
    CHECK=ok
    [ "$code $(cat "$WORK/reply" 2>/dev/null)" = "200 $(stat -c %s "$file") bytes" ] ||
        CHECK="status $code $(reply_text "$WORK/reply")"
}
case_many() {
    local n=$UPLOADS i bad=0 code pids=()
    [ "$2" = warm ] && n=1
    for i in $(seq "$n"); do
        save_one "$1" "$WORK/www/each.bin" "many-$i" >"$WORK/many-$i" &
        pids+=($!)
    done
    wait "${pids[@]}"
    for i in $(seq "$n"); do
        [ "$(cat "$WORK/many-$i")" = ok ] || { bad=$((bad + 1)); code=$(cat "$WORK/many-$i"); }
    done
    CHECK=ok
    [ "$bad" = 0 ] || CHECK="$bad of $n failed, e.g. $code"
}
case_bomb() {
    local file=$WORK/bomb.gz want=413 got
    [ "$2" = warm ] && { file=$WORK/warm.gz; want=200; }
    got=$(curl_to "$1" -X POST -T "$file" -H 'Content-Encoding: gzip' -o /dev/null \
          -w '%{http_code}' /limited)
    CHECK=ok
    [ "$got" = "$want" ] || CHECK="status $got (want $want)"
}
case_proxy-dn() {
    local path=/proxy/gig.bin sha=$GIG_SHA got
    [ "$2" = warm ] && { path=/proxy/warm.bin; sha=$(sha256sum <"$WORK/www/warm.bin" | cut -d' ' -f1); }
    got=$(curl_to "$1" "$path" | sha256sum | cut -d' ' -f1)
    CHECK=ok
    [ "$got" = "$sha" ] || CHECK="body differs (sha256)"
}
case_proxy-up() {
    local file=$WORK/www/gig.bin name="up-$1-$2" got
    [ "$2" = warm ] && file=$WORK/www/warm.bin
    got=$(curl_to "$1" -X PUT -T "$file" -o "$WORK/reply" -w '%{http_code}' "/proxy/up/$name")
    if [[ $got != 2* ]]; then
        CHECK="status $got $(reply_text "$WORK/reply")"
    elif ! cmp -s "$file" "$WORK/upstream-root/up/$name"; then
        CHECK="upstream's file differs"
    else
        CHECK=ok
    fi
    rm -f "$WORK/upstream-root/up/$name"
}
case_slow() {
    local n=$READERS i path bad=0 got pids=()
    [ "$2" = warm ] && n=1
    if [ "$1" = morvel ]; then path="/gen?size=$SLOW_SIZE"; else path=/gen.bin; fi
    for i in $(seq "$n"); do
        curl_to "$1" --limit-rate "$SLOW_RATE" -o /dev/null -w '%{http_code} %{size_download}' \
            "$path" >"$WORK/slow-$i" &
        pids+=($!)
    done
    wait "${pids[@]}"
    for i in $(seq "$n"); do
        got=$(cat "$WORK/slow-$i")
        [ "$got" = "200 $SLOW_SIZE" ] || bad=$((bad + 1))
    done
    CHECK=ok
    [ "$bad" = 0 ] || CHECK="$bad of $n readers failed, e.g. '$got'"
}

# Per case: its label, the target in KiB (empty: only reported), and
# whether nginx has a counterpart.
declare -A LABEL=(
    [save]="save $(numfmt --to=iec-i --suffix=B "$BIG"), Content-Length"
    [save-ch]="save $(numfmt --to=iec-i --suffix=B "$BIG"), chunked"
    [string]="body() of $(numfmt --to=iec-i --suffix=B "$BIG")"
    [many]="$UPLOADS x $(numfmt --to=iec-i --suffix=B "$EACH") saved at once"
    [bomb]="gzip bomb to $(numfmt --to=iec-i --suffix=B "$BOMB"), limit $(numfmt --to=iec-i --suffix=B "$LIMIT")"
    [proxy-dn]="proxy download $(numfmt --to=iec-i --suffix=B "$GIG")"
    [proxy-up]="proxy upload $(numfmt --to=iec-i --suffix=B "$GIG")"
    [slow]="$READERS slow readers of $(numfmt --to=iec-i --suffix=B "$SLOW_SIZE")"
)
declare -A TARGET_KIB=([save]=16384 [save-ch]=16384 [string]=$((BIG / 1024 + 16384)) [many]=65536
                       [bomb]=$((LIMIT / 1024)) [proxy-dn]=16384 [proxy-up]=16384 [slow]="")
declare -A NGINX_TOO=([save]=1 [save-ch]=1 [many]=1 [proxy-dn]=1 [proxy-up]=1 [slow]=1)

RESULTS=$WORK/results
: >"$RESULTS"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# measure CASE SERVER: warm-up, then the case with the server's resident
# set before it and its peak; one line in RESULTS: case server before peak
# after check. The framework's server is started afresh for each case.
measure() {
    local c=$1 srv=$2 before peak after pids
    # A fresh process per case: what the allocator kept from an earlier
    # case would otherwise hide this one's growth.
    if [ "$srv" = morvel ]; then
        stop_body_server
        start_body_server
    fi
    "case_$c" "$srv" warm
    if [ "$CHECK" != ok ]; then
        echo "   $c $srv: warm-up failed: $CHECK" >&2
    fi
    # shellcheck disable=SC2046
    set -- $(pids_of "$srv")
    pids=("$@")
    before=$(status_kib VmRSS "${pids[@]}")
    for pid in "${pids[@]}"; do echo 5 >"/proc/$pid/clear_refs"; done
    rm -f "$WORK/over"
    WATCH_PID=
    if [ "$srv" = morvel ]; then
        watch_cap "$BODY_PID" &
        WATCH_PID=$!
    fi
    "case_$c" "$srv" run
    peak=$(status_kib VmHWM "${pids[@]}")
    after=$(status_kib VmRSS "${pids[@]}")
    if [ -n "$WATCH_PID" ]; then
        kill "$WATCH_PID" 2>/dev/null || true
        wait "$WATCH_PID" 2>/dev/null || true
        WATCH_PID=
    fi
    if [ -f "$WORK/over" ]; then
        peak=$(cat "$WORK/over")
        CHECK="killed: resident set passed MEM_CAP_MIB ($MEM_CAP_MIB)"
        wait "$BODY_PID" 2>/dev/null || true
        BODY_PID=
        start_body_server
    fi
    echo "$c $srv $before $peak $after $CHECK" >>"$RESULTS"
    printf "   %-9s %-7s before %8s MiB  peak %8s MiB  growth %8s MiB  after %8s MiB  %s\n" \
           "$c" "$srv" "$(mib "$before")" "$(mib "$peak")" "$(mib $((peak - before)))" \
           "$(mib "$after")" "$CHECK"
}

# rate_one CASE SERVER: MiB/s of one transfer, or "fail: why".
rate_one() {
    local got code size secs
    if [ "$1" = rate-up ]; then
        got=$(curl_to "$2" -X "$(save_method "$2")" -T "$WORK/www/gig.bin" -o /dev/null \
              -w '%{http_code} %{size_upload} %{time_total}' /save/rate)
        rm -f "$WORK/saved/rate" "$WORK/nginx-root/save/rate"
    else
        got=$(curl_to "$2" -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
              /proxy/gig.bin)
    fi
    read -r code size secs <<<"$got"
    if [[ ${code:-} != 2* ]] || [ "${size:-0}" != "$GIG" ]; then
        echo "fail: status ${code:-none}, ${size:-0} bytes"
    else
        awk -v b="$size" -v s="$secs" 'BEGIN { printf "%.1f\n", b / 1048576 / s }'
    fi
}

RATES=$WORK/rates
: >"$RATES"
echo "== cases (memory in MiB; growth = peak - before)"
for c in $CASES; do
    case $c in
    rate-up | rate-dn)
        for round in $(seq "$ROUNDS"); do
            order=(morvel nginx)
            [ $((round % 2)) = 0 ] && order=(nginx morvel)
            for srv in "${order[@]}"; do
                # Dirty pages of an earlier upload would slow the next.
                sync -f "$WORK"
                r=$(rate_one "$c" "$srv")
                printf "   %-9s %-7s round %d  %s MiB/s\n" "$c" "$srv" "$round" "$r"
                [[ $r == fail* ]] || echo "$c $srv $round $r" >>"$RATES"
            done
        done
        ;;
    *)
        measure "$c" morvel
        [ -n "${NGINX_TOO[$c]:-}" ] && measure "$c" nginx
        ;;
    esac
done

# ---- report --------------------------------------------------------------------

if [ -s "$RESULTS" ]; then
    echo
    echo "== memory: growth of the resident set (peak - before), MiB"
    printf "%-40s %12s %12s %-7s %12s  %s\n" case target morvel "" nginx check
    for c in $CASES; do
        [ -n "${LABEL[$c]:-}" ] || continue
        read -r _ _ before peak _ check < <(awk -v c="$c" '$1 == c && $2 == "morvel"' "$RESULTS")
        growth=$((peak - before))
        target=${TARGET_KIB[$c]}
        if [ -z "$target" ]; then
            verdict=
            target_text=bounded
        elif [ "$growth" -le "$target" ]; then
            verdict=met
            target_text="<= $(mib "$target")"
        else
            verdict=MISSED
            target_text="<= $(mib "$target")"
        fi
        [ "$check" = ok ] || verdict=FAILED
        ngx=-
        if [ -n "${NGINX_TOO[$c]:-}" ]; then
            read -r _ _ nb np _ _ < <(awk -v c="$c" '$1 == c && $2 == "nginx"' "$RESULTS")
            ngx=$(mib $((np - nb)))
        fi
        printf "%-40s %12s %12s %-7s %12s  %s\n" "${LABEL[$c]}" "$target_text" "$(mib "$growth")" \
               "$verdict" "$ngx" "$check"
    done
fi

if [ -s "$RATES" ]; then
    echo
    echo "== throughput, MiB/s: medians over $ROUNDS rounds; ratio morvel / nginx of the medians"
    echo "   and the median of the ratios inside each round, where the two ran back to back"
    echo "   (target >= 1.0, judged on the first)"
    printf "%-40s %10s %10s %8s %8s\n" case morvel nginx ratio paired
    for c in rate-up rate-dn; do
        want "$c" || continue
        m=$(awk -v c="$c" '$1 == c && $2 == "morvel" {print $4}' "$RATES" | median)
        n=$(awk -v c="$c" '$1 == c && $2 == "nginx" {print $4}' "$RATES" | median)
        p=$(awk -v c="$c" '
            $1 == c && $2 == "morvel" { x[$3] = $4 }
            $1 == c && $2 == "nginx" { y[$3] = $4 }
            END { for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r] }' "$RATES" | median)
        if [ "$c" = rate-up ]; then
            label="upload $(numfmt --to=iec-i --suffix=B "$GIG") saved"
        else
            label="proxy download $(numfmt --to=iec-i --suffix=B "$GIG")"
        fi
        awk -v l="$label" -v m="${m:-0}" -v n="${n:-0}" -v p="${p:-0}" 'BEGIN {
            r = (n > 0) ? m / n : 0
            printf "%-40s %10.1f %10.1f %8.3f %8.3f %s\n", l, m, n, r, p, (r >= 1.0) ? "met" : "MISSED" }'
    done
fi
