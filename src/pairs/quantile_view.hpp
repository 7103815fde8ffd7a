// A column's finite values in sorted form, from which its quantile codes at any bin count follow
// without sorting again: the distinct values ascending, where each one's run starts in the sorted
// list, and each row's index into the distinct values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "pairs/value_sort.hpp"

namespace tarsel::augmented_pair {

// The quantile cuts of `bins` bins over m sorted values, sorted_at(pos) giving the value at
// sorted position pos: for i = 1 .. bins - 1, pos = (i / bins) * (m - 1) (division first),
// frac * sorted[ceil] + (1 - frac) * sorted[floor]; a cut equal to the one before collapses. The
// cuts come back ascending, as a value's code counts the cuts at or below it whatever order
// rounding left them in.
template <class SortedAt>
std::vector<double> quantile_cuts(std::int32_t bins, std::int64_t m, SortedAt&& sorted_at) {
    std::vector<double> cuts;
    for (std::int32_t i = 1; i < bins; ++i) {
        const double pos = (static_cast<double>(i) / static_cast<double>(bins)) * static_cast<double>(m - 1);
        const double lo = std::floor(pos);
        const double frac = pos - lo;
        const double cut = frac * sorted_at(static_cast<std::int64_t>(std::ceil(pos))) +
                           (1.0 - frac) * sorted_at(static_cast<std::int64_t>(lo));
        if (cuts.empty() || cut != cuts.back()) cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Buffers for building views, shared by the views of one call.
struct QuantileBuildBuffers {
    std::vector<KeyedValue> rows;
    SortScratch scratch;
};

class QuantileView {
public:
    QuantileView() = default;
    explicit QuantileView(std::span<const double> values) {
        QuantileBuildBuffers buffers;
        assign(values, 0, buffers);
    }

    // Rebuilds the view for another column. extra_zeros more values 0.0 take part in the sorted
    // values without rows of their own (the rows a sparse column does not store); zero_rank() is
    // then their index among the distinct values.
    void assign(std::span<const double> values, std::int64_t extra_zeros, QuantileBuildBuffers& buffers);
    std::int32_t zero_rank() const { return zero_rank_; }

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
    std::int32_t zero_rank_ = -1;
};

// Running class counts over a view's distinct values from per-distinct counts (u x n_classes):
// before[t * n_classes + l] counts class l below distinct value t, for t = 0 .. u.
void running_class_counts(std::span<const std::int64_t> per_distinct, std::int64_t n_classes,
                          std::vector<std::int64_t>& before);

// The class table of the view's codes at bins (code count x n_classes, codes ascending) and its
// totals, from the running counts; returns the code count.
std::int32_t code_class_table(const QuantileView& view, std::span<const std::int64_t> running,
                              std::int64_t n_classes, std::int32_t bins, std::vector<std::int64_t>& table,
                              std::vector<std::int64_t>& totals);

}  // namespace tarsel::augmented_pair
