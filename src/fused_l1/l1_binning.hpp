// A continuous or integer column binned from its raw values, without scaling them first: the same
// equal-frequency edges and codes as binning the scaled values (min-max scaled for a continuous
// column, raw for an integer one), for a fixed bin count. Scaling never decreases with the value, so
// the order statistics of the scaled values are the scaled order statistics of the raw ones, and a
// raw value is at or above an edge's raw threshold exactly when its scaled value is at or above the
// edge: the column is read raw, in its own element type, and no scaled copy is made. No pybind11.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fused_l1/l1_gather.hpp"

namespace tarsel {

struct RawBinning {
    bool done = false;  // false: the column takes the scaled road (no finite value, too few of them for
                        // the bucket selection, a single value, or a range that overflows)
    std::vector<double> edges;       // as kbins gives them for the scaled values
    std::vector<double> thresholds;  // per interior edge, the smallest raw value at or above it
};

// The binning of x (range: raw_range of it; scaled by column_scale of it) into the count that
// choose_nb_dense gives for B (not -1) and the distinct scaled values, counted up to `limit` as
// count_distinct_capped does.
template <class T>
RawBinning raw_binning(std::span<const T> x, const RawRange& range, bool integer, std::int32_t B,
                       std::int32_t limit);

// What raw_bytes counts: the sum of the codes of the finite values, and how many are not finite.
struct CodedSum {
    std::int64_t codes = 0;
    std::int64_t missing = 0;
};

// Each value's code as one byte, the thresholds at or below it (kNoCachedBin for a value that is not
// finite): exactly the kbins code of its scaled value, or, with a column's interior edges as the
// thresholds, the code of a raw value by those edges. Fewer than kNoCachedBin thresholds.
template <class T>
CodedSum raw_bytes(std::span<const T> x, std::span<const double> thresholds, std::uint8_t* out);

}  // namespace tarsel
