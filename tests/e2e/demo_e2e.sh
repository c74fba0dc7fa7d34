#!/usr/bin/env bash
# End-to-end test of the demonstration in a real terminal.
#
#   demo_e2e.sh EXECUTABLE escape|interrupt|hangup|sighup|sigterm|eof
#
# Starts the program in an 80x26 pane of a private tmux server (its own
# socket, so a user's server is never touched), waits past the calibration,
# reads the screen twice and checks its layout and its live fields, then ends
# the program:
#   escape     another key, then Escape; the terminal's settings must be back
#   interrupt  the interrupt key (SIGINT); the settings must be back
#   hangup     the terminal is closed under it (SIGHUP to every process)
#   sighup     SIGHUP is sent to the program's main process alone; the
#              settings must be back
#   sigterm    the same with SIGTERM (a plain kill)
#   eof        standard input is /dev/null (every poll reads end of input):
#              the program goes on; then SIGINT is sent to it
# and checks that no process or thread of it is left. Exit 0 on success,
# 1 on failure, 77 if tmux is missing.
set -u

EXE=${1:?executable}
MODE=${2:-escape}
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }

. "$(dirname "$0")/../support/tmux_pane.sh"
tmux_pane_setup "e2e-$MODE"

# The pane runs a plain shell script: settings before, the program, settings
# after, then it stays open so that the screen can still be read. The shell
# catches the interrupt key itself (a caught signal is reset to its default in
# the program), so that it lives on to read the settings after an interrupt.
INPUT=""
[ "$MODE" = eof ] && INPUT="</dev/null"
cat >"$WORK/run.sh" <<EOF
trap : INT
stty -g >"$WORK/before"
"$EXE" 2>"$WORK/stderr" $INPUT
echo \$? >"$WORK/rc"
stty -g >"$WORK/after"
exec sleep 600
EOF

tmux_pane_start demo "sh $WORK/run.sh"
# The program's main process is the pane shell's child.
tmux_pane_child

screen() { T capture-pane -p -N -t demo; }
row() { sed -n "$(($2 + 1))p" <<<"$1"; }
field() { local r; r=$(row "$1" "$2"); printf '%s' "${r:$3:$4}"; }
rtrim() { sed 's/ *$//' <<<"$1"; }
trimmed() { local v; v=$(field "$@"); v=${v#"${v%%[! ]*}"}; printf '%s' "${v%"${v##*[! ]}"}"; }

# Wait past the calibration (about 4 s) and the statistics set-up until the
# task count shows.
S1=""
for _ in $(seq 200); do
    S1=$(screen)
    [ "$(trimmed "$S1" 22 18 5)" = 9 ] && [ -n "$(trimmed "$S1" 11 19 5)" ] && break
    sleep 0.1
done

# Every thread group of the program shares its process group; remember them
# all by id so that the end can check each one is gone.
tmux_pane_group
echo "info: program $PROG, $(wc -l <"$WORK/pids") processes in its group"

# Processor time of every thread group of the program, in clock ticks.
cpu_ticks() {
    local p st sum=0
    for p in $(cat "$WORK/pids"); do
        st=$(cat "/proc/$p/stat" 2>/dev/null) || continue
        st=${st##*) }                       # past the command name
        read -r -a f <<<"$st"
        sum=$((sum + f[11] + f[12]))        # utime and stime
    done
    echo "$sum"
}

sleep 1.5
S1=$(screen)
NOW1=$(date +%s)
TICKS1=$(cpu_ticks)
T1=$(date +%s%N)
sleep 3
S2=$(screen)
C2=$(T capture-pane -p -e -N -t demo)
TICKS2=$(cpu_ticks)
T2=$(date +%s%N)

echo "---- screen"
printf '%s\n' "$S2"
echo "----"

# ---- fixed layout
expect_row() { # row, expected text (trailing blanks ignored)
    local got
    got=$(rtrim "$(row "$S2" "$1")")
    if [ "$got" = "$2" ]; then ok "row $1"; else fail "row $1: got '$got', want '$2'"; fi
}
expect_row 0 "$(printf '%26s' '')Orvalk, The Real-Time Kernel"
expect_row 3 "$(printf '%36s' '')EXAMPLE #3"
expect_row 9 "Task Name         Counter  Exec.Time(uS)   Tot.Exec.Time(uS)  %Tot."
expect_row 10 "----------------- -------  -------------   -----------------  -----"
expect_row 24 "$(printf '%28s' '')<-PRESS 'ESC' TO QUIT->"
for r in 2 4 5 6 7 8 18 19 20 21; do
    [ -z "$(rtrim "$(row "$S2" "$r")")" ] || fail "row $r is not blank: '$(row "$S2" "$r")'"
done
CREDIT=$(rtrim "$(row "$S2" 1)")
if [[ "$CREDIT" == *Orvalk* && "$CREDIT" == *Linux* && ${#CREDIT} -le 80 ]]; then
    ok "credit line"
else
    fail "credit line '$CREDIT'"
fi
[ "$(field "$S2" 22 0 18)" = "#Tasks          : " ] || fail "row 22 label"
[ "$(field "$S2" 22 25 10)" = "CPU Usage:" ] || fail "row 22 CPU Usage label"
[ "$(field "$S2" 22 40 1)" = "%" ] || fail "row 22 percent sign"
[ "$(field "$S2" 23 0 17)" = "#Task switch/sec:" ] || fail "row 23 label"

# Whole rows against a template of 80 columns, '?' standing for a live field:
# everything outside the fields must still be the blanks of the layout.
rep() { local s; printf -v s '%*s' "$2" ''; printf '%s' "${s// /$1}"; }
expect_template() { # row, template
    local got
    got=$(row "$S2" "$1")
    got=$(printf '%-80s' "$got")
    local i bad=""
    for ((i = 0; i < 80; i++)); do
        [ "${2:i:1}" = "?" ] || [ "${got:i:1}" = "${2:i:1}" ] || { bad=$i; break; }
    done
    if [ ${#got} -eq 80 ] && [ -z "$bad" ]; then ok "row $1 outside its fields"; else fail "row $1 differs at column ${bad:-80}: '$got'"; fi
}
expect_template 22 "#Tasks          : $(rep '?' 5)  CPU Usage: ??? %$(rep ' ' 17)$(rep '?' 20)  "
expect_template 23 "#Task switch/sec: $(rep '?' 5)$(rep ' ' 29)$(rep '?' 25)   "
TASK_ROW="$(rep '?' 18) ?????$(rep ' ' 6)?????$(rep ' ' 10)$(rep '?' 10)$(rep ' ' 7)?????"
for r in 11 12 14 15 16 17; do expect_template "$r" "$TASK_ROW$(rep ' ' 13)"; done
expect_template 13 "$TASK_ROW   ??????    "

# Colours, from a capture with the terminal's attributes: one letter per
# cell, T for white on red (the title), S for black on white (the screen), F
# for yellow on blue (the live fields), - for anything else.
FG=9
BG=9
SGR=$'^\e\\[([0-9;]*)m'
row_colours() { # one captured row with its escapes; FG and BG carry over
    local line=$1 out="" i=0 p params
    while [ "$i" -lt "${#line}" ]; do
        if [[ "${line:i}" =~ $SGR ]]; then
            params=${BASH_REMATCH[1]}
            i=$((i + ${#BASH_REMATCH[0]}))
            [ -n "$params" ] || params=0
            IFS=';' read -r -a parts <<<"$params"
            for p in "${parts[@]}"; do
                case "$p" in
                0) FG=9; BG=9 ;;
                3[0-79]) FG=${p:1} ;;
                4[0-79]) BG=${p:1} ;;
                esac
            done
            continue
        fi
        case "$FG$BG" in
        71) out+=T ;;
        07) out+=S ;;
        34) out+=F ;;
        *) out+=- ;;
        esac
        i=$((i + 1))
    done
    printf -v out '%-80s' "$out"
    COLOURS=${out// /-}
}
declare -a CMAP
r=0
while IFS= read -r line; do
    row_colours "$line"
    CMAP[r]=$COLOURS
    r=$((r + 1))
done <<<"$C2"
expect_colours() { # row, expected letters
    if [ "${CMAP[$1]:-}" = "$2" ]; then ok "row $1 colours"; else fail "row $1 colours '${CMAP[$1]:-}', want '$2'"; fi
}
expect_colours 0 "$(rep T 80)"
for r in 1 2 3 4 5 6 7 8 9 10 11 12 14 15 16 17 18 19 20 21 24; do expect_colours "$r" "$(rep S 80)"; done
expect_colours 13 "$(rep S 70)$(rep F 6)$(rep S 4)"
expect_colours 22 "$(rep S 18)$(rep F 5)$(rep S 13)$(rep F 3)$(rep S 19)$(rep F 20)SS"
expect_colours 23 "$(rep S 18)$(rep F 5)$(rep S 29)$(rep F 25)SSS"

# ---- kernel figures
[ "$(trimmed "$S2" 22 18 5)" = 9 ] && ok "nine tasks" || fail "task count '$(field "$S2" 22 18 5)'"
CPU=$(trimmed "$S2" 22 36 3)
[[ "$CPU" =~ ^[0-9]+$ ]] && [ "$CPU" -le 100 ] && ok "CPU usage $CPU%" || fail "CPU usage '$CPU'"
SW=$(trimmed "$S2" 23 18 5)
[[ "$SW" =~ ^[0-9]+$ ]] && [ "$SW" -gt 10 ] && ok "$SW switches/s" || fail "switches/s '$SW'"
VERS=$(field "$S2" 23 52 25)
[ "$VERS" = "Orvalk V2.84  LINUX V3.20" ] && ok "versions" || fail "version line '$VERS'"

# ---- the seven task rows
NAMES=("StartTask" "Clock Task" "MsgQ Rx Task" "MsgQ Tx Task #2" "MsgQ Tx Task #3" "MsgQ Tx Task #4" "TimeDlyTask")
PCT_SUM=0
for id in 0 1 2 3 4 5 6; do
    r=$((id + 11))
    name=$(trimmed "$S2" "$r" 0 18)
    [ "$name" = "${NAMES[$id]}" ] || fail "row $r name '$name', want '${NAMES[$id]}'"
    c1=$(field "$S1" "$r" 19 5)
    c2=$(field "$S2" "$r" 19 5)
    if [[ "$c1" =~ ^[0-9]{5}$ && "$c2" =~ ^[0-9]{5}$ ]] && [ "$((10#$c2))" -ne "$((10#$c1))" ]; then
        ok "${NAMES[$id]}: counter $c1 -> $c2"
    else
        fail "${NAMES[$id]}: counter '$c1' -> '$c2' does not advance"
    fi
    et=$(field "$S2" "$r" 30 5)
    tot=$(field "$S2" "$r" 45 10)
    [[ "$et" =~ ^\ *[0-9]+$ && "$tot" =~ ^\ *[0-9]+$ ]] || fail "row $r times '$et' '$tot' (right-aligned numbers)"
    pct=$(field "$S2" "$r" 62 5)
    if [[ "$pct" =~ ^\ *([0-9]+)\ %$ ]]; then
        PCT_SUM=$((PCT_SUM + BASH_REMATCH[1]))
    else
        fail "row $r share '$pct'"
    fi
done
# Seven truncated shares of one sum.
[ "$PCT_SUM" -ge 94 ] && [ "$PCT_SUM" -le 100 ] && ok "shares sum to $PCT_SUM" || fail "shares sum to $PCT_SUM"

MSG=$(field "$S2" 13 70 6)
[[ "$MSG" =~ ^Task\ [234]$ ]] && ok "message '$MSG'" || fail "message at 70,13: '$MSG'"

DT=$(field "$S1" 22 58 20)
if [[ "$DT" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ \ [0-9]{2}:[0-9]{2}:[0-9]{2}$ ]]; then
    DIFF=$(($(date -d "$DT" +%s) - NOW1))
    [ "${DIFF#-}" -le 3 ] && ok "date and time '$DT'" || fail "date and time '$DT' is ${DIFF}s off"
else
    fail "date and time at 58,22: '$DT'"
fi
[ "$(field "$S1" 22 58 20)" != "$(field "$S2" 22 58 20)" ] || fail "the clock does not advance"

# The idle task sleeps at each pass: an idle demonstration uses a few percent
# of one processor, a spinning one all of it.
HZ=$(getconf CLK_TCK)
CPU_PCT=$(( (TICKS2 - TICKS1) * 100 * 1000000000 / HZ / ((T2 - T1) > 0 ? (T2 - T1) : 1) ))
[ "$CPU_PCT" -lt 50 ] && ok "processor use ${CPU_PCT}% of one processor" || fail "processor use ${CPU_PCT}% of one processor: the idle task does not sleep"

# ---- the end
case "$MODE" in
escape)
    # The keyboard is polled once a second and a key is consumed per poll:
    # give the first key its own poll before Escape comes.
    T send-keys -t demo x
    sleep 1.5
    T send-keys -t demo Escape
    ;;
interrupt)
    T send-keys -t demo C-c
    ;;
hangup)
    T kill-session -t demo
    ;;
sighup)
    kill -HUP "$PROG"
    ;;
sigterm)
    kill -TERM "$PROG"
    ;;
eof)
    kill -INT "$PROG"
    ;;
esac

ENDED=0
for _ in $(seq 50); do
    alive=0
    for p in $(cat "$WORK/pids"); do
        st=$(ps -o stat= -p "$p" 2>/dev/null)
        [ -n "$st" ] && [ "${st:0:1}" != Z ] && alive=$((alive + 1))
    done
    if [ "$alive" -eq 0 ]; then
        ENDED=1
        : >"$WORK/pids"
        break
    fi
    sleep 0.1
done
[ "$ENDED" = 1 ] && ok "ended ($MODE), no process left" || fail "$alive processes still alive 5 s after $MODE"

if [ "$MODE" != hangup ]; then
    for _ in $(seq 30); do [ -s "$WORK/after" ] && break; sleep 0.1; done
    echo "info: exit status $(cat "$WORK/rc" 2>/dev/null)"
    if [ -s "$WORK/after" ] && [ "$(cat "$WORK/after")" = "$(cat "$WORK/before")" ]; then
        ok "terminal settings restored"
    else
        fail "terminal settings: before '$(cat "$WORK/before")' after '$(cat "$WORK/after" 2>/dev/null)'"
    fi
fi
if [ -s "$WORK/stderr" ]; then
    echo "---- standard error"
    cat "$WORK/stderr"
    grep -q "Invalid screen position" "$WORK/stderr" && fail "a write outside the screen"
fi

if [ "$FAILS" -ne 0 ]; then
    echo "e2e $MODE: FAILED ($FAILS)"
    exit 1
fi
echo "e2e $MODE: passed"
