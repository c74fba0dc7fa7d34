/*
 * settings.h - named settings kept in two sectors of a NOR flash as a log.
 *
 * Each save appends one record, a snapshot of the whole table: a 12-byte
 * header (magic, payload length, sequence number, CRC-32 over the length,
 * the sequence number and the payload) and the payload, the settings as
 * "name\0value\0" pairs after a count byte. When the sector in use has no
 * room for the record, or holds anything but erased bytes after its last
 * good record (a record torn by a power cut), the other sector is erased and
 * the record written there. At start the record with the highest sequence
 * number whose CRC holds wins, so a power cut in a program or an erase
 * leaves the last complete save.
 *
 * Plain C, both ports: the flash is the caller's (flash_file.h or
 * flash_sim.h).
 */
#ifndef SHELL_SETTINGS_H
#define SHELL_SETTINGS_H

#include "flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SETTINGS_MAX 16u       /* settings in the table */
#define SETTINGS_NAME_MAX 15u  /* characters of a name */
#define SETTINGS_VALUE_MAX 31u /* characters of a value */

/* Results beside OS_ERR_NONE (and the flash's codes, passed on). */
#define SETTINGS_ERR_FULL 230u    /* no room for another setting */
#define SETTINGS_ERR_NAME 231u    /* a name empty, too long or with a space */
#define SETTINGS_ERR_VALUE 232u   /* a value too long */
#define SETTINGS_ERR_MISSING 233u /* no setting of that name */
#define SETTINGS_ERR_FLASH 234u   /* the part is smaller than two sectors */

typedef struct setting {
    char name[SETTINGS_NAME_MAX + 1u];
    char value[SETTINGS_VALUE_MAX + 1u];
} SETTING;

typedef struct settings {
    FLASH *flash;
    SETTING item[SETTINGS_MAX];
    INT32U count;
    INT32U sector; /* 0 or 1: the sector of the last good record */
    INT32U next;   /* offset in it where the next record goes; sector size: full */
    INT32U seq;    /* sequence number of the last good record, 0: none */
} SETTINGS;

/* Recovers the last complete save from the first two sectors of f. An
 * empty table when there is none. OS_ERR_NONE, SETTINGS_ERR_FLASH, or the
 * flash's read error. */
INT8U SettingsLoad(SETTINGS *s, FLASH *f);
/* In memory only, until SettingsSave. */
INT8U SettingsSet(SETTINGS *s, const char *name, const char *value);
/* The value, or a null pointer when there is no such setting. */
const char *SettingsGet(const SETTINGS *s, const char *name);
INT8U SettingsRemove(SETTINGS *s, const char *name);
/* Appends the table as a record (erasing the other sector first when the
 * one in use is full). OS_ERR_NONE or the flash's error. */
INT8U SettingsSave(SETTINGS *s);
/* Erases both sectors and empties the table. */
INT8U SettingsErase(SETTINGS *s);

#ifdef __cplusplus
}
#endif

#endif /* SHELL_SETTINGS_H */
