# Shell functions the benchmark scripts share; sourced, never run.
#
# wait_gone PID TENTHS: waits up to TENTHS tenths of a second for PID to
#   exit; false if it is still there.
# cpu_mask LIST: a taskset CPU list (0-3, 0,2,4-5) as nginx's binary mask,
#   CPU 0 rightmost.
# to_us TEXT: wrk's latency text (123.45us, 1.2ms, 2s) in microseconds.
# median: the median of the numbers on standard input, one a line.
# cpu_ticks PID...: user + system clock ticks the processes (all their
#   threads) have used: fields 14 and 15 of /proc/PID/stat.
# background_busy: how busy (percent) the busiest CPU of BUSY_CPUS (a
#   taskset list the script sets) was during one second.
# wait_idle: waits (up to WAIT_IDLE seconds) for BUSY_CPUS to be below 10%
#   busy; BG_BUSY holds the last reading.
# status_kib FIELD PID...: the sum of a /proc/PID/status field in KiB
#   (VmRSS, VmHWM) over the processes; one that has gone counts 0.

wait_gone() {
    local i
    for i in $(seq "$2"); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}

cpu_mask() {
    local -a bits=()
    local -a parts
    local part a b i max=0 s=
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        a=${part%-*}
        b=${part#*-}
        for ((i = a; i <= b; i++)); do
            bits[i]=1
            ((i > max)) && max=$i
        done
    done
    for ((i = max; i >= 0; i--)); do s+=${bits[i]:-0}; done
    echo "$s"
}

to_us() {  # wrk latency text (123.45us, 1.2ms, 2s) to microseconds
    awk -v t="$1" 'BEGIN {
        v = t + 0
        if (t ~ /us$/) print v; else if (t ~ /ms$/) print v * 1000;
        else if (t ~ /m$/) print v * 60000000; else if (t ~ /s$/) print v * 1000000; else print v }'
}

median() { sort -n | awk '{a[NR] = $1} END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

cpu_ticks() {
    local total=0 pid
    for pid in "$@"; do
        [ -r "/proc/$pid/stat" ] || continue
        total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
    done
    echo "$total"
}

background_busy() {
    local a b
    a=$(grep '^cpu[0-9]' /proc/stat)
    sleep 1
    b=$(grep '^cpu[0-9]' /proc/stat)
    awk -v list="$BUSY_CPUS" '
        BEGIN {
            n = split(list, parts, ",")
            for (i = 1; i <= n; i++) {
                m = split(parts[i], ab, "-"); hi = (m > 1) ? ab[2] : ab[1]
                for (c = ab[1]; c <= hi; c++) want["cpu" c] = 1
            }
        }
        FNR == NR { for (i = 2; i <= NF; i++) a[$1, i] = $i; next }
        ($1 in want) {
            total = 0; idle = 0
            for (i = 2; i <= NF; i++) { d = $i - a[$1, i]; total += d; if (i == 5 || i == 6) idle += d }
            if (total > 0 && (total - idle) * 100 / total > worst) worst = (total - idle) * 100 / total
        }
        END { printf "%d", worst }' <(echo "$a") <(echo "$b")
}

wait_idle() {
    local waited=0
    BG_BUSY=$(background_busy)
    while [ "$BG_BUSY" -ge 10 ] && [ "$waited" -lt "$WAIT_IDLE" ]; do
        sleep 2
        waited=$((waited + 3))
        BG_BUSY=$(background_busy)
    done
}

status_kib() {
    local field=$1 total=0 pid kb
    shift
    for pid in "$@"; do
        kb=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null || true)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

# Raises the open files limit to at least $1 (wrk's connections and the
# servers' files), or exits with a message when the hard limit is lower.
need_open_files() {
    [ "$(ulimit -n)" -ge "$1" ] || ulimit -n "$1" 2>/dev/null ||
        { echo "open files limit $(ulimit -n) is below $1" >&2; exit 1; }
}

# Configures BUILD (Release, benchmarks on, tests off) from ROOT and builds
# the targets given.
build_release() {
    echo "== building Release in $BUILD"
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF \
          -DMORVEL_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD" --target "$@" -j"$(nproc)" >/dev/null
}
