/*
 * orvalk.cpp - the umbrella unit: the whole kernel as one translation unit.
 *
 * Each service lives in a file of its own; gathering them here lets the
 * compiler see every internal helper at once. File-local helpers therefore
 * live in a namespace named after their file (for example `os_q_impl`) so
 * that names from different files cannot collide.
 */
#include "os_core.cpp"
#include "os_task.cpp"
#include "os_time.cpp"
#include "os_sem.cpp"
#include "os_q.cpp"
#include "os_mbox.cpp"
#include "os_mutex.cpp"
#include "os_flag.cpp"
#include "os_mem.cpp"
#include "os_check.cpp"
