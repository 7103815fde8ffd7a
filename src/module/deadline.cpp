#include "module/deadline.hpp"

#include <chrono>

namespace tarsel {

std::int64_t MiningClock::steady_ns(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

MiningDeadline::MiningDeadline(double timeout_s, MiningClock clock) : clock_(clock) {
    if (!(timeout_s > 0)) return;  // 0, negative and NaN: no limit
    enabled_ = true;
    const double ns = timeout_s * 1e9;
    // 2^63 as a double: anything at or above it (inf included) does not fit a signed 64-bit count.
    if (!(ns < 9223372036854775808.0)) return;
    std::int64_t end_ns = 0;
    if (__builtin_add_overflow(clock_.now(), static_cast<std::int64_t>(ns), &end_ns)) return;
    deadline_ns_ = end_ns;
    reachable_ = true;
}

}  // namespace tarsel
