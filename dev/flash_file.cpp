// flash_file.cpp - the NOR part in a file: the part's rules are flash.cpp's;
// this file creates and checks the file, maps it shared (so the array is
// the file, and what was programmed survives the program's end, whatever
// the end), and ends the program at a power cut.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_file.h"
#include "flash_internal.h"
#include "os_cpu.h"

namespace {

constexpr char kMagic[16] = "ORVALK-NOR-1";
constexpr size_t kTrailer = 32;

void put32(unsigned char *p, INT32U v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

void trailer_of(const FLASH_GEOMETRY &g, unsigned char (&t)[kTrailer]) {
    std::memset(t, 0, sizeof t);
    std::memcpy(t, kMagic, sizeof kMagic);
    put32(t + 16, g.page_size);
    put32(t + 20, g.sector_size);
    put32(t + 24, g.sector_count);
}

bool write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A new part: erased, then the trailer. A file left half-written is removed
// (it is this call's own), keeping errno.
int create(const char *path, const FLASH_GEOMETRY &g) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    static unsigned char erased[4096];
    std::memset(erased, 0xFF, sizeof erased);
    bool ok = true;
    for (INT32U left = orvalk_flash::part_size(g); ok && left > 0;) {
        INT32U n = left < sizeof erased ? left : static_cast<INT32U>(sizeof erased);
        ok = write_all(fd, erased, n);
        left -= n;
    }
    unsigned char t[kTrailer];
    trailer_of(g, t);
    if (!ok || !write_all(fd, t, sizeof t)) {
        int e = errno;
        close(fd);
        unlink(path);
        errno = e;
        return -1;
    }
    return fd;
}

// An existing part: of this geometry's size and trailer, or refused.
INT8U check_existing(int fd, const FLASH_GEOMETRY &g) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return FLASH_ERR_HOST;
    }
    off_t want = static_cast<off_t>(orvalk_flash::part_size(g)) + static_cast<off_t>(kTrailer);
    if (!S_ISREG(st.st_mode) || st.st_size != want) {
        return FLASH_ERR_SIZE;
    }
    unsigned char t[kTrailer];
    unsigned char have[kTrailer];
    trailer_of(g, t);
    if (pread(fd, have, sizeof have, want - static_cast<off_t>(kTrailer)) !=
        static_cast<ssize_t>(kTrailer)) {
        return FLASH_ERR_HOST;
    }
    return std::memcmp(t, have, sizeof t) == 0 ? OS_ERR_NONE : FLASH_ERR_FOREIGN;
}

// ORVALK_FLASH_CUT: "n" or "n:seed", decimal; absent: no cut (n 0).
bool cut_from_env(INT32U &n, INT32U &seed) {
    n = 0;
    seed = 0;
    const char *s = std::getenv("ORVALK_FLASH_CUT");
    if (s == nullptr) {
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (end == s || errno != 0 || v == 0 || v > 0xFFFFFFFFul || *s == '-') {
        return false;
    }
    n = static_cast<INT32U>(v);
    if (*end == ':') {
        const char *p = end + 1;
        v = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || v > 0xFFFFFFFFul || *p == '-') {
            return false;
        }
        seed = static_cast<INT32U>(v);
    }
    return *end == '\0';
}

// The power goes: the torn state is in the file already (the mapping is
// shared); the line, then the whole program ends at once. In a task,
// getpid() names the task's own thread group; the system is the group of the
// thread that called OSInit, whose end takes every port thread with it.
[[noreturn]] void power_cut(FLASH *f, const char *what, INT32U addr, INT32U done) {
    msync(f->mem, orvalk_flash::part_size(f->geo), MS_SYNC);
    char line[160];
    int n =
        std::snprintf(line, sizeof line,
                      "Orvalk flash: power cut in operation %lu (%s at 0x%08lx, %lu bytes done)\n",
                      static_cast<unsigned long>(f->ops), what, static_cast<unsigned long>(addr),
                      static_cast<unsigned long>(done));
    if (n > 0) {
        ssize_t w =
            write(2, line,
                  static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        (void)w;
    }
    pid_t system_pid = hMainThread != 0 ? static_cast<pid_t>(hMainThread) : getpid();
    kill(system_pid, SIGKILL);
    for (;;) {
        kill(getpid(), SIGKILL);
        pause();
    }
}

INT8U fail_host(int fd) {
    int e = errno;
    if (fd >= 0) {
        close(fd);
    }
    errno = e;
    return FLASH_ERR_HOST;
}

} // namespace

extern "C" INT8U FlashFileOpen(FLASH *f, const FLASH_GEOMETRY *g, const char *path) {
    INT32U cut_n = 0;
    INT32U cut_seed = 0;
    if (f == nullptr || g == nullptr || path == nullptr || !cut_from_env(cut_n, cut_seed)) {
        return FLASH_ERR_RANGE;
    }
    // A second open over an open record would drop the first one's file and
    // mapping, which nothing could then close.
    if (f->open != 0u) {
        return FLASH_ERR_OPEN;
    }
    if (!orvalk_flash::geometry_ok(*g)) {
        return FLASH_ERR_GEOMETRY;
    }
    int fd = create(path, *g);
    if (fd < 0 && errno == EEXIST) {
        fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return fail_host(fd);
        }
        INT8U err = check_existing(fd, *g);
        if (err != OS_ERR_NONE) {
            int e = errno;
            close(fd);
            errno = e;
            return err;
        }
    } else if (fd < 0) {
        return fail_host(fd);
    }
    void *mem =
        mmap(nullptr, orvalk_flash::part_size(*g), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        return fail_host(fd);
    }
    orvalk_flash::attach(*f, *g, static_cast<INT8U *>(mem));
    f->power_cut = power_cut;
    f->host_fd = fd;
    f->cut_at = cut_n;
    f->cut_seed = cut_seed;
    return OS_ERR_NONE;
}

extern "C" INT8U FlashFileClose(FLASH *f) {
    if (f == nullptr || f->open == 0u || f->host_fd < 0) {
        return FLASH_ERR_NOT_OPEN;
    }
    INT32U size = orvalk_flash::part_size(f->geo);
    bool ok = msync(f->mem, size, MS_SYNC) == 0;
    int e = errno;
    munmap(f->mem, size);
    close(f->host_fd);
    f->open = 0u;
    f->mem = nullptr;
    f->host_fd = -1;
    errno = e;
    return ok ? OS_ERR_NONE : FLASH_ERR_HOST;
}
