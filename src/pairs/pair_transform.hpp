// The pair transform: standardised pair feature columns of a table, with a per-column reference
// value where the pair value is unavailable. No Python here.
#pragma once

#include <cstdint>
#include <span>

namespace tarsel::augmented_pair {

// Output column k is op[k] of columns left[k] and right[k] (the pair operation codes).
struct PairFeatureSpec {
    std::span<const std::int64_t> left;
    std::span<const std::int64_t> right;
    std::span<const std::int8_t> op;
    std::span<const double> reference;
    std::span<const double> means;
    std::span<const double> scales;
};

// For the first failing column: out_of_range "Pair index out of bounds." for an index outside
// 0 .. n_cols - 1, then invalid_argument "Unknown augmented pair op code." for a code above 3 read
// as an unsigned byte. All six spans have the same length.
void check_pair_feature_spec(const PairFeatureSpec& spec, std::int64_t n_cols);

// out (row-major n_rows x spec columns) = (value - means[k]) / scale_k as float32, value the pair
// value where a, b and the result are finite, else the reference value, else the mean, else 0;
// scale_k = scales[k] when finite and not 0, else 1. Each (left, right) pair is read once per row
// and only the operations its columns use are computed.
void transform_pair_features_native(const double* X, std::int64_t n_rows, std::int64_t n_cols,
                                    const PairFeatureSpec& spec, float* out);

}  // namespace tarsel::augmented_pair
