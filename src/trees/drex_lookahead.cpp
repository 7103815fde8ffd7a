// The two-level lookahead of a leaf whose greedy split is missing or stalled: on the grow rows,
// usable raw columns, the child pool and the root x child items (root columns and raw-pair roots);
// on the probe rows, the beam of best items with their acceptance tests and grandchild splits.
// The pool's columns are bitsets over the grow rows, so every count behind a grow-side score is a
// popcount of an AND of words. The phases run their independent parts (columns, pool entries,
// roots, pairs, beam items) on the team and gather the results in their serial order, so the
// candidate does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "module/omp_region.hpp"
#include "module/seeded_shuffle.hpp"
#include "trees/bit_columns.hpp"
#include "trees/drex_raw_pair.hpp"
#include "trees/drex_root_sweep.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/drex_tree_builder.hpp"
#include "trees/pair_ops.hpp"
#include "trees/value_order.hpp"

namespace tarsel::drex {

namespace {

using drex_core::BitColumns;
using drex_core::SweepPool;

// Children listed per raw-pair root by the search.
constexpr std::int64_t kPairRootChildren = 5;
// A phase runs on the team when its parts hold at least this many row visits in all.
constexpr double kMinParallelWork = 32768.0;

bool on_path(const TreeNodeData& nd, int column) {
    return std::binary_search(nd.path_columns.begin(), nd.path_columns.end(), column);
}

std::vector<PairOp> operation_list(const TreeHyperparams& h) {
    if (h.lookahead_ops.empty()) return {PairOp::AbsDifference, PairOp::Difference, PairOp::Sum, PairOp::Product};
    return drex_core::pair_ops_from_codes(h.lookahead_ops);
}

bool worth_a_team(std::int64_t parts, std::int64_t rows_each) {
    return parts > 1 && static_cast<double>(parts) * static_cast<double>(rows_each) >= kMinParallelWork;
}

// The values over a leaf's grow rows (or its probe rows) of the columns its lookahead reads again
// and again, gathered once, a column at a time: the raw columns first (in their order), then the
// leaf's roots.
struct LeafValues {
    std::int64_t n = 0;
    std::vector<double> values;
    std::vector<int> roots;        // the roots not on the path, in order
    std::vector<int> raw_column;   // per column index, its first position among the raw columns, or -1
    std::vector<int> root_column;  // per column index, its first position among the roots, or -1
    std::size_t usable = 0;        // raw columns

    const double* raw(std::size_t k) const { return values.data() + k * static_cast<std::size_t>(n); }
    const double* root(std::size_t k) const { return raw(usable + k); }
    const double* of_raw(int column) const {
        return raw(static_cast<std::size_t>(raw_column[static_cast<std::size_t>(column)]));
    }
    const double* of_root(int column) const {
        return root(static_cast<std::size_t>(root_column[static_cast<std::size_t>(column)]));
    }

    // The maps of column index to position.
    void index(const std::vector<int>& raw_columns, int width) {
        raw_column.assign(static_cast<std::size_t>(width), -1);
        root_column.assign(static_cast<std::size_t>(width), -1);
        for (std::size_t k = 0; k < raw_columns.size(); ++k) {
            int& at = raw_column[static_cast<std::size_t>(raw_columns[k])];
            if (at < 0) at = static_cast<int>(k);
        }
        for (std::size_t k = 0; k < roots.size(); ++k) {
            int& at = root_column[static_cast<std::size_t>(roots[k])];
            if (at < 0) at = static_cast<int>(k);
        }
    }
};

int column_count(const TreeBuilder& b) {
    return static_cast<int>(b.base_columns()) + static_cast<int>(b.synthetic_specs().size());
}

// The raw columns (repeats kept) and the roots not on the node's path over rows, one pass over
// the rows.
LeafValues gather_values(const TreeBuilder& b, const TreeNodeData& nd, const std::vector<std::int64_t>& rows,
                         const std::vector<int>& raw_columns) {
    LeafValues g;
    g.n = static_cast<std::int64_t>(rows.size());
    for (const int r : b.roots()) {
        if (!on_path(nd, r)) g.roots.push_back(r);
    }
    std::vector<int> columns = raw_columns;
    columns.insert(columns.end(), g.roots.begin(), g.roots.end());
    const auto n = static_cast<std::size_t>(g.n), k = columns.size();
    g.values.resize(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = rows[i];
        for (std::size_t c = 0; c < k; ++c) g.values[c * n + i] = b.value(columns[c], r);
    }
    g.usable = raw_columns.size();
    g.index(raw_columns, column_count(b));
    return g;
}

// The usable raw columns among the candidates; the gathered values keep only theirs (in order)
// before the roots.
UsableRaw usable_raw_columns(const TreeBuilder& b, const std::vector<int>& candidates, LeafValues& g) {
    const auto k = static_cast<std::int64_t>(candidates.size());
    std::vector<double> threshold(static_cast<std::size_t>(k));
    std::vector<std::uint8_t> binary(static_cast<std::size_t>(k));
    OmpRegion region;
    parallel_for_each(region, k, worth_a_team(k, g.n), Schedule::Dynamic, 1, [&] { return &b.thread_buffers(); },
                      [&](ThreadBuffers* s, std::int64_t i) {
        drex_core::distinct_finite_values(g.raw(static_cast<std::size_t>(i)), g.n, s->sort, s->distinct);
        threshold[static_cast<std::size_t>(i)] = drex_core::binary_or_median_of_distinct(s->distinct);
        binary[static_cast<std::size_t>(i)] = s->distinct.size() == 2 ? 1 : 0;
    });
    region.rethrow_if_failed();
    UsableRaw u;
    const auto n = static_cast<std::size_t>(g.n);
    for (std::int64_t i = 0; i < k; ++i) {
        if (std::isnan(threshold[static_cast<std::size_t>(i)])) continue;
        const std::size_t to = u.columns.size();
        if (to != static_cast<std::size_t>(i)) {
            std::copy(g.raw(static_cast<std::size_t>(i)), g.raw(static_cast<std::size_t>(i)) + n,
                      g.values.begin() + static_cast<std::ptrdiff_t>(to * n));
        }
        u.columns.push_back(candidates[static_cast<std::size_t>(i)]);
        u.thresholds.push_back(threshold[static_cast<std::size_t>(i)]);
        u.binary.push_back(binary[static_cast<std::size_t>(i)]);
    }
    // The roots move down behind the usable columns.
    const std::size_t roots = g.roots.size(), from = g.usable, to = u.columns.size();
    if (to != from) {
        std::copy(g.values.begin() + static_cast<std::ptrdiff_t>(from * n),
                  g.values.begin() + static_cast<std::ptrdiff_t>((from + roots) * n),
                  g.values.begin() + static_cast<std::ptrdiff_t>(to * n));
    }
    g.values.resize((to + roots) * n);
    g.usable = to;
    g.index(u.columns, static_cast<int>(g.raw_column.size()));
    return u;
}

// The values of the spec of usable raw columns i and j under op over the grow rows.
void pair_values(const LeafValues& g, const UsableRaw& u, std::size_t i, std::size_t j, PairOp op,
                 std::vector<double>& out) {
    out.resize(static_cast<std::size_t>(g.n));
    drex_core::combine_rows(op, u.binary[i] && u.binary[j], g.raw(i), g.raw(j), 1, g.n, u.thresholds[i],
                            u.thresholds[j], out.data());
}

std::vector<std::int64_t> allowed_children(const ChildPool& pool, const std::vector<int>& owners) {
    std::vector<std::int64_t> out;
    for (std::int64_t k = 0; k < pool.size(); ++k) {
        if (TreeBuilder::owners_disjoint(pool.descriptors[static_cast<std::size_t>(k)].owners, owners)) {
            out.push_back(k);
        }
    }
    return out;
}

// 1 for the positions in which among m.
std::vector<std::uint8_t> mask_of(const std::vector<std::int64_t>& which, std::int64_t m) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(m), 0);
    for (const std::int64_t k : which) mask[static_cast<std::size_t>(k)] = 1;
    return mask;
}

// The wanted column of the highest finite score, the earliest among equal ones, -1 when none is
// finite: the scoring's own pick when it kept one.
std::int64_t best_of(const drex_core::KeptColumns* kept, const std::vector<std::uint8_t>& wanted,
                     const std::vector<double>& scores) {
    if (kept != nullptr && kept->known) return kept->count > 0 ? kept->column[0] : -1;
    std::int64_t best = -1;
    for (std::size_t j = 0; j < scores.size(); ++j) {
        if (wanted[j] != 0 && std::isfinite(scores[j]) &&
            (best < 0 || scores[j] > scores[static_cast<std::size_t>(best)])) {
            best = static_cast<std::int64_t>(j);
        }
    }
    return best;
}

bool every_code_has(const std::vector<std::int64_t>& codes, int n_codes, std::int64_t min_rows) {
    std::vector<std::int64_t> count(static_cast<std::size_t>(n_codes), 0);
    for (const std::int64_t c : codes) ++count[static_cast<std::size_t>(c)];
    return std::all_of(count.begin(), count.end(), [&](std::int64_t k) { return k >= min_rows; });
}

std::vector<std::int64_t> as_codes(const std::vector<std::uint8_t>& bits) {
    return std::vector<std::int64_t>(bits.begin(), bits.end());
}

bool bit_at(const BitColumns& c, std::int64_t column, std::int64_t row) {
    return ((c.column(column)[row >> 6] >> (row & 63)) & 1u) != 0;
}

// ---------------------------------------------------------------- child pool

// The pairs of usable raw columns given children, in the pool's order: every pair (i, j), i < j,
// or a shuffled subset when there are more than aug_child_max_candidates.
std::vector<std::pair<std::int32_t, std::int32_t>> child_pairs(const TreeHyperparams& h, const UsableRaw& u,
                                                              std::mt19937_64& engine) {
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    if (!(h.aug_child_enabled && h.raw_pair_fallback && u.columns.size() >= 2)) return pairs;
    const auto k = static_cast<std::int32_t>(u.columns.size());
    for (std::int32_t i = 0; i < k; ++i) {
        for (std::int32_t j = i + 1; j < k; ++j) pairs.emplace_back(i, j);
    }
    if (static_cast<std::int64_t>(h.aug_child_max_candidates) < static_cast<std::int64_t>(pairs.size())) {
        seeded_shuffle(pairs, engine);
        pairs.resize(static_cast<std::size_t>(h.aug_child_max_candidates));
    }
    return pairs;
}

// What the sorted values of one pair and op give: the child threshold (binary_or_median) and the
// root thresholds (candidate_thresholds), each computed only where asked for.
struct PairThresholds {
    double child = 0.0;
    std::vector<double> roots;
};

// The child and root thresholds of the pairs of the pool and of the raw-pair search, one sort of
// the values per pair and op. Returns, per searched root item, its thresholds; writes, per child
// pair and op, its threshold.
struct SharedThresholds {
    std::vector<double> child;               // child pair p, op o at p x ops + o
    std::vector<std::vector<double>> roots;  // root pair p, op o at p x ops + o
};

SharedThresholds shared_thresholds(const TreeBuilder& b, const UsableRaw& u, const LeafValues& g,
                                   const std::vector<std::pair<std::int32_t, std::int32_t>>& child,
                                   const std::vector<std::pair<std::int32_t, std::int32_t>>& root) {
    const TreeHyperparams& h = b.hyperparams();
    const std::vector<PairOp> ops = operation_list(h);
    const auto n_ops = ops.size();
    const auto k = u.columns.size();
    // One slot per distinct pair, noting which of the two lists want it.
    std::vector<std::int32_t> slot_of(k * k, -1);
    std::vector<std::pair<std::int32_t, std::int32_t>> slots;
    std::vector<std::uint8_t> wants;  // bit 0: child threshold, bit 1: root thresholds
    auto slot = [&](const std::pair<std::int32_t, std::int32_t>& pr, std::uint8_t want) {
        std::int32_t& at = slot_of[static_cast<std::size_t>(pr.first) * k + static_cast<std::size_t>(pr.second)];
        if (at < 0) {
            at = static_cast<std::int32_t>(slots.size());
            slots.push_back(pr);
            wants.push_back(0);
        }
        wants[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(wants[static_cast<std::size_t>(at)] | want);
        return static_cast<std::size_t>(at);
    };
    std::vector<std::size_t> child_slot, root_slot;
    for (const auto& pr : child) child_slot.push_back(slot(pr, 1));
    for (const auto& pr : root) root_slot.push_back(slot(pr, 2));
    std::vector<PairThresholds> found(slots.size() * n_ops);
    const auto items = static_cast<std::int64_t>(found.size());
    const int max_thresholds = h.max_root_thresholds;
    OmpRegion region;
    parallel_for_each(
        region, items, worth_a_team(items, g.n), Schedule::Dynamic, 1, [&] { return &b.thread_buffers(); },
        [&](ThreadBuffers* s, std::int64_t e) {
            const auto at = static_cast<std::size_t>(e);
            const auto& pr = slots[at / n_ops];
            pair_values(g, u, static_cast<std::size_t>(pr.first), static_cast<std::size_t>(pr.second), ops[at % n_ops],
                        s->values);
            drex_core::distinct_finite_values(s->values.data(), g.n, s->sort, s->distinct);
            const std::uint8_t want = wants[at / n_ops];
            if (want & 1) found[at].child = drex_core::binary_or_median_of_distinct(s->distinct);
            if (want & 2) found[at].roots = drex_core::thresholds_from_distinct(s->distinct, max_thresholds);
        });
    region.rethrow_if_failed();
    SharedThresholds out;
    for (const std::size_t sl : child_slot) {
        for (std::size_t o = 0; o < n_ops; ++o) out.child.push_back(found[sl * n_ops + o].child);
    }
    for (const std::size_t sl : root_slot) {
        for (std::size_t o = 0; o < n_ops; ++o) out.roots.push_back(std::move(found[sl * n_ops + o].roots));
    }
    return out;
}

// A pool entry before its threshold is known.
struct PoolEntry {
    ChildDescriptor d;
    bool computed_threshold = false;
    std::size_t values = 0;  // raw and existing columns: the column's position in the gathered values
    std::int32_t pair_i = -1, pair_j = -1;
};

std::vector<PoolEntry> pool_entries(const TreeBuilder& b, const UsableRaw& u, const LeafValues& g,
                                    const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs,
                                    const std::vector<double>& pair_thresholds) {
    const TreeHyperparams& h = b.hyperparams();
    std::vector<PoolEntry> entries;
    for (std::size_t i = 0; i < u.columns.size(); ++i) {
        ChildDescriptor d;
        d.kind = ChildKind::RawColumn;
        d.column = u.columns[i];
        d.threshold = u.thresholds[i];
        d.owners = b.owners_of(u.columns[i]);
        entries.push_back({std::move(d), false, i, -1, -1});
    }
    if (h.aug_child_enabled) {
        for (std::size_t k = 0; k < g.roots.size(); ++k) {
            ChildDescriptor d;
            d.kind = ChildKind::ExistingColumn;
            d.column = g.roots[k];
            d.owners = b.owners_of(g.roots[k]);
            entries.push_back({std::move(d), true, g.usable + k, -1, -1});
        }
    }
    const std::vector<PairOp> ops = operation_list(h);
    std::size_t at = 0;
    for (const auto& [i, j] : pairs) {
        const int a = u.columns[static_cast<std::size_t>(i)], c = u.columns[static_cast<std::size_t>(j)];
        const std::vector<int> owners = TreeBuilder::owners_union(b.owners_of(a), b.owners_of(c));
        for (const PairOp op : ops) {
            ChildDescriptor d;
            d.kind = ChildKind::RawPair;
            d.threshold = pair_thresholds[at++];
            d.owners = owners;
            d.pair_spec = {a,
                           c,
                           op,
                           u.thresholds[static_cast<std::size_t>(i)],
                           u.thresholds[static_cast<std::size_t>(j)],
                           u.binary[static_cast<std::size_t>(i)] && u.binary[static_cast<std::size_t>(j)],
                           owners};
            entries.push_back({std::move(d), false, 0, i, j});
        }
    }
    return entries;
}

// The pool of the entries whose threshold is not NaN, in order, with their bits over the grow rows
// (g) and the probe rows (probe, gathered alike).
ChildPool child_pool(const TreeBuilder& b, std::vector<PoolEntry> entries, const UsableRaw& u, const LeafValues& g,
                     const LeafValues& probe) {
    const auto k = static_cast<std::int64_t>(entries.size());
    // Every entry's threshold and bits on the team; the entries whose threshold is NaN are dropped
    // afterwards, in order.
    BitColumns grow_bits = drex_core::make_bit_columns(g.n, k), probe_bits = drex_core::make_bit_columns(probe.n, k);
    OmpRegion region;
    parallel_for_each(region, k, worth_a_team(k, g.n + probe.n), Schedule::Dynamic, 1,
                      [&] { return &b.thread_buffers(); }, [&](ThreadBuffers* s, std::int64_t e) {
        PoolEntry& entry = entries[static_cast<std::size_t>(e)];
        ChildDescriptor& d = entry.d;
        if (d.kind == ChildKind::RawPair) {
            if (std::isnan(d.threshold)) return;
            const auto i = static_cast<std::size_t>(entry.pair_i), j = static_cast<std::size_t>(entry.pair_j);
            pair_values(g, u, i, j, d.pair_spec.op, s->values);
            drex_core::set_bits_above(s->values.data(), g.n, d.threshold, grow_bits.column(e));
            pair_values(probe, u, i, j, d.pair_spec.op, s->values);
            drex_core::set_bits_above(s->values.data(), probe.n, d.threshold, probe_bits.column(e));
            return;
        }
        const double* values = g.raw(entry.values);
        if (entry.computed_threshold) {
            drex_core::distinct_finite_values(values, g.n, s->sort, s->distinct);
            d.threshold = drex_core::binary_or_median_of_distinct(s->distinct);
        }
        drex_core::set_bits_above(values, g.n, d.threshold, grow_bits.column(e));
        drex_core::set_bits_above(probe.raw(entry.values), probe.n, d.threshold, probe_bits.column(e));
    });
    region.rethrow_if_failed();
    ChildPool pool;
    std::vector<std::int64_t> kept;
    for (std::int64_t e = 0; e < k; ++e) {
        if (std::isnan(entries[static_cast<std::size_t>(e)].d.threshold)) continue;
        kept.push_back(e);
        pool.descriptors.push_back(std::move(entries[static_cast<std::size_t>(e)].d));
    }
    const auto m = static_cast<std::int64_t>(kept.size());
    pool.bits = drex_core::make_bit_columns(g.n, m);
    pool.probe_bits = drex_core::make_bit_columns(probe.n, m);
    for (std::int64_t j = 0; j < m; ++j) {
        const std::int64_t e = kept[static_cast<std::size_t>(j)];
        std::copy(grow_bits.column(e), grow_bits.column(e) + grow_bits.words, pool.bits.column(j));
        std::copy(probe_bits.column(e), probe_bits.column(e) + probe_bits.words, pool.probe_bits.column(j));
    }
    return pool;
}

std::vector<int> raw_candidates(const TreeBuilder& b, const TreeNodeData& nd) {
    std::vector<int> out;
    for (const int c : b.raw_indices()) {
        if (!on_path(nd, c)) out.push_back(c);
    }
    return out;
}

}  // namespace

ChildPool TreeBuilder::build_child_pool(int node_index, const UsableRaw& u, std::mt19937_64& engine) const {
    const TreeNodeData& nd = node(node_index);
    const LeafValues g = gather_values(*this, nd, nd.grow_rows, u.columns);
    const LeafValues probe = gather_values(*this, nd, nd.probe_rows, u.columns);
    const auto pairs = child_pairs(hyperparams_, u, engine);
    const SharedThresholds thr = shared_thresholds(*this, u, g, pairs, {});
    return child_pool(*this, pool_entries(*this, u, g, pairs, thr.child), u, g, probe);
}

namespace {

// ---------------------------------------------------------------- grow-side items

// An item as scored on the grow rows, before its descriptors are copied: only the beam's items
// become GrowCandidateItems.
struct ItemSketch {
    double score = 0.0;
    int root_index = -1;       // -1: the raw-pair root pair_root of the search
    double threshold = 0.0;
    std::int64_t left = -1;    // pool positions of the children
    std::int64_t right = -1;
    std::int64_t pair_root = -1;
};

// What the phases of one lookahead call share.
struct Leaf {
    int index;
    const TreeNodeData& nd;
    const UsableRaw& usable;
    const LeafValues& grow;
    const LeafValues& probe;
    const ChildPool& pool;
    std::vector<std::int8_t> y_grow;
    std::vector<std::uint64_t> positive;
    SweepPool sweep;
    drex_core::PairRoots pair_roots;
};

// Shared mode: each root threshold's best allowed child, from the sweep of the root's values (the
// whole pool is scored, the allowed columns' scores read: each depends on its own bits only).
void shared_root_items(const TreeBuilder& b, int r, const double* values, const std::vector<std::uint8_t>& allowed_mask,
                       drex_core::RootSweep& sweep,
                       std::vector<ItemSketch>& items) {
    const std::size_t first = items.size();
    sweep.sweep(values, b.hyperparams().max_root_thresholds, [&](double t, const std::vector<double>& all) {
        const std::int64_t k = best_of(sweep.kept(), allowed_mask, all);
        if (k >= 0) items.push_back({all[static_cast<std::size_t>(k)], r, t, k, k, -1});
    }, {1, allowed_mask.data()});
    std::reverse(items.begin() + static_cast<std::ptrdiff_t>(first), items.end());  // highest threshold came first
}

// The columns `which` of the pool over its rows, gathered row-major as bytes.
std::vector<std::uint8_t> gather_columns(const BitColumns& pool, const std::vector<std::int64_t>& which) {
    const auto w = static_cast<std::int64_t>(which.size());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pool.rows * w));
    for (std::int64_t k = 0; k < w; ++k) {
        for (std::int64_t i = 0; i < pool.rows; ++i) {
            out[static_cast<std::size_t>(i * w + k)] = bit_at(pool, which[static_cast<std::size_t>(k)], i) ? 1 : 0;
        }
    }
    return out;
}

// Branch mode: the best allowed child of each branch, per root threshold.
void branch_root_items(const TreeBuilder& b, const Leaf& L, int r, const double* values,
                       const std::vector<std::int64_t>& allowed, std::vector<ItemSketch>& items) {
    const TreeHyperparams& h = b.hyperparams();
    const std::int64_t msl = h.min_samples_leaf;
    const auto n = static_cast<std::int64_t>(L.nd.grow_rows.size());
    const std::vector<std::uint8_t> M = gather_columns(L.pool.bits, allowed);
    const auto width = static_cast<std::int64_t>(allowed.size());
    std::vector<double> finite;
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) finite.push_back(values[i]);
    }
    // Every threshold overwrites both in full.
    std::vector<std::uint8_t> root(static_cast<std::size_t>(n));
    std::vector<std::int64_t> codes(static_cast<std::size_t>(n));
    for (const double t : drex_core::candidate_thresholds(std::move(finite), h.max_root_thresholds)) {
        std::int64_t up = 0;
        for (std::int64_t i = 0; i < n; ++i) up += root[static_cast<std::size_t>(i)] = values[i] > t;
        if (std::min(up, n - up) < 2 * msl) continue;
        const auto jl = drex_core::best_branch_child(root.data(), M.data(), n, width, L.y_grow.data(), false, msl);
        const auto jr = drex_core::best_branch_child(root.data(), M.data(), n, width, L.y_grow.data(), true, msl);
        if (jl.column < 0 || jr.column < 0) continue;
        for (std::int64_t i = 0; i < n; ++i) {
            codes[static_cast<std::size_t>(i)] = root[static_cast<std::size_t>(i)] != 0
                                                     ? 2 + M[static_cast<std::size_t>(i * width + jr.column)]
                                                     : M[static_cast<std::size_t>(i * width + jl.column)];
        }
        if (!every_code_has(codes, 4, msl)) continue;
        items.push_back({drex_core::partition_ig_bits(codes, L.y_grow), r, t,
                         allowed[static_cast<std::size_t>(jl.column)], allowed[static_cast<std::size_t>(jr.column)],
                         -1});
    }
}

// The root x child items of each root column, roots in order, thresholds ascending.
std::vector<ItemSketch> root_items(const TreeBuilder& b, const Leaf& L) {
    const TreeHyperparams& h = b.hyperparams();
    const std::vector<int>& roots = L.grow.roots;
    const auto k = static_cast<std::int64_t>(roots.size());
    std::vector<std::vector<ItemSketch>> per_root(static_cast<std::size_t>(k));
    const auto n = static_cast<std::int64_t>(L.nd.grow_rows.size());
    OmpRegion region;
    parallel_for_each(region, k, worth_a_team(k, n * std::max<std::int64_t>(1, L.pool.size() / 16)), Schedule::Dynamic,
                      1, [&] {
        drex_core::RootSweep* sweep = &b.thread_buffers().sweep;
        sweep->bind(L.sweep);
        return sweep;
    }, [&](drex_core::RootSweep* sweep, std::int64_t i) {
        const int r = roots[static_cast<std::size_t>(i)];
        const std::vector<std::int64_t> allowed = allowed_children(L.pool, b.owners_of(r));
        if (allowed.empty()) return;
        const double* values = L.grow.of_root(r);
        std::vector<ItemSketch>& out = per_root[static_cast<std::size_t>(i)];
        if (h.lookahead_child_mode_shared) {
            shared_root_items(b, r, values, mask_of(allowed, L.pool.size()), *sweep, out);
        } else {
            branch_root_items(b, L, r, values, allowed, out);
        }
    });
    region.rethrow_if_failed();
    std::vector<ItemSketch> items;
    for (const auto& found : per_root) items.insert(items.end(), found.begin(), found.end());
    return items;
}

// The raw-pair roots of the leaf: the search reads only the usable raw columns, gathered over the
// grow rows; its positions map back through usable.columns.
drex_core::PairRoots search_pair_roots(const TreeBuilder& b, const Leaf& L,
                                      const std::vector<std::vector<double>>& thresholds) {
    const TreeHyperparams& h = b.hyperparams();
    const auto k = static_cast<std::int64_t>(L.usable.columns.size());
    std::vector<std::int32_t> positions(static_cast<std::size_t>(k));
    for (std::int64_t j = 0; j < k; ++j) positions[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
    const std::vector<PairOp> ops = operation_list(h);
    // The usable raw columns' gathered values are the search's X, a column at a time.
    const drex_core::PairSearchArgs args{L.grow.values.data(), L.grow.n, 1, L.grow.n, L.y_grow.data(), positions,
                                         L.usable.thresholds, L.usable.binary, ops, h.max_root_thresholds,
                                         h.raw_pair_max_candidates, kPairRootChildren,
                                         static_cast<std::uint64_t>(L.index) + h.random_state, &thresholds};
    return drex_core::raw_pair_roots(args, L.sweep, &b.pair_search_buffers());
}

// The raw-pair root items, in the order of the search's roots: each root's first listed child
// whose owners avoid the pair's.
void pair_items(const TreeBuilder& b, const Leaf& L, std::vector<ItemSketch>& items) {
    const drex_core::PairRoots& found = L.pair_roots;
    const auto top = static_cast<std::size_t>(found.top);
    std::int32_t last_a = -1, last_b = -1;
    std::vector<int> forbidden;
    for (std::size_t g = 0; g < found.a_idx.size(); ++g) {
        if (found.a_idx[g] != last_a || found.b_idx[g] != last_b) {
            last_a = found.a_idx[g];
            last_b = found.b_idx[g];
            forbidden = TreeBuilder::owners_union(b.owners_of(L.usable.columns[static_cast<std::size_t>(last_a)]),
                                                  b.owners_of(L.usable.columns[static_cast<std::size_t>(last_b)]));
        }
        for (std::size_t e = 0; e < top; ++e) {
            const std::int32_t child = found.child_positions[g * top + e];
            if (child < 0) continue;
            if (!TreeBuilder::owners_disjoint(L.pool.descriptors[static_cast<std::size_t>(child)].owners, forbidden)) {
                continue;
            }
            items.push_back({found.child_scores[g * top + e], -1, found.threshold[g], child, child,
                             static_cast<std::int64_t>(g)});
            break;
        }
    }
}

GrowCandidateItem full_item(const TreeBuilder& b, const Leaf& L, const ItemSketch& s) {
    GrowCandidateItem item;
    item.score = s.score;
    item.threshold = s.threshold;
    item.left_child = L.pool.descriptors[static_cast<std::size_t>(s.left)];
    item.right_child = L.pool.descriptors[static_cast<std::size_t>(s.right)];
    if (s.pair_root < 0) {
        item.root_index = s.root_index;
        item.source_features = b.owners_of(s.root_index);
        return item;
    }
    const auto g = static_cast<std::size_t>(s.pair_root);
    const drex_core::PairRoots& found = L.pair_roots;
    const auto pa = static_cast<std::size_t>(found.a_idx[g]), pb = static_cast<std::size_t>(found.b_idx[g]);
    const int a = L.usable.columns[pa], c = L.usable.columns[pb];
    item.root_index = -1;
    item.source_features = TreeBuilder::owners_union(b.owners_of(a), b.owners_of(c));
    item.operation = found.op[g];
    item.synthetic_root = {true, a, c, L.usable.thresholds[pa], L.usable.thresholds[pb], found.is_binarized[g] != 0};
    return item;
}

// ---------------------------------------------------------------- probe side

// What judging one item needs besides the item.
struct Judge {
    const TreeBuilder& b;
    const Leaf& L;
    const std::vector<std::int8_t>& y_probe;
    std::int64_t N;
    bool stats;
    double crit3, crit2;
};

// root_bit_values of the item over the rows of v, from the gathered values.
std::vector<std::uint8_t> root_bits(const LeafValues& v, const GrowCandidateItem& item) {
    const auto n = static_cast<std::size_t>(v.n);
    std::vector<std::uint8_t> bits(n);
    const SyntheticRoot& s = item.synthetic_root;
    if (s.present) {
        std::vector<double> values(n);
        drex_core::combine_rows(item.operation, s.is_binarized, v.of_raw(s.a_idx), v.of_raw(s.b_idx), 1, v.n,
                                s.a_threshold, s.b_threshold, values.data());
        for (std::size_t i = 0; i < n; ++i) bits[i] = values[i] > item.threshold;
    } else {
        const double* values = v.of_root(item.root_index);
        for (std::size_t i = 0; i < n; ++i) bits[i] = values[i] > item.threshold;
    }
    return bits;
}

// The item's candidate on the probe rows, if it passes.
std::optional<Candidate> judge_item(const Judge& J, const GrowCandidateItem& item, const ItemSketch& sketch) {
    const TreeBuilder& b = J.b;
    const TreeHyperparams& h = b.hyperparams();
    const TreeNodeData& nd = J.L.nd;
    // The children's bits over the probe rows are their pool columns too.
    const auto root = root_bits(J.L.probe, item);
    std::vector<std::int64_t> probe_codes(root.size());
    for (std::size_t i = 0; i < probe_codes.size(); ++i) {
        const auto r = static_cast<std::int64_t>(i);
        probe_codes[i] = root[i] != 0 ? 2 + bit_at(J.L.pool.probe_bits, sketch.right, r)
                                      : bit_at(J.L.pool.probe_bits, sketch.left, r);
    }
    if (!every_code_has(probe_codes, 4, h.min_probe_leaf)) return std::nullopt;
    const double probe_ig = drex_core::partition_ig_bits(probe_codes, J.y_probe);
    const double root_ig = drex_core::partition_ig_bits(as_codes(root), J.y_probe);
    const double increment = probe_ig - root_ig;
    bool base_ok = probe_ig >= h.lookahead_min_probe_ig && increment >= h.lookahead_min_increment;
    if (J.stats) base_ok = base_ok && probe_ig >= J.crit3 && increment >= J.crit2;

    std::optional<ChildDescriptor> grand;
    double gain = probe_ig;
    if (h.aug_child_enabled && nd.depth + 3 <= h.max_depth) {
        // The children's bits over the grow rows are their pool columns.
        const std::vector<std::uint8_t> grow_root = root_bits(J.L.grow, item);
        std::vector<std::int64_t> grow_codes(grow_root.size());
        for (std::size_t i = 0; i < grow_codes.size(); ++i) {
            const auto r = static_cast<std::int64_t>(i);
            grow_codes[i] = grow_root[i] != 0 ? 2 + bit_at(J.L.pool.bits, sketch.right, r)
                                              : bit_at(J.L.pool.bits, sketch.left, r);
        }
        const auto forbidden = TreeBuilder::owners_union(
            TreeBuilder::owners_union(item.source_features, item.left_child.owners), item.right_child.owners);
        double g = 0.0;
        std::int64_t m = 0;
        auto found = b.grandchild_candidate(J.L.index, grow_codes, probe_codes, J.L.y_grow, J.y_probe, J.L.pool,
                                            J.L.sweep, forbidden, &g, &m);
        if (found) {
            const bool accept =
                base_ok ? (g - probe_ig >= h.lookahead_min_increment &&
                           (!J.stats || g - probe_ig >= bonferroni_critical_ig(h.significance_alpha, 4.0, m, J.N)))
                        : (g >= h.lookahead_min_probe_ig &&
                           (!J.stats || g >= bonferroni_critical_ig(h.significance_alpha, 7.0, m, J.N)));
            if (accept) {
                grand = std::move(found);
                gain = g;
            }
        }
    }
    if (!grand && !base_ok) return std::nullopt;

    Candidate c;
    c.kind = CandidateKind::Lookahead;
    c.leaf_id = J.L.index;
    c.depth = nd.depth;
    c.grow_gain = item.score;
    c.probe_gain = gain;
    c.weighted_probe_gain = b.probe_weight(nd.probe_rows.size()) * gain;
    c.extra_leaves = grand ? 7 : 3;
    c.root_index = item.root_index;
    c.threshold = item.threshold;
    c.source_features = item.source_features;
    c.operation = item.operation;
    c.left_child = item.left_child;
    c.right_child = item.right_child;
    c.grandchild = std::move(grand);
    c.root_probe_gain = root_ig;
    c.synthetic_root = item.synthetic_root;
    if (J.stats) c.significance_p_value = g_test_p_value(J.N, c.probe_gain, c.grandchild ? 7.0 : 3.0);
    return c;
}

// Phase two: the beam of best-scored items judged on the probe rows; the best candidate, if any.
std::optional<Candidate> judge_items(const TreeBuilder& b, const Leaf& L, std::vector<ItemSketch> items) {
    const TreeHyperparams& h = b.hyperparams();
    const TreeNodeData& nd = L.nd;
    const auto N = static_cast<std::int64_t>(nd.probe_rows.size());
    const std::vector<std::int8_t> y_probe = b.labels_of(nd.probe_rows);
    std::stable_sort(items.begin(), items.end(),
                     [](const ItemSketch& x, const ItemSketch& z) { return x.score > z.score; });
    const auto I = static_cast<std::int64_t>(items.size());
    const std::int64_t beam = std::min<std::int64_t>(I, std::max(1, h.lookahead_beam_width));
    const bool stats = h.use_statistical_acceptance;
    const Judge J{b, L, y_probe, N, stats, stats ? bonferroni_critical_ig(h.significance_alpha, 3.0, I, N) : 0.0,
                  stats ? bonferroni_critical_ig(h.significance_alpha, 2.0, I, N) : 0.0};
    std::vector<std::optional<Candidate>> judged(static_cast<std::size_t>(beam));
    const auto rows = static_cast<std::int64_t>(nd.probe_rows.size() + nd.grow_rows.size());
    parallel_for(beam, worth_a_team(beam, rows * std::max<std::int64_t>(1, L.pool.size() / 16)) ? 2 : beam + 1,
                 Schedule::Dynamic, 1, [&](std::int64_t i) {
        const ItemSketch& s = items[static_cast<std::size_t>(i)];
        judged[static_cast<std::size_t>(i)] = judge_item(J, full_item(b, L, s), s);
    });
    std::optional<Candidate> best;
    for (std::optional<Candidate>& c : judged) {
        if (!c) continue;
        const bool better = !best || c->probe_gain > best->probe_gain ||
                            (c->probe_gain == best->probe_gain &&
                             (c->grow_gain > best->grow_gain ||
                              (c->grow_gain == best->grow_gain && c->root_index < best->root_index)));
        if (better) best = std::move(c);
    }
    return best;
}

}  // namespace

std::optional<ChildDescriptor> TreeBuilder::grandchild_candidate(
    [[maybe_unused]] int node_index, const std::vector<std::int64_t>& grow_codes,
    const std::vector<std::int64_t>& probe_codes, const std::vector<std::int8_t>& y_grow,
    const std::vector<std::int8_t>& y_probe, const ChildPool& pool, const drex_core::SweepPool& grow,
    const std::vector<int>& forbidden_owners, double* probe_gain, std::int64_t* test_count) const {
    const std::vector<std::int64_t> allowed = allowed_children(pool, forbidden_owners);
    if (allowed.empty()) return std::nullopt;
    // The eight cells (four-cell code x child bit) of every pool column, from the words of each
    // code's rows; scored as shared_extension_scores scores them.
    const BitColumns& bits = pool.bits;
    const std::int64_t m = bits.columns;
    std::vector<std::uint64_t> masks(static_cast<std::size_t>(4 * bits.words), 0);
    std::int64_t tot[8] = {};
    for (std::size_t i = 0; i < grow_codes.size(); ++i) {
        const std::int64_t c = grow_codes[i];
        masks[(i >> 6) * 4 + static_cast<std::size_t>(c)] |= std::uint64_t{1} << (i & 63);
        ++tot[2 * c + (y_grow[i] != 0 ? 1 : 0)];
    }
    std::vector<std::int64_t> ones(static_cast<std::size_t>(8 * m));
    drex_core::count_cells(bits, masks.data(), 4, grow.positive, ones.data());
    // Scored as score_columns scores four base cells, only the best allowed column read.
    std::vector<double> scores(static_cast<std::size_t>(m));
    const std::vector<std::uint8_t> wanted = mask_of(allowed, m);
    const std::int64_t* one = ones.data();
    drex_core::KeptColumns best;
    drex_core::score_demanded<8>(grow.terms, hyperparams_.min_samples_leaf, m, {1, wanted.data()},
                                 [&](std::int64_t j, std::int64_t* neg, std::int64_t* pos) {
        for (int b = 0; b < 4; ++b) {
            const std::int64_t neg1 = one[(2 * b) * m + j], pos1 = one[(2 * b + 1) * m + j];
            neg[2 * b] = tot[2 * b] - neg1, pos[2 * b] = tot[2 * b + 1] - pos1;
            neg[2 * b + 1] = neg1, pos[2 * b + 1] = pos1;
        }
    }, scores.data(), &best);
    const std::int64_t k = best_of(&best, wanted, scores);
    if (k < 0) return std::nullopt;
    const ChildDescriptor& chosen = pool.descriptors[static_cast<std::size_t>(k)];
    std::vector<std::int64_t> codes(probe_codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = 2 * probe_codes[i] + (bit_at(pool.probe_bits, k, static_cast<std::int64_t>(i)) ? 1 : 0);
    }
    if (!every_code_has(codes, 8, hyperparams_.min_probe_leaf)) return std::nullopt;
    *probe_gain = drex_core::partition_ig_bits(codes, y_probe);
    *test_count = static_cast<std::int64_t>(allowed.size());
    return chosen;
}

std::optional<Candidate> TreeBuilder::lookahead_candidate(int leaf) const {
    const TreeHyperparams& h = hyperparams_;
    if (raw_indices_.empty() || (roots_.empty() && !h.raw_pair_fallback)) return std::nullopt;
    const TreeNodeData& nd = node(leaf);
    const std::vector<int> candidates = raw_candidates(*this, nd);
    LeafValues grow = gather_values(*this, nd, nd.grow_rows, candidates);
    const UsableRaw usable = usable_raw_columns(*this, candidates, grow);
    if (usable.columns.empty()) return std::nullopt;
    const LeafValues probe = gather_values(*this, nd, nd.probe_rows, usable.columns);
    std::mt19937_64 engine(static_cast<std::uint64_t>(leaf) + h.random_state);
    const auto child = child_pairs(h, usable, engine);
    const auto k = static_cast<std::int64_t>(usable.columns.size());
    const bool search = h.raw_pair_fallback && k >= 2;
    const std::uint64_t seed = static_cast<std::uint64_t>(leaf) + h.random_state;
    const auto root = search ? drex_core::searched_pairs(k, h.raw_pair_max_candidates, seed)
                             : std::vector<std::pair<std::int32_t, std::int32_t>>{};
    const SharedThresholds thresholds = shared_thresholds(*this, usable, grow, child, root);
    const ChildPool pool =
        child_pool(*this, pool_entries(*this, usable, grow, child, thresholds.child), usable, grow, probe);
    Leaf L{leaf, nd, usable, grow, probe, pool, labels_of(nd.grow_rows), {}, {}, {}};
    L.positive = drex_core::positive_rows(L.y_grow.data(), static_cast<std::int64_t>(L.y_grow.size()));
    // Cell terms the grow side will add: per root threshold a 4-cell score of every pool column,
    // per beam item an 8-cell one.
    const double max_thresholds = std::clamp(static_cast<double>(h.max_root_thresholds), 0.0, 64.0);
    const double roots_scored = static_cast<double>(grow.roots.size()) +
                                static_cast<double>(root.size()) * static_cast<double>(operation_list(h).size());
    const double expected = static_cast<double>(pool.size()) *
                            (4.0 * roots_scored * max_thresholds + 8.0 * std::max(1, h.lookahead_beam_width));
    L.sweep = drex_core::make_sweep_pool(pool.bits, L.positive.data(), L.y_grow.data(), h.min_samples_leaf, expected);
    std::vector<ItemSketch> items = root_items(*this, L);
    if (search) {
        L.pair_roots = search_pair_roots(*this, L, thresholds.roots);
        pair_items(*this, L, items);
    }
    if (items.empty()) return std::nullopt;
    return judge_items(*this, L, std::move(items));
}

}  // namespace tarsel::drex
