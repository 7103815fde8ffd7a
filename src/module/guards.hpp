// Native guards shared by every subsystem: dimension checks, the memory guard, the resident-size
// reader and the time-out check. No pybind11 here; the binding-side checks live in py_checks.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarsel {

// Thrown by the memory guard (and by size computations that overflow). Module functions turn it
// into MemoryError carrying this message; left alone it would surface as RuntimeError.
class NativeMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kNativeDimensionMax = 2147483646;  // mining_row_count_max

// Returns value when 0 <= value <= 2147483646; invalid_argument below, overflow_error above.
std::int64_t checked_native_dimension(std::int64_t value, const std::string& what);

// invalid_argument "<name_a> and <name_b> size mismatch: <a> vs <b>" when a != b.
void validate_same_size(std::size_t a, std::size_t b, const std::string& name_a, const std::string& name_b);

// Refuses (NativeMemoryError) a request that would not fit under fraction x budget above the
// current resident size. The budget is TARSEL_MAX_NATIVE_BYTES, else the soft address-space limit.
void ensure_native_memory_available(std::size_t bytes, const std::string& label, double fraction);

// Resident set size in bytes from /proc/self/statm, 0 when it cannot be read.
std::uint64_t current_rss_bytes();

// The budget the guard would use: TARSEL_MAX_NATIVE_BYTES, else the soft address-space limit;
// 0 means no budget is known (no check).
std::uint64_t native_memory_budget_bytes();

using SteadyTime = std::chrono::steady_clock::time_point;

// runtime_error "tarsel_timeout: <label> exceeded timeout_s" when enabled and now >= deadline (the
// monotonic clock of module/deadline.hpp, whose MiningDeadline is the time limit the callers keep).
void check_timeout_deadline(bool enabled, SteadyTime deadline, const std::string& label);
// The same error, for a caller that has tested its deadline itself.
[[noreturn]] void throw_timeout(const std::string& label);

}  // namespace tarsel
