// Quantile codes at a small bin count without sorting the column: the few sorted positions the cuts
// interpolate between are found by a radix selection over the values' order keys, and the codes
// then compare each value with the cuts. Gives exactly the codes of a full sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pairs/quantile_view.hpp"

namespace tarsel::augmented_pair {

// The selection is used up to this many bins and from this many finite values on.
inline constexpr std::int32_t kSelectMaxBins = 64;
inline constexpr std::size_t kSelectMinValues = 1024;

// The keys at the given ascending positions of the ascending order of keys.
std::vector<std::uint64_t> keys_at_sorted_positions(std::span<const std::uint64_t> keys,
                                                    std::span<const std::int64_t> positions);

// Codes one column after another with its buffers kept between them (a fresh row-sized buffer
// costs a page fault per page): the selection for small bin counts on enough values, the sorted
// view otherwise.
class QuantileCoder {
public:
    // The codes of continuous_to_quantile_codes_fixed(values, bins) into codes.
    void codes(std::span<const double> values, std::int32_t bins, std::vector<std::int32_t>& codes);

    // The same by selection; 1 <= bins <= kSelectMaxBins.
    void codes_by_selection(std::span<const double> values, std::int32_t bins, std::vector<std::int32_t>& codes);

private:
    std::vector<std::uint64_t> keys_;
    std::vector<double> finite_or_nan_, cuts_at_or_below_;
    QuantileView view_;
    QuantileBuildBuffers buffers_;
};

}  // namespace tarsel::augmented_pair
