// The adaptive selection over column groups: whatever the team size (and so the grouping of the
// columns that one pass gathers), every column's choice is the elbow stop of its own sampled values.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "fused_l1/adaptive_bins.hpp"
#include "omp_team.hpp"
#include "transactions/discretization.hpp"

using namespace tarsel;

TEST(fused_adaptive_groups_choose_each_column_alone) {
    const std::int64_t n = 3000, p = 13;
    std::mt19937 g(4);
    std::normal_distribution<double> nd;
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<double> x(static_cast<std::size_t>(n * p));
    std::vector<std::int64_t> y(static_cast<std::size_t>(n));
    // Labels are 0 to 2, and the label shifts the mean of each column with j % 4 != 0, so some
    // columns carry signal and others carry none.
    for (std::int64_t i = 0; i < n; ++i) {
        y[static_cast<std::size_t>(i)] = pick(g) % 3;
        for (std::int64_t j = 0; j < p; ++j) {
            double v = nd(g) + 0.2 * static_cast<double>(j % 4) * static_cast<double>(y[static_cast<std::size_t>(i)]);
            // Columns with j % 5 == 1 become skewed and those with j % 5 == 2 take integer values;
            // about 3 percent of cells in columns divisible by 3 are NaN, and about 2 percent of
            // column 7 is minus infinity.
            if (j % 5 == 1) v = std::exp(2.0 * v);
            if (j % 5 == 2) v = std::round(v);
            if (j % 3 == 0 && pick(g) < 3) v = std::numeric_limits<double>::quiet_NaN();
            if (j == 7 && pick(g) < 2) v = -std::numeric_limits<double>::infinity();
            x[static_cast<std::size_t>(i * p + j)] = v;
        }
    }
    const std::vector<std::uint8_t> is_cat = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};  // shorter than the table
    const std::vector<std::int32_t> cands = {2, 3, 4, 6, 8, 12, 16, 24, 32};
    const std::vector<std::string> names;
    const TableRef<double> X{x.data(), n, p};
    // Both the full sample and a 30 percent sample must give the same choices at team sizes 1, 3
    // and 8.
    for (const double frac : {1.0, 0.3}) {
        std::vector<std::int32_t> y32(y.begin(), y.end());
        // The reference rows, drawn with the same fraction and seed 17 that are passed to the
        // selection below.
        const std::vector<std::int32_t> rows = stratified_adaptive_rows(y32, 3, frac, 17);
        for (const int team : {1, 3, 8}) {
            const TeamSize size(team);
            const AdaptiveBinResult r =
                select_adaptive_bins_metadata_only_cpp(X, y, 3, names, is_cat, cands, 0.01, frac, 17);
            // Columns 2 and 6 are flagged categorical and drop out, while columns 11 and 12, past
            // the end of is_cat, stay numeric.
            CHECK(r.num_col_indices == (std::vector<std::int32_t>{0, 1, 3, 4, 5, 7, 8, 9, 10, 11, 12}));
            for (std::size_t c = 0; c < r.cols.size(); ++c) {
                std::vector<double> v;
                std::vector<std::int32_t> lab;
                for (const std::int32_t row : rows) {
                    v.push_back(X.at(row, r.num_col_indices[c]));
                    lab.push_back(y32[static_cast<std::size_t>(row)]);
                }
                std::vector<double> edges, gains;
                // The reference is the elbow stop of this column's sampled values alone; the
                // grouped result must match its bin count, edges and gains exactly.
                const std::int32_t chosen = elbow_stop_nb_cpp(v, lab, 3, cands, 0.01, edges, gains);
                CHECK(r.cols[c].chosen_b == chosen && r.cols[c].edges == edges && r.cols[c].ig_scores == gains);
            }
        }
    }
}
