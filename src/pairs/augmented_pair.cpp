/*
 * Builds class-count tables and passes them, or a per-row cell function, to the shared entropy
 * helpers. discrete_ig and marginal_ig_skip_missing differ only in how a row's code becomes a
 * cell.
 */
#include "pairs/augmented_pair.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "pairs/cell_entropy.hpp"
#include "pairs/quantile_select.hpp"

namespace tarsel::augmented_pair {

namespace {

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

bool in_range(std::int64_t v, std::int64_t hi) { return v >= 0 && v < hi; }

}  // namespace

double entropy_labels(const std::int64_t* y, std::int64_t n, std::int64_t n_classes) {
    // With n_classes 2, labels 0, 0, 1, 5 give counts {2, 1} over n = 4, so p is 0.5 and 0.25. The
    // out-of-range row lowers both without adding a class.
    std::vector<std::int64_t> counts(idx(std::max<std::int64_t>(n_classes, 0)), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (in_range(y[i], n_classes)) ++counts[idx(y[i])];
    }
    return entropy_from_counts(counts, n);
}

double conditional_entropy_from_table(std::span<const std::int64_t> table, std::span<const std::int64_t> totals,
                                      std::int64_t n_classes, std::int64_t n) {
    // Cell c owns counts c*k through c*k + k - 1, so the table must hold at least totals.size() *
    // n_classes entries.
    const auto k = idx(n_classes);
    double h = 0.0;
    for (std::size_t cell = 0; cell < totals.size(); ++cell) {
        const std::int64_t t = totals[cell];
        // A cell with no rows adds no term, and its weight t / n is never formed.
        if (t <= 0) continue;
        const double w = static_cast<double>(t) / static_cast<double>(n);
        h += w * entropy_from_counts(table.subspan(cell * k, k), t);
    }
    return h;
}

std::int32_t code_count(std::span<const std::int32_t> codes) {
    std::int32_t mx = 0;
    // Negative codes never raise the maximum, and an empty span gives 1.
    for (const auto c : codes) mx = std::max(mx, c);
    return mx + 1;
}

double discrete_ig(std::span<const std::int32_t> codes, const std::int64_t* y, std::int64_t n,
                   std::int64_t n_classes, double h_y) {
    if (n <= 0) return 0.0;
    const auto cell = [&](std::int64_t i) -> std::int64_t { return std::max(codes[idx(i)], 0); };
    return h_y - conditional_entropy_of_cells(n, cell, y, n_classes, code_count(codes), n);
}

double marginal_ig_skip_missing(std::span<const std::int32_t> codes, const std::int64_t* y, std::int64_t n,
                                std::int64_t n_classes, std::int32_t n_codes) {
    if (n <= 0 || n_codes <= 0) return 0.0;
    const auto cell = [&](std::int64_t i) -> std::int64_t {
        // A code at or above n_codes, or below 0, becomes -1 and so falls outside every code cell
        // passed to gain_of_cells.
        return in_range(codes[idx(i)], n_codes) ? codes[idx(i)] : -1;
    };
    return gain_of_cells(n, cell, y, n_classes, n_codes);
}

std::vector<std::int32_t> continuous_to_quantile_codes_fixed(std::span<const double> values, std::int32_t bins) {
    std::vector<std::int32_t> codes;
    QuantileCoder().codes(values, bins, codes);
    return codes;
}

}  // namespace tarsel::augmented_pair
