/*
 * port_replaced.h - every C library function the port replaces, in one
 * table: why, and the port test that fails without the replacement.
 *
 * X(name, need): need says how the start-up finds the library's own
 * function behind the replacement (look_up_replaced, port_replaced.cpp):
 *   Always    the library has it on every target: missing, the program ends
 *             at start with "Orvalk FATAL: cannot find the C library's <name>
 *             in the main thread" (port.missing_*)
 *   IfPresent the library may lack it (i386's 64-bit time entry points of an
 *             older library): missing, nothing happens at start, and only a
 *             call of it ends the program with the same line, since only a
 *             program built against a library that has it calls it
 *   Own       the port's version goes through another replacement of the
 *             table (or none), never to the library's own: not looked up
 * The allocator's rows come first: the look-ups after them may allocate.
 */
#ifndef ORVALK_PORT_REPLACED_H
#define ORVALK_PORT_REPLACED_H

// clang-format off
#define ORVALK_REPLACED_COMMON(X)                                                                  \
    /* A task held inside the allocator keeps its arena lock: each call is   */                   \
    /* marked busy (port_alloc.cpp). Test: port.allocator_slow (each row).   */                   \
    X(malloc, Always) X(free, Always) X(calloc, Always) X(realloc, Always)                         \
    X(reallocarray, Always) X(memalign, Always) X(aligned_alloc, Always)                           \
    X(posix_memalign, Always) X(valloc, Always) X(pvalloc, Always) X(malloc_trim, Always)          \
    X(mallinfo, Always) X(mallinfo2, Always) X(mallopt, Always) X(malloc_info, Always)             \
    X(malloc_stats, Always)                                                                        \
    /* A child a task starts gets the terminal's keys unblocked             */                    \
    /* (port_keys.cpp). Test: port.child.                                    */                   \
    X(posix_spawn, Always) X(posix_spawnp, Always) X(system, Always) X(popen, Always)              \
    X(_Fork, Always)                                                                               \
    /* A key signal a task sends to its own process id means the program    */                    \
    /* (port_keys.cpp). Test: port.kill_self_int, port.kill_self_term.       */                   \
    X(kill, Always)                                                                                \
    /* exec in the running system would replace one thread group of it:     */                    \
    /* refused (port_refused.cpp). Test: port.end_exec (every form).         */                   \
    X(execve, Always) X(execv, Always) X(execvp, Always) X(execvpe, Always) X(fexecve, Always)     \
    X(execl, Own) X(execlp, Own) X(execle, Own)                                                    \
    /* A credential change after OSInit would reach one thread group only:  */                    \
    /* refused. Test: port.setuid (every one).                               */                   \
    X(setuid, Always) X(setgid, Always) X(seteuid, Always) X(setegid, Always)                      \
    X(setreuid, Always) X(setregid, Always) X(setresuid, Always) X(setresgid, Always)              \
    X(setgroups, Always) X(initgroups, Always)                                                     \
    /* exit ends the port's threads before any exit handler runs; err and    */                   \
    /* error end through the library's exit past it (port_exit.cpp). Test:   */                   \
    /* exit: port.end_exit_two; errx: port.end_err_two; err, verr, verrx and */                   \
    /* error: port.end_err_two_<name>.                                       */                   \
    X(exit, Always) X(error, Always) X(err, Own) X(errx, Own) X(verr, Own) X(verrx, Own)           \
    /* Cut short by a stop (EINTR, or back early): made again with what is   */                   \
    /* left (port_restart.cpp, port_streams.cpp). Test: port.hostcalls_*     */                   \
    /* (each row; recvfrom and the checked twins: its fortified row), also   */                   \
    /* port.writes_* for write and writev.                                   */                   \
    X(epoll_pwait, Always) X(epoll_wait, Own) X(epoll_pwait2, Always)                              \
    X(semtimedop, Always) X(semop, Own) X(sigtimedwait, Always) X(sigwaitinfo, Always)             \
    X(recv, Always) X(recvfrom, Always) X(recvmsg, Always) X(recvmmsg, Always)                     \
    X(send, Always) X(sendto, Always) X(sendmsg, Always) X(sendmmsg, Always)                       \
    X(sendfile, Always) X(sendfile64, Always) X(splice, Always)                                    \
    X(accept, Always) X(accept4, Always) X(connect, Always)                                        \
    X(read, Always) X(readv, Always) X(write, Always) X(writev, Always)                            \
    X(__read_chk, Own) X(__recv_chk, Own) X(__recvfrom_chk, Own)                                   \
    /* A terminal's timed read (VTIME) restarts whole after every stop:      */                   \
    /* marked here, read with poll. Test: port.hostcalls_* (tty rows).       */                   \
    X(tcsetattr, Always)

#if defined(__i386__) && defined(__GLIBC__)
// The 64-bit time entry points that an i386 program built with
// -D_TIME_BITS=64 calls in place of the plain names: the same rows again.
// Test: port.hostcalls_time64_*.
#define ORVALK_REPLACED_TIME64(X)                                                                  \
    X(__sigtimedwait64, IfPresent) X(__semtimedop64, IfPresent)                                    \
    X(__epoll_pwait2_time64, IfPresent) X(__recvmmsg64, IfPresent) X(__sendmmsg64, IfPresent)      \
    X(__recvmsg64, IfPresent) X(__sendmsg64, IfPresent)
#else
#define ORVALK_REPLACED_TIME64(X)
#endif
// clang-format on

#define ORVALK_REPLACED(X) ORVALK_REPLACED_COMMON(X) ORVALK_REPLACED_TIME64(X)

#endif // ORVALK_PORT_REPLACED_H
