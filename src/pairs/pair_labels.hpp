// Class labels of the pair features, renumbered before any table is sized: the distinct
// non-negative labels become 0 .. K - 1 in ascending order and negative labels stay negative (rows
// that count in the totals but in no class). Entropies visit classes in ascending order and skip
// empty ones, so every measure is bit-identical to one over the original labels, while a label of
// 10^12 or 2^63 - 1 costs one class, not a table of that size.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsel::augmented_pair {

// Labels that already are 0 .. K - 1, every one present, are used in place rather than copied.
struct DenseClassLabels {
    const std::int64_t* y = nullptr;  // one per row: 0 .. n_classes - 1, or -1
    std::int64_t n_classes = 0;       // K, the number of distinct non-negative labels
    std::vector<std::int64_t> renumbered;  // what y points into, unless the labels are used in place

    DenseClassLabels() = default;
    DenseClassLabels(DenseClassLabels&&) = default;  // the moved vector keeps its buffer
    DenseClassLabels(const DenseClassLabels&) = delete;
    DenseClassLabels& operator=(const DenseClassLabels&) = delete;
};

DenseClassLabels dense_class_labels(const std::int64_t* y, std::int64_t n);

}  // namespace tarsel::augmented_pair
