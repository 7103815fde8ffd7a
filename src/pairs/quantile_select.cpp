#include "pairs/quantile_select.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "pairs/augmented_pair.hpp"
#include "pairs/value_sort.hpp"

namespace tarsel::augmented_pair {

namespace {

// The key's digits from the top: five of 11 bits, then the last 9.
constexpr std::array<int, 6> kShift{53, 42, 31, 20, 9, 0};
constexpr std::size_t kBuckets = 2048;
// A group this small is sorted outright.
constexpr std::size_t kSortBelow = 64;

struct Want {
    std::int64_t pos;  // position within the group's sorted order
    std::size_t slot;  // where the key goes in the result
};

std::size_t digit(std::uint64_t key, std::size_t level) {
    return static_cast<std::size_t>(key >> kShift[level]) & (kBuckets - 1);
}

void select_in(std::span<const std::uint64_t> keys, std::size_t level, std::span<const Want> wants,
               std::vector<std::uint64_t>& out) {
    if (keys.size() <= kSortBelow) {
        std::vector<std::uint64_t> sorted(keys.begin(), keys.end());
        std::sort(sorted.begin(), sorted.end());
        for (const auto& w : wants) out[w.slot] = sorted[static_cast<std::size_t>(w.pos)];
        return;
    }
    if (level == kShift.size()) {  // every bit used: the group's keys are all equal
        for (const auto& w : wants) out[w.slot] = keys.front();
        return;
    }
    std::vector<std::size_t> below(kBuckets + 1, 0);
    for (const auto k : keys) ++below[digit(k, level) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) below[b + 1] += below[b];
    // The buckets the wanted positions fall in, each gathered once.
    std::vector<std::int32_t> slot_of(kBuckets, -1);
    std::vector<std::size_t> buckets;
    std::vector<std::vector<Want>> bucket_wants;
    for (const auto& w : wants) {
        const auto b = static_cast<std::size_t>(
            std::upper_bound(below.begin(), below.end(), static_cast<std::size_t>(w.pos)) - below.begin() - 1);
        if (slot_of[b] < 0) {
            slot_of[b] = static_cast<std::int32_t>(buckets.size());
            buckets.push_back(b);
            bucket_wants.emplace_back();
        }
        const std::int64_t within = w.pos - static_cast<std::int64_t>(below[b]);
        bucket_wants[static_cast<std::size_t>(slot_of[b])].push_back({within, w.slot});
    }
    std::vector<std::vector<std::uint64_t>> groups(buckets.size());
    for (std::size_t g = 0; g < buckets.size(); ++g) groups[g].reserve(below[buckets[g] + 1] - below[buckets[g]]);
    for (const auto k : keys) {
        const std::int32_t g = slot_of[digit(k, level)];
        if (g >= 0) groups[static_cast<std::size_t>(g)].push_back(k);
    }
    for (std::size_t g = 0; g < buckets.size(); ++g) select_in(groups[g], level + 1, bucket_wants[g], out);
}

// True when the finite keys hold more than `limit` distinct values; otherwise the distinct keys
// ascending are left in distinct.
bool more_distinct_than(std::span<const std::uint64_t> keys, std::size_t limit, std::vector<std::uint64_t>& distinct) {
    distinct.clear();
    for (const auto k : keys) {
        const auto it = std::lower_bound(distinct.begin(), distinct.end(), k);
        if (it != distinct.end() && *it == k) continue;
        if (distinct.size() == limit) return true;
        distinct.insert(it, k);
    }
    return false;
}

}  // namespace

std::vector<std::uint64_t> keys_at_sorted_positions(std::span<const std::uint64_t> keys,
                                                    std::span<const std::int64_t> positions) {
    std::vector<std::uint64_t> out(positions.size());
    std::vector<Want> wants;
    for (std::size_t i = 0; i < positions.size(); ++i) wants.push_back({positions[i], i});
    if (!keys.empty()) select_in(keys, 0, wants, out);
    return out;
}

void QuantileCoder::codes(std::span<const double> values, std::int32_t bins, std::vector<std::int32_t>& codes) {
    if (bins >= 1 && bins <= kSelectMaxBins && values.size() >= kSelectMinValues) {
        codes_by_selection(values, bins, codes);
        return;
    }
    view_.assign(values, 0, buffers_);
    view_.codes(bins, codes);
}

void QuantileCoder::codes_by_selection(std::span<const double> values, std::int32_t bins,
                                       std::vector<std::int32_t>& codes) {
    std::vector<std::uint64_t>& keys = keys_;
    keys.clear();
    for (const double v : values) {
        if (is_finite_value(v)) keys.push_back(order_key(v));
    }
    codes.resize(values.size());
    std::vector<std::uint64_t> distinct;
    if (!more_distinct_than(keys, static_cast<std::size_t>(bins), distinct)) {  // rank among the distinct values
        for (std::size_t r = 0; r < values.size(); ++r) {
            codes[r] = is_finite_value(values[r])
                           ? static_cast<std::int32_t>(std::lower_bound(distinct.begin(), distinct.end(),
                                                                        order_key(values[r])) - distinct.begin())
                           : -1;
        }
        return;
    }
    // The sorted positions the cuts read, selected instead of sorted.
    const auto m = static_cast<std::int64_t>(keys.size());
    std::vector<std::int64_t> positions;
    quantile_cuts(bins, m, [&](std::int64_t pos) {
        positions.push_back(pos);
        return 0.0;
    });
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    const std::vector<std::uint64_t> at = keys_at_sorted_positions(keys, positions);
    const std::vector<double> cuts = quantile_cuts(bins, m, [&](std::int64_t pos) {
        const auto i = std::lower_bound(positions.begin(), positions.end(), pos) - positions.begin();
        return key_value(at[static_cast<std::size_t>(i)]);
    });
    // One sweep per cut, in doubles so that the compiler vectorises it: a finite value's code counts
    // the cuts at or below it; a non-finite one is NaN here, below no cut, and gets -1 at the end.
    const std::size_t n = values.size();
    std::vector<double>& v = finite_or_nan_;
    std::vector<double>& count = cuts_at_or_below_;
    v.resize(n);
    count.assign(n, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t r = 0; r < n; ++r) v[r] = is_finite_value(values[r]) ? values[r] : nan;
    for (const double cut : cuts) {
        for (std::size_t r = 0; r < n; ++r) count[r] += cut <= v[r] ? 1.0 : 0.0;
    }
    for (std::size_t r = 0; r < n; ++r) codes[r] = v[r] == v[r] ? static_cast<std::int32_t>(count[r]) : -1;
}

}  // namespace tarsel::augmented_pair
