#include "pairs/augmented_pair.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "pairs/value_sort.hpp"

namespace tarsel::augmented_pair {

namespace {

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

bool in_range(std::int64_t v, std::int64_t hi) { return v >= 0 && v < hi; }

// Codes of the finite values, walked in ascending order, from cuts over all m sorted values.
void code_by_cuts(std::span<const KeyedValue> sorted, std::span<const double> values, std::int32_t bins,
                  std::vector<std::int32_t>& codes) {
    const std::size_t m = sorted.size();
    std::vector<double> cuts;
    for (std::int32_t i = 1; i < bins; ++i) {
        const double pos = (static_cast<double>(i) / static_cast<double>(bins)) * static_cast<double>(m - 1);
        const double lo = std::floor(pos);
        const double frac = pos - lo;
        const double v_hi = values[idx(sorted[static_cast<std::size_t>(std::ceil(pos))].payload)];
        const double v_lo = values[idx(sorted[static_cast<std::size_t>(lo)].payload)];
        const double cut = frac * v_hi + (1.0 - frac) * v_lo;
        if (cuts.empty() || cut != cuts.back()) cuts.push_back(cut);
    }
    // A value's code counts the cuts at or below it, whatever order rounding left them in.
    std::sort(cuts.begin(), cuts.end());
    std::size_t below = 0;
    for (const auto& r : sorted) {
        const double v = values[idx(r.payload)];
        while (below < cuts.size() && cuts[below] <= v) ++below;
        codes[idx(r.payload)] = static_cast<std::int32_t>(below);
    }
}

}  // namespace

double entropy_from_counts(std::span<const std::int64_t> counts, std::int64_t n) {
    if (n <= 0) return 0.0;
    const double q = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (const auto c : counts) {
        if (c <= 0) continue;
        const double p = static_cast<double>(c) * q;
        h -= p * std::log2(p + 1e-15);
    }
    return h;
}

double entropy_labels(const std::int64_t* y, std::int64_t n, std::int64_t n_classes) {
    std::vector<std::int64_t> counts(idx(std::max<std::int64_t>(n_classes, 0)), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (in_range(y[i], n_classes)) ++counts[idx(y[i])];
    }
    return entropy_from_counts(counts, n);
}

double conditional_entropy_from_table(std::span<const std::int64_t> table, std::span<const std::int64_t> totals,
                                      std::int64_t n_classes, std::int64_t n) {
    const auto k = idx(n_classes);
    double h = 0.0;
    for (std::size_t cell = 0; cell < totals.size(); ++cell) {
        const std::int64_t t = totals[cell];
        if (t <= 0) continue;
        const double w = static_cast<double>(t) / static_cast<double>(n);
        h += w * entropy_from_counts(table.subspan(cell * k, k), t);
    }
    return h;
}

std::int32_t code_count(std::span<const std::int32_t> codes) {
    std::int32_t mx = 0;
    for (const auto c : codes) mx = std::max(mx, c);
    return mx + 1;
}

double discrete_ig(std::span<const std::int32_t> codes, const std::int64_t* y, std::int64_t n,
                   std::int64_t n_classes, double h_y) {
    if (n <= 0) return 0.0;
    const auto n_codes = idx(code_count(codes));
    const auto k = idx(n_classes);
    std::vector<std::int64_t> table(n_codes * k, 0), totals(n_codes, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (!in_range(y[i], n_classes)) continue;
        const auto c = idx(std::max(codes[idx(i)], 0));
        ++table[c * k + idx(y[i])];
        ++totals[c];
    }
    return h_y - conditional_entropy_from_table(table, totals, n_classes, n);
}

double marginal_ig_skip_missing(std::span<const std::int32_t> codes, const std::int64_t* y, std::int64_t n,
                                std::int64_t n_classes, std::int32_t n_codes) {
    if (n <= 0 || n_codes <= 0) return 0.0;
    const auto k = idx(n_classes);
    std::vector<std::int64_t> classes(k, 0), totals(idx(n_codes), 0), joint(idx(n_codes) * k, 0);
    std::int64_t m = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t c = codes[idx(i)];
        if (!in_range(c, n_codes) || !in_range(y[i], n_classes)) continue;
        ++classes[idx(y[i])];
        ++totals[idx(c)];
        ++joint[idx(c) * k + idx(y[i])];
        ++m;
    }
    if (m < 3) return 0.0;
    const double h = entropy_from_counts(classes, m);
    if (h <= 0.0) return 0.0;
    const double ig = h - conditional_entropy_from_table(joint, totals, n_classes, m);
    return ig > 0.0 ? ig : 0.0;
}

std::vector<std::int32_t> continuous_to_quantile_codes_fixed(std::span<const double> values, std::int32_t bins) {
    std::vector<std::int32_t> codes(values.size(), -1);
    std::vector<KeyedValue> sorted;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (is_finite_value(values[i])) sorted.push_back({order_key(values[i]), static_cast<std::int64_t>(i)});
    }
    if (sorted.empty()) return codes;
    SortScratch scratch;
    sort_keyed_values(sorted, scratch);  // stable: equal values stay in position order
    std::int64_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) distinct += sorted[i].key != sorted[i - 1].key;
    if (std::max(bins, 1) < distinct) {
        code_by_cuts(sorted, values, bins, codes);
        return codes;
    }
    std::int32_t rank = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0 && sorted[i].key != sorted[i - 1].key) ++rank;
        codes[idx(sorted[i].payload)] = rank;
    }
    return codes;
}

}  // namespace tarsel::augmented_pair
