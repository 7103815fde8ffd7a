// Strict top-K column filters: every column of a fit's final feature matrix (dense, or compressed
// sparse columns with 32- or 64-bit indices) scored by its information gain in bits against the
// labels, and a keep mask of the top_k best. Indicator columns count as 1 where the value is finite
// and above 0.5; other columns are coded into max(max_bins, 2) quantile bins. No Python here.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsel::augmented_pair {

struct ColumnFilter {
    std::vector<double> scores;       // per column; 0 where not scored or not above 0
    std::vector<std::uint8_t> keep;   // per column: 1 keep, 0 drop
};

// A compressed-sparse-column matrix: column j stores data[indptr[j] .. indptr[j + 1] - 1] at rows
// indices[...]; rows not stored are 0 and a row stored twice holds the float32 sum in storage order.
template <class Index>
struct CscMatrix {
    const float* data;
    const Index* indices;
    const Index* indptr;  // n_cols + 1 offsets, indptr[0] = 0, indptr[n_cols] = nnz
    std::int64_t nnz;
    std::int64_t n_rows;
    std::int64_t n_cols;
};

// Labels y lie in 0 .. n_classes - 1 or are negative (rows in the totals of no class). With fewer
// than 2 classes no column is scored and only the first top_k keep 1 (when 0 <= top_k < n_cols).
// Otherwise the top_k best columns by score, then lower index, keep 1 (all when top_k < 0 or
// top_k >= n_cols).
ColumnFilter strict_topk_filter_dense_native(const float* X, std::int64_t n_rows, std::int64_t n_cols,
                                             const std::int64_t* y, std::int64_t n_classes,
                                             const std::uint8_t* discrete, std::int64_t top_k, std::int32_t max_bins);

// The CSC form checks every column in order, scored or not: invalid_argument for the first whose
// offsets decrease or leave 0 .. nnz ("Invalid CSC indptr.") or that stores a row outside
// 0 .. n_rows - 1 ("Invalid CSC row index.").
template <class Index>
ColumnFilter strict_topk_filter_csc_native(const CscMatrix<Index>& m, const std::int64_t* y, std::int64_t n_classes,
                                           const std::uint8_t* discrete, std::int64_t top_k, std::int32_t max_bins);

}  // namespace tarsel::augmented_pair
