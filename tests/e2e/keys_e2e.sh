#!/usr/bin/env bash
# The terminal's keys and a shell's job control against a program whose tasks
# poll, accept and sleep (keys_app), in a real terminal.
#
#   keys_e2e.sh EXECUTABLE
#
# An interactive shell in an 80x26 pane of a private tmux server (its own
# socket) starts the program as a foreground job with its output in a file.
# Then: the stop key three times (the port prints its line and goes on),
# twenty window resizes, a stop of the job from outside (kill -STOP to its
# group: the shell reports it stopped) and the shell's fg, more resizes, and
# the interrupt key. Checked: the program went on after the stop key and
# after fg, no host call of a task ended with EINTR, it ended with status 0,
# its last line is the end's line, and no process of it is left.
# Exit 0 on success, 1 on failure, 77 if tmux is missing.
set -u

EXE=${1:?executable}
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }

. "$(dirname "$0")/../support/tmux_pane.sh"
tmux_pane_setup keys

beats() {
    local n
    n=$(grep -c '^beat ' "$WORK/out" 2>/dev/null)
    echo "${n:-0}"
}
# Waits up to 5 s for the program to print more beats than $1.
more_beats() {
    local before=$1
    for _ in $(seq 50); do
        [ "$(beats)" -gt "$before" ] && return 0
        sleep 0.1
    done
    return 1
}

tmux_pane_start keys "env -i PATH=$PATH TERM=xterm bash --norc --noprofile -i"
sleep 0.3
# The job is a plain shell that starts the program and writes its status: a
# list typed at the prompt would go on to its next command when the program
# is stopped. The shell catches the keys itself (a caught signal is reset to
# its default in the program), so that it lives on to write the status.
cat >"$WORK/job.sh" <<EOF
trap : INT TSTP
"$EXE" >"$WORK/out" 2>"$WORK/stderr"
echo \$? >"$WORK/rc"
EOF
T send-keys -t keys "sh $WORK/job.sh" Enter

PROG=""
for _ in $(seq 50); do
    JOB=$(ps -o pid= --ppid "$PANE_PID" 2>/dev/null | head -n1 | tr -d ' ')
    [ -n "$JOB" ] && PROG=$(ps -o pid= --ppid "$JOB" 2>/dev/null | head -n1 | tr -d ' ')
    [ -n "$PROG" ] && break
    sleep 0.1
done
[ -n "$PROG" ] || { echo "FAIL: the program did not start"; exit 1; }
more_beats 2 || { echo "FAIL: the program prints nothing"; cat "$WORK/out" "$WORK/stderr"; exit 1; }
tmux_pane_group
echo "info: program $PROG, $(wc -l <"$WORK/pids") processes in its group"

resize() {
    local i
    for i in $(seq "$1"); do
        T resize-window -t keys -x $((60 + i)) -y $((20 + i % 10))
        sleep 0.02
    done
}

for _ in 1 2 3; do
    T send-keys -t keys C-z
    sleep 0.2
done
n=$(beats)
more_beats "$n" && ok "goes on after the stop key" || fail "stopped by the stop key"
[ "$(grep -c -- '---Exiting' "$WORK/out")" -eq 3 ] && ok "the stop key's line, once a key" ||
    fail "$(grep -c -- '---Exiting' "$WORK/out") lines after three stop keys"
resize 20

kill -STOP -- "-$PGID"
sleep 0.5
st=$(ps -o stat= -p "$PROG" | tr -d ' ')
[ "${st:0:1}" = T ] && ok "stopped from outside" || fail "not stopped by kill -STOP (state $st)"
T send-keys -t keys "fg" Enter
sleep 0.3
n=$(beats)
more_beats "$n" && ok "goes on after fg" || fail "does not go on after fg"
resize 20
sleep 0.3

T send-keys -t keys C-c
for _ in $(seq 50); do [ -s "$WORK/rc" ] && break; sleep 0.1; done
[ "$(cat "$WORK/rc" 2>/dev/null)" = 0 ] && ok "the interrupt key ends with status 0" ||
    fail "exit status after the interrupt key: $(cat "$WORK/rc" 2>/dev/null)"

ENDED=0
for _ in $(seq 50); do
    alive=0
    for p in $(cat "$WORK/pids"); do
        st=$(ps -o stat= -p "$p" 2>/dev/null)
        [ -n "$st" ] && [ "${st:0:1}" != Z ] && alive=$((alive + 1))
    done
    [ "$alive" -eq 0 ] && { ENDED=1; : >"$WORK/pids"; break; }
    sleep 0.1
done
[ "$ENDED" = 1 ] && ok "no process left" || fail "$alive processes still alive 5 s after the interrupt key"

eintr=$(grep -c '^EINTR' "$WORK/out")
[ "$eintr" -eq 0 ] && ok "no host call ended with EINTR" || fail "$eintr host calls ended with EINTR"
last=$(tail -n 1 "$WORK/out")
[[ "$last" =~ ^---Exiting\ OSPrioCur=[0-9]+-------------$ ]] && ok "the end's line is the last" ||
    fail "printed after the end's line: $last"
echo "info: $(beats) beats, last beat: $(grep '^beat ' "$WORK/out" | tail -n 1)"
if [ -s "$WORK/stderr" ]; then
    echo "---- standard error"
    cat "$WORK/stderr"
fi
if [ "$FAILS" -ne 0 ]; then
    echo "---- output (last 20 lines)"
    tail -n 20 "$WORK/out"
    echo "e2e keys: FAILED ($FAILS)"
    exit 1
fi
echo "e2e keys: passed"
