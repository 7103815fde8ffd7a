#include "mining/mining_l2.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

#include "mining/mining_common.hpp"

namespace tarsel {
namespace {

// One utility list per promising item, in rank order.
struct L2UL {
    std::int32_t item = 0;
    double iu = 0.0;   // the item's utility summed over its rows
    double ru = 0.0;   // utilities of the higher-ranked promising items of those rows
    double ig = 0.0;   // gain of the single item against all rows
    std::vector<std::int32_t> tids;  // ascending row indexes
    std::vector<double> ius;         // the item's utility in each of those rows
};

// A pair kept while its outer item is joined, saved once every partner has been seen.
struct L2Child {
    double utility = 0.0;
    double ig = 0.0;
    std::int32_t first = 0;   // item of the lower rank
    std::int32_t second = 0;  // item of the higher rank
};

// Everything the row scan produces; read-only once the pair phase starts.
struct L2State {
    PromisingItems promising;
    std::vector<L2UL> lists;
    std::vector<std::int64_t> root;          // class counts over all labels
    std::vector<std::int64_t> support;       // per rank: rows holding the item
    std::vector<std::int64_t> class_counts;  // per rank, n_cls counts
    std::vector<std::int32_t> row_class;     // per row: the class it counts in, or -1
    std::int64_t n_labels = 0;
    std::int32_t n_cls = 0;
    double h_root = 0.0;
    bool eucs = false;
    std::vector<double> row_tri;   // per rank pair: summed promising utility of the rows holding both
    std::vector<double> pair_tri;  // per rank pair: the pair's own utility
};

inline std::int32_t n_of(const L2State& st) { return st.promising.size(); }

double l2_entropy(std::span<const std::int64_t> counts, std::int64_t n) {
    if (n <= 0) return 0.0;
    const double r = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (const std::int64_t c : counts) {
        if (c > 0) {
            const double p = static_cast<double>(c) * r;
            h -= p * std::log(p);
        }
    }
    return h < 0.0 ? 0.0 : h;
}

// Gain of a row set against its parent (always all rows here). Unlike the shared gain rule this form
// has no guard for an empty child or a child larger than the parent; the child entropy is 0 for an
// empty child.
double l2_ig_global(double parent_entropy, std::span<const std::int64_t> parent_counts,
                    std::span<const std::int64_t> child_counts, std::int64_t n_child, std::int64_t n_parent,
                    std::int32_t n_cls) {
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    double h_rest = 0.0;
    double h_child = 0.0;
    if (n_cls > 0) {
        const auto m = static_cast<std::size_t>(n_cls);
        const double rr = 1.0 / static_cast<double>(n_parent - n_child);
        for (std::size_t c = 0; c < m; ++c) {
            const std::int64_t d = parent_counts[c] - child_counts[c];
            if (d > 0) {
                const double p = static_cast<double>(d) * rr;
                h_rest -= p * std::log(p);
            }
        }
        if (h_rest < 0.0) h_rest = 0.0;
        if (n_child > 0) {
            const double rc = 1.0 / static_cast<double>(n_child);
            for (std::size_t c = 0; c < m; ++c) {
                if (child_counts[c] > 0) {
                    const double p = static_cast<double>(child_counts[c]) * rc;
                    h_child -= p * std::log(p);
                }
            }
            if (h_child < 0.0) h_child = 0.0;
        }
    }
    const double np = static_cast<double>(n_parent);
    return parent_entropy -
           ((static_cast<double>(n_parent - n_child) / np) * h_rest + (static_cast<double>(n_child) / np) * h_child);
}

bool same_feature_l2(std::span<const std::int32_t> item_col, std::int32_t a, std::int32_t b) {
    if (item_col.empty() || a <= 0 || b <= 0) return false;
    if (static_cast<std::size_t>(std::max(a, b)) > item_col.size()) return false;
    return item_col[static_cast<std::size_t>(a - 1)] == item_col[static_cast<std::size_t>(b - 1)];
}

inline std::int32_t column_or_none(std::span<const std::int32_t> item_col, std::int32_t id) {
    return (id > 0 && static_cast<std::size_t>(id - 1) < item_col.size()) ? item_col[static_cast<std::size_t>(id - 1)]
                                                                          : -1;
}

// Decides EUCS for the call and sizes both triangles. A maximum density that is not a number never
// turns it off.
bool l2_configure_eucs(const TransactionDataCpp& td, const PromisingItems& promising, std::vector<double>& row_tri,
                       std::vector<double>& pair_tri) {
    const std::int64_t n = promising.size();
    if (n <= 1) return false;
    const EucsSettings s = read_eucs_settings(kEucsDefaultMaxDensity);
    if (!s.enabled) return false;
    if (n <= s.min_items) return false;
    const double density = eucs_density(td, promising);
    const std::uint64_t cells = eucs_cell_count(n);
    if (s.max_cells < cells) return false;
    if (density > s.max_density) return false;
    row_tri.assign(static_cast<std::size_t>(cells), 0.0);
    pair_tri.assign(static_cast<std::size_t>(cells), 0.0);
    return true;
}

// One promising occurrence in a row.
struct L2Active {
    std::int32_t rank;
    std::int32_t item;
    double u;
};

// Adds one row's contributions to both triangles; `active` is the row's promising items by rank.
void l2_update_eucs_for_active(std::span<const L2Active> active, std::span<const std::int32_t> item_col,
                               std::int64_t n, std::vector<double>& row_tri, std::vector<double>& pair_tri,
                               std::vector<std::int64_t>& scratch_base, std::vector<std::int32_t>& scratch_cols) {
    const std::size_t m = active.size();
    if (m < 2) return;
    double S = 0.0;
    for (const L2Active& a : active) S += a.u;
    scratch_base.resize(m);
    scratch_cols.resize(m);
    for (std::size_t p = 0; p < m; ++p) {
        const std::int64_t r = active[p].rank;
        // cell(r, b) = base + b for every b > r
        scratch_base[p] = r * n - 1 - r - r * (r + 1) / 2;
        scratch_cols[p] = column_or_none(item_col, active[p].item);
    }
    for (std::size_t a = 0; a + 1 < m; ++a) {
        const std::int32_t col_a = scratch_cols[a];
        const std::int32_t item_a = active[a].item;
        const std::int32_t rank_a = active[a].rank;
        const double u_a = active[a].u;
        for (std::size_t b = a + 1; b < m; ++b) {
            if (active[b].item == item_a) continue;
            if (col_a != -1 && col_a == scratch_cols[b]) continue;
            const std::int32_t rank_b = active[b].rank;
            if (rank_a < 0 || rank_b < 0 || rank_a == rank_b) continue;
            std::size_t cell;
            if (rank_a < rank_b) {
                cell = static_cast<std::size_t>(scratch_base[a] + rank_b);
            } else {
                cell = static_cast<std::size_t>(scratch_base[b] + rank_a);
            }
            row_tri[cell] += S;
            pair_tri[cell] += u_a + active[b].u;
        }
    }
}

// Lists, supports, class counts, triangles and single gains in one pass over the rows. False when
// the deadline passed during the scan (one step per row).
bool l2_scan(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
             MiningDeadline& deadline, L2State& st) {
    const std::int32_t n = n_of(st);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    const auto n_items = static_cast<std::int64_t>(td.item_twu.size());
    const std::span<const std::int32_t> item_col(td.item_col);

    st.lists.resize(static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < n; ++r) st.lists[static_cast<std::size_t>(r)].item = st.promising.items[static_cast<std::size_t>(r)];
    st.n_cls = n_cls;
    st.root = root_class_counts(labels, n_cls);
    st.n_labels = static_cast<std::int64_t>(labels.size());
    st.h_root = l2_entropy(st.root, st.n_labels);
    st.support.assign(static_cast<std::size_t>(n), 0);
    st.class_counts.assign(static_cast<std::size_t>(n) * nc, 0);

    const std::size_t n_rows = td.transactions.size();
    st.row_class.assign(n_rows, -1);
    std::vector<L2Active> active;
    std::vector<std::int64_t> scratch_base;
    std::vector<std::int32_t> scratch_cols;
    for (std::size_t t = 0; t < n_rows; ++t) {
        if (deadline.step()) return false;
        const auto& row = td.transactions[t];
        if (row.size() == 1 && row[0] == -1) continue;
        active.clear();
        for (std::size_t p = 0; p < row.size(); ++p) {
            const std::int32_t id = row[p];
            if (id <= 0 || id > n_items) continue;
            const std::int32_t r = st.promising.rank[static_cast<std::size_t>(id)];
            if (r < 0) continue;
            active.push_back({r, id, td.utility_at(t, p, id)});
        }
        if (active.empty()) continue;
        // Stable insertion sort by rank: rows are short and mostly come in column order.
        for (std::size_t k = 1; k < active.size(); ++k) {
            const L2Active v = active[k];
            std::size_t h = k;
            while (h > 0 && active[h - 1].rank > v.rank) {
                active[h] = active[h - 1];
                --h;
            }
            active[h] = v;
        }
        if (st.eucs) {
            l2_update_eucs_for_active(active, item_col, n, st.row_tri, st.pair_tri, scratch_base, scratch_cols);
        }
        const std::int32_t y = counted_label(labels, t, n_cls);
        st.row_class[t] = y;
        double R = 0.0;
        for (std::size_t k = active.size(); k-- > 0;) {
            const L2Active& a = active[k];
            L2UL& L = st.lists[static_cast<std::size_t>(a.rank)];
            L.iu += a.u;
            L.ru += R;
            L.tids.push_back(static_cast<std::int32_t>(t));
            L.ius.push_back(a.u);
            ++st.support[static_cast<std::size_t>(a.rank)];
            if (y >= 0) ++st.class_counts[static_cast<std::size_t>(a.rank) * nc + static_cast<std::size_t>(y)];
            R += a.u;
        }
    }
    for (std::int32_t r = 0; r < n; ++r) {
        const auto ur = static_cast<std::size_t>(r);
        st.lists[ur].ig = l2_ig_global(st.h_root, st.root, std::span<const std::int64_t>(st.class_counts).subspan(ur * nc, nc),
                                       st.support[ur], st.n_labels, n_cls);
    }
    return true;
}

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

inline std::uint64_t fnv_row(std::uint64_t h, std::int32_t row) {
    auto u = static_cast<std::uint32_t>(row);
    for (int b = 0; b < 4; ++b) {
        h ^= static_cast<std::uint64_t>(u & 0xFFu);
        h *= kFnvPrime;
        u >>= 8;
    }
    return h;
}

struct L2PairStats {
    std::int64_t common = 0;
    double utility = 0.0;
    std::uint64_t hash = kFnvOffset;
};

// Merge-join of two row lists: common rows, the pair's utility (summed in row order), its class
// counts (into `counts`) and the FNV-1a key of the common rows.
L2PairStats l2_merge_pair(const L2UL& a, const L2UL& b, std::span<const std::int32_t> row_class,
                          std::span<std::int64_t> counts) {
    std::fill(counts.begin(), counts.end(), 0);
    L2PairStats s;
    const std::int32_t* ta = a.tids.data();
    const std::int32_t* tb = b.tids.data();
    const std::size_t na = a.tids.size();
    const std::size_t nb = b.tids.size();
    std::size_t i = 0, j = 0;
    while (i < na && j < nb) {
        const std::int32_t x = ta[i];
        const std::int32_t z = tb[j];
        if (x < z) {
            ++i;
        } else if (z < x) {
            ++j;
        } else {
            s.utility += a.ius[i] + b.ius[j];
            const std::int32_t y = row_class[static_cast<std::size_t>(x)];
            if (y >= 0) ++counts[static_cast<std::size_t>(y)];
            s.hash = fnv_row(s.hash, x);
            ++s.common;
            ++i;
            ++j;
        }
    }
    return s;
}

void l2_common_rows(const L2UL& a, const L2UL& b, std::vector<std::int32_t>& out) {
    out.clear();
    std::size_t i = 0, j = 0;
    while (i < a.tids.size() && j < b.tids.size()) {
        if (a.tids[i] < b.tids[j]) {
            ++i;
        } else if (b.tids[j] < a.tids[i]) {
            ++j;
        } else {
            out.push_back(a.tids[i]);
            ++i;
            ++j;
        }
    }
}

// The pairs kept for one outer item, with the duplicate-row-list filter among them. Row lists are
// rebuilt only when a key repeats, so nothing but the keys is stored per pair.
class L2KeptPairs {
public:
    void clear() {
        children_.clear();
        keys_.clear();
        second_rank_.clear();
    }

    // Whether the common rows of (outer, partner) equal those of a pair already kept.
    bool duplicates(const std::vector<L2UL>& lists, std::int32_t outer, std::int32_t partner, std::uint64_t key) {
        if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return false;
        const L2UL& a = lists[static_cast<std::size_t>(outer)];
        l2_common_rows(a, lists[static_cast<std::size_t>(partner)], rows_);
        for (std::size_t m = 0; m < keys_.size(); ++m) {
            if (keys_[m] != key) continue;  // a different key means a different list
            l2_common_rows(a, lists[static_cast<std::size_t>(second_rank_[m])], other_);
            if (other_ == rows_) return true;
        }
        return false;
    }

    void keep(const L2Child& c, std::uint64_t key, std::int32_t partner) {
        children_.push_back(c);
        keys_.push_back(key);
        second_rank_.push_back(partner);
    }

    const std::vector<L2Child>& children() const { return children_; }

private:
    std::vector<L2Child> children_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> second_rank_;
    std::vector<std::int32_t> rows_;
    std::vector<std::int32_t> other_;
};

// Per-thread working memory of the pair loop.
struct L2PairScratch {
    std::vector<std::int64_t> counts;
    L2KeptPairs kept;
};

// Promising items (by the threshold, plus relaxed ones when given), their ranks, EUCS, the scan.
// Returns false when nothing is promising or the deadline passed during the scan.
bool l2_prepare(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                double min_util, const std::vector<char>* relaxed, MiningDeadline& deadline, L2State& st) {
    if (relaxed == nullptr) {
        st.promising = promising_items(td.item_twu, min_util);
    } else {
        const std::size_t n_items = td.item_twu.size();
        st.promising.rank.assign(n_items + 1, -1);
        for (std::size_t i = 0; i < n_items; ++i) {
            if (td.item_twu[i] >= min_util || (*relaxed)[i + 1] != 0) {
                st.promising.items.push_back(static_cast<std::int32_t>(i + 1));
            }
        }
        sort_in_item_order(st.promising.items, td.item_twu);
        for (std::size_t r = 0; r < st.promising.items.size(); ++r) {
            st.promising.rank[static_cast<std::size_t>(st.promising.items[r])] = static_cast<std::int32_t>(r);
        }
    }
    if (st.promising.items.empty()) return false;
    st.eucs = l2_configure_eucs(td, st.promising, st.row_tri, st.pair_tri);
    return l2_scan(td, labels, n_cls, deadline, st);
}

std::int64_t l2_max_candidates(std::int64_t n) { return n + n * (n - 1) / 2; }

// Joins outer rank i with every higher rank into the thread's heap (the parallel hot path's gates).
void l2_join_outer(const L2State& st, std::int32_t i, double G, std::span<const std::int32_t> item_col,
                   TopKHeap& heap, L2PairScratch& s) {
    const L2UL& a = st.lists[static_cast<std::size_t>(i)];
    if (G >= a.ig) return;  // a NaN gain does not stop the item from starting pairs
    const double thr = heap.threshold();  // fixed while this item is joined
    if (thr > a.iu + a.ru) return;
    if (a.iu <= 0.0) return;
    const std::int32_t n = n_of(st);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0));
    s.counts.resize(nc);
    s.kept.clear();
    for (std::int32_t j = i + 1; j < n; ++j) {
        const L2UL& b = st.lists[static_cast<std::size_t>(j)];
        if (same_feature_l2(item_col, a.item, b.item)) continue;
        if (G >= b.ig) continue;
        if (st.eucs) {
            const auto cell = static_cast<std::size_t>(eucs_cell_index(i, j, n));
            if (thr > st.row_tri[cell] || thr > st.pair_tri[cell]) continue;
        }
        if (a.tids.empty() || b.tids.empty()) continue;
        const L2PairStats ps = l2_merge_pair(a, b, st.row_class, s.counts);
        if (ps.common == 0) continue;
        const double gain = l2_ig_global(st.h_root, st.root, s.counts, ps.common, st.n_labels, st.n_cls);
        if (!(gain > G)) continue;
        if (s.kept.duplicates(st.lists, i, j, ps.hash)) continue;
        s.kept.keep(L2Child{ps.utility, gain, a.item, b.item}, ps.hash, j);
    }
    const auto& kids = s.kept.children();
    for (std::size_t m = kids.size(); m-- > 0;) {
        const L2Child& c = kids[m];
        if (c.utility >= heap.threshold() && c.utility > 0.0 && c.ig > G) {
            heap.offer(c.utility, {c.first, c.second}, c.ig);
        }
    }
}

// The relaxed miners' two pools as they stand when the run ends.
struct L2Pools {
    std::vector<PatternEntry> ordinary;
    std::vector<PatternEntry> relaxed;
};

// Shared body of both relaxed miners: ordinary capacity O, relaxed capacity R.
L2Pools l2_mine_relaxed(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                        std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, std::int64_t O,
                        std::int64_t R, double timeout_s) {
    MiningDeadline deadline(timeout_s);
    const std::size_t n_items = td.item_twu.size();
    std::vector<char> relaxed(n_items + 1, 0);
    if (!relaxed_cols.empty() && !td.item_col.empty()) {
        const std::unordered_set<std::int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
        for (std::size_t id = 1; id <= n_items; ++id) {
            if (id - 1 < td.item_col.size() && cols.count(td.item_col[id - 1]) != 0) relaxed[id] = 1;
        }
    }
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, &relaxed, deadline, st)) return {};
    const std::int32_t n = n_of(st);
    const std::span<const std::int32_t> item_col(td.item_col);

    TopKHeap ordinary(HeapKey::Utility, O, l2_max_candidates(n));
    ordinary.set_threshold(min_util);
    TopKHeap relaxed_pool(HeapKey::Gain, R, l2_max_candidates(n));
    relaxed_pool.set_threshold(-std::numeric_limits<double>::infinity());
    auto is_relaxed = [&](std::int32_t item) { return relaxed[static_cast<std::size_t>(item)] != 0; };
    auto finish = [&]() { return L2Pools{std::move(ordinary).take(), std::move(relaxed_pool).take()}; };

    for (std::int32_t r = n - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        if (is_relaxed(L.item)) {
            if (L.iu > 0.0 && R > 0) relaxed_pool.offer(L.iu, {L.item}, L.ig);
        } else if (L.iu >= ordinary.threshold() && L.iu > 0.0 && O > 0 && L.ig > G) {
            ordinary.offer(L.iu, {L.item}, L.ig);
        }
    }
    if (n < 2) return finish();

    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    std::vector<std::int64_t> counts(nc);
    L2KeptPairs kept;
    for (std::int32_t i = n - 2; i >= 0; --i) {
        if (deadline.step()) return finish();
        const L2UL& a = st.lists[static_cast<std::size_t>(i)];
        const bool ra = is_relaxed(a.item);
        if (ra) {
            if (!(a.iu > 0.0)) continue;
        } else {
            if (!(a.ig > G)) continue;  // here a NaN gain keeps an ordinary item from starting pairs
            if (ordinary.threshold() > a.iu + a.ru || a.iu <= 0.0) continue;
        }
        kept.clear();
        for (std::int32_t j = i + 1; j < n; ++j) {
            if (deadline.step()) return finish();  // pairs kept for this item are lost
            const L2UL& b = st.lists[static_cast<std::size_t>(j)];
            if (same_feature_l2(item_col, a.item, b.item)) continue;
            const bool rb = is_relaxed(b.item);
            bool pair_relaxed;
            if (b.ig > G) {
                pair_relaxed = ra || rb;
            } else {
                if (!rb) continue;
                pair_relaxed = true;
            }
            if (!pair_relaxed && st.eucs) {
                const double thr = ordinary.threshold();
                const auto cell = static_cast<std::size_t>(eucs_cell_index(i, j, n));
                if (thr > st.row_tri[cell] || thr > st.pair_tri[cell]) continue;
            }
            if (a.tids.empty() || b.tids.empty()) continue;
            const L2PairStats ps = l2_merge_pair(a, b, st.row_class, counts);
            if (ps.common == 0) continue;
            const double gain = l2_ig_global(st.h_root, st.root, counts, ps.common, st.n_labels, n_cls);
            if (!(gain > G) && !pair_relaxed) continue;
            if (kept.duplicates(st.lists, i, j, ps.hash)) continue;
            kept.keep(L2Child{ps.utility, gain, a.item, b.item}, ps.hash, j);
        }
        const auto& kids = kept.children();
        for (std::size_t m = kids.size(); m-- > 0;) {
            const L2Child& c = kids[m];
            if (is_relaxed(c.first) || is_relaxed(c.second)) {
                if (c.utility > 0.0 && R > 0) relaxed_pool.offer(c.utility, {c.first, c.second}, c.ig);
            } else if (c.utility >= ordinary.threshold() && c.utility > 0.0 && O > 0 && c.ig > G) {
                ordinary.offer(c.utility, {c.first, c.second}, c.ig);
            }
        }
    }
    return finish();
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    MiningDeadline deadline(timeout_s);
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, nullptr, deadline, st)) return {};
    const std::int32_t n = n_of(st);

    TopKHeap main_heap(HeapKey::Utility, K, l2_max_candidates(n));
    main_heap.set_threshold(min_util);
    for (std::int32_t r = n - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        if (L.iu >= main_heap.threshold() && L.iu > 0.0 && L.ig > G) main_heap.offer(L.iu, {L.item}, L.ig);
    }
    if (n < 2) return std::move(main_heap).take();

    const int T = std::max(1, omp_get_max_threads());
    std::vector<TopKHeap> thread_heaps;
    thread_heaps.reserve(static_cast<std::size_t>(T));
    for (int t = 0; t < T; ++t) {
        thread_heaps.emplace_back(HeapKey::Utility, K, l2_max_candidates(n));
        thread_heaps.back().set_threshold(main_heap.threshold());
    }
    const std::span<const std::int32_t> item_col(td.item_col);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    const std::int32_t n_outer = n - 1;

#pragma omp parallel if (n >= kL2MinItemsParallel)
    {
        const int tid = omp_get_thread_num();
        L2PairScratch scratch;
        // Chunks of four outer ranks from the top: the items of largest weighted utility have the
        // longest lists, so they go first to balance the uneven work.
#pragma omp for schedule(nonmonotonic : dynamic, 4)
        for (std::int32_t k = 0; k < n_outer; ++k) {
            if (failed.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed)) continue;
            if (deadline.reached_now()) {
                stop.store(true, std::memory_order_relaxed);
                continue;
            }
            try {
                l2_join_outer(st, n - 2 - k, G, item_col, thread_heaps[static_cast<std::size_t>(tid)], scratch);
            } catch (...) {
#pragma omp critical(tarsel_l2_pair_error)
                {
                    if (!error) error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (error) std::rethrow_exception(error);
    // A deadline that passed during the pair loop drops every pair the threads found.
    if (stop.load(std::memory_order_relaxed)) return std::move(main_heap).take();
    for (TopKHeap& h : thread_heaps) {
        for (PatternEntry& e : std::move(h).take()) main_heap.offer(std::move(e));
    }
    return std::move(main_heap).take();
}

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp& td,
                                                                std::span<const std::int32_t> labels,
                                                                std::int32_t n_cls, std::int32_t K, double G,
                                                                const std::vector<std::int32_t>& relaxed_cols,
                                                                std::int32_t relaxed_quota, double timeout_s) {
    std::int64_t q = std::max<std::int32_t>(relaxed_quota, 0);
    if (K >= 2 && q > K - 1) q = K - 1;
    const std::int64_t R = std::min<std::int64_t>(q, K);
    const std::int64_t O = static_cast<std::int64_t>(K) - R;
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, O, R, timeout_s);
    return AugmentedPatternsResult{std::move(pools.ordinary), std::move(pools.relaxed)};
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp& td,
                                                                     std::span<const std::int32_t> labels,
                                                                     std::int32_t n_cls, std::int32_t K, double G,
                                                                     const std::vector<std::int32_t>& relaxed_cols,
                                                                     double timeout_s) {
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, K, K, timeout_s);
    std::vector<PatternEntry> merged = std::move(pools.ordinary);
    merged.reserve(merged.size() + pools.relaxed.size());
    for (PatternEntry& e : pools.relaxed) merged.push_back(std::move(e));
    sort_by_gain_and_keep(merged, K);
    return merged;
}

}  // namespace tarsel
