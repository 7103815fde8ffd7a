// Synthetic roots from pairs of raw columns: every pair (optionally a seeded subset), operation and
// thinned threshold of the combined value is scored by the best child columns of a pool, with the
// 4-cell gain of shared_child_scores. Pairs are searched in parallel. No pybind11 here.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "trees/bit_columns.hpp"
#include "trees/drex_root_sweep.hpp"
#include "trees/pair_ops.hpp"

namespace tarsel::drex_core {

// Below this many pairs the search runs on the calling thread.
inline constexpr std::int64_t kMinPairsParallel = 2;

// The accepted roots column-wise without their children; entry g of every field describes the
// same root.
struct PairRootColumns {
    std::vector<std::int32_t> a_idx;
    std::vector<std::int32_t> b_idx;
    std::vector<PairOp> op;
    std::vector<double> threshold;
    std::vector<double> grow_gain;
    std::vector<std::uint8_t> is_binarized;

    std::int64_t size() const { return static_cast<std::int64_t>(a_idx.size()); }
};

// The accepted roots with the list of their children each, best first.
struct PairSearchResult : PairRootColumns {
    std::vector<std::vector<std::int32_t>> child_positions;
    std::vector<std::vector<double>> child_scores;
};

// The accepted roots with `top` child slots each: root g's children at g x top, best first,
// padded with -1 and minus infinity.
struct PairRoots : PairRootColumns {
    std::int64_t top = 1;
    std::vector<std::int32_t> child_positions;
    std::vector<double> child_scores;
};

// The pairs (i, j), i < j, of k candidate positions in lexicographic order; a seeded subset of
// max_pairs of them, in the order of the seeded shuffle, when 0 < max_pairs < their number.
std::vector<std::pair<std::int32_t, std::int32_t>> searched_pairs(std::int64_t k, std::int64_t max_pairs,
                                                                  std::uint64_t seed);

// What a search reads besides the pool: X (n rows, element (r, c) at r x row_stride + c x
// column_stride), the labels, the candidate raw columns of X with one threshold and binary flag
// each, and the search's limits. thresholds, when given, holds the root thresholds of every
// searched item (pair g / number of ops, op g % number of ops), as candidate_thresholds gives them.
struct PairSearchArgs {
    const double* X = nullptr;
    std::int64_t n = 0;
    std::int64_t row_stride = 0;
    std::int64_t column_stride = 1;
    const std::int8_t* y = nullptr;
    std::span<const std::int32_t> raw_col_positions;
    std::span<const double> raw_thresholds;
    std::span<const std::uint8_t> raw_is_binary;
    std::span<const PairOp> ops;
    std::int64_t max_root_thresholds = 0;
    std::int64_t max_pairs = 0;
    std::int64_t top_children_per_candidate = 1;
    std::uint64_t seed = 0;
    const std::vector<std::vector<double>>* thresholds = nullptr;
};

// One thread's buffers for one search after another: a pair and op's values, the sweep and the
// best columns of a threshold. On cache lines of their own.
struct alignas(64) PairSearchBuffers {
    std::vector<double> values;
    RootSweep sweep;
    std::vector<std::int32_t> best;
    std::vector<double> best_scores;
};

// The search against a pool prepared for sweeps over X's n rows (min_samples_leaf is the pool's).
// Roots come in the order of the searched pairs, then ops, then thresholds ascending, whichever
// thread searched them. buffers, when given, holds (or receives) one entry per thread of the team
// and is reused from call to call.
PairRoots raw_pair_roots(const PairSearchArgs& args, const SweepPool& pool,
                         std::vector<PairSearchBuffers>* buffers = nullptr);

// raw_pair_roots of args against the pool of Cg_pool, n x m child bits over args' rows, with each
// root's children listed up to its first empty slot; no roots with fewer than two raw columns or
// no pool column.
PairSearchResult raw_pair_root_search_core(const PairSearchArgs& args, const std::uint8_t* Cg_pool, std::int64_t m,
                                           std::int64_t min_samples_leaf);

}  // namespace tarsel::drex_core
