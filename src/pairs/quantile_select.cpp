#include "pairs/quantile_select.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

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

// True when the finite values hold more than `limit` distinct values; otherwise the
// distinct values ascending are left in distinct.
template <class T>
bool more_distinct_than(std::span<const T> values, std::size_t limit, std::vector<double>& distinct) {
    distinct.clear();
    for (const T value : values) {
        const auto x = static_cast<double>(value);
        if (!is_finite_value(x)) continue;
        const double v = x + 0.0;  // -0.0 is 0.0
        const auto it = std::lower_bound(distinct.begin(), distinct.end(), v);
        if (it != distinct.end() && *it == v) continue;
        if (distinct.size() == limit) return true;
        distinct.insert(it, v);
    }
    return false;
}

// About this many values per bucket, within these bucket counts: the histogram stays within the
// first-level cache and the buckets the cuts fall in stay small.
constexpr std::int64_t kValuesPerBucket = 16;
constexpr std::int64_t kMinBuckets = 64;
constexpr std::int64_t kMaxBuckets = 4096;
// Rows counted per round into 32-bit partial counts.
constexpr std::size_t kCountRound = std::size_t{1} << 31;
// Partial histograms of a contiguous column, filled side by side so that rows in one bucket do not
// wait on each other.
constexpr std::size_t kCountLanes = 4;

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite_double(double v) { return std::fabs(v) <= kLargest; }

// Where v falls among the buckets 0 .. last before truncation: (v - lo) * scale clamped, which never
// decreases as v grows. NaN for a NaN.
double bucket_position(double v, double lo, double scale, double last) {
    return std::max(std::min((v - lo) * scale, last), 0.0);
}

std::uint16_t truncated(double position) { return static_cast<std::uint16_t>(static_cast<std::int32_t>(position)); }

}  // namespace

void ValueBuckets::set_scale(double lo, double hi, std::size_t n_rows) {
    const std::int64_t n_buckets =
        std::clamp(static_cast<std::int64_t>(n_rows) / kValuesPerBucket, kMinBuckets, kMaxBuckets);
    // A range too wide or too narrow to scale (or none) puts every value in bucket 0: still exact,
    // only slower. Scaled from 0 then, a finite value never meets an infinite difference.
    scale_ = hi > lo ? static_cast<double>(n_buckets) / (hi - lo) : 0.0;
    if (!(scale_ <= kLargest)) scale_ = 0.0;
    origin_ = scale_ > 0.0 ? lo : 0.0;
    last_ = static_cast<double>(n_buckets - 1);
    row_bucket_.resize(n_rows);
    counts_.assign(static_cast<std::size_t>(n_buckets) + 1, 0);
}

double ValueBuckets::position_of(double v) const { return bucket_position(v, origin_, scale_, last_); }

std::size_t ValueBuckets::bucket_of(double v) const { return truncated(position_of(v)); }

bool ValueBuckets::more_filled_than(std::size_t limit) const {
    std::size_t filled = 0;
    for (std::size_t b = 0; b < bucket_count(); ++b) {
        filled += counts_[b] > 0 ? 1 : 0;
        if (filled > limit) return true;
    }
    return false;
}

template <class T>
void ValueBuckets::assign(std::span<const T> values) {
    // The buckets span the range of a sample of the values, so that one pass buckets the rows and
    // takes the largest value; values outside the sample's range fall in the end buckets, in order.
    const auto range = sampled_range(values.size(), [&](std::size_t r) { return values[r]; });
    start(range[0], range[1], values.size());
    take(0, values);
    finish();
}

void ValueBuckets::start(double sample_low, double sample_high, std::size_t n_rows) {
    set_scale(sample_low, sample_high, n_rows);
    hi_of_.fill(-kInf);
    m_ = 0;
}

template <class T>
void ValueBuckets::take(std::size_t first_row, std::span<const T> values) {
    const std::size_t n = values.size();
    const T* data = values.data();
    const double origin = origin_, scale = scale_, last = last_, none = static_cast<double>(bucket_count());
    std::uint16_t* rb = row_bucket_.data() + first_row;
    // The lanes in scalars of their own, few enough to stay in registers.
    double hi0 = hi_of_[0], hi1 = hi_of_[1];
    std::int64_t m = m_;
    // Computed for every value, then chosen: branch-free.
    const auto take_row = [&](std::size_t r, double& hi) {
        const double v = static_cast<double>(data[r]);
        const bool f = finite_double(v);
        const double t = bucket_position(v, origin, scale, last);
        rb[r] = truncated(f ? t : none);
        m += f ? 1 : 0;
        hi = std::max(hi, f ? v : -kInf);
    };
    std::size_t r = 0;
    for (; r + kLanes <= n; r += kLanes) {
        take_row(r, hi0);
        take_row(r + 1, hi1);
    }
    for (; r < n; ++r) take_row(r, hi0);
    hi_of_ = {hi0, hi1};
    m_ = m;
}

void ValueBuckets::finish() {
    hi_ = std::max(hi_of_[0], hi_of_[1]) + 0.0;
    count_rows();
}

void ValueBuckets::count_rows() {
    const std::size_t n = row_bucket_.size(), width = counts_.size();
    const std::uint16_t* rb = row_bucket_.data();
    std::fill(counts_.begin(), counts_.end(), 0);
    for (std::size_t from = 0; from < n; from += kCountRound) {
        const std::size_t to = std::min(n, from + kCountRound);
        partial_.assign(kCountLanes * width, 0);
        std::uint32_t* c = partial_.data();
        std::size_t i = from;
        for (; i + kCountLanes <= to; i += kCountLanes) {
            for (std::size_t l = 0; l < kCountLanes; ++l) ++c[l * width + rb[i + l]];
        }
        for (; i < to; ++i) ++c[rb[i]];
        for (std::size_t b = 0; b < width; ++b) {
            for (std::size_t l = 0; l < kCountLanes; ++l) counts_[b] += c[l * width + b];
        }
    }
}

template <class T>
void ValueBuckets::values_at(std::span<const T> values, std::span<const std::int64_t> positions,
                             std::vector<double>& out) {
    const std::size_t n_buckets = bucket_count();
    std::vector<std::int64_t> below(n_buckets + 1, 0);
    for (std::size_t b = 0; b < n_buckets; ++b) below[b + 1] = below[b] + counts_[b];
    // The buckets the positions fall in, each gathered once, and each position within its bucket.
    group_of_.assign(n_buckets + 1, -1);
    std::vector<std::vector<std::int64_t>> within;
    std::vector<std::size_t> group_of_position(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto b = static_cast<std::size_t>(
            std::upper_bound(below.begin(), below.end(), positions[i]) - below.begin() - 1);
        if (group_of_[b] < 0) {
            group_of_[b] = static_cast<std::int32_t>(within.size());
            within.emplace_back();
        }
        const auto g = static_cast<std::size_t>(group_of_[b]);
        group_of_position[i] = g;
        within[g].push_back(positions[i] - below[b]);
    }
    if (groups_.size() < within.size()) groups_.resize(within.size());
    for (std::size_t g = 0; g < within.size(); ++g) groups_[g].clear();
    const std::int32_t* group_of = group_of_.data();
    for (std::size_t r = 0; r < row_bucket_.size(); ++r) {
        const std::int32_t g = group_of[row_bucket_[r]];
        if (g >= 0) groups_[static_cast<std::size_t>(g)].push_back(order_key(static_cast<double>(values[r])));
    }
    std::vector<std::vector<std::uint64_t>> at(within.size());
    for (std::size_t g = 0; g < within.size(); ++g) at[g] = keys_at_sorted_positions(groups_[g], within[g]);
    out.resize(positions.size());
    std::vector<std::size_t> next(within.size(), 0);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::size_t g = group_of_position[i];
        out[i] = from_order_key(at[g][next[g]++]);
    }
}

void CutCodes::assign(const ValueBuckets& buckets, std::span<const double> cuts) {
    rows_ = buckets.rows();
    cuts_.assign(cuts.begin(), cuts.end());
    const std::size_t n_buckets = buckets.bucket_count();
    first_.assign(n_buckets + 1, -1);
    end_.assign(n_buckets + 1, -1);
    // Ascending cuts fall in non-decreasing buckets.
    std::size_t i = 0;
    for (std::size_t b = 0; b < n_buckets; ++b) {
        first_[b] = static_cast<std::int32_t>(i);
        while (i < cuts_.size() && buckets.bucket_of(cuts_[i]) == b) ++i;
        end_[b] = static_cast<std::int32_t>(i);
    }
    n_codes_ = 1;
    if (buckets.finite_count() > 0) {
        const double top = buckets.largest();
        n_codes_ += static_cast<std::int32_t>(std::upper_bound(cuts_.begin(), cuts_.end(), top) - cuts_.begin());
    }
}

template <class T>
void QuantileCuts::assign(ValueBuckets& buckets, std::span<const T> values, std::span<const std::int32_t> bins) {
    cuts_.resize(bins.size());
    for (auto& c : cuts_) c.clear();
    const std::int64_t m = buckets.finite_count();
    if (m == 0) return;
    std::int32_t limit = 1;
    for (const auto b : bins) limit = std::max(limit, b);
    const auto lim = static_cast<std::size_t>(limit);
    const bool many = buckets.more_filled_than(lim) || more_distinct_than(values, lim, distinct_);
    const auto u = static_cast<std::int64_t>(distinct_.size());
    const auto ranked = [&](std::int32_t b) { return !many && std::max(b, 1) >= u; };
    // The sorted positions every quantile count reads, selected at once.
    positions_.clear();
    for (const auto b : bins) {
        if (ranked(b)) continue;
        quantile_cuts(b, m, [&](std::int64_t pos) {
            positions_.push_back(pos);
            return 0.0;
        });
    }
    std::sort(positions_.begin(), positions_.end());
    positions_.erase(std::unique(positions_.begin(), positions_.end()), positions_.end());
    buckets.values_at(values, positions_, at_);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (ranked(bins[i])) {  // the rank among the distinct values
            cuts_[i].assign(distinct_.begin() + 1, distinct_.end());
            continue;
        }
        cuts_[i] = quantile_cuts(bins[i], m, [&](std::int64_t pos) {
            return at_[static_cast<std::size_t>(std::lower_bound(positions_.begin(), positions_.end(), pos) -
                                                positions_.begin())];
        });
    }
}

std::vector<std::uint64_t> keys_at_sorted_positions(std::span<const std::uint64_t> keys,
                                                    std::span<const std::int64_t> positions) {
    std::vector<std::uint64_t> out(positions.size());
    std::vector<Want> wants;
    for (std::size_t i = 0; i < positions.size(); ++i) wants.push_back({positions[i], i});
    if (!keys.empty()) select_in(keys, 0, wants, out);
    return out;
}

void QuantileCoder::codes(std::span<const double> values, std::int32_t bins, std::vector<std::int32_t>& codes) {
    if (codes_by_selection_pay(bins, values.size())) {
        codes_by_selection(values, bins, codes);
        return;
    }
    view_.assign(values, 0, buffers_);
    view_.codes(bins, codes);
}

void QuantileCoder::codes_by_selection(std::span<const double> values, std::int32_t bins,
                                       std::vector<std::int32_t>& codes) {
    const CutCodes& c = cut_codes(values, bins);
    codes.resize(values.size());
    for (std::size_t r = 0; r < values.size(); ++r) codes[r] = c.code(r, values);
}

template <class T>
const CutCodes& QuantileCoder::cut_codes(std::span<const T> values, std::int32_t bins) {
    buckets_.assign(values);
    return cut_codes(buckets_, values, bins);
}

template <class T>
const CutCodes& QuantileCoder::cut_codes(ValueBuckets& buckets, std::span<const T> values, std::int32_t bins) {
    cuts_.assign(buckets, values, std::span<const std::int32_t>(&bins, 1));
    codes_.assign(buckets, cuts_.cuts(0));
    return codes_;
}

template void ValueBuckets::assign<float>(std::span<const float>);
template void ValueBuckets::assign<double>(std::span<const double>);
template void ValueBuckets::take<float>(std::size_t, std::span<const float>);
template void ValueBuckets::take<double>(std::size_t, std::span<const double>);
template void ValueBuckets::values_at<float>(std::span<const float>, std::span<const std::int64_t>,
                                             std::vector<double>&);
template void ValueBuckets::values_at<double>(std::span<const double>, std::span<const std::int64_t>,
                                              std::vector<double>&);
template void QuantileCuts::assign<float>(ValueBuckets&, std::span<const float>, std::span<const std::int32_t>);
template void QuantileCuts::assign<double>(ValueBuckets&, std::span<const double>, std::span<const std::int32_t>);
template const CutCodes& QuantileCoder::cut_codes<float>(std::span<const float>, std::int32_t);
template const CutCodes& QuantileCoder::cut_codes<double>(std::span<const double>, std::int32_t);
template const CutCodes& QuantileCoder::cut_codes<double>(ValueBuckets&, std::span<const double>, std::int32_t);

}  // namespace tarsel::augmented_pair
