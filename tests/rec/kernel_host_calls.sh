#!/usr/bin/env bash
# kernel_host_calls.sh NM ARCHIVE...
#
# The kernel makes no host call: the file, the environment, the exit handler
# and the clock of the recorder are the host side's (host/). Every symbol the
# kernel's objects leave undefined must be an Orvalk name (OS..., the port's
# functions, the application hooks and the recorder's host side), a copy or
# fill the compiler emits itself (mem*), the linker's own table of a
# position-independent i386 object, or a sanitizer's entry.
set -u
nm=$1
shift
if ! undefined=$("$nm" -u "$@"); then
    echo "kernel_host_calls: FAIL: $nm -u $*"
    exit 1
fi
foreign=$(awk '$1 == "U" { print $2 }' <<<"$undefined" | sort -u |
    grep -Ev '^(OS|mem(set|cpy|move)$|_GLOBAL_OFFSET_TABLE_$|__(asan|ubsan|sanitizer)_)')
if [ -n "$foreign" ]; then
    echo "kernel_host_calls: FAIL: the kernel calls outside Orvalk:" $foreign
    exit 1
fi
echo "kernel_host_calls: PASS"
