#include "fused_l1/l1_csr.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "fused_l1/l1_codes.hpp"
#include "module/omp_region.hpp"

namespace tarsel {

namespace {

// What one pass over the entries tells: whether all lie within the bounds, whether the rows never
// decrease, and whether the columns never decrease with rows ascending within each column.
struct EntryOrder {
    bool in_bounds = true;
    bool by_row = true;
    bool by_column = true;
    std::int32_t top_col = -1;
};

EntryOrder entry_order(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                       std::int64_t n_cols, std::int64_t n_blocks) {
    std::vector<EntryOrder> part(static_cast<std::size_t>(n_blocks));
    parallel_for(n_blocks, 2, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const Block e = static_block(static_cast<std::int64_t>(rows.size()), n_blocks, b);
        EntryOrder o;
        for (auto k = static_cast<std::size_t>(e.begin); k < static_cast<std::size_t>(e.end); ++k) {
            const std::int32_t r = rows[k], c = cols[k];
            o.in_bounds = o.in_bounds && r >= 0 && r < n_rows && c >= 0 && c < n_cols;
            o.top_col = std::max(o.top_col, c);
            if (k == 0) continue;
            o.by_row = o.by_row && rows[k - 1] <= r;
            o.by_column = o.by_column && (cols[k - 1] < c || (cols[k - 1] == c && rows[k - 1] < r));
        }
        part[static_cast<std::size_t>(b)] = o;
    });
    EntryOrder all;
    for (const EntryOrder& o : part) {
        all.in_bounds = all.in_bounds && o.in_bounds;
        all.by_row = all.by_row && o.by_row;
        all.by_column = all.by_column && o.by_column;
        all.top_col = std::max(all.top_col, o.top_col);
    }
    return all;
}

// Columns up to this many words of 64 are sorted within a row by marking them in a bitmap.
constexpr std::size_t kMaxBitmapWords = 256;

// A row's distinct columns [first, last) put in ascending order by marking each in `seen` (all
// clear, and left clear) and reading the marks back in order; false, with the row untouched, when a
// column repeats.
template <class Index>
bool sort_by_bitmap(Index* first, Index* last, std::vector<std::uint64_t>& seen) {
    std::size_t lo = seen.size(), hi = 0;
    bool repeated = false;
    for (const Index* c = first; c != last; ++c) {
        const auto w = static_cast<std::size_t>(*c) >> 6;
        const std::uint64_t bit = std::uint64_t{1} << (static_cast<std::uint64_t>(*c) & 63);
        repeated = repeated || (seen[w] & bit) != 0;
        seen[w] |= bit;
        lo = std::min(lo, w);
        hi = std::max(hi, w);
    }
    if (repeated) {
        for (std::size_t w = lo; w <= hi; ++w) seen[w] = 0;
        return false;
    }
    Index* out = first;
    for (std::size_t w = lo; w <= hi; ++w) {
        for (std::uint64_t m = seen[w]; m != 0; m &= m - 1) {
            *out++ = static_cast<Index>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(m)));
        }
        seen[w] = 0;
    }
    return true;
}

// Rows that never decrease: row r starts at its first entry (or where the next row does), and its
// positions are its entries' sorted.
template <class Index>
CsrArrays<Index> csr_by_row(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                            std::int64_t n_rows, std::int32_t top_col, std::int64_t n_blocks) {
    CsrArrays<Index> out;
    out.indptr.resize(static_cast<std::size_t>(n_rows) + 1);
    out.indices.resize(rows.size());
    const auto nnz = static_cast<std::int64_t>(rows.size());
    Index* indptr = out.indptr.data();
    Index* indices = out.indices.data();
    if (nnz == 0) {
        std::fill(indptr, indptr + n_rows + 1, Index{0});
        return out;
    }
    parallel_for(n_blocks, 2, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const Block e = static_block(nnz, n_blocks, b);
        for (std::int64_t k = e.begin; k < e.end; ++k) {
            const auto ku = static_cast<std::size_t>(k);
            const std::int64_t before = k == 0 ? -1 : rows[ku - 1];
            for (std::int64_t r = before + 1; r <= rows[ku]; ++r) indptr[r] = static_cast<Index>(k);
            indices[ku] = static_cast<Index>(cols[ku]);
        }
        if (e.end == nnz && e.end > e.begin) {
            for (std::int64_t r = rows.back() + 1; r <= n_rows; ++r) indptr[r] = static_cast<Index>(nnz);
        }
    });
    const std::size_t words = static_cast<std::size_t>(top_col) / 64 + 1;
    parallel_for(n_blocks, 2, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const Block rb = static_block(n_rows, n_blocks, b);
        std::vector<std::uint64_t> seen(words <= kMaxBitmapWords ? words : 0, 0);
        for (std::int64_t r = rb.begin; r < rb.end; ++r) {
            Index* first = indices + indptr[r];
            Index* last = indices + indptr[r + 1];
            if (last - first > 1 && !(!seen.empty() && sort_by_bitmap(first, last, seen))) std::sort(first, last);
        }
    });
    return out;
}

template <class Index>
CsrStructure csr_in_order(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                          std::int64_t n_cols, const EntryOrder& order, std::int64_t n_blocks) {
    check_coo_shape_for_csr<Index>(rows, cols, n_rows, n_cols);
    if (order.by_row) return csr_by_row<Index>(rows, cols, n_rows, order.top_col, n_blocks);
    // Pattern columns: the columns never decrease, so column c starts at its first entry.
    std::vector<std::int64_t> offset(static_cast<std::size_t>(order.top_col) + 2, 0);
    for (std::size_t c = 0; c < offset.size(); ++c) {
        offset[c] = std::lower_bound(cols.begin(), cols.end(), static_cast<std::int32_t>(c)) - cols.begin();
    }
    return csr_from_columns(offset, rows, n_rows, n_blocks > 1);
}

}  // namespace

CsrStructure l1_fit_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                        std::int64_t n_cols) {
    if (rows.size() != cols.size()) return csr_from_coo(rows, cols, n_rows, n_cols);
    const int bits = csr_index_bits(n_rows, n_cols, static_cast<std::uint64_t>(rows.size()), 64);
    const std::int64_t n_blocks =
        rows.size() >= kParallelEntries ? 4 * static_cast<std::int64_t>(std::max(1, omp_get_max_threads())) : 1;
    const EntryOrder order = entry_order(rows, cols, n_rows, n_cols, n_blocks);
    // The transposition picks its index width from the columns it is given, the highest used here.
    const bool columns_same_width =
        csr_index_bits(n_rows, order.top_col + 1, static_cast<std::uint64_t>(rows.size()), 64) == bits;
    if (!order.in_bounds || !(order.by_row || (order.by_column && columns_same_width))) {
        return csr_from_coo(rows, cols, n_rows, n_cols);
    }
    if (bits == 64) return csr_in_order<std::int64_t>(rows, cols, n_rows, n_cols, order, n_blocks);
    return csr_in_order<std::int32_t>(rows, cols, n_rows, n_cols, order, n_blocks);
}

}  // namespace tarsel
