#!/usr/bin/env bash
# The recorder on the Linux port: a recorded run must give a file that
# check_trace.py accepts, written however the program ends.
#
#   port_rec.sh PYTHON CHECKER DEMO escape|sigterm|interrupt
#       The demonstration in a private tmux server, recorded (ORVALK_RECORD)
#       for 3 s after its screen is up, then ended by Escape, by SIGTERM or
#       by the interrupt key.
#       The file must parse, name a lane for every task of the demonstration,
#       show no two tasks running at once, span the 3 s, and hold as many
#       switch records as the kernel counted switches.
#   port_rec.sh PYTHON CHECKER SCENARIO fatal
#       The port's scenario that aborts in a task: the file is written by the
#       fatal-fault path and passes the same checks.
# Exit 0 on success, 1 on failure, 77 if tmux is missing.
set -u
PY=${1:?python}
CHECK=${2:?checker}
EXE=${3:?executable}
MODE=${4:?mode}

. "$(dirname "$0")/../support/tmux_pane.sh"
tmux_pane_setup "rec-$MODE"
OUT="$WORK/run.json"

if [ "$MODE" = fatal ]; then
    ORVALK_RECORD="$OUT" timeout 30 "$EXE" abort >"$WORK/out" 2>&1 </dev/null
    grep -q "Orvalk FATAL: SIGABRT" "$WORK/out" || { echo "FAIL: the scenario did not fail as it should"; cat "$WORK/out"; exit 1; }
    [ -s "$OUT" ] || { echo "FAIL: no file after the fatal fault"; exit 1; }
    "$PY" "$CHECK" "$OUT" || exit 1
    echo "PASS: written after a fatal fault"
    exit 0
fi

command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }
cat >"$WORK/run.sh" <<EOF
trap : INT
ORVALK_RECORD="$OUT" "$EXE" 2>"$WORK/stderr"
echo \$? >"$WORK/rc"
exec sleep 600
EOF
tmux_pane_start demo "sh $WORK/run.sh"
tmux_pane_child
tmux_pane_group

# Past the calibration: the screen shows the number of tasks (row 22).
up=0
for _ in $(seq 200); do
    T capture-pane -p -t demo | sed -n 23p | grep -q '[0-9]' && { up=1; break; }
    sleep 0.1
done
[ "$up" = 1 ] || { echo "FAIL: the screen never came up"; T capture-pane -p -t demo; exit 1; }
sleep 3.2

case "$MODE" in
escape) T send-keys -t demo Escape ;;
sigterm) kill -TERM "$PROG" ;;
interrupt) T send-keys -t demo C-c ;;
*) echo "unknown mode $MODE"; exit 1 ;;
esac
for _ in $(seq 100); do
    [ -s "$WORK/rc" ] && break
    sleep 0.1
done
[ -s "$WORK/rc" ] || { echo "FAIL: the program did not end"; exit 1; }
[ -s "$OUT" ] || { echo "FAIL: no file written at the end by $MODE"; cat "$WORK/stderr"; exit 1; }
"$PY" "$CHECK" "$OUT" --min-span-ms 3000 \
    --lanes "StartTask,Clock Task,MsgQ Rx Task,MsgQ Tx Task #2,MsgQ Tx Task #3,MsgQ Tx Task #4,TimeDlyTask,Orvalk Idle,Orvalk Stat" \
    || exit 1
echo "PASS: recorded and written at the end by $MODE"
