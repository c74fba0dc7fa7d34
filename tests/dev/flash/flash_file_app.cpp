// flash_file_app MODE FILE - the NOR part in a file on the Linux port, one
// step per run, ending in "PASS <mode>" (status 0) or "FAIL <mode>: why".
//
//   write  opens FILE (created erased when absent), programs page 1 of
//          sector 0 with the pattern and erases sector 1, from a task
//   check  opens FILE and finds page 1 of sector 0 as write left it and
//          everything else erased; then programs a 1 bit back over a 0
//          (refused, the file unchanged)
//   cut    erases sector 1, then programs its page 0 with the pattern: run
//          with ORVALK_FLASH_CUT=2:<seed>, the program ends in the program
//   open   opens FILE and prints the result code (a file of the wrong
//          size or geometry is refused)
//   reopen opens FILE, then opens the same record again, over FILE and
//          over another path: refused (FLASH_ERR_OPEN), the first open's
//          file and mapping kept, no descriptor leaked, no file made; once
//          closed the record opens again
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flash_file.h"
#include "orvalk.h"
#include "os_cpu.h"

namespace {

constexpr FLASH_GEOMETRY kGeo{256u, 4096u, 4u, 1u, 2u};
const char *g_mode = "?";
const char *g_path = "";
FLASH g_flash;
OS_STK g_stk[4096];

#define CHECK(cond, ...)                      \
    do {                                      \
        if (!(cond)) {                        \
            std::printf("FAIL %s: ", g_mode); \
            std::printf(__VA_ARGS__);         \
            std::printf("\n");                \
            std::exit(1);                     \
        }                                     \
    } while (0)

void pattern(INT8U *p, INT32U n) {
    for (INT32U i = 0; i < n; ++i) {
        p[i] = static_cast<INT8U>(i * 7u + 3u);
    }
}

void open_part() {
    INT8U err = FlashFileOpen(&g_flash, &kGeo, g_path);
    CHECK(err == OS_ERR_NONE, "FlashFileOpen: %u (%s)", err, std::strerror(errno));
}

void write_mode() {
    INT8U page[256];
    pattern(page, 256);
    INT32U t0 = OSTimeGet();
    CHECK(FlashProgram(&g_flash, 256, page, 256) == OS_ERR_NONE, "program");
    CHECK(FlashEraseSector(&g_flash, 4096) == OS_ERR_NONE, "erase");
    CHECK(OSTimeGet() - t0 >= 3u, "program and erase took %lu ticks, not 3",
          static_cast<unsigned long>(OSTimeGet() - t0));
    CHECK(FlashFileClose(&g_flash) == OS_ERR_NONE, "close");
}

void check_mode() {
    static INT8U all[4u * 4096u];
    CHECK(FlashRead(&g_flash, 0, all, sizeof all) == OS_ERR_NONE, "read");
    INT8U page[256];
    pattern(page, 256);
    CHECK(std::memcmp(all + 256, page, 256) == 0, "page 1 is not what the first run programmed");
    for (INT32U i = 0; i < sizeof all; ++i) {
        CHECK((i >= 256 && i < 512) || all[i] == 0xFF, "byte 0x%lx is 0x%02x, not erased",
              static_cast<unsigned long>(i), all[i]);
    }
    INT8U back = 0xFF;
    CHECK(FlashProgram(&g_flash, 257, &back, 1) == FLASH_ERR_BITS, "a 0 bit programmed back to 1");
    CHECK(FlashRead(&g_flash, 257, &back, 1) == OS_ERR_NONE && back == page[1], "the refused program changed the part");
}

void cut_mode() {
    INT8U page[256];
    pattern(page, 256);
    CHECK(FlashEraseSector(&g_flash, 4096) == OS_ERR_NONE, "erase");
    std::printf("PROGRAMMING\n");
    std::fflush(stdout);
    INT8U err = FlashProgram(&g_flash, 4096, page, 256);
    CHECK(false, "the program came back (%u): no power cut", err);
}

// Descriptors the process holds, to see a refused open leave none behind.
int open_fds() {
    DIR *dir = opendir("/proc/self/fd");
    int n = 0;
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++n;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return n;
}

void reopen_mode() {
    open_part();
    const INT32S fd = g_flash.host_fd;
    INT8U *const mem = g_flash.mem;
    const int fds = open_fds();
    const std::string other = std::string(g_path) + ".other";
    CHECK(FlashFileOpen(&g_flash, &kGeo, g_path) == FLASH_ERR_OPEN, "the same file opened twice");
    CHECK(FlashFileOpen(&g_flash, &kGeo, other.c_str()) == FLASH_ERR_OPEN,
          "an open record opened over another file");
    struct stat st {};
    CHECK(stat(other.c_str(), &st) != 0, "the refused open made %s", other.c_str());
    CHECK(g_flash.host_fd == fd && g_flash.mem == mem && g_flash.open == 1u,
          "the refused open changed the record");
    CHECK(open_fds() == fds, "the refused opens left %d descriptors", open_fds() - fds);
    const INT8U zero = 0x00;
    CHECK(FlashProgram(&g_flash, 0, &zero, 1) == OS_ERR_NONE, "program after the refusals");
    CHECK(FlashFileClose(&g_flash) == OS_ERR_NONE, "close");
    open_part();
    INT8U back = 0xFF;
    CHECK(FlashRead(&g_flash, 0, &back, 1) == OS_ERR_NONE && back == zero,
          "the first open's program is not in the file");
    CHECK(FlashFileClose(&g_flash) == OS_ERR_NONE, "second close");
}

void task(void *) {
    open_part();
    if (std::strcmp(g_mode, "write") == 0) {
        write_mode();
    } else if (std::strcmp(g_mode, "check") == 0) {
        check_mode();
    } else {
        cut_mode();
    }
    std::printf("PASS %s\n", g_mode);
    std::exit(0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::printf("usage: flash_file_app write|check|cut|open|reopen FILE\n");
        return 2;
    }
    g_mode = argv[1];
    g_path = argv[2];
    if (std::strcmp(g_mode, "open") == 0) {
        INT8U err = FlashFileOpen(&g_flash, &kGeo, g_path);
        std::printf("open: %u\n", err);
        return 0;
    }
    if (std::strcmp(g_mode, "reopen") == 0) {
        reopen_mode();
        std::printf("PASS reopen\n");
        return 0;
    }
    OSInit();
    OSTaskCreateExt(task, nullptr, &g_stk[4095], 10, 10, &g_stk[0], 4096, nullptr, OS_TASK_OPT_NONE);
    OSStart();
    return 1;
}
