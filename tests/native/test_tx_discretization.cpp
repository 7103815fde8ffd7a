#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "check.hpp"
#include "transactions/discretization.hpp"
#include "tx_reference.hpp"

using namespace tarsel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

TEST(tx_linear_edges_small) {
    const std::vector<double> v{0, 1, 2, 3};
    CHECK((kbins_edges_from_sorted_linear(v, 2) == std::vector<double>{0, 1.5, 3}));
    CHECK((kbins_edges_from_sorted_linear({}, 3) == std::vector<double>{0, 1}));
    const std::vector<double> one{4.0};
    CHECK((kbins_edges_from_sorted_linear(one, 5) == std::vector<double>{4.0, 4.0 + 1e-9}));
}

TEST(tx_kbins_small_columns) {
    const std::vector<double> v{0, 1, 2, 3};
    auto r = kbins_cpp(v, 2);
    CHECK((r.edges == std::vector<double>{0, 1.5, 3}));
    CHECK((r.codes == std::vector<std::int32_t>{0, 0, 1, 1}));
    CHECK(kbins_code(r.edges, 1.5) == 1);  // a value on an interior edge goes up
    CHECK(kbins_code(r.edges, 99.0) == 1);
    CHECK(kbins_code(r.edges, -99.0) == 0);

    const std::vector<double> flat(6, 5.0);
    r = kbins_cpp(flat, 4);
    CHECK((r.edges == std::vector<double>{5.0, 5.0 + 1e-9}));
    CHECK((r.codes == std::vector<std::int32_t>(6, 0)));
}

TEST(tx_kbins_missing_values_do_not_move_edges) {
    const std::vector<double> with_nan{3, kNaN, 0, kNaN, 1, 2};
    auto r = kbins_cpp(with_nan, 2);
    CHECK((r.edges == std::vector<double>{0, 1.5, 3}));
    CHECK((r.codes == std::vector<std::int32_t>{1, 1, 0, 1, 0, 1}));  // NaN gets the highest code

    const std::vector<double> all_nan(3, kNaN);
    r = kbins_cpp(all_nan, 4);
    CHECK((r.edges == std::vector<double>{0, 1}));
    CHECK((r.codes == std::vector<std::int32_t>(3, 0)));
    for (double e : kbins_cpp(with_nan, 3).edges) CHECK(std::isfinite(e));
}

TEST(tx_kbins_matches_full_sort_reference) {
    // Long columns go through order-statistic selection; the result must equal a full sort.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const auto v = txref::messy_column(5000 + seed * 37, seed);
        for (int nb : {2, 3, 7, 10, 20, 100}) {
            std::vector<int> codes;
            std::vector<double> edges;
            txref::kbins(v, nb, codes, edges);
            const auto r = kbins_cpp(v, nb);
            CHECK(same_bits(r.edges, edges));
            CHECK((std::vector<int>(r.codes.begin(), r.codes.end()) == codes));
            const auto s = kbins_from_sorted(v, sorted_finite(v), nb);
            CHECK(same_bits(s.edges, edges) && s.codes == r.codes);
        }
    }
}

TEST(tx_kbins_long_columns_match_full_sort) {
    // Long columns whose values crowd into a few digit buckets (one binade, a handful of values,
    // huge and tiny magnitudes) take the deeper selection steps.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<double>> cols(5, std::vector<double>(150000));
    for (std::size_t i = 0; i < 150000; ++i) {
        cols[0][i] = 1.0 + u(rng) * 1e-9;
        cols[1][i] = static_cast<double>(rng() % 5) - 2.0;
        cols[2][i] = (rng() % 2 ? -1.0 : 1.0) * std::ldexp(u(rng), static_cast<int>(rng() % 2000) - 1000);
        cols[3][i] = rng() % 3 == 0 ? 0.0 : (rng() % 2 ? -0.0 : 1e-300 * u(rng));
        cols[4][i] = i % 1000 == 0 ? kNaN : 7.0;
    }
    for (const auto& v : cols) {
        for (int nb : {2, 10, 100}) {
            std::vector<int> codes;
            std::vector<double> edges;
            txref::kbins(v, nb, codes, edges);
            const auto r = kbins_cpp(v, nb);
            CHECK(same_bits(r.edges, edges));
            CHECK((std::vector<int>(r.codes.begin(), r.codes.end()) == codes));
        }
    }
}

TEST(tx_choose_nb_fixed) {
    const std::vector<double> v{0, 1, 2, 3};
    const std::vector<std::int32_t> y{0, 0, 1, 1};
    CHECK(choose_nb_cpp(v, y, 2, 7, 4) == 3);
    CHECK(choose_nb_cpp(v, y, 2, 7, 1) == 2);
    CHECK(choose_nb_cpp(v, y, 2, 7, 0) == 2);
    CHECK(choose_nb_cpp(v, y, 2, 5, 50) == 5);
}

TEST(tx_choose_nb_auto_zero_gain_gives_two) {
    const auto v = txref::messy_column(300, 9);
    const std::vector<std::int32_t> y(300, 1);  // one class: every gain is 0
    CHECK(choose_nb_cpp(v, y, 1, -1, 200) == 2);
}

TEST(tx_choose_nb_auto_matches_rebinning_each_count) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        auto v = txref::messy_column(2000, seed + 10);
        const auto y = txref::random_labels(v.size(), 3, seed);
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (y[i] == 2 && std::isfinite(v[i])) v[i] += 2.0;  // some signal
        }
        for (int d : {3, 8, 40}) {
            double best = 0.0;
            int expect = 2;
            for (int i = 2; i <= 20; ++i) {
                const int c = std::max(std::min(d - 1, i), 2);
                std::vector<int> codes;
                std::vector<double> edges;
                txref::kbins(v, c, codes, edges);
                const double g = txref::ig_col(std::vector<std::int32_t>(codes.begin(), codes.end()), y);
                if (g > best) {
                    best = g;
                    expect = c;
                }
            }
            CHECK(choose_nb_cpp(v, y, 3, -1, d) == expect);
        }
    }
}

TEST(tx_elbow_small_sample) {
    const std::vector<double> v{1, 2, 3, 4, 5, 6, 7, 8, 9, kNaN};
    const std::vector<std::int32_t> y{0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    const std::vector<std::int32_t> cands{2, 4, 8};
    std::vector<double> edges, gains;
    CHECK(elbow_stop_nb_cpp(v, y, 2, cands, 0.05, edges, gains) == 4);
    CHECK((gains == std::vector<double>{0, 0, 0}));
    const std::vector<double> sorted{1, 2, 3, 4, 5, 6, 7, 8, 9};
    CHECK((edges == kbins_edges_from_sorted_linear(sorted, 4)));

    const std::vector<double> none(12, kNaN);
    const std::vector<std::int32_t> y12(12, 0);
    CHECK(elbow_stop_nb_cpp(none, y12, 2, cands, 0.05, edges, gains) == 4);
    CHECK((edges == std::vector<double>{0, 1}));
    CHECK(elbow_stop_nb_cpp(none, y12, 2, {}, 0.05, edges, gains) == 2);
    CHECK(gains.empty());
}

TEST(tx_elbow_stop_rule) {
    // 0..99 with the label v >= 50: both counts separate the classes perfectly, so the second
    // adds nothing and the walk stops at it, keeping the first.
    std::vector<double> v;
    std::vector<std::int32_t> y;
    for (int i = 99; i >= 0; --i) {
        v.push_back(i);
        y.push_back(i >= 50 ? 1 : 0);
    }
    std::vector<double> edges, gains;
    const std::vector<std::int32_t> cands{2, 4};
    const double h0 = 0.9999999999971146;
    CHECK(elbow_stop_nb_cpp(v, y, 2, cands, 0.05, edges, gains) == 2);
    CHECK((gains == std::vector<double>{h0, h0}));
    std::vector<double> sorted(v.rbegin(), v.rend());
    CHECK((edges == kbins_edges_from_sorted_linear(sorted, 2)));
    // ratio 0: an increase of 0 is not below it, so the walk reaches the last candidate.
    CHECK(elbow_stop_nb_cpp(v, y, 2, cands, 0.0, edges, gains) == 4);
    CHECK(gains.size() == 2);
}

TEST(tx_elbow_nearest_rank_ties_to_even) {
    // N = 10, nb = 2: the middle rank is 4.5, which rounds to 4, so the bins are {0..3} and
    // {4..9}; with the label v >= 4 they are pure. Rounding 4.5 up would put 4 in the first bin.
    std::vector<double> v;
    std::vector<std::int32_t> y;
    for (int i = 0; i < 10; ++i) {
        v.push_back(i);
        y.push_back(i >= 4 ? 1 : 0);
    }
    std::vector<double> edges, gains;
    const std::vector<std::int32_t> cands{2};
    CHECK(elbow_stop_nb_cpp(v, y, 2, cands, 0.05, edges, gains) == 2);
    const double p = (1.0 / 10) * 4, q = (1.0 / 10) * 6;
    double h0 = 0.0;
    h0 -= p * std::log2(p + 1e-12);
    h0 -= q * std::log2(q + 1e-12);
    CHECK(gains.size() == 1 && gains[0] == h0);
}

TEST(tx_elbow_first_gain_zero_never_stops_at_second) {
    std::vector<double> v;
    std::vector<std::int32_t> y;
    for (int i = 0; i < 40; ++i) {
        v.push_back(i);
        y.push_back(i % 2);
    }
    std::vector<double> edges, gains;
    const std::vector<std::int32_t> cands{1, 2, 40};
    // A single bin has gain 0; the walk goes on past the second candidate.
    elbow_stop_nb_cpp(v, y, 2, cands, 1e9, edges, gains);
    CHECK(gains.size() >= 3);
    CHECK(gains[0] == 0.0);
}

TEST(tx_elbow_labels_are_not_table_sizes) {
    // Classes far apart in value and a class count near the 32-bit limit: the counts are kept per
    // distinct class, so the gains equal those of the same labels numbered 0 and 1.
    std::vector<double> v;
    std::vector<std::int32_t> small, big;
    for (int i = 0; i < 60; ++i) {
        v.push_back(i % 17);
        small.push_back(i % 3 == 0 ? 1 : 0);
        big.push_back(i % 3 == 0 ? 2000000000 : 0);
    }
    big[5] = 2147483646;  // outside 0 .. n_cls - 1 for n_cls = 2147483646: a row of no class
    small[5] = 7;
    const std::vector<std::int32_t> cands{2, 3, 5, 8};
    std::vector<double> e_small, g_small, e_big, g_big;
    const std::int32_t c_small = elbow_stop_nb_cpp(v, small, 2, cands, 0.01, e_small, g_small);
    const std::int32_t c_big = elbow_stop_nb_cpp(v, big, 2147483646, cands, 0.01, e_big, g_big);
    CHECK(c_small == c_big);
    CHECK(same_bits(g_small, g_big) && same_bits(e_small, e_big));
    CHECK(!g_small.empty() && g_small[0] > 0.0);
}

TEST(tx_linear_edges_never_nan) {
    // The interpolation step of values whose difference overflows: the formula's own result is
    // kept wherever it is finite, and no edge is NaN or infinite.
    const std::vector<double> wide{-1e308, 1e308};
    const auto e = kbins_edges_from_sorted_linear(wide, 2);
    CHECK((e == std::vector<double>{-1e308, 0.0, 1e308}));
    const std::vector<double> wide4{-1.5e308, -1e308, 1e308, 1.7e308};
    for (int nb : {2, 3, 7}) {
        for (double x : kbins_edges_from_sorted_linear(wide4, nb)) CHECK(std::isfinite(x));
    }
    const auto r = kbins_cpp(std::vector<double>{1e308, kNaN, -1e308, 0.0}, 2);
    for (double x : r.edges) CHECK(std::isfinite(x));
    const std::vector<double> v{0, 1, 2, 3};  // ordinary columns keep the formula's bits
    CHECK((kbins_edges_from_sorted_linear(v, 3) == txref::linear_edges(v, 3)));
}

// Edges from bucket counts: numbered by bucket_numbers over buckets that cover the values well,
// only a narrow middle of them, or nothing (one bucket), then planned, gathered and selected, they
// are the edges of the whole sorted column, bit for bit; the counts add up to the column, the
// missing values counted apart.
TEST(tx_edges_from_bucket_counts_match_full_sort) {
    std::mt19937 rng(11);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> v(40000);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = i % 7 == 0 ? std::round(z(rng) * 4) / 4 : z(rng) * 10;
        if (i % 97 == 0) v[i] = i % 2 ? -0.0 : 0.0;
        if (i % 501 == 0) v[i] = i % 3 ? kNaN : std::numeric_limits<double>::infinity();
    }
    std::vector<double> finite;
    for (const double x : v) {
        if (std::isfinite(x)) finite.push_back(x + 0.0);
    }
    std::sort(finite.begin(), finite.end());
    const std::size_t K = 1000;
    for (const auto& [lo, hi] : {std::pair{-40.0, 40.0}, std::pair{-0.5, 0.25}, std::pair{3.0, 3.0}}) {
        const ValueBuckets fine(lo, hi, K * 16);
        std::vector<std::uint16_t> ids(v.size());
        std::vector<std::uint32_t> counts(K + 1, 0);
        bucket_numbers(v, fine, 0xFFFF, 4, ids.data(), counts.data());
        std::uint64_t counted = 0;
        for (std::size_t b = 0; b < K; ++b) counted += counts[b];
        CHECK(counted == finite.size() && counts[K] == v.size() - finite.size());
        for (const std::int32_t nb : {2, 10, 37}) {
            const std::vector<std::uint64_t> total(counts.begin(), counts.end() - 1);
            const BucketSelection sel = plan_bucket_selection(total, kbins_edge_positions(finite.size(), nb));
            std::vector<std::vector<double>> parts(sel.buckets.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (ids[i] == 0xFFFF) continue;
                const std::int32_t t = sel.slot[ids[i] >> 4];
                if (t >= 0) parts[static_cast<std::size_t>(t)].push_back(v[i] + 0.0);
            }
            const auto stat = select_in_buckets(sel, parts);
            CHECK(same_bits(kbins_edges_from_statistics(finite.size(), nb, sel.pos, stat),
                            kbins_edges_from_sorted_linear(finite, nb)));
        }
    }
}
