// Binning over a column's rows sorted with their labels: the elbow stop over the caller's rows (no
// padding in its row type; the same choice, edges and gains whether the labels are numbered
// through a table or, for a huge class count, by sorting) and the automatic bin-count choice from
// contiguous ranges of the sorted rows (the same as binning every row).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "transactions/discretization.hpp"

using namespace tarsel;

static_assert(sizeof(ValueLabel) == 12);

namespace {

struct Elbow {
    std::int32_t chosen = 0;
    std::vector<double> edges, gains;
};

Elbow inplace(std::vector<ValueLabel> rows, std::int32_t n_cls, const std::vector<std::int32_t>& cands) {
    Elbow e;
    e.chosen = elbow_stop_nb_inplace(rows, n_cls, cands, 0.01, e.edges, e.gains);
    return e;
}

bool same(const Elbow& a, const Elbow& b) { return a.chosen == b.chosen && a.edges == b.edges && a.gains == b.gains; }

// The elbow stop as its rule reads, on the finite rows (labels 0 .. n_cls - 1, others in no class):
// sort, and per candidate form every nearest-rank edge and walk the rows into their bins.
Elbow walked(const std::vector<ValueLabel>& all, std::int32_t n_cls, const std::vector<std::int32_t>& cands,
             double ratio) {
    std::vector<ValueLabel> v;
    for (const auto& r : all) {
        if (std::isfinite(r.value)) v.push_back({r.value + 0.0, r.label});
    }
    std::sort(v.begin(), v.end(), [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
    const std::size_t N = v.size();
    const auto K = static_cast<std::size_t>(n_cls);
    const auto in_class = [&](std::int32_t y) { return y >= 0 && y < n_cls; };
    std::vector<std::int32_t> totals(K, 0);
    for (const auto& r : v) {
        if (in_class(r.label)) ++totals[static_cast<std::size_t>(r.label)];
    }
    const double h0 = entropy_log2_from_counts(totals, static_cast<std::int32_t>(N));
    Elbow e;
    double prev = 0.0;
    e.chosen = cands[0];
    for (std::size_t ci = 0; ci < cands.size(); ++ci) {
        const std::int32_t nb = cands[ci];
        std::vector<double> edges;
        for (std::int32_t j = 0; j <= nb; ++j) {
            const double r = std::nearbyint((static_cast<double>(j) / nb) * static_cast<double>(N - 1));
            edges.push_back(v[std::min(N - 1, static_cast<std::size_t>(r))].value);
        }
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        const std::size_t bins = std::max<std::size_t>(edges.size(), 2) - 1;
        std::vector<std::vector<std::int32_t>> cls(bins, std::vector<std::int32_t>(K, 0));
        std::vector<std::int32_t> count(bins, 0);
        std::size_t k = 0;
        for (const auto& r : v) {
            while (k + 1 < bins && r.value >= edges[k + 1]) ++k;
            if (!in_class(r.label)) continue;
            ++count[k];
            ++cls[k][static_cast<std::size_t>(r.label)];
        }
        double cond = 0.0;
        for (std::size_t b = 0; b < bins; ++b) {
            if (count[b] > 0) cond += (static_cast<double>(count[b]) / N) * entropy_log2_from_counts(cls[b], count[b]);
        }
        const double g = std::max(h0 - cond, 0.0);
        e.gains.push_back(g);
        if (prev > 0.0 && ratio > (g - prev) / (prev + 1e-9)) {
            e.chosen = cands[ci - 1];
            break;
        }
        e.chosen = nb;
        prev = g;
    }
    std::vector<double> sorted;
    for (const auto& r : v) sorted.push_back(r.value);
    e.edges = kbins_edges_from_sorted_linear(sorted, e.chosen);
    return e;
}

}  // namespace

TEST(tx_elbow_large_columns_equal_the_walk) {
    // 40,000 rows, few classes: columns narrowed down by buckets of their values (equal widths for
    // a normal column, order keys for a skewed one) or, where the buckets would gather too much
    // (few distinct values, a lone outlier), sorted; missing cells and rows in no class.
    std::mt19937 g(11);
    std::normal_distribution<double> nd;
    std::uniform_int_distribution<int> pick(0, 99);
    const std::vector<std::int32_t> cands = {2, 3, 4, 6, 8, 12, 16, 24, 32};
    for (const int kind : {0, 1, 2, 3}) {
        std::vector<ValueLabel> rows(40000);
        for (auto& r : rows) {
            r.label = pick(g) < 3 ? -1 : pick(g) % 3;
            const double z = nd(g) + 0.3 * r.label;
            r.value = kind == 0 ? z : kind == 1 ? std::exp(2.0 * z) : kind == 2 ? std::round(z) : z;
            if (pick(g) < 2) r.value = std::numeric_limits<double>::quiet_NaN();
        }
        if (kind == 3) rows[17].value = 1e300;  // one outlier: equal widths would pile every row up
        CHECK(same(inplace(rows, 3, cands), walked(rows, 3, cands, 0.01)));
    }
}

TEST(tx_elbow_inplace_label_numbering_paths_agree) {
    std::mt19937 g(3);
    std::normal_distribution<double> nd;
    const std::vector<std::int32_t> cands = {2, 3, 4, 6, 8, 12};
    std::vector<ValueLabel> small, huge;
    for (int i = 0; i < 500; ++i) {
        const std::int32_t c = i % 3 == 0 ? -1 : i % 2;  // -1: no class
        double x = nd(g) + c;
        if (i % 17 == 0) x = std::numeric_limits<double>::quiet_NaN();
        if (i % 29 == 0) x = -std::numeric_limits<double>::infinity();
        small.push_back({x, c});
        // Labels 0 and 1e9 under a class count beyond any table: the sorted numbering.
        huge.push_back({x, c == 1 ? 1000000000 : c});
    }
    const Elbow a = inplace(small, 2, cands), b = inplace(huge, 2000000000, cands);
    CHECK(same(a, b) && a.gains.size() >= 2);
    // Labels at or above n_cls are in no class, like negative ones.
    std::vector<ValueLabel> outside = small;
    for (auto& r : outside) r.label = r.label < 0 ? 7 : r.label;
    CHECK(same(a, inplace(outside, 2, cands)));
    // The copying entry gives the same.
    std::vector<double> v;
    std::vector<std::int32_t> y;
    for (const auto& r : small) {
        v.push_back(r.value);
        y.push_back(r.label);
    }
    Elbow c;
    c.chosen = elbow_stop_nb_cpp(v, y, 2, cands, 0.01, c.edges, c.gains);
    CHECK(same(a, c));
}

TEST(tx_auto_choice_over_sorted_rows_equals_binning_every_row) {
    // Columns above and below the radix threshold, with missing and infinite cells, negative zero,
    // ties and few distinct values; classes with gaps and rows outside them.
    std::mt19937 g(5);
    std::normal_distribution<double> nd;
    std::uniform_int_distribution<int> pick(0, 99);
    for (const std::size_t n : {std::size_t{700}, std::size_t{70000}}) {
        for (const int kind : {0, 1, 2}) {
            std::vector<double> v(n);
            std::vector<std::int32_t> y(n);
            for (std::size_t i = 0; i < n; ++i) {
                y[i] = pick(g) < 5 ? -1 : (pick(g) % 3) * 1000;
                double x =
                    kind == 0 ? nd(g) + y[i] / 1000.0 : static_cast<double>(pick(g) % (kind == 1 ? 7 : 100)) - 3.0;
                if (x == 0.0 && pick(g) % 2 == 0) x = -0.0;
                const int r = pick(g);
                if (r < 4) x = std::numeric_limits<double>::quiet_NaN();
                if (r == 4) x = std::numeric_limits<double>::infinity();
                v[i] = x;
            }
            // The callers bin NaN for every non-finite value.
            for (double& x : v) x = std::isfinite(x) ? x : std::numeric_limits<double>::quiet_NaN();
            const DenseLabels dense = make_dense_labels(y);
            const double h = entropy_vec(y);
            std::int32_t d = 0;
            {
                std::vector<double> f;
                for (const double x : v) {
                    if (!std::isnan(x)) f.push_back(x + 0.0);
                }
                std::sort(f.begin(), f.end());
                d = static_cast<std::int32_t>(std::unique(f.begin(), f.end()) - f.begin());
            }
            const std::int32_t want = choose_nb_cpp(v, y, 3, -1, std::min(d, 21));
            std::size_t n_finite = 0;
            const auto rows = sort_rows_by_value(v, dense.ids, n_finite);
            CHECK(std::is_sorted(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_finite),
                                 [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; }));
            const std::int32_t got = choose_nb_auto_sorted_rows(rows, n_finite, dense.n_classes, h, std::min(d, 21));
            CHECK(got == want);
            const KBinsResult a = kbins_cpp(v, want);
            const KBinsResult b = kbins_from_sorted_rows(v, std::span<const ValueLabel>(rows).first(n_finite), got);
            CHECK(a.edges == b.edges && a.codes == b.codes);
        }
    }
}
