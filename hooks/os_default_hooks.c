/*
 * os_default_hooks.c - empty bodies of the seven application hooks.
 *
 * An application links Orvalk::default_hooks (liborvalk_default_hooks.a) when
 * it has nothing to do in a hook. Every body is a weak definition: a hook the
 * application defines itself replaces the empty one here, so an application
 * may write some hooks and take the others from this library.
 */
#include "orvalk.h"

#define ORVALK_DEFAULT_HOOK __attribute__((weak))

ORVALK_DEFAULT_HOOK void OSInitHookEnd(void) {}

ORVALK_DEFAULT_HOOK void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }

ORVALK_DEFAULT_HOOK void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }

ORVALK_DEFAULT_HOOK void OSTaskIdleHook(void) {}

ORVALK_DEFAULT_HOOK void OSTaskStatHook(void) {}

ORVALK_DEFAULT_HOOK void OSTaskSwHook(void) {}

ORVALK_DEFAULT_HOOK void OSTimeTickHook(void) {}
