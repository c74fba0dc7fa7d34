/*
 * shell.c - the command shell of shell.h.
 */
#include "shell.h"

#include <stdio.h>
#include <string.h>

#define SHELL_TX_TIMEOUT 100u /* ticks without room before output is dropped */

static void Say(SHELL *sh, const char *text) {
    INT8U err;
    (void)OSUartWrite(sh->uart, text, (INT32U)strlen(text), SHELL_TX_TIMEOUT, &err);
}

static void SayLine(SHELL *sh, const char *text) {
    Say(sh, text);
    Say(sh, "\r\n");
}

static void SayPair(SHELL *sh, const SETTING *it) {
    Say(sh, it->name);
    Say(sh, "=");
    SayLine(sh, it->value);
}

/* "OK", or "ERR" and why. */
static void SayResult(SHELL *sh, INT8U err) {
    char buf[40];
    switch (err) {
    case OS_ERR_NONE:
        SayLine(sh, "OK");
        return;
    case SETTINGS_ERR_FULL:
        SayLine(sh, "ERR no room for another setting");
        return;
    case SETTINGS_ERR_NAME:
        SayLine(sh, "ERR bad name");
        return;
    case SETTINGS_ERR_VALUE:
        SayLine(sh, "ERR value too long");
        return;
    default:
        (void)snprintf(buf, sizeof buf, "ERR flash error %u", (unsigned)err);
        SayLine(sh, buf);
        return;
    }
}

/* Cuts the first word off *rest: returns it, leaves *rest after the spaces
 * that follow it. */
static char *Word(char **rest) {
    char *w = *rest;
    char *p;
    while (*w == ' ') {
        w++;
    }
    p = w;
    while (*p != '\0' && *p != ' ') {
        p++;
    }
    if (*p != '\0') {
        *p++ = '\0';
        while (*p == ' ') {
            p++;
        }
    }
    *rest = p;
    return w;
}

static void CmdHelp(SHELL *sh) {
    SayLine(sh, "help | set NAME VALUE | get NAME | list | save | erase | quit");
}

static void CmdGet(SHELL *sh, char *rest) {
    const char *name = Word(&rest);
    const char *value = SettingsGet(sh->settings, name);
    if (value == NULL) {
        SayLine(sh, "ERR not set");
        return;
    }
    Say(sh, name);
    Say(sh, "=");
    SayLine(sh, value);
}

static void CmdList(SHELL *sh) {
    INT32U i;
    for (i = 0u; i < sh->settings->count; i++) {
        SayPair(sh, &sh->settings->item[i]);
    }
}

void ShellExec(SHELL *sh, char *line) {
    char *rest = line;
    const char *cmd = Word(&rest);
    if (cmd[0] == '\0') {
        return;
    }
    if (strcmp(cmd, "help") == 0) {
        CmdHelp(sh);
    } else if (strcmp(cmd, "set") == 0) {
        const char *name = Word(&rest);
        SayResult(sh, SettingsSet(sh->settings, name, rest));
    } else if (strcmp(cmd, "get") == 0) {
        CmdGet(sh, rest);
    } else if (strcmp(cmd, "list") == 0) {
        CmdList(sh);
    } else if (strcmp(cmd, "save") == 0) {
        SayResult(sh, SettingsSave(sh->settings));
    } else if (strcmp(cmd, "erase") == 0) {
        SayResult(sh, SettingsErase(sh->settings));
    } else if (strcmp(cmd, "quit") == 0) {
        SayLine(sh, "OK");
        sh->quit = 1u;
    } else {
        SayLine(sh, "ERR unknown command (try help)");
    }
}

void ShellInit(SHELL *sh, OS_UART *uart, SETTINGS *settings) {
    memset(sh, 0, sizeof *sh);
    sh->uart = uart;
    sh->settings = settings;
}

/* One byte typed: echoes it and, at the end of a line, answers it. */
static void Typed(SHELL *sh, char c) {
    if (c == '\r' || c == '\n') {
        Say(sh, "\r\n");
        sh->line[sh->len] = '\0';
        ShellExec(sh, sh->line);
        sh->len = 0u;
        if (!sh->quit) {
            Say(sh, "> ");
        }
    } else if (c == '\b' || c == 0x7F) {
        if (sh->len > 0u) {
            sh->len--;
            Say(sh, "\b \b");
        }
    } else if (sh->len < SHELL_LINE_MAX && c >= ' ') {
        char echo[2] = {c, '\0'};
        sh->line[sh->len++] = c;
        Say(sh, echo);
    }
}

void ShellRun(SHELL *sh) {
    char prev = '\0';
    Say(sh, "> ");
    while (!sh->quit) {
        char buf[32];
        INT8U err;
        INT32U i;
        INT32U n = OSUartRead(sh->uart, buf, sizeof buf, 0u, &err);
        if (err == OS_UART_ERR_CLOSED) {
            return;
        }
        for (i = 0u; i < n && !sh->quit; i++) {
            /* CR LF from a terminal ends one line, not two. */
            if (!(buf[i] == '\n' && prev == '\r')) {
                Typed(sh, buf[i]);
            }
            prev = buf[i];
        }
    }
}
