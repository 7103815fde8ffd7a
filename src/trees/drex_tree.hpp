// The lookahead tree grower for binary labels: hyperparameters, synthetic column specs, nodes, the
// fitted tree with its growth log, and the two entry points, growth and routing. Column c < p is
// base column c of X (row-major n x p float64); column p + k is the k-th synthetic column made
// during growth. A row goes right when its value is greater than the node's threshold, else left
// (NaN included). Gains are in bits. No pybind11 here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "trees/pair_ops.hpp"

namespace tarsel::drex {

using drex_core::PairOp;

struct TreeHyperparams {
    int max_depth = 8;
    int max_leaf_nodes = 12;
    int min_samples_leaf = 5;
    int min_probe_leaf = 2;
    std::uint64_t random_state = 0;
    double greedy_stall_probe_ig = 0.02;
    double lookahead_min_probe_ig = 0.05;
    double lookahead_min_increment = 0.03;
    int lookahead_beam_width = 64;
    bool lookahead_child_mode_shared = true;
    std::vector<int> lookahead_ops;  // empty: 0, 1, 2, 3
    int max_root_thresholds = 7;
    double min_weighted_probe_gain = 0.01;
    bool raw_pair_fallback = true;
    int raw_pair_max_candidates = 400;
    bool aug_child_enabled = true;
    int aug_child_max_candidates = 100;
    bool use_statistical_acceptance = true;
    double significance_alpha = 0.05;
};

// A synthetic column: op over two base columns, each first replaced by its bit (value above its
// threshold) when is_binarized. Ops: 0 |a - b|, 1 a - b, 2 a + b, 3 a x b, any other NaN.
struct ColumnSpec {
    int a_idx = -1;
    int b_idx = -1;
    PairOp op = PairOp::None;
    double a_threshold = 0.0;
    double b_threshold = 0.0;
    bool is_binarized = false;
    std::vector<int> owners;
};

// A synthetic column's value for source values a and b.
double spec_value(const ColumnSpec& spec, double a, double b);

// What a child split reads: a usable raw column, an existing column, or a raw pair not yet
// materialised (column -1, its spec in pair_spec).
enum class ChildKind : std::uint8_t { RawColumn = 0, ExistingColumn = 1, RawPair = 2 };

// A candidate split of a child node.
struct ChildDescriptor {
    ChildKind kind = ChildKind::RawColumn;
    int column = -1;
    double threshold = 0.0;
    std::vector<int> owners;
    ColumnSpec pair_spec;
};

struct TreeNodeData {
    int depth = 0;
    std::vector<std::int64_t> grow_rows;
    std::vector<std::int64_t> probe_rows;
    std::vector<int> path_columns;  // sorted, no repeats: the columns split on above the node
    bool is_leaf = true;
    int feature_index = -1;
    double threshold = 0.0;
    int left = -1;
    int right = -1;
};

// How a split was found: one threshold on one column, or a root with two child splits.
enum class CandidateKind : std::uint8_t { Greedy, Lookahead };

// The name a growth log gives the kind: "greedy" or "lookahead".
const char* candidate_kind_name(CandidateKind kind);

struct GrowthLogEntry {
    int step = 0;
    int leaf_id = -1;
    int leaf_depth = 0;
    CandidateKind kind = CandidateKind::Greedy;
    int root_index = -1;
    PairOp operation = PairOp::None;
    std::vector<int> source_features;
    std::optional<int> left_child_index;
    std::optional<int> right_child_index;
    std::optional<int> grandchild_index;
    double grow_gain = 0.0;
    double probe_gain = 0.0;
    double root_probe_gain = 0.0;
    double weighted_probe_gain = 0.0;
    bool statistically_significant = true;
    std::optional<double> significance_p_value;
    int leaf_count_before = 0;
    int leaf_count_after = 0;
};

struct FittedTree {
    bool is_fitted = false;
    std::vector<TreeNodeData> nodes;
    std::vector<int> leaf_nodes;
    std::vector<ColumnSpec> synthetic_specs;
    std::vector<int> used_columns;
    std::vector<int> used_raw_features;
    std::vector<GrowthLogEntry> growth_log;
};

// A raw-pair root still to be materialised; its op and owners are those of the record holding it.
struct SyntheticRoot {
    bool present = false;
    int a_idx = -1;
    int b_idx = -1;
    double a_threshold = 0.0;
    double b_threshold = 0.0;
    bool is_binarized = true;
};

// Grows one tree; X and labels are borrowed for the call. Row ids lie in 0 .. n - 1 with a label,
// column lists hold base columns, owner_by_column has p lists.
FittedTree grow_tree(const double* X, std::int64_t n, std::int64_t p, const std::int8_t* labels,
                     const std::vector<std::int64_t>& grow_rows, const std::vector<std::int64_t>& probe_rows,
                     const std::vector<int>& eligible_columns, const std::vector<int>& raw_indices,
                     const std::vector<int>& roots, const std::vector<std::vector<int>>& owner_by_column,
                     const TreeHyperparams& hyperparams);

// invalid_argument unless the tree is fitted and can route rows of p base columns: nodes present,
// spec sources below p, internal feature indices below p + number of specs, child links forward.
void check_applicable(const FittedTree& tree, std::int64_t p);

// The leaf node index of every row of X (n x p), after check_applicable.
std::vector<std::int64_t> apply_tree(const double* X, std::int64_t n, std::int64_t p, const FittedTree& tree);
// The same, written to leaf_of (n entries).
void apply_tree_into(const double* X, std::int64_t n, std::int64_t p, const FittedTree& tree, std::int64_t* leaf_of);

}  // namespace tarsel::drex
