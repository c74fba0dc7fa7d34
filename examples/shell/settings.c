/*
 * settings.c - the settings log of settings.h.
 */
#include "settings.h"

#include <string.h>

#define REC_MAGIC0 0xA5u
#define REC_MAGIC1 0x5Au
#define REC_HEADER 12u
/* A count byte, then each pair with its two terminators. */
#define REC_PAYLOAD_MAX (1u + SETTINGS_MAX * (SETTINGS_NAME_MAX + SETTINGS_VALUE_MAX + 2u))

static INT32U Crc32(INT32U crc, const INT8U *p, INT32U n) {
    INT32U i;
    crc = ~crc;
    for (i = 0u; i < n; i++) {
        INT32U b;
        crc ^= p[i];
        for (b = 0u; b < 8u; b++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

static void Put32(INT8U *p, INT32U v) {
    p[0] = (INT8U)v;
    p[1] = (INT8U)(v >> 8);
    p[2] = (INT8U)(v >> 16);
    p[3] = (INT8U)(v >> 24);
}

static INT32U Get32(const INT8U *p) {
    return (INT32U)p[0] | ((INT32U)p[1] << 8) | ((INT32U)p[2] << 16) | ((INT32U)p[3] << 24);
}

static INT32U RecCrc(const INT8U *hdr, const INT8U *payload, INT32U len) {
    INT32U crc = Crc32(0u, hdr + 2, 6u); /* length and sequence number */
    return Crc32(crc, payload, len);
}

/* The table as a payload; returns its length. */
static INT32U Encode(const SETTINGS *s, INT8U *out) {
    INT32U n = 1u;
    INT32U i;
    out[0] = (INT8U)s->count;
    for (i = 0u; i < s->count; i++) {
        INT32U a = (INT32U)strlen(s->item[i].name) + 1u;
        INT32U b = (INT32U)strlen(s->item[i].value) + 1u;
        memcpy(out + n, s->item[i].name, a);
        memcpy(out + n + a, s->item[i].value, b);
        n += a + b;
    }
    return n;
}

/* Copies one terminated string of at most max characters; 0 when there is
 * none within the payload. */
static INT32U TakeString(const INT8U *p, INT32U left, char *dst, INT32U max) {
    INT32U i;
    for (i = 0u; i < left && i <= max; i++) {
        dst[i] = (char)p[i];
        if (p[i] == 0u) {
            return i + 1u;
        }
    }
    return 0u;
}

static BOOLEAN Decode(SETTINGS *s, const INT8U *p, INT32U len) {
    INT32U n = 1u;
    INT32U i;
    if (len < 1u || p[0] > SETTINGS_MAX) {
        return 0u;
    }
    for (i = 0u; i < p[0]; i++) {
        INT32U a = TakeString(p + n, len - n, s->item[i].name, SETTINGS_NAME_MAX);
        INT32U b;
        if (a == 0u) {
            return 0u;
        }
        b = TakeString(p + n + a, len - n - a, s->item[i].value, SETTINGS_VALUE_MAX);
        if (b == 0u) {
            return 0u;
        }
        n += a + b;
    }
    s->count = p[0];
    return n == len ? 1u : 0u;
}

typedef struct scan {
    INT32U seq;    /* of the best record, 0: none */
    INT32U at;     /* its offset */
    INT32U len;    /* its payload's length */
    INT32U end;    /* after the sector's last good record */
    BOOLEAN clean; /* erased from end to the sector's end */
} SCAN;

static BOOLEAN Erased(FLASH *f, INT32U addr, INT32U len) {
    INT8U buf[64];
    while (len > 0u) {
        INT32U n = len < sizeof buf ? len : (INT32U)sizeof buf;
        INT32U i;
        if (FlashRead(f, addr, buf, n) != OS_ERR_NONE) {
            return 0u;
        }
        for (i = 0u; i < n; i++) {
            if (buf[i] != 0xFFu) {
                return 0u;
            }
        }
        addr += n;
        len -= n;
    }
    return 1u;
}

/* Walks the records of one sector from its start while they are good. */
static INT8U ScanSector(FLASH *f, INT32U base, SCAN *sc) {
    static INT8U payload[REC_PAYLOAD_MAX];
    const INT32U size = f->geo.sector_size;
    INT32U off = 0u;
    memset(sc, 0, sizeof *sc);
    while (off + REC_HEADER <= size) {
        INT8U hdr[REC_HEADER];
        INT32U len;
        INT8U err = FlashRead(f, base + off, hdr, REC_HEADER);
        if (err != OS_ERR_NONE) {
            return err;
        }
        len = (INT32U)hdr[2] | ((INT32U)hdr[3] << 8);
        if (hdr[0] != REC_MAGIC0 || hdr[1] != REC_MAGIC1 || len > REC_PAYLOAD_MAX ||
            off + REC_HEADER + len > size) {
            break;
        }
        err = FlashRead(f, base + off + REC_HEADER, payload, len);
        if (err != OS_ERR_NONE) {
            return err;
        }
        if (RecCrc(hdr, payload, len) != Get32(hdr + 8)) {
            break;
        }
        if (Get32(hdr + 4) > sc->seq) {
            sc->seq = Get32(hdr + 4);
            sc->at = off;
            sc->len = len;
        }
        off += REC_HEADER + len;
    }
    sc->end = off;
    sc->clean = Erased(f, base + off, size - off);
    return OS_ERR_NONE;
}

INT8U SettingsLoad(SETTINGS *s, FLASH *f) {
    static INT8U payload[REC_PAYLOAD_MAX];
    SCAN sc[2];
    INT32U k;
    INT32U best;
    memset(s, 0, sizeof *s);
    s->flash = f;
    if (f == NULL || f->geo.sector_count < 2u ||
        f->geo.sector_size < REC_HEADER + REC_PAYLOAD_MAX) {
        return SETTINGS_ERR_FLASH;
    }
    for (k = 0u; k < 2u; k++) {
        INT8U err = ScanSector(f, k * f->geo.sector_size, &sc[k]);
        if (err != OS_ERR_NONE) {
            return err;
        }
    }
    best = sc[1].seq > sc[0].seq ? 1u : 0u;
    s->sector = best;
    s->seq = sc[best].seq;
    s->next = sc[best].clean ? sc[best].end : f->geo.sector_size;
    if (s->seq != 0u) {
        INT8U err = FlashRead(f, best * f->geo.sector_size + sc[best].at + REC_HEADER, payload,
                              sc[best].len);
        if (err != OS_ERR_NONE) {
            return err;
        }
        (void)Decode(s, payload, sc[best].len); /* its CRC held */
    }
    return OS_ERR_NONE;
}

/* Programs len bytes at addr, page by page. */
static INT8U ProgramSpan(FLASH *f, INT32U addr, const INT8U *p, INT32U len) {
    while (len > 0u) {
        INT32U room = f->geo.page_size - (addr & (f->geo.page_size - 1u));
        INT32U n = len < room ? len : room;
        INT8U err = FlashProgram(f, addr, p, n);
        if (err != OS_ERR_NONE) {
            return err;
        }
        addr += n;
        p += n;
        len -= n;
    }
    return OS_ERR_NONE;
}

INT8U SettingsSave(SETTINGS *s) {
    static INT8U rec[REC_HEADER + REC_PAYLOAD_MAX];
    FLASH *f = s->flash;
    const INT32U len = Encode(s, rec + REC_HEADER);
    const INT32U size = f->geo.sector_size;
    INT8U err;
    rec[0] = REC_MAGIC0;
    rec[1] = REC_MAGIC1;
    rec[2] = (INT8U)len;
    rec[3] = (INT8U)(len >> 8);
    Put32(rec + 4, s->seq + 1u);
    Put32(rec + 8, RecCrc(rec, rec + REC_HEADER, len));
    if (s->next + REC_HEADER + len > size) {
        /* The old sector keeps the last save until the new record is whole. */
        INT32U other = s->sector ^ 1u;
        err = FlashEraseSector(f, other * size);
        if (err != OS_ERR_NONE) {
            return err;
        }
        s->sector = other;
        s->next = 0u;
    }
    err = ProgramSpan(f, s->sector * size + s->next, rec, REC_HEADER + len);
    if (err != OS_ERR_NONE) {
        s->next = size; /* a torn record: the next save starts a sector */
        return err;
    }
    s->next += REC_HEADER + len;
    s->seq++;
    return OS_ERR_NONE;
}

INT8U SettingsErase(SETTINGS *s) {
    FLASH *f = s->flash;
    INT32U k;
    for (k = 0u; k < 2u; k++) {
        /* The sector not in use first: a cut between leaves the last save. */
        INT8U err = FlashEraseSector(f, (s->sector ^ 1u ^ k) * f->geo.sector_size);
        if (err != OS_ERR_NONE) {
            return err;
        }
    }
    s->count = 0u;
    s->sector = 0u;
    s->next = 0u;
    s->seq = 0u;
    return OS_ERR_NONE;
}

static INT32U Find(const SETTINGS *s, const char *name) {
    INT32U i;
    for (i = 0u; i < s->count; i++) {
        if (strcmp(s->item[i].name, name) == 0) {
            return i;
        }
    }
    return s->count;
}

INT8U SettingsSet(SETTINGS *s, const char *name, const char *value) {
    const size_t nlen = strlen(name);
    INT32U i;
    if (nlen == 0u || nlen > SETTINGS_NAME_MAX || strchr(name, ' ') != NULL) {
        return SETTINGS_ERR_NAME;
    }
    if (strlen(value) > SETTINGS_VALUE_MAX) {
        return SETTINGS_ERR_VALUE;
    }
    i = Find(s, name);
    if (i == s->count) {
        if (s->count == SETTINGS_MAX) {
            return SETTINGS_ERR_FULL;
        }
        s->count++;
        strcpy(s->item[i].name, name);
    }
    strcpy(s->item[i].value, value);
    return OS_ERR_NONE;
}

const char *SettingsGet(const SETTINGS *s, const char *name) {
    INT32U i = Find(s, name);
    return i == s->count ? NULL : s->item[i].value;
}

INT8U SettingsRemove(SETTINGS *s, const char *name) {
    INT32U i = Find(s, name);
    if (i == s->count) {
        return SETTINGS_ERR_MISSING;
    }
    s->count--;
    s->item[i] = s->item[s->count];
    return OS_ERR_NONE;
}
