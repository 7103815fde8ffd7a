// Adaptive bin-count selection: per numeric column, a bin count and edges chosen by the elbow stop
// on a seeded, class-stratified row sample, optionally followed by pre-coding every row. Runs with
// the interpreter lock released; the loops over columns and rows use the OpenMP team. No pybind11.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fused_l1/fused_types.hpp"

namespace tarsel {

// From this many numeric columns the per-column selection runs on the team (dynamic, chunk 1).
inline constexpr std::int64_t kAdaptiveMinParallelCols = 2;
// From this many rows the pre-coding runs on the team, one contiguous block of rows per thread.
inline constexpr std::int64_t kAdaptiveMinParallelRows = 4097;

// The number of the m ascending values e[0 .. m-1] that are <= x (an upper-bound search), without
// data-dependent branches: the pre-coding runs it once per cell.
inline std::size_t count_at_most(const double* e, std::size_t m, double x) {
    if (m == 0) return 0;
    const double* base = e;
    while (m > 1) {
        const std::size_t half = m / 2;
        base = base[half] <= x ? base + half : base;
        m -= half;
    }
    return static_cast<std::size_t>(base - e) + (*base <= x ? 1 : 0);
}

// The adaptive code of x: the number of interior edges (all but the first and the last) <= x,
// clamped to 0 .. n_bins - 1; -1 for NaN and +-inf. Raw values, no scaling.
inline std::int32_t adaptive_code(std::span<const double> edges, std::int32_t n_bins, double x) {
    if (!std::isfinite(x)) return -1;
    if (edges.size() < 3) return 0;
    const auto m = static_cast<std::int32_t>(count_at_most(edges.data() + 1, edges.size() - 2, x));
    return std::max(0, std::min(m, n_bins - 1));
}

// The row sample: rows grouped by label into buckets 0 .. a - 1 (a = max(n_cls, 1)) and one extra
// bucket a for every other label; each non-empty bucket, in bucket order, is shuffled with its own
// MT19937-64 seeded from seed and its index, and its first ceil(m x frac) rows (at least 1) are
// taken. Returns the taken rows ascending. frac outside (0, 1) or NaN: every row, no draw.
// Only the non-empty buckets are kept, so a huge n_cls costs nothing.
std::vector<std::int32_t> stratified_adaptive_rows(std::span<const std::int32_t> y32, std::int32_t n_cls, double frac,
                                                   std::uint64_t seed);

// Per-column selection over the numeric columns (j >= is_cat.size() or is_cat[j] == 0), then the
// code matrix of every row (memory guard first, 4 bytes per cell). y holds at least X.n_rows labels;
// col_names is accepted and not read; every candidate is at least 1 (the bindings refuse others).
AdaptiveBinResult select_adaptive_bins_cpp(const TableRef<double>& X, std::span<const std::int64_t> y,
                                           std::int32_t n_cls, const std::vector<std::string>& col_names,
                                           std::span<const std::uint8_t> is_cat,
                                           std::span<const std::int32_t> candidates, double ratio, double frac,
                                           std::uint64_t seed);

// The same selection without the code matrix: no memory guard, no clock. float or double tables.
template <class T>
AdaptiveBinResult select_adaptive_bins_metadata_only_cpp(const TableRef<T>& X, std::span<const std::int64_t> y,
                                                         std::int32_t n_cls, const std::vector<std::string>& col_names,
                                                         std::span<const std::uint8_t> is_cat,
                                                         std::span<const std::int32_t> candidates, double ratio,
                                                         double frac, std::uint64_t seed);

extern template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<float>(
    const TableRef<float>&, std::span<const std::int64_t>, std::int32_t, const std::vector<std::string>&,
    std::span<const std::uint8_t>, std::span<const std::int32_t>, double, double, std::uint64_t);
extern template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<double>(
    const TableRef<double>&, std::span<const std::int64_t>, std::int32_t, const std::vector<std::string>&,
    std::span<const std::uint8_t>, std::span<const std::int32_t>, double, double, std::uint64_t);

}  // namespace tarsel
