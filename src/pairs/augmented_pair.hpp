// Information measures in bits and the fixed-count quantile coder of the pair features. Pure
// functions over plain vectors: no state, no Python, no threads.
//
// Every entropy adds 1e-15 inside the logarithm and is not clamped, so a single class gives a tiny
// negative value; callers that need information treat an entropy <= 0 as none. Labels are 64-bit;
// a row counts in a class table only when 0 <= label < n_classes, but it always counts in the
// totals the caller passes (the weights divide by all rows).
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "module/info_measures.hpp"

namespace tarsel::augmented_pair {

// -sum p log2(p + 1e-15) over the counts c > 0 in order, p = c * (1 / n); 0 when n <= 0
// (entropy_bits_eps15_unclamped).
inline double entropy_from_counts(std::span<const std::int64_t> counts, std::int64_t n) {
    return entropy_bits_eps15_unclamped(counts, n);
}

// entropy_from_counts of the in-range labels of rows 0 .. n - 1, divided by all n rows.
double entropy_labels(const std::int64_t* y, std::int64_t n, std::int64_t n_classes);

// sum over cells ascending with total t > 0 of (t / n) * entropy_from_counts(cell, t); the table is
// cell-major, n_classes counts per cell.
double conditional_entropy_from_table(std::span<const std::int64_t> table, std::span<const std::int64_t> totals,
                                      std::int64_t n_classes, std::int64_t n);

// h_y minus the conditional entropy of the labels given the code; a negative code counts as code 0
// and the weights divide by all n rows. Not clamped.
double discrete_ig(std::span<const std::int32_t> codes, const std::int64_t* y, std::int64_t n,
                   std::int64_t n_classes, double h_y);

// Gain of codes 0 .. n_codes - 1 on the rows whose code and label are both in range; 0 below 3 such
// rows, for a label entropy <= 0 and for any gain that is not above 0.
double marginal_ig_skip_missing(std::span<const std::int32_t> codes, const std::int64_t* y, std::int64_t n,
                                std::int64_t n_classes, std::int32_t n_codes);

// Codes of the finite values by `bins` quantile cuts over all sorted finite values (the rank among
// the distinct values when there are no more distinct values than bins); -1 for non-finite values.
std::vector<std::int32_t> continuous_to_quantile_codes_fixed(std::span<const double> values, std::int32_t bins);

// Largest code + 1, at least 1.
std::int32_t code_count(std::span<const std::int32_t> codes);

// |v| <= the largest finite double: false for NaN and both infinities.
inline bool is_finite_value(double v) { return std::isfinite(v); }

}  // namespace tarsel::augmented_pair
