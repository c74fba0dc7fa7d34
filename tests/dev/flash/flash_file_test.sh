#!/usr/bin/env bash
# flash_file_test.sh APP WORK_DIR CASE - the NOR part in a file, run by
# flash_file_app (the Linux port):
#   persist  a first run programs and erases, a second finds it in the file
#   cut      a power cut in operation 2 ends the program with its one line,
#            by SIGKILL, and the file holds the torn page: a prefix of the
#            data, then what was erased; the next open takes the file as it is
#   refuse   a file of the wrong size, or of another geometry, is refused
#            and left exactly as it was; an open record is not opened again
# Ends with "PASS CASE" or "FAIL CASE: why".
set -u
app=$1 work=$2 case=$3
rm -rf "$work"
mkdir -p "$work"
f=$work/part.bin
fail() { echo "FAIL $case: $*"; exit 1; }
size=$((4 * 4096 + 32))

case $case in
persist)
    out=$(timeout 20 "$app" write "$f" 2>&1) || fail "first run: $out"
    [ "$(stat -c %s "$f")" = $size ] || fail "the file is $(stat -c %s "$f") bytes, not $size"
    out=$(timeout 20 "$app" check "$f" 2>&1) || fail "second run: $out"
    echo "$out" | grep -qx "PASS check" || fail "second run: $out"
    ;;
cut)
    ORVALK_FLASH_CUT=2:5 timeout 20 "$app" cut "$f" >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc = 137 ] || fail "ended with $rc, not as by SIGKILL (137): $(cat "$work/out" "$work/err")"
    grep -q PROGRAMMING "$work/out" || fail "the cut came before the program: $(cat "$work/out")"
    lines=$(grep -c . "$work/err")
    grep -qx "Orvalk flash: power cut in operation 2 (program at 0x00001000, [0-9]* bytes done)" "$work/err" &&
        [ "$lines" = 1 ] || fail "standard error is not the one line: $(cat "$work/err")"
    done=$(sed -n 's/.*, \([0-9]*\) bytes done)$/\1/p' "$work/err")
    # The page in the file: the first $done bytes of the pattern, one byte
    # with part of its bits, the rest of the page still erased.
    python3 - "$f" "$done" <<'PY' || fail "the file does not show the torn page"
import sys
data = open(sys.argv[1], "rb").read()
done = int(sys.argv[2])
page = data[4096:4096 + 256]
want = bytes((i * 7 + 3) & 0xFF for i in range(256))
ok = 0 <= done < 256 and page[:done] == want[:done]
ok = ok and (page[done] & want[done]) == want[done]
ok = ok and all(b == 0xFF for b in page[done + 1:])
ok = ok and all(b == 0xFF for b in data[4096 + 256:4 * 4096])
sys.exit(0 if ok else 1)
PY
    out=$(timeout 20 "$app" open "$f" 2>&1)
    [ "$out" = "open: 0" ] || fail "the torn file was not taken as it is: $out"
    ;;
refuse)
    head -c 1000 /dev/zero >"$f"
    sum=$(md5sum <"$f")
    out=$(timeout 20 "$app" open "$f" 2>&1)
    [ "$out" = "open: 207" ] || fail "a file of 1000 bytes: '$out', not FLASH_ERR_SIZE (207)"
    [ "$(md5sum <"$f")" = "$sum" ] || fail "the refused file was changed"
    # Right size, another geometry's trailer (pages of 512).
    python3 -c "
import struct, sys
sys.stdout.buffer.write(b'\xff' * 4 * 4096 + b'ORVALK-NOR-1'.ljust(16, b'\0') + struct.pack('<IIII', 512, 4096, 4, 0))" >"$f"
    sum=$(md5sum <"$f")
    out=$(timeout 20 "$app" open "$f" 2>&1)
    [ "$out" = "open: 208" ] || fail "another geometry: '$out', not FLASH_ERR_FOREIGN (208)"
    [ "$(md5sum <"$f")" = "$sum" ] || fail "the refused file was changed"
    out=$(timeout 20 "$app" open "$work/no/such/dir/part.bin" 2>&1)
    [ "$out" = "open: 209" ] || fail "a path that cannot be made: '$out', not FLASH_ERR_HOST (209)"
    [ ! -e "$work/no" ] || fail "the failed open made something"
    out=$(timeout 20 "$app" reopen "$work/again.bin" 2>&1)
    [ "$out" = "PASS reopen" ] || fail "an open record opened again: $out"
    ;;
*)
    fail "no such case"
    ;;
esac
echo "PASS $case"
