// A column's finite values in sorted form, from which its quantile codes at any bin count follow
// without sorting again: the distinct values ascending, where each one's run starts in the sorted
// list, and each row's index into the distinct values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pairs/value_sort.hpp"

namespace tarsel::augmented_pair {

class QuantileView {
public:
    QuantileView() = default;
    explicit QuantileView(std::span<const double> values) { assign(values); }

    // Rebuilds the view for another column, reusing the buffers.
    void assign(std::span<const double> values);

    // The codes of continuous_to_quantile_codes_fixed(values, bins) into out (resized to the row
    // count); returns the code count, largest code + 1, at least 1.
    std::int32_t codes(std::int32_t bins, std::vector<std::int32_t>& out) const;

    // The same codes as a table over the distinct values: row r's code is code_of[rank(r)], -1
    // where rank(r) is -1. Returns the code count.
    std::int32_t code_table(std::int32_t bins, std::vector<std::int32_t>& code_of) const;

    // The same codes as ranges of distinct values (codes ascend with the value): code c holds the
    // distinct values starts[c] .. starts[c + 1] - 1; starts has code count + 1 entries, the last
    // the distinct count. Returns the code count.
    std::int32_t code_starts(std::int32_t bins, std::vector<std::int64_t>& starts) const;

    // Per row: the index of its value among the distinct values, -1 for a non-finite value.
    std::span<const std::int32_t> ranks() const { return rank_; }

    std::int64_t finite_count() const { return first_.empty() ? 0 : first_.back(); }
    std::int64_t distinct_count() const { return static_cast<std::int64_t>(distinct_.size()); }

private:
    double sorted_at(std::int64_t pos) const;  // position pos of the sorted finite values

    std::vector<double> distinct_;
    std::vector<std::int64_t> first_;  // sorted position of each distinct value's first copy, then m
    std::vector<std::int32_t> rank_;   // per row: index into distinct_, -1 for a non-finite value
    std::vector<KeyedValue> rows_;     // build buffers
    SortScratch scratch_;
};

}  // namespace tarsel::augmented_pair
