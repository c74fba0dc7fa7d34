#!/usr/bin/env bash
# Soak test of the demonstration: runs it in a real terminal (a private tmux
# server) for a chosen time, samples its processor use and memory once a
# second and reads its screen every 10 seconds and at the end. Not part of
# CI.
#
#   bench/soak.sh [SECONDS] [EXECUTABLE]     (default 300 s; at least 40)
#
# Without EXECUTABLE the demonstration is built for x86_64 in
# build/bench/x86_64 (ORVALK_BENCH_BUILD names another parent directory).
#
# Fails (exit 1) if
#  - the demonstration ends before the time is up;
#  - its resident memory, thread count, process count or open descriptors at
#    any sample of the last three quarters exceed the highest of the first
#    quarter (the first quarter absorbs the warm-up);
#  - its processor use in the last quarter is more than twice that of the
#    first quarter and more than 0.5 percentage points above it;
#  - the screen stops updating: between two readings 10 s apart the date and
#    time or the start task's switch counter do not change, or the switches
#    per second read 0.
# Exit 77 if tmux is missing.
set -u
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SECONDS_WANTED=${1:-300}
EXE=${2:-}
if ! [[ "$SECONDS_WANTED" =~ ^[0-9]+$ ]] || [ "$SECONDS_WANTED" -lt 40 ]; then
    echo "soak.sh: SECONDS must be a number, at least 40"
    exit 2
fi
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }

if [ -z "$EXE" ]; then
    . scripts/setup.sh
    orvalk_setup || exit 1
    BDIR=${ORVALK_BENCH_BUILD:-$ROOT/build/bench}/x86_64
    echo "soak: building the demonstration in $BDIR"
    { cmake --preset x86_64 -B "$BDIR" && cmake --build "$BDIR" -j"$(nproc)" --target example3; } \
        >"/tmp/orvalk-soak-build-$$.log" 2>&1 || {
        tail -n 30 "/tmp/orvalk-soak-build-$$.log"
        echo "soak: the build failed"
        exit 1
    }
    rm -f "/tmp/orvalk-soak-build-$$.log"
    EXE="$BDIR/examples/example3/example3"
fi
[ -x "$EXE" ] || { echo "soak.sh: $EXE is not an executable"; exit 2; }

WORK=$(mktemp -d)
SOCK="orvalk-soak-$$"
T() { tmux -L "$SOCK" -f /dev/null "$@"; }
cleanup() {
    # Whatever of the program is still alive was started here: stop it by id,
    # and only while the id still belongs to the program's process group.
    local p
    for p in $(cat "$WORK/pids" 2>/dev/null); do
        [ "$(ps -o pgid= -p "$p" 2>/dev/null | tr -d ' ')" = "${PROG:-none}" ] && kill -KILL "$p" 2>/dev/null
    done
    T kill-server 2>/dev/null
    # The server leaves its socket file behind.
    rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$SOCK"
    rm -rf "$WORK"
}
trap cleanup EXIT

FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

T new-session -d -s demo -x 80 -y 26 "exec '$EXE' 2>'$WORK/stderr'" || { echo "FAIL: tmux did not start"; exit 1; }
PROG=$(T display-message -p -t demo '#{pane_pid}')
screen() { T capture-pane -p -N -t demo; }
field() { sed -n "$(($2 + 1))p" <<<"$1" | cut -c$(($3 + 1))-$(($3 + $4)); }

# Past the calibration: wait until the task count shows.
for _ in $(seq 200); do
    [ "$(field "$(screen)" 22 18 5 | tr -d ' ')" = 9 ] && break
    sleep 0.1
done

group_pids() { ps -e -o pid=,pgid= | awk -v g="$PROG" '$2 == g { print $1 }'; }
# processor ns, resident KiB (one address space: the port's threads share the
# main thread's), threads, processes, open descriptors
sample() {
    local pids p cpu=0 thr=0 n=0
    pids=$(group_pids)
    [ -n "$pids" ] || return 1
    for p in $pids; do
        n=$((n + 1))
        for t in /proc/"$p"/task/*; do
            [ -r "$t/schedstat" ] || continue
            read -r ns _ <"$t/schedstat" 2>/dev/null && cpu=$((cpu + ns))
            thr=$((thr + 1))
        done
    done
    local rss fds
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$PROG/status" 2>/dev/null)
    fds=$(ls "/proc/$PROG/fd" 2>/dev/null | wc -l)
    echo "$cpu ${rss:-0} $thr $n $fds"
}

group_pids >"$WORK/pids"
echo "soak: $EXE, process group $PROG, $(wc -l <"$WORK/pids") processes; running ${SECONDS_WANTED} s"
: >"$WORK/samples"
PREV_SCREEN=$(screen)
prev=$(sample) || { echo "FAIL: the demonstration did not start"; exit 1; }
t_prev=$(date +%s%N)
for ((s = 1; s <= SECONDS_WANTED; s++)); do
    sleep 1
    cur=$(sample) || { fail "the demonstration ended after $s s"; break; }
    t_cur=$(date +%s%N)
    read -r c0 _ <<<"$prev"
    read -r c1 rss thr n fds <<<"$cur"
    # share of one core over this second, in thousandths of a percent
    echo "$s $(((c1 - c0) * 100000 / (t_cur - t_prev))) $rss $thr $n $fds" >>"$WORK/samples"
    prev=$cur
    t_prev=$t_cur
    if ((s % 10 == 0)); then
        S=$(screen)
        for f in "22 58 20 date-and-time" "11 19 5 start-task-counter"; do
            set -- $f
            a=$(field "$PREV_SCREEN" "$1" "$2" "$3")
            b=$(field "$S" "$1" "$2" "$3")
            [ "$a" != "$b" ] || fail "at $s s the $4 field stopped updating ('$b')"
        done
        sw=$(field "$S" 23 18 5 | tr -d ' ')
        [[ "$sw" =~ ^[0-9]+$ ]] && [ "$sw" -gt 0 ] || fail "at $s s switches per second read '$sw'"
        PREV_SCREEN=$S
    fi
done

# Growth: the first quarter against the rest, and processor use by quarter.
N=$(wc -l <"$WORK/samples")
Q=$((N / 4))
if [ "$Q" -ge 5 ]; then
    read -r base_rss base_thr base_n base_fds cpu_first <<<"$(awk -v q="$Q" 'NR <= q {
        if ($3 > r) r = $3; if ($4 > t) t = $4; if ($5 > p) p = $5; if ($6 > f) f = $6; c += $2 }
        END { print r, t, p, f, c / q }' "$WORK/samples")"
    read -r max_rss max_thr max_n max_fds cpu_last <<<"$(awk -v q="$Q" -v n="$N" 'NR > q {
        if ($3 > r) r = $3; if ($4 > t) t = $4; if ($5 > p) p = $5; if ($6 > f) f = $6 }
        NR > n - q { c += $2 } END { print r, t, p, f, c / q }' "$WORK/samples")"
    [ "$max_rss" -le "$base_rss" ] || fail "resident memory grew from $base_rss KiB to $max_rss KiB"
    [ "$max_thr" -le "$base_thr" ] || fail "threads grew from $base_thr to $max_thr"
    [ "$max_n" -le "$base_n" ] || fail "processes grew from $base_n to $max_n"
    [ "$max_fds" -le "$base_fds" ] || fail "open descriptors grew from $base_fds to $max_fds"
    if awk -v a="$cpu_first" -v b="$cpu_last" 'BEGIN { exit !(b > 2 * a && b > a + 500) }'; then
        fail "processor use grew from $(awk -v a="$cpu_first" 'BEGIN{printf "%.3f", a/1000}') % to $(awk -v b="$cpu_last" 'BEGIN{printf "%.3f", b/1000}') %"
    fi
    awk -v q="$Q" -v n="$N" 'BEGIN { printf "%-16s %12s %12s\n", "soak", "first 1/4", "last 1/4" }
        NR <= q { c1 += $2; if ($3 > r1) r1 = $3 } NR > n - q { c2 += $2; if ($3 > r2) r2 = $3 }
        END { printf "%-16s %10.3f %% %10.3f %%\n%-16s %8d KiB %8d KiB\n", "processor use", c1 / q / 1000, c2 / q / 1000, "resident (max)", r1, r2 }' "$WORK/samples"
    echo "threads $max_thr, processes $max_n, open descriptors $max_fds at most"
else
    fail "too few samples ($N) to compare"
fi

echo "---- screen at the end"
screen
echo "----"
if [ -s "$WORK/stderr" ]; then
    echo "---- standard error"
    cat "$WORK/stderr"
fi
T send-keys -t demo Escape
sleep 1
if [ "$FAILS" -ne 0 ]; then
    echo "soak: FAILED ($FAILS) after $N s"
    exit 1
fi
echo "soak: passed, $N s"
