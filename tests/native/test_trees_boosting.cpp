// The boosting loop's kernels: the ridge-regularised Newton step per leaf and the clipped binomial
// deviance, on hand-computed cases.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "check.hpp"
#include "trees/drex_boosting.hpp"

namespace {

using Leaves = std::vector<std::pair<std::int64_t, double>>;

bool near(double got, double want) {
    return std::fabs(got - want) <= 1e-14 * std::fabs(want);
}

}  // namespace

TEST(trees_newton_leaf_values_per_leaf_with_ridge) {
    using tarsel::drex_core::newton_leaf_values;
    // Leaf 2 holds rows 0 and 2, leaf 0 row 1, leaf 5 row 3; ids come back ascending.
    const std::vector<std::int64_t> ids{2, 0, 2, 5};
    const std::vector<double> r{1.0, 2.0, 3.0, -1.0};
    const std::vector<double> w{0.5, 1.0, 1.5, 0.25};
    // (1 + 3) / (1 + 0.5 + 1.5), 2 / (1 + 1), -1 / (1 + 0.25).
    CHECK((newton_leaf_values(ids, r, w, 1.0) == Leaves{{0, 1.0}, {2, 4.0 / 3.0}, {5, -0.8}}));
    // The ridge adds once per leaf, not once per row: 4 / (0.5 + 2).
    CHECK((newton_leaf_values(ids, r, w, 0.5) == Leaves{{0, 2.0 / 1.5}, {2, 1.6}, {5, -4.0 / 3.0}}));
    CHECK(newton_leaf_values({}, {}, {}, 1.0).empty());
}

TEST(trees_newton_leaf_values_wide_ids) {
    using tarsel::drex_core::newton_leaf_values;
    // Ids too far apart for a direct table still group by id and come back ascending.
    const std::int64_t far = std::int64_t{1} << 40;
    const std::vector<std::int64_t> ids{far, -7, far, std::numeric_limits<std::int64_t>::min()};
    const std::vector<double> r{2.0, 1.0, 4.0, 3.0};
    const std::vector<double> w{1.0, 0.0, 1.0, 2.0};
    const Leaves want{{std::numeric_limits<std::int64_t>::min(), 1.0}, {-7, 1.0}, {far, 2.0}};
    CHECK(newton_leaf_values(ids, r, w, 1.0) == want);
}

TEST(trees_binomial_deviance_clips_probabilities) {
    using tarsel::drex_core::binomial_deviance;
    // eps 0.25 clips 0.9 to 0.75 and 0.1 to 0.25; y = 0.5 weighs both classes:
    // -2 / 3 x (ln 0.75 + ln 0.25 + (0.5 ln 0.5 + 0.5 ln 0.5)).
    const std::vector<double> y{1.0, 1.0, 0.5};
    const std::vector<double> p{0.9, 0.1, 0.5};
    const double want = -2.0 / 3.0 * std::log(0.75 * 0.25 * 0.5);
    CHECK(near(binomial_deviance(y, p, 0.25), want));
    // Inside the clip bounds nothing changes: -2 / 2 x (ln 0.6 + ln(1 - 0.3)).
    CHECK(near(binomial_deviance(std::vector<double>{1.0, 0.0}, std::vector<double>{0.6, 0.3}, 0.25),
               -(std::log(0.6) + std::log(1.0 - 0.3))));
    CHECK(binomial_deviance({}, {}, 0.25) == 0.0);
}

TEST(trees_binomial_deviance_pure_labels_and_nan) {
    using tarsel::drex_core::binomial_deviance;
    // With eps below half an ulp of 1, 1 - eps rounds to 1 and p = 1 stays 1: a label of exactly 1
    // evaluates only its own class, so 0 x ln(1 - 1) never enters the sum: -2 / 2 x (ln 1 + ln 0.5).
    CHECK(binomial_deviance(std::vector<double>{1.0, 1.0}, std::vector<double>{1.0, 0.5}, 1e-17) == -std::log(0.5));
    // A NaN probability is not clipped into range.
    CHECK(std::isnan(binomial_deviance(std::vector<double>{1.0}, std::vector<double>{std::nan("")}, 0.25)));
}

TEST(trees_binomial_deviance_eps_range) {
    using tarsel::drex_core::check_deviance_eps;
    for (const double eps : {0.0, -0.1, 0.5, 1.0, std::nan("")}) {
        CHECK_THROWS(std::invalid_argument, "eps must be in (0, 0.5).", check_deviance_eps(eps));
    }
    bool passed = true;
    try {
        check_deviance_eps(1e-12);
        check_deviance_eps(0.4999);
    } catch (...) {
        passed = false;
    }
    CHECK(passed);
}
