/*
 * Tests the guard helpers: the timeout deadline check, the equal-size and dimension checks, and
 * the memory guard driven by the TARSEL_MAX_NATIVE_BYTES environment variable. The memory tests
 * set that variable and unset it again before returning, so later tests see the default budget.
 * The last test runs only when the address-space limit (RLIMIT_AS) is unlimited.
 */
#include <sys/resource.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "check.hpp"
#include "module/guards.hpp"

using namespace tarsel;

TEST(timeout_check_respects_enabled_flag) {
    // One second in the past, so an enabled check must throw; the future deadline below is an hour
    // ahead and passes.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    check_timeout_deadline(false, past, "stage");  // disabled: never throws
    CHECK_THROWS(std::runtime_error, "tarsel_timeout: L1 scan exceeded timeout_s",
                 check_timeout_deadline(true, past, "L1 scan"));
    const auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
    check_timeout_deadline(true, future, "stage");
}

TEST(same_size_check) {
    validate_same_size(3, 3, "a", "b");
    CHECK_THROWS(std::invalid_argument, "X and y size mismatch: 4 vs 5", validate_same_size(4, 5, "X", "y"));
}

TEST(dimension_check_bounds) {
    // 2147483646 is the largest accepted value; 2147483647 (INT32_MAX) already overflows the
    // native index range.
    CHECK(checked_native_dimension(2147483646, "row count") == 2147483646);
    CHECK(checked_native_dimension(0, "row count") == 0);
    CHECK_THROWS(std::invalid_argument, "row count must be nonnegative", checked_native_dimension(-1, "row count"));
    CHECK_THROWS(std::overflow_error, "item count exceeds the native mining index range",
                 checked_native_dimension(2147483647, "item count"));
}

TEST(memory_guard_boundary_and_message) {
    const std::uint64_t budget = 64ull << 30;  // far above the resident size of this process
    setenv("TARSEL_MAX_NATIVE_BYTES", std::to_string(budget).c_str(), 1);
    // The guard's limit is 90% of the budget, matching the 0.9 share passed below.
    const std::uint64_t limit = static_cast<std::uint64_t>(static_cast<double>(budget) * 0.9);
    const std::uint64_t rss = current_rss_bytes();
    CHECK(rss > 0);
    // The resident size moves by pages between calls; stay a few MiB clear of the exact boundary.
    ensure_native_memory_available(limit - rss - (8u << 20), "probe", 0.9);
    bool refused = false;
    try {
        // Any positive resident size pushes a request of the whole limit over it.
        ensure_native_memory_available(limit, "probe", 0.9);
    } catch (const NativeMemoryError& e) {
        refused = true;
        const std::string msg = e.what();
        const std::string head = "TARSEL native OOM guard: refusing allocation/request of " +
                                 std::to_string(limit >> 20) + " MiB for probe because current RSS is ";
        CHECK(msg.rfind(head, 0) == 0);
        // 64 << 30 bytes is 65536 MiB, the budget named in the message.
        CHECK(msg.find(" MiB and the configured address-space budget is 65536 MiB. Reduce n/p/topK/B") !=
              std::string::npos);
    }
    CHECK(refused);
    // A request of 0 bytes passes even when the resident size is above the limit.
    setenv("TARSEL_MAX_NATIVE_BYTES", "1024", 1);
    ensure_native_memory_available(0, "zero", 0.9);
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
}

TEST(memory_guard_budget_parsing) {
    struct Case { const char* value; std::uint64_t expected; };
    const Case cases[] = {
        {"  2048abc", 2048}, {"+4096", 4096}, {"99999999999999999999999", ~0ull},
    };
    for (const auto& c : cases) {
        setenv("TARSEL_MAX_NATIVE_BYTES", c.value, 1);
        CHECK(native_memory_budget_bytes() == c.expected);
    }
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
    const std::uint64_t fallback = native_memory_budget_bytes();
    // No number, 0 and a negative value all fall back to the address-space limit.
    for (const char* v : {"", "abc", "0", "-2048", " -5"}) {
        setenv("TARSEL_MAX_NATIVE_BYTES", v, 1);
        CHECK(native_memory_budget_bytes() == fallback);
    }
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
}

TEST(no_budget_means_no_check) {
    rlimit rl{};
    // A finite RLIMIT_AS would supply a nonzero fallback budget, so this case needs an unlimited
    // one.
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY) return;  // a limited shell: not this case
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
    CHECK(native_memory_budget_bytes() == 0);
    // The largest possible request still passes because a budget of 0 disables the check.
    ensure_native_memory_available(~std::size_t{0}, "anything", 0.9);  // passes: nothing to check against
}
