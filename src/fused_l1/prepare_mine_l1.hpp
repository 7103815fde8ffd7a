// The general and adaptive fused single-item fits: a fresh store prepared from a numeric table and
// raw categorical columns, its top-K single-item patterns and their training matrix in one call,
// without per-row transaction lists. Runs with the interpreter lock released; its column and row
// passes use the OpenMP team, every result the same whatever the team (counts are exact, and a
// utility sum is its utility added once per row, which counting gives bit for bit). float and double
// tables; every value is widened to double before use, so both give the same result for the same
// values. No pybind11.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fused_l1/fused_types.hpp"
#include "fused_l1/l1_columns.hpp"
#include "module/deadline.hpp"
#include "transactions/table.hpp"

namespace tarsel {

// The fit itself. y holds at least X.n_rows labels (the first n are read, their low 32 bits being
// the class; a low-32 value of 2147483647 is refused); B is handed to the bin-count choice
// (-1 = automatic); col_names are used when there is one per column (see l1_column_names);
// is_cat / is_int / is_precoded count as unset beyond their length; cats holds, per column, n codes
// or nothing (a missing entry: no data). K >= 1. timeout_s > 0 sets a limit (0, negative or NaN: none).
// adaptive_cols / adaptive_results, both given or both null: the listed columns (indices outside
// the table are ignored, a later position wins for a repeated column, positions without a result
// count as absent) are binned by their results' raw edges and marked pre-coded in the store.
// clock: the deadline's clock (the monotonic one; tests script it to place a time-out in a stage).
template <class T>
L1FitResult prepare_and_mine_l1_cpp_impl(const TableView<T>& X, std::span<const std::int64_t> y, std::int32_t B,
                                         std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                         std::span<const std::uint8_t> is_int, std::vector<bool> is_precoded,
                                         CatCodeColumns cats, std::int32_t K, double G, double timeout_s,
                                         bool compute_original_scores, const std::vector<std::int32_t>* adaptive_cols,
                                         const std::vector<ColAdaptResult>* adaptive_results,
                                         const MiningClock& clock = {});

// The fit with the caller's bin-count request and pre-coded columns.
template <class T>
L1FitResult prepare_and_mine_l1_cpp(const TableView<T>& X, std::span<const std::int64_t> y, std::int32_t B,
                                    std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                    std::span<const std::uint8_t> is_int, std::vector<bool> is_precoded,
                                    CatCodeColumns cats, std::int32_t K, double G, double timeout_s,
                                    bool compute_original_scores);

// The same from raw cells, [column][row] (n strings and flags for a column with data, else none):
// each column is interned and released before the fit starts.
template <class T>
L1FitResult prepare_and_mine_l1_cpp(const TableView<T>& X, std::span<const std::int64_t> y, std::int32_t B,
                                    std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                    std::span<const std::uint8_t> is_int, std::vector<bool> is_precoded,
                                    CatStrings cat_strings, CatPresent cat_present, std::int32_t K, double G,
                                    double timeout_s, bool compute_original_scores) {
    return prepare_and_mine_l1_cpp(X, y, B, std::move(col_names), is_cat, is_int, std::move(is_precoded),
                                   l1_intern_cat_columns(std::move(cat_strings), std::move(cat_present), X.n_rows), K,
                                   G, timeout_s, compute_original_scores);
}

// Every numeric column binned first by the metadata-only adaptive selection (on a stratified row
// sample, without a time limit; candidates each >= 1), then the fit with those bins, B = 2 and no
// pre-coded mask; the result carries the selection in adaptive_cols and adaptive_num_col_indices.
template <class T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(const TableView<T>& X, std::span<const std::int64_t> y,
                                             std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                             std::span<const std::uint8_t> is_int, CatCodeColumns cats,
                                             std::vector<std::int32_t> candidates, double ratio, std::int32_t K,
                                             double G, double timeout_s, bool compute_original_scores,
                                             double adaptive_binning_sample_frac,
                                             std::uint64_t adaptive_binning_sample_random_state);

template <class T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(const TableView<T>& X, std::span<const std::int64_t> y,
                                             std::vector<std::string> col_names, std::span<const std::uint8_t> is_cat,
                                             std::span<const std::uint8_t> is_int, CatStrings cat_strings,
                                             CatPresent cat_present, std::vector<std::int32_t> candidates,
                                             double ratio, std::int32_t K, double G, double timeout_s,
                                             bool compute_original_scores, double adaptive_binning_sample_frac,
                                             std::uint64_t adaptive_binning_sample_random_state) {
    return prepare_and_mine_l1_adaptive_cpp(
        X, y, std::move(col_names), is_cat, is_int,
        l1_intern_cat_columns(std::move(cat_strings), std::move(cat_present), X.n_rows), std::move(candidates), ratio,
        K, G, timeout_s, compute_original_scores, adaptive_binning_sample_frac, adaptive_binning_sample_random_state);
}

#define TARSEL_L1_FIT_INSTANCES(EXTERN, T)                                                                           \
    EXTERN template L1FitResult prepare_and_mine_l1_cpp_impl<T>(                                                   \
        const TableView<T>&, std::span<const std::int64_t>, std::int32_t, std::vector<std::string>,                \
        std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::vector<bool>, CatCodeColumns,           \
        std::int32_t, double, double, bool, const std::vector<std::int32_t>*, const std::vector<ColAdaptResult>*, \
        const MiningClock&);                                                                                        \
    EXTERN template L1FitResult prepare_and_mine_l1_cpp<T>(                                                        \
        const TableView<T>&, std::span<const std::int64_t>, std::int32_t, std::vector<std::string>,                \
        std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::vector<bool>, CatCodeColumns,           \
        std::int32_t, double, double, bool);                                                                        \
    EXTERN template L1FitResult prepare_and_mine_l1_adaptive_cpp<T>(                                               \
        const TableView<T>&, std::span<const std::int64_t>, std::vector<std::string>, std::span<const std::uint8_t>, \
        std::span<const std::uint8_t>, CatCodeColumns, std::vector<std::int32_t>, double, std::int32_t,             \
        double, double, bool, double, std::uint64_t);

TARSEL_L1_FIT_INSTANCES(extern, float)
TARSEL_L1_FIT_INSTANCES(extern, double)

}  // namespace tarsel
