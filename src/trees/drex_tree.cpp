/*
 * Grows one binary decision tree over the rows of a row-major n x p matrix, and routes rows
 * through a fitted tree to leaf node indices. fit seeds the root with grow and probe rows, then
 * pops candidates from a heap keyed by weighted probe gain. evaluate_leaf chooses between a
 * single-column greedy split and a lookahead candidate. commit_candidate stores pair columns as
 * synthetic columns (indices from p upward), splits nodes and appends to the growth log. Grow rows
 * choose columns and thresholds while probe rows score and gate them, and every split sends a row
 * right when its value is above the threshold, the rule apply_tree repeats block by block.
 */
#include "trees/drex_tree.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/omp_region.hpp"
#include "trees/drex_greedy.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/drex_tree_builder.hpp"
#include "trees/pair_ops.hpp"

namespace tarsel::drex {

namespace {

// Columns gathered per block in the greedy search, so its buffer stays rows x this many values.
constexpr std::int64_t kGatherColumns = 64;
// The greedy search runs its columns on the team from this many rows x columns (each value costs
// a sort step and a gain).
constexpr double kGreedyParallelCells = 4096.0;

// Ascending order without repeats, e.g. {3, 1, 3} becomes {1, 3}; node path columns are kept in
// this form so greedy_candidate can binary_search them.
std::vector<int> sorted_unique(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Nonzero labels count as positive; an empty vector, or one holding a single class, gives false.
bool has_both_labels(const std::vector<std::int8_t>& y) {
    bool neg = false, pos = false;
    for (const std::int8_t v : y) (v != 0 ? pos : neg) = true;
    return neg && pos;
}

// 1 for the rows whose value is above the threshold, else 0.
std::vector<std::int64_t> split_codes(const std::vector<double>& values, double threshold) {
    std::vector<std::int64_t> codes(values.size());
    // A NaN value fails the comparison and gets code 0, the same side that partition_rows and the
    // bit builders give it.
    for (std::size_t i = 0; i < values.size(); ++i) codes[i] = values[i] > threshold ? 1 : 0;
    return codes;
}

// Rows on the less populated side of a 0/1 coding, e.g. codes {1, 0, 0, 1, 1} give min(3, 2) = 2;
// empty codes give 0.
std::int64_t smaller_side(const std::vector<std::int64_t>& codes) {
    std::int64_t up = 0;
    for (const std::int64_t c : codes) up += c;
    return std::min(up, static_cast<std::int64_t>(codes.size()) - up);
}

}  // namespace

const char* candidate_kind_name(CandidateKind kind) {
    // Any kind other than Greedy is reported as lookahead.
    return kind == CandidateKind::Greedy ? "greedy" : "lookahead";
}

double spec_value(const ColumnSpec& spec, double a, double b) {
    // With binarization, each source goes through source_bit with its own threshold before the
    // pair operation combines them; otherwise the raw values are combined.
    if (spec.is_binarized) {
        a = drex_core::source_bit(a, spec.a_threshold);
        b = drex_core::source_bit(b, spec.b_threshold);
    }
    return drex_core::pair_op_value(spec.op, a, b);
}

// X and labels are kept as pointers, so both must outlive the builder; the vectors are taken by
// value and moved in. One ThreadBuffers per possible OpenMP thread (at least one) is made up front
// and indexed by thread number in thread_buffers.
TreeBuilder::TreeBuilder(const double* X, std::int64_t n, std::int64_t p, const std::int8_t* labels,
                         std::vector<int> eligible_columns, std::vector<int> raw_indices, std::vector<int> roots,
                         std::vector<std::vector<int>> owner_by_column, TreeHyperparams hyperparams)
    : X_(X),
      n_(n),
      p_(p),
      labels_(labels),
      eligible_columns_(std::move(eligible_columns)),
      raw_indices_(std::move(raw_indices)),
      roots_(std::move(roots)),
      owner_by_column_(std::move(owner_by_column)),
      hyperparams_(std::move(hyperparams)),
      buffers_(static_cast<std::size_t>(std::max(1, omp_get_max_threads()))) {}

std::vector<double> TreeBuilder::column_over_rows(int column, const std::vector<std::int64_t>& rows) const {
    // Values come back in the order of rows, one value(column, row) read each.
    std::vector<double> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = value(column, rows[i]);
    return out;
}

std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> TreeBuilder::partition_rows(
    const std::vector<std::int64_t>& rows, int column, double threshold) const {
    // first holds rows at or below the threshold (NaN included) and second those above, each
    // keeping the input order; this is the left/right rule of split_node.
    std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> out;
    for (const std::int64_t r : rows) (value(column, r) > threshold ? out.second : out.first).push_back(r);
    return out;
}

int TreeBuilder::new_node(int depth, std::vector<std::int64_t> grow_rows, std::vector<std::int64_t> probe_rows,
                          std::vector<int> path_columns) {
    TreeNodeData node;
    node.depth = depth;
    node.grow_rows = std::move(grow_rows);
    node.probe_rows = std::move(probe_rows);
    node.path_columns = std::move(path_columns);
    nodes_.push_back(std::move(node));
    // Nodes are only appended, so a node's index is its position and never changes; children made
    // later always get larger indices, which check_applicable demands.
    return static_cast<int>(nodes_.size()) - 1;
}

std::vector<std::uint8_t> TreeBuilder::root_bit_values(const Candidate& c,
                                                       const std::vector<std::int64_t>& rows) const {
    // Forwards the candidate's root column, threshold, operation and synthetic root description.
    return root_bit_values(c.root_index, c.threshold, c.operation, c.synthetic_root, rows);
}

std::vector<std::uint8_t> TreeBuilder::root_bit_values(int root_index, double threshold, PairOp operation,
                                                       const SyntheticRoot& root,
                                                       const std::vector<std::int64_t>& rows) const {
    std::vector<std::uint8_t> bits(rows.size());
    // A synthetic root not yet stored is evaluated on the fly from its two sources; the spec
    // carries no owners since it only feeds the bit.
    if (root.present) {
        const ColumnSpec spec{root.a_idx, root.b_idx, operation, root.a_threshold, root.b_threshold,
                              root.is_binarized, {}};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            bits[i] = spec_value(spec, value(spec.a_idx, rows[i]), value(spec.b_idx, rows[i])) > threshold;
        }
    } else {
        // A plain root reads the stored column; the bit is 1 when the value exceeds the threshold,
        // the right branch of a split.
        for (std::size_t i = 0; i < rows.size(); ++i) bits[i] = value(root_index, rows[i]) > threshold;
    }
    return bits;
}

std::vector<std::uint8_t> TreeBuilder::child_bit_values(const ChildDescriptor& d,
                                                        const std::vector<std::int64_t>& rows) const {
    std::vector<std::uint8_t> bits(rows.size());
    // A RawPair child has no stored column yet, so its pair value is computed per row; other kinds
    // read d.column directly.
    if (d.kind == ChildKind::RawPair) {
        const ColumnSpec& spec = d.pair_spec;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            bits[i] = spec_value(spec, value(spec.a_idx, rows[i]), value(spec.b_idx, rows[i])) > d.threshold;
        }
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) bits[i] = value(d.column, rows[i]) > d.threshold;
    }
    return bits;
}

std::vector<std::int8_t> TreeBuilder::labels_of(const std::vector<std::int64_t>& rows) const {
    std::vector<std::int8_t> y(rows.size());
    // Labels are gathered in the order of rows, so they line up with values gathered by
    // column_over_rows.
    for (std::size_t i = 0; i < rows.size(); ++i) y[i] = labels_[rows[i]];
    return y;
}

double TreeBuilder::probe_weight(std::size_t node_probe_rows) const {
    // The node's share of all probe rows, e.g. 30 of 120 gives 0.25; with fewer than two probe
    // rows in total the divisor is 1, so a zero total never divides.
    const std::int64_t t = total_probe_count_ >= 2 ? total_probe_count_ : 1;
    return static_cast<double>(node_probe_rows) / static_cast<double>(t);
}

bool TreeBuilder::owners_disjoint(const std::vector<int>& a, const std::vector<int>& b) {
    // Quadratic scan; an empty a gives true.
    for (const int id : a) {
        if (std::find(b.begin(), b.end(), id) != b.end()) return false;
    }
    return true;
}

std::vector<int> TreeBuilder::owners_union(const std::vector<int>& a, const std::vector<int>& b) {
    // Concatenates, then sorts and drops repeats, so an id held by both appears once.
    std::vector<int> out(a);
    out.insert(out.end(), b.begin(), b.end());
    return sorted_unique(std::move(out));
}

// ---------------------------------------------------------------- greedy search and decision

drex_core::ThresholdSplit TreeBuilder::two_valued_split(int column, const std::int64_t* high_neg,
                                                        const std::int64_t* high_pos, std::int64_t neg,
                                                        std::int64_t pos) const {
    // Every row of the node holds one of the two values: the low value's counts are the rest.
    const int s = two_valued_.slot(column);
    const std::int64_t hn = high_neg[s], hp = high_pos[s];
    auto& groups = greedy_scratch_.groups;
    groups.clear();
    // Empty groups are left out, e.g. neg 10, pos 6 with high counts 4, 5 give a low group (6, 1)
    // and a high group (4, 5); a node holding only one of the two values yields a single group.
    if (neg - hn + pos - hp > 0) groups.push_back({two_valued_.low(s), neg - hn, pos - hp});
    if (hn + hp > 0) groups.push_back({two_valued_.high(s), hn, hp});
    return drex_core::best_threshold_of_groups(groups, neg, pos, greedy_scratch_.distinct);
}

void TreeBuilder::value_splits(const TreeNodeData& L, const std::vector<int>& columns,
                               const std::vector<std::int8_t>& y, double bar, drex_core::ThresholdSplit* out) const {
    // Writes out[k] for columns[k] over the node's grow rows and labels y; bar is the gain the
    // caller already holds from other columns.
    const std::size_t m = L.grow_rows.size();
    const auto k = static_cast<std::int64_t>(columns.size());
    // Blocks of consecutive columns, each gathered row by row (so a row of X is read once per
    // block), at least two blocks per thread of the team when the work is worth one.
    const auto threads = static_cast<std::int64_t>(buffers_.size());
    // Work is m grow rows times k columns; below 4096 cells, or with one thread, the blocks run on
    // the calling thread.
    const bool team = threads > 1 && static_cast<double>(m) * static_cast<double>(k) >= kGreedyParallelCells;
    // With a team the width aims at two blocks per thread, capped at kGatherColumns: k = 100 on 4
    // threads gives (100 + 7) / 8 = 13 columns and (100 + 12) / 13 = 8 blocks. With no columns,
    // blocks is 0 and nothing runs.
    const std::int64_t width =
        team ? std::clamp<std::int64_t>((k + 2 * threads - 1) / (2 * threads), 1, kGatherColumns) : kGatherColumns;
    const std::int64_t blocks = (k + width - 1) / width;
    OmpRegion region;
    parallel_for_each(region, blocks, team, Schedule::Dynamic, 1, [&] { return &thread_buffers(); },
                      [&](ThreadBuffers* tb, std::int64_t block) {
        const std::int64_t c0 = block * width, c1 = std::min(k, c0 + width);
        const auto w = static_cast<std::size_t>(c1 - c0);
        std::vector<double>& values = tb->values;
        values.resize(w * m);
        // A block's width never exceeds kGatherColumns, so these fixed arrays hold every column of
        // a block.
        const double* base[kGatherColumns];
        std::int64_t stride[kGatherColumns];
        for (std::size_t c = 0; c < w; ++c) {
            const int col = columns[static_cast<std::size_t>(c0) + c];
            // Indices from p_ upward name synthetic columns, which store one value per row over
            // all n rows, hence stride 1; raw columns step through row-major X by p_.
            base[c] = col < p_ ? X_ + col : synthetic_values_[static_cast<std::size_t>(col - p_)].data();
            stride[c] = col < p_ ? p_ : 1;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t r = L.grow_rows[i];
            // The buffer is column-major: column c's m values are contiguous at c * m, the layout
            // best_threshold reads, while the outer row loop reads each row of X once per block.
            for (std::size_t c = 0; c < w; ++c) values[c * m + i] = base[c][r * stride[c]];
        }
        // The block's bar rises with its own columns' gains (each below the search's best).
        double block_bar = bar;
        for (std::size_t c = 0; c < w; ++c) {
            // Each block uses its own thread's value buffer and greedy scratch, so blocks never
            // share scratch.
            const drex_core::ThresholdSplit split = drex_core::best_threshold(
                values.data() + c * m, y.data(), static_cast<std::int64_t>(m), tb->greedy, block_bar);
            out[static_cast<std::size_t>(c0) + c] = split;
            if (split.found) block_bar = std::max(block_bar, split.gain);
        }
    });
    region.rethrow_if_failed();
}

ThreadBuffers& TreeBuilder::thread_buffers() const {
    // Each thread takes its own entry by omp_get_thread_num; on the calling thread outside a team
    // that is entry 0.
    return buffers_[static_cast<std::size_t>(omp_get_thread_num())];
}

std::optional<Candidate> TreeBuilder::greedy_candidate(int leaf, std::int64_t* n_tests) const {
    const TreeNodeData& L = node(leaf);
    // Columns already used on the root-to-leaf path are excluded; path_columns is sorted, which
    // binary_search needs.
    std::vector<int> columns;
    for (const int c : eligible_columns_) {
        if (!std::binary_search(L.path_columns.begin(), L.path_columns.end(), c)) columns.push_back(c);
    }
    *n_tests = static_cast<std::int64_t>(columns.size());
    // A repeated column scores what its first entry scored and can never be strictly better.
    std::vector<int> searched;
    // n_tests has already counted repeats; the search keeps each column's first occurrence in
    // first-seen order, which sets the tie order below.
    for (const int c : columns) {
        if (std::find(searched.begin(), searched.end(), c) == searched.end()) searched.push_back(c);
    }
    const std::vector<std::int8_t> y = labels_of(L.grow_rows);
    std::int64_t neg = 0, pos = 0;
    // Nonzero labels are positive; these totals let a two-valued column's low-value counts be
    // derived from its high-value ones.
    for (const std::int8_t v : y) ++(v != 0 ? pos : neg);
    // Two-valued columns split from the counts of their high value, constant ones not at all, the
    // others from their values.
    std::vector<drex_core::ThresholdSplit> splits(searched.size());
    std::vector<int> by_value;
    std::vector<std::size_t> by_value_at;
    bool any_two_valued = false;
    // Shapes come from two_valued_, built in start over the root's grow rows; a column of any
    // other shape keeps its default-constructed split.
    for (std::size_t k = 0; k < searched.size(); ++k) {
        const drex_core::ColumnShape shape = two_valued_.shape(searched[k]);
        any_two_valued = any_two_valued || shape == drex_core::ColumnShape::kTwoValued;
        if (shape == drex_core::ColumnShape::kOther) {
            by_value.push_back(searched[k]);
            by_value_at.push_back(k);
        }
    }
    if (any_two_valued) {
        const auto slots = static_cast<std::size_t>(two_valued_.slots());
        std::vector<std::int64_t> high_neg(slots), high_pos(slots);
        // One pass over the node's grow rows counts, per slot, the negative and positive rows
        // holding the high value.
        two_valued_.count_high(L.grow_rows, labels_, high_neg.data(), high_pos.data());
        for (std::size_t k = 0; k < searched.size(); ++k) {
            if (two_valued_.shape(searched[k]) == drex_core::ColumnShape::kTwoValued) {
                splits[k] = two_valued_split(searched[k], high_neg.data(), high_pos.data(), neg, pos);
            }
        }
    }
    // The value search starts from the best two-valued gain found, or -1 when there is none, so it
    // is measured against that bar.
    double bar = -1.0;
    for (const drex_core::ThresholdSplit& s : splits) {
        if (s.found) bar = std::max(bar, s.gain);
    }
    std::vector<drex_core::ThresholdSplit> value_found(by_value.size());
    value_splits(L, by_value, y, bar, value_found.data());
    // Results go back to the positions the value columns held in searched.
    for (std::size_t k = 0; k < by_value.size(); ++k) splits[by_value_at[k]] = value_found[k];

    int best_column = -1;
    double best_threshold = 0.0, best_gain = -1.0;
    // Strict > keeps the earliest column in searched order on equal gains; any found split beats
    // the -1 start.
    for (std::size_t k = 0; k < searched.size(); ++k) {
        if (splits[k].found && splits[k].gain > best_gain) {
            best_column = searched[k];
            best_threshold = splits[k].threshold;
            best_gain = splits[k].gain;
        }
    }
    if (best_column < 0) return std::nullopt;
    const auto grow_codes = split_codes(column_over_rows(best_column, L.grow_rows), best_threshold);
    const auto probe_codes = split_codes(column_over_rows(best_column, L.probe_rows), best_threshold);
    // The minimum leaf sizes are checked only for the winning column: if it fails either side
    // count on grow or probe rows, the leaf gets no greedy candidate and the next best column is
    // not tried.
    if (smaller_side(grow_codes) < hyperparams_.min_samples_leaf) return std::nullopt;
    if (smaller_side(probe_codes) < hyperparams_.min_probe_leaf) return std::nullopt;
    Candidate c;
    c.kind = CandidateKind::Greedy;
    c.leaf_id = leaf;
    c.depth = L.depth;
    // One leaf becomes two, so the leaf count grows by one.
    c.extra_leaves = 1;
    c.root_index = best_column;
    c.threshold = best_threshold;
    c.operation = PairOp::None;
    c.grow_gain = best_gain;
    // The same split is scored again on the probe rows with their own labels, cells in code order
    // 0 then 1, and weighted by the node's share of probe rows.
    c.probe_gain = drex_core::partition_ig_bits(probe_codes, labels_of(L.probe_rows));
    c.weighted_probe_gain = probe_weight(L.probe_rows.size()) * c.probe_gain;
    return c;
}

std::optional<Candidate> TreeBuilder::evaluate_leaf(int leaf) const {
    const TreeNodeData& L = node(leaf);
    const TreeHyperparams& h = hyperparams_;
    // A leaf is split only when depth allows another level, both sides can reach the minimum sizes
    // on grow and probe rows, and both classes occur in the grow rows and in the probe rows.
    if (L.depth >= h.max_depth) return std::nullopt;
    if (static_cast<std::int64_t>(L.grow_rows.size()) < 2 * static_cast<std::int64_t>(h.min_samples_leaf)) {
        return std::nullopt;
    }
    if (static_cast<std::int64_t>(L.probe_rows.size()) < 2 * static_cast<std::int64_t>(h.min_probe_leaf)) {
        return std::nullopt;
    }
    if (!has_both_labels(labels_of(L.grow_rows)) || !has_both_labels(labels_of(L.probe_rows))) return std::nullopt;

    std::int64_t n_tests = 0;
    std::optional<Candidate> greedy = greedy_candidate(leaf, &n_tests);
    if (greedy && h.use_statistical_acceptance) {
        const auto N = static_cast<std::int64_t>(L.probe_rows.size());
        // The critical gain is corrected for the n_tests columns searched (repeats included), with
        // the leaf's probe row count as the sample size.
        const double crit = bonferroni_critical_ig(h.significance_alpha, 1.0, n_tests, N);
        greedy->statistically_significant = greedy->probe_gain >= crit;
        greedy->significance_p_value = g_test_p_value(N, greedy->probe_gain, 1.0);
    }
    const bool greedy_ok = greedy && greedy->weighted_probe_gain >= h.min_weighted_probe_gain &&
                           greedy->statistically_significant;
    // Written as !(>=) so a NaN probe gain counts as stalled; e.g. probe gain 0.01 under a stall
    // level of 0.02 stalls.
    const bool stalled = greedy && !(greedy->probe_gain >= h.greedy_stall_probe_ig);
    // A greedy candidate that has not stalled settles the leaf: lookahead is never tried, and a
    // greedy failing the weight floor or significance leaves the leaf unsplit.
    if (greedy && !stalled) return greedy_ok ? greedy : std::nullopt;
    // Lookahead needs two more levels: depth 3 with max_depth 5 passes; with max_depth 4 it does
    // not.
    if (L.depth + 2 <= h.max_depth) {
        std::optional<Candidate> look = lookahead_candidate(leaf);
        // A NaN weighted probe gain passes the !(<) floor test; the lookahead must also be flagged
        // significant.
        if (look && !(look->weighted_probe_gain < h.min_weighted_probe_gain) && look->statistically_significant) {
            // An acceptable stalled greedy wins ties and keeps the leaf unless the lookahead is
            // strictly higher in weighted probe gain.
            if (greedy_ok && !(look->weighted_probe_gain > greedy->weighted_probe_gain)) return greedy;
            return look;
        }
    }
    // Reached when no lookahead is allowed or accepted.
    return greedy_ok ? greedy : std::nullopt;
}

// ---------------------------------------------------------------- driver

int TreeBuilder::start(std::vector<std::int64_t> grow_rows, std::vector<std::int64_t> probe_rows) {
    // Set before any scoring, so probe_weight divides by the root's probe count for every node.
    total_probe_count_ = static_cast<std::int64_t>(probe_rows.size());
    const int root = new_node(0, std::move(grow_rows), std::move(probe_rows), {});
    // The leaf set restarts with the root alone.
    leaves_ = {root};
    // Must follow new_node, since it reads the root's grow rows; column shapes are judged once
    // here and reused by greedy_candidate at every node.
    two_valued_ = drex_core::TwoValuedColumns(X_, n_, p_, eligible_columns_, node(root).grow_rows);
    return root;
}

FittedTree TreeBuilder::fit(std::vector<std::int64_t> grow_rows, std::vector<std::int64_t> probe_rows) {
    const int root = start(std::move(grow_rows), std::move(probe_rows));
    std::vector<Entry> queue;  // a binary heap under Cmp
    std::int64_t sequence = 0;
    // Leaves with no candidate are never queued; the sequence number stored with the key is unique
    // per push.
    auto push = [&](std::optional<Candidate> c) {
        if (!c) return;
        const double key = c->weighted_probe_gain;
        queue.push_back({key, sequence++, std::move(*c)});
        std::push_heap(queue.begin(), queue.end(), Cmp{});
    };
    push(evaluate_leaf(root));
    // Stops when no candidate is left or the leaf budget is reached.
    while (!queue.empty() && static_cast<std::int64_t>(leaves_.size()) < hyperparams_.max_leaf_nodes) {
        std::pop_heap(queue.begin(), queue.end(), Cmp{});
        Entry e = std::move(queue.back());
        queue.pop_back();
        const int leaf = e.candidate.leaf_id;
        // An entry for a node that is no longer a leaf is dropped.
        if (leaves_.count(leaf) == 0) continue;
        // A candidate that would overrun max_leaf_nodes, e.g. 7 extra leaves with 5 leaves and a
        // budget of 10, is discarded, while smaller candidates later in the heap can still commit.
        if (static_cast<std::int64_t>(leaves_.size()) + e.candidate.extra_leaves > hyperparams_.max_leaf_nodes) {
            continue;
        }
        // Only the leaves created by the commit are evaluated; other queued candidates keep their
        // earlier scores.
        for (const int l : commit_candidate(leaf, e.candidate)) push(evaluate_leaf(l));
    }
    return result();
}

FittedTree TreeBuilder::result() const {
    FittedTree t;
    // With no committed split the tree is returned as constructed, without the is_fitted
    // assignment below.
    if (growth_log_.empty()) return t;
    t.is_fitted = true;
    t.nodes.assign(nodes_.begin(), nodes_.end());
    t.leaf_nodes.assign(leaves_.begin(), leaves_.end());
    t.synthetic_specs = synthetic_specs_;
    t.used_columns.assign(used_columns_.begin(), used_columns_.end());
    t.used_raw_features.assign(used_raw_features_.begin(), used_raw_features_.end());
    t.growth_log = growth_log_;
    return t;
}

// ---------------------------------------------------------------- commit

int TreeBuilder::materialize_synthetic_column(const ColumnSpec& spec) {
    // Values are computed for all n rows, not just a node's, so the column can be read by any row
    // index like a raw column.
    std::vector<double> values(static_cast<std::size_t>(n_));
    for (std::int64_t r = 0; r < n_; ++r) {
        values[static_cast<std::size_t>(r)] = spec_value(spec, value(spec.a_idx, r), value(spec.b_idx, r));
    }
    synthetic_values_.push_back(std::move(values));
    synthetic_specs_.push_back(spec);
    owner_by_column_.push_back(spec.owners);
    // The new column's index is p plus its position among the specs, e.g. the first one with p =
    // 10 is column 10; owners are appended in the same step so record_used_column can index them
    // by column.
    return static_cast<int>(p_) + static_cast<int>(synthetic_specs_.size()) - 1;
}

std::pair<int, int> TreeBuilder::split_node(int index, int column, double threshold) {
    TreeNodeData& nd = nodes_[static_cast<std::size_t>(index)];
    // The node keeps its grow and probe rows after becoming internal.
    nd.is_leaf = false;
    nd.feature_index = column;
    nd.threshold = threshold;
    auto grow = partition_rows(nd.grow_rows, column, threshold);
    auto probe = partition_rows(nd.probe_rows, column, threshold);
    std::vector<int> path = nd.path_columns;
    path.push_back(column);
    // The path stays sorted and free of repeats for greedy_candidate's binary_search.
    path = sorted_unique(std::move(path));
    const int depth = nd.depth + 1;
    // Left is appended before right, so right = left + 1 and both indices lie after the parent.
    const int left = new_node(depth, std::move(grow.first), std::move(probe.first), path);
    const int right = new_node(depth, std::move(grow.second), std::move(probe.second), std::move(path));
    // nodes_ is a deque: appending left nd in place.
    nd.left = left;
    nd.right = right;
    return {left, right};
}

void TreeBuilder::record_used_column(int column) {
    // Owners of synthetic columns were appended by materialize_synthetic_column, so each stored
    // column index has an owner entry.
    used_columns_.insert(column);
    for (const int id : owner_by_column_[static_cast<std::size_t>(column)]) used_raw_features_.insert(id);
}

std::vector<int> TreeBuilder::commit_candidate(int leaf, Candidate& c) {
    // A synthetic root is stored first, and root_index is replaced by its new column index before
    // split_node reads it.
    if (c.synthetic_root.present) {
        const SyntheticRoot& s = c.synthetic_root;
        c.root_index = materialize_synthetic_column(
            {s.a_idx, s.b_idx, c.operation, s.a_threshold, s.b_threshold, s.is_binarized, c.source_features});
    }
    auto to_existing = [](ChildDescriptor& d, int column) {
        d.kind = ChildKind::ExistingColumn;
        d.column = column;
    };
    // A RawPair left child becomes a stored column; a RawPair right child with the same sources
    // and operation reuses that column and takes the left child's threshold, instead of storing a
    // second copy.
    if (c.left_child && c.left_child->kind == ChildKind::RawPair) {
        const ColumnSpec& ls = c.left_child->pair_spec;
        const int column = materialize_synthetic_column(ls);
        if (c.right_child && c.right_child->kind == ChildKind::RawPair && c.right_child->pair_spec.a_idx == ls.a_idx &&
            c.right_child->pair_spec.b_idx == ls.b_idx && c.right_child->pair_spec.op == ls.op) {
            to_existing(*c.right_child, column);
            c.right_child->threshold = c.left_child->threshold;
        }
        to_existing(*c.left_child, column);
    }
    // Runs only for a right child not already turned into the left child's column.
    if (c.right_child && c.right_child->kind == ChildKind::RawPair) {
        to_existing(*c.right_child, materialize_synthetic_column(c.right_child->pair_spec));
    }
    if (c.grandchild && c.grandchild->kind == ChildKind::RawPair) {
        to_existing(*c.grandchild, materialize_synthetic_column(c.grandchild->pair_spec));
    }

    // Counted before the leaf is removed, for the log.
    const int count_before = static_cast<int>(leaves_.size());
    leaves_.erase(leaf);
    const auto [left, right] = split_node(leaf, c.root_index, c.threshold);
    std::vector<int> fresh = {left, right};
    // A non-greedy candidate has both children dereferenced: each child node is split by its own
    // column, and a grandchild splits all four resulting nodes with one column and threshold,
    // leaving eight leaves.
    if (c.kind != CandidateKind::Greedy) {
        const auto [ll, lr] = split_node(left, c.left_child->column, c.left_child->threshold);
        const auto [rl, rr] = split_node(right, c.right_child->column, c.right_child->threshold);
        fresh = {ll, lr, rl, rr};
        if (c.grandchild) {
            std::vector<int> eight;
            for (const int g : fresh) {
                const auto [gl, gr] = split_node(g, c.grandchild->column, c.grandchild->threshold);
                eight.push_back(gl);
                eight.push_back(gr);
            }
            fresh = std::move(eight);
        }
    }
    leaves_.insert(fresh.begin(), fresh.end());

    // Columns are recorded after the RawPair descriptors were converted, so each index names a
    // stored column.
    record_used_column(c.root_index);
    // Pointers to the three optional descriptors let one loop skip the absent ones.
    for (const auto* d : {&c.left_child, &c.right_child, &c.grandchild}) {
        if (*d) record_used_column((*d)->column);
    }
    GrowthLogEntry e;
    // Steps are numbered from 1 in commit order.
    e.step = static_cast<int>(growth_log_.size()) + 1;
    e.leaf_id = leaf;
    e.leaf_depth = c.depth;
    e.kind = c.kind;
    e.root_index = c.root_index;
    e.operation = c.operation;
    e.source_features = c.source_features;
    if (c.left_child) e.left_child_index = c.left_child->column;
    if (c.right_child) e.right_child_index = c.right_child->column;
    if (c.grandchild) e.grandchild_index = c.grandchild->column;
    e.grow_gain = c.grow_gain;
    e.probe_gain = c.probe_gain;
    e.root_probe_gain = c.root_probe_gain;
    e.weighted_probe_gain = c.weighted_probe_gain;
    e.statistically_significant = c.statistically_significant;
    e.significance_p_value = c.significance_p_value;
    e.leaf_count_before = count_before;
    e.leaf_count_after = static_cast<int>(leaves_.size());
    growth_log_.push_back(std::move(e));
    return fresh;
}

// ---------------------------------------------------------------- entry points

FittedTree grow_tree(const double* X, std::int64_t n, std::int64_t p, const std::int8_t* labels,
                     const std::vector<std::int64_t>& grow_rows, const std::vector<std::int64_t>& probe_rows,
                     const std::vector<int>& eligible_columns, const std::vector<int>& raw_indices,
                     const std::vector<int>& roots, const std::vector<std::vector<int>>& owner_by_column,
                     const TreeHyperparams& hyperparams) {
    // A fresh builder per call, so each call grows one independent tree; the builder takes its
    // vectors by value, so these const references are copied.
    TreeBuilder builder(X, n, p, labels, eligible_columns, raw_indices, roots, owner_by_column, hyperparams);
    return builder.fit(grow_rows, probe_rows);
}

void check_applicable(const FittedTree& tree, std::int64_t p) {
    // These checks keep routing's reads of X, the synthetic buffer and the node list in range.
    if (!tree.is_fitted) throw std::invalid_argument("apply_tree: tree has no accepted split.");
    if (tree.nodes.empty()) throw std::invalid_argument("node_is_leaf must not be empty in a fitted tree.");
    for (const ColumnSpec& s : tree.synthetic_specs) {
        // Sources must be raw columns, since route_block reads them straight from the rows of X.
        if (s.a_idx < 0 || s.a_idx >= p || s.b_idx < 0 || s.b_idx >= p) {
            throw std::invalid_argument("synthetic_specs sources a_idx and b_idx must lie in 0 .. p - 1.");
        }
    }
    const auto n_columns = p + static_cast<std::int64_t>(tree.synthetic_specs.size());
    const auto n_nodes = static_cast<std::int64_t>(tree.nodes.size());
    for (std::int64_t i = 0; i < n_nodes; ++i) {
        const TreeNodeData& nd = tree.nodes[static_cast<std::size_t>(i)];
        if (nd.is_leaf) continue;
        if (nd.feature_index < 0 || nd.feature_index >= n_columns) {
            throw std::invalid_argument(
                "node_feature_index of an internal node must lie in 0 .. p + number of specs - 1.");
        }
        // Children pointing strictly forward make every route visit increasing node indices, so
        // routing ends.
        if (nd.left <= i || nd.left >= n_nodes || nd.right <= i || nd.right >= n_nodes) {
            throw std::invalid_argument(
                "node_left and node_right of an internal node must point forward to an existing node.");
        }
    }
}

namespace {

// Rows are routed in blocks of this many, so a block's rows of X stay in cache while its synthetic
// values are computed and its rows move down the tree.
constexpr std::int64_t kApplyBlock = 4096;

// Routes rows begin .. end - 1 of X: the block's synthetic column values first (each spec once per
// row), then a work stack of (node, range of the block's row list); a split moves the range's rows
// left or right, keeping their order.
void route_block(const double* X, std::int64_t p, const FittedTree& tree, std::int64_t begin, std::int64_t end,
                 std::vector<double>& synthetic, std::vector<std::int64_t>& rows, std::vector<std::int64_t>& spill,
                 std::int64_t* leaf_of) {
    // The block has m rows with local indices 0 .. m - 1; spec k's values sit at k * m in the
    // synthetic buffer, which must hold at least specs x m values.
    const std::int64_t m = end - begin;
    const std::size_t n_specs = tree.synthetic_specs.size();
    for (std::size_t k = 0; k < n_specs; ++k) {
        const ColumnSpec& s = tree.synthetic_specs[k];
        double* out = synthetic.data() + static_cast<std::int64_t>(k) * m;
        for (std::int64_t i = 0; i < m; ++i) {
            const double* x = X + (begin + i) * p;
            out[i] = spec_value(s, x[s.a_idx], x[s.b_idx]);
        }
    }
    rows.resize(static_cast<std::size_t>(m));
    spill.resize(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) rows[static_cast<std::size_t>(i)] = i;
    struct Pending {
        int node;
        std::int64_t lo, hi;
    };
    // Node 0 is the root and starts with the whole block.
    std::vector<Pending> stack = {{0, 0, m}};
    while (!stack.empty()) {
        const Pending w = stack.back();
        stack.pop_back();
        // A node that no row reached is skipped.
        if (w.lo == w.hi) continue;
        const TreeNodeData& nd = tree.nodes[static_cast<std::size_t>(w.node)];
        if (nd.is_leaf) {
            // Each row records the index of its leaf in tree.nodes.
            for (std::int64_t e = w.lo; e < w.hi; ++e) leaf_of[begin + rows[static_cast<std::size_t>(e)]] = w.node;
            continue;
        }
        const int c = nd.feature_index;
        // Raw columns step through X by p from the block's first row; synthetic ones are
        // contiguous per spec.
        const double* column = c < p ? X + begin * p + c : synthetic.data() + (c - p) * m;
        const std::int64_t stride = c < p ? p : 1;
        // Both destinations are written and one count advances: no branch on the data.
        std::int64_t n_left = w.lo, n_right = 0;
        // Left rows are compacted in place at rows[n_left], which never passes the entry being
        // read, and right rows go to spill in order; e.g. rows 0,1,2,3 with 1 and 3 going right
        // end as 0,2 then 1,3, split at n_left = lo + 2.
        for (std::int64_t e = w.lo; e < w.hi; ++e) {
            const std::int64_t i = rows[static_cast<std::size_t>(e)];
            // A NaN fails the comparison and goes left, as in growing.
            const bool goes_right = column[i * stride] > nd.threshold;
            rows[static_cast<std::size_t>(n_left)] = i;
            spill[static_cast<std::size_t>(n_right)] = i;
            n_left += goes_right ? 0 : 1;
            n_right += goes_right ? 1 : 0;
        }
        // The right rows follow the left ones, so each child's rows stay contiguous.
        std::copy(spill.begin(), spill.begin() + n_right, rows.begin() + n_left);
        stack.push_back({nd.left, w.lo, n_left});
        // The right range is pushed last and so is routed first; the order changes no leaf.
        stack.push_back({nd.right, n_left, w.hi});
    }
}

}  // namespace

void apply_tree_into(const double* X, std::int64_t n, std::int64_t p, const FittedTree& tree, std::int64_t* leaf_of) {
    check_applicable(tree, p);
    // Every entry starts at -1 before the blocks fill in leaf indices.
    std::fill(leaf_of, leaf_of + n, -1);
    // One buffer of specs x min(n, kApplyBlock) values serves every block, and a shorter last
    // block uses its first part; with n = 0 nothing is routed.
    std::vector<double> synthetic(tree.synthetic_specs.size() * static_cast<std::size_t>(std::min(n, kApplyBlock)));
    std::vector<std::int64_t> rows, spill;
    for (std::int64_t begin = 0; begin < n; begin += kApplyBlock) {
        route_block(X, p, tree, begin, std::min(n, begin + kApplyBlock), synthetic, rows, spill, leaf_of);
    }
}

std::vector<std::int64_t> apply_tree(const double* X, std::int64_t n, std::int64_t p, const FittedTree& tree) {
    std::vector<std::int64_t> leaf_of(static_cast<std::size_t>(n));
    // The result holds node indices into tree.nodes, not positions in leaf_nodes.
    apply_tree_into(X, n, p, tree, leaf_of.data());
    return leaf_of;
}

}  // namespace tarsel::drex
