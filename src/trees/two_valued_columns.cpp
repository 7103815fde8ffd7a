#include "trees/two_valued_columns.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarsel::drex_core {

namespace {

// Byte b spread over eight byte lanes: lane k holds bit k of b. Adding spreads counts eight
// columns at once; a lane holds at most 255, so the lanes are drained every kLaneRows rows.
constexpr std::array<std::uint64_t, 256> make_spread() {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t b = 0; b < 256; ++b) {
        for (int k = 0; k < 8; ++k) t[b] |= ((b >> k) & 1u) << (8 * k);
    }
    return t;
}
constexpr std::array<std::uint64_t, 256> kSpread = make_spread();
constexpr int kLaneRows = 255;

// Bit j of high: v[j] equals high[j]; of either: v[j] equals high[j] or low[j].
struct EightMatches {
    unsigned high = 0;
    unsigned either = 0;
};

// The one pass over the rows' values: SSE2 (every x86-64 target) compares two doubles at once.
inline EightMatches match_eight(const double* v, const double* high, const double* low) {
    EightMatches m;
#if defined(__SSE2__)
    for (int j = 0; j < 8; j += 2) {
        const __m128d x = _mm_loadu_pd(v + j);
        const __m128d is_high = _mm_cmpeq_pd(x, _mm_loadu_pd(high + j));
        const __m128d is_low = _mm_cmpeq_pd(x, _mm_loadu_pd(low + j));
        m.high |= static_cast<unsigned>(_mm_movemask_pd(is_high)) << j;
        m.either |= static_cast<unsigned>(_mm_movemask_pd(_mm_or_pd(is_high, is_low))) << j;
    }
#else
    for (int j = 0; j < 8; ++j) {
        m.high |= static_cast<unsigned>(v[j] == high[j]) << j;
        m.either |= static_cast<unsigned>(v[j] == high[j] || v[j] == low[j]) << j;
    }
#endif
    return m;
}

// Adds the byte lanes of acc (groups of eight slots) to out and clears them.
void drain_lanes(std::vector<std::uint64_t>& acc, std::int64_t slots, std::int64_t* out) {
    for (std::size_t g = 0; g < acc.size(); ++g) {
        const std::uint64_t lanes = acc[g];
        acc[g] = 0;
        for (std::int64_t k = 0; k < 8; ++k) {
            const auto s = static_cast<std::int64_t>(g) * 8 + k;
            if (s < slots) out[s] += static_cast<std::int64_t>((lanes >> (8 * k)) & 0xffu);
        }
    }
}

}  // namespace

TwoValuedColumns::TwoValuedColumns(const double* X, std::int64_t n, std::int64_t p, std::span<const int> columns,
                                   std::span<const std::int64_t> rows)
    : shape_(static_cast<std::size_t>(p), ColumnShape::kOther), slot_(static_cast<std::size_t>(p), -1) {
    if (rows.empty()) return;
    const std::vector<int> counted = find_candidates(X, p, columns, rows);
    const std::vector<std::uint8_t> third = fill_bits(X, n, p, counted, rows);
    for (std::size_t s = 0; s < counted.size(); ++s) {
        const auto c = static_cast<std::size_t>(counted[s]);
        if ((third[s >> 3] >> (s & 7)) & 1u) {
            slot_[c] = -1;
        } else {
            shape_[c] = ColumnShape::kTwoValued;
        }
    }
}

std::vector<int> TwoValuedColumns::find_candidates(const double* X, std::int64_t p, std::span<const int> columns,
                                                   std::span<const std::int64_t> rows) {
    // Each column's first value and the first value unequal to it; a column is a candidate when
    // both are finite (fill_bits then looks for a third value, NaN included).
    std::vector<int> counted;
    for (const int c : columns) {
        const auto at = static_cast<std::size_t>(c);
        if (slot_[at] >= 0 || shape_[at] != ColumnShape::kOther) continue;  // a repeated entry
        const double first = X[rows[0] * p + c];
        if (!std::isfinite(first)) continue;
        std::size_t i = 1;
        while (i < rows.size() && X[rows[i] * p + c] == first) ++i;
        if (i == rows.size()) {
            shape_[at] = ColumnShape::kConstant;
            continue;
        }
        const double other = X[rows[i] * p + c];
        if (!std::isfinite(other)) continue;
        slot_[at] = static_cast<int>(counted.size());
        counted.push_back(c);
        low_.push_back(std::min(first, other));
        high_.push_back(std::max(first, other));
    }
    return counted;
}

std::vector<std::uint8_t> TwoValuedColumns::fill_bits(const double* X, std::int64_t n, std::int64_t p,
                                                      const std::vector<int>& counted,
                                                      std::span<const std::int64_t> rows) {
    const auto k = static_cast<std::int64_t>(counted.size());
    bytes_per_row_ = (k + 7) / 8;
    bits_.assign(static_cast<std::size_t>(n * bytes_per_row_), 0);
    // The slots come in groups of eight, the last one padded with NaN values that match nothing.
    const auto padded = static_cast<std::size_t>(8 * bytes_per_row_);
    std::vector<double> high(high_), low(low_);
    high.resize(padded, std::numeric_limits<double>::quiet_NaN());
    low.resize(padded, std::numeric_limits<double>::quiet_NaN());
    // A group of eight consecutive columns of X is compared in place; any other is gathered first.
    std::vector<std::int64_t> run_start(static_cast<std::size_t>(bytes_per_row_), -1);
    for (std::int64_t g = 0; 8 * g + 8 <= k; ++g) {
        const int* c = counted.data() + 8 * g;
        bool consecutive = true;
        for (int j = 1; j < 8; ++j) consecutive = consecutive && c[j] == c[0] + j;
        if (consecutive) run_start[static_cast<std::size_t>(g)] = c[0];
    }
    std::vector<std::uint8_t> third(static_cast<std::size_t>(bytes_per_row_), 0);
    double gathered[8];
    for (const std::int64_t r : rows) {
        const double* x = X + r * p;
        std::uint8_t* out = bits_.data() + r * bytes_per_row_;
        for (std::int64_t g = 0; g < bytes_per_row_; ++g) {
            const double* v = gathered;
            if (run_start[static_cast<std::size_t>(g)] >= 0) {
                v = x + run_start[static_cast<std::size_t>(g)];
            } else {
                for (std::int64_t j = 0; j < 8; ++j) {
                    const std::int64_t s = 8 * g + j;
                    gathered[j] = s < k ? x[counted[static_cast<std::size_t>(s)]] : 0.0;
                }
            }
            const EightMatches m = match_eight(v, high.data() + 8 * g, low.data() + 8 * g);
            out[g] = static_cast<std::uint8_t>(m.high);
            third[static_cast<std::size_t>(g)] =
                static_cast<std::uint8_t>(third[static_cast<std::size_t>(g)] | ~m.either);
        }
    }
    return third;
}

void TwoValuedColumns::count_high(std::span<const std::int64_t> rows, const std::int8_t* labels,
                                  std::int64_t* high_neg, std::int64_t* high_pos) const {
    const std::int64_t k = slots();
    std::fill(high_neg, high_neg + k, 0);
    std::fill(high_pos, high_pos + k, 0);
    if (k == 0) return;
    const auto G = static_cast<std::size_t>(bytes_per_row_);
    std::vector<std::uint64_t> neg(G, 0), pos(G, 0);
    int pending = 0;
    for (const std::int64_t r : rows) {
        const std::uint8_t* b = bits_.data() + r * bytes_per_row_;
        std::uint64_t* acc = labels[r] != 0 ? pos.data() : neg.data();
        for (std::size_t g = 0; g < G; ++g) acc[g] += kSpread[b[g]];
        if (++pending == kLaneRows) {
            drain_lanes(neg, k, high_neg);
            drain_lanes(pos, k, high_pos);
            pending = 0;
        }
    }
    drain_lanes(neg, k, high_neg);
    drain_lanes(pos, k, high_pos);
}

}  // namespace tarsel::drex_core
