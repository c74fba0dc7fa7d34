# Sourced by the tests that run a program in a real terminal: a pane of a
# private tmux server (its own socket, so a user's server is never touched),
# a work folder, and a clean-up that leaves nothing of the program behind.
#
#   tmux_pane_setup NAME     WORK, SOCK, T (tmux on the private server),
#                            ok/fail (counted in FAILS), the clean-up trap
#   tmux_pane_start SESSION COMMAND
#                            a detached 80x26 pane running COMMAND; sets
#                            PANE_PID
#   tmux_pane_child          waits up to 5 s for the pane shell's child other
#                            than its closing sleep; sets PROG or fails
#   tmux_pane_group          PGID of PROG, and its members (less the pane
#                            shell) written to $WORK/pids
#
# The clean-up kills only processes that still belong to the program's group
# (PGID): a recorded id whose process has gone may have been reused.

tmux_pane_setup() {
    WORK=$(mktemp -d)
    SOCK="orvalk-$1-$$"
    FAILS=0
    PGID=""
    PANE_PID=""
    trap tmux_pane_cleanup EXIT
}

T() { tmux -L "$SOCK" -f /dev/null "$@"; }
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }

tmux_pane_cleanup() {
    local p
    if [ -n "$PGID" ]; then
        for p in $(cat "$WORK/pids" 2>/dev/null) $(ps -e -o pid=,pgid= | awk -v g="$PGID" '$2 == g { print $1 }'); do
            [ "$p" = "$PANE_PID" ] && continue
            [ "$(ps -o pgid= -p "$p" 2>/dev/null | tr -d ' ')" = "$PGID" ] && kill -KILL "$p" 2>/dev/null
        done
    fi
    T kill-server 2>/dev/null
    # The server leaves its socket file behind.
    rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$SOCK"
    rm -rf "$WORK"
}

tmux_pane_start() {
    T new-session -d -s "$1" -x 80 -y 26 "$2" || { echo "FAIL: tmux did not start"; exit 1; }
    PANE_PID=$(T display-message -p -t "$1" '#{pane_pid}')
}

tmux_pane_child() {
    PROG=""
    for _ in $(seq 50); do
        PROG=$(ps -o pid= --ppid "$PANE_PID" 2>/dev/null | head -n1 | tr -d ' ')
        [ -n "$PROG" ] && [ "$(ps -o comm= -p "$PROG")" != sleep ] && return 0
        PROG=""
        sleep 0.1
    done
    echo "FAIL: the program did not start"
    exit 1
}

tmux_pane_group() {
    PGID=$(ps -o pgid= -p "$PROG" | tr -d ' ')
    ps -e -o pid=,pgid= | awk -v g="$PGID" -v sh="$PANE_PID" '$2 == g && $1 != sh { print $1 }' >"$WORK/pids"
}
