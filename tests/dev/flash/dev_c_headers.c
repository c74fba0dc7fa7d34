/*
 * dev_c_headers.c - the Linux port's device headers compiled as strict C11
 * (no extensions), with every function they declare referenced, linked into
 * fdwait_app.
 */
#include "fdwait.h"
#include "flash_file.h"

typedef void (*dev_fn)(void);

const dev_fn dev_c_header_functions[] = {
    (dev_fn)FdWaitInit,
    (dev_fn)FdWait,
    (dev_fn)FlashFileOpen,
    (dev_fn)FlashFileClose,
};
