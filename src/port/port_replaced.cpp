/*
 * port_replaced.cpp - the one look-up of the C library's own functions
 * behind the port's replacements (the table: port_replaced.h).
 */
#include <dlfcn.h>

#include <atomic>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

struct Row {
    const char *name;
    Need need;
};

// Indexed by Replaced, so the rows must keep that enum's order; X(kill, Always) becomes {"kill",
// Need::Always}.
constexpr Row kRows[kReplacedCount] = {
#define ORVALK_ROW(name, need) {#name, Need::need},
    ORVALK_REPLACED(ORVALK_ROW)
#undef ORVALK_ROW
};

// Null means not found so far, so a missing function is searched for again on each call.
std::atomic<void *> g_library[kReplacedCount];

} // namespace

void *library_function(Replaced r, bool needed) {
    void *sym = g_library[r].load(std::memory_order_acquire);
    // dlsym may allocate and so re-enter through a replaced allocator function; the flag makes
    // that inner call skip the search, which would otherwise recurse.
    if (sym == nullptr && kRows[r].need != Need::Own && !tl_looking_up) {
        tl_looking_up = true;
        sym = dlsym(RTLD_NEXT, kRows[r].name);
        tl_looking_up = false;
        g_library[r].store(sym, std::memory_order_release);
    }
    if (sym == nullptr && needed) {
        die("cannot find the C library's ", kRows[r].name);
    }
    return sym;
}

const char *replaced_name(Replaced r) { return kRows[r].name; }

void look_up_replaced() {
    // Only Always rows pass needed as true; a null for the others does not end the program here.
    for (int r = 0; r < kReplacedCount; ++r) {
        (void)library_function(static_cast<Replaced>(r), kRows[r].need == Need::Always);
    }
}

namespace {
__attribute__((constructor)) void look_up_at_start() { look_up_replaced(); }
} // namespace

} // namespace os_cpu_impl
