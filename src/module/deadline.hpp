// The time limit of one call and the clock it reads: the miners' step rhythm and the fused fits'
// stage checks. Every caller takes the clock as a parameter (the monotonic clock by default), so a
// test can script the readings and place a deadline in a chosen phase of any miner or stage of any
// fit.
#pragma once

#include <cstdint>

#include "module/guards.hpp"

namespace tarsel {

// A reading in nanoseconds; ctx is handed back untouched.
class MiningClock {
public:
    using Fn = std::int64_t (*)(void* ctx);

    MiningClock() = default;
    MiningClock(Fn fn, void* ctx) : fn_(fn), ctx_(ctx) {}

    std::int64_t now() const { return fn_(ctx_); }

    // The monotonic (steady) clock.
    static std::int64_t steady_ns(void* ctx);

private:
    Fn fn_ = &steady_ns;
    void* ctx_ = nullptr;
};

// timeout_s > 0 sets a deadline at construction: the clock's reading plus timeout_s x 1e9 ns,
// truncated. A product beyond the signed 64-bit nanosecond range (+inf included), or a sum that
// would overflow, gives a deadline that is never reached (and the clock is not read for a product
// out of range). timeout_s = 0, negative or NaN: no deadline, no clock read, no step counted.
//
// Serial loops call step() once per step: with a deadline set it counts the step and reads the
// clock when the new count is a multiple of 256 (the first reading at the 256th step). Once a
// reading is at or after the deadline, step() and passed() stay true. A pass that the call's steps
// do not number (an implementation's extra pass over the rows, say) steps on a counter of its own
// (step_aside). Parallel loops share one const deadline and read it through reached_now()
// (thread-safe when the clock is), step(counter) with a counter of their own, or at_step(count)
// with a count that follows the work (a row index), which reads at the same places on any
// schedule.
class MiningDeadline {
public:
    explicit MiningDeadline(double timeout_s, MiningClock clock = {});

    // True when timeout_s asked for a limit (also when that limit can never be reached).
    bool enabled() const { return enabled_; }
    // True when the limit is finite and can actually be reached.
    bool reachable() const { return reachable_; }

    // One serial step; true once the deadline has been seen passed.
    bool step() {
        if (!enabled_) return false;
        if (passed_) return true;
        if (at_step(++steps_)) passed_ = true;
        return passed_;
    }
    // k serial steps at once, for a run of steps that does no work of its own: the clock is read
    // once when the count passes a multiple of 256 on the way (however many it passes).
    bool steps(std::uint64_t k) {
        if (!enabled_) return false;
        if (passed_) return true;
        if (steps(steps_, k)) passed_ = true;
        return passed_;
    }
    // One serial step counted on a counter of the caller's, beside the call's own count (for a pass
    // the steps of the call do not number); once it finds the deadline passed, passed() is true.
    bool step_aside(std::uint64_t& counter) {
        if (!passed_ && step(counter)) passed_ = true;
        return passed_;
    }
    // One step on a caller-owned counter: counts, reads the clock at multiples of 256.
    bool step(std::uint64_t& counter) const {
        if (!enabled_) return false;
        return at_step(++counter);
    }
    // k steps on a caller-owned counter, read as steps(k) reads them.
    bool steps(std::uint64_t& counter, std::uint64_t k) const {
        if (!enabled_) return false;
        const std::uint64_t before = counter;
        counter += k;
        return crossed(before, counter);
    }
    // Whether the steps after number `before` up to number `after` pass a multiple of 256, and the
    // clock, then read, finds the deadline passed.
    bool crossed(std::uint64_t before, std::uint64_t after) const {
        return enabled_ && (before >> 8) != (after >> 8) && reached_now();
    }
    // Whether step number `count` (counted by the caller from 1) reads the clock and finds the
    // deadline passed: only multiples of 256 read it.
    bool at_step(std::uint64_t count) const { return enabled_ && (count & 0xFFu) == 0 && reached_now(); }
    // Reads the clock now (when a reachable deadline is set).
    bool reached_now() const { return reachable_ && clock_.now() >= deadline_ns_; }
    // A fit's stage check: reads the clock as reached_now() does and raises the time-out error
    // "tarsel_timeout: <stage> exceeded timeout_s" when the deadline has passed.
    void throw_if_reached(const char* stage) const {
        if (reached_now()) throw_timeout(stage);
    }
    // Whether step() has seen the deadline passed.
    bool passed() const { return passed_; }
    std::uint64_t steps() const { return steps_; }

private:
    MiningClock clock_;
    bool enabled_ = false;
    bool reachable_ = false;
    bool passed_ = false;
    std::uint64_t steps_ = 0;
    std::int64_t deadline_ns_ = 0;
};

}  // namespace tarsel
