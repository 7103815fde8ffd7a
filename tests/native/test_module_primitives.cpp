// The numeric primitives of src/module shared by several subsystems: sizes, labels and the bool
// form of the parallel loop.
#include <omp.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "module/omp_region.hpp"
#include "module/sizes.hpp"
#include "omp_team.hpp"

using namespace tarsel;

namespace {

// All 64 bits set, the largest value the unsigned helpers can return.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^32, whose square is 2^64, one past the unsigned range.
constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;

}  // namespace

TEST(sizes_saturate_and_check_at_the_overflow_edge) {
    // 2^32 x (2^32 - 1) is the largest product of these factors that fits; one more does not.
    CHECK(saturating_mul(k2to32, k2to32 - 1) == kMax - k2to32 + 1);
    CHECK(saturating_mul(k2to32, k2to32) == kMax);
    CHECK(saturating_mul(kMax, 1) == kMax);
    CHECK(saturating_mul(0, kMax) == 0);
    // 2^64 - 1 divides by 3 exactly, so this product is kMax itself; one more third, below,
    // overflows by 3 and clamps.
    CHECK(saturating_mul(3, kMax / 3) == kMax / 3 * 3);
    CHECK(saturating_mul(3, kMax / 3 + 1) == kMax);
    // kMax - 1 + 2 would wrap to 0, so the sum clamps to kMax instead.
    CHECK(saturating_add(kMax - 1, 1) == kMax);
    CHECK(saturating_add(kMax - 1, 2) == kMax);
    CHECK(saturating_add(kMax - 2, 1) == kMax - 1);
    CHECK(checked_mul(k2to32, k2to32 - 1) == kMax - k2to32 + 1);
    // checked_mul returns an empty optional on overflow rather than a clamped value.
    CHECK(!checked_mul(k2to32, k2to32).has_value());
    CHECK(checked_mul(0, kMax) == 0);
    CHECK(!checked_mul(3, kMax / 3 + 1).has_value());
    // 2^63 - 1 held as unsigned: saturating_int64 passes values up to it through and clamps larger
    // ones to it.
    constexpr std::uint64_t top = std::numeric_limits<std::int64_t>::max();
    CHECK(saturating_int64(top) == std::numeric_limits<std::int64_t>::max());
    CHECK(saturating_int64(top + 1) == std::numeric_limits<std::int64_t>::max());
    CHECK(saturating_int64(top - 1) == std::numeric_limits<std::int64_t>::max() - 1);
}

// Only the low 32 bits are kept and read as signed: 2^31 becomes INT32_MIN, and INT64_MIN, whose
// low word is zero, becomes 0.
TEST(label_low32_keeps_the_low_word_as_signed) {
    CHECK(label_low32(-1) == -1);
    CHECK(label_low32((std::int64_t{1} << 32) + 1) == 1);
    CHECK(label_low32(std::int64_t{1} << 31) == std::numeric_limits<std::int32_t>::min());
    CHECK(label_low32((std::int64_t{1} << 32) + 0x7fffffff) == std::numeric_limits<std::int32_t>::max());
    CHECK(label_low32(std::numeric_limits<std::int64_t>::min()) == 0);
}

TEST(parallel_for_if_runs_on_the_team_only_when_asked) {
    TeamSize team(4);
    for (const bool parallel : {false, true}) {
        for (const std::int64_t n : {1, 2, 7}) {
            std::vector<int> in_team(static_cast<std::size_t>(n), -1);
            std::vector<std::int64_t> order;
            parallel_for_if(parallel, n, Schedule::Dynamic, 1, [&](std::int64_t i) {
                in_team[static_cast<std::size_t>(i)] = omp_in_parallel();
                // Records order only when serial, so the shared vector is never pushed to from the
                // team.
                if (!omp_in_parallel()) order.push_back(i);
            });
            // A single iteration stays serial even when parallel is asked for.
            const int want = parallel && n >= 2 ? 1 : 0;
            for (const int t : in_team) CHECK(t == want);
            if (want == 0) {
                std::vector<std::int64_t> ascending;
                for (std::int64_t i = 0; i < n; ++i) ascending.push_back(i);
                CHECK(order == ascending);
            }
        }
    }
}
