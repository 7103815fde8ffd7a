/*
 * Computes the conditional entropy of labels given cells, and the information gain of a grouping,
 * for both dense tables and sparse lists of occupied cells. The sparse path sorts (cell, label)
 * pairs, walks runs of equal cells, and counts each cell's classes. Both gain functions return 0
 * below 3 rows and when the class entropy is not positive.
 */
#include "pairs/cell_entropy.hpp"

#include <algorithm>
#include <cstddef>

namespace tarsel::augmented_pair {

// occupied is sorted in place, so the caller's order is lost. n divides the weights and need not
// equal occupied.size().
double sparse_conditional_entropy(std::vector<KeyedValue>& occupied, std::int64_t n) {
    SortScratch scratch;
    sort_keyed_values(occupied, scratch);
    std::vector<std::int64_t> labels, counts;
    double h = 0.0;
    std::size_t start = 0;
    while (start < occupied.size()) {
        std::size_t end = start;
        labels.clear();
        // After sorting, each run of equal keys is exactly one cell.
        for (; end < occupied.size() && occupied[end].key == occupied[start].key; ++end) {
            labels.push_back(occupied[end].payload);
        }
        // The cell's class counts in ascending class order; the zero counts a dense table would
        // hold add nothing to its entropy.
        std::sort(labels.begin(), labels.end());
        counts.clear();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // A new count starts at each change of label. Sorted labels [0, 0, 2] give counts [2,
            // 1] with t = 3.
            if (i == 0 || labels[i] != labels[i - 1]) counts.push_back(0);
            ++counts.back();
        }
        const auto t = static_cast<std::int64_t>(end - start);
        // For example, a cell of t = 3 rows with n = 12 gets weight 0.25.
        const double w = static_cast<double>(t) / static_cast<double>(n);
        h += w * entropy_from_counts(counts, t);
        start = end;
    }
    return h;
}

namespace {

double gain_over(std::span<const std::int64_t> classes, std::int64_t m, double conditional) {
    const double h = entropy_from_counts(classes, m);
    if (h <= 0.0) return 0.0;
    const double ig = h - conditional;
    return ig > 0.0 ? ig : 0.0;
}

}  // namespace

double gain_from_table(std::span<const std::int64_t> table, std::span<const std::int64_t> totals,
                       std::int64_t n_classes) {
    const auto k = static_cast<std::size_t>(n_classes);
    std::vector<std::int64_t> classes(k, 0);
    std::int64_t m = 0;
    for (std::size_t cell = 0; cell < totals.size(); ++cell) {
        m += totals[cell];
        for (std::size_t l = 0; l < k; ++l) classes[l] += table[cell * k + l];
    }
    // m counts only the rows held in the table.
    if (m < 3) return 0.0;
    return gain_over(classes, m, conditional_entropy_from_table(table, totals, n_classes, m));
}

double sparse_gain(std::vector<KeyedValue>& occupied, std::int64_t n_classes) {
    const auto m = static_cast<std::int64_t>(occupied.size());
    if (m < 3) return 0.0;
    std::vector<std::int64_t> classes(static_cast<std::size_t>(n_classes), 0);
    for (const auto& o : occupied) ++classes[static_cast<std::size_t>(o.payload)];
    // This check comes before the sort, so a single-class set returns without sorting. Payloads
    // index classes directly; group_cells keeps only labels in 0 .. n_classes - 1.
    if (entropy_from_counts(classes, m) <= 0.0) return 0.0;
    return gain_over(classes, m, sparse_conditional_entropy(occupied, m));
}

}  // namespace tarsel::augmented_pair
