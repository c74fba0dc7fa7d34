#!/usr/bin/env python3
"""The example shell end to end: start it, open the pseudo-terminal it
names, set and save a value, end it (quit the first time, SIGTERM the
second), start it again over the same flash file and get the value back.

    shell_e2e.py SHELL FLASH-FILE
"""
import os
import re
import select
import signal
import subprocess
import sys
import time


def fail(why):
    print("FAIL " + why)
    sys.exit(1)


def start(shell, flash):
    proc = subprocess.Popen([shell, flash], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.match(r"Orvalk UART1: (\S+)", line)
    if not m:
        proc.kill()
        fail("no terminal line, got %r" % line)
    fd = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY)
    return proc, fd


def talk(fd, text, until, timeout=10.0):
    """Sends text, returns what comes back up to and with `until`."""
    os.write(fd, text.encode())
    got = b""
    end = time.monotonic() + timeout
    while until.encode() not in got:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            fail("waited for %r after %r, got %r" % (until, text, got))
        got += os.read(fd, 4096)
    return got.decode()


def answer(fd, command):
    """The answer to one command: the lines between its echo and the prompt."""
    got = talk(fd, command + "\r", "\r\n> ")
    return got.split("\r\n")[1:-1]


def main():
    shell, flash = sys.argv[1], sys.argv[2]
    if os.path.exists(flash):
        os.remove(flash)
    proc, fd = start(shell, flash)
    talk(fd, "", "> ")
    for cmd, want in [("set baud 9600", ["OK"]), ("get baud", ["baud=9600"]),
                      ("save", ["OK"]), ("set baud 1", ["OK"])]:
        got = answer(fd, cmd)
        if got != want:
            fail("%r answered %r, not %r" % (cmd, got, want))
    # The unsaved "1" must not survive; quit ends the program.
    talk(fd, "quit\r", "OK\r\n")
    os.close(fd)
    if proc.wait(timeout=10) != 0:
        fail("quit: exit status %d" % proc.returncode)

    proc, fd = start(shell, flash)
    talk(fd, "", "> ")
    got = answer(fd, "get baud")
    if got != ["baud=9600"]:
        fail("after a restart get baud answered %r" % got)
    answer(fd, "set name two")
    answer(fd, "save")
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    os.close(fd)

    proc, fd = start(shell, flash)
    talk(fd, "", "> ")
    got = answer(fd, "list")
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    os.close(fd)
    if sorted(got) != ["baud=9600", "name=two"]:
        fail("after SIGTERM list answered %r" % got)
    print("PASS shell_e2e")


main()
