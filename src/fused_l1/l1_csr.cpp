#include "fused_l1/l1_csr.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "fused_l1/l1_codes.hpp"
#include "module/omp_region.hpp"

namespace tarsel {

namespace {

CooOrder block_order(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, Block e) {
    CooOrder o;
    for (auto k = static_cast<std::size_t>(e.begin); k < static_cast<std::size_t>(e.end); ++k) {
        const std::int32_t r = rows[k], c = cols[k];
        o.low = std::min({o.low, r, c});
        o.top_row = std::max(o.top_row, r);
        o.top_col = std::max(o.top_col, c);
        if (k == 0) continue;
        o.by_row = o.by_row && rows[k - 1] <= r;
        o.by_column = o.by_column && (cols[k - 1] < c || (cols[k - 1] == c && rows[k - 1] < r));
    }
    return o;
}

CooOrder entry_order(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_blocks) {
    std::vector<CooOrder> part(static_cast<std::size_t>(n_blocks));
    parallel_for(n_blocks, 2, Schedule::Dynamic, 1, [&](std::int64_t b) {
        part[static_cast<std::size_t>(b)] =
            block_order(rows, cols, static_block(static_cast<std::int64_t>(rows.size()), n_blocks, b));
    });
    CooOrder all;
    all.known = true;
    for (const CooOrder& o : part) {
        all.by_row = all.by_row && o.by_row;
        all.by_column = all.by_column && o.by_column;
        all.low = std::min(all.low, o.low);
        all.top_row = std::max(all.top_row, o.top_row);
        all.top_col = std::max(all.top_col, o.top_col);
    }
    return all;
}

std::int64_t entry_blocks(std::size_t nnz) {
    return nnz >= kParallelEntries ? 4 * static_cast<std::int64_t>(std::max(1, omp_get_max_threads())) : 1;
}

// Columns up to this many words of 64 are sorted within a row by marking them in a bitmap.
constexpr std::size_t kMaxBitmapWords = 256;

// A row's columns [first, last) written to out in ascending order by marking each in a bitmap and
// reading the marks back in order; false when a column repeats (fewer marks than columns), out then
// holding the distinct ones. `seen` is all clear, and left clear.
template <class Index>
bool sort_by_bitmap(const std::int32_t* first, const std::int32_t* last, Index* out, std::vector<std::uint64_t>& seen) {
    std::size_t lo = seen.size(), hi = 0;
    for (const std::int32_t* c = first; c != last; ++c) {
        const auto w = static_cast<std::size_t>(*c) >> 6;
        seen[w] |= std::uint64_t{1} << (static_cast<std::uint64_t>(*c) & 63);
        lo = std::min(lo, w);
        hi = std::max(hi, w);
    }
    Index* o = out;
    for (std::size_t w = lo; w <= hi; ++w) {
        for (std::uint64_t m = seen[w]; m != 0; m &= m - 1) {
            *o++ = static_cast<Index>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(m)));
        }
        seen[w] = 0;
    }
    return o - out == last - first;
}

// The row [first, last) of columns into out, ascending (`seen` is empty for columns too wide to mark).
template <class Index>
void place_row(const std::int32_t* first, const std::int32_t* last, Index* out, std::vector<std::uint64_t>& seen) {
    if (last - first > 1 && !seen.empty() && sort_by_bitmap(first, last, out, seen)) return;
    std::copy(first, last, out);
    std::sort(out, out + (last - first));
}

// Rows that never decrease: row r starts at its first entry (or where the next row does), and its
// positions are its entries' sorted. Each block of entries takes the rows that start in it, the
// last of them read on past its end.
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
    const std::size_t words = static_cast<std::size_t>(top_col) / 64 + 1;
    const std::int32_t* r_of = rows.data();
    parallel_for(n_blocks, 2, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const Block e = static_block(nnz, n_blocks, b);
        std::vector<std::uint64_t> seen(words <= kMaxBitmapWords ? words : 0, 0);
        std::int64_t k = e.begin;
        while (k < e.end && k > 0 && r_of[k - 1] == r_of[k]) ++k;
        while (k < e.end) {
            const std::int32_t r = r_of[k];
            std::int64_t last = k + 1;
            while (last < nnz && r_of[last] == r) ++last;
            for (std::int64_t q = k == 0 ? 0 : r_of[k - 1] + 1; q <= r; ++q) indptr[q] = static_cast<Index>(k);
            place_row(cols.data() + k, cols.data() + last, indices + k, seen);
            k = last;
        }
        if (e.end == nnz && e.end > e.begin) {
            for (std::int64_t q = rows.back() + 1; q <= n_rows; ++q) indptr[q] = static_cast<Index>(nnz);
        }
    });
    return out;
}

template <class Index>
CsrStructure csr_in_order(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                          std::int64_t n_cols, const CooOrder& order, std::int64_t n_blocks) {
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

CooOrder coo_order(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols) {
    return entry_order(rows, cols, entry_blocks(rows.size()));
}

CooOrder coo_order_by_row(std::span<const std::int32_t> rows, std::int32_t top_col) {
    CooOrder o;
    o.known = true;
    o.by_column = false;  // not read: the rows never decrease
    o.top_row = rows.empty() ? -1 : rows.back();
    o.top_col = top_col;
    return o;
}

CooOrder coo_order_by_column(std::span<const std::int32_t> rows, std::span<const std::size_t> starts) {
    CooOrder o;
    o.known = true;
    std::int32_t previous = -1;  // the last row of the columns before
    for (std::size_t c = 0; c + 1 < starts.size(); ++c) {
        if (starts[c + 1] == starts[c]) continue;
        o.by_row = o.by_row && previous <= rows[starts[c]];
        previous = rows[starts[c + 1] - 1];
        o.top_row = std::max(o.top_row, previous);
        o.top_col = static_cast<std::int32_t>(c);
    }
    return o;
}

CsrStructure l1_fit_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                        std::int64_t n_cols) {
    return l1_fit_csr(rows, cols, n_rows, n_cols, CooOrder{});
}

CsrStructure l1_fit_csr(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                        std::int64_t n_cols, const CooOrder& known) {
    if (rows.size() != cols.size()) return csr_from_coo(rows, cols, n_rows, n_cols);
    const int bits = csr_index_bits(n_rows, n_cols, static_cast<std::uint64_t>(rows.size()), 64);
    const std::int64_t n_blocks = entry_blocks(rows.size());
    const CooOrder order = known.known ? known : entry_order(rows, cols, n_blocks);
    const bool in_bounds = order.low >= 0 && order.top_row < n_rows && order.top_col < n_cols;
    // The transposition picks its index width from the columns it is given, the highest used here.
    const bool columns_same_width =
        csr_index_bits(n_rows, order.top_col + 1, static_cast<std::uint64_t>(rows.size()), 64) == bits;
    if (!in_bounds || !(order.by_row || (order.by_column && columns_same_width))) {
        return csr_from_coo(rows, cols, n_rows, n_cols);
    }
    if (bits == 64) return csr_in_order<std::int64_t>(rows, cols, n_rows, n_cols, order, n_blocks);
    return csr_in_order<std::int32_t>(rows, cols, n_rows, n_cols, order, n_blocks);
}

}  // namespace tarsel
