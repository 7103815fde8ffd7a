// Split scoring kernels for binary labels (information in bits); the significance tests on their
// gains come from module/info_measures.hpp. Labels are int8 (nonzero positive), bits uint8 (nonzero
// is 1), child bit matrices row-major n x p. No pybind11 here.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "module/info_measures.hpp"

namespace tarsel::drex_core {

inline constexpr double kUnusable = -std::numeric_limits<double>::infinity();

// Class counts of one cell, as doubles.
struct CellCount {
    double neg = 0.0;
    double pos = 0.0;
};

// Entropy in bits of a cell of neg negative and pos positive rows (0 for an empty cell).
double cell_entropy_bits(double neg, double pos);

// The one gain rule of every kernel: H(all rows) minus the row-weighted entropies of the non-empty
// cells, summed in ascending cell index, clamped at 0 (NaN included).
double cells_ig_bits(std::span<const CellCount> cells);

// The same rule with the parent's row count n and entropy h_parent already known (the callers that
// score many columns over the same rows form them once).
double cells_ig_bits_given_parent(std::span<const CellCount> cells, double n, double h_parent);

// Gain of the partition whose cells are the distinct codes (in ascending code order); len(y) rows.
double partition_ig_bits(std::span<const std::int64_t> codes, std::span<const std::int8_t> y);

// 4-cell gain (root bit x child bit) of every child column; minus infinity when a cell holds fewer
// than msl rows or all n rows are of one class.
std::vector<double> shared_child_scores(const std::uint8_t* root_bit, const std::uint8_t* child_bits, std::int64_t n,
                                        std::int64_t p, const std::int8_t* y, std::int64_t msl);

// Gain of the 2 x n_base_cells cells (base code x child bit) of every child column, with the same
// unusable rule. Base codes lie in 0 .. n_base_cells - 1; n_base_cells >= 1.
std::vector<double> shared_extension_scores(const std::int64_t* base_codes, std::int64_t n_base_cells,
                                            const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
                                            const std::int8_t* y, std::int64_t msl);

// 2-cell gain (child bit) of every column over the n given rows, with the same unusable rule.
std::vector<double> single_branch_child_scores(const std::uint8_t* child_bits, std::int64_t n, std::int64_t p,
                                               const std::int8_t* y, std::int64_t msl);

struct BranchChild {
    std::int64_t column = -1;
    double score = kUnusable;
};

// The best child column over the rows whose root bit equals branch (ties to the lowest column);
// (-1, minus infinity) when the branch has no rows, fewer than 2 x msl, one class, or no finite score.
BranchChild best_branch_child(const std::uint8_t* root_bit, const std::uint8_t* child_bits, std::int64_t n,
                              std::int64_t p, const std::int8_t* y, bool branch, std::int64_t msl);

// Midpoints between consecutive distinct values (the callers pass finite values; others are
// dropped), thinned to at most max_thresholds evenly spread ones, ascending.
std::vector<double> candidate_thresholds(std::vector<double> values, int max_thresholds);

// The same from values already sorted ascending and without repeats.
std::vector<double> thresholds_from_distinct(const std::vector<double>& distinct, int max_thresholds);

// The midpoint of a two-valued column, else the median of the distinct finite values; NaN with
// fewer than two distinct finite values.
double binary_or_median_threshold(std::span<const double> values);
// The same from the distinct finite values, ascending.
double binary_or_median_of_distinct(const std::vector<double>& distinct);

}  // namespace tarsel::drex_core

namespace tarsel::drex {

// The grower's name for the shared threshold.
using tarsel::bonferroni_critical_ig;

}  // namespace tarsel::drex
