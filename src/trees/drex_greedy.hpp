// The greedy split search of one column over a node's rows: every midpoint between consecutive
// distinct finite values, each scored by the gain of the cells (value <= t, value > t) with the one
// gain rule of the scoring kernels, so a split scores the same bits here as through
// partition_ig_bits of its 0/1 codes. No pybind11 here.
#pragma once

#include <cstdint>
#include <vector>

#include "trees/value_order.hpp"

namespace tarsel::drex_core {

// A column with at most this many distinct values is counted per value without sorting.
inline constexpr int kFewDistinct = 8;

struct ThresholdSplit {
    bool found = false;  // false when the column has fewer than two distinct finite values
    double threshold = 0.0;
    double gain = 0.0;
};

// Reused buffers of the search.
struct ThresholdScratch {
    std::vector<ValueRow> items, sorted_scratch;
    std::vector<double> distinct;
    struct Group {
        double value;
        std::int64_t neg;
        std::int64_t pos;
    };
    std::vector<Group> groups;
};

// The best threshold of values (n rows, labels y): the highest gain, ties to the lowest threshold.
// Thresholds whose gain bound stays below the column's best so far are skipped (they could not
// replace it); so are those below bar, the best another column reached, for a caller that only
// wants a split gaining at least that: the split is then the best of the others, or not found
// when none is left.
ThresholdSplit best_threshold(const double* values, const std::int8_t* y, std::int64_t n, ThresholdScratch& scratch,
                              double bar = -1.0);

// The same from the class counts per distinct non-NaN value (groups ascending by value, none empty)
// of rows holding neg negative and pos positive labels in all, NaN rows included.
ThresholdSplit best_threshold_of_groups(const std::vector<ThresholdScratch::Group>& groups, std::int64_t neg,
                                        std::int64_t pos, std::vector<double>& distinct, double bar = -1.0);

}  // namespace tarsel::drex_core
