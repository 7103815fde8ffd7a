// The two-level lookahead of a leaf whose greedy split is missing or stalled: on the grow rows,
// usable raw columns, the child pool and the root x child items (root columns and raw-pair roots);
// on the probe rows, the beam of best items with their acceptance tests and grandchild splits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "module/seeded_shuffle.hpp"
#include "trees/drex_raw_pair.hpp"
#include "trees/drex_root_sweep.hpp"
#include "trees/drex_scoring.hpp"
#include "trees/drex_tree_builder.hpp"

namespace tarsel::drex {

namespace {

constexpr double kLn2 = 0.6931471805599453;
// Children listed per raw-pair root by the search.
constexpr std::int64_t kPairRootChildren = 5;

bool on_path(const TreeNodeData& nd, int column) {
    return std::binary_search(nd.path_columns.begin(), nd.path_columns.end(), column);
}

std::vector<int> operation_list(const TreeHyperparams& h) {
    return h.lookahead_ops.empty() ? std::vector<int>{0, 1, 2, 3} : h.lookahead_ops;
}

UsableRaw usable_raw_columns(const TreeBuilder& b, const TreeNodeData& nd) {
    UsableRaw u;
    for (const int c : b.raw_indices()) {
        if (on_path(nd, c)) continue;
        const std::vector<double> v = b.column_over_rows(c, nd.grow_rows);
        const double t = drex_core::binary_or_median_threshold(v);
        if (std::isnan(t)) continue;
        std::vector<double> distinct;
        for (const double x : v) {
            if (std::isfinite(x) && std::find(distinct.begin(), distinct.end(), x) == distinct.end()) {
                distinct.push_back(x);
                if (distinct.size() > 2) break;
            }
        }
        u.columns.push_back(c);
        u.thresholds.push_back(t);
        u.binary.push_back(distinct.size() == 2 ? 1 : 0);
    }
    return u;
}

// The columns `which` of a row-major rows x width bit matrix, gathered row-major.
std::vector<std::uint8_t> gather_columns(const std::vector<std::uint8_t>& bits, std::int64_t rows, std::int64_t width,
                                         const std::vector<std::int64_t>& which) {
    const auto w = static_cast<std::int64_t>(which.size());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rows * w));
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t k = 0; k < w; ++k) {
            out[static_cast<std::size_t>(i * w + k)] = bits[static_cast<std::size_t>(i * width + which[static_cast<std::size_t>(k)])];
        }
    }
    return out;
}

std::vector<std::int64_t> allowed_children(const ChildPool& pool, const std::vector<int>& owners) {
    std::vector<std::int64_t> out;
    for (std::int64_t k = 0; k < pool.size(); ++k) {
        if (TreeBuilder::owners_disjoint(pool.descriptors[static_cast<std::size_t>(k)].owners, owners)) out.push_back(k);
    }
    return out;
}

std::vector<double> scores_of(const std::vector<std::int64_t>& which, const std::vector<double>& all) {
    std::vector<double> out(which.size());
    for (std::size_t k = 0; k < which.size(); ++k) out[k] = all[static_cast<std::size_t>(which[k])];
    return out;
}

// The earliest position of the highest finite score, -1 when none is finite.
std::int64_t best_finite(const std::vector<double>& scores) {
    std::int64_t best = -1;
    for (std::size_t j = 0; j < scores.size(); ++j) {
        if (std::isfinite(scores[j]) && (best < 0 || scores[j] > scores[static_cast<std::size_t>(best)])) {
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

// Four-cell codes: the left child's bit under root bit 0, 2 + the right child's bit under 1.
std::vector<std::int64_t> four_cell_codes(const std::vector<std::uint8_t>& root, const std::vector<std::uint8_t>& left,
                                          const std::vector<std::uint8_t>& right) {
    std::vector<std::int64_t> codes(root.size());
    for (std::size_t i = 0; i < root.size(); ++i) codes[i] = root[i] != 0 ? 2 + right[i] : left[i];
    return codes;
}

std::vector<std::int64_t> as_codes(const std::vector<std::uint8_t>& bits) {
    return std::vector<std::int64_t>(bits.begin(), bits.end());
}

// Shared mode: each root threshold's best allowed child, by one sweep of the root's values; the
// whole pool is scored and the allowed columns' scores read (each depends on its own bits only).
void shared_root_items(const TreeBuilder& b, int r, const std::vector<double>& values,
                       const std::vector<std::int64_t>& allowed, const ChildPool& pool,
                       drex_core::RootSweep& sweep, std::vector<GrowCandidateItem>& items) {
    std::vector<GrowCandidateItem> found;  // highest threshold first
    sweep.sweep(values.data(), b.hyperparams().max_root_thresholds, [&](double t, const std::vector<double>& all) {
        const std::int64_t j = best_finite(scores_of(allowed, all));
        if (j < 0) return;
        GrowCandidateItem item;
        item.score = all[static_cast<std::size_t>(allowed[static_cast<std::size_t>(j)])];
        item.left_child = item.right_child = pool.descriptors[static_cast<std::size_t>(allowed[static_cast<std::size_t>(j)])];
        item.root_index = r;
        item.threshold = t;
        item.source_features = b.owners_of(r);
        found.push_back(std::move(item));
    });
    for (auto it = found.rbegin(); it != found.rend(); ++it) items.push_back(std::move(*it));
}

// Branch mode: the best allowed child of each branch, per root threshold.
void branch_root_items(const TreeBuilder& b, const TreeNodeData& nd, int r, const std::vector<double>& values,
                       const std::vector<std::int64_t>& allowed, const ChildPool& pool,
                       const std::vector<std::int8_t>& y_grow, std::vector<GrowCandidateItem>& items) {
    const TreeHyperparams& h = b.hyperparams();
    const std::int64_t msl = h.min_samples_leaf;
    const auto n = static_cast<std::int64_t>(nd.grow_rows.size());
    const std::vector<std::uint8_t> M = gather_columns(pool.bits, n, pool.size(), allowed);
    const auto width = static_cast<std::int64_t>(allowed.size());
    std::vector<double> finite;
    for (const double v : values) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    for (const double t : drex_core::candidate_thresholds(std::move(finite), h.max_root_thresholds)) {
        std::vector<std::uint8_t> root(values.size());
        std::int64_t up = 0;
        for (std::size_t i = 0; i < values.size(); ++i) up += root[i] = values[i] > t;
        if (std::min(up, n - up) < 2 * msl) continue;
        const auto jl = drex_core::best_branch_child(root.data(), M.data(), n, width, y_grow.data(), false, msl);
        const auto jr = drex_core::best_branch_child(root.data(), M.data(), n, width, y_grow.data(), true, msl);
        if (jl.column < 0 || jr.column < 0) continue;
        std::vector<std::int64_t> codes(values.size());
        for (std::int64_t i = 0; i < n; ++i) {
            codes[static_cast<std::size_t>(i)] = root[static_cast<std::size_t>(i)] != 0
                                                     ? 2 + M[static_cast<std::size_t>(i * width + jr.column)]
                                                     : M[static_cast<std::size_t>(i * width + jl.column)];
        }
        if (!every_code_has(codes, 4, msl)) continue;
        GrowCandidateItem item;
        item.score = drex_core::partition_ig_bits(codes, y_grow);
        item.left_child = pool.descriptors[static_cast<std::size_t>(allowed[static_cast<std::size_t>(jl.column)])];
        item.right_child = pool.descriptors[static_cast<std::size_t>(allowed[static_cast<std::size_t>(jr.column)])];
        item.root_index = r;
        item.threshold = t;
        item.source_features = b.owners_of(r);
        items.push_back(std::move(item));
    }
}

// The root x child items of each root column, roots in order, thresholds ascending.
void root_items(const TreeBuilder& b, const TreeNodeData& nd, const ChildPool& pool,
                const std::vector<std::int8_t>& y_grow, std::vector<GrowCandidateItem>& items) {
    const TreeHyperparams& h = b.hyperparams();
    const auto n = static_cast<std::int64_t>(nd.grow_rows.size());
    const drex_core::BaseCellCounts all = drex_core::pool_counts(pool.bits.data(), n, pool.size(), y_grow.data());
    drex_core::RootSweep sweep(pool.bits.data(), n, pool.size(), y_grow.data(), h.min_samples_leaf, all);
    for (const int r : b.roots()) {
        if (on_path(nd, r)) continue;
        const std::vector<std::int64_t> allowed = allowed_children(pool, b.owners_of(r));
        if (allowed.empty()) continue;
        const std::vector<double> values = b.column_over_rows(r, nd.grow_rows);
        if (h.lookahead_child_mode_shared) {
            shared_root_items(b, r, values, allowed, pool, sweep, items);
        } else {
            branch_root_items(b, nd, r, values, allowed, pool, y_grow, items);
        }
    }
}

// The raw-pair root items, in the order the search returns its roots. The search reads only the
// usable raw columns, gathered over the grow rows; its positions map back through usable.columns.
void pair_items(const TreeBuilder& b, int leaf, const TreeNodeData& nd, const UsableRaw& u, const ChildPool& pool,
                const std::vector<std::int8_t>& y_grow, std::vector<GrowCandidateItem>& items) {
    const TreeHyperparams& h = b.hyperparams();
    const auto n = static_cast<std::int64_t>(nd.grow_rows.size());
    const auto k = static_cast<std::int64_t>(u.columns.size());
    std::vector<double> Xg(static_cast<std::size_t>(n * k));
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < k; ++j) {
            Xg[static_cast<std::size_t>(i * k + j)] = b.value(u.columns[static_cast<std::size_t>(j)], nd.grow_rows[static_cast<std::size_t>(i)]);
        }
    }
    std::vector<std::int32_t> positions(static_cast<std::size_t>(k));
    for (std::int64_t j = 0; j < k; ++j) positions[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
    const std::vector<int> ops = operation_list(h);
    const std::vector<std::int32_t> ops32(ops.begin(), ops.end());
    const drex_core::PairSearchResult found = drex_core::raw_pair_root_search_core(
        Xg.data(), n, k, y_grow.data(), positions, u.thresholds, u.binary, pool.bits.data(), pool.size(), ops32,
        h.max_root_thresholds, h.min_samples_leaf, h.raw_pair_max_candidates, kPairRootChildren,
        static_cast<std::uint64_t>(leaf) + h.random_state);
    for (std::size_t g = 0; g < found.a_idx.size(); ++g) {
        const auto pa = static_cast<std::size_t>(found.a_idx[g]), pb = static_cast<std::size_t>(found.b_idx[g]);
        const int a = u.columns[pa], c = u.columns[pb];
        std::vector<int> forbidden = TreeBuilder::owners_union(b.owners_of(a), b.owners_of(c));
        for (std::size_t e = 0; e < found.child_positions[g].size(); ++e) {
            const std::int32_t child = found.child_positions[g][e];
            if (child < 0) continue;
            const ChildDescriptor& d = pool.descriptors[static_cast<std::size_t>(child)];
            if (!TreeBuilder::owners_disjoint(d.owners, forbidden)) continue;
            GrowCandidateItem item;
            item.score = found.child_scores[g][e];
            item.root_index = -1;
            item.threshold = found.threshold[g];
            item.source_features = std::move(forbidden);
            item.operation = found.op[g];
            item.left_child = item.right_child = d;
            item.synthetic_root = {true, a, c, u.thresholds[pa], u.thresholds[pb], found.is_binarized[g] != 0};
            items.push_back(std::move(item));
            break;
        }
    }
}

// Phase two: the beam of best-scored items judged on the probe rows; the best candidate, if any.
std::optional<Candidate> judge_items(const TreeBuilder& b, int leaf, std::vector<GrowCandidateItem> items,
                                     const ChildPool& pool, const std::vector<std::int8_t>& y_grow) {
    const TreeHyperparams& h = b.hyperparams();
    const TreeNodeData& nd = b.node(leaf);
    const auto N = static_cast<std::int64_t>(nd.probe_rows.size());
    const std::vector<std::int8_t> y_probe = b.labels_of(nd.probe_rows);
    std::stable_sort(items.begin(), items.end(),
                     [](const GrowCandidateItem& x, const GrowCandidateItem& z) { return x.score > z.score; });
    const auto I = static_cast<std::int64_t>(items.size());
    const std::int64_t beam = std::min<std::int64_t>(I, std::max(1, h.lookahead_beam_width));
    const bool stats = h.use_statistical_acceptance;
    const double crit3 = stats ? bonferroni_critical_ig(h.significance_alpha, 3.0, I, N) : 0.0;
    const double crit2 = stats ? bonferroni_critical_ig(h.significance_alpha, 2.0, I, N) : 0.0;
    std::optional<Candidate> best;
    for (std::int64_t i = 0; i < beam; ++i) {
        const GrowCandidateItem& item = items[static_cast<std::size_t>(i)];
        const auto root = b.root_bit_values(item.root_index, item.threshold, item.operation, item.synthetic_root,
                                            nd.probe_rows);
        const auto probe_codes = four_cell_codes(root, b.child_bit_values(item.left_child, nd.probe_rows),
                                                 b.child_bit_values(item.right_child, nd.probe_rows));
        if (!every_code_has(probe_codes, 4, h.min_probe_leaf)) continue;
        const double probe_ig = drex_core::partition_ig_bits(probe_codes, y_probe);
        const double root_ig = drex_core::partition_ig_bits(as_codes(root), y_probe);
        const double increment = probe_ig - root_ig;
        bool base_ok = probe_ig >= h.lookahead_min_probe_ig && increment >= h.lookahead_min_increment;
        if (stats) base_ok = base_ok && probe_ig >= crit3 && increment >= crit2;

        std::optional<ChildDescriptor> grand;
        double gain = probe_ig;
        if (h.aug_child_enabled && nd.depth + 3 <= h.max_depth) {
            const auto grow_root = b.root_bit_values(item.root_index, item.threshold, item.operation,
                                                     item.synthetic_root, nd.grow_rows);
            const auto grow_codes = four_cell_codes(grow_root, b.child_bit_values(item.left_child, nd.grow_rows),
                                                    b.child_bit_values(item.right_child, nd.grow_rows));
            const auto forbidden = TreeBuilder::owners_union(
                TreeBuilder::owners_union(item.source_features, item.left_child.owners), item.right_child.owners);
            double g = 0.0;
            std::int64_t m = 0;
            auto found = b.grandchild_candidate(leaf, grow_codes, probe_codes, y_grow, y_probe, pool, forbidden, &g, &m);
            if (found) {
                const bool accept =
                    base_ok ? (g - probe_ig >= h.lookahead_min_increment &&
                               (!stats || g - probe_ig >= bonferroni_critical_ig(h.significance_alpha, 4.0, m, N)))
                            : (g >= h.lookahead_min_probe_ig &&
                               (!stats || g >= bonferroni_critical_ig(h.significance_alpha, 7.0, m, N)));
                if (accept) {
                    grand = std::move(found);
                    gain = g;
                }
            }
        }
        if (!grand && !base_ok) continue;

        Candidate c;
        c.kind = "lookahead";
        c.leaf_id = leaf;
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
        if (stats) {
            const double s = N == 0 ? 0.0 : 2.0 * static_cast<double>(N) * c.probe_gain * kLn2;
            c.significance_p_value = s <= 0 ? 1.0 : chi2::sf(s, c.grandchild ? 7.0 : 3.0);
        }
        const bool better = !best || c.probe_gain > best->probe_gain ||
                            (c.probe_gain == best->probe_gain &&
                             (c.grow_gain > best->grow_gain ||
                              (c.grow_gain == best->grow_gain && c.root_index < best->root_index)));
        if (better) best = std::move(c);
    }
    return best;
}

}  // namespace

ChildPool TreeBuilder::build_child_pool(int node_index, const UsableRaw& u, std::mt19937_64& engine) const {
    const TreeNodeData& nd = node(node_index);
    const TreeHyperparams& h = hyperparams_;
    ChildPool pool;
    for (std::size_t i = 0; i < u.columns.size(); ++i) {
        ChildDescriptor d;
        d.kind = 0;
        d.column = u.columns[i];
        d.threshold = u.thresholds[i];
        d.owners = owners_of(u.columns[i]);
        pool.descriptors.push_back(std::move(d));
    }
    if (h.aug_child_enabled) {
        for (const int r : roots_) {
            if (on_path(nd, r)) continue;
            const double t = drex_core::binary_or_median_threshold(column_over_rows(r, nd.grow_rows));
            if (std::isnan(t)) continue;
            ChildDescriptor d;
            d.kind = 1;
            d.column = r;
            d.threshold = t;
            d.owners = owners_of(r);
            pool.descriptors.push_back(std::move(d));
        }
    }
    if (h.aug_child_enabled && h.raw_pair_fallback && u.columns.size() >= 2) {
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (std::size_t i = 0; i < u.columns.size(); ++i) {
            for (std::size_t j = i + 1; j < u.columns.size(); ++j) pairs.emplace_back(i, j);
        }
        if (static_cast<std::int64_t>(h.aug_child_max_candidates) < static_cast<std::int64_t>(pairs.size())) {
            seeded_shuffle(pairs, engine);
            pairs.resize(static_cast<std::size_t>(h.aug_child_max_candidates));
        }
        for (const auto& [i, j] : pairs) {
            const int a = u.columns[i], c = u.columns[j];
            for (const int op : operation_list(h)) {
                const std::vector<int> owners = owners_union(owners_of(a), owners_of(c));
                const ColumnSpec spec{a, c, op, u.thresholds[i], u.thresholds[j], u.binary[i] && u.binary[j], owners};
                std::vector<double> v(nd.grow_rows.size());
                for (std::size_t r = 0; r < v.size(); ++r) {
                    v[r] = spec_value(spec, value(a, nd.grow_rows[r]), value(c, nd.grow_rows[r]));
                }
                const double t = drex_core::binary_or_median_threshold(v);
                if (std::isnan(t)) continue;
                ChildDescriptor d;
                d.kind = 2;
                d.threshold = t;
                d.owners = owners;
                d.pair_spec = spec;
                pool.descriptors.push_back(std::move(d));
            }
        }
    }
    const std::size_t n = nd.grow_rows.size(), m = pool.descriptors.size();
    pool.bits.assign(n * m, 0);
    for (std::size_t k = 0; k < m; ++k) {
        const std::vector<std::uint8_t> bits = child_bit_values(pool.descriptors[k], nd.grow_rows);
        for (std::size_t i = 0; i < n; ++i) pool.bits[i * m + k] = bits[i];
    }
    return pool;
}

std::optional<ChildDescriptor> TreeBuilder::grandchild_candidate(
    int node_index, const std::vector<std::int64_t>& grow_codes, const std::vector<std::int64_t>& probe_codes,
    const std::vector<std::int8_t>& y_grow, const std::vector<std::int8_t>& y_probe, const ChildPool& pool,
    const std::vector<int>& forbidden_owners, double* probe_gain, std::int64_t* test_count) const {
    const TreeNodeData& nd = node(node_index);
    const std::vector<std::int64_t> allowed = allowed_children(pool, forbidden_owners);
    if (allowed.empty()) return std::nullopt;
    const auto n = static_cast<std::int64_t>(nd.grow_rows.size());
    // The whole pool is scored and the allowed columns' scores read: each depends on its own bits.
    const auto scores = scores_of(allowed, drex_core::shared_extension_scores(grow_codes.data(), 4, pool.bits.data(), n,
                                                                              pool.size(), y_grow.data(),
                                                                              hyperparams_.min_samples_leaf));
    const std::int64_t j = best_finite(scores);
    if (j < 0) return std::nullopt;
    const ChildDescriptor& chosen = pool.descriptors[static_cast<std::size_t>(allowed[static_cast<std::size_t>(j)])];
    const std::vector<std::uint8_t> bits = child_bit_values(chosen, nd.probe_rows);
    std::vector<std::int64_t> codes(probe_codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = 2 * probe_codes[i] + bits[i];
    if (!every_code_has(codes, 8, hyperparams_.min_probe_leaf)) return std::nullopt;
    *probe_gain = drex_core::partition_ig_bits(codes, y_probe);
    *test_count = static_cast<std::int64_t>(allowed.size());
    return chosen;
}

std::optional<Candidate> TreeBuilder::lookahead_candidate(int leaf) const {
    const TreeHyperparams& h = hyperparams_;
    if (raw_indices_.empty() || (roots_.empty() && !h.raw_pair_fallback)) return std::nullopt;
    const TreeNodeData& nd = node(leaf);
    const UsableRaw usable = usable_raw_columns(*this, nd);
    if (usable.columns.empty()) return std::nullopt;
    std::mt19937_64 engine(static_cast<std::uint64_t>(leaf) + h.random_state);
    const ChildPool pool = build_child_pool(leaf, usable, engine);
    const std::vector<std::int8_t> y_grow = labels_of(nd.grow_rows);
    std::vector<GrowCandidateItem> items;
    root_items(*this, nd, pool, y_grow, items);
    if (h.raw_pair_fallback && usable.columns.size() >= 2) pair_items(*this, leaf, nd, usable, pool, y_grow, items);
    if (items.empty()) return std::nullopt;
    return judge_items(*this, leaf, std::move(items), pool, y_grow);
}

}  // namespace tarsel::drex
