/*
 * idle_wait_hooks.c - the application hooks of the device programs on the
 * Linux port: all empty but the idle hook, which waits for an interrupt, so
 * that an idle system sleeps until a device or the tick wakes it.
 */
#include "os_cpu.h"

void OSInitHookEnd(void) {}
void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskIdleHook(void) { OSPortIdleWait(); }
void OSTaskStatHook(void) {}
void OSTaskSwHook(void) {}
void OSTimeTickHook(void) {}
