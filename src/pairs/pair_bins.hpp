// Pair-aware bin counts: one bin count per column from a list of candidates, judged by the
// column's own gain in bits (marginal mode) or, for a column with known partners, by the joint
// information it carries with each partner (pair-aware mode). No Python here.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tarsel::augmented_pair {

struct BinCountChoice {
    std::int64_t chosen_b = 0;
    std::vector<std::pair<std::int64_t, double>> scores;     // per tried bin count, ascending
    std::vector<std::pair<std::int64_t, double>> marginals;  // per tried bin count, ascending
    bool has_partners = false;
    std::int64_t best_partner = -1;  // -1 without partners or without a pair score above 0
    std::int64_t partner_bins = -1;  // the best partner's code count at the bin count that gave it
    double best_score = 0.0;         // largest score, at least 0
};

struct BinChoiceRules {
    std::vector<std::int64_t> candidates;          // ascending, distinct, each in 1 .. 2^31 - 1
    std::vector<std::vector<std::int64_t>> partners;  // per column, in pair order (repeats kept)
    double min_marginal_gain_ratio = 0.0;
    double pair_aware_threshold_ratio = 0.0;
    std::int64_t max_bins = 0;  // partners are coded with at most this many bins (>= 1)
};

// One choice per column of the row-major n x p table X; labels y in 0 .. n_classes - 1 or negative
// (rows that count nowhere).
std::vector<BinCountChoice> select_pair_aware_bins_native(const double* X, const std::int64_t* y, std::int64_t n,
                                                          std::int64_t p, std::int64_t n_classes,
                                                          const BinChoiceRules& rules);

}  // namespace tarsel::augmented_pair
