// The numeric columns of a row-major table as the fused fits' column passes read them: a group of
// columns gathered into contiguous vectors of doubles by one pass over the rows, split into blocks
// of rows for the team (a strided read per column would fetch every cache line of the table once
// per column), with each column's finite range taken on the way. No pybind11.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "module/fill_later.hpp"
#include "module/omp_region.hpp"
#include "transactions/discretization.hpp"
#include "transactions/table.hpp"

namespace tarsel {

// A column's finite values: how many, and the smallest and largest, each the first of its value in
// row order (so of two zeros the earlier one's sign is kept).
struct RawRange {
    std::int64_t finite = 0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};

// The range of the values, counted in four lanes (no chain of dependent comparisons limits the
// pass); lanes can only disagree on the sign of a zero extreme, which the first zero then gives.
RawRange raw_range(std::span<const double> v);

// The finite range of what the binning reads (binning_values of the column: raw values of an
// integer column, else scaled by col_range from the raw minimum), from the raw range: a finite
// scaling maps the finite values onto [0, 1] (0 at the minimum, 1 at the maximum), an integer
// column reads them raw (negative zero made positive). An overflowing range can scale some to NaN:
// the binned values v are then counted again.
FiniteRange binned_range(const RawRange& raw, bool integer, double col_range, std::span<const double> v);

// Rows gathered per block: a block's rows stay in cache while its columns are written.
inline constexpr std::int64_t kGatherRows = 16384;

// Column buffers of a table's rows, reused from one group of columns to the next.
using ColumnBuffers = std::vector<FillLaterVector<double>>;

// The given columns of X into the first cols.size() buffers, widened to double; the blocks of rows
// go to the team when `parallel`.
template <class T>
void gather_columns(const TableView<T>& X, std::span<const std::int64_t> cols, bool parallel, ColumnBuffers& out) {
    const std::size_t g = cols.size();
    const std::int64_t n_blocks = (X.n_rows + kGatherRows - 1) / kGatherRows;
    std::vector<double*> dst(g);
    for (std::size_t k = 0; k < g; ++k) {
        out[k].resize(static_cast<std::size_t>(X.n_rows));
        dst[k] = out[k].data();
    }
    parallel_for(n_blocks, parallel ? 2 : n_blocks + 1, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const std::int64_t end = std::min(X.n_rows, (b + 1) * kGatherRows);
        for (std::int64_t i = b * kGatherRows; i < end; ++i) {
            const T* row = X.row(i);
            for (std::size_t k = 0; k < g; ++k) dst[k][i] = static_cast<double>(row[cols[k]]);
        }
    });
}

// fn(columns, buffers) for consecutive groups of at most `group` of the given columns, in order;
// each group's columns are gathered into the buffers just before (with the team when `parallel`).
template <class T, class F>
void for_each_column_group(const TableView<T>& X, std::span<const std::int64_t> cols, std::size_t group,
                           bool parallel, F&& fn) {
    const std::size_t g = std::min(std::max<std::size_t>(group, 1), cols.size());
    ColumnBuffers buffers(g);
    for (std::size_t start = 0; start < cols.size(); start += g) {
        const std::span<const std::int64_t> part = cols.subspan(start, std::min(g, cols.size() - start));
        gather_columns(X, part, parallel, buffers);
        fn(part, buffers);
    }
}

}  // namespace tarsel
