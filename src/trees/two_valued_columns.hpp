// Base columns that take exactly two values, both finite, over a set of rows (pattern bits, say):
// one bit per row and column, 1 for the higher value, packed eight columns to a byte, so that the
// class counts of the higher value over any subset of those rows come from one pass over the
// subset's bytes instead of a pass over its values. Counts are exact integers: a split of such a
// column scores the same bits from them as from its values. No pybind11 here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarsel::drex_core {

enum class ColumnShape : std::uint8_t {
    kOther,     // anything else (NaN or an infinity among the rows, three or more values)
    kConstant,  // one finite value over the rows: no subset has a threshold
    kTwoValued,
};

class TwoValuedColumns {
public:
    TwoValuedColumns() = default;
    // Classifies the given base columns of X (n x p, row-major) over rows (row ids, repeats
    // allowed); a column not listed is kOther.
    TwoValuedColumns(const double* X, std::int64_t n, std::int64_t p, std::span<const int> columns,
                     std::span<const std::int64_t> rows);

    ColumnShape shape(int column) const {
        return column < static_cast<std::int64_t>(shape_.size()) ? shape_[static_cast<std::size_t>(column)]
                                                                 : ColumnShape::kOther;
    }
    // For a kTwoValued column: its position among the counted columns and its two values.
    int slot(int column) const { return slot_[static_cast<std::size_t>(column)]; }
    double low(int slot) const { return low_[static_cast<std::size_t>(slot)]; }
    double high(int slot) const { return high_[static_cast<std::size_t>(slot)]; }
    std::int64_t slots() const { return static_cast<std::int64_t>(low_.size()); }

    // Per slot, the rows (a subset of the classified ones, repeats counted) holding the higher
    // value, by class (label zero or not); each output has slots() entries.
    void count_high(std::span<const std::int64_t> rows, const std::int8_t* labels, std::int64_t* high_neg,
                    std::int64_t* high_pos) const;

private:
    // The columns whose first two distinct values over rows are finite, in slot order.
    std::vector<int> find_candidates(const double* X, std::int64_t p, std::span<const int> columns,
                                     std::span<const std::int64_t> rows);
    // Their bits over rows; returns, per group of eight slots, those that met a third value.
    std::vector<std::uint8_t> fill_bits(const double* X, std::int64_t n, std::int64_t p,
                                        const std::vector<int>& counted, std::span<const std::int64_t> rows);

    std::vector<ColumnShape> shape_;  // per base column
    std::vector<int> slot_;           // per base column, -1 unless counted
    std::vector<double> low_, high_;  // per slot
    std::int64_t bytes_per_row_ = 0;
    std::vector<std::uint8_t> bits_;  // per row of X, bytes_per_row_ bytes; bit s of the row: slot s is high
};

}  // namespace tarsel::drex_core
