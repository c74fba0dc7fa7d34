/*
 * shell.h - a command shell on a UART that keeps its settings in flash.
 *
 * Lines end with CR or LF; the shell echoes what it is typed (backspace
 * rubs out) and answers each line, every answer line ending in CR LF, then
 * prompts with "> ". Commands:
 *   help               the commands
 *   set NAME VALUE     sets NAME (in memory; VALUE is the rest of the line)
 *   get NAME           "NAME=VALUE", or "ERR not set"
 *   list               every setting, one "NAME=VALUE" a line
 *   save               writes the settings to flash
 *   erase              erases them from flash and memory
 *   quit               ends the shell (ShellRun returns)
 * "OK" or "ERR <why>" closes every command but get, list and help.
 *
 * Plain C, both ports: the UART and the settings are the caller's.
 */
#ifndef SHELL_SHELL_H
#define SHELL_SHELL_H

#include "settings.h"
#include "uart.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHELL_LINE_MAX 80u

typedef struct shell {
    OS_UART *uart;
    SETTINGS *settings;
    char line[SHELL_LINE_MAX + 1u];
    INT32U len;
    BOOLEAN quit;
} SHELL;

void ShellInit(SHELL *sh, OS_UART *uart, SETTINGS *settings);
/* Answers one line (changed in place). */
void ShellExec(SHELL *sh, char *line);
/* Reads, echoes and answers lines until "quit" or the UART closes. From a
 * task. */
void ShellRun(SHELL *sh);

#ifdef __cplusplus
}
#endif

#endif /* SHELL_SHELL_H */
