/*
 * hooks.c - the hooks this application writes itself. The kernel calls
 * seven; Orvalk::default_hooks supplies empty bodies for the others, and a
 * hook defined here takes the place of its empty one.
 */
#include "orvalk.h"
#include "os_cpu.h"

/* The idle task runs whenever no task is ready. Waiting for the next
 * interrupt there, instead of looping, keeps an idle application from taking
 * a whole processor; the tick or any other interrupt line ends the wait. */
void OSTaskIdleHook(void) { OSPortIdleWait(); }
