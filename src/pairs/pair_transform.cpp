/*
 * Builds standardised float columns of pair values from a double table, row by row. Spec columns
 * that share a (left, right) pair are grouped, so each group reads its two cells once and computes
 * only the operations its columns ask for. Each column's divisor and fallback are worked out once
 * before the row loop. The transform indexes rows and arrays straight from the spec's values, so
 * the spec is expected to pass check_pair_feature_spec first.
 */
#include "pairs/pair_transform.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pairs/augmented_pair.hpp"
#include "pairs/pair_candidates.hpp"

namespace tarsel::augmented_pair {

namespace {

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

// Output columns that share one (left, right) pair, in ascending column order, and the operations
// they use.
struct PairGroup {
    std::int64_t left;
    std::int64_t right;
    std::vector<std::size_t> cols;
    std::array<bool, kPairOpCount> uses{};
};

std::vector<PairGroup> pair_groups(const PairFeatureSpec& spec) {
    std::vector<PairGroup> groups;
    // Maps a pair to its group's index. Groups keep first-appearance order, and each group's
    // columns stay ascending. For example, specs (0,1,prod), (2,3,sum), (0,1,diff) give two
    // groups, and group 0 holds columns {0, 2}.
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> position;
    for (std::size_t k = 0; k < spec.left.size(); ++k) {
        const auto key = std::make_pair(spec.left[k], spec.right[k]);
        auto [it, fresh] = position.try_emplace(key, groups.size());
        if (fresh) groups.push_back({key.first, key.second, {}, {}});
        PairGroup& g = groups[it->second];
        g.cols.push_back(k);
        // The op code indexes uses, which holds only codes 0 .. 3.
        g.uses[static_cast<std::uint8_t>(spec.op[k])] = true;
    }
    return groups;
}

struct ColumnRule {
    double scale;
    double fallback;
};

std::vector<ColumnRule> column_rules(const PairFeatureSpec& spec) {
    std::vector<ColumnRule> rules(spec.left.size());
    for (std::size_t k = 0; k < rules.size(); ++k) {
        const double s = spec.scales[k];
        // A zero or non-finite scale becomes 1, so the division in the transform never uses 0,
        // infinity or NaN as its divisor.
        rules[k].scale = is_finite_value(s) && s != 0.0 ? s : 1.0;
        const double ref = spec.reference[k], mean = spec.means[k];
        rules[k].fallback = is_finite_value(ref) ? ref : (is_finite_value(mean) ? mean : 0.0);
    }
    return rules;
}

// The group's requested pair values on one row; available[op] is false where it is not finite.
struct PairValues {
    std::array<double, kPairOpCount> value{};
    std::array<bool, kPairOpCount> available{};
};

PairValues pair_values(const PairGroup& g, double a, double b) {
    PairValues v;
    // A non-finite input leaves every operation unavailable, so every column of the group takes
    // its fallback.
    if (!is_finite_value(a) || !is_finite_value(b)) return v;
    if (g.uses[kPairProduct]) {
        v.value[kPairProduct] = a * b;
        v.available[kPairProduct] = is_finite_value(v.value[kPairProduct]);
    }
    // The two difference operations share one subtraction, and abs(d) is finite exactly when d is.
    if (g.uses[kPairAbsDiff] || g.uses[kPairDiff]) {
        const double d = a - b;
        v.value[kPairDiff] = d;
        v.value[kPairAbsDiff] = std::abs(d);
        v.available[kPairDiff] = v.available[kPairAbsDiff] = is_finite_value(d);
    }
    if (g.uses[kPairSum]) {
        v.value[kPairSum] = a + b;
        v.available[kPairSum] = is_finite_value(v.value[kPairSum]);
    }
    return v;
}

}  // namespace

void check_pair_feature_spec(const PairFeatureSpec& spec, std::int64_t n_cols) {
    for (std::size_t k = 0; k < spec.left.size(); ++k) {
        const bool inside = spec.left[k] >= 0 && spec.left[k] < n_cols && spec.right[k] >= 0 && spec.right[k] < n_cols;
        if (!inside) throw std::out_of_range("Pair index out of bounds.");
        // Read as unsigned, a negative int8 code such as -1 becomes 255 and is refused.
        if (static_cast<std::uint8_t>(spec.op[k]) > kPairDiff) {
            throw std::invalid_argument("Unknown augmented pair op code.");
        }
    }
}

void transform_pair_features_native(const double* X, std::int64_t n_rows, std::int64_t n_cols,
                                    const PairFeatureSpec& spec, float* out) {
    const std::vector<PairGroup> groups = pair_groups(spec);
    const std::vector<ColumnRule> rules = column_rules(spec);
    const std::size_t width = spec.left.size();
    for (std::int64_t r = 0; r < n_rows; ++r) {
        const double* row = X + idx(r) * idx(n_cols);
        float* o = out + idx(r) * width;
        for (const PairGroup& g : groups) {
            const PairValues v = pair_values(g, row[g.left], row[g.right]);
            for (const std::size_t k : g.cols) {
                const auto op = static_cast<std::uint8_t>(spec.op[k]);
                // The fallback is standardised like a real value. For example, with mean 2 and
                // scale 0.5, a = 3 and b = 1 under the product give (3 - 2) / 0.5 = 2.
                const double value = v.available[op] ? v.value[op] : rules[k].fallback;
                o[k] = static_cast<float>((value - spec.means[k]) / rules[k].scale);
            }
        }
    }
}

}  // namespace tarsel::augmented_pair
