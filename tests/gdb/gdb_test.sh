#!/usr/bin/env bash
# gdb_test.sh PROGRAM PORT GDB_DIR WORK_DIR
#
# Runs gdb in batch mode on gdb_target (PORT: port or sim) stopped at its
# checkpoint in task "Boss", then on a core file written there, and checks
# what the kernel-aware commands print: names, states, timeouts, the order in
# which the semaphore's waiters are served, the other objects. The live run
# loads the commands the way a user's gdb does, through the program's
# auto-load entry and the two lines of the README; the core run sources
# orvalk.py by hand, the other documented way. Exit 77 (skipped) without a
# gdb that has Python.
set -u
prog=$1 port=$2 gdbdir=$3 work=$4

if ! command -v gdb >/dev/null 2>&1; then
    echo "gdb_test: SKIPPED: no gdb (scripts/setup.sh installs it)"
    exit 77
fi
if ! gdb -nx -q -batch -ex 'python print("py-ok")' 2>/dev/null | grep -q py-ok; then
    echo "gdb_test: SKIPPED: this gdb has no Python"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"

commands=(-ex 'orvalk tasks' -ex 'orvalk events' -ex 'orvalk ready' -ex 'info threads'
          -ex 'printf "STKCHK %u/%u\n", BossStkUsed, BossStkFree')
# The name each task thread gave itself, as ps and top show it.
comm_probe='python
for p in (3, 5, 12, 15, 20, 25, 30, 40):
    tid = int(gdb.parse_and_eval("hTaskThread[%d]" % p))
    print("COMM %d %s" % (p, open("/proc/%d/comm" % tid).read().strip()))
end'

live=$work/live.txt
probe=()
if [ "$port" = port ]; then
    printf '%s\n' "$comm_probe" >"$work/comm.gdb"  # -ex takes one line
    probe=(-x "$work/comm.gdb")
fi
timeout 90 gdb -nx -q -batch \
    -iex "directory $gdbdir" -iex "add-auto-load-safe-path $gdbdir" \
    -ex 'set pagination off' -ex 'break orvalk_gdb_checkpoint' -ex run \
    -ex 'info auto-load python-scripts' "${commands[@]}" "${probe[@]}" \
    -ex "gcore $work/core" -ex kill "$prog" >"$live" 2>&1
rc=$?
if [ $rc -ne 0 ] && ! grep -q "orvalk_gdb_checkpoint" "$live"; then
    echo "gdb_test: FAIL: gdb ended with $rc before the checkpoint"
    cat "$live"
    exit 1
fi

core=$work/core.txt
if [ -f "$work/core" ]; then
    timeout 60 gdb -nx -q -batch -ex "source $gdbdir/orvalk.py" "${commands[@]}" \
        "$prog" "$work/core" >"$core" 2>&1
else
    echo "(no core file was written)" >"$core"
fi

failed=0
# expect FILE WHAT REGEX: one line of FILE matches the extended regex.
expect() {
    if ! grep -Eq -- "$3" "$1"; then
        echo "gdb_test: FAIL ($(basename "$1" .txt)): $2"
        echo "    no line matches: $3"
        failed=1
    fi
}
reject() {
    if grep -Eq -- "$3" "$1"; then
        echo "gdb_test: FAIL ($(basename "$1" .txt)): $2"
        grep -E -- "$3" "$1" | head -n 3 | sed 's/^/    /'
        failed=1
    fi
}

# What the commands must show, live and from the core file alike.
# what | regex
checks=(
    'the running task, raised by inheritance|^ +4 +"Boss" +[0-9]+ +[0-9]+/[0-9]+ .* running, raised from 5 by mutex "Lock"$'
    'a wait on a mutex|^ +3 +"Eager" .* waiting on mutex "Lock" \(#[0-9]+\), no timeout$'
    'a timed wait on a semaphore|^ +12 +"High" .* waiting on semaphore "Gate" \(#[0-9]+\), timeout in 99[0-9] ticks$'
    'a delay with the ticks left|^ +15 +"Sleeper" .* delayed, 49[0-9][0-9] ticks left$'
    'a wait without timeout|^ +20 +"Low" .* waiting on semaphore "Gate" \(#[0-9]+\), no timeout$'
    'a suspended task|^ +25 +"Frozen" .* suspended$'
    'a wait on a flag group|^ +30 +"FlagWaiter" .* waiting on flag group "Flags" for all set of 0x00000006, no timeout$'
    'a task without a name|^ +40 +"\?" .* waiting on semaphore "Gate"'
    'the idle task|^ +63 +"Orvalk Idle" '
    'the task count|^10 tasks; OSTime [0-9]+; multitasking$'
    'the waiters in the order served|waiting, served in this order: 12 "High" \(timeout in 99[0-9] ticks\), 20 "Low" \(no timeout\), 40 "\?" \(no timeout\)$'
    'the semaphore count|semaphore +"Gate": count 0$'
    'the mailbox message|mailbox +"Letters": message 0x[0-9a-f]+$'
    'the queue|queue +"Queue": 1 of 4 messages, next 0x[0-9a-f]+$'
    'the mutex owner|mutex +"Lock": owned by 4 "Boss" \(own priority 5\), inheritance priority 4$'
    'the mutex waiter|waiting, served in this order: 3 "Eager" \(no timeout\)$'
    'the flag group|"Flags": flags 0x00000001$'
    'the flag waiter|waiting: 30 "FlagWaiter" for all set of 0x00000006, no timeout$'
    'the partition|"Pool": 6 of 8 blocks free, 32 bytes each'
    'the scheduler pick|^The scheduler would pick: 4 "Boss"$'
    'the ready list|^Ready, highest priority first: 4 "Boss", (62 "Orvalk Stat", )?63 "Orvalk Idle"$'
)
for out in "$live" "$core"; do
    for c in "${checks[@]}"; do
        expect "$out" "${c%%|*}" "${c#*|}"
    done
    # Boss's stack: the commands count as OSTaskStkChk does.
    stk=$(sed -n 's|^STKCHK \([0-9]*/[0-9]*\)$|\1|p' "$out")
    expect "$out" "the stack counted as OSTaskStkChk counts" "^ +4 +\"Boss\" +[0-9]+ +${stk:-none} "
    reject "$out" "a Python error" '^Python Exception|^Error occurred in Python|orvalk: no symbol'
    reject "$out" "a list that disagrees with the states" '^Inconsistent'
done

# Live only: the program reached the checkpoint without a stop on one of the
# port's signals (switches and ticks happen on the way), and the commands were
# auto-loaded.
expect "$live" "the breakpoint in the task" 'Breakpoint 1, orvalk_gdb_checkpoint'
reject "$live" "a stop on a signal of the port" 'received signal'
expect "$live" "the auto-load entry" '^Yes +orvalk\.py'

if [ "$port" = port ]; then
    for out in "$live" "$core"; do
        expect "$out" "the Linux thread of each task" '^ +4 +"Boss" +[0-9]+ +[0-9]+/[0-9]+ +LWP [0-9]+ \(gdb [0-9]+\)'
        expect "$out" "gdb's thread named after its task" 'LWP [0-9]+\)? "Boss"'
        expect "$out" "an unnamed task's thread, after its priority" 'LWP [0-9]+\)? "task-40"'
        expect "$out" "the schedule thread" 'LWP [0-9]+\)? "orvalk-sched"'
        expect "$out" "the interrupt thread" 'LWP [0-9]+\)? "orvalk-irq"'
    done
    expect "$live" "the parked library threads" 'LWP [0-9]+\)? "orvalk-park"'
    # Eager ran (and blocked) before Boss named it and has not run since: its
    # thread still carries its priority, as the README says.
    for c in "3 task-3" "5 Boss" "12 High" "15 Sleeper" "20 Low" "25 Frozen" "30 FlagWaiter" "40 task-40"; do
        expect "$live" "the Linux name of task ${c%% *}" "^COMM $c\$"
    done
fi

if [ $failed -ne 0 ]; then
    echo "--- live session:"; cat "$live"
    echo "--- core file session:"; cat "$core"
    echo "gdb_test: FAIL ($port)"
    exit 1
fi
echo "gdb_test: PASS ($port)"
