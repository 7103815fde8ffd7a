/*
 * Turns byte matrices, thresholded values and labels into column bitsets over a node's rows, where
 * row r is bit r mod 64 of word r / 64. It then counts set rows per column by class with
 * popcounts. column_ones counts whole columns, and count_cells counts each column against up to
 * kMaxCountCells cell masks at once. count_cells turns the run-time cell count into a template
 * constant, and small word counts too, so the inner loops are fixed in length. Negative counts are
 * always derived as all set rows minus positive ones.
 */
#include "trees/bit_columns.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarsel::drex_core {

namespace {

// The default x86-64 target has no popcount instruction (a library call per word): the counting
// loops are built a second time for processors that have one, picked at load time.
#if defined(__GNUC__) && defined(__x86_64__)
#define TARSEL_TREES_POPCOUNT __attribute__((target_clones("popcnt", "default")))
#else
#define TARSEL_TREES_POPCOUNT
#endif

// Example: a column word 0b1011 with positive word 0b0011 gives all = 3 and pos = 2, so ones[j] =
// 1 (negative) and ones[m + j] = 2 (positive).
TARSEL_TREES_POPCOUNT void count_ones(const BitColumns& pool, const std::uint64_t* positive, std::int64_t* ones) {
    const std::int64_t m = pool.columns;
    for (std::int64_t j = 0; j < m; ++j) {
        const std::uint64_t* col = pool.column(j);
        std::int64_t all = 0, pos = 0;
        for (std::int64_t w = 0; w < pool.words; ++w) {
            all += __builtin_popcountll(col[w]);
            pos += __builtin_popcountll(col[w] & positive[w]);
        }
        ones[j] = all - pos;
        ones[m + j] = pos;
    }
}

// Inlined into each build of its caller, so that its popcounts are that build's.
#if defined(__GNUC__)
#define TARSEL_TREES_INLINE inline __attribute__((always_inline))
#else
#define TARSEL_TREES_INLINE inline
#endif

// Cells counts of one column at a time, in registers; Words > 0 fixes the words per column (a
// node of a few hundred rows), 0 reads it.
template <int Cells, int Words>
TARSEL_TREES_INLINE void count_cells_of(const BitColumns& pool, const std::uint64_t* masks,
                                        const std::uint64_t* positive, std::int64_t* ones) {
    const std::int64_t m = pool.columns;
    // With Words > 0 the word count is a compile-time constant, so the loop bound is fixed.
    const std::int64_t words = Words > 0 ? Words : pool.words;
    for (std::int64_t j = 0; j < m; ++j) {
        // The stride is the local words value, which makes the Words template constant reach the
        // indexing.
        const std::uint64_t* col = pool.bits.data() + j * words;
        std::int64_t all[Cells] = {}, pos[Cells] = {};
        for (std::int64_t w = 0; w < words; ++w) {
            const std::uint64_t x = col[w];
            // An all-zero word adds nothing to any cell, so sparse columns skip the mask loop.
            if (x == 0) continue;
            const std::uint64_t xp = x & positive[w];
            // Masks are stored word-major: the masks of all cells for word w are contiguous, at w
            // * Cells + c.
            const std::uint64_t* mw = masks + w * Cells;
            for (int c = 0; c < Cells; ++c) {
                all[c] += __builtin_popcountll(x & mw[c]);
                pos[c] += __builtin_popcountll(xp & mw[c]);
            }
        }
        for (int c = 0; c < Cells; ++c) {
            // Even rows of the layout hold negatives and odd rows hold positives; for example,
            // cell 1 writes rows 2 and 3, each of m entries.
            ones[(2 * c) * m + j] = all[c] - pos[c];
            ones[(2 * c + 1) * m + j] = pos[c];
        }
    }
}

template <int Cells>
TARSEL_TREES_INLINE void count_cells_sized(const BitColumns& pool, const std::uint64_t* masks,
                                           const std::uint64_t* positive, std::int64_t* ones) {
    // Nodes of up to 256 rows (one to four words) get a fixed word count; larger nodes read
    // pool.words at run time.
    switch (pool.words) {
        case 1: count_cells_of<Cells, 1>(pool, masks, positive, ones); break;
        case 2: count_cells_of<Cells, 2>(pool, masks, positive, ones); break;
        case 3: count_cells_of<Cells, 3>(pool, masks, positive, ones); break;
        case 4: count_cells_of<Cells, 4>(pool, masks, positive, ones); break;
        default: count_cells_of<Cells, 0>(pool, masks, positive, ones); break;
    }
}

// The fold tests each Cells in turn, so exactly one count runs when n_cells is in
// 1..kMaxCountCells; any other n_cells matches none and leaves ones unwritten.
template <int... Cells>
TARSEL_TREES_INLINE void count_cells_for(std::integer_sequence<int, Cells...>, const BitColumns& pool,
                                         const std::uint64_t* masks, int n_cells, const std::uint64_t* positive,
                                         std::int64_t* ones) {
    ((n_cells == Cells + 1 ? count_cells_sized<Cells + 1>(pool, masks, positive, ones) : void()), ...);
}

}  // namespace

TARSEL_TREES_POPCOUNT std::int64_t ones_in(const std::uint64_t* words, std::int64_t n) {
    std::int64_t k = 0;
    for (std::int64_t w = 0; w < n; ++w) k += __builtin_popcountll(words[w]);
    return k;
}

TARSEL_TREES_POPCOUNT std::int64_t ones_in_both(const std::uint64_t* a, const std::uint64_t* b, std::int64_t n) {
    std::int64_t k = 0;
    for (std::int64_t w = 0; w < n; ++w) k += __builtin_popcountll(a[w] & b[w]);
    return k;
}

// Each word starts at zero, so bits past row n stay zero. A NaN compares false and gives 0.
// Example: with n = 70 there are two words, and rows 64–69 are bits 0–5 of the second.
void set_bits_above(const double* values, std::int64_t n, double threshold, std::uint64_t* out) {
    for (std::int64_t w = 0; w < words_for(n); ++w) {
        const std::int64_t r0 = 64 * w, r1 = std::min(n, r0 + 64);
        std::uint64_t word = 0;
        for (std::int64_t r = r0; r < r1; ++r) {
            word |= static_cast<std::uint64_t>(values[r] > threshold ? 1 : 0) << (r - r0);
        }
        out[w] = word;
    }
}

BitColumns make_bit_columns(std::int64_t rows, std::int64_t columns) {
    BitColumns c;
    c.rows = rows;
    c.columns = columns;
    c.words = words_for(rows);
    // Zero fill keeps the words past the last row zero, which the popcounts rely on.
    c.bits.assign(static_cast<std::size_t>(c.words * columns), 0);
    return c;
}

// Row r sets bit r & 63 of word r >> 6 in each column where its byte is nonzero; for example, row
// 70 sets bit 6 of word 1.
BitColumns bit_columns_of_rows(const std::uint8_t* row_major, std::int64_t rows, std::int64_t columns) {
    BitColumns c = make_bit_columns(rows, columns);
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = row_major + r * columns;
        const std::uint64_t bit = std::uint64_t{1} << (r & 63);
        std::uint64_t* word = c.bits.data() + (r >> 6);
        for (std::int64_t j = 0; j < columns; ++j) {
            if (row[j] != 0) word[j * c.words] |= bit;
        }
    }
    return c;
}

// Any nonzero label, including -1, counts as positive.
std::vector<std::uint64_t> positive_rows(const std::int8_t* y, std::int64_t rows) {
    std::vector<std::uint64_t> out(static_cast<std::size_t>(words_for(rows)), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        out[static_cast<std::size_t>(r >> 6)] |= static_cast<std::uint64_t>(y[r] != 0) << (r & 63);
    }
    return out;
}

// The first columns entries hold negatives and the next columns entries hold positives.
std::vector<std::int64_t> column_ones(const BitColumns& pool, const std::uint64_t* positive) {
    std::vector<std::int64_t> ones(static_cast<std::size_t>(2 * pool.columns));
    count_ones(pool, positive, ones.data());
    return ones;
}

TARSEL_TREES_POPCOUNT void count_cells(const BitColumns& pool, const std::uint64_t* masks, int n_cells,
                                       const std::uint64_t* positive, std::int64_t* ones) {
    count_cells_for(std::make_integer_sequence<int, kMaxCountCells>{}, pool, masks, n_cells, positive, ones);
}

}  // namespace tarsel::drex_core
