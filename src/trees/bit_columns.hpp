// Child columns as bitsets over a node's rows, so that the rows of a column that fall into a cell
// (a band of root values, a four-cell code) of one class are counted a word at a time, a popcount
// of an AND. Counts are exact integers: the gains made from them are the bits the byte counts gave.
// No pybind11 here.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsel::drex_core {

// Bit i of word w of a column is row 64 w + i; the words past the last row are zero.
struct BitColumns {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t words = 0;
    std::vector<std::uint64_t> bits;  // column j at j x words

    const std::uint64_t* column(std::int64_t j) const { return bits.data() + j * words; }
    std::uint64_t* column(std::int64_t j) { return bits.data() + j * words; }
};

inline std::int64_t words_for(std::int64_t rows) { return (rows + 63) / 64; }

// Zeroed columns over rows.
BitColumns make_bit_columns(std::int64_t rows, std::int64_t columns);

// The words of rows whose value is above threshold (NaN never is), n values.
void set_bits_above(const double* values, std::int64_t n, double threshold, std::uint64_t* out);

// Bits set in words[0 .. n-1], and in both a and b.
std::int64_t ones_in(const std::uint64_t* words, std::int64_t n);
std::int64_t ones_in_both(const std::uint64_t* a, const std::uint64_t* b, std::int64_t n);

// The columns of a row-major rows x columns byte matrix (nonzero is 1).
BitColumns bit_columns_of_rows(const std::uint8_t* row_major, std::int64_t rows, std::int64_t columns);

// The rows with a nonzero label, as words.
std::vector<std::uint64_t> positive_rows(const std::int8_t* y, std::int64_t rows);

// Per column, its rows with bit 1 by class: ones[c x m + j] for class c (0 negative, 1 positive).
std::vector<std::int64_t> column_ones(const BitColumns& pool, const std::uint64_t* positive);

// Up to this many cells are counted in one pass.
inline constexpr int kMaxCountCells = 16;

// For every column j and cell c of the n_cells cells (masks[w x n_cells + c] is word w of cell c),
// the rows with bit 1 in both, by class: ones[(2c + class) x m + j] (the layout of BaseCellCounts).
void count_cells(const BitColumns& pool, const std::uint64_t* masks, int n_cells, const std::uint64_t* positive,
                 std::int64_t* ones);

}  // namespace tarsel::drex_core
