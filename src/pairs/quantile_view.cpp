#include "pairs/quantile_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "pairs/augmented_pair.hpp"

namespace tarsel::augmented_pair {

void QuantileView::assign(std::span<const double> values) {
    rows_.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (is_finite_value(values[i])) rows_.push_back({order_key(values[i]), static_cast<std::int64_t>(i)});
    }
    sort_keyed_values(rows_, scratch_);
    distinct_.clear();
    first_.clear();
    rank_.assign(values.size(), -1);
    for (std::size_t p = 0; p < rows_.size(); ++p) {
        if (p == 0 || rows_[p].key != rows_[p - 1].key) {
            distinct_.push_back(key_value(rows_[p].key));
            first_.push_back(static_cast<std::int64_t>(p));
        }
        rank_[static_cast<std::size_t>(rows_[p].payload)] = static_cast<std::int32_t>(distinct_.size() - 1);
    }
    first_.push_back(static_cast<std::int64_t>(rows_.size()));
}

double QuantileView::sorted_at(std::int64_t pos) const {
    const auto run = std::upper_bound(first_.begin(), first_.end() - 1, pos) - first_.begin() - 1;
    return distinct_[static_cast<std::size_t>(run)];
}

std::int32_t QuantileView::code_starts(std::int32_t bins, std::vector<std::int64_t>& starts) const {
    const auto u = static_cast<std::int64_t>(distinct_.size());
    starts.clear();
    if (std::max(bins, 1) >= u) {  // every distinct value its own code (also no finite value)
        for (std::int64_t t = 0; t <= u; ++t) starts.push_back(t);
        if (u == 0) starts.push_back(0);
        return static_cast<std::int32_t>(std::max<std::int64_t>(u, 1));
    }
    // Cuts interpolate over all m sorted values, duplicates included; equal neighbours collapse.
    const std::int64_t m = finite_count();
    std::vector<double> cuts;
    for (std::int32_t i = 1; i < bins; ++i) {
        const double pos = (static_cast<double>(i) / static_cast<double>(bins)) * static_cast<double>(m - 1);
        const double lo = std::floor(pos);
        const double frac = pos - lo;
        const double cut = frac * sorted_at(static_cast<std::int64_t>(std::ceil(pos))) +
                           (1.0 - frac) * sorted_at(static_cast<std::int64_t>(lo));
        if (cuts.empty() || cut != cuts.back()) cuts.push_back(cut);
    }
    // A value's code counts the cuts at or below it, whatever order rounding left them in: code c
    // starts at the first distinct value not below the c-th smallest cut. Codes above the largest
    // value's code hold nothing and are not counted.
    std::sort(cuts.begin(), cuts.end());
    starts.push_back(0);
    for (const double cut : cuts) {
        const auto first = std::lower_bound(distinct_.begin(), distinct_.end(), cut) - distinct_.begin();
        if (first == u) break;
        starts.push_back(first);
    }
    starts.push_back(u);
    return static_cast<std::int32_t>(starts.size() - 1);
}

std::int32_t QuantileView::code_table(std::int32_t bins, std::vector<std::int32_t>& code_of) const {
    std::vector<std::int64_t> starts;
    const std::int32_t n_codes = code_starts(bins, starts);
    code_of.resize(distinct_.size());
    for (std::int32_t c = 0; c < n_codes; ++c) {
        const auto from = static_cast<std::size_t>(starts[static_cast<std::size_t>(c)]);
        const auto to = static_cast<std::size_t>(starts[static_cast<std::size_t>(c) + 1]);
        std::fill(code_of.begin() + static_cast<std::ptrdiff_t>(from), code_of.begin() + static_cast<std::ptrdiff_t>(to), c);
    }
    return n_codes;
}

std::int32_t QuantileView::codes(std::int32_t bins, std::vector<std::int32_t>& out) const {
    std::vector<std::int32_t> code_of;
    const std::int32_t n_codes = code_table(bins, code_of);
    out.resize(rank_.size());
    for (std::size_t r = 0; r < rank_.size(); ++r) {
        out[r] = rank_[r] < 0 ? -1 : code_of[static_cast<std::size_t>(rank_[r])];
    }
    return n_codes;
}

}  // namespace tarsel::augmented_pair
