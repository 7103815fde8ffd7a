// The grower's private working records and the state of one grow call, shared by the driver and
// commit (drex_tree.cpp) and the lookahead (drex_lookahead.cpp). No pybind11 here.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "trees/bit_columns.hpp"
#include "trees/drex_greedy.hpp"
#include "trees/drex_raw_pair.hpp"
#include "trees/drex_root_sweep.hpp"
#include "trees/drex_tree.hpp"
#include "trees/value_order.hpp"
#include "trees/two_valued_columns.hpp"

namespace tarsel::drex {

// A split proposed for one leaf.
struct Candidate {
    CandidateKind kind = CandidateKind::Greedy;
    int leaf_id = -1;
    int depth = 0;
    double grow_gain = 0.0;
    double probe_gain = 0.0;
    double weighted_probe_gain = 0.0;
    int extra_leaves = 1;  // 1 greedy, 3 two-level, 7 with a grandchild split
    int root_index = -1;
    double threshold = 0.0;
    std::vector<int> source_features;
    PairOp operation = PairOp::None;
    std::optional<ChildDescriptor> left_child;
    std::optional<ChildDescriptor> right_child;
    std::optional<ChildDescriptor> grandchild;
    double root_probe_gain = 0.0;
    SyntheticRoot synthetic_root;
    bool statistically_significant = true;
    std::optional<double> significance_p_value;
};

// A lookahead proposal scored on the leaf's grow rows only.
struct GrowCandidateItem {
    double score = 0.0;
    int root_index = -1;  // -1 for a raw-pair root
    double threshold = 0.0;
    std::vector<int> source_features;
    PairOp operation = PairOp::None;
    ChildDescriptor left_child;
    ChildDescriptor right_child;
    SyntheticRoot synthetic_root;
};

struct Entry {
    double weighted_probe_gain = 0.0;
    std::int64_t sequence = 0;
    Candidate candidate;
};

// Heap order: the larger weighted probe gain first, then the earlier push.
struct Cmp {
    bool operator()(const Entry& a, const Entry& b) const {
        if (a.weighted_probe_gain != b.weighted_probe_gain) return a.weighted_probe_gain < b.weighted_probe_gain;
        return a.sequence > b.sequence;
    }
};

// The usable raw columns of a leaf, in raw_indices order, with the threshold of each over the
// leaf's grow rows and whether it takes exactly two distinct finite values there.
struct UsableRaw {
    std::vector<int> columns;
    std::vector<double> thresholds;
    std::vector<std::uint8_t> binary;
};

// The lookahead's child candidates and their bits over the leaf's grow rows (one bit column per
// descriptor), and over its probe rows.
struct ChildPool {
    std::vector<ChildDescriptor> descriptors;
    drex_core::BitColumns bits;
    drex_core::BitColumns probe_bits;
    std::int64_t size() const { return static_cast<std::int64_t>(descriptors.size()); }
};

// The buffers one thread of the team reuses through a grow call, so that the parallel phases of
// every leaf allocate nothing large. On cache lines of their own.
struct alignas(64) ThreadBuffers {
    drex_core::ThresholdScratch greedy;
    std::vector<double> values, distinct;
    drex_core::SortScratch sort;
    drex_core::RootSweep sweep;
};

class TreeBuilder {
public:
    TreeBuilder(const double* X, std::int64_t n, std::int64_t p, const std::int8_t* labels,
                std::vector<int> eligible_columns, std::vector<int> raw_indices, std::vector<int> roots,
                std::vector<std::vector<int>> owner_by_column, TreeHyperparams hyperparams);

    // Grows the tree from a root holding these rows.
    FittedTree fit(std::vector<std::int64_t> grow_rows, std::vector<std::int64_t> probe_rows);
    // Creates the root, node 0 and the only leaf, holding these rows; returns its index.
    int start(std::vector<std::int64_t> grow_rows, std::vector<std::int64_t> probe_rows);

    // The value of column c at row r.
    double value(int c, std::int64_t r) const {
        return c < p_ ? X_[r * p_ + c]
                      : synthetic_values_[static_cast<std::size_t>(c - p_)][static_cast<std::size_t>(r)];
    }
    std::vector<double> column_over_rows(int column, const std::vector<std::int64_t>& rows) const;
    std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> partition_rows(
        const std::vector<std::int64_t>& rows, int column, double threshold) const;
    int new_node(int depth, std::vector<std::int64_t> grow_rows, std::vector<std::int64_t> probe_rows,
                 std::vector<int> path_columns);
    std::vector<std::uint8_t> root_bit_values(const Candidate& candidate, const std::vector<std::int64_t>& rows) const;
    // Root bits of a lookahead item: its root column, or its raw-pair root with the given operation.
    std::vector<std::uint8_t> root_bit_values(int root_index, double threshold, PairOp operation,
                                              const SyntheticRoot& synthetic_root,
                                              const std::vector<std::int64_t>& rows) const;
    std::vector<std::uint8_t> child_bit_values(const ChildDescriptor& descriptor,
                                               const std::vector<std::int64_t>& rows) const;
    std::vector<std::int8_t> labels_of(const std::vector<std::int64_t>& rows) const;

    int materialize_synthetic_column(const ColumnSpec& spec);
    std::vector<int> commit_candidate(int leaf, Candidate& candidate);

    // The leaf's candidate to push, if any: greedy search, acceptance and the lookahead decision.
    std::optional<Candidate> evaluate_leaf(int leaf) const;
    std::optional<Candidate> greedy_candidate(int leaf, std::int64_t* n_tests) const;
    // The best threshold of each column over the node's grow rows (labels y), from its values,
    // for a search that already reached gain bar (drex_core::best_threshold).
    void value_splits(const TreeNodeData& node, const std::vector<int>& columns, const std::vector<std::int8_t>& y,
                      double bar, drex_core::ThresholdSplit* out) const;
    // The same for a two-valued column from the node's counts of high values per slot; the node
    // holds neg negative and pos positive rows.
    drex_core::ThresholdSplit two_valued_split(int column, const std::int64_t* high_neg, const std::int64_t* high_pos,
                                               std::int64_t neg, std::int64_t pos) const;
    std::optional<Candidate> lookahead_candidate(int leaf) const;
    ChildPool build_child_pool(int node, const UsableRaw& usable, std::mt19937_64& engine) const;
    // The split shared by the four grandchildren of a two-level item, from the pool entries whose
    // owners avoid forbidden_owners; writes its probe gain and the number of entries tried. grow:
    // the pool prepared for counts over the node's grow rows (labels y_grow).
    std::optional<ChildDescriptor> grandchild_candidate(int node, const std::vector<std::int64_t>& grow_codes,
                                                        const std::vector<std::int64_t>& probe_codes,
                                                        const std::vector<std::int8_t>& y_grow,
                                                        const std::vector<std::int8_t>& y_probe, const ChildPool& pool,
                                                        const drex_core::SweepPool& grow,
                                                        const std::vector<int>& forbidden_owners,
                                                        double* probe_gain, std::int64_t* test_count) const;

    // Probe rows of a node over all probe rows (1 when there are fewer than 2).
    double probe_weight(std::size_t node_probe_rows) const;

    const TreeNodeData& node(int i) const { return nodes_[static_cast<std::size_t>(i)]; }
    const std::set<int>& leaves() const { return leaves_; }
    std::int64_t base_columns() const { return p_; }
    std::int64_t rows() const { return n_; }
    const TreeHyperparams& hyperparams() const { return hyperparams_; }
    const std::vector<int>& raw_indices() const { return raw_indices_; }
    const std::vector<int>& roots() const { return roots_; }
    const std::vector<int>& owners_of(int column) const { return owner_by_column_[static_cast<std::size_t>(column)]; }
    const std::vector<ColumnSpec>& synthetic_specs() const { return synthetic_specs_; }
    const std::vector<GrowthLogEntry>& growth_log() const { return growth_log_; }

    // The calling thread's buffers (its number in the current team).
    ThreadBuffers& thread_buffers() const;
    std::vector<drex_core::PairSearchBuffers>& pair_search_buffers() const { return pair_buffers_; }

    static bool owners_disjoint(const std::vector<int>& a, const std::vector<int>& b);
    static std::vector<int> owners_union(const std::vector<int>& a, const std::vector<int>& b);

private:
    // Splits node by (column, threshold) into two new leaves, left first; returns their indices.
    std::pair<int, int> split_node(int node, int column, double threshold);
    void record_used_column(int column);
    FittedTree result() const;

    const double* X_;
    std::int64_t n_;
    std::int64_t p_;
    std::vector<std::vector<double>> synthetic_values_;
    std::vector<ColumnSpec> synthetic_specs_;
    const std::int8_t* labels_;
    std::vector<int> eligible_columns_;
    std::vector<int> raw_indices_;
    std::vector<int> roots_;
    std::vector<std::vector<int>> owner_by_column_;
    TreeHyperparams hyperparams_;
    std::deque<TreeNodeData> nodes_;
    std::set<int> leaves_;
    std::vector<GrowthLogEntry> growth_log_;
    std::set<int> used_columns_;
    std::set<int> used_raw_features_;
    std::int64_t total_probe_count_ = 0;
    // The base eligible columns' shapes over the root's grow rows.
    drex_core::TwoValuedColumns two_valued_;
    // Buffers of the phases, per thread of the team, kept between leaves; the two-valued splits
    // of the greedy search run on the calling thread and keep theirs apart.
    mutable std::vector<ThreadBuffers> buffers_;
    mutable std::vector<drex_core::PairSearchBuffers> pair_buffers_;
    mutable drex_core::ThresholdScratch greedy_scratch_;
};

}  // namespace tarsel::drex
