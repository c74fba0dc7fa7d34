/*
 * pc.h - console and timing services: coloured text on an ANSI terminal,
 * keyboard polling, elapsed-time measurement with the time-stamp counter and
 * the local date and time as text.
 *
 * The screen is 80 columns by 25 rows, column x 0..79 and row y 0..24 counted
 * from the top left corner. A colour attribute byte holds the text colour in
 * its high nibble and the background colour in its low nibble:
 *   1 black, 2 blue, 3 green, 4 red, 5 cyan, 6 yellow, 7 white, 9 magenta;
 *   any other nibble value gives black text or a white background.
 *
 * Every display call and the key poll share one busy flag. A call that finds
 * it taken returns at once and does nothing: its text is dropped, not queued.
 * Output goes to the buffered standard output and is never flushed
 * explicitly; on a terminal the line feed after each PC_DispStr pushes it out.
 *
 * Plain C (C11) with C linkage.
 */
#ifndef ORVALK_PC_H
#define ORVALK_PC_H

#include "orvalk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Text screen                                                               */
/* ------------------------------------------------------------------------ */

/* Writes the zero-terminated text s at column x, row y in color, followed by
 * a line feed. A position outside the screen is reported through perror and
 * written all the same. Any task. */
void PC_DispStr(INT8U x, INT8U y, const char *s, INT8U color);

/* Writes the single character c at column x, row y in color (no line feed). */
void PC_DispChar(INT8U x, INT8U y, INT8U c, INT8U color);

/* Erases the whole screen (with the colours in force before the call), then
 * selects color for what is written afterwards. The cursor is not moved. */
void PC_DispClrScr(INT8U color);

/* ------------------------------------------------------------------------ */
/* Keyboard                                                                  */
/* ------------------------------------------------------------------------ */

/* Polls standard input without waiting. The first poll switches the terminal
 * to non-canonical input without echo (signals stay on) and registers an exit
 * handler that restores the previous settings.
 * Returns 1 with the byte in *c (0..255, or -1 at end of input) if one was
 * waiting; 0 with *c = 0 if not; 0 with *c unchanged while another console
 * call holds the busy flag. Any task. */
BOOLEAN PC_GetKey(INT16S *c);

/* ------------------------------------------------------------------------ */
/* Elapsed time (time-stamp counter) and date                                */
/* ------------------------------------------------------------------------ */

/* Calibrates the counter against four one-second sleeps (about 4 s), once per
 * process; later calls return at once. Call from main before OSStart. */
void PC_ElapsedInit(void);

/* Starts slot n (0..15); any other n does nothing. */
void PC_ElapsedStart(INT8U n);

/* Stops slot n and returns the microseconds since its start, less the
 * calibrated overhead, modulo 2^32 (a result below the overhead wraps to a
 * large value). 0 for n above 15 and for every slot before calibration. */
INT32U PC_ElapsedStop(INT8U n);

/* Writes the local date and time as "YYYY-MM-DD  hh:mm:ss" (20 characters and
 * the terminating zero) into s, which must hold at least 21 bytes. Uses the
 * library's shared localtime storage: one caller at a time. */
void PC_GetDateTime(char *s);

/* ------------------------------------------------------------------------ */
/* Building blocks, public so that tests and tools can use them              */
/* ------------------------------------------------------------------------ */

/* Takes the console's busy flag in one atomic test-and-set: 1 if it was free
 * and is now held by the caller, 0 if it was already taken. */
BOOLEAN PC_LockTake(void);
/* Releases the busy flag taken by PC_LockTake. */
void PC_LockRelease(void);

/* The conversion PC_ElapsedStop applies: counts * 1e6 / frequency - overhead
 * in double precision, truncated toward zero to a signed 64-bit value (the
 * most negative one if the result does not fit or is not a number), of which
 * the low 32 bits are returned. A frequency of 0 therefore gives 0. */
INT32U PC_ElapsedConvert(INT64U counts, INT64U frequency, INT64U overhead);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_PC_H */
