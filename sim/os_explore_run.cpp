// os_explore_run.cpp - one run of a scenario with a schedule of injected
// interrupts (see os_explore.h for what a point is).
//
// Invariants this file owns:
//  - the port's hooks are set only while run_once runs the scenario;
//  - points are counted in the order the run reaches them, from 1, and the
//    schedule's next interrupt is delivered at the point of its number;
//  - a run that is abandoned (a task never blocks, too many points) leaves
//    through the host: the task is suspended, the host resumes and the host
//    hook unwinds the host's stack to run_once; the next OSInit forgets the
//    rest.
#include <csetjmp>
#include <cstdio>

#include "os_explore_impl.h"
#include "os_sim_explore.h"

namespace os_explore {

namespace {

struct State {
    const OS_EXPLORE_SCENARIO *sc;
    const Inj *next;
    const Inj *end;
    std::uint32_t point;
    std::uint32_t since_host;
    std::uint32_t max_points;
    std::uint32_t host_ticks; // ticks the host raises in the plain run
    bool fingerprinting;      // only the plain run's fingerprint is ever used
    std::uint32_t fingerprint;
    std::uint32_t count[256];
    Outcome abandoned;
    Run *run;
};

State g;
std::vector<Delivery> g_delivered; // this run's; keeps its room from run to run
std::jmp_buf g_unwind;
std::string g_reason;

void deliver(std::uint8_t src) {
    if (g.count[src] >= source_max(*g.sc, src)) {
        return;
    }
    ++g.count[src];
    if (src == 0u) {
        // Only a tick the host would still raise may come early.
        if (os_sim::host_ticks() + os_sim::ticks_early() >= g.host_ticks) {
            --g.count[src];
            return;
        }
        g_delivered.push_back({g.point, src, static_cast<std::uint8_t>(OSPrioCur)});
        os_sim::tick_early();
    } else {
        g_delivered.push_back({g.point, src, static_cast<std::uint8_t>(OSPrioCur)});
        const OS_EXPLORE_SOURCE &s = g.sc->sources[src - 1u];
        OSSimInterruptLine(s.line, s.handler, s.arg);
    }
}

void abandon(Outcome why) {
    g.abandoned = why;
    os_sim::to_host();
}

void on_point(os_sim::PointKind kind) {
    ++g.point;
    ++g.since_host;
    if (g.fingerprinting) {
        g.fingerprint = fnv(g.fingerprint, static_cast<std::uint32_t>(kind) << 8u | OSPrioCur);
        g.fingerprint = fnv(g.fingerprint, OSTime);
    }
    if (g.since_host > g.max_points / 2u) {
        abandon(Outcome::NeverBlocks);
        return;
    }
    if (g.point > g.max_points) {
        abandon(Outcome::TooLong);
        return;
    }
    // Past the entry before delivering: the interrupt may switch to another
    // task, whose points come before this call returns.
    while (g.next != g.end && g.next->point == g.point) {
        const std::uint8_t src = g.next->src;
        ++g.next;
        deliver(src);
    }
}

void on_host() {
    g.since_host = 0u;
    if (g.abandoned != Outcome::Pass) {
        std::longjmp(g_unwind, 1);
    }
}

std::uint32_t sources_fingerprint(const OS_EXPLORE_SCENARIO &sc) {
    std::uint32_t h = fnv(kFnvBasis, sc.ticks);
    h = fnv(h, sc.nsources);
    for (std::uint32_t i = 0u; i < sc.nsources; ++i) {
        h = fnv(h, sc.sources[i].line);
        h = fnv(h, sc.sources[i].max);
    }
    return h;
}

// The run's outcome once the scenario has returned with rc, in order of
// precedence: the port's faults, the kernel's consistency, the checks.
void judge(int rc, Run &run) {
    if (OSSimFaultCount() != 0u) {
        run.outcome = Outcome::PortFault;
        run.reason = std::string("port fault: ") + OSSimFaultText();
        return;
    }
    if (const char *broken = OS_KernelCheck(); broken != nullptr) {
        run.outcome = Outcome::Kernel;
        run.reason = std::string("kernel inconsistent: ") + broken;
        return;
    }
    if (rc != 0) {
        run.outcome = Outcome::Checks;
        run.reason = !g_reason.empty()
                         ? g_reason
                         : "the scenario's checks failed (it returned " + std::to_string(rc) + ")";
    }
}

} // namespace

bool failed(Outcome o) { return o != Outcome::Pass; }

const char *outcome_name(Outcome o) {
    switch (o) {
    case Outcome::Pass:
        return "pass";
    case Outcome::Checks:
        return "checks";
    case Outcome::PortFault:
        return "port fault";
    case Outcome::Kernel:
        return "kernel check";
    case Outcome::NeverBlocks:
        return "never blocks";
    case Outcome::TooLong:
        return "too long";
    case Outcome::Crash:
        return "crash";
    case Outcome::Hung:
        return "hung";
    }
    return "?";
}

Run run_once(const OS_EXPLORE_SCENARIO &sc, const Schedule &s, const Limits &lim) {
    const std::uint32_t max_points = lim.max_points;
    Run run;
    g = State{};
    g.sc = &sc;
    g.next = s.data();
    g.end = s.data() + s.size();
    g.max_points = max_points;
    g.host_ticks = lim.ticks;
    g.fingerprinting = s.empty();
    g.fingerprint = g.fingerprinting ? sources_fingerprint(sc) : 0u;
    g.run = &run;
    g_delivered.clear();
    g_reason.clear();
    // volatile: read after a longjmp back into this frame.
    volatile int rc = 0;
    os_sim::set_hooks(on_point, on_host);
    if (setjmp(g_unwind) == 0) {
        rc = sc.run(sc.arg);
    }
    os_sim::set_hooks(nullptr, nullptr);
    run.points = g.point;
    if (lim.deliveries) {
        run.delivered = g_delivered;
    }
    run.ticks = os_sim::host_ticks();
    run.fingerprint = g.fingerprint;
    if (g.abandoned == Outcome::NeverBlocks) {
        run.outcome = Outcome::NeverBlocks;
        run.reason = "a task never blocks: the task at priority " + std::to_string(OSPrioCur) +
                     " ran " + thousands(max_points / 2u) + " points without the host running";
    } else if (g.abandoned == Outcome::TooLong) {
        run.outcome = Outcome::TooLong;
        run.reason = "the run went past " + thousands(max_points) + " points";
    } else {
        judge(rc, run);
    }
    return run;
}

std::vector<std::uint8_t> source_ids(const OS_EXPLORE_SCENARIO &sc) {
    std::vector<std::uint8_t> ids;
    if (sc.ticks != 0u) {
        ids.push_back(0u);
    }
    for (std::uint32_t i = 1u; i <= sc.nsources; ++i) {
        ids.push_back(static_cast<std::uint8_t>(i));
    }
    return ids;
}

std::uint32_t source_max(const OS_EXPLORE_SCENARIO &sc, std::uint8_t src) {
    if (src == 0u) {
        return sc.ticks;
    }
    return src <= sc.nsources ? sc.sources[src - 1u].max : 0u;
}

std::string source_name(const OS_EXPLORE_SCENARIO &sc, std::uint8_t src) {
    if (src == 0u) {
        return "tick";
    }
    const char *name = sc.sources[src - 1u].name;
    return name != nullptr && name[0] != '\0' ? name
                                              : "line " + std::to_string(sc.sources[src - 1u].line);
}

bool room_for(const OS_EXPLORE_SCENARIO &sc, const Schedule &s, std::uint8_t src) {
    std::uint32_t n = 0u;
    for (const Inj &i : s) {
        n += i.src == src ? 1u : 0u;
    }
    return n < source_max(sc, src);
}

std::uint32_t fnv(std::uint32_t h, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        h = (h ^ (v & 0xFFu)) * 16777619u;
        v >>= 8u;
    }
    return h;
}

std::string thousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0u && (digits.size() - i) % 3u == 0u) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

} // namespace os_explore

void OSExploreReason(const char *text) {
    if (text != nullptr && os_explore::g_reason.empty()) {
        os_explore::g_reason = text;
    }
}
