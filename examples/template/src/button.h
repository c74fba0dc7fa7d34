/*
 * button.h - the button: its interrupt handler notes a press, the button
 * task handles it.
 *
 * The handler (AppButtonIsr, on any interrupt line) may arrive at any time;
 * every press must be handled exactly once by the task. The unit test
 * test/button_explore.c lets the explorer deliver presses at every point of
 * the task's run and checks that.
 */
#ifndef APP_BUTTON_H
#define APP_BUTTON_H

#include "orvalk.h"

#define APP_BUTTON_PRIO 11u

/* Creates the task (and what it waits on) and clears the counts. Before
 * OSStart, once per OSInit. OS_ERR_NONE or the kernel's error. */
INT8U AppButtonCreate(void);

/* The interrupt handler of the button. */
void AppButtonIsr(void *arg);

/* Presses the handler saw, and presses the task handled. */
INT32U AppButtonPresses(void);
INT32U AppButtonHandled(void);

#endif /* APP_BUTTON_H */
