// The conditional entropy of the labels given a cell per row, summed exactly as
// conditional_entropy_from_table sums a dense cell-major table (cells ascending, classes ascending
// within a cell, weights total / n), but over the occupied cells only once a dense table would be
// large: a grouping of n rows never costs more than linear memory, however many cells times
// classes it could name. Cells are 64-bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pairs/augmented_pair.hpp"
#include "pairs/value_sort.hpp"

namespace tarsel::augmented_pair {

// A dense table is used up to this many entries beyond four per row.
inline constexpr std::int64_t kDenseTableSlack = 4096;

inline bool dense_table_fits(std::int64_t n_cells, std::int64_t n_classes, std::int64_t n_rows) {
    const std::int64_t limit = 4 * n_rows + kDenseTableSlack;
    return n_classes <= 0 || n_cells <= limit / n_classes;
}

// occupied: one (cell, label) per taking part row, in any order; sorted here.
double sparse_conditional_entropy(std::vector<KeyedValue>& occupied, std::int64_t n);

// The gain in bits of a grouping on the rows it holds: H of their classes minus the conditional
// entropy given the cell, both over those m rows; 0 below 3 rows, for H <= 0 and for a gain that
// is not above 0. From a dense cell-major table with its cell totals, or from occupied cells.
double gain_from_table(std::span<const std::int64_t> table, std::span<const std::int64_t> totals,
                       std::int64_t n_classes);
double sparse_gain(std::vector<KeyedValue>& occupied, std::int64_t n_classes);

// The rows' class counts by cell: a dense cell-major table with its cell totals, or the occupied
// (cell, label) pairs when a dense table would be large. A row takes part when cell_of(i) >= 0
// and its label lies in 0 .. n_classes - 1.
struct CellGrouping {
    bool dense = true;
    std::vector<std::int64_t> table, totals;
    std::vector<KeyedValue> occupied;
};

template <class CellOf>
CellGrouping group_cells(std::int64_t n_rows, CellOf cell_of, const std::int64_t* y, std::int64_t n_classes,
                         std::int64_t n_cells) {
    CellGrouping g;
    g.dense = dense_table_fits(n_cells, n_classes, n_rows);
    const auto k = static_cast<std::size_t>(n_classes);
    if (g.dense) {
        g.table.assign(static_cast<std::size_t>(n_cells) * k, 0);
        g.totals.assign(static_cast<std::size_t>(n_cells), 0);
    }
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const std::int64_t c = cell_of(i);
        if (c < 0 || y[i] < 0 || y[i] >= n_classes) continue;
        if (g.dense) {
            ++g.table[static_cast<std::size_t>(c) * k + static_cast<std::size_t>(y[i])];
            ++g.totals[static_cast<std::size_t>(c)];
        } else {
            g.occupied.push_back({static_cast<std::uint64_t>(c), y[i]});
        }
    }
    return g;
}

// The conditional entropy of the taking part rows' labels given their cells; n divides the weights.
template <class CellOf>
double conditional_entropy_of_cells(std::int64_t n_rows, CellOf cell_of, const std::int64_t* y,
                                    std::int64_t n_classes, std::int64_t n_cells, std::int64_t n) {
    CellGrouping g = group_cells(n_rows, cell_of, y, n_classes, n_cells);
    return g.dense ? conditional_entropy_from_table(g.table, g.totals, n_classes, n)
                   : sparse_conditional_entropy(g.occupied, n);
}

// gain_from_table of the taking part rows.
template <class CellOf>
double gain_of_cells(std::int64_t n_rows, CellOf cell_of, const std::int64_t* y, std::int64_t n_classes,
                     std::int64_t n_cells) {
    CellGrouping g = group_cells(n_rows, cell_of, y, n_classes, n_cells);
    return g.dense ? gain_from_table(g.table, g.totals, n_classes) : sparse_gain(g.occupied, n_classes);
}

}  // namespace tarsel::augmented_pair
