#include "mining/mining.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <utility>

#include "mining/mining_common.hpp"

namespace tarsel {

namespace {

constexpr std::int32_t kUnlimitedMaxLen = 99;

// Only pairs of rank-adjacent items may raise the threshold before the search for a bounded L: a
// longer run can be a pattern the search never saves (one of its children dropped as a duplicate
// of a sibling with the same rows), and raising on it would lose patterns that do exist.
constexpr std::int32_t kMaxBoundedRaisingRun = 2;

std::int32_t max_pattern_length(std::int32_t L) { return L >= 1 ? L : kUnlimitedMaxLen; }

// Class counts of the rows in `tids` (the label rule of the shared mining rules), into `counts`.
void count_classes(std::span<const std::int32_t> tids, std::span<const std::int32_t> labels, std::int32_t n_cls,
                   std::vector<std::int64_t>& counts) {
    counts.assign(static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0)), 0);
    for (const std::int32_t t : tids) {
        const std::int32_t y = counted_label(labels, static_cast<std::size_t>(t), n_cls);
        if (y >= 0) ++counts[static_cast<std::size_t>(y)];
    }
}

std::vector<std::int64_t> class_counts_of(std::span<const std::int32_t> tids, std::span<const std::int32_t> labels,
                                          std::int32_t n_cls) {
    std::vector<std::int64_t> counts;
    count_classes(tids, labels, n_cls, counts);
    return counts;
}

// Gain of a list's rows against parent rows whose class counts are already known; `scratch` holds
// the child's counts.
double gain_against(std::span<const std::int32_t> tids, std::span<const std::int64_t> parent_counts,
                    std::int64_t n_parent, std::span<const std::int32_t> labels, std::int32_t n_cls,
                    std::vector<std::int64_t>& scratch) {
    const auto n_child = static_cast<std::int64_t>(tids.size());
    if (n_child == 0 || n_parent <= 0) return 0.0;
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    count_classes(tids, labels, n_cls, scratch);
    return information_gain_from_child_parent_counts(scratch, n_child, parent_counts, n_parent);
}

double gain_against(std::span<const std::int32_t> tids, std::span<const std::int64_t> parent_counts,
                    std::int64_t n_parent, std::span<const std::int32_t> labels, std::int32_t n_cls) {
    std::vector<std::int64_t> scratch;
    return gain_against(tids, parent_counts, n_parent, labels, n_cls, scratch);
}

// Seals a joined list from its arrays: the sums of seal_from_arrays (from 0, in array order), but no
// element buffer, which a joined list would only free again.
void seal_joined(UL& l, std::vector<std::int32_t>&& t, std::vector<double>&& u, std::vector<double>&& r) {
    l.tids = std::move(t);
    l.ius = std::move(u);
    l.rus = std::move(r);
    l.iu = 0;
    for (const double v : l.ius) l.iu += v;
    l.ru = 0;
    for (const double v : l.rus) l.ru += v;
    l.sealed = true;
}

bool strictly_ascending(std::span<const std::int32_t> tids) {
    for (std::size_t i = 1; i < tids.size(); ++i) {
        if (!(tids[i - 1] < tids[i])) return false;
    }
    return true;
}

// Where the rows of one level's lists sit in a dense index space, so that a join can look rows up
// instead of merging: at the top the row indexes themselves, deeper the positions in the parent
// list. Usable only when every list (and the parent) is strictly ascending and, deeper, every row
// of a list is a row of the parent, which the search guarantees unless a store row repeats an id;
// then a join is the same walk as the merge: X's rows in order, each either found in Y (taken, the
// parent's utility at its position subtracted) or missing (charged against the budget).
struct LevelIndex {
    bool usable = false;
    std::vector<std::vector<std::int32_t>> pos;  // per list, deeper levels only
    std::vector<std::int32_t> slot;              // per index: the X row there, or -1
    std::vector<std::int32_t> match_y;           // scratch of one join: matched rows of Y ...
    std::vector<std::int32_t> match_x;           // ... and of X, both ascending
};

void build_level_index(LevelIndex& ix, const std::vector<const UL*>& lists, const UL* parent) {
    ix.usable = false;
    std::int64_t space = 0;
    if (parent == nullptr) {
        for (const UL* l : lists) {
            if (!strictly_ascending(l->tids)) return;
            if (!l->tids.empty()) space = std::max<std::int64_t>(space, static_cast<std::int64_t>(l->tids.back()) + 1);
            if (!l->tids.empty() && l->tids.front() < 0) return;
        }
    } else {
        if (!strictly_ascending(parent->tids)) return;
        ix.pos.resize(lists.size());
        const auto& pt = parent->tids;
        for (std::size_t k = 0; k < lists.size(); ++k) {
            const auto& lt = lists[k]->tids;
            if (!strictly_ascending(lt)) return;
            auto& pos = ix.pos[k];
            pos.resize(lt.size());
            std::size_t c = 0;
            for (std::size_t j = 0; j < lt.size(); ++j) {
                while (c < pt.size() && pt[c] < lt[j]) ++c;
                if (c >= pt.size() || pt[c] != lt[j]) return;
                pos[j] = static_cast<std::int32_t>(c);
            }
        }
        space = static_cast<std::int64_t>(pt.size());
    }
    ix.slot.assign(static_cast<std::size_t>(space), -1);
    ix.usable = true;
}

// The join of X (marked in ix.slot) and Y at the same level, with the results of the merge join.
UL join_marked(LevelIndex& ix, const UL* parent, const UL& X, const std::int32_t* pos_x, const UL& Y,
               const std::int32_t* pos_y, bool prune, double min_util) {
    UL out;
    out.item = Y.item;
    if (X.tids.empty() || Y.tids.empty()) return out;
    const std::size_t ny = Y.tids.size();
    // Every index of this level lies below slot.size(), so the lookup needs no range test.
    ix.match_y.resize(ny);
    ix.match_x.resize(ny);
    std::int32_t* my = ix.match_y.data();
    std::int32_t* mx = ix.match_x.data();
    const std::int32_t* slot = ix.slot.data();
    std::size_t m = 0;
    for (std::size_t i = 0; i < ny; ++i) {
        const std::int32_t j = slot[static_cast<std::size_t>(pos_y != nullptr ? pos_y[i] : Y.tids[i])];
        my[m] = static_cast<std::int32_t>(i);
        mx[m] = j;
        m += j >= 0 ? 1 : 0;
    }
    if (m == 0) return out;
    if (prune) {
        // X's rows that Y lacks are the gaps between matched rows, charged and checked in row order.
        double budget = X.iu + X.ru;
        const std::size_t nx = X.tids.size();
        std::size_t j = 0;
        for (std::size_t q = 0; q <= m; ++q) {
            const std::size_t end = q < m ? static_cast<std::size_t>(mx[q]) : nx;
            for (; j < end; ++j) {
                budget -= X.ius[j] + X.rus[j];
                if (min_util > budget) return out;
            }
            j = end + 1;
        }
    }
    std::vector<std::int32_t> t(m);
    std::vector<double> u(m);
    std::vector<double> r(m);
    for (std::size_t q = 0; q < m; ++q) {
        const auto i = static_cast<std::size_t>(my[q]);
        const auto j = static_cast<std::size_t>(mx[q]);
        const double pu = parent != nullptr ? parent->ius[static_cast<std::size_t>(pos_x[j])] : 0.0;
        t[q] = Y.tids[i];
        u[q] = X.ius[j] + Y.ius[i] - pu;
        r[q] = Y.rus[i];
    }
    seal_joined(out, std::move(t), std::move(u), std::move(r));
    return out;
}

// The record of one leaf run: rows holding every item of a run of rank-consecutive seeded items.
struct LeafInfo {
    double utility = 0;
    std::int32_t count = 0;
    std::vector<std::int64_t> class_counts;  // n_cls entries once a counted label arrived
};

using LeafTable = std::vector<std::unordered_map<std::int32_t, LeafInfo>>;

// Keeps the K largest offered values that are at least `floor`.
class RaisingValues {
public:
    RaisingValues(std::int32_t K, double floor) : K_(K), floor_(floor) {}

    void offer(double v) {
        // A NaN is not at least the floor; keeping it out also keeps the heap's order valid.
        if (!(v >= floor_)) return;
        values_.push(v);
        if (static_cast<std::int64_t>(values_.size()) > K_) values_.pop();
    }
    double floor() const { return floor_; }
    // The K-th largest value when K values are held and it lies above the floor, else the floor.
    double raised() const {
        if (K_ < 1 || static_cast<std::int64_t>(values_.size()) < K_) return floor_;
        return values_.top() > floor_ ? values_.top() : floor_;
    }

private:
    std::int64_t K_;
    double floor_;
    std::priority_queue<double, std::vector<double>, std::greater<double>> values_;
};

struct SeedPair {
    std::int32_t item;
    std::int32_t rank;
    double u;
};

// The threshold the leaf runs prove before the search starts: the K-th largest raising value when K
// of them reach the current threshold, else the current threshold.
double raised_threshold(const THUIsl& m, const LeafTable& leaf, const std::vector<UL>& lists,
                        std::span<const std::int64_t> root, std::int64_t n_root) {
    RaisingValues values(m.K, m.min_util);
    const auto n = static_cast<std::int64_t>(lists.size());
    const auto iu_of = [&](std::int64_t r) { return lists[static_cast<std::size_t>(r)].iu; };
    const auto item_of = [&](std::int64_t r) { return lists[static_cast<std::size_t>(r)].item; };

    if (m.L < 1) {
        // Unlimited length: run utilities and the bounds below are offered without the gates, so the
        // threshold can end above every pattern that passes them (fewer than K results).
        for (std::int64_t e = 0; e < n; ++e) {
            for (const auto& [s, info] : leaf[static_cast<std::size_t>(e)]) values.offer(info.utility);
        }
        bool all_iu_nonnegative = true;
        for (const UL& l : lists) all_iu_nonnegative = all_iu_nonnegative && l.iu >= 0;
        const double floor = values.floor();
        for (std::int64_t e = 0; e < n; ++e) {
            const std::int64_t bound = std::min(e - 1, n);
            for (const auto& [s, info] : leaf[static_cast<std::size_t>(e)]) {
                if (!(info.utility >= floor)) continue;
                for (std::int64_t i1 = s + 1; i1 < bound; ++i1) {
                    const double d1 = info.utility - iu_of(i1);
                    values.offer(d1);
                    // With no negative list utility every deeper bound stays below the floor too.
                    if (all_iu_nonnegative && !(d1 >= floor)) continue;
                    for (std::int64_t i2 = i1 + 1; i2 < bound; ++i2) {
                        const double d2 = d1 - iu_of(i2);
                        values.offer(d2);
                        if (all_iu_nonnegative && !(d2 >= floor)) continue;
                        for (std::int64_t i3 = i2 + 1; i3 < e - 2; ++i3) values.offer(d2 - iu_of(i3));
                    }
                }
            }
        }
        for (const UL& l : lists) values.offer(l.iu);
        return values.raised();
    }

    const std::int64_t max_run = std::min<std::int64_t>(max_pattern_length(m.L), kMaxBoundedRaisingRun);
    for (std::int64_t e = 0; e < n; ++e) {
        for (const auto& [s, info] : leaf[static_cast<std::size_t>(e)]) {
            const std::int64_t len = e - s + 1;
            if (len < 2 || len > max_run) continue;
            bool ok = !m.is_relaxed_root(item_of(s));
            for (std::int64_t a = s; ok && a <= e; ++a) {
                for (std::int64_t b = a + 1; ok && b <= e; ++b) ok = !m.same_feature(item_of(a), item_of(b));
            }
            for (std::int64_t a = s; ok && a <= e; ++a) ok = passes_gain_gate(lists[static_cast<std::size_t>(a)].ig, m.G);
            // The only run left is the pair itself, judged against all rows.
            if (ok) {
                const double g =
                    information_gain_from_child_parent_counts(info.class_counts, info.count, root, n_root);
                ok = passes_gain_gate(g, m.G);
            }
            if (ok) values.offer(info.utility);
        }
    }
    return values.raised();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Utility lists
// ---------------------------------------------------------------------------------------------

void UL::add(std::int32_t tid, double u, double r) {
    elements.push_back(El{tid, u, r});
    iu += u;
    ru += r;
}

void UL::seal() {
    if (sealed) return;
    const std::size_t n = elements.size();
    tids.resize(n);
    ius.resize(n);
    rus.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        tids[i] = elements[i].tid;
        ius[i] = elements[i].iu;
        rus[i] = elements[i].ru;
    }
    sealed = true;
}

void UL::seal_from_arrays(std::vector<std::int32_t> t, std::vector<double> u, std::vector<double> r) {
    tids = std::move(t);
    ius = std::move(u);
    rus = std::move(r);
    iu = 0;
    for (const double v : ius) iu += v;
    ru = 0;
    for (const double v : rus) ru += v;
    elements.clear();
    elements.reserve(tids.size());
    for (std::size_t i = 0; i < tids.size(); ++i) elements.push_back(El{tids[i], ius[i], rus[i]});
    sealed = true;
}

void UL::compute_ig(const UL* parent, std::span<const std::int32_t> labels, std::int32_t n_cls) {
    if (tids.empty()) {
        ig = 0;
        return;
    }
    n_cls = class_table_width(labels, n_cls);
    if (parent != nullptr) {
        const auto counts = class_counts_of(parent->tids, labels, n_cls);
        ig = gain_against(tids, counts, static_cast<std::int64_t>(parent->tids.size()), labels, n_cls);
    } else {
        const auto counts = root_class_counts(labels, n_cls);
        ig = gain_against(tids, counts, static_cast<std::int64_t>(labels.size()), labels, n_cls);
    }
}

// ---------------------------------------------------------------------------------------------
// THUIsl: predicates, saving, the join
// ---------------------------------------------------------------------------------------------

bool THUIsl::same_feature(std::int32_t a, std::int32_t b) const {
    return item_col != nullptr && same_source_column(*item_col, a, b);
}

bool THUIsl::candidate_conflicts_with_prefix(const std::vector<std::int32_t>& prefix, std::int32_t last,
                                             std::int32_t candidate) const {
    if (item_col == nullptr) return false;
    if (same_feature(last, candidate)) return true;
    for (const std::int32_t p : prefix) {
        if (p > 0 && same_feature(p, candidate)) return true;
    }
    return false;
}

bool THUIsl::is_relaxed_root(std::int32_t item) const {
    if (relaxed_cols.empty() || item <= 0 || item_col == nullptr) return false;
    if (static_cast<std::size_t>(item) > item_col->size()) return false;
    const std::int32_t col = (*item_col)[static_cast<std::size_t>(item - 1)];
    return std::find(relaxed_cols.begin(), relaxed_cols.end(), col) != relaxed_cols.end();
}

void THUIsl::save(const std::vector<std::int32_t>& items, const UL& list) {
    if (!items.empty() && is_relaxed_root(items.front())) {
        save_by_ig(items, list);
        return;
    }
    heap.offer(list.iu, items, list.ig);
    // Once the heap is full its top is the admission threshold of every later pattern.
    if (heap.full()) min_util = heap.threshold();
}

void THUIsl::save_by_ig(const std::vector<std::int32_t>& items, const UL& list) {
    relaxed_heap.offer(list.iu, items, list.ig);
    if (relaxed_heap.full()) min_ig = relaxed_heap.threshold();
}

UL THUIsl::child_ul(const UL* parent, const UL& X, const UL& Y, bool prune) const {
    UL out;
    out.item = Y.item;
    if (X.tids.empty() || Y.tids.empty()) return out;

    const std::size_t nx = X.tids.size();
    const std::size_t ny = Y.tids.size();
    std::vector<std::int32_t> t;
    std::vector<double> u;
    std::vector<double> r;
    const std::size_t room = std::min(nx, ny);
    t.reserve(room);
    u.reserve(room);
    r.reserve(room);

    double budget = X.iu + X.ru;
    std::size_t j = 0;  // over X
    std::size_t i = 0;  // over Y
    std::size_t pc = 0;  // parent cursor, forward only
    const std::size_t np = parent != nullptr ? parent->tids.size() : 0;
    while (j < nx && i < ny) {
        const std::int32_t tx = X.tids[j];
        const std::int32_t ty = Y.tids[i];
        if (tx < ty) {
            if (prune) {
                budget -= X.ius[j] + X.rus[j];
                if (min_util > budget) return out;
            }
            ++j;
        } else if (tx > ty) {
            ++i;
        } else {
            bool take = true;
            double pu = 0;
            if (parent != nullptr) {
                while (pc < np && parent->tids[pc] < tx) ++pc;
                if (pc >= np || parent->tids[pc] != tx) {
                    take = false;
                } else {
                    pu = parent->ius[pc];
                }
            }
            if (take) {
                t.push_back(tx);
                u.push_back(X.ius[j] + Y.ius[i] - pu);
                r.push_back(Y.rus[i]);
            }
            ++i;
            ++j;
        }
    }
    if (prune) {
        for (; j < nx; ++j) {
            budget -= X.ius[j] + X.rus[j];
            if (min_util > budget) return out;
        }
    }
    if (t.empty()) return out;
    seal_joined(out, std::move(t), std::move(u), std::move(r));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Exploration
// ---------------------------------------------------------------------------------------------

void THUIsl::explore(std::vector<std::int32_t> prefix, const std::vector<const UL*>& lists,
                     std::span<const std::int32_t> labels, std::int32_t n_cls, std::int32_t depth,
                     const UL* parent) {
    const auto n = static_cast<std::ptrdiff_t>(lists.size());
    const bool prefix_relaxed = !prefix.empty() && is_relaxed_root(prefix.front());

    std::vector<std::int32_t> items = prefix;
    items.push_back(0);
    for (std::ptrdiff_t k = n - 1; k >= 0; --k) {
        if (step()) return;
        const UL& list = *lists[static_cast<std::size_t>(k)];
        const double u = list.iu;
        items.back() = list.item;
        const bool relaxed = prefix.empty() ? is_relaxed_root(list.item) : prefix_relaxed;
        if (relaxed) {
            if (u > 0) save(items, list);
        } else if (u >= min_util && u > 0 && list.ig > G) {
            save(items, list);
        }
    }

    if (depth + 1 >= max_pattern_length(L)) return;

    // Parent rows of every child built at this level: the prefix's rows, or all rows at the top.
    const std::vector<std::int64_t> parent_counts =
        parent != nullptr ? class_counts_of(parent->tids, labels, n_cls) : root_class_counts(labels, n_cls);
    const std::int64_t n_parent =
        parent != nullptr ? static_cast<std::int64_t>(parent->tids.size()) : static_cast<std::int64_t>(labels.size());

    std::vector<UL> kept;
    std::vector<const UL*> kept_ptrs;
    std::vector<std::int64_t> scratch;
    DuplicateRowListFilter duplicates;
    LevelIndex index;
    if (n >= 2) build_level_index(index, lists, parent);
    const auto pos_of = [&](std::ptrdiff_t k) -> const std::int32_t* {
        return parent != nullptr ? index.pos[static_cast<std::size_t>(k)].data() : nullptr;
    };
    const auto mark = [&](const UL& X, std::ptrdiff_t xi, bool on) {
        const std::int32_t* px = pos_of(xi);
        for (std::size_t j = 0; j < X.tids.size(); ++j) {
            const std::int32_t at = px != nullptr ? px[j] : X.tids[j];
            index.slot[static_cast<std::size_t>(at)] = on ? static_cast<std::int32_t>(j) : -1;
        }
    };
    for (std::ptrdiff_t xi = n - 2; xi >= 0; --xi) {
        if (step()) return;
        const UL& X = *lists[static_cast<std::size_t>(xi)];
        bool relaxed_mode = false;
        if (depth == 0 && is_relaxed_root(X.item)) {
            if (!(X.iu > 0)) continue;
            relaxed_mode = true;
        } else {
            if (!passes_gain_gate(X.ig, G)) continue;
            if (depth >= 1 && prefix_relaxed) {
                if (!(X.iu > 0)) continue;
                relaxed_mode = true;
            } else if (!(X.iu + X.ru >= min_util && X.iu > 0)) {
                continue;
            }
        }

        kept.clear();
        duplicates.reset();
        if (index.usable) mark(X, xi, true);
        for (std::ptrdiff_t yi = xi + 1; yi < n; ++yi) {
            if (step()) return;  // the children built for X are dropped
            const UL& Y = *lists[static_cast<std::size_t>(yi)];
            if (candidate_conflicts_with_prefix(prefix, X.item, Y.item)) continue;
            bool prune = false;
            if (!(depth == 0 && is_relaxed_root(Y.item))) {
                if (Y.ig <= G) continue;
                if (!relaxed_mode) {
                    if (eucs_enabled && !eucs_cell_reaches(X.item, Y.item)) continue;
                    prune = true;
                }
            }
            UL child = index.usable ? join_marked(index, parent, X, pos_of(xi), Y, pos_of(yi), prune, min_util)
                                    : child_ul(parent, X, Y, prune);
            if (child.tids.empty()) continue;
            child.ig = gain_against(child.tids, parent_counts, n_parent, labels, n_cls, scratch);
            if (child.ig <= G) continue;
            if (!duplicates.keep(child.tids)) continue;
            kept.push_back(std::move(child));
        }
        if (index.usable) mark(X, xi, false);
        if (kept.empty()) continue;
        kept_ptrs.clear();
        for (const UL& c : kept) kept_ptrs.push_back(&c);
        std::vector<std::int32_t> next = prefix;
        next.push_back(X.item);
        explore(std::move(next), kept_ptrs, labels, n_cls, depth + 1, &X);
        if (deadline.passed()) return;
    }
}

bool THUIsl::eucs_cell_reaches(std::int32_t a, std::int32_t b) const {
    if (a <= 0 || b <= 0) return false;
    if (static_cast<std::size_t>(a) >= rank.size() || static_cast<std::size_t>(b) >= rank.size()) return false;
    const std::int32_t ra = rank[static_cast<std::size_t>(a)];
    const std::int32_t rb = rank[static_cast<std::size_t>(b)];
    if (ra < 0 || rb < 0 || ra == rb) return false;
    const std::uint64_t cell = eucs_cell_index(std::min(ra, rb), std::max(ra, rb), n_promising);
    if (cell >= eucs.size()) return false;
    return eucs[cell] >= min_util;
}

// ---------------------------------------------------------------------------------------------
// Seeding scan, leaf runs, threshold raising
// ---------------------------------------------------------------------------------------------

namespace {

// Items seeded for the search: promising by the threshold, or relaxed roots; in rank order.
PromisingItems seed_items(const THUIsl& m, std::span<const double> item_twu) {
    return promising_items_or(item_twu, m.min_util, [&m](std::int32_t id) { return m.is_relaxed_root(id); });
}

// The EUCS decision of the call (never for L = 1; a NaN maximum density keeps it off), with the
// rank table and the zeroed triangle when it is used. The density pass steps once per row on a count
// of its own (the seeding scan numbers the rows); false when the deadline passed in it.
bool decide_eucs(THUIsl& m, const TransactionDataCpp& td, const PromisingItems& seeded) {
    const std::int32_t n = seeded.size();
    m.eucs_enabled = false;
    m.n_promising = n;
    m.rank.assign(td.item_twu.size() + 1, -1);
    m.eucs.clear();
    if (m.L == 1 || n < 2) return true;
    const EucsSettings settings = read_eucs_settings(kEucsDefaultMaxDensity);
    std::uint64_t steps = 0;
    const auto density = [&] {
        return eucs_density_until(td, seeded, [&] { return m.deadline.step_aside(steps); }).value_or(1.0);
    };
    const bool use = eucs_decide(settings, n, density, NanDensityLimit::KeepsOff);
    if (m.deadline.passed()) return false;
    if (!use) return true;
    m.rank = seeded.rank;
    m.eucs.assign(eucs_cell_count(n), 0.0);
    m.eucs_enabled = true;
    return true;
}

// What the seeding scan fills: one list per seeded item (by rank) and, unless L = 1, the leaf runs.
struct SeedScan {
    std::vector<UL> lists;
    bool leaves = false;
    LeafTable leaf;
};

// One row's seeded items, sorted by rank, into the lists, the EUCS cells and the leaf runs: walked
// from the highest rank down, each item gets the row with its utility and the utility of the items
// above it; every run of rank-consecutive items ending at it gains the row.
void seed_row(THUIsl& m, std::int32_t tid, std::span<const SeedPair> pairs, double row_sum, std::int32_t label,
              std::int32_t n_cls, SeedScan& scan) {
    double ru_run = 0;
    for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(pairs.size()) - 1; k >= 0; --k) {
        const SeedPair& pk = pairs[static_cast<std::size_t>(k)];
        scan.lists[static_cast<std::size_t>(pk.rank)].add(tid, pk.u, ru_run);
        if (m.eucs_enabled) {
            for (std::size_t j = static_cast<std::size_t>(k) + 1; j < pairs.size(); ++j) {
                const SeedPair& pj = pairs[j];
                if (pj.item == pk.item || m.same_feature(pk.item, pj.item)) continue;
                if (pk.rank < 0 || pj.rank < 0 || pk.rank == pj.rank) continue;
                const std::uint64_t cell =
                    eucs_cell_index(std::min(pk.rank, pj.rank), std::max(pk.rank, pj.rank), m.n_promising);
                m.eucs[cell] += row_sum;
            }
        }
        if (scan.leaves) {
            auto& runs = scan.leaf[static_cast<std::size_t>(pk.rank)];
            double run = pk.u;
            for (std::ptrdiff_t j = k - 1; j >= 0; --j) {
                const SeedPair& pj = pairs[static_cast<std::size_t>(j)];
                if (pj.rank != pairs[static_cast<std::size_t>(j) + 1].rank - 1) break;
                run += pj.u;
                LeafInfo& info = runs[pj.rank];
                info.utility += run;
                info.count += 1;
                if (label >= 0) {
                    if (info.class_counts.empty()) info.class_counts.assign(static_cast<std::size_t>(n_cls), 0);
                    info.class_counts[static_cast<std::size_t>(label)] += 1;
                }
            }
        }
        ru_run += pk.u;
    }
}

// The one pass over the rows, one deadline step per row; false when the deadline passed.
bool seeding_scan(THUIsl& m, const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                  const PromisingItems& seeded, SeedScan& scan) {
    // An item_iu view that cannot serve every item gives no utility at all.
    const std::span<const double> item_iu =
        m.item_iu != nullptr ? std::span<const double>(*m.item_iu) : std::span<const double>();
    std::vector<SeedPair> pairs;
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        if (m.deadline.step()) return false;
        pairs.clear();
        double row_sum = 0;
        for_each_promising_utility(td, r, seeded.rank, item_iu,
                                   [&](std::size_t, std::int32_t id, std::int32_t rk, double u) {
                                       pairs.push_back(SeedPair{id, rk, u});
                                       row_sum += u;
                                   });
        if (pairs.empty()) continue;
        sort_row_by_rank(std::span<SeedPair>(pairs));
        seed_row(m, static_cast<std::int32_t>(r), pairs, row_sum, counted_label(labels, r, n_cls), n_cls, scan);
    }
    return true;
}

// Seals every seeded list, judges its item against all rows and frees its build buffer; the lists
// step by their occurrences (ListSteps), beside the scan's rows. False when the deadline passed.
bool seal_seeded(std::vector<UL>& lists, std::span<const std::int64_t> root, std::span<const std::int32_t> labels,
                 std::int32_t n_cls, std::int64_t n_rows, MiningDeadline& deadline) {
    std::vector<std::int64_t> lengths;
    lengths.reserve(lists.size());
    for (const UL& l : lists) lengths.push_back(static_cast<std::int64_t>(l.elements.size()));
    const ListSteps steps(lengths, n_rows);
    for (std::size_t r = 0; r < lists.size(); ++r) {
        if (steps.reached(deadline, r)) return false;
        UL& l = lists[r];
        l.seal();
        l.ig = gain_against(l.tids, root, static_cast<std::int64_t>(labels.size()), labels, n_cls);
        l.elements.clear();
        l.elements.shrink_to_fit();
    }
    return true;
}

}  // namespace

void THUIsl::mine(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls) {
    // Store views that can serve the whole search.
    const std::size_t n_items = td.item_twu.size();
    item_col = td.item_col.size() >= n_items ? &td.item_col : nullptr;
    item_iu = td.item_iu.size() >= n_items ? &td.item_iu : nullptr;
    tx_utilities = !td.tx_utilities.empty() ? &td.tx_utilities : nullptr;
    heap = TopKHeap(HeapKey::Utility, K, kHeapReserveHint);
    relaxed_heap = TopKHeap(HeapKey::Gain, K, kHeapReserveHint);
    min_ig = -std::numeric_limits<double>::infinity();

    const PromisingItems seeded = seed_items(*this, td.item_twu);
    const std::int32_t n = seeded.size();
    // Class counts per leaf run ending at each rank, per level of the search (the parent's and a
    // child's) and at the root.
    n_cls = class_table_width(labels, n_cls);
    ensure_class_tables(static_cast<std::int64_t>(n) + 2 * max_pattern_length(L) + 1, n_cls, sizeof(std::int64_t));
    SeedScan scan;
    scan.lists.resize(static_cast<std::size_t>(n));
    for (std::size_t r = 0; r < seeded.items.size(); ++r) scan.lists[r].item = seeded.items[r];
    scan.leaves = L != 1;
    scan.leaf.resize(scan.leaves ? static_cast<std::size_t>(n) : 0);
    if (!decide_eucs(*this, td, seeded)) return;
    if (!seeding_scan(*this, td, labels, n_cls, seeded, scan)) return;
    const std::vector<std::int64_t> root = root_class_counts(labels, n_cls);
    if (!seal_seeded(scan.lists, root, labels, n_cls, static_cast<std::int64_t>(td.transactions.size()), deadline)) {
        return;
    }
    if (scan.leaves && n >= 1) {
        min_util = raised_threshold(*this, scan.leaf, scan.lists, root, static_cast<std::int64_t>(labels.size()));
    }
    scan.leaf.clear();

    std::vector<const UL*> top;
    top.reserve(scan.lists.size());
    for (const UL& l : scan.lists) top.push_back(&l);
    explore({}, top, labels, n_cls, 0, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    std::span<const std::int32_t> labels, std::int32_t n_cls,
                                                    std::int32_t K, std::int32_t L, double G, double timeout_s,
                                                    const MiningClock& clock) {
    THUIsl miner(K, L, G, timeout_s, clock);
    miner.min_util = starting_threshold(td, K);
    miner.mine(td, labels, n_cls);
    return std::move(miner.heap).take();
}

std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(const TransactionDataCpp& td,
                                                            std::span<const std::int32_t> labels,
                                                            std::int32_t n_cls, std::int32_t K, std::int32_t L,
                                                            double G, const std::vector<std::int32_t>& relaxed_cols,
                                                            double timeout_s, const MiningClock& clock) {
    THUIsl miner(K, L, G, timeout_s, clock);
    miner.relaxed_cols = relaxed_cols;
    miner.min_util = starting_threshold(td, K);
    miner.mine(td, labels, n_cls);
    std::vector<PatternEntry> out = std::move(miner.heap).take();
    if (relaxed_cols.empty() || td.item_col.empty()) return out;
    std::vector<PatternEntry> relaxed = std::move(miner.relaxed_heap).take();
    out.insert(out.end(), std::make_move_iterator(relaxed.begin()), std::make_move_iterator(relaxed.end()));
    sort_by_gain_and_keep(out, K);
    return out;
}

}  // namespace tarsel
