// Counts behind the column kernels: rows fall into base cells (a root bit, a base code, or one cell
// for a single branch) and every child column splits each base cell by its bit. Only the rows whose
// child bit is 1 are counted per column; the child-0 cell is the base cell's total minus them, exact
// in integers, so every kernel hands the same doubles to the one gain rule. No pybind11 here.
#pragma once

#include <cstdint>
#include <vector>

#include "trees/drex_scoring.hpp"

namespace tarsel::drex_core {

// Per base cell b and class c (0 negative, 1 positive): tot[2b + c] rows, of which
// ones[(2b + c) x p + j] have child bit 1 in column j.
struct BaseCellCounts {
    std::int64_t n_base = 0;
    std::int64_t p = 0;
    std::vector<std::int64_t> tot;
    std::vector<std::int64_t> ones;
};

// Zeroed counts for n_base base cells and p columns; length_error when 2 x n_base x p overflows.
BaseCellCounts make_base_cell_counts(std::int64_t n_base, std::int64_t p);

// Adds the row of bits (p entries) of a row of class cls in base cell b.
inline void add_row(BaseCellCounts& c, std::int64_t b, bool cls, const std::uint8_t* bits) {
    const std::int64_t slot = 2 * b + (cls ? 1 : 0);
    ++c.tot[static_cast<std::size_t>(slot)];
    std::int64_t* acc = c.ones.data() + slot * c.p;
    for (std::int64_t j = 0; j < c.p; ++j) acc[j] += (bits[j] != 0);
}

// Scores every column: minus infinity when one class holds every row or one of the 2 x n_base
// cells (cell 2b + child bit) holds fewer than msl rows; else the gain of those cells.
void score_columns(const std::int64_t* tot, const std::int64_t* ones, std::int64_t n_base, std::int64_t p,
                   std::int64_t msl, double* out);

}  // namespace tarsel::drex_core
