// The fixed-bin dense single-item fit: an all-numeric float or double table, every column cut into
// at most B equal-frequency bins, becomes in one call a store, its top-K single items and their
// row-major training matrix. Columns are prepared on the OpenMP team, each keeping its rows' bins
// and counting them per block of rows (one block per thread of the team, as the counting scan cuts
// them); items are built serially, and the matrix is written from the kept bins by the blocks side
// by side. Runs with the interpreter lock released. No pybind11.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fused_l1/fused_types.hpp"

namespace tarsel {

// From this many columns the column preparation runs on the team (dynamic, chunk 1).
inline constexpr std::int64_t kFixedMinParallelCols = 2;
// From this many rows the rows are counted in one contiguous block per thread of the team.
inline constexpr std::int64_t kFixedMinParallelRows = 4097;

// X: n x p, row-major. y: at least n labels, the low 32 bits of the first n are the classes. B >= 2.
// col_names: kept when there is one per column, else cut or padded and every empty name j becomes
// "col<j>". is_int: one byte per column (shorter: the rest continuous). K >= 1 and G >= 0 are the
// caller's checks. timeout_s > 0 limits the column preparation only.
template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl(const TableView<T>& X, std::span<const std::int64_t> y,
                                                       std::int32_t B, std::vector<std::string> col_names,
                                                       std::span<const std::uint8_t> is_int, std::int32_t K, double G,
                                                       double timeout_s, bool compute_original_scores);

extern template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl<float>(
    const TableView<float>&, std::span<const std::int64_t>, std::int32_t, std::vector<std::string>,
    std::span<const std::uint8_t>, std::int32_t, double, double, bool);
extern template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl<double>(
    const TableView<double>&, std::span<const std::int64_t>, std::int32_t, std::vector<std::string>,
    std::span<const std::uint8_t>, std::int32_t, double, double, bool);

L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const TableView<float>& X, std::span<const std::int64_t> y,
                                                  std::int32_t B, std::vector<std::string> col_names,
                                                  std::span<const std::uint8_t> is_int, std::int32_t K, double G,
                                                  double timeout_s, bool compute_original_scores);
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const TableView<double>& X, std::span<const std::int64_t> y,
                                                  std::int32_t B, std::vector<std::string> col_names,
                                                  std::span<const std::uint8_t> is_int, std::int32_t K, double G,
                                                  double timeout_s, bool compute_original_scores);

}  // namespace tarsel
