/*
 * Builds compressed sparse row (CSR) structures, either from a COO pair of row and column entries
 * or from a matrix stored by columns. Both routes first call csr_index_bits to choose 32- or
 * 64-bit indices, and csr_index_bits throws if the structure cannot be addressed. The COO route
 * checks every entry before it allocates anything, then fills the arrays with a counting sort by
 * row. The column route counts each row's entries in parallel blocks of rows, turns those counts
 * into offsets, and then scatters the column numbers into place.
 */
#include "matrix/csr.hpp"

#include <algorithm>
#include <utility>

#include "module/omp_region.hpp"

namespace tarsel {

template <class Index>
void csr_fill(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
              Index* indptr, Index* indices) {
    const auto n = static_cast<std::size_t>(n_rows);
    // The counts below are added into indptr, so indptr must start at zero; indptr[r + 1] holds
    // row r's count until the prefix sum turns each slot into an end offset.
    std::fill(indptr, indptr + n + 1, Index{0});
    for (const std::int32_t r : rows) ++indptr[static_cast<std::size_t>(r) + 1];
    for (std::size_t r = 0; r < n; ++r) indptr[r + 1] += indptr[r];
    // A copy of each row's start offset, used as its next write slot, so indptr keeps its final
    // offsets.
    std::vector<Index> cursor(indptr, indptr + n);
    // Example: rows {1,0,1}, cols {2,5,0}, n_rows 2 give indptr {0,1,3} and indices {5,2,0};
    // sorting row 1 then gives {5,0,2}. Entries of one row keep their COO order until that sort.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        indices[static_cast<std::size_t>(cursor[static_cast<std::size_t>(rows[k])]++)] = cols[k];
    }
    for (std::size_t r = 0; r < n; ++r) {
        Index* first = indices + indptr[r];
        Index* last = indices + indptr[r + 1];
        // Builders emit each pattern's rows in order, so most rows arrive sorted already.
        if (!std::is_sorted(first, last)) std::sort(first, last);
    }
}

template void csr_fill<std::int32_t>(std::span<const std::int32_t>, std::span<const std::int32_t>, std::int64_t,
                                     std::int32_t*, std::int32_t*);
template void csr_fill<std::int64_t>(std::span<const std::int32_t>, std::span<const std::int32_t>, std::int64_t,
                                     std::int64_t*, std::int64_t*);

template <class Index>
CsrArrays<Index> csr_from_coo_typed(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols,
                                    std::int64_t n_rows, std::int64_t n_cols) {
    // Throws before any allocation, so bad input leaves nothing half-built.
    check_coo_for_csr<Index>(rows, cols, n_rows, n_cols);
    CsrArrays<Index> out;
    out.indptr.resize(static_cast<std::size_t>(n_rows) + 1);
    out.indices.resize(rows.size());
    csr_fill<Index>(rows, cols, n_rows, out.indptr.data(), out.indices.data());
    return out;
}

template CsrArrays<std::int32_t> csr_from_coo_typed<std::int32_t>(std::span<const std::int32_t>,
                                                                  std::span<const std::int32_t>, std::int64_t,
                                                                  std::int64_t);
template CsrArrays<std::int64_t> csr_from_coo_typed<std::int64_t>(std::span<const std::int32_t>,
                                                                  std::span<const std::int32_t>, std::int64_t,
                                                                  std::int64_t);

CsrStructure csr_from_coo(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols, std::int64_t n_rows,
                          std::int64_t n_cols) {
    // The width depends only on the sizes, so the same input always gets the same variant
    // alternative.
    if (csr_index_bits(n_rows, n_cols, static_cast<std::uint64_t>(rows.size()), 64) == 64) {
        return csr_from_coo_typed<std::int64_t>(rows, cols, n_rows, n_cols);
    }
    return csr_from_coo_typed<std::int32_t>(rows, cols, n_rows, n_cols);
}

CsrStructure coo_to_csr(CooPair&& coo, std::int64_t n_rows, std::int64_t n_cols) {
    // Moving into a local makes the COO vectors be freed when this function returns, once the
    // structure is built.
    const CooPair owned = std::move(coo);
    return csr_from_coo(owned.rows, owned.cols, n_rows, n_cols);
}

namespace {

// Rows a thread transposes at a time: their counters and entries stay in cache.
constexpr std::int64_t kTransposeRows = 32768;

// Each column's next entry in a thread's rows, advanced one window of rows at a time.
struct ColumnCursor {
    std::span<const std::int64_t> offset;
    std::span<const std::int32_t> rows;
    std::vector<std::int64_t> pos;

    ColumnCursor(std::span<const std::int64_t> off, std::span<const std::int32_t> r, std::int64_t first_row)
        : offset(off), rows(r), pos(off.size() - 1) {
        for (std::size_t c = 0; c + 1 < off.size(); ++c) {
            const std::int32_t* b = rows.data() + off[c];
            const std::int32_t* e = rows.data() + off[c + 1];
            // Binary search works because each column's rows are ascending; it skips the rows of
            // earlier blocks.
            pos[c] = std::lower_bound(b, e, first_row) - rows.data();
        }
    }
    // fn(row, column) for every entry below `end` not visited yet, column by column.
    template <class F>
    void advance(std::int64_t end, F&& fn) {
        for (std::size_t c = 0; c < pos.size(); ++c) {
            std::int64_t k = pos[c];
            const std::int64_t stop = offset[c + 1];
            // Windows advance in row order and columns are visited in ascending c, so each row
            // receives its columns ascending, with no sort needed.
            for (; k < stop && rows[static_cast<std::size_t>(k)] < end; ++k) fn(rows[static_cast<std::size_t>(k)], c);
            pos[c] = k;
        }
    }
};

template <class Index>
CsrArrays<Index> csr_from_columns_typed(std::span<const std::int64_t> offset, std::span<const std::int32_t> rows,
                                        std::int64_t n_rows, bool parallel) {
    const auto n_cols = static_cast<std::int64_t>(offset.size()) - 1;
    CsrArrays<Index> out;
    out.indptr.resize(static_cast<std::size_t>(n_rows) + 1);
    out.indptr[0] = 0;
    out.indices.resize(rows.size());
    // Blocks of rows, a few per thread and handed out as threads come free, so that one held up
    // elsewhere delays no one; each block's entries start after those of the blocks before it.
    const std::int64_t n_blocks =
        parallel ? std::min<std::int64_t>(4 * static_cast<std::int64_t>(omp_get_max_threads()), std::max<std::int64_t>(n_rows, 1)) : 1;
    // Windows of rows as long as needed so that walking every column per window costs no more than
    // the entries and rows themselves.
    const auto work = static_cast<std::int64_t>(rows.size()) + n_rows;
    // Example: 1,000,000 rows and columns with 9,000,000 entries give work / n_cols = 10 and a
    // window of 100,001 rows. That makes about 10 windows, each walking every column once.
    const std::int64_t window =
        std::max(kTransposeRows, n_cols > 0 ? (n_rows / std::max<std::int64_t>(work / n_cols, 1)) + 1 : n_rows);
    Index* indptr = out.indptr.data();
    std::vector<Index> block_start(static_cast<std::size_t>(n_blocks) + 1, Index{0});
    parallel_for_if(parallel, n_blocks, Schedule::Dynamic, 1, [&](std::int64_t t) {
        const Block b = static_block(n_rows, n_blocks, t);
        // Each block touches only its own counters, so blocks never write the same slot; indptr[0]
        // is set once above.
        std::fill(indptr + b.begin + 1, indptr + b.end + 1, Index{0});
        ColumnCursor cur(offset, rows, b.begin);
        for (std::int64_t w = b.begin; w < b.end; w += window) {
            cur.advance(std::min(w + window, b.end), [&](std::int32_t r, std::size_t) { ++indptr[r + 1]; });
        }
        Index sum = 0;
        for (std::int64_t r = b.begin; r < b.end; ++r) sum += indptr[r + 1];
        // Stored one slot ahead so the serial prefix sum leaves block_start[t] as block t's first
        // entry.
        block_start[static_cast<std::size_t>(t) + 1] = sum;
    });
    // Runs after the first parallel pass has finished, because every block's total must be known
    // first.
    for (std::size_t t = 0; t < static_cast<std::size_t>(n_blocks); ++t) block_start[t + 1] += block_start[t];
    parallel_for_if(parallel, n_blocks, Schedule::Dynamic, 1, [&](std::int64_t t) {
        const Block b = static_block(n_rows, n_blocks, t);
        Index run = block_start[static_cast<std::size_t>(t)];
        // Each block keeps the write position of every one of its rows.
        std::vector<Index> cursor(static_cast<std::size_t>(b.end - b.begin));
        // Each slot turns from a count into an end offset, while cursor keeps the row's start for
        // the scatter.
        for (std::int64_t r = b.begin; r < b.end; ++r) {
            cursor[static_cast<std::size_t>(r - b.begin)] = run;
            run += indptr[r + 1];
            indptr[r + 1] = run;
        }
        ColumnCursor cur(offset, rows, b.begin);
        Index* indices = out.indices.data();
        for (std::int64_t w = b.begin; w < b.end; w += window) {
            cur.advance(std::min(w + window, b.end), [&](std::int32_t r, std::size_t c) {
                // Each row lies in exactly one block, so each block writes only its own slice of
                // indices.
                indices[cursor[static_cast<std::size_t>(r - b.begin)]++] = static_cast<Index>(c);
            });
        }
    });
    return out;
}

}  // namespace

CsrStructure csr_from_columns(std::span<const std::int64_t> offset, std::span<const std::int32_t> rows,
                              std::int64_t n_rows, bool parallel) {
    // An empty offset makes n_cols -1, which csr_index_bits rejects with invalid_argument.
    const auto n_cols = static_cast<std::int64_t>(offset.size()) - 1;
    if (csr_index_bits(n_rows, n_cols, static_cast<std::uint64_t>(rows.size()), 64) == 64) {
        return csr_from_columns_typed<std::int64_t>(offset, rows, n_rows, parallel);
    }
    return csr_from_columns_typed<std::int32_t>(offset, rows, n_rows, parallel);
}

}  // namespace tarsel
