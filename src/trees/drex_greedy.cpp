/*
 * Finds the best single threshold of one column over a node's rows. best_threshold counts each
 * class per distinct non-NaN value with the cheapest grouping that fits: two values, up to
 * kFewDistinct values, or a sort. best_threshold_of_groups then walks the thresholds ascending,
 * moving groups from the right cell to the left, and scores each two-cell split with the shared
 * gain rule. It skips thresholds whose GainBound cannot reach the bar or the best so far. The
 * scratch's groups and distinct buffers are overwritten on every call.
 */
#include "trees/drex_greedy.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "trees/drex_counts.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/value_order.hpp"

namespace tarsel::drex_core {

namespace {

using Group = ThresholdScratch::Group;

// Class counts per distinct value (infinities included), ascending, when the column has at most
// two distinct values (pattern bits): one branch-free pass. False when a third value shows up.
bool group_two_values(const double* values, const std::int8_t* y, std::int64_t n, std::vector<Group>& groups) {
    groups.clear();
    std::int64_t first = 0;
    while (first < n && std::isnan(values[first])) ++first;
    // All rows NaN: no groups, which still counts as a successful grouping.
    if (first == n) return true;
    const double a = values[first];
    std::int64_t second = first;
    while (second < n && (std::isnan(values[second]) || values[second] == a)) ++second;
    // With no second value b equals a, so every non-NaN row matches is_a and lands in counts[0].
    const double b = second < n ? values[second] : a;
    std::int64_t counts[2][2] = {{0, 0}, {0, 0}};
    for (std::int64_t i = first; i < n; ++i) {
        const double v = values[i];
        const bool is_a = v == a, is_b = v == b;
        // NaN rows add 0 to the counts below. Example: values {NaN, 3, 5, 3} and y {1, 0, 1, 1}
        // give a = 3, b = 5, counts[0] = {1, 1} and counts[1] = {0, 1}.
        if (!(is_a || is_b) && !std::isnan(v)) return false;
        counts[is_a ? 0 : 1][y[i] != 0 ? 1 : 0] += (is_a || is_b) ? 1 : 0;
    }
    groups.push_back({a, counts[0][0], counts[0][1]});
    if (second < n) groups.push_back({b, counts[1][0], counts[1][1]});
    // b can be below a, so sorting restores ascending order.
    std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& z) { return x.value < z.value; });
    return true;
}

// The same for up to kFewDistinct distinct values.
bool group_few_values(const double* values, const std::int8_t* y, std::int64_t n, std::vector<Group>& groups) {
    groups.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        std::size_t g = 0;
        while (g < groups.size() && !(groups[g].value == v)) ++g;
        if (g == groups.size()) {
            // A value beyond kFewDistinct distinct ones gives up; the partial groups are cleared
            // by the sorted grouping.
            if (groups.size() == static_cast<std::size_t>(kFewDistinct)) return false;
            groups.push_back({v, 0, 0});
        }
        ++(y[i] != 0 ? groups[g].pos : groups[g].neg);
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.value < b.value; });
    return true;
}

// The same for any number of distinct values, by sorting the rows.
void group_sorted_values(const double* values, const std::int8_t* y, std::int64_t n, ThresholdScratch& s) {
    s.items.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        if (!std::isnan(values[i])) s.items.push_back({values[i], y[i] != 0 ? 1 : 0});
    }
    sort_by_value(s.items, s.sorted_scratch);
    s.groups.clear();
    for (const ValueRow& it : s.items) {
        if (s.groups.empty() || !(s.groups.back().value == it.value)) s.groups.push_back({it.value, 0, 0});
        ++(it.row != 0 ? s.groups.back().pos : s.groups.back().neg);
    }
}

}  // namespace

ThresholdSplit best_threshold(const double* values, const std::int8_t* y, std::int64_t n, ThresholdScratch& s,
                              double bar) {
    // Each fallback clears groups before refilling, so partial output of a failed grouping never
    // survives.
    if (!group_two_values(values, y, n, s.groups) && !group_few_values(values, y, n, s.groups)) {
        group_sorted_values(values, y, n, s);
    }
    std::int64_t neg = 0, pos = 0;
    // Totals include NaN rows; the gain is taken over all n rows.
    for (std::int64_t i = 0; i < n; ++i) ++(y[i] != 0 ? pos : neg);
    return best_threshold_of_groups(s.groups, neg, pos, s.distinct, bar);
}

ThresholdSplit best_threshold_of_groups(const std::vector<Group>& groups, std::int64_t neg, std::int64_t pos,
                                        std::vector<double>& distinct, double bar) {
    distinct.clear();
    for (const Group& g : groups) {
        if (std::isfinite(g.value)) distinct.push_back(g.value);
    }
    const std::vector<double> thresholds = thresholds_from_distinct(distinct, INT_MAX);
    ThresholdSplit best;
    if (thresholds.empty()) return best;
    // NaN rows are never above a threshold: they start on the left.
    std::int64_t left_neg = neg, left_pos = pos;
    for (const Group& g : groups) {
        left_neg -= g.neg;
        left_pos -= g.pos;
    }
    // Starting at -1 makes the first scored threshold win even with gain 0.
    best.gain = -1.0;
    const auto rows = static_cast<double>(neg + pos);
    const double h_parent = cell_entropy_bits(static_cast<double>(neg), static_cast<double>(pos));
    // A threshold can only matter by beating the column's best so far, and the bar: one whose
    // bound stays below both is skipped.
    const bool prune = neg > 0 && pos > 0;
    const GainBound bound(neg, pos);
    std::size_t next = 0;
    for (const double t : thresholds) {
        // Groups with value <= t move left; a NaN t would move none.
        while (next < groups.size() && !(groups[next].value > t)) {
            left_neg += groups[next].neg;
            left_pos += groups[next].pos;
            ++next;
        }
        const double need = std::max(bar, best.gain);
        // With the default bar of -1, pruning waits until a threshold has scored a positive gain.
        if (prune && need > 0) {
            const std::int64_t cell_neg[2] = {left_neg, neg - left_neg}, cell_pos[2] = {left_pos, pos - left_pos};
            if (bound.operator()<2>(cell_neg, cell_pos) * (1.0 + 1e-9) + 1e-12 < need) continue;
        }
        const CellCount cells[2] = {{static_cast<double>(left_neg), static_cast<double>(left_pos)},
                                    {static_cast<double>(neg - left_neg), static_cast<double>(pos - left_pos)}};
        const double g = cells_ig_bits_given_parent(cells, rows, h_parent);
        // Strict comparison over ascending thresholds keeps the lowest threshold among equal
        // gains.
        if (g > best.gain) {
            best.gain = g;
            best.threshold = t;
            best.found = true;
        }
    }
    return best;
}

}  // namespace tarsel::drex_core
