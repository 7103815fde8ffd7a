/*
 * Renumbers class labels in one pass plus a remap. A first scan finds the largest and smallest
 * label. If no label is non-negative, every row becomes -1. If the largest label is small, a
 * direct lookup table does the remap. Otherwise the labels are renumbered through their sorted
 * distinct values.
 */
#include "pairs/pair_labels.hpp"

#include <algorithm>
#include <cstddef>

namespace tarsel::augmented_pair {

DenseClassLabels dense_class_labels(const std::int64_t* y, std::int64_t n) {
    DenseClassLabels d;
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    // mx starts at -1, so it stays -1 when there are no rows or every label is negative. mn starts
    // at 0, so it drops below 0 only when some label is negative.
    std::int64_t mx = -1, mn = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        mx = std::max(mx, y[i]);
        mn = std::min(mn, y[i]);
    }
    if (mx < 0) {
        d.renumbered.assign(rows, -1);
    } else if (static_cast<std::uint64_t>(mx) < 4 * static_cast<std::uint64_t>(rows) + 64) {
        // Labels no larger than a few times the row count are renumbered through a direct table;
        // any larger ones through the sorted distinct values.
        std::vector<std::int64_t> map(static_cast<std::size_t>(mx) + 1, -1);
        for (std::size_t i = 0; i < rows; ++i) {
            if (y[i] >= 0) map[static_cast<std::size_t>(y[i])] = 0;
        }
        for (auto& slot : map) {
            // Slots are visited in ascending label order, so the new numbers keep the labels'
            // order. For example, labels {5, 0, 5} map 0 to 0 and 5 to 1.
            if (slot == 0) slot = d.n_classes++;
        }
        // mn == 0 means no label is negative. n_classes == mx + 1 means every label from 0 to mx
        // occurs, so the input already is 0 .. K - 1.
        if (mn == 0 && d.n_classes == mx + 1) {
            d.y = y;
            return d;
        }
        d.renumbered.assign(rows, -1);
        for (std::size_t i = 0; i < rows; ++i) {
            if (y[i] >= 0) d.renumbered[i] = map[static_cast<std::size_t>(y[i])];
        }
    } else {
        std::vector<std::int64_t> values;
        for (std::size_t i = 0; i < rows; ++i) {
            if (y[i] >= 0) values.push_back(y[i]);
        }
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        d.renumbered.assign(rows, -1);
        for (std::size_t i = 0; i < rows; ++i) {
            // The index of the label among the sorted distinct values is its new number.
            if (y[i] >= 0) d.renumbered[i] = std::lower_bound(values.begin(), values.end(), y[i]) - values.begin();
        }
        d.n_classes = static_cast<std::int64_t>(values.size());
    }
    d.y = d.renumbered.data();
    return d;
}

}  // namespace tarsel::augmented_pair
