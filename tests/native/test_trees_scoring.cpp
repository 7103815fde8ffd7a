// Chi-square numerics, the Bonferroni gain threshold and the tree grower's seeded shuffle.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "module/seeded_shuffle.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/value_order.hpp"

namespace {

bool near(double got, double want, double rel) { return std::fabs(got - want) <= rel * std::fabs(want); }

}  // namespace

TEST(trees_log_gamma_values) {
    using tarsel::chi2::detail::log_gamma;
    CHECK(std::fabs(log_gamma(1.0)) < 1e-14);
    CHECK(near(log_gamma(0.5), 0.5723649429247001, 1e-14));
    CHECK(near(log_gamma(10.0), std::log(362880.0), 1e-14));
    // Reflection below 0.5: Gamma(0.25) = 3.6256099082219083.
    CHECK(near(log_gamma(0.25), std::log(3.6256099082219083), 1e-13));
}

TEST(trees_chi2_sf_values) {
    using tarsel::chi2::sf;
    CHECK(sf(0.0, 1.0) == 1.0);
    CHECK(sf(-3.0, 1.0) == 1.0);
    CHECK(near(sf(3.841458820694124, 1.0), 0.05, 1e-12));
    // Two degrees of freedom: exp(-x / 2), on both sides of the series / continued-fraction split.
    for (double x : {0.1, 1.0, 2.9, 3.1, 10.0, 100.0, 1000.0}) CHECK(near(sf(x, 2.0), std::exp(-x / 2.0), 1e-12));
    CHECK(std::isnan(sf(std::nan(""), 1.0)));
}

TEST(trees_chi2_argument_errors) {
    using namespace tarsel::chi2;
    CHECK_THROWS(std::invalid_argument, "chi2.sf: df must be positive.", sf(1.0, 0.0));
    CHECK_THROWS(std::invalid_argument, "chi2.sf: df must be positive.", sf(0.0, 0.0));
    CHECK_THROWS(std::invalid_argument, "gamma_q: require a > 0, x >= 0.", gamma_q(0.0, 1.0));
    CHECK_THROWS(std::invalid_argument, "gamma_q: require a > 0, x >= 0.", gamma_q(1.0, -1.0));
    CHECK_THROWS(std::invalid_argument, "chi2.isf: target_sf must be in (0, 1).", isf(0.0, 1.0));
    CHECK_THROWS(std::invalid_argument, "chi2.isf: target_sf must be in (0, 1).", isf(1.0, 1.0));
    CHECK_THROWS(std::invalid_argument, "chi2.isf: target_sf must be in (0, 1).", isf(std::nan(""), 1.0));
    CHECK_THROWS(std::invalid_argument, "chi2.isf: df must be positive.", isf(0.5, 0.0));
    CHECK_THROWS(std::invalid_argument, "chi2.isf: df must be positive.", isf(0.0, -1.0));
}

TEST(trees_chi2_isf_values) {
    using tarsel::chi2::isf;
    CHECK(near(isf(0.05, 1.0), 3.841458820694124, 1e-12));
    CHECK(near(isf(0.05, 2.0), 5.991464547107982, 1e-12));
    CHECK(near(isf(0.01, 7.0), 18.475306906582365, 1e-12));
    // Tails where 1 - target rounds to 1: the Newton steps from df run out and bisection finishes.
    CHECK(near(isf(1e-300, 1.0), 1373.8726312223944, 1e-12));
    CHECK(near(isf(1e-300, 2.0), 1381.5510557964274, 1e-12));
    CHECK(near(isf(1e-200, 1.0), 913.7627007858805, 1e-12));
    CHECK(near(isf(1e-20, 3.0), 96.23912393809381, 1e-12));
}

TEST(trees_bonferroni_critical_ig) {
    using tarsel::drex::bonferroni_critical_ig;
    const double log2_20 = 4.321928094887363;
    CHECK(near(bonferroni_critical_ig(0.05, 2.0, 1, 1), log2_20, 1e-12));
    CHECK(near(bonferroni_critical_ig(0.05, 2.0, 1, 10), log2_20 / 10.0, 1e-12));
    CHECK(bonferroni_critical_ig(0.05, 2.0, 0, 0) == bonferroni_critical_ig(0.05, 2.0, 1, 1));
    CHECK(bonferroni_critical_ig(0.05, 2.0, -3, -7) == bonferroni_critical_ig(0.05, 2.0, 1, 1));
    // Levels below 1e-300 (and NaN) use 1e-300; a level of 1 uses 0.999999.
    const double floor_level = tarsel::chi2::isf(1e-300, 1.0) / (2.0 * 0.6931471805599453);
    CHECK(bonferroni_critical_ig(1e-290, 1.0, 1000000000000LL, 1) == floor_level);
    CHECK(bonferroni_critical_ig(0.0, 1.0, 1, 1) == floor_level);
    CHECK(bonferroni_critical_ig(std::nan(""), 1.0, 1, 1) == floor_level);
    CHECK(bonferroni_critical_ig(1.0, 1.0, 1, 1) == tarsel::chi2::isf(0.999999, 1.0) / (2.0 * 0.6931471805599453));
    // A one-bit split over N probe rows passes the level-1e-300 test from N = 992 on.
    CHECK(bonferroni_critical_ig(0.0, 1.0, 1, 991) > 1.0);
    CHECK(bonferroni_critical_ig(0.0, 1.0, 1, 992) <= 1.0);
    CHECK(bonferroni_critical_ig(1e-200, 1.0, 1, 659) > 1.0);
    CHECK(bonferroni_critical_ig(1e-200, 1.0, 1, 660) <= 1.0);
}

TEST(trees_seeded_shuffle_mt19937_64) {
    std::vector<int> v(10);
    std::iota(v.begin(), v.end(), 0);
    std::mt19937_64 g(123);
    tarsel::seeded_shuffle(v, g);
    CHECK((v == std::vector<int>{1, 8, 3, 0, 5, 6, 4, 9, 7, 2}));
}

namespace {

using tarsel::drex_core::binary_or_median_threshold;
using tarsel::drex_core::candidate_thresholds;

struct ThinCase {
    std::vector<double> values;
    int max_thresholds;
    std::vector<double> want;
};

std::vector<double> iota_values(int k) {
    std::vector<double> v(static_cast<std::size_t>(k));
    std::iota(v.begin(), v.end(), 0.0);
    return v;
}

}  // namespace

TEST(trees_candidate_thresholds_table) {
    const std::vector<ThinCase> cases = {
        {{3, 1, 2, 2}, 10, {1.5, 2.5}},
        {{3, 1, 2, 2}, 0, {}},
        {{3, 1, 2, 2}, -1, {}},
        {{4, 4, 4}, 5, {}},
        {{}, 5, {}},
        // 11 distinct values, M = 10 midpoints: t x 9 = 0, 4.5, 9 rounds half away from zero to 0, 5, 9.
        {iota_values(11), 3, {0.5, 5.5, 9.5}},
        {iota_values(11), 1, {0.5}},
        {iota_values(11), 2, {0.5, 9.5}},
        {iota_values(11), 10, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5}},
        // M = 3 midpoints, two allowed: first and last.
        {{0, 1, 2, 3}, 2, {0.5, 2.5}},
        {{0, 1, 2}, 4, {0.5, 1.5}},
        // M = 4 (values 0..4), three allowed: t x 3 = 0, 1.5, 3 gives 0, 2, 3.
        {iota_values(5), 3, {0.5, 2.5, 3.5}},
        {{6, -1, 5, 0}, 2, {-0.5, 5.5}},
        // M = 5, four allowed: t x 4 = 0, 1.33, 2.67, 4 gives 0, 1, 3, 4.
        {iota_values(6), 4, {0.5, 1.5, 3.5, 4.5}},
    };
    for (const ThinCase& c : cases) CHECK(candidate_thresholds(c.values, c.max_thresholds) == c.want);
}

TEST(trees_binary_or_median_threshold_table) {
    const double nan = std::nan(""), inf = HUGE_VAL;
    CHECK(std::isnan(binary_or_median_threshold(std::vector<double>{nan, 4, 4})));
    CHECK(std::isnan(binary_or_median_threshold(std::vector<double>{})));
    CHECK(binary_or_median_threshold(std::vector<double>{1, 3}) == 2.0);
    CHECK(binary_or_median_threshold(std::vector<double>{3, 1, 3, 1, nan}) == 2.0);
    CHECK(binary_or_median_threshold(std::vector<double>{1, 2, 9}) == 2.0);
    CHECK(binary_or_median_threshold(std::vector<double>{1, 2, 3, 10}) == 2.5);
    CHECK(binary_or_median_threshold(std::vector<double>{inf, 1, -inf, 3, inf}) == 2.0);
    // The median of the distinct values, not of the rows.
    CHECK(binary_or_median_threshold(std::vector<double>{1, 1, 1, 1, 2, 30}) == 2.0);
}

TEST(trees_best_branch_child) {
    using tarsel::drex_core::best_branch_child;
    using tarsel::drex_core::partition_ig_bits;
    // 12 rows, root bit 1 on rows 0..9 (10 rows), 0 on rows 10, 11. Six child columns; columns 2 and
    // 5 equal the label on the branch, column 0 is constant, the others split it less well.
    const std::vector<std::int8_t> y = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1};
    std::vector<std::uint8_t> root(12, 1);
    root[10] = root[11] = 0;
    const std::int64_t p = 6;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(12 * p), 0);
    const std::vector<std::uint8_t> col1 = {1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1};
    const std::vector<std::uint8_t> col3 = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0};
    const std::vector<std::uint8_t> col4 = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    for (std::size_t i = 0; i < 12; ++i) {
        bits[i * 6 + 1] = col1[i];
        bits[i * 6 + 2] = static_cast<std::uint8_t>(y[i] != 0 ? 7 : 0);  // any nonzero is a 1
        bits[i * 6 + 3] = col3[i];
        bits[i * 6 + 4] = col4[i];
        bits[i * 6 + 5] = static_cast<std::uint8_t>(y[i]);
    }
    const auto best = best_branch_child(root.data(), bits.data(), 12, p, y.data(), true, 2);
    CHECK(best.column == 2);
    CHECK(best.score == partition_ig_bits(std::vector<std::int64_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1},
                                          std::vector<std::int8_t>(y.begin(), y.begin() + 10)));
    CHECK(best.score == 1.0);
    // 10 rows in the branch: msl 5 still scores (10 >= 2 x 5), msl 6 does not.
    CHECK(best_branch_child(root.data(), bits.data(), 12, p, y.data(), true, 5).column == 2);
    const auto too_few = best_branch_child(root.data(), bits.data(), 12, p, y.data(), true, 6);
    CHECK(too_few.column == -1 && std::isinf(too_few.score) && too_few.score < 0);
    // Two rows in branch 0, one of each class: columns 2, 4 and 5 split them (2 first); with msl 2
    // no cell can hold enough rows.
    CHECK(best_branch_child(root.data(), bits.data(), 12, p, y.data(), false, 1).column == 2);
    CHECK(best_branch_child(root.data(), bits.data(), 12, p, y.data(), false, 2).column == -1);
    // One class in the branch.
    std::vector<std::int8_t> y_one(12, 1);
    y_one[10] = 0;
    CHECK(best_branch_child(root.data(), bits.data(), 12, p, y_one.data(), true, 0).column == -1);
    // No rows in the branch.
    const std::vector<std::uint8_t> all_zero(12, 0);
    CHECK(best_branch_child(all_zero.data(), bits.data(), 12, p, y.data(), true, 0).column == -1);
}

TEST(trees_sort_by_value_matches_stable_sort) {
    using tarsel::drex_core::ValueRow;
    std::mt19937_64 g(5);
    for (const std::size_t n : {std::size_t{10}, std::size_t{1023}, std::size_t{1024}, std::size_t{5000}}) {
        std::vector<ValueRow> items;
        for (std::size_t i = 0; i < n; ++i) {
            const double pick = static_cast<double>(g() % 1000);
            // Negatives, both zeros, repeats, tiny and huge magnitudes.
            double v = pick < 100   ? -pick
                       : pick < 200 ? (pick < 150 ? 0.0 : -0.0)
                                    : pick * 1e-300 * (pick < 600 ? 1 : 1e300);
            if (pick > 900) v = -v * 1e10;
            items.push_back({v, static_cast<std::int64_t>(i)});
        }
        auto want = items;
        std::stable_sort(want.begin(), want.end(),
                         [](const ValueRow& a, const ValueRow& b) { return a.value < b.value; });
        std::vector<ValueRow> scratch;
        tarsel::drex_core::sort_by_value(items, scratch);
        bool same = true;
        for (std::size_t i = 0; i < n; ++i) {
            // -0.0 sorts before 0.0 in the radix order; as values they are equal.
            same = same && items[i].value == want[i].value;
            if (want[i].value != 0.0) same = same && items[i].row == want[i].row;
        }
        CHECK(same);
        std::vector<double> distinct;
        tarsel::drex_core::distinct_sorted_values(items, distinct);
        std::vector<double> want_distinct;
        for (const auto& it : want) {
            if (want_distinct.empty() || want_distinct.back() != it.value) want_distinct.push_back(it.value);
        }
        CHECK(distinct == want_distinct);
    }
}
