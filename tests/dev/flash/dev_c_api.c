/*
 * dev_c_api.c - the flash's and the descriptor wait's headers as a C11
 * program sees them: every public function referenced, and a short run of
 * the simulated part (erase, program, the refusals, a power cut) from C.
 * Built strictly (C11, no extensions), on the simulation port.
 */
#include <stdio.h>
#include <string.h>

#include "flash.h"
#include "flash_sim.h"

static int failed;

static void expect(int cond, const char *what) {
    if (!cond) {
        printf("FAIL dev_c_api: %s\n", what);
        failed = 1;
    }
}

int main(void) {
    static INT8U mem[2u * 64u];
    FLASH f;
    FLASH_GEOMETRY g = {16u, 64u, 2u, 0u, 0u};
    INT8U data[2] = {0x12u, 0x34u};
    INT8U back[2] = {0u, 0u};
    INT8U one = 0xFFu;

    OSInit();
    memset(&f, 0, sizeof f);
    FlashSimBlank(mem, sizeof mem);
    expect(FlashSimOpen(&f, &g, mem, sizeof mem) == OS_ERR_NONE, "open");
    expect(FlashSize(&f) == sizeof mem, "size");
    expect(FlashProgram(&f, 64u, data, 2u) == OS_ERR_NONE, "program");
    expect(FlashRead(&f, 64u, back, 2u) == OS_ERR_NONE && back[0] == 0x12u && back[1] == 0x34u, "read");
    expect(FlashProgram(&f, 64u, &one, 1u) == FLASH_ERR_BITS, "a 0 bit back to 1");
    expect(FlashProgram(&f, 15u, data, 2u) == FLASH_ERR_PAGE, "across a page");
    expect(FlashEraseSector(&f, 64u) == OS_ERR_NONE && mem[64] == 0xFFu, "erase");
    expect(FlashCutAt(&f, f.ops + 1u, 3u) == OS_ERR_NONE, "cut");
    expect(FlashEraseSector(&f, 0u) == FLASH_ERR_POWER && f.dead == 1u, "the cut erase");
    expect(FlashRead(&f, 0u, back, 1u) == FLASH_ERR_POWER, "after the cut");
    if (!failed) {
        printf("PASS dev_c_api\n");
    }
    return failed;
}
