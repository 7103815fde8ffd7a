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

// The range of the values (float ones widened), counted in four lanes (no chain of dependent
// comparisons limits the pass); lanes can only disagree on the sign of a zero extreme, which the
// first zero then gives. For float and double.
template <class T>
RawRange raw_range(std::span<const T> v);

// A column's scaling: a continuous column with a finite value is scaled from its smallest finite
// value by their range (1 when they are all equal); an integer column, or one without a finite
// value, keeps 0 and 1.
struct ColumnScale {
    double min = 0.0;
    double range = 1.0;
};
ColumnScale column_scale(const RawRange& raw, bool integer);

// The finite range of what the binning reads (binning_values of the column: raw values of an
// integer column, else scaled by col_range from the raw minimum), from the raw range: a finite
// scaling maps the finite values onto [0, 1] (0 at the minimum, 1 at the maximum), an integer
// column reads them raw (negative zero made positive). An overflowing range can scale some to NaN:
// the binned values v are then counted again.
FiniteRange binned_range(const RawRange& raw, bool integer, double col_range, std::span<const double> v);

// Columns gathered together: reading a table's rows once for many columns reads them whole and in
// order, where a pass per few columns strides across every row again. The buffers hold at most the
// table's own size and kGatherBytes, but at least eight columns.
inline constexpr std::uint64_t kGatherBytes = std::uint64_t{256} << 20;

template <class T>
std::int64_t gather_group_columns(const TableView<T>& X) {
    const auto column = std::max<std::uint64_t>(static_cast<std::uint64_t>(X.n_rows) * sizeof(T), 1);
    const auto fits = static_cast<std::int64_t>(kGatherBytes / column);
    return std::max<std::int64_t>(8, std::min<std::int64_t>(X.n_cols, fits));
}

// Rows gathered per block: a block's rows stay in cache while its columns are written.
inline constexpr std::int64_t kGatherRows = 16384;

// Column buffers of a table's rows, in the table's own element type (widened to double only when
// read), reused from one group of columns to the next.
template <class T>
using ColumnBuffers = std::vector<FillLaterVector<T>>;

// The given columns of X into the first cols.size() buffers; the blocks of rows go to the team
// when `parallel`.
template <class T>
void gather_columns(const TableView<T>& X, std::span<const std::int64_t> cols, bool parallel, ColumnBuffers<T>& out) {
    const std::size_t g = cols.size();
    const std::int64_t n_blocks = (X.n_rows + kGatherRows - 1) / kGatherRows;
    std::vector<T*> dst(g);
    for (std::size_t k = 0; k < g; ++k) {
        out[k].resize(static_cast<std::size_t>(X.n_rows));
        dst[k] = out[k].data();
    }
    // A tile of rows at a time, column by column: the tile's rows stay in the first cache level, and
    // each column gets a run of values in a row. Writing every column's next value row by row would
    // keep as many lines open as there are columns, all at the same offset of equally aligned
    // buffers, which the cache cannot hold at once.
    constexpr std::int64_t kTile = 64;
    parallel_for_if(parallel, n_blocks, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const std::int64_t end = std::min(X.n_rows, (b + 1) * kGatherRows);
        for (std::int64_t i0 = b * kGatherRows; i0 < end; i0 += kTile) {
            const std::int64_t i1 = std::min(end, i0 + kTile);
            for (std::size_t k = 0; k < g; ++k) {
                T* d = dst[k];
                const T* x = X.data + cols[k];
                const auto stride = static_cast<std::size_t>(X.n_cols);
                for (std::int64_t i = i0; i < i1; ++i) d[i] = x[static_cast<std::size_t>(i) * stride];
            }
        }
    });
}

// fn(columns, buffers) for consecutive groups of at most `group` of the given columns, in order;
// each group's columns are gathered into the buffers just before (with the team when `parallel`).
template <class T, class F>
void for_each_column_group(const TableView<T>& X, std::span<const std::int64_t> cols, std::size_t group,
                           bool parallel, F&& fn) {
    const std::size_t g = std::min(std::max<std::size_t>(group, 1), cols.size());
    ColumnBuffers<T> buffers(g);
    for (std::size_t start = 0; start < cols.size(); start += g) {
        const std::span<const std::int64_t> part = cols.subspan(start, std::min(g, cols.size() - start));
        gather_columns(X, part, parallel, buffers);
        fn(part, buffers);
    }
}

}  // namespace tarsel
