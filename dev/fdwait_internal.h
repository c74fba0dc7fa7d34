// fdwait_internal.h - the table of waits that the task side (fdwait.cpp)
// and the watching host thread (fdwait_watch.cpp) share. Not installed.
//
// Each slot's state word is (generation << 3) | phase. A wait claims a free
// slot with a new generation, so a poll result the watcher took for an
// earlier wait of the same slot can never complete a later one: the
// watcher's compare-and-swap names the generation it polled.
//
//   FREE --task claims--> CLAIMED --task fills fd, events--> ARMED
//   ARMED --watcher: poll found it ready--> FIRED --line handler--> POSTED
//   ARMED/FIRED/POSTED --task, after its pend--> CLAIMED --> FREE
//
// The watcher runs beside the simulated processor, so the words are atomic;
// the task side and the line handler run on the processor one at a time.
#ifndef ORVALK_FDWAIT_INTERNAL_H
#define ORVALK_FDWAIT_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "fdwait.h"

namespace orvalk_fdwait {

enum Phase : std::uint32_t { kFree = 0, kClaimed = 1, kArmed = 2, kFired = 3, kPosted = 4 };

constexpr std::uint32_t kPhaseMask = 7u;

constexpr std::uint32_t word(std::uint32_t gen, Phase p) { return (gen << 3) | p; }
constexpr Phase phase_of(std::uint32_t w) { return static_cast<Phase>(w & kPhaseMask); }

struct Slot {
    std::atomic<std::uint32_t> state{0};
    std::atomic<int> fd{-1};
    std::atomic<short> events{0};  // poll(2) events
    std::atomic<short> revents{0}; // written by the watcher before FIRED
    OS_EVENT *sem = nullptr;
};

extern Slot g_slots[FDWAIT_MAX];
// The eventfd that wakes the watcher when the table changes.
extern int g_wake_fd;

// Starts the watcher thread on g_slots and g_wake_fd, raising line when a
// wait is ready. 0, or an errno value.
int start_watcher(INT8U line);
// Makes the watcher look at the table again.
void wake_watcher();

} // namespace orvalk_fdwait

#endif
