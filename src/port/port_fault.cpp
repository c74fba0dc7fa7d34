/*
 * port_fault.cpp - the fatal signals' handler and what its line says: the
 * thread, the faulting address, the function the interrupted instruction is
 * in, and a short backtrace of the thread that took it (the rules of the
 * end: port_end.cpp).
 *
 * Called from the fatal handler once every other port thread has been
 * ended, so that nothing else runs in the system while it looks (the
 * look-ups take the dynamic loader's locks, which an ended thread could
 * only have held while it loaded a library). No allocation: a symbol table
 * is read from the object's file, mapped for the look-up and unmapped.
 *
 * The program's own functions are named from its file's full symbol table
 * (/proc/self/exe, .symtab), so static functions and a program linked
 * without -rdynamic are named too; a function of a shared library from that
 * library's file (.symtab where it has one, else .dynsym). A stripped
 * program's functions show as offsets into it.
 */
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os_rec.h"
#include "port_internal.h"

namespace os_cpu_impl {

namespace {

constexpr int kFrames = 8;            // shown of the faulting thread's stack
constexpr int kUnwound = kFrames + 8; // the handler's own frames come first

// The main program's load bias and the addresses its segments cover, from
// the auxiliary vector (no loader lock).
uintptr_t g_exe_bias = 0;
uintptr_t g_exe_lo = 0;
uintptr_t g_exe_hi = 0;

void find_program_segments() {
    auto *phdr = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
    size_t n = getauxval(AT_PHNUM);
    if (phdr == nullptr) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (phdr[i].p_type == PT_PHDR) {
            g_exe_bias = reinterpret_cast<uintptr_t>(phdr) - phdr[i].p_vaddr;
        }
    }
    g_exe_lo = UINTPTR_MAX;
    for (size_t i = 0; i < n; ++i) {
        if (phdr[i].p_type == PT_LOAD) {
            uintptr_t lo = g_exe_bias + phdr[i].p_vaddr;
            g_exe_lo = lo < g_exe_lo ? lo : g_exe_lo;
            g_exe_hi = lo + phdr[i].p_memsz > g_exe_hi ? lo + phdr[i].p_memsz : g_exe_hi;
        }
    }
}

struct Image {
    const unsigned char *data;
    size_t size;
};

bool in_image(const Image &im, size_t off, size_t len) {
    return off <= im.size && len <= im.size - off;
}

// The function symbol of table sec that contains rel; its name into buf.
bool search_table(const Image &im, const ElfW(Shdr) * sh, size_t nsec, const ElfW(Shdr) & sec,
                  uintptr_t rel, char *buf, size_t n, uintptr_t *off) {
    if (sec.sh_link >= nsec || !in_image(im, sec.sh_offset, sec.sh_size)) {
        return false;
    }
    const ElfW(Shdr) &strs = sh[sec.sh_link];
    if (!in_image(im, strs.sh_offset, strs.sh_size)) {
        return false;
    }
    const auto *syms = reinterpret_cast<const ElfW(Sym) *>(im.data + sec.sh_offset);
    size_t count = sec.sh_size / sizeof(ElfW(Sym));
    const ElfW(Sym) *best = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const ElfW(Sym) &s = syms[i];
        unsigned type = s.st_info & 0xfu;
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
            rel < s.st_value || rel - s.st_value >= (s.st_size != 0u ? s.st_size : 1u)) {
            continue;
        }
        if (best == nullptr || s.st_value > best->st_value) {
            best = &s;
        }
    }
    if (best == nullptr || best->st_name >= strs.sh_size) {
        return false;
    }
    const char *name = reinterpret_cast<const char *>(im.data + strs.sh_offset + best->st_name);
    std::snprintf(buf, n, "%.*s", static_cast<int>(strnlen(name, strs.sh_size - best->st_name)),
                  name);
    *off = rel - best->st_value;
    return true;
}

// The function of the mapped ELF file that holds pc, for a file loaded with
// this bias: the full table first, the dynamic one after.
bool search_image(const Image &im, uintptr_t pc, uintptr_t bias, char *buf, size_t n,
                  uintptr_t *off) {
    if (im.size < sizeof(ElfW(Ehdr)) || std::memcmp(im.data, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    const auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(im.data);
    if (eh->e_shentsize != sizeof(ElfW(Shdr)) ||
        !in_image(im, eh->e_shoff, static_cast<size_t>(eh->e_shnum) * sizeof(ElfW(Shdr)))) {
        return false;
    }
    const auto *sh = reinterpret_cast<const ElfW(Shdr) *>(im.data + eh->e_shoff);
    uintptr_t rel = eh->e_type == ET_DYN ? pc - bias : pc;
    for (unsigned type : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (size_t i = 0; i < eh->e_shnum; ++i) {
            if (sh[i].sh_type == type &&
                search_table(im, sh, eh->e_shnum, sh[i], rel, buf, n, off)) {
                return true;
            }
        }
    }
    return false;
}

bool search_file(const char *path, uintptr_t pc, uintptr_t bias, char *buf, size_t n,
                 uintptr_t *off) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    void *map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (map == MAP_FAILED) {
        return false;
    }
    Image im{static_cast<const unsigned char *>(map), static_cast<size_t>(st.st_size)};
    bool found = search_image(im, pc, bias, buf, n, off);
    munmap(map, im.size);
    return found;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// "function+0xoff", with " in library" for a shared library's; where no
// symbol covers pc, "object+0xoff" or "??". back: looked up that many bytes
// before pc (a return address: inside the call), the offset still of pc.
void where_is(uintptr_t at, uintptr_t back, char *buf, size_t n) {
    uintptr_t pc = at - back;
    char fn[96];
    uintptr_t off = 0;
    if (pc >= g_exe_lo && pc < g_exe_hi) {
        if (search_file("/proc/self/exe", pc, g_exe_bias, fn, sizeof fn, &off)) {
            std::snprintf(buf, n, "%s+0x%lx", fn, static_cast<unsigned long>(off + back));
        } else {
            std::snprintf(buf, n, "the program+0x%lx", static_cast<unsigned long>(at - g_exe_bias));
        }
        return;
    }
    Dl_info info{};
    void *addr = reinterpret_cast<void *>(pc);
    if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) {
        std::snprintf(buf, n, "??");
        return;
    }
    auto bias = reinterpret_cast<uintptr_t>(info.dli_fbase);
    const char *lib = base_name(info.dli_fname);
    if (search_file(info.dli_fname, pc, bias, fn, sizeof fn, &off)) {
        std::snprintf(buf, n, "%s+0x%lx in %s", fn, static_cast<unsigned long>(off + back), lib);
    } else {
        std::snprintf(buf, n, "%s+0x%lx", lib, static_cast<unsigned long>(at - bias));
    }
}

uintptr_t context_pc(const void *ctx) {
    const auto *uc = static_cast<const ucontext_t *>(ctx);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#endif
}

// The signals whose si_addr is the address the fault concerns.
bool has_fault_address(int sig, const siginfo_t *si) {
    return si->si_code > 0 &&
           (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP);
}

// Caught in every thread: one line, the fatal hook (the console restores the
// terminal there), then the end a plain program would have. SIGQUIT
// (Ctrl-\) is among them for the terminal's sake; it still dumps core.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                                 SIGABRT, SIGTRAP, SIGSYS, SIGQUIT};

const char *overflow_detail(int sig, const siginfo_t *si) {
    const PortThread *t = find_thread(sys_gettid());
    if (t != nullptr && t->guard_lo != nullptr) {
        auto *addr = static_cast<unsigned char *>(si->si_addr);
        if (sig == SIGSEGV && addr >= t->guard_lo && addr < t->guard_lo + kGuardSize) {
            return " (stack overflow)";
        }
    }
    return "";
}

// The handler's thread group takes sig's default action once the handler
// returns. A fault of an instruction (si_code > 0) comes again when it is
// run again, with its own signal information; any other signal is sent
// again and waits, unblocked in the mask the return restores.
void take_default_action(int sig, const siginfo_t *si, ucontext_t *uc) {
    note_fault_group(sig);
    signal(sig, SIG_DFL);
    sigdelset(&uc->uc_sigmask, sig);
    bool refaults =
        si->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
    if (!refaults) {
        sys_tkill(sys_gettid(), sig);
    }
}

void fatal_handler(int sig, siginfo_t *si, void *ctx) {
    char name[32];
    const char *what = signal_name(sig, name, sizeof name);
    const char *detail = overflow_detail(sig, si);
    claim_fatal(what, detail);
    int self = sys_gettid();
    g_stopping.store(1);
    end_other_threads(self); // first: the look-ups below then meet no other thread
    char who[kWhoSize], where[200];
    describe_thread(find_thread(self), self, who, sizeof who);
    describe_fault(sig, si, ctx, where, sizeof where);
    say(2, "Orvalk FATAL: %s%s in the %s%s\n", what, detail, who, where);
    write_backtrace(ctx);
    void (*hook)(void) = g_fatal_hook.load();
    if (hook != nullptr) {
        hook();
    }
    reap_ended_threads();
    (void)OSRecFlush();
    take_default_action(sig, si, static_cast<ucontext_t *>(ctx));
}

} // namespace

const char *signal_name(int sig, char *buf, size_t n) {
    const char *abbrev = sigabbrev_np(sig);
    if (abbrev == nullptr) {
        std::snprintf(buf, n, "signal %d", sig);
    } else {
        std::snprintf(buf, n, "SIG%s", abbrev);
    }
    return buf;
}

void describe_thread(const PortThread *t, int tid, char *buf, size_t n) {
    if (t == nullptr) {
        // Before OSInit the port knows no thread of its own, but the leader
        // of the program's thread group is its main thread all the same.
        if (g_inited.load() == 0 && tid == static_cast<int>(syscall(SYS_getpid))) {
            std::snprintf(buf, n, "main thread");
        } else {
            std::snprintf(buf, n, "thread %d", tid);
        }
        return;
    }
    switch (t->kind) {
    case Kind::Main:
        std::snprintf(buf, n, "main thread");
        break;
    case Kind::Schedule:
        std::snprintf(buf, n, "schedule thread");
        break;
    case Kind::Interrupt:
        std::snprintf(buf, n, "interrupt thread");
        break;
    case Kind::Task: {
        char label[OS_TASK_NAME_SIZE + 8u];
        task_label(*t, label, sizeof label);
        std::snprintf(buf, n, "task thread (priority %u) \"%s\"", t->prio, label);
        break;
    }
    }
}

void prepare_fault_reports() {
    find_program_segments();
    // The first backtrace loads the unwinder: done here, not in a handler.
    void *frames[2];
    sanitizer_ignore_allocations(true);
    (void)backtrace(frames, 2);
    sanitizer_ignore_allocations(false);
}

void describe_fault(int sig, const siginfo_t *si, const void *ctx, char *buf, size_t n) {
    uintptr_t pc = context_pc(ctx);
    char where[160];
    where_is(pc, 0u, where, sizeof where);
    if (has_fault_address(sig, si)) {
        std::snprintf(buf, n, " at address 0x%lx, in %s (pc 0x%lx)",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(si->si_addr)), where,
                      static_cast<unsigned long>(pc));
    } else {
        std::snprintf(buf, n, ", in %s (pc 0x%lx)", where, static_cast<unsigned long>(pc));
    }
}

// The unwinder passes through the handler and the signal frame to the
// interrupted instruction; the backtrace shown starts there. Return
// addresses are looked up one byte back, inside the call.
void write_backtrace(const void *ctx) {
    void *frames[kUnwound];
    int count = backtrace(frames, kUnwound);
    uintptr_t pc = context_pc(ctx);
    int first = 0;
    while (first < count && reinterpret_cast<uintptr_t>(frames[first]) != pc) {
        ++first;
    }
    if (first == count) {
        first = 0;
    }
    for (int i = first; i < count && i - first < kFrames; ++i) {
        auto at = reinterpret_cast<uintptr_t>(frames[i]);
        char where[160];
        where_is(at, i == first ? 0u : 1u, where, sizeof where);
        say(2, "Orvalk:   #%d %s (pc 0x%lx)\n", i - first, where, static_cast<unsigned long>(at));
    }
}

void install_fatal_handlers() {
    prepare_fault_reports();
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = fatal_handler;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace os_cpu_impl
