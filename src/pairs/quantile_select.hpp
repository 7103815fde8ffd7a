// Quantile codes at small bin counts without sorting the column. The finite values are dropped into
// buckets of equal width between their smallest and largest value; a bucket's values all lie above
// those of the buckets below it, so the few sorted positions the cuts interpolate between are found
// among the rows of a few buckets, and a row's code is its bucket's count of cuts below, compared
// one by one only in the buckets a cut falls in. Gives exactly the codes of a full sort.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "pairs/augmented_pair.hpp"
#include "pairs/quantile_view.hpp"

namespace tarsel::augmented_pair {

// The selection is used up to this many bins and from this many finite values on.
inline constexpr std::int32_t kSelectMaxBins = 64;
inline constexpr std::size_t kSelectMinValues = 1024;

inline bool codes_by_selection_pay(std::int32_t bins, std::size_t n_values) {
    return bins >= 1 && bins <= kSelectMaxBins && n_values >= kSelectMinValues;
}

// The keys at the given ascending positions of the ascending order of keys.
std::vector<std::uint64_t> keys_at_sorted_positions(std::span<const std::uint64_t> keys,
                                                    std::span<const std::int64_t> positions);

// A column's finite values in value-ordered buckets, with each row's bucket.
class ValueBuckets {
public:
    template <class T>  // float or double
    void assign(std::span<const T> values);

    // The same filled a run of rows at a time: start from the range sampled_range gives for the
    // column, take every row once in row order, then finish.
    void start(double sample_low, double sample_high, std::size_t n_rows);
    template <class T>
    void take(std::size_t first_row, std::span<const T> values);
    void finish();
    // The range of the finite values of the rows the bucket range is taken from (the first and
    // then every max(1, n / kSampledRows)-th); value_at(r) reads row r. low > high when none.
    template <class ValueAt>
    static std::array<double, 2> sampled_range(std::size_t n, ValueAt value_at) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        const std::size_t step = std::max<std::size_t>(1, n / kSampledRows);
        for (std::size_t r = 0; r < n; r += step) {
            const auto v = static_cast<double>(value_at(r));
            if (!is_finite_value(v)) continue;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        return {low, high};
    }

    std::int64_t finite_count() const { return m_; }
    double largest() const { return hi_; }  // of the finite values; meaningless when there are none
    std::size_t bucket_count() const { return counts_.size() - 1; }
    // Per row: its bucket, bucket_count() for a non-finite value.
    std::span<const std::uint16_t> rows() const { return row_bucket_; }
    // The bucket a finite value falls in, also for a value just outside the finite range.
    std::size_t bucket_of(double v) const;
    // Whether more than `limit` buckets hold values (so more than `limit` distinct values).
    bool more_filled_than(std::size_t limit) const;

    // The finite values at the ascending sorted positions (each below finite_count()), -0.0 read as
    // 0.0. values: the ones last assigned.
    template <class T>
    void values_at(std::span<const T> values, std::span<const std::int64_t> positions, std::vector<double>& out);

private:
    void set_scale(double lo, double hi, std::size_t n_rows);
    void count_rows();
    double position_of(double v) const;

    static constexpr std::size_t kSampledRows = 1024;
    // Partial maxima, filled side by side so that a row's max does not wait on the row before.
    static constexpr std::size_t kLanes = 2;

    double origin_ = 0.0, hi_ = 0.0, scale_ = 0.0, last_ = 0.0;
    std::int64_t m_ = 0;
    std::array<double, kLanes> hi_of_{};
    std::vector<std::uint16_t> row_bucket_;
    std::vector<std::int64_t> counts_;  // per bucket, then the non-finite values
    std::vector<std::uint32_t> partial_;
    std::vector<std::int32_t> group_of_;
    std::vector<std::vector<std::uint64_t>> groups_;
};

// Row codes from ascending cuts: a finite value's code counts the cuts at or below it, a non-finite
// one gets -1.
class CutCodes {
public:
    void assign(const ValueBuckets& buckets, std::span<const double> cuts);

    // Row `row` of the values the buckets were filled from; the value is read only where a cut
    // shares its bucket.
    template <class T>
    std::int32_t code(std::size_t row, std::span<const T> values) const {
        const std::size_t b = rows_[row];
        std::int32_t c = first_[b];
        if (c < end_[b]) {
            const auto v = static_cast<double>(values[row]);
            for (std::int32_t i = first_[b]; i < end_[b]; ++i) c += cuts_[static_cast<std::size_t>(i)] <= v ? 1 : 0;
        }
        return c;
    }
    std::span<const double> cuts() const { return cuts_; }
    // Largest code + 1, at least 1.
    std::int32_t count() const { return n_codes_; }

private:
    std::span<const std::uint16_t> rows_;
    std::vector<double> cuts_;
    std::vector<std::int32_t> first_, end_;  // per bucket: its cuts are cuts_[first .. end)
    std::int32_t n_codes_ = 1;
};

// The cuts that give the codes of continuous_to_quantile_codes_fixed(values, bins) for each of the
// bin counts (each >= 1): the quantile cuts, or, where there are no more distinct values than bins,
// the distinct values above the smallest (a value's rank). One selection serves every count.
// buckets: filled from the values.
class QuantileCuts {
public:
    template <class T>
    void assign(ValueBuckets& buckets, std::span<const T> values, std::span<const std::int32_t> bins);

    // The cuts of bins[i].
    std::span<const double> cuts(std::size_t i) const { return cuts_[i]; }

private:
    std::vector<std::vector<double>> cuts_;
    std::vector<double> distinct_, at_;
    std::vector<std::int64_t> positions_;
};

// Codes one column after another with its buffers kept between them (a fresh row-sized buffer
// costs a page fault per page): the selection for small bin counts on enough values, the sorted
// view otherwise.
class QuantileCoder {
public:
    // The codes of continuous_to_quantile_codes_fixed(values, bins) into codes.
    void codes(std::span<const double> values, std::int32_t bins, std::vector<std::int32_t>& codes);

    // The same by selection; 1 <= bins <= kSelectMaxBins.
    void codes_by_selection(std::span<const double> values, std::int32_t bins, std::vector<std::int32_t>& codes);

    // The row codes of the values at bins by selection, valid until the next call;
    // 1 <= bins <= kSelectMaxBins.
    template <class T>
    const CutCodes& cut_codes(std::span<const T> values, std::int32_t bins);
    // The same with the buckets already filled from the values (valid while they are).
    template <class T>
    const CutCodes& cut_codes(ValueBuckets& buckets, std::span<const T> values, std::int32_t bins);

private:
    ValueBuckets buckets_;
    QuantileCuts cuts_;
    CutCodes codes_;
    QuantileView view_;
    QuantileBuildBuffers buffers_;
};

}  // namespace tarsel::augmented_pair
