/*
 * main_linux.c - the shell on the Linux port: the UART on a new
 * pseudo-terminal (its name printed as "Orvalk UART1: /dev/pts/N"), the
 * settings in a NOR flash file.
 *
 *   shell [FLASH-FILE [UART-DEVICE]]
 *
 * FLASH-FILE defaults to shell-settings.nor in the working folder (created
 * erased when missing), UART-DEVICE to "pty" (any device of uart_linux.h).
 * "quit" on the UART ends the program; so does SIGTERM, and what was saved
 * is in the file either way (the part is the file, mapped).
 */
#include <stdio.h>
#include <stdlib.h>

#include "flash_file.h"
#include "orvalk.h"
#include "shell.h"
#include "uart_linux.h"

#define SHELL_PRIO 10u
#define SHELL_STK 4096u

static const FLASH_GEOMETRY Geometry = {256u, 4096u, 2u, 1u, 3u};

static FLASH Flash;
static OS_UART Uart;
static INT8U UartRing[256];
static SETTINGS Settings;
static SHELL Shell;
static OS_STK ShellStk[SHELL_STK];

static void ShellTask(void *p_arg) {
    (void)p_arg;
    ShellRun(&Shell);
    (void)OSUartFlush(&Uart, 50u);
    (void)FlashFileClose(&Flash);
    exit(0);
}

static void Fail(const char *what, unsigned err) {
    fprintf(stderr, "shell: %s failed (error %u)\n", what, err);
    exit(1);
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "shell-settings.nor";
    const char *device = argc > 2 ? argv[2] : "pty";
    INT8U err;
    OSInit();
    err = FlashFileOpen(&Flash, &Geometry, path);
    if (err != OS_ERR_NONE) {
        Fail(path, err);
    }
    err = SettingsLoad(&Settings, &Flash);
    if (err != OS_ERR_NONE) {
        Fail("reading the settings", err);
    }
    err = OSUartOpen(&Uart, device, 1u, UartRing, sizeof UartRing);
    if (err != OS_ERR_NONE) {
        Fail(device, err);
    }
    ShellInit(&Shell, &Uart, &Settings);
    err = OSTaskCreateExt(ShellTask, NULL, &ShellStk[SHELL_STK - 1u], SHELL_PRIO, SHELL_PRIO,
                          &ShellStk[0], SHELL_STK, NULL, OS_TASK_OPT_STK_CHK);
    if (err != OS_ERR_NONE) {
        Fail("creating the shell task", err);
    }
    OSStart();
    return 0;
}
