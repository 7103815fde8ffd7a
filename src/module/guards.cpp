/*
 * Implements the shared native guards. Dimension and size checks throw standard exceptions. The
 * memory guard takes its budget from the environment, or else from the soft address-space limit,
 * and compares it with the resident size read from /proc. The time-out check compares a
 * steady-clock reading in nanoseconds with the deadline.
 */
#include "module/guards.hpp"

#include "module/deadline.hpp"
#include "module/env.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

namespace tarsel {

std::int64_t checked_native_dimension(std::int64_t value, const std::string& what) {
    if (value < 0) throw std::invalid_argument(what + " must be nonnegative");
    if (value > kNativeDimensionMax) throw std::overflow_error(what + " exceeds the native mining index range");
    return value;
}

void validate_same_size(std::size_t a, std::size_t b, const std::string& name_a, const std::string& name_b) {
    if (a != b) {
        throw std::invalid_argument(name_a + " and " + name_b + " size mismatch: " + std::to_string(a) + " vs " +
                                    std::to_string(b));
    }
}

namespace {

// The budget variable: leading digits after white space and an optional '+', trailing text
// ignored, saturating on overflow. A leading '-' counts as no number (the C conversion would wrap
// it to a huge value, silently lifting the budget).
constexpr env::UnsignedRule kBudgetRule{env::Trailing::Ignore, env::Minus::NoNumber, env::Overflow::Saturates};

}  // namespace

std::uint64_t native_memory_budget_bytes() {
    // A fallback of 0 means that an unset variable, an unparsable one and an explicit "0" all fall
    // through to the rlimit.
    const std::uint64_t from_env = env::unsigned_or("TARSEL_MAX_NATIVE_BYTES", 0, kBudgetRule);
    if (from_env != 0) return from_env;
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) != 0) return 0;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur == 0) return 0;
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::uint64_t current_rss_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long total = 0, resident = 0;
    // statm gives the total size first and the resident size second, both in pages, so the
    // resident count is scaled by the page size.
    const int got = std::fscanf(f, "%llu %llu", &total, &resident);
    std::fclose(f);
    if (got != 2) return 0;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

void ensure_native_memory_available(std::size_t bytes, const std::string& label, double fraction) {
    const std::uint64_t budget = native_memory_budget_bytes();
    if (budget == 0) return;
    // A zero-byte request always passes, even when the resident size already exceeds the limit.
    if (bytes == 0) return;
    const std::uint64_t rss = current_rss_bytes();
    const double scaled = static_cast<double>(budget) * fraction;
    std::uint64_t limit = 0;
    // The constant is 2^64. A scaled value at or above it saturates rather than being converted
    // out of range. A NaN or non-positive fraction leaves limit at 0, so every nonzero request is
    // refused.
    if (scaled >= 18446744073709551616.0) {
        limit = std::numeric_limits<std::uint64_t>::max();
    } else if (scaled > 0.0) {
        limit = static_cast<std::uint64_t>(scaled);
    }
    // The two tests keep limit - rss from wrapping. For example, a budget of 8 GiB at fraction 0.5
    // gives a limit of 4 GiB. With 3 GiB resident, a 1.5 GiB request is refused because only 1 GiB
    // remains.
    if (limit < rss || limit - rss < static_cast<std::uint64_t>(bytes)) {
        throw NativeMemoryError(
            "TARSEL native OOM guard: refusing allocation/request of " +
            std::to_string(static_cast<std::uint64_t>(bytes) >> 20) + " MiB for " + label +
            " because current RSS is " + std::to_string(rss >> 20) +
            " MiB and the configured address-space budget is " + std::to_string(budget >> 20) +
            " MiB. Reduce n/p/topK/B, use adaptive binning/hotpath, or raise TARSEL_MAX_NATIVE_BYTES / the "
            "process memory limit.");
    }
}

void throw_timeout(const std::string& label) {
    throw std::runtime_error("tarsel_timeout: " + label + " exceeded timeout_s");
}

void check_timeout_deadline(bool enabled, SteadyTime deadline, const std::string& label) {
    if (!enabled) return;
    // The deadlines' own clock reading, in the nanoseconds of the same steady clock.
    const auto end_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // Reaching the deadline exactly already counts as a time-out.
    if (MiningClock::steady_ns(nullptr) >= end_ns) throw_timeout(label);
}

}  // namespace tarsel
