#!/usr/bin/env bash
# gdb_crash_test.sh PROGRAM PORT GDB_DIR WORK_DIR
#
# gdb_target (PORT: port or sim) started as "gdb_target crash": task "Boss"
# writes through a null pointer in BossCrash. The program must end as that
# SIGSEGV would; on the Linux port its fatal line names the address, the
# function and the task, and a short backtrace follows. The core file it
# leaves must hold the crashed task's thread: gdb's bt shows the faulting
# line, and the kernel-aware commands list every task from it. Exit 77
# (skipped) without a gdb that has Python, or where this shell cannot make
# the system write a core file into the work folder (a core_pattern that
# pipes to a program or names another folder, a hard limit of 0).
set -u
prog=$1 port=$2 gdbdir=$3 work=$4

if ! command -v gdb >/dev/null 2>&1 ||
    ! gdb -nx -q -batch -ex 'python print("py-ok")' 2>/dev/null | grep -q py-ok; then
    echo "gdb_crash_test: SKIPPED: no gdb with Python (scripts/setup.sh installs it)"
    exit 77
fi
pattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null || echo '|')
case "$pattern" in
    '|'* | */*)
        echo "gdb_crash_test: SKIPPED: core_pattern '$pattern' does not write into the working folder"
        exit 77
        ;;
esac
if ! ulimit -c unlimited 2>/dev/null && [ "$(ulimit -c)" = 0 ]; then
    echo "gdb_crash_test: SKIPPED: core files are limited to 0 bytes here"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

out=$work/run.txt
timeout 60 "$prog" crash >"$out" 2>&1
rc=$?
failed=0
fail() {
    echo "gdb_crash_test: FAIL: $*"
    failed=1
}
# expect FILE WHAT REGEX: one line of FILE matches the extended regex.
expect() {
    if ! grep -Eq -- "$3" "$1"; then
        fail "$2"
        echo "    no line of $(basename "$1") matches: $3"
    fi
}

if [ $rc -ne 139 ]; then
    fail "the program ended with $rc, not as a SIGSEGV (139)"
fi
if [ "$port" = port ]; then
    expect "$out" "the fatal line names the task, the address and the function" \
        '^Orvalk FATAL: SIGSEGV in the task thread \(priority [0-9]+\) "Boss" at address 0x0, in BossCrash(\.[a-z0-9.]+)?\+0x[0-9a-f]+ \(pc 0x[0-9a-f]+\)$'
    expect "$out" "the backtrace's first frame is the faulting function" \
        '^Orvalk:   #0 BossCrash(\.[a-z0-9.]+)?\+0x[0-9a-f]+ \(pc 0x[0-9a-f]+\)$'
    expect "$out" "the backtrace goes on to the task's function" '^Orvalk:   #1 Boss\+0x[0-9a-f]+ '
fi

core=$(ls -t "$work" | grep -E '^core' | head -n 1)
if [ -z "$core" ]; then
    fail "no core file was written (core_pattern '$pattern', ulimit -c $(ulimit -c))"
else
    dbg=$work/core.txt
    timeout 60 gdb -nx -q -batch -ex 'set pagination off' -ex "source $gdbdir/orvalk.py" \
        -ex bt -ex 'orvalk tasks' "$prog" "$work/$core" >"$dbg" 2>&1
    expect "$dbg" "the core names the signal" 'terminated with signal SIGSEGV'
    expect "$dbg" "bt shows the faulting line" '^#0 +(0x[0-9a-f]+ in )?BossCrash \(value=7\) at .*gdb_target\.c:[0-9]+$'
    expect "$dbg" "bt goes on to the task's function" '^#1 +0x[0-9a-f]+ in Boss \('
    for c in '3 +"Eager" .* waiting on mutex "Lock"' '4 +"Boss" .* running, raised from 5 by mutex "Lock"' \
        '12 +"High" .* waiting on semaphore "Gate"' '15 +"Sleeper" .* delayed' \
        '20 +"Low" .* waiting on semaphore "Gate"' '25 +"Frozen" .* suspended' \
        '30 +"FlagWaiter" .* waiting on flag group "Flags"' '40 +"\?" .* waiting on semaphore "Gate"' \
        '63 +"Orvalk Idle" '; do
        expect "$dbg" "orvalk tasks lists ${c%% *}" "^ +$c"
    done
    expect "$dbg" "orvalk tasks counts every task" '^10 tasks; OSTime [0-9]+; multitasking$'
    if [ "$port" = port ]; then
        expect "$dbg" "the crashed task's thread is in the core" \
            '^ +4 +"Boss" +[0-9]+ +[0-9]+/[0-9]+ +LWP [0-9]+ \(gdb 1\) '
    fi
    if grep -Eq '^Python Exception|^Error occurred in Python' "$dbg"; then
        fail "a Python error"
    fi
fi

if [ $failed -ne 0 ]; then
    echo "--- the program's output:"; cat "$out"
    [ -f "${dbg:-}" ] && { echo "--- gdb on the core:"; cat "$dbg"; }
    echo "gdb_crash_test: FAIL ($port)"
    exit 1
fi
echo "gdb_crash_test: PASS ($port)"
