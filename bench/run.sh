#!/usr/bin/env bash
# Builds the benchmarks and runs them: one table per target (x86_64 and, when
# the -m32 toolchain is present, i386). Every figure is printed beside a
# reference measured in the same run on the same processor, with the ratio
# and, where the project has one, its target and whether this run held it.
# Benchmarks never pass or fail: the exit status says only whether the tables
# could be produced.
#
#   bench/run.sh [--long] [--only LIST] [--targets LIST]
#     --long          tick accuracy over 60 s instead of 20 s
#     --only LIST     a comma-separated subset of switch,service,mem,tick,irq,idle,uart,rec,explore
#     --targets LIST  a comma-separated subset of x86_64,i386
#
# Build directories: build/bench/<target> (ORVALK_BENCH_BUILD names another
# parent directory). Each program's standard error goes to a log beside its
# build directory. About 7 minutes with both targets.
set -u
cd "$(dirname "$0")/.."
ROOT=$(pwd)

TICK_SECONDS=20
ONLY="switch,service,mem,tick,irq,idle,uart,rec,explore"
TARGETS=""
while [ $# -gt 0 ]; do
    case "$1" in
    --long) TICK_SECONDS=60 ;;
    --only) ONLY=${2:?--only needs a list}; shift ;;
    --targets) TARGETS=${2:?--targets needs a list}; shift ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (see --help)"; exit 2 ;;
    esac
    shift
done
wants() { [[ ",$ONLY," == *",$1,"* ]]; }

. scripts/setup.sh
orvalk_setup --need-i386 || exit 1

if [ -z "$TARGETS" ]; then
    TARGETS=x86_64
    if [ "$ORVALK_HAVE_I386" = 1 ]; then
        TARGETS=x86_64,i386
    else
        echo "run.sh: no -m32 toolchain: benchmarking x86_64 only"
    fi
fi
BUILD_PARENT=${ORVALK_BENCH_BUILD:-$ROOT/build/bench}
JOBS=$(nproc 2>/dev/null || echo 2)
CPU_MODEL=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)

# Share of processor 0 (where the port pins its threads) that other programs
# used during one second: a busy processor 0 slows every figure below.
cpu0_busy() {
    local a b
    a=($(grep '^cpu0 ' /proc/stat))
    sleep 1
    b=($(grep '^cpu0 ' /proc/stat))
    local tot=0 idle i
    for i in 1 2 3 4 5 6 7 8; do tot=$((tot + b[i] - a[i])); done
    idle=$((b[4] - a[4] + b[5] - a[5]))
    [ "$tot" -gt 0 ] && echo $(((100 * (tot - idle)) / tot)) || echo "?"
}

# run_bench LOGDIR NAME COMMAND...: appends the program's records to $ROWS.
run_bench() {
    local logdir=$1 name=$2
    shift 2
    local out="$logdir/$name.out" err="$logdir/$name.log"
    echo "  $name ..." >&2
    # The port's exit handler ends the process with SIGKILL (status 137), so
    # the status tells nothing; the records do. The subshell keeps the shell's
    # "Killed" report off the terminal.
    (
        timeout --kill-after=5 240 "$@" --rows >"$out" 2>"$err"
        exit $?
    ) 2>/dev/null
    local rc=$?
    if grep -q '^ROW' "$out"; then
        grep -E '^(ROW|NOTE)' "$out" >>"$ROWS"
    else
        printf 'NOTE\t%s printed no figures (exit status %s); see %s\n' "$name" "$rc" "$err" >>"$ROWS"
    fi
}

# rec_bench LOGDIR NAME COMMAND...: the program once more with the recorder
# on (a buffer large enough for the whole run), each of its figures against
# the same figure with the recorder off (NAME.out, from run_bench) as the
# reference; and whether the recorded file passes the trace checker.
rec_bench() {
    local logdir=$1 name=$2
    shift 2
    [ -s "$logdir/$name.out" ] || run_bench "$logdir" "$name" "$@" >/dev/null
    local rows_before=$ROWS
    ROWS="$logdir/$name.rec.rows"
    : >"$ROWS"
    ORVALK_RECORD="$logdir/$name.rec.json" ORVALK_RECORD_CAPACITY=1048576 run_bench "$logdir" "$name.rec" "$@"
    ROWS=$rows_before
    awk -F'\t' 'NR == FNR { if ($1 == "ROW") off[$3] = $4; next }
        $1 == "ROW" && ($3 in off) {
            split(off[$3], a, " "); split($4, b, " "); unit = a[2]; sub(/\/.*/, "", unit)
            r = b[1] / a[1]
            printf "ROW\trecorder on (%s)\t%s\t%s\tthe same, recorder off\t%s %s\t%.2fx\t<= 1.1x off\t%s\n",
                   $2, $3, $4, a[1], unit, r, (r <= 1.1 ? "held" : "NOT held")
        }' "$logdir/$name.out" "$logdir/$name.rec.out" >>"$ROWS"
    local check
    check=$(python3 "$ROOT/tests/rec/check_trace.py" "$logdir/$name.rec.json" 2>&1 | tail -n1)
    printf 'NOTE\t%s recorded: %s\n' "$name" "$check" >>"$ROWS"
    rm -f "$logdir/$name.rec.json"
}

STATUS=0
IFS=, read -r -a target_list <<<"$TARGETS"
for t in "${target_list[@]}"; do
    BDIR="$BUILD_PARENT/$t"
    LOGDIR="$BUILD_PARENT/$t-logs"
    mkdir -p "$LOGDIR"
    echo "run.sh: building $t in $BDIR" >&2
    if ! cmake --preset "$t" -B "$BDIR" >"$LOGDIR/configure.log" 2>&1 ||
        ! cmake --build "$BDIR" -j"$JOBS" --target orvalk_bench example3 minimal >"$LOGDIR/build.log" 2>&1; then
        echo "run.sh: the $t build failed; the end of its log:"
        tail -n 30 "$LOGDIR/build.log" "$LOGDIR/configure.log" 2>/dev/null
        STATUS=1
        continue
    fi
    B="$BDIR/bench"
    ROWS="$LOGDIR/rows.tsv"
    : >"$ROWS"
    echo "run.sh: running the $t benchmarks" >&2
    # The build has just used every processor: give processor 0 up to 10 s
    # to calm down before the first figure.
    busy=$(cpu0_busy)
    for _ in 1 2 3 4 5 6 7 8 9; do
        [[ "$busy" =~ ^[0-9]+$ ]] && [ "$busy" -le 20 ] && break
        busy=$(cpu0_busy)
    done
    printf 'NOTE\tprocessor 0 was %s%% busy with other programs in the second before the run\n' "$busy" >>"$ROWS"
    wants switch && run_bench "$LOGDIR" bench_switch "$B/bench_switch"
    if wants service; then
        run_bench "$LOGDIR" bench_service "$B/bench_service"
        run_bench "$LOGDIR" bench_service_sim "$B/bench_service_sim"
    fi
    if wants mem; then
        run_bench "$LOGDIR" bench_mem_sim "$B/bench_mem_sim"
        run_bench "$LOGDIR" bench_mem_sim_checked "$B/bench_mem_sim_checked"
    fi
    if wants rec; then
        rec_bench "$LOGDIR" bench_switch "$B/bench_switch"
        rec_bench "$LOGDIR" bench_service "$B/bench_service"
    fi
    wants tick && run_bench "$LOGDIR" bench_tick "$B/bench_tick" --seconds "$TICK_SECONDS"
    if wants irq; then
        run_bench "$LOGDIR" bench_irq "$B/bench_irq"
        run_bench "$LOGDIR" bench_irq_idle_wait "$B/bench_irq" --idle-wait
    fi
    if wants idle; then
        run_bench "$LOGDIR" bench_idle "$B/bench_idle" --demo "$BDIR/examples/example3/example3" --seconds 30
        # The README's application: its idle hook waits for interrupts. It
        # calibrates for one second, so 3 s bring it to rest.
        run_bench "$LOGDIR" bench_idle_app "$B/bench_idle" --app "$BDIR/examples/minimal/minimal" --seconds 30 --settle 3
    fi
    if wants uart; then
        run_bench "$LOGDIR" bench_uart "$B/bench_uart"
        # At rest behind a silent UART: its host thread waits in poll, the
        # reader in the driver, the idle hook for interrupts.
        run_bench "$LOGDIR" bench_idle_uart "$B/bench_idle" --app "$B/bench_uart_silent" --seconds 30 --settle 3
    fi
    # The explorer and the simulation port: one host thread each (and every
    # processor for the speed-up row), no Linux port.
    wants explore && run_bench "$LOGDIR" bench_explore "$B/bench_explore"
    printf 'NOTE\tprocessor 0 was %s%% busy with other programs in the second after the run\n' "$(cpu0_busy)" >>"$ROWS"
    echo
    "$B/bench_table" "Orvalk benchmarks, $t: $CPU_MODEL, $(nproc) processors, Linux $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')" <"$ROWS"
    echo
done
exit $STATUS
