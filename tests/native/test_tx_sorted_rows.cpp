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

}  // namespace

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
                double x = kind == 0 ? nd(g) + y[i] / 1000.0 : static_cast<double>(pick(g) % (kind == 1 ? 7 : 100)) - 3.0;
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
