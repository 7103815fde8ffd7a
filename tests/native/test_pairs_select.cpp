// The bucketed selection of quantile cuts against the sorted view: columns whose range cannot be
// scaled, values piled into one bucket or far outside the sampled range, cuts that fall on stored
// values, float columns, and several bin counts served by one selection.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "check.hpp"
#include "pairs/augmented_pair.hpp"
#include "pairs/quantile_select.hpp"
#include "pairs/quantile_view.hpp"

using namespace tarsel::augmented_pair;

namespace {

using Codes = std::vector<std::int32_t>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();

// Column kinds the buckets handle differently; every one sprinkled with NaN and both infinities.
std::vector<double> column(int kind, std::size_t n, std::mt19937_64& g) {
    std::normal_distribution<double> normal;
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            // About one row in 500 holds ±DBL_MAX, so max minus min overflows to infinity.
            case 0: v[i] = (g() % 500 == 0) ? (g() % 2 ? kMax : -kMax) : normal(g); break;  // range overflows
            case 1: v[i] = std::ldexp(static_cast<double>(g() % 50), -1070); break;       // subnormals only
            case 2: v[i] = (i == 7) ? 1e300 : 1.0 + std::ldexp(normal(g), -40); break;    // one bucket holds all
            case 3: v[i] = static_cast<double>(g() % 9); break;                          // cuts on stored values
            case 4: v[i] = (g() % 3 == 0) ? -0.0 : ((g() % 3 == 0) ? 0.0 : normal(g)); break;
            case 5: v[i] = 2.5; break;                                                     // one value
            case 6: v[i] = (i % 2 == 0) ? kNaN : normal(g); break;  // the sampled rows hold no finite value
            case 7: v[i] = (i % 7 == 3) ? std::ldexp(normal(g), 1000) : normal(g); break;  // far outside the sample
            default: v[i] = std::exp(4.0 * normal(g)); break;                              // long tail
        }
        // About one row in 61 is overwritten afterwards, a third of them with NaN and the rest
        // with +inf or -inf.
        if (g() % 61 == 0) v[i] = (g() % 3 == 0) ? kNaN : (g() % 2 ? kInf : -kInf);
    }
    return v;
}

}  // namespace

TEST(pairs_bucketed_codes_equal_sorted_ones) {
    std::mt19937_64 g(34);
    QuantileCoder coder;
    bool same = true, counts = true;
    // Nine column kinds, two lengths and nine bin counts. Both the per-row codes and the code
    // count must match the sorted view.
    for (int kind = 0; kind < 9; ++kind) {
        for (std::size_t n : {1024u, 5000u}) {
            const std::vector<double> v = column(kind, n, g);
            const QuantileView view(v);
            for (std::int32_t bins : {1, 2, 3, 4, 5, 9, 10, 16, 64}) {
                Codes by_selection, by_sort;
                coder.codes_by_selection(v, bins, by_selection);
                const std::int32_t n_codes = view.codes(bins, by_sort);
                same = same && by_selection == by_sort;
                counts = counts && coder.cut_codes(std::span<const double>(v), bins).count() == n_codes;
            }
        }
    }
    CHECK(same);
    CHECK(counts);
}

TEST(pairs_bucketed_codes_of_a_column_without_finite_values) {
    const std::vector<double> v(2000, kNaN);
    QuantileCoder coder;
    Codes codes;
    coder.codes_by_selection(v, 4, codes);
    CHECK(codes == Codes(2000, -1));
    CHECK(coder.cut_codes(std::span<const double>(v), 4).count() == 1);
}

TEST(pairs_bucketed_float_codes_equal_sorted_double_ones) {
    std::mt19937_64 g(35);
    std::normal_distribution<float> normal;
    std::vector<float> f(3000);
    for (auto& x : f) x = (g() % 40 == 0) ? std::numeric_limits<float>::quiet_NaN() : normal(g);
    f[5] = std::numeric_limits<float>::infinity();
    // Widening float to double is exact, so the double view gives the reference codes for the
    // float column.
    const std::vector<double> d(f.begin(), f.end());
    const QuantileView view(d);
    QuantileCoder coder;
    bool same = true;
    for (std::int32_t bins : {2, 4, 10, 33}) {
        Codes by_sort;
        view.codes(bins, by_sort);
        const CutCodes& cut = coder.cut_codes(std::span<const float>(f), bins);
        // Each row's code is read from the float span itself, with no copy to double.
        for (std::size_t r = 0; r < f.size(); ++r) same = same && cut.code(r, std::span<const float>(f)) == by_sort[r];
    }
    CHECK(same);
}

TEST(pairs_one_selection_serves_several_bin_counts) {
    std::mt19937_64 g(36);
    // The counts are unsorted and end with 1. cuts.cuts(i) follows this list's order, not sorted
    // order.
    const std::vector<std::int32_t> bins{2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 1};
    bool same = true;
    for (int kind : {0, 3, 7, 8}) {
        // kind 3 has 9 distinct values: the counts from 9 on take the rank branch, the smaller the cuts.
        const std::vector<double> v = column(kind, 4000, g);
        const QuantileView view(v);
        ValueBuckets buckets;
        // One bucket pass and one cut selection serve every count. Only the CutCodes are rebuilt
        // for each count.
        buckets.assign(std::span<const double>(v));
        QuantileCuts cuts;
        cuts.assign(buckets, std::span<const double>(v), bins);
        for (std::size_t i = 0; i < bins.size(); ++i) {
            CutCodes codes;
            codes.assign(buckets, cuts.cuts(i));
            Codes by_sort;
            const std::int32_t n_codes = view.codes(bins[i], by_sort);
            same = same && codes.count() == n_codes;
            const std::span<const double> values(v);
            for (std::size_t r = 0; r < v.size(); ++r) same = same && codes.code(r, values) == by_sort[r];
        }
    }
    CHECK(same);
}

TEST(pairs_bucketed_values_at_sorted_positions) {
    std::mt19937_64 g(37);
    for (int kind : {0, 2, 3, 4, 6, 7, 8}) {
        const std::vector<double> v = column(kind, 3000, g);
        std::vector<double> sorted;
        for (const double x : v) {
            // Adding 0.0 turns -0.0 into +0.0 under round-to-nearest, matching what values_at
            // returns. NaN and infinities stay out of the reference.
            if (std::isfinite(x)) sorted.push_back(x + 0.0);
        }
        std::sort(sorted.begin(), sorted.end());
        const auto m = static_cast<std::int64_t>(sorted.size());
        ValueBuckets buckets;
        buckets.assign(std::span<const double>(v));
        CHECK(buckets.finite_count() == m);
        CHECK(buckets.largest() == sorted.back());
        // Positions at both ends, at and just past a third, and at the middle.
        const std::vector<std::int64_t> positions{0, 1, m / 3, m / 3 + 1, m / 2, m - 2, m - 1};
        std::vector<double> at;
        buckets.values_at(std::span<const double>(v), positions, at);
        bool same = at.size() == positions.size();
        for (std::size_t i = 0; same && i < positions.size(); ++i) {
            const double want = sorted[static_cast<std::size_t>(positions[i])];
            same = at[i] == want && !(at[i] == 0.0 && std::signbit(at[i]));  // -0.0 comes back as 0.0
        }
        CHECK(same);
    }
}
