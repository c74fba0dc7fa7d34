// os_explore_check.cpp - the explorer's checks of what it is given: the
// scenario and the options (see os_explore_impl.h). A refused input is
// answered with one line saying why, and nothing is run.
#include <cstring>

#include "os_explore_impl.h"
#include "os_explore_pool.h"

namespace os_explore {

namespace {

constexpr std::uint32_t kMaxBound = 16u; // interrupts in one schedule

} // namespace

std::string check_scenario(const OS_EXPLORE_SCENARIO *sc) {
    if (sc == nullptr || sc->run == nullptr) {
        return "no scenario function";
    }
    const char *n = sc->name;
    const std::size_t len = n != nullptr ? std::strlen(n) : 0u;
    if (len == 0u || len > 40u ||
        std::strspn(n, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != len) {
        return std::string("the scenario's name '") + (n != nullptr ? n : "") +
               "' is not 1 to 40 letters, digits and '_'";
    }
    if (sc->nsources > 254u || (sc->nsources != 0u && sc->sources == nullptr)) {
        return "the scenario's source table is missing or has more than 254 sources";
    }
    for (std::uint32_t i = 0; i < sc->nsources; ++i) {
        const OS_EXPLORE_SOURCE &s = sc->sources[i];
        const std::string what = "source " + std::to_string(i + 1u) + " ('" +
                                 source_name(*sc, static_cast<std::uint8_t>(i + 1u)) + "')";
        if (s.line < 1u || s.line > 7u) {
            return what + " is on line " + std::to_string(s.line) +
                   ", outside 1..7 (line 0 is the tick)";
        }
        if (s.handler == nullptr) {
            return what + " has no handler";
        }
        if (s.max == 0u) {
            return what + " may arrive 0 times: give it a maximum of 1 or more";
        }
    }
    if (sc->ticks > 1000000u) {
        return "the scenario allows more than 1,000,000 early ticks";
    }
    return "";
}

std::string check_options(const OS_EXPLORE_OPTIONS &o) {
    if (o.shards != 0u || o.shard != 0u) {
        if (o.shards == 0u || o.shard < 1u || o.shard > o.shards) {
            return "shard " + std::to_string(o.shard) + "/" + std::to_string(o.shards) +
                   " is outside 1.." + std::to_string(o.shards == 0u ? 1u : o.shards) +
                   " (give K/N with 1 <= K <= N)";
        }
    }
    if (o.jobs > kMaxJobs) {
        return "more than " + std::to_string(kMaxJobs) + " jobs";
    }
    if (o.replay != nullptr) {
        return "";
    }
    if (o.record != nullptr) {
        return "a timeline (record) is written for a replay only: give the token too";
    }
    switch (o.strategy) {
    case OS_EXPLORE_EXHAUSTIVE:
        if (o.bound > kMaxBound) {
            return "a bound above " + std::to_string(kMaxBound) + " interrupts";
        }
        return "";
    case OS_EXPLORE_RANDOM:
        if (o.bound == 0u || o.bound > kMaxBound) {
            return "the random strategy needs a bound of 1 to " + std::to_string(kMaxBound) +
                   " interrupts per run";
        }
        if (o.runs == 0u && o.millis == 0u) {
            return "the random strategy needs a budget: a number of runs or a time";
        }
        return "";
    case OS_EXPLORE_DEPTH:
        if (o.depth == 0u || o.depth > kMaxBound) {
            return "the depth strategy needs a depth of 1 to " + std::to_string(kMaxBound);
        }
        if (o.runs == 0u && (o.confidence == 0u || o.confidence > 999u)) {
            return "the depth strategy needs a number of runs or a confidence of 1 to 999 per "
                   "mille";
        }
        return "";
    default:
        return "unknown strategy " + std::to_string(o.strategy);
    }
}

} // namespace os_explore
