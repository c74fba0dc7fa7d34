# orvalk.gdb - gdb settings for programs on the Orvalk Linux port.
#
# The port signals its own threads all the time: a switch request to the
# schedule thread (SIGCONT), the hold request to the running task (SIGURG),
# the tick timer (SIGALRM) and the interrupt lines raised on the interrupt
# thread (line 0, the tick: SIGUSR1; line 1: SIGUSR2; lines 2 to 7: the
# real-time signals SIGRTMIN+12 to SIGRTMIN+17, with the C library's SIGRTMIN
# of 34: signals 46 to 51). Without these lines gdb stops at every switch and
# every tick. They pass each signal on to the program without a word.
#
# Source it alone (no Python needed) or through orvalk.py, which sources it.
handle SIGCONT nostop noprint pass
handle SIGURG nostop noprint pass
handle SIGALRM nostop noprint pass
handle SIGUSR1 nostop noprint pass
handle SIGUSR2 nostop noprint pass
handle SIG46 SIG47 SIG48 SIG49 SIG50 SIG51 nostop noprint pass
