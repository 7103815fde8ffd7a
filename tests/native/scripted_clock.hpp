// A clock for the miners' deadlines in tests: its first pass_at readings are 0, every later one a
// time far past any deadline. Readings are counted atomically, so in a parallel phase the reading
// that passes the deadline is the same whatever the schedule.
#pragma once

#include <atomic>
#include <cstdint>

#include "module/deadline.hpp"

struct ScriptedClock {
    std::atomic<std::int64_t> reads{0};
    std::int64_t pass_at = 0;

    explicit ScriptedClock(std::int64_t pass = 0) : pass_at(pass) {}
    tarsel::MiningClock clock() { return tarsel::MiningClock(&now, this); }

    static std::int64_t now(void* ctx) {
        auto* c = static_cast<ScriptedClock*>(ctx);
        return c->reads.fetch_add(1) < c->pass_at ? 0 : 4000000000000000000LL;
    }
};
