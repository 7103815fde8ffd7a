// Pair candidates: the product, absolute difference, sum and signed difference of every pair of
// numeric columns, each scored by the best information gain in bits of an equal-frequency binning
// of its values into 2 to 12 bins over its distinct values. No Python here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::augmented_pair {

// The pair operation codes, shared with the pair transform.
enum PairOp : std::uint8_t { kPairProduct = 0, kPairAbsDiff = 1, kPairSum = 2, kPairDiff = 3 };
inline constexpr int kPairOpCount = 4;

// "augmented_pair_prod__" ...; "augmented_pair_unknown__" for a code above 3.
const char* pair_op_prefix(std::uint8_t op);
// "product", "absolute_difference", "sum", "signed_difference", "unknown".
const char* pair_op_word(std::uint8_t op);
// "l * r", "abs(l - r)", "l + r", "l - r", "l ? r".
std::string pair_op_formula(std::uint8_t op, const std::string& left, const std::string& right);

struct PairCandidateRecord {
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::uint8_t op = 0;
    double ig = 0.0;                // best gain over the bin counts tried, 0 when none was above 0
    std::vector<double> bin_edges;  // every edge of the binning that gave ig; empty when ig is 0
    std::int64_t eligible_count = 0;
    double eligible_rate = 0.0;
    double missing_pair_rate = 0.0;
    double reference_raw_value = 0.0;  // mean over the rows where the value is available
};

// Prefix of the operation, the left column's name, "__", the right column's name.
std::string pair_candidate_name(const PairCandidateRecord& r, const std::vector<std::string>& col_names);

// a ranks before b: larger ig, then the byte-wise smaller name.
bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& col_names);

// Heap order whose top is the worst kept candidate.
struct PairWorstFirstComparator {
    const std::vector<std::string>* col_names;
    bool operator()(const PairCandidateRecord& a, const PairCandidateRecord& b) const {
        return pair_candidate_better(a, b, *col_names);
    }
};

struct PairCandidates {
    std::vector<PairCandidateRecord> records;
    std::int64_t total = 0;  // candidates scored: operations with at least 3 available rows
};

// Scores every candidate of the row-major n_rows x n_cols table X against the labels y (rows with a
// label outside 0 .. n_classes - 1 count in the totals only). top_k < 0 keeps all in enumeration
// order, 0 none, > 0 the top_k best; sort orders the kept records best first.
PairCandidates compute_pair_candidates_native(const double* X, const std::int64_t* y, std::int64_t n_rows,
                                              std::int64_t n_cols, std::int64_t n_classes,
                                              const std::vector<std::string>& col_names, std::int64_t top_k,
                                              bool sort);

}  // namespace tarsel::augmented_pair
