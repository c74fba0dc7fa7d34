#!/usr/bin/env bash
# valgrind_test.sh PROGRAM...
#
# Runs each test program under valgrind with its default options; any error
# it reports fails the test (and the program's own failures too). Exit 77
# (skipped) without valgrind, or where it cannot run this build's programs
# (an i386 build needs the C library's 32-bit debugging symbols,
# libc6-dbg:i386).
set -u
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind_test: SKIPPED: no valgrind (scripts/setup.sh installs it)"
    exit 77
fi
probe=$(valgrind -q "$1" --gtest_list_tests 2>&1 >/dev/null)
if grep -q 'Fatal error at startup' <<<"$probe"; then
    echo "valgrind_test: SKIPPED: valgrind cannot run this build's programs here:"
    grep -m 3 'valgrind: ' <<<"$probe"
    exit 77
fi
failed=0
for prog in "$@"; do
    log=$(mktemp)
    valgrind -q --error-exitcode=99 "$prog" >"$log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
        echo "valgrind_test: FAIL: $(basename "$prog") ended with $rc under valgrind"
        grep -E '^==[0-9]+==' "$log" | head -n 40
        grep -E '^\[  FAILED  \]' "$log" | head -n 10
        failed=1
    else
        echo "valgrind_test: $(basename "$prog") clean"
    fi
    rm -f "$log"
done
exit $failed
