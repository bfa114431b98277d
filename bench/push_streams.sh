#!/usr/bin/env bash
# Push streams at scale (bench/push_server): STREAMS clients open a stream
# each (GET /events, HttpResp::Push) and keep it open; the server signals
# every stream by name each INTERVAL_MS milliseconds, and each signal
# writes one chunk to every stream. Reported:
#   - memory per open stream: the server's resident set (VmRSS) with every
#     stream open and parked, less what it was before the first stream,
#     divided by STREAMS;
#   - CPU per pushed chunk: the server's utime + stime (/proc/PID/stat)
#     over WINDOW seconds, divided by the chunks it wrote meanwhile
#     (GET /stats); with the chunks per second and what one signal costs;
#   - that every stream got its chunks: the fewest and most a client read
#     over the window (the client reads every socket at the end).
# The server runs on SERVER_CPUS, the client (Python, one process) on
# CLIENT_CPUS. A release of every stream at once is the heaviest case of
# a signal: one call wakes STREAMS series.
#
#   bench/push_streams.sh [BUILD_DIR]
#
# Environment: STREAMS (10000), INTERVAL_MS (100), WINDOW (10),
# SERVER_CPUS (0-1), CLIENT_CPUS (2), PORT (28201).
# Everything it starts is stopped by PID at exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/bench}
STREAMS=${STREAMS:-10000}
INTERVAL_MS=${INTERVAL_MS:-100}
WINDOW=${WINDOW:-10}
SERVER_CPUS=${SERVER_CPUS:-0-1}
CLIENT_CPUS=${CLIENT_CPUS:-2}
PORT=${PORT:-28201}

SERVER=$BUILD/bench/push_server
[ -x "$SERVER" ] || { echo "build $SERVER first (make bench)" >&2; exit 1; }

# The server and the client each hold one descriptor per stream.
need=$((STREAMS + 1024))
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge "$need" ] ||
  { echo "open-file limit $(ulimit -Hn) is below $need" >&2; exit 1; }
ulimit -n "$need"
TMP=$(mktemp -d)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

mkfifo "$TMP/in"
taskset -c "$SERVER_CPUS" "$SERVER" "$PORT" "$INTERVAL_MS" <"$TMP/in" >"$TMP/out" 2>"$TMP/err" &
SERVER_PID=$!
exec 3>"$TMP/in"
for _ in $(seq 100); do
  grep -q listening "$TMP/out" 2>/dev/null && break
  sleep 0.1
done
grep -q listening "$TMP/out" || { echo "push_server did not start" >&2; cat "$TMP/err" >&2; exit 1; }

taskset -c "$CLIENT_CPUS" python3 - "$PORT" "$STREAMS" "$WINDOW" "$SERVER_PID" "$INTERVAL_MS" <<'PY'
import os, socket, sys, time

port, streams, window, pid, interval = (int(a) for a in sys.argv[1:6])
tick = os.sysconf("SC_CLK_TCK")

def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def cpu_s():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def stats():
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    words = data.split(b"\r\n\r\n", 1)[1].split()
    return int(words[1]), int(words[3])

# Warm the server's allocator and task memory with a few streams first.
warm = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(100)]
for s in warm:
    s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
for s in warm:
    s.recv(4096)
for s in warm:
    s.close()
deadline = time.monotonic() + 10
while stats()[0] and time.monotonic() < deadline:
    time.sleep(0.05)

rss_before = rss_kib()
socks = []
for i in range(streams):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
heads = 0
for s in socks:
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    heads += 1
deadline = time.monotonic() + 30
while stats()[0] < streams and time.monotonic() < deadline:
    time.sleep(0.05)
open_now = stats()[0]
time.sleep(2 * interval / 1000)
rss_open = rss_kib()

_, chunks0 = stats()
cpu0 = cpu_s()
t0 = time.monotonic()
time.sleep(window)
cpu1 = cpu_s()
t1 = time.monotonic()
_, chunks1 = stats()

# Every stream's chunks since it opened: read what is there without waiting.
counts = []
for s in socks:
    s.setblocking(False)
    data = b""
    try:
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except BlockingIOError:
        pass
    counts.append(data.count(b"data: "))
for s in socks:
    s.close()

chunks = chunks1 - chunks0
cpu = cpu1 - cpu0
print("streams open            %d of %d (header blocks read: %d)" % (open_now, streams, heads))
print("server RSS              %.1f MiB before, %.1f MiB with the streams open"
      % (rss_before / 1024, rss_open / 1024))
print("memory per open stream  %.2f KiB" % ((rss_open - rss_before) / streams))
print("chunks written          %d in %.1f s (%.0f/s)" % (chunks, t1 - t0, chunks / (t1 - t0)))
if chunks:
    print("server CPU per chunk    %.2f us (%.2f CPU-seconds)" % (cpu / chunks * 1e6, cpu))
    print("server CPU per signal   %.2f ms for %d streams" % (cpu / (chunks / streams) * 1e3, streams))
print("chunks per client       min %d, max %d" % (min(counts), max(counts)))
PY

echo q >&3
exec 3>&-
wait "$SERVER_PID" || true
SERVER_PID=
