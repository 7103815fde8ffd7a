// The named entropy forms, the split gain, the G statistic and its p-value of
// module/info_measures.hpp. Expected values are the formulas evaluated step by step in double
// precision outside this code.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "module/info_measures.hpp"

using namespace tarsel;

namespace {

using C64 = std::vector<std::int64_t>;
using C32 = std::vector<std::int32_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// 3 of 5 rows: 3 x (1 / 5) and 3 / 5 round apart, so the two nats forms differ in the last bit.
TEST(nats_twins_round_their_shares_differently) {
    CHECK(entropy_nats_reciprocal(C64{3, 2}, 5) == 0.6730116670092563);
    CHECK(entropy_nats_divided(C64{3, 2}, 5) == 0.6730116670092565);
    CHECK(entropy_nats_reciprocal(C32{3, 2}, 5) == 0.6730116670092563);
    CHECK(entropy_nats_divided(C32{3, 2}, 5) == 0.6730116670092565);
    // A row count above the counts' sum lowers every share (rows that count in no class).
    CHECK(entropy_nats_reciprocal(C64{2, 0}, 4) == entropy_nats_reciprocal(C64{2}, 4));
    for (const std::int64_t n : {0, -3}) {
        CHECK(entropy_nats_reciprocal(C64{1, 1}, n) == 0.0);
        CHECK(entropy_nats_divided(C64{1, 1}, n) == 0.0);
    }
    EntropyNatsDivided visit(5.0);
    visit.add(3.0);
    visit.add(2.0);
    CHECK(visit.value() == 0.6730116670092565);
}

TEST(bits_twins_differ_in_constant_and_clamp) {
    CHECK(entropy_bits_eps12_clamped(C32{3, 7}, 10) == 0.8812908992278072);
    CHECK(entropy_bits_eps15_unclamped(C64{3, 7}, 10) == 0.8812908992306896);
    // One class holding every row: log2(1 + eps) > 0 leaves a negative sum, kept by one, not the other.
    CHECK(entropy_bits_eps15_unclamped(C64{5}, 5) == -1.601713251907458e-15);
    CHECK(entropy_bits_eps12_clamped(C32{5}, 5) == 0.0);
    CHECK(entropy_bits_eps12_clamped(C32{}, 5) == 0.0);
    CHECK(entropy_bits_eps12_clamped(C32{3, 7}, 0) == 0.0);
    CHECK(entropy_bits_eps15_unclamped(C64{3, 7}, 0) == 0.0);
}

TEST(split_gain_weights_each_side_by_its_rows) {
    // ln 2 - (2/4 x 0 + 2/4 x 0): a perfect split of two balanced classes.
    CHECK(split_gain(std::log(2.0), 0.0, 0.0, 2, 4) == std::log(2.0));
    // 1 - (1/4 x 0.5 + 3/4 x 0.25) = 0.6875, exact in binary.
    CHECK(split_gain(1.0, 0.5, 0.25, 1, 4) == 0.6875);
    CHECK(split_gain(1.0, 0.25, 0.5, 3, 4) == 0.6875);
}

TEST(g_statistic_of_a_gain_in_bits) {
    CHECK(g_statistic_bits(0.5, 3) == 2.0794415416798357);
    // 2 x 7 x 0.1 x ln 2 evaluated left to right (grouping 0.1 x ln 2 first gives ...233).
    CHECK(g_statistic_bits(0.1, 7) == 0.9704060527839234);
    CHECK(g_statistic_bits(kNaN, 0) == 0.0);
}

// Closed forms of the chi-square survival at s = 2 n g ln 2: df 2 gives exp(-s / 2) = 2^(-n g),
// df 4 gives exp(-s / 2) (1 + s / 2), df 1 gives erfc(sqrt(s / 2)).
TEST(g_test_p_value_of_a_gain_in_bits) {
    const auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-12 * want; };
    CHECK(near(g_test_p_value(3, 1.0, 2.0), 0.125));
    CHECK(near(g_test_p_value(5, 0.4, 4.0), 0.25 * (1.0 + 2.0 * std::log(2.0))));
    CHECK(near(g_test_p_value(10, 0.2, 1.0), std::erfc(std::sqrt(2.0 * std::log(2.0)))));
    // No rows, no gain or a negative one: no evidence against independence, whatever the gain holds.
    CHECK(g_test_p_value(0, kNaN, 1.0) == 1.0);
    CHECK(g_test_p_value(0, 0.3, 3.0) == 1.0);
    CHECK(g_test_p_value(7, 0.0, 1.0) == 1.0);
    CHECK(g_test_p_value(7, -0.01, 7.0) == 1.0);
}
