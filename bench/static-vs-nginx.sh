#!/usr/bin/env bash
# The framework's static routes (bench/static_server: HttpServer::Static)
# against nginx serving the same files, on loopback, with the method of
# bench/greeting-vs-nginx.sh: both servers on the same CPUs (SERVER_CPUS;
# engine event loops and nginx worker processes, one per CPU, each nginx
# worker pinned to one), wrk on other CPUs (WRK_CPUS) with the same
# settings, interleaved rounds (the order of the servers rotates per round),
# medians over the rounds and ratios, of the medians and taken inside each
# round where the servers ran back to back.
#
# nginx: sendfile, tcp_nopush, open_file_cache, no access log, effectively
# unlimited keep-alive requests. The docroot, made afresh in a temporary
# directory from random bytes, holds a 4 KiB, a 64 KiB and a 1 MiB file
# (and with GIB=1 a 1 GiB one); both servers publish it at /static/ and are
# first checked with curl to answer every case with the same bytes.
#
# Cases, each at every load of LOADS: GET of the 4 KiB file, of the 64 KiB
# file, a 4,000-byte range (Range: bytes=100000-103999) of the 1 MiB file,
# GET of the 1 MiB file. Per case and server: requests/s, MiB/s (wrk's
# Transfer/sec; its MB are 2^20 bytes), p99 latency (wrk --latency), server
# CPU per request and per KiB sent (utime + stime of the serving processes
# from /proc/PID/stat over the wrk run, nginx's master and workers; the
# bytes sent are the requests wrk completed times the reply's size, header
# and body, as curl measured it). "bg" is how busy the measured CPUs were
# in the second before the run (other work on the machine distorts the
# figures; each run first waits up to WAIT_IDLE seconds for them to idle).
#
# GIB=1 adds single downloads of the 1 GiB file with curl from each server
# (GIB_TIMES each): MiB/s, server CPU per KiB and the server's peak VmRSS
# during the download (sampled from /proc/PID/status every 50 ms). PROFILE=1
# records static_server with perf under the 64 KiB and the 1 MiB cases and
# lists where its time goes: by object and by symbol (self time), then the
# framework's entry points and the system calls (inclusive).
#
#   bench/static-vs-nginx.sh [BUILD_DIR]
#
# Environment: SERVER_CPUS (default 0-3), WRK_CPUS (4-9), WRK_THREADS (6),
# DURATION (10s), ROUNDS (3), LOADS ("100 1000"), WARMUP (2s per case and
# server; 0 skips), WAIT_IDLE (30), GIB (0), GIB_TIMES (3), PROFILE (1),
# STATIC_PORT (28091), NGINX_PORT (28092).
# Everything it starts is stopped by PID at exit; the docroot and all other
# temporary files live in one directory, removed at exit.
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
LOADS=${LOADS:-"100 1000"}
WARMUP=${WARMUP:-2s}
WAIT_IDLE=${WAIT_IDLE:-30}
GIB=${GIB:-0}
GIB_TIMES=${GIB_TIMES:-3}
PROFILE=${PROFILE:-1}
STATIC_PORT=${STATIC_PORT:-28091}
NGINX_PORT=${NGINX_PORT:-28092}
RANGE_HEADER="Range: bytes=100000-103999"

DUR=${DURATION%s}
WARM=${WARMUP%s}
for v in "$DUR" "$WARM" "$ROUNDS" "$WAIT_IDLE" "$GIB_TIMES" "$WRK_THREADS"; do
    [[ $v =~ ^[0-9]+$ ]] || { echo "not a whole number: '$v'" >&2; exit 2; }
done
for tool in wrk nginx taskset curl sha256sum cmake; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
# wrk's -c1000 and the servers' connections and open files.
need_open_files 4096

build_release static_server
STATIC_BIN=$BUILD/bench/static_server

WORK=$(mktemp -d /tmp/static-bench.XXXXXX)
STATIC_PID=
NGINX_PID=
NGINX_PIDS=
BG_PIDS=()

cleanup() {
    set +e
    local pid
    for pid in "${BG_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    if [ -n "$STATIC_PID" ]; then
        echo q >&3 2>/dev/null
        wait_gone "$STATIC_PID" 50 || kill -KILL "$STATIC_PID" 2>/dev/null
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

# ---- docroot ---------------------------------------------------------------

# nginx's workers run as an unprivileged user when started by root: the
# docroot must be readable to others.
chmod 755 "$WORK"
DOCROOT=$WORK/www/static
mkdir -p "$DOCROOT"
chmod 755 "$WORK/www" "$DOCROOT"
head -c 4096 /dev/urandom >"$DOCROOT/4k.bin"
head -c 65536 /dev/urandom >"$DOCROOT/64k.bin"
head -c 1048576 /dev/urandom >"$DOCROOT/1m.bin"
if [ "$GIB" = 1 ]; then
    echo "== writing the 1 GiB file"
    head -c 1073741824 /dev/urandom >"$DOCROOT/1g.bin"
fi

CASES=(4k 64k range 1m)
declare -A CASE_PATH=([4k]=/static/4k.bin [64k]=/static/64k.bin [range]=/static/1m.bin
                      [1m]=/static/1m.bin)
declare -A CASE_HEADER=([range]=$RANGE_HEADER)
declare -A CASE_STATUS=([4k]=200 [64k]=200 [range]=206 [1m]=200)
declare -A CASE_SHA
for c in 4k 64k 1m; do
    CASE_SHA[$c]=$(sha256sum <"$DOCROOT/$c.bin" | cut -d' ' -f1)
done
CASE_SHA[range]=$(head -c 104000 "$DOCROOT/1m.bin" | tail -c 4000 | sha256sum | cut -d' ' -f1)

# ---- servers -----------------------------------------------------------------

# static_server stops on a character on stdin: feed it from a FIFO that
# this script holds open.
mkfifo "$WORK/stdin"
exec 3<>"$WORK/stdin"
taskset -c "$SERVER_CPUS" "$STATIC_BIN" "$STATIC_PORT" "$DOCROOT" <"$WORK/stdin" \
    >"$WORK/static.out" 2>"$WORK/static.err" &
STATIC_PID=$!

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
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    keepalive_requests 100000000;
    keepalive_timeout 65;
    client_body_temp_path $WORK/nginx;
    proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx;
    uwsgi_temp_path $WORK/nginx;
    scgi_temp_path $WORK/nginx;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
        location /static/ { }
    }
}
EOF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
    >"$WORK/nginx/stdout" 2>&1 &
NGINX_PID=$!

SERVERS=(morvel nginx)
port_of() { if [ "$1" = morvel ]; then echo "$STATIC_PORT"; else echo "$NGINX_PORT"; fi; }
pid_of() { if [ "$1" = morvel ]; then echo "$STATIC_PID"; else echo "$NGINX_PID"; fi; }
log_of() { if [ "$1" = morvel ]; then echo "$WORK/static.err"; else echo "$WORK/nginx/error.log"; fi; }

for srv in "${SERVERS[@]}"; do
    url="http://127.0.0.1:$(port_of "$srv")/static/4k.bin"
    for _ in $(seq 100); do
        kill -0 "$(pid_of "$srv")" 2>/dev/null ||
            { echo "$srv exited:" >&2; cat "$(log_of "$srv")" >&2; exit 1; }
        curl -s -o /dev/null --max-time 1 "$url" && break
        sleep 0.1
    done
done
# nginx's workers, each pinned to one CPU of SERVER_CPUS.
for _ in $(seq 50); do
    NGINX_PIDS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
    [ "$(wc -w <<<"$NGINX_PIDS")" -ge "$ncpus" ] && break
    sleep 0.1
done
echo "== nginx workers on CPUs:" "$(for p in $NGINX_PIDS; do taskset -cp "$p" | awk '{print $NF}'; done | tr '\n' ' ')"

# Every case from every server, with curl: status, the body's SHA-256
# against the file's bytes, and the reply's size (header + body), which
# turns wrk's request counts into bytes sent.
declare -A REPLY_BYTES
echo "== checks (curl)"
for srv in "${SERVERS[@]}"; do
    for c in "${CASES[@]}"; do
        hdr=()
        [ -n "${CASE_HEADER[$c]:-}" ] && hdr=(-H "${CASE_HEADER[$c]}")
        got=$(curl -s --max-time 10 "${hdr[@]}" -o "$WORK/body" \
              -w '%{http_code} %{size_header} %{size_download}' \
              "http://127.0.0.1:$(port_of "$srv")${CASE_PATH[$c]}") || got="curl-failed 0 0"
        read -r code hsize bsize <<<"$got"
        sha=$(sha256sum <"$WORK/body" | cut -d' ' -f1)
        if [ "$code" != "${CASE_STATUS[$c]}" ] || [ "$sha" != "${CASE_SHA[$c]}" ]; then
            echo "$srv $c: status $code, $bsize body bytes, sha256 $sha (want ${CASE_STATUS[$c]}, ${CASE_SHA[$c]})" >&2
            exit 1
        fi
        REPLY_BYTES[$srv.$c]=$((hsize + bsize))
        printf "   %-7s %-6s %s  body %7d B  header %3d B  sha256 ok\n" "$srv" "$c" "$code" \
               "$bsize" "$hsize"
    done
done

# ---- measuring -------------------------------------------------------------------

pids_of() { if [ "$1" = morvel ]; then echo "$STATIC_PID"; else echo "$NGINX_PID $NGINX_PIDS"; fi; }
to_mib() {  # wrk size text (512.00KB, 1.06GB; binary units) to MiB
    awk -v t="$1" 'BEGIN {
        v = t + 0
        if (t ~ /TB$/) v *= 1048576; else if (t ~ /GB$/) v *= 1024;
        else if (t ~ /MB$/) v *= 1; else if (t ~ /KB$/) v /= 1024; else v /= 1048576
        printf "%.2f", v }'
}


# wrk_run SERVER CASE CONNS SECONDS [--latency]: wrk's output
wrk_run() {
    local srv=$1 c=$2 conns=$3 secs=$4
    shift 4
    local hdr=()
    [ -n "${CASE_HEADER[$c]:-}" ] && hdr=(-H "${CASE_HEADER[$c]}")
    taskset -c "$WRK_CPUS" timeout $((secs + 30)) wrk -t"$WRK_THREADS" -c"$conns" -d"${secs}s" \
        "$@" "${hdr[@]}" "http://127.0.0.1:$(port_of "$srv")${CASE_PATH[$c]}"
}

HZ=$(getconf CLK_TCK)
RESULTS="$WORK/results"
: >"$RESULTS"

if [ "$WARM" -gt 0 ]; then
    echo "== warm-up: every case on every server, wrk -c100 -d${WARM}s"
    for c in "${CASES[@]}"; do
        for srv in "${SERVERS[@]}"; do
            wrk_run "$srv" "$c" 100 "$WARM" >/dev/null
        done
    done
fi

echo "== $ROUNDS rounds, loads: $LOADS connections, wrk -t$WRK_THREADS -d${DUR}s on CPUs $WRK_CPUS," \
     "servers on CPUs $SERVER_CPUS ($ncpus)"
for round in $(seq "$ROUNDS"); do
    for c in "${CASES[@]}"; do
        for conns in $LOADS; do
            for i in 0 1; do
                srv=${SERVERS[$(((i + round) % 2))]}
                wait_idle
                # shellcheck disable=SC2046
                before=$(cpu_ticks $(pids_of "$srv"))
                out=$(wrk_run "$srv" "$c" "$conns" "$DUR" --latency) ||
                    { echo "wrk failed against $srv ($c, -c$conns)" >&2; exit 1; }
                # shellcheck disable=SC2046
                after=$(cpu_ticks $(pids_of "$srv"))
                rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
                total=$(awk '/requests in/ {print $1}' <<<"$out")
                [ "${total:-0}" -gt 0 ] ||
                    { echo "no request completed against $srv ($c, -c$conns):" >&2; echo "$out" >&2; exit 1; }
                mib=$(to_mib "$(awk '/^Transfer\/sec/ {print $2}' <<<"$out")")
                p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
                errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr -s ' \n' ' ')
                read -r cpu_us cpu_ns_kib < <(awk -v t=$((after - before)) -v hz="$HZ" -v n="$total" \
                    -v b="${REPLY_BYTES[$srv.$c]}" 'BEGIN {
                        s = t / hz; printf "%.2f %.1f\n", s * 1e6 / n, s * 1e9 / (n * b / 1024) }')
                printf "round %d  %-5s c=%-5s %-6s %9.0f req/s %9.1f MiB/s  p99 %8.0f us  %7s us CPU/req %6s ns CPU/KiB  bg %s%% %s\n" \
                       "$round" "$c" "$conns" "$srv" "$rps" "$mib" "$p99" "$cpu_us" "$cpu_ns_kib" \
                       "$BG_BUSY" "$errors"
                echo "$c $conns $srv $round $rps $mib $p99 $cpu_us $cpu_ns_kib" >>"$RESULTS"
            done
        done
    done
done

stat_of() {  # case conns server column
    awk -v c="$1" -v n="$2" -v s="$3" -v k="$4" '$1 == c && $2 == n && $3 == s {print $k}' "$RESULTS" | median
}
# The host's load drifts over a run; the two servers of one round ran back
# to back, so a ratio taken inside each round is less exposed to the drift.
paired() {  # case conns column -> median over rounds of morvel / nginx
    awk -v c="$1" -v n="$2" -v k="$3" '
        $1 == c && $2 == n && $3 == "morvel" { x[$4] = $k }
        $1 == c && $2 == n && $3 == "nginx" { y[$4] = $k }
        END { for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r] }' "$RESULTS" | median
}

echo
echo "== medians over $ROUNDS rounds"
printf "%-6s %-6s %-7s %10s %10s %9s %11s %11s\n" case conns server "req/s" "MiB/s" "p99 us" \
       "CPU us/req" "CPU ns/KiB"
for c in "${CASES[@]}"; do
    for conns in $LOADS; do
        for srv in "${SERVERS[@]}"; do
            printf "%-6s %-6s %-7s %10.0f %10.1f %9.0f %11.2f %11.1f\n" "$c" "$conns" "$srv" \
                   "$(stat_of "$c" "$conns" "$srv" 5)" "$(stat_of "$c" "$conns" "$srv" 6)" \
                   "$(stat_of "$c" "$conns" "$srv" 7)" "$(stat_of "$c" "$conns" "$srv" 8)" \
                   "$(stat_of "$c" "$conns" "$srv" 9)"
        done
    done
done
echo
echo "== ratios morvel / nginx: of the medians | inside each round, median over rounds"
echo "   (req/s and MiB/s above 1: morvel is faster; CPU/KiB below 1: morvel spends less)"
printf "%-6s %-6s %8s %8s %8s | %8s %8s %8s\n" case conns "req/s" "MiB/s" "CPU/KiB" "req/s" \
       "MiB/s" "CPU/KiB"
for c in "${CASES[@]}"; do
    for conns in $LOADS; do
        ratios=""
        for k in 5 6 9; do
            ratios+=" $(awk -v a="$(stat_of "$c" "$conns" morvel $k)" -v b="$(stat_of "$c" "$conns" nginx $k)" \
                        'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')"
        done
        for k in 5 6 9; do
            ratios+=" $(paired "$c" "$conns" $k)"
        done
        # shellcheck disable=SC2086
        printf "%-6s %-6s %8.3f %8.3f %8.3f | %8.3f %8.3f %8.3f\n" "$c" "$conns" $ratios
    done
done

# ---- one large download ----------------------------------------------------------

if [ "$GIB" = 1 ]; then
    echo
    echo "== the 1 GiB file, one curl download at a time (curl on CPUs $WRK_CPUS), $GIB_TIMES per server"
    want=$(sha256sum <"$DOCROOT/1g.bin" | cut -d' ' -f1)
    url_of() { echo "http://127.0.0.1:$(port_of "$1")/static/1g.bin"; }
    for srv in "${SERVERS[@]}"; do
        got=$(taskset -c "$WRK_CPUS" curl -s --max-time 120 "$(url_of "$srv")" | sha256sum | cut -d' ' -f1)
        [ "$got" = "$want" ] || { echo "$srv: the 1 GiB file's sha256 is $got, want $want" >&2; exit 1; }
    done
    printf "   %-7s %3s %10s %11s %14s %14s\n" server run "MiB/s" "CPU ns/KiB" "VmRSS before" "VmRSS peak"
    for n in $(seq "$GIB_TIMES"); do
        for srv in "${SERVERS[@]}"; do
            # shellcheck disable=SC2046
            set -- $(pids_of "$srv")
            rss_before=$(status_kib VmRSS "$@")
            rm -f "$WORK/sampling.done"
            # The peak of the servers' VmRSS, sampled every 50 ms until the
            # download is over (120 s at most).
            (
                peak=0
                for _ in $(seq 2400); do
                    r=$(status_kib VmRSS "$@")
                    [ "$r" -gt "$peak" ] && peak=$r
                    [ -e "$WORK/sampling.done" ] && break
                    sleep 0.05
                done
                echo "$peak" >"$WORK/rss.peak"
            ) &
            SAMPLER=$!
            BG_PIDS+=("$SAMPLER")
            before=$(cpu_ticks "$@")
            got=$(taskset -c "$WRK_CPUS" curl -s --max-time 120 -o /dev/null \
                  -w '%{http_code} %{size_download} %{speed_download}' "$(url_of "$srv")") ||
                { echo "$srv: the 1 GiB download failed ($got)" >&2; exit 1; }
            after=$(cpu_ticks "$@")
            touch "$WORK/sampling.done"
            wait_gone "$SAMPLER" 50 || kill "$SAMPLER" 2>/dev/null || true
            wait "$SAMPLER" 2>/dev/null || true
            read -r code size speed <<<"$got"
            if [ "$code" != 200 ] || [ "$size" != 1073741824 ]; then
                echo "$srv: the 1 GiB download answered $code with $size bytes" >&2
                exit 1
            fi
            awk -v s="$srv" -v n="$n" -v sp="$speed" -v t=$((after - before)) -v hz="$HZ" \
                -v b="$size" -v r0="$rss_before" -v r1="$(cat "$WORK/rss.peak")" 'BEGIN {
                printf "   %-7s %3d %10.1f %11.1f %11d KiB %11d KiB\n", s, n, sp / 1048576,
                       t / hz * 1e9 / (b / 1024), r0, r1 }'
        done
    done
    echo "   (CPU from clock ticks of 1/$HZ s over one download: coarse; VmRSS of nginx is master + workers)"
fi

# ---- profile -------------------------------------------------------------------

if [ "$PROFILE" = 1 ] && command -v perf >/dev/null; then
    for c in 64k 1m; do
        echo
        echo "== perf profile of static_server under the $c case, wrk -c100 (5 s)"
        wrk_run morvel "$c" 100 8 >/dev/null &
        WRK_PID=$!
        BG_PIDS+=("$WRK_PID")
        sleep 1
        perf record -q -F 999 -g --call-graph dwarf,8192 -p "$STATIC_PID" -o "$WORK/perf.$c.data" \
            -- sleep 5 >/dev/null 2>&1 || true
        wait "$WRK_PID" || true
        report() { perf report -i "$WORK/perf.$c.data" --stdio "$@" 2>/dev/null | grep -E '^ +[0-9.]+%' || true; }
        echo "-- where the time goes (self, by object)"
        report --no-children --sort dso -g none >"$WORK/perf.dso"
        awk 'NR <= 6' "$WORK/perf.dso"
        awk '/\[kernel/ {k += $1; next} {u += $1} END {printf "   kernel %.2f%%, user space %.2f%%\n", k, u}' \
            "$WORK/perf.dso"
        echo "-- top symbols (self)"
        report --no-children --sort dso,sym -g none | awk 'NR <= 30' | cut -c1-120
        echo "-- framework entry points, inclusive"
        report --children --sort sym -g none |
            { grep -E 'morvel::HttpServer::handle_request|morvel::HttpFile::send_static|morvel::HttpServerTask::message_out|morvel::HttpServer::new_session|morvel::HttpServerTask::~HttpServerTask' || true; } |
            awk '{printf "   %7s  %s\n", $1, substr($0, index($0, $4))}' | cut -c1-110
        # A system call's samples show under its libc entry when the user
        # stack unwinds and under its kernel entry otherwise (some kernel
        # entries are tail calls): each takes the largest of its names.
        echo "-- system calls, inclusive (their kernel work, softirqs run inside them included)"
        report --children --sort sym -g none | awk '
            BEGIN {
                n = split("sendmsg writev sendfile pread open fstatat recv close epoll_wait epoll_ctl", order, " ")
                order[++n] = "softirq (network work, mostly inside the calls above)"
                alias["sendmsg"] = "^(__libc_sendmsg|sendmsg|__sys_sendmsg|__x64_sys_sendmsg)$"
                alias["writev"] = "^(__GI___writev|writev|do_writev|__x64_sys_writev)$"
                alias["sendfile"] = "^(sendfile|sendfile64|__GI_sendfile64|do_sendfile|__x64_sys_sendfile64)$"
                alias["pread"] = "^(preadv64v2|pread64|__libc_pread64|do_preadv|ksys_pread64|__x64_sys_preadv2|__x64_sys_pread64)$"
                alias["open"] = "^(__libc_open64|__open64|do_sys_openat2|__x64_sys_openat2|__x64_sys_openat)$"
                alias["fstatat"] = "^(__GI___fstatat64|fstatat64|__fstatat64|vfs_fstatat|__do_sys_newfstatat|__x64_sys_newfstatat)$"
                alias["recv"] = "^(__libc_recv|recv|__sys_recvfrom|__x64_sys_recvfrom)$"
                alias["close"] = "^(__GI___close|__close|close|__x64_sys_close)$"
                alias["epoll_wait"] = "^(epoll_wait|do_epoll_wait|__x64_sys_epoll_wait)$"
                alias["epoll_ctl"] = "^(epoll_ctl|__x64_sys_epoll_ctl)$"
                alias["softirq (network work, mostly inside the calls above)"] = "^handle_softirqs$"
            }
            {
                sym = $4
                for (k in alias) if (sym ~ alias[k] && $1 + 0 > best[k]) best[k] = $1 + 0
            }
            END {
                for (i = 1; i <= n; i++) if (best[order[i]] >= 0.1)
                    printf "   %6.2f%%  %s\n", best[order[i]], order[i]
            }'
        rm -f "$WORK/perf.$c.data"
    done
fi

echo q >&3
wait_gone "$STATIC_PID" 100 || echo "static_server did not stop within 10 s" >&2
