/*
 * idle_wait_fallback.h - TEMPORARY, for the template test only: declares
 * OSPortIdleWait while the installed os_cpu.h does not have it yet (the
 * port's idle wait is being added on another branch). install_test.sh uses
 * it only when the installed header lacks the declaration. Remove together
 * with idle_wait_fallback.c and .cmake once the port has OSPortIdleWait.
 */
#ifndef ORVALK_IDLE_WAIT_FALLBACK_H
#define ORVALK_IDLE_WAIT_FALLBACK_H
#ifdef __cplusplus
extern "C" {
#endif
void OSPortIdleWait(void);
#ifdef __cplusplus
}
#endif
#endif
