// The three-item hot path. A scan over the rows builds a utility list per promising item; the
// pair phase joins lists into pair lists, saves pairs and records per first item an upper bound
// for its triples; the triple phase joins two pairs of one first item into triples. Pair lists
// whose bound reaches the thread's threshold may be kept in a budgeted cache for the triple phase.
// In a team, a thread gates by the higher of its own heap's threshold and the team's floor (the
// K-th best utility any heap has taken), so a team prunes about as much as one thread would.
#include "mining/mining_l3.hpp"

#include "mining/mining_common.hpp"
#include "mining/page_arena.hpp"
#include "module/env.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace tarsel {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Rows per block of the parallel list fill: 2048, or a multiple of it for many promising items, so
// that the per-block item counts (blocks x items) stay near the size of the store. It follows the
// store only, not the team size, and is a multiple of 256, the clock's rhythm.
constexpr std::size_t kL3ScanBlockRows = 2048;
constexpr std::size_t kL3ScanItemsPerBlockUnit = 1024;
// Pair lists up to this length may have their triple joins computed ahead by the team (a table
// of P x P joins per rank), when those joins visit at least this many rows of later pairs: below
// that the tasks cost more than they spread.
constexpr std::size_t kL3TaskedPairsMax = 512;
constexpr std::size_t kL3TaskedMinRows = std::size_t{1} << 18;

std::size_t scan_block_rows(std::size_t n_promising) {
    return kL3ScanBlockRows * std::max<std::size_t>(1, (n_promising + kL3ScanItemsPerBlockUnit - 1) / kL3ScanItemsPerBlockUnit);
}

// One promising item's rows, in ascending row order.
struct L3UL {
    std::int32_t item = 0;
    double iu = 0.0;
    double ru = 0.0;
    double ig = 0.0;
    std::vector<std::int32_t> tids;
    std::vector<double> ius;
    std::vector<double> rus;    // utility of the promising items of higher rank in the row
    std::vector<double> rmax;   // largest single utility among them
    std::vector<std::int32_t> class_counts;
};

// The common rows of two items i < j (by rank). Its rows live in the flat arrays of the pair list
// that holds it, at [off, off + len), as positions in i's list and in j's list (ascending), from
// which the row index (i's tids), u_i + u_j and u_i are read back; its class counts are at
// [cc, cc + n_cls). Eight bytes per row keep a cached list small. The pair's share of the
// remaining utility is not kept: no bound reads it (triples are bounded by rmax_sum).
struct L3PairUL {
    std::int32_t first = 0;
    std::int32_t second = 0;
    std::int32_t second_rank = -1;
    double iu = 0.0;
    double rmax_sum = 0.0;
    double ig = 0.0;
    std::size_t off = 0;
    std::size_t len = 0;
    std::size_t cc = 0;
};

// Positions of a pair list. A join writes its positions straight to the end (room for the most it
// can write, then the size it found); the room is not initialised, since every entry read was
// written.
class PosBuf {
public:
    const std::int32_t* data() const { return p_.get(); }
    std::size_t size() const { return size_; }

    // Room for n entries after the current ones.
    std::int32_t* room(std::size_t n) {
        if (size_ + n > cap_) {
            const std::size_t cap = std::max(size_ + n, 2 * cap_);
            auto grown = std::make_unique_for_overwrite<std::int32_t[]>(cap);
            if (size_ > 0) std::copy(p_.get(), p_.get() + size_, grown.get());
            p_ = std::move(grown);
            cap_ = cap;
        }
        return p_.get() + size_;
    }
    void set_size(std::size_t n) { size_ = n; }
    void clear() { size_ = 0; }

private:
    std::unique_ptr<std::int32_t[]> p_;
    std::size_t cap_ = 0;
    std::size_t size_ = 0;
};

// The retained pairs of one first item, in ascending rank of the second item. One set of flat
// arrays per list keeps a reused list free of per-pair allocations.
struct L3PairList {
    std::vector<L3PairUL> pairs;
    PosBuf pos_i;
    PosBuf pos_j;
    std::vector<std::int32_t> counts;

    std::size_t size() const { return pairs.size(); }
    void clear() {
        pairs.clear();
        pos_i.clear();
        pos_j.clear();
        counts.clear();
    }
    // Drops what a rejected pair appended after its header.
    void roll_back(const L3PairUL& p) {
        pos_i.set_size(p.off);
        pos_j.set_size(p.off);
        counts.resize(p.cc);
    }
    std::span<const std::int32_t> first_positions(const L3PairUL& p) const { return {pos_i.data() + p.off, p.len}; }
    std::span<const std::int32_t> class_counts(const L3PairUL& p, std::int32_t n_cls) const {
        return {counts.data() + p.cc, static_cast<std::size_t>(n_cls)};
    }
};

// A pair list as the triple phase reads it: from a thread's working list or from the cache.
struct PairListView {
    std::span<const L3PairUL> pairs;
    const std::int32_t* pos_i = nullptr;
    const std::int32_t* pos_j = nullptr;
    std::size_t n_pos = 0;

    std::size_t size() const { return pairs.size(); }
    std::span<const std::int32_t> first_positions(const L3PairUL& p) const { return {pos_i + p.off, p.len}; }
    const std::int32_t* second_positions(const L3PairUL& p) const { return pos_j + p.off; }
};

PairListView view_of(const L3PairList& pl) {
    return PairListView{pl.pairs, pl.pos_i.data(), pl.pos_j.data(), pl.pos_i.size()};
}

// A pair list in the cache: its headers, and its positions, which a long list keeps in the call's
// cache arena and a short one in a buffer of its own (so that a call caching little touches no
// arena page). Class counts are not kept: nothing past the pair phase reads them.
struct CachedPairList {
    std::vector<L3PairUL> pairs;
    std::unique_ptr<std::int32_t[]> own;       // a short list's positions: i's, then j's
    const std::int32_t* pos_i = nullptr;
    const std::int32_t* pos_j = nullptr;
    std::size_t n_pos = 0;

    PairListView view() const { return PairListView{pairs, pos_i, pos_j, n_pos}; }
};

// One arena for the cached lists of all threads: lists are packed end to end, so the fresh memory
// the cache writes is what it keeps (with an arena per thread, each thread's first pages would be
// written in part). Taking room holds the lock; the copy into it does not.
class CacheArena {
public:
    std::int32_t* take(std::size_t n) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arena_.take_int32(n);
    }

private:
    PageArena arena_;
    std::mutex mutex_;
};

// Lists of fewer positions than this are copied to a buffer of their own when admitted.
constexpr std::size_t kL3MinArenaPositions = std::size_t{1} << 15;

// Copies the positions of a list the budget admitted; its working buffers stay with the thread.
void admit_to_cache(const L3PairList& pl, CacheArena& arena, CachedPairList& slot) {
    const std::size_t n = pl.pos_i.size();
    std::int32_t* out = nullptr;
    if (n < kL3MinArenaPositions) {
        slot.own = std::make_unique_for_overwrite<std::int32_t[]>(2 * n);
        out = slot.own.get();
    } else {
        out = arena.take(2 * n);
    }
    std::copy(pl.pos_i.data(), pl.pos_i.data() + n, out);
    std::copy(pl.pos_j.data(), pl.pos_j.data() + n, out + n);
    slot.pos_i = out;
    slot.pos_j = out + n;
    slot.pairs.assign(pl.pairs.begin(), pl.pairs.end());
    slot.n_pos = n;
}

// ---- gain --------------------------------------------------------------------------------

// Parent first, as the L=3 phases call it; the rule is the shared one (NaN when the child holds
// every parent row).
double l3_ig_from_counts(std::span<const std::int32_t> parent_counts, std::int64_t n_parent,
                         std::span<const std::int32_t> child_counts, std::int64_t n_child) {
    return information_gain_from_child_parent_counts(child_counts, n_child, parent_counts, n_parent);
}

// ---- environment -------------------------------------------------------------------------

// The cache budget: a whole unsigned value; a leading minus wraps around (the budget is then
// compared as a signed count, so it admits nothing), more than 64 bits give the default.
constexpr env::UnsignedRule kCacheBudgetRule{env::Trailing::Refuse, env::Minus::Wraps, env::Overflow::NoNumber};

// ---- row lists ---------------------------------------------------------------------------

// Per row of the store: the class its label counts in, or -1 (no label, or one outside 0 .. n_cls-1).
std::vector<std::int32_t> row_classes(std::size_t n_rows, std::span<const std::int32_t> labels, std::int32_t n_cls) {
    std::vector<std::int32_t> out(n_rows, -1);
    for (std::size_t t = 0; t < n_rows && t < labels.size(); ++t) {
        const std::int32_t y = labels[t];
        if (y >= 0 && y < n_cls) out[t] = y;
    }
    return out;
}

// A map from row index to a position in one list (-1 elsewhere), one per thread, set for one list
// at a time: joins look rows up in it instead of walking both lists, which keeps the join linear
// in the other list and free of unpredictable branches.
struct RowPositions {
    std::vector<std::int32_t> pos;

    void set(std::span<const std::int32_t> tids) {
        for (std::size_t k = 0; k < tids.size(); ++k) pos[static_cast<std::size_t>(tids[k])] = static_cast<std::int32_t>(k);
    }
    void clear(std::span<const std::int32_t> tids) {
        for (const std::int32_t t : tids) pos[static_cast<std::size_t>(t)] = -1;
    }
};

// Positions of the common rows of `rows` and the mapped list: out_self[k] indexes `rows`, out_mapped[k]
// the mapped list, k ascending in row order; returns the count. Both outputs need room for
// rows.size() entries.
std::size_t join_positions(std::span<const std::int32_t> rows, const RowPositions& mapped, std::int32_t* out_self,
                           std::int32_t* out_mapped) {
    std::int32_t* so = out_self;
    std::int32_t* mo = out_mapped;
    const std::size_t m = rows.size();
    const std::int32_t* t = rows.data();
    const std::int32_t* map = mapped.pos.data();
    std::size_t c = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::int32_t p = map[t[k]];
        so[c] = static_cast<std::int32_t>(k);
        mo[c] = p;
        c += p >= 0 ? 1 : 0;
    }
    return c;
}

struct JoinScratch {
    std::vector<std::int32_t> self;
    std::vector<std::int32_t> mapped;
};

// The same positions by merging the two sorted row lists, for stores whose rows hold an item more
// than once: the k-th occurrence of a row in one list meets its k-th occurrence in the other.
// Both outputs need room for min(rows.size(), mapped_rows.size()) entries.
std::size_t merge_positions(std::span<const std::int32_t> rows, std::span<const std::int32_t> mapped_rows,
                            std::int32_t* out_self, std::int32_t* out_mapped) {
    std::size_t a = 0;
    std::size_t b = 0;
    std::size_t c = 0;
    while (a < rows.size() && b < mapped_rows.size()) {
        if (rows[a] < mapped_rows[b]) {
            ++a;
        } else if (mapped_rows[b] < rows[a]) {
            ++b;
        } else {
            out_self[c] = static_cast<std::int32_t>(a++);
            out_mapped[c] = static_cast<std::int32_t>(b++);
            ++c;
        }
    }
    return c;
}

// The pair of list_i (its rows mapped in rows_i) and list_j, rank i < rank j, appended to `out`:
// common rows ascending, with the largest remaining single utility of j's rows summed.
// A pair without common rows has len 0 and appends nothing.
L3PairUL build_pair_ul_l3(const L3UL& list_i, const RowPositions& rows_i, const L3UL& list_j, std::int32_t rank_j,
                          std::span<const std::int32_t> row_class, std::int32_t n_cls, bool repeats,
                          L3PairList& out) {
    L3PairUL p;
    p.first = list_i.item;
    p.second = list_j.item;
    p.second_rank = rank_j;
    p.off = out.pos_i.size();
    p.cc = out.counts.size();
    if (list_i.tids.empty() || list_j.tids.empty()) return p;
    // The positions go straight to the end of the list.
    const std::size_t n = list_j.tids.size();
    std::int32_t* in_i = out.pos_i.room(n);
    std::int32_t* in_j = out.pos_j.room(n);
    const std::size_t m = repeats ? merge_positions(list_j.tids, list_i.tids, in_j, in_i)
                                  : join_positions(list_j.tids, rows_i, in_j, in_i);
    if (m == 0) return p;
    p.len = m;
    out.pos_i.set_size(p.off + m);
    out.pos_j.set_size(p.off + m);
    out.counts.resize(p.cc + static_cast<std::size_t>(n_cls), 0);
    std::int32_t* counts = out.counts.data() + p.cc;
    for (std::size_t k = 0; k < m; ++k) {
        const auto b = static_cast<std::size_t>(in_j[k]);
        const auto a = static_cast<std::size_t>(in_i[k]);
        p.iu += list_i.ius[a] + list_j.ius[b];
        p.rmax_sum += list_j.rmax[b];
        const std::int32_t y = row_class[static_cast<std::size_t>(list_j.tids[b])];
        if (y >= 0) ++counts[y];
    }
    return p;
}

// The positions (in the first item's list) common to two pairs of one first item, ascending; the
// rows of a triple are the first item's rows at these positions.
void reconstruct_triplet_tid_l3(std::span<const std::int32_t> pos_a, std::span<const std::int32_t> pos_b,
                                std::vector<std::int32_t>& out) {
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < pos_a.size() && b < pos_b.size()) {
        if (pos_a[a] < pos_b[b]) {
            ++a;
        } else if (pos_b[b] < pos_a[a]) {
            ++b;
        } else {
            out.push_back(pos_a[a]);
            ++a;
            ++b;
        }
    }
}

// ---- the call's shared, read-only state ----------------------------------------------------

struct L3Context {
    const TransactionDataCpp& td;
    std::int32_t n_cls;
    std::int32_t K;
    double G;
    std::int32_t n;                          // promising items
    std::vector<std::int32_t> rank_of;       // by item id, -1 when not promising
    std::vector<L3UL> lists;                 // by rank
    std::vector<std::int32_t> row_class;     // by row
    std::vector<std::int32_t> root_counts;
    std::int64_t n_root = 0;
    bool eucs = false;
    std::vector<double> tri;
    bool repeats = false;                    // some list holds a row more than once
    std::size_t max_list = 0;                // longest list

    double tri_cell(std::int64_t a, std::int64_t b) const { return tri[eucs_cell_index(a, b, n)]; }
};

// Per-thread scratch, reused across outer ranks.
struct ThreadScratch {
    RowPositions pos_i;
    RowPositions pos_a;
    JoinScratch join;
    std::unordered_set<std::uint64_t> hash_set;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> kept_positions;
    std::vector<double> u_first_pair;      // by position in the first item's list
    std::vector<std::int32_t> class_at;    // by position in the first item's list
    std::vector<double> u_pair;            // by pair position
    std::vector<std::int32_t> counts;
    std::vector<std::int32_t> counts2;     // two banks of class counts
    std::vector<std::int32_t> items = std::vector<std::int32_t>(3, 0);

    // Row-indexed maps need n_rows entries, position-indexed ones the longest list.
    ThreadScratch(std::size_t n_rows, std::size_t max_list) {
        pos_i.pos.assign(n_rows, -1);
        pos_a.pos.assign(max_list, -1);
        u_first_pair.assign(max_list, 0.0);
    }
};

// Duplicate removal drops a candidate exactly when a kept sibling has the same rows; the key
// (row_list_key of the rows at the positions) only picks which kept siblings are compared in full.
std::uint64_t row_list_key_at(std::span<const std::int32_t> tids, std::span<const std::int32_t> positions) {
    std::uint64_t s1 = 0;
    std::uint64_t s2 = 0;
    for (const std::int32_t p : positions) {
        const auto r = static_cast<std::uint64_t>(static_cast<std::uint32_t>(tids[static_cast<std::size_t>(p)]));
        s1 += r;
        s2 += r * r;
    }
    return row_list_key(s1, s2, positions.size());
}

// Whether the rows of `tids` at two position lists are the same.
bool same_rows(std::span<const std::int32_t> tids, std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (tids[static_cast<std::size_t>(a[k])] != tids[static_cast<std::size_t>(b[k])]) return false;
    }
    return true;
}

// The retained pairs of first rank i, in ascending rank of the second item; returns the summed
// row count of the retained pairs.
std::int64_t build_pair_list(const L3Context& cx, std::int32_t i, double thr_t, L3PairList& out,
                             ThreadScratch& s) {
    out.clear();
    s.hash_set.clear();
    std::int64_t total = 0;
    const L3UL& li = cx.lists[static_cast<std::size_t>(i)];
    const auto& item_col = cx.td.item_col;
    if (!cx.repeats) s.pos_i.set(li.tids);
    for (std::int32_t j = i + 1; j < cx.n; ++j) {
        const L3UL& lj = cx.lists[static_cast<std::size_t>(j)];
        if (same_source_column(item_col, li.item, lj.item)) continue;
        if (cx.G >= lj.ig) continue;
        if (cx.eucs && thr_t > cx.tri_cell(i, j)) continue;
        L3PairUL p = build_pair_ul_l3(li, s.pos_i, lj, j, cx.row_class, cx.n_cls, cx.repeats, out);
        if (p.len == 0) continue;
        p.ig = l3_ig_from_counts(cx.root_counts, cx.n_root, out.class_counts(p, cx.n_cls),
                                 static_cast<std::int64_t>(p.len));
        if (cx.G >= p.ig) {
            out.roll_back(p);
            continue;
        }
        const auto pos = out.first_positions(p);
        const std::uint64_t h = row_list_key_at(li.tids, pos);
        if (!s.hash_set.insert(h).second) {
            // Rows are compared, not positions: a row held twice by i has two positions.
            bool dup = false;
            for (const L3PairUL& q : out.pairs) {
                if (same_rows(li.tids, out.first_positions(q), pos)) {
                    dup = true;
                    break;
                }
            }
            if (dup) {
                out.roll_back(p);
                continue;
            }
        }
        total += static_cast<std::int64_t>(p.len);
        out.pairs.push_back(p);
    }
    if (!cx.repeats) s.pos_i.clear(li.tids);
    return total;
}

struct KeptTriple {
    std::int32_t b = 0;     // index of the second pair in the pair list
    double utility = 0.0;
    double ig = 0.0;
};

// The join of two pairs (i, M) and (i, N) of one first item, before any threshold gate: its
// utility, its gain against i's rows and the summary key of its rows.
struct TripleJoin {
    double utility = 0.0;
    double ig = 0.0;
    std::uint64_t key = 0;
    bool done = false;
};

// The first item of a run of triples: its list and the class of each of its rows, by position.
struct FirstItem {
    const L3UL& list;
    std::span<const std::int32_t> class_at;
    // Rows are summarised by their index when a row may sit at two positions of the list (a row
    // holding an item twice), else by their position, which saves reading the row index.
    bool row_key = false;
    // u_i + u_j of every pair of the list at each of its rows, laid out as the pair positions.
    std::span<const double> u_pair;
};

// u_i + u_j of each pair of first item i at each of its rows, filled once per first item since
// every pair is joined with several first pairs; the sums are those the join would form.
void pair_utilities(const L3Context& cx, const L3UL& li, const PairListView& pl, std::vector<double>& out) {
    out.resize(pl.n_pos);
    const double* ui = li.ius.data();
    for (const L3PairUL& p : pl.pairs) {
        const double* uj = cx.lists[static_cast<std::size_t>(p.second_rank)].ius.data();
        const std::int32_t* pi = pl.pos_i + p.off;
        const std::int32_t* pj = pl.second_positions(p);
        double* o = out.data() + p.off;
        for (std::size_t q = 0; q < p.len; ++q) o[q] = ui[static_cast<std::size_t>(pi[q])] + uj[static_cast<std::size_t>(pj[q])];
    }
}

bool first_pair_passes(const L3PairUL& A, double thr_t, double G) {
    return !(G >= A.ig || thr_t > A.iu + A.rmax_sum || A.iu <= 0.0);
}

// The gates on the later pair B of a triple (i, M, N), read before its rows are joined.
bool second_pair_passes(const L3Context& cx, const L3UL& li, const L3PairUL& A, const L3PairUL& B, double thr_t) {
    const auto& item_col = cx.td.item_col;
    const std::int32_t N = B.second;
    if (same_source_column(item_col, li.item, N) || same_source_column(item_col, A.second, N)) return false;
    if (cx.G >= B.ig) return false;
    if (cx.eucs) {
        const std::int32_t rank_m = A.second_rank;
        const std::int32_t rank_n = B.second_rank;
        if (rank_m < 0 || rank_n < 0 || rank_m == rank_n) return false;
        if (thr_t > cx.tri_cell(std::min(rank_m, rank_n), std::max(rank_m, rank_n))) return false;
    }
    return A.len != 0 && B.len != 0 && !li.tids.empty();
}

// Maps the rows of first pair A in `s` (by position in i's list) with u_i + u_M at each of them,
// for joins with every later pair; release_first_pair undoes the map.
void prepare_first_pair(const L3Context& cx, const L3UL& li, const PairListView& pl, const L3PairUL& A,
                        ThreadScratch& s) {
    const double* ius_i = li.ius.data();
    const double* ius_m = cx.lists[static_cast<std::size_t>(A.second_rank)].ius.data();
    const auto first_a = pl.first_positions(A);
    const std::int32_t* second_a = pl.second_positions(A);
    s.pos_a.set(first_a);
    for (std::size_t k = 0; k < first_a.size(); ++k) {
        const auto at = static_cast<std::size_t>(first_a[k]);
        s.u_first_pair[at] = ius_i[at] + ius_m[static_cast<std::size_t>(second_a[k])];
    }
}

void release_first_pair(const PairListView& pl, const L3PairUL& A, ThreadScratch& s) {
    s.pos_a.clear(pl.first_positions(A));
}

// Joins B with the first pair prepared in `s`. One pass over the common rows gives the utility
// (added in row order), the summary key of the rows and the class counts (two banks, so that
// neighbouring rows of one class do not wait on each other). The gain is left out of a triple
// whose utility is below `reject_below`: the caller, whose threshold is at least that, rejects it
// first.
TripleJoin join_triple(const L3Context& cx, const FirstItem& fi, const PairListView& pl, const L3PairUL& B,
                       ThreadScratch& s, double reject_below) {
    const L3UL& li = fi.list;
    const auto n_cls_z = static_cast<std::size_t>(cx.n_cls);
    const double* ius_i = li.ius.data();
    const std::int32_t* tids_i = li.tids.data();
    const auto first_b = pl.first_positions(B);
    const double* u_b = fi.u_pair.data() + B.off;
    if (s.join.self.size() < first_b.size()) {
        s.join.self.resize(first_b.size());
        s.join.mapped.resize(first_b.size());
    }
    const std::size_t m = join_positions(first_b, s.pos_a, s.join.self.data(), s.join.mapped.data());
    double U = 0.0;
    std::uint64_t s1 = 0;
    std::uint64_t s2 = 0;
    const double* u_im = s.u_first_pair.data();
    const std::int32_t* common = s.join.self.data();
    const std::int32_t* class_at = fi.class_at.data();
    const bool row_key = fi.row_key;
    s.counts2.assign(2 * n_cls_z, 0);
    std::int32_t* banks = s.counts2.data();
    for (std::size_t k = 0; k < m; ++k) {
        const auto q = static_cast<std::size_t>(common[k]);
        const auto at_i = static_cast<std::size_t>(first_b[q]);
        const double ui = ius_i[at_i];
        const double u_in = u_b[q];
        U += (u_im[at_i] + u_in) - ui;
        const auto r = row_key ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(tids_i[at_i]))
                               : static_cast<std::uint64_t>(at_i);
        s1 += r;
        s2 += r * r;
        const std::int32_t y = class_at[at_i];
        if (y >= 0) ++banks[(k & 1U) * n_cls_z + static_cast<std::size_t>(y)];
    }
    TripleJoin j;
    j.utility = U;
    j.key = row_list_key(s1, s2, m);
    j.done = true;
    // The caller rejects a utility below its threshold before it reads the gain.
    if (reject_below > U || U <= 0.0) return j;
    s.counts.resize(n_cls_z);
    for (std::size_t c = 0; c < n_cls_z; ++c) s.counts[c] = banks[c] + banks[n_cls_z + c];
    // The child size counts every common row, labelled or not.
    j.ig = l3_ig_from_counts(li.class_counts, static_cast<std::int64_t>(li.tids.size()), s.counts,
                             static_cast<std::int64_t>(m));
    return j;
}

// Joins computed ahead of the gates, one row of P entries per first pair (entry b of row a for
// the pair at b).
struct TripleJoinTable {
    std::size_t P = 0;
    std::vector<TripleJoin> joins;

    const TripleJoin* find(std::size_t a, std::size_t b) const {
        if (joins.empty()) return nullptr;
        const TripleJoin& j = joins[a * P + b];
        return j.done ? &j : nullptr;
    }
};

bool worth_tasks(const PairListView& pl) {
    const std::size_t P = pl.size();
    if (P < 3 || P > kL3TaskedPairsMax) return false;
    std::size_t rows = 0;
    for (std::size_t b = 1; b < P; ++b) rows += b * pl.pairs[b].len;   // each later pair meets b first pairs
    return rows >= kL3TaskedMinRows;
}

// Computes every join of first rank i whose pairs pass the gates at `thr_start`, one task per
// first pair. The threshold only rises while the rank is worked, so every join the gates let
// through later is among them; the gates themselves are applied afterwards, in order, by the
// caller. Tasks use the scratch of the thread that runs them.
void precompute_triple_joins(const L3Context& cx, const FirstItem& fi, const PairListView& pl, double thr_start,
                             std::vector<std::unique_ptr<ThreadScratch>>& task_scratch, TripleJoinTable& table) {
    const std::size_t P = pl.size();
    table.P = P;
    table.joins.assign(P * P, TripleJoin{});
    OmpRegion tasks;
    for (std::size_t a = P - 1; a-- > 0;) {
        if (!first_pair_passes(pl.pairs[a], thr_start, cx.G)) continue;
        tasks.spawn([&, a] {
            auto& own = task_scratch[static_cast<std::size_t>(omp_get_thread_num())];
            if (!own) own = std::make_unique<ThreadScratch>(0, cx.max_list);
            const L3PairUL& A = pl.pairs[a];
            prepare_first_pair(cx, fi.list, pl, A, *own);
            for (std::size_t b = a + 1; b < P; ++b) {
                const L3PairUL& B = pl.pairs[b];
                if (second_pair_passes(cx, fi.list, A, B, thr_start)) {
                    table.joins[a * P + b] = join_triple(cx, fi, pl, B, *own, thr_start);
                }
            }
            release_first_pair(pl, A, *own);
        });
    }
    OmpRegion::wait_tasks();
    tasks.rethrow_if_failed();
}

// The K-th largest utility among the main heap's entries and every pattern a thread heap of the
// phase has taken so far (minus infinity until there are K). A thread heap evicts only what K
// better entries of its own outrank, so the K patterns returned are at least this good and a
// candidate below it can be dropped by every thread, however little its own heap holds. As with
// any other threshold, a triple dropped early no longer hides a later one of the same rows; which
// one that is already depends on the team size when each thread gates by its own heap alone.
class SharedFloor {
public:
    SharedFloor(std::size_t k, const std::vector<PatternEntry>& seed) : k_(k) {
        for (const PatternEntry& e : seed) push(e.utility);
        publish();
    }
    double value() const { return value_.load(std::memory_order_relaxed); }
    void add(double utility) {
        if (utility < value()) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        push(utility);
        publish();
    }

private:
    void push(double u) {
        heap_.push_back(u);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
        if (heap_.size() > k_) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
            heap_.pop_back();
        }
    }
    void publish() {
        if (heap_.size() == k_) value_.store(heap_.front(), std::memory_order_relaxed);
    }

    std::size_t k_;
    std::vector<double> heap_;
    std::mutex mutex_;
    std::atomic<double> value_{kNegInf};
};

// The threshold a thread gates by: its own, or the team's floor when that is higher.
double gate_threshold(const TopKHeap& heap, const SharedFloor* floor) {
    return floor == nullptr ? heap.threshold() : std::max(heap.threshold(), floor->value());
}

// Forms the triples of first rank i from its pair list and offers them to the thread's heap, in
// the order of the rules: first pairs from the second-to-last down, later pairs ascending, the
// kept triples of a first pair offered from the last kept to the first. Joins missing from
// `table` (or all, without one) are computed here.
void triples_of_item(const L3Context& cx, const FirstItem& fi, const PairListView& pl, const TripleJoinTable& table,
                     TopKHeap& heap, SharedFloor* floor, ThreadScratch& s, std::vector<KeptTriple>& kept) {
    const L3UL& li = fi.list;
    const double G = cx.G;
    for (std::size_t a = pl.size() - 1; a-- > 0;) {
        const double thr_t = gate_threshold(heap, floor);
        const L3PairUL& A = pl.pairs[a];
        if (!first_pair_passes(A, thr_t, G)) continue;
        kept.clear();
        s.hash_set.clear();
        bool prepared = false;
        const auto first_a = pl.first_positions(A);
        for (std::size_t b = a + 1; b < pl.size(); ++b) {
            const L3PairUL& B = pl.pairs[b];
            if (!second_pair_passes(cx, li, A, B, thr_t)) continue;
            const TripleJoin* found = table.find(a, b);
            TripleJoin j;
            if (found != nullptr) {
                j = *found;
            } else {
                if (!prepared) {
                    prepare_first_pair(cx, li, pl, A, s);
                    prepared = true;
                }
                j = join_triple(cx, fi, pl, B, s, thr_t);
            }
            if (thr_t > j.utility || j.utility <= 0.0) continue;
            if (G >= j.ig) continue;
            if (!s.hash_set.insert(j.key).second) {
                // A key shared with a kept sibling: compare the rows themselves.
                s.rows.clear();
                reconstruct_triplet_tid_l3(first_a, pl.first_positions(B), s.rows);
                bool dup = false;
                for (const KeptTriple& k : kept) {
                    s.kept_positions.clear();
                    reconstruct_triplet_tid_l3(first_a, pl.first_positions(pl.pairs[static_cast<std::size_t>(k.b)]),
                                               s.kept_positions);
                    if (same_rows(li.tids, s.kept_positions, s.rows)) {
                        dup = true;
                        break;
                    }
                }
                if (dup) continue;
            }
            kept.push_back(KeptTriple{static_cast<std::int32_t>(b), j.utility, j.ig});
        }
        if (prepared) release_first_pair(pl, A, s);
        for (std::size_t k = kept.size(); k-- > 0;) {
            const KeptTriple& t = kept[k];
            if (t.utility >= gate_threshold(heap, floor) && t.utility > 0.0 && t.ig > G) {
                s.items[0] = li.item;
                s.items[1] = A.second;
                s.items[2] = pl.pairs[static_cast<std::size_t>(t.b)].second;
                if (heap.offer(t.utility, s.items, t.ig) && floor != nullptr) floor->add(t.utility);
            }
        }
    }
}

// After a parallel phase: raises its first exception again; false when its deadline passed, so
// what its threads found is dropped; otherwise merges the thread heaps into the main heap by the
// phase's tie rule (thread 0 first on one thread, the canonical order on a team).
bool finish_phase(const OmpRegion& region, std::vector<TopKHeap>& heaps, HeapTies ties, TopKHeap& main_heap) {
    region.rethrow_if_failed();
    if (region.stopped()) return false;
    merge_thread_heaps(heaps, main_heap, ties);
    return true;
}

// ---- the call's set-up and its row scan ----------------------------------------------------

L3Context l3_context(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                     std::int32_t K, double G, const PromisingItems& promising) {
    const std::int32_t n = promising.size();
    L3Context cx{td, n_cls, K, G, n, promising.rank, {}, row_classes(td.transactions.size(), labels, n_cls), {}, 0,
                 false, {}};
    cx.lists.resize(static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < n; ++r) {
        L3UL& l = cx.lists[static_cast<std::size_t>(r)];
        l.item = promising.items[static_cast<std::size_t>(r)];
        l.class_counts.assign(static_cast<std::size_t>(n_cls), 0);
    }
    cx.root_counts.assign(static_cast<std::size_t>(n_cls), 0);
    for (const std::int32_t y : labels) {
        if (y >= 0 && y < n_cls) ++cx.root_counts[static_cast<std::size_t>(y)];
    }
    cx.n_root = static_cast<std::int64_t>(labels.size());
    return cx;
}

// Class tables of n promising items on the default team: one per list, a bank of n per thread for
// the list fill and a pair list of up to n pairs per thread, the triple counts (three per thread)
// and the root counts.
std::int64_t l3_class_tables(std::int64_t n) {
    const std::int64_t T = std::max(1, omp_get_max_threads());
    return n * (1 + 2 * T) + 3 * T + 1;
}

RowBlocks l3_blocks(std::size_t n_rows, std::size_t n_promising) {
    const auto block_rows = static_cast<std::int64_t>(scan_block_rows(n_promising));
    const auto rows = static_cast<std::int64_t>(n_rows);
    return RowBlocks{(rows + block_rows - 1) / block_rows, block_rows, rows};
}

// One triangle of co-occurrence utilities, only for a sparse store of many items; a maximum density
// that is not a number never turns it off.
void l3_decide_eucs(const BlockCounts& counts, L3Context& cx) {
    const EucsSettings s = read_eucs_settings(kEucsDefaultMaxDensityL3);
    cx.eucs = eucs_decide(s, cx.n, [&counts] { return counts.density(); }, NanDensityLimit::NeverTurnsOff);
    if (cx.eucs) cx.tri.assign(static_cast<std::size_t>(eucs_cell_count(cx.n)), 0.0);
}

// The triangle, serial and in row order, so that its sums do not depend on the thread count: a row
// adds its promising utility (summed in row order) to the cell of every two of its items of
// different ids, ranks and columns. False when the deadline passed.
bool l3_fill_triangle(const TransactionDataCpp& td, const RowStepStop& step, L3Context& cx) {
    const auto& item_col = td.item_col;
    std::vector<std::pair<std::int32_t, std::int32_t>> row_ranks;  // (rank, item)
    for (std::size_t t = 0; t < td.transactions.size(); ++t) {
        if (step(static_cast<std::int64_t>(t))) return false;
        row_ranks.clear();
        double S = 0.0;
        for_each_promising_utility(td, t, cx.rank_of, [&](std::size_t, std::int32_t id, std::int32_t rk, double u) {
            row_ranks.emplace_back(rk, id);
            S += u;
        });
        for (std::size_t a = 0; a < row_ranks.size(); ++a) {
            for (std::size_t b = a + 1; b < row_ranks.size(); ++b) {
                const auto [ra, ia] = row_ranks[a];
                const auto [rb, ib] = row_ranks[b];
                if (ia == ib || ra == rb || same_source_column(item_col, ia, ib)) continue;
                cx.tri[eucs_cell_index(std::min(ra, rb), std::max(ra, rb), cx.n)] += S;
            }
        }
    }
    return true;
}

// The writer of one block of the list fill: rows and utilities, the utility sum and the largest
// utility of the items above each item in its row, and class counts into the thread's own bank.
struct L3BlockWriter {
    const L3Context& cx;
    std::vector<L3UL>& lists;
    std::int32_t* counts;    // the thread's bank: n x n_cls class counts
    unsigned char& repeats;  // the block's flag: one of its rows holds an item twice
    std::int32_t y = -1;

    void row(std::int64_t t, std::span<const RankedUtility> occ, std::int64_t) {
        for (std::size_t a = 1; a < occ.size(); ++a) {
            if (occ[a].rank == occ[a - 1].rank) repeats = 1;
        }
        y = cx.row_class[static_cast<std::size_t>(t)];
    }
    void put(std::int32_t rank, std::size_t at, std::int64_t t, double u, double above_sum, double above_max) {
        L3UL& l = lists[static_cast<std::size_t>(rank)];
        l.tids[at] = static_cast<std::int32_t>(t);
        l.ius[at] = u;
        l.rus[at] = above_sum;
        l.rmax[at] = above_max;
        if (y >= 0) {
            ++counts[static_cast<std::size_t>(rank) * static_cast<std::size_t>(cx.n_cls) + static_cast<std::size_t>(y)];
        }
    }
};

bool l3_fill_lists(const TransactionDataCpp& td, const RowBlocks& blocks, const BlockCounts& counts,
                   const RowStepStop& step, L3Context& cx) {
    const int T = std::max(1, omp_get_max_threads());
    const std::size_t bank = static_cast<std::size_t>(cx.n) * static_cast<std::size_t>(cx.n_cls);
    std::vector<std::int32_t> thread_counts(static_cast<std::size_t>(T) * bank, 0);
    std::vector<unsigned char> block_repeats(static_cast<std::size_t>(blocks.count), 0);
    const bool filled = fill_by_block(td, cx.rank_of, blocks, counts, step, [&](std::int64_t b) {
        std::int32_t* own = &thread_counts[static_cast<std::size_t>(omp_get_thread_num()) * bank];
        return L3BlockWriter{cx, cx.lists, own, block_repeats[static_cast<std::size_t>(b)]};
    });
    if (!filled) return false;
    cx.repeats = std::ranges::any_of(block_repeats, [](unsigned char f) { return f != 0; });
    for (int th = 0; th < T; ++th) {
        const std::int32_t* c = &thread_counts[static_cast<std::size_t>(th) * bank];
        for (std::size_t r = 0; r < static_cast<std::size_t>(cx.n); ++r) {
            for (std::size_t k = 0; k < static_cast<std::size_t>(cx.n_cls); ++k) {
                cx.lists[r].class_counts[k] += c[r * static_cast<std::size_t>(cx.n_cls) + k];
            }
        }
    }
    return true;
}

// Utility sums of every list in row order, as a single pass would add them; the longest list; the
// single gains against all rows. Steps as `steps` counts them; false when the deadline passed.
bool l3_sum_lists(L3Context& cx, const ListSteps& steps, const MiningDeadline& deadline) {
    const bool summed = for_each_list_stepped(cx.n, cx.n >= kL3MinParallelItems, 8, steps, deadline, [&cx](std::int64_t r) {
        L3UL& l = cx.lists[static_cast<std::size_t>(r)];
        double iu = 0.0;
        double ru = 0.0;
        for (std::size_t k = 0; k < l.ius.size(); ++k) {
            iu += l.ius[k];
            ru += l.rus[k];
        }
        l.iu = iu;
        l.ru = ru;
    });
    if (!summed) return false;
    for (L3UL& l : cx.lists) {
        cx.max_list = std::max(cx.max_list, l.tids.size());
        l.ig = l3_ig_from_counts(cx.root_counts, cx.n_root, l.class_counts, static_cast<std::int64_t>(l.tids.size()));
    }
    return true;
}

// The row scan. A first sweep over blocks of rows counts each block's items (and the promising ids
// per row for the EUCS density); the lists are sized; the triangle is filled in row order; the
// blocks then fill their own stretches of the lists, so every list comes out in row order whatever
// the thread count. Items of a row are walked from the highest rank down, so each item sees the
// utility sum and the largest utility of the items above it. Every pass over the rows reads the
// clock before its rows 256, 512, ..., sizing and summing the lists about as often (ListSteps).
// False when the deadline passed.
bool l3_scan(const TransactionDataCpp& td, const MiningDeadline& deadline, L3Context& cx) {
    const RowBlocks blocks = l3_blocks(td.transactions.size(), static_cast<std::size_t>(cx.n));
    const RowStepStop step{deadline};
    BlockCounts counts;
    if (!count_by_block(td, cx.rank_of, cx.n, blocks, step, counts)) return false;
    l3_decide_eucs(counts, cx);
    const bool parallel = cx.n >= kL3MinParallelItems;
    std::vector<std::int64_t> length(static_cast<std::size_t>(cx.n), 0);
    place_lists(counts, parallel, [&length](std::int64_t r, std::int64_t len) { length[static_cast<std::size_t>(r)] = len; });
    const ListSteps list_steps(length, static_cast<std::int64_t>(td.transactions.size()));
    // Sized on the team: the first touch of the list memory is spread over the threads.
    const bool sized = for_each_list_stepped(cx.n, parallel, 4, list_steps, deadline, [&](std::int64_t r) {
        L3UL& l = cx.lists[static_cast<std::size_t>(r)];
        const auto size = static_cast<std::size_t>(length[static_cast<std::size_t>(r)]);
        l.tids.resize(size);
        l.ius.resize(size);
        l.rus.resize(size);
        l.rmax.resize(size);
    });
    if (!sized) return false;
    if (cx.eucs && !l3_fill_triangle(td, step, cx)) return false;
    return l3_fill_lists(td, blocks, counts, step, cx) && l3_sum_lists(cx, list_steps, deadline);
}

// The heaps never hold more than the number of patterns of up to three promising items.
std::int64_t l3_max_candidates(std::int64_t n, std::int32_t K) {
    return n > 100000 ? static_cast<std::int64_t>(K) : n + n * (n - 1) / 2 + n * (n - 1) * (n - 2) / 6;
}

// Singles from the top rank down: utility at least the heap's threshold, above 0, gain above G.
void l3_save_singles(const L3Context& cx, TopKHeap& heap) {
    std::vector<std::int32_t> one(1, 0);
    for (std::int32_t r = cx.n - 1; r >= 0; --r) {
        const L3UL& l = cx.lists[static_cast<std::size_t>(r)];
        if (l.iu >= heap.threshold() && l.iu > 0.0 && l.ig > cx.G) {
            one[0] = l.item;
            heap.offer(l.iu, one, l.ig);
        }
    }
}

// ---- the pair cache ------------------------------------------------------------------------

// The pair lists the pair phase hands to the triple phase, within a budget of row ids summed over
// every admitted list. Each outer rank owns its slot: only the thread working the rank fills or
// empties it.
class L3PairCache {
public:
    explicit L3PairCache(std::int32_t n)
        : on_(env::switch_on("TARSEL_L3_PAIR_CACHE_ENABLE")),
          // Compared as a signed count: a budget of 2^63 or more admits nothing.
          budget_(static_cast<std::int64_t>(
              env::unsigned_or("TARSEL_L3_PAIR_CACHE_MAX_TIDS", kL3PairCacheDefaultMaxTids, kCacheBudgetRule))),
          slot_(on_ ? static_cast<std::size_t>(n) : 0), flag_(static_cast<std::size_t>(n), 0) {}

    bool on() const { return on_; }

    // Reserve first, give back when over budget: concurrent admissions never exceed the budget
    // together.
    void offer(std::size_t i, const L3PairList& pl, std::int64_t row_ids) {
        const std::int64_t prev = used_.fetch_add(row_ids);
        if (budget_ >= prev + row_ids) {
            admit_to_cache(pl, arena_, slot_[i]);
            flag_[i] = 1;
        } else {
            used_.fetch_sub(row_ids);
        }
    }

    // Moves rank i's list out into `out`; false when none is cached.
    bool take(std::size_t i, CachedPairList& out) {
        if (!on_ || flag_[i] == 0) return false;
        out = std::move(slot_[i]);
        slot_[i] = CachedPairList();
        flag_[i] = 0;
        hits_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void record(l3_detail::L3RunStats* stats, bool triples) const {
        if (stats == nullptr) return;
        stats->cached_row_ids = used_.load();
        stats->cached_lists = 0;
        for (const unsigned char f : flag_) stats->cached_lists += f;
        stats->cache_hits = hits_.load();
        stats->cached_lists += stats->cache_hits;
        stats->triple_phase_ran = triples;
    }

private:
    bool on_;
    std::int64_t budget_;
    std::vector<CachedPairList> slot_;
    CacheArena arena_;
    std::vector<unsigned char> flag_;
    std::atomic<std::int64_t> used_{0};
    std::atomic<std::int64_t> hits_{0};
};

// ---- the two parallel phases ---------------------------------------------------------------

// What a phase shares with its threads besides the context.
struct L3Phase {
    const L3Context& cx;
    L3PairCache& cache;
    bool parallel;
    HeapTies ties;  // a team breaks ties by the order one thread offers in, and merges canonically
    std::vector<TopKHeap> heaps;
    SharedFloor floor;

    L3Phase(const L3Context& c, L3PairCache& pc, const TopKHeap& main_heap, std::int64_t max_candidates)
        : cx(c), cache(pc), parallel(c.n >= kL3MinParallelItems), ties(team_ties(parallel, c.rank_of)),
          heaps(make_thread_heaps(c.K, main_heap.threshold(), max_candidates, ties)),
          floor(static_cast<std::size_t>(c.K), main_heap.entries()) {}

    TopKHeap& heap() { return heaps[static_cast<std::size_t>(omp_get_thread_num())]; }
    // In a team, threads also gate by the team's floor.
    SharedFloor* team_floor() { return parallel ? &floor : nullptr; }
};

// Per-thread scratch of the pair phase.
struct PairRankScratch {
    L3PairList pl;
    std::unique_ptr<ThreadScratch> scratch;
    std::vector<std::int32_t> two = std::vector<std::int32_t>(2, 0);
};

// Outer rank i in the pair phase: its pair list, the pairs saved into the thread's heap from the
// last to the first, its triple bound, and the list into the cache when the bound reaches the
// thread's threshold.
void l3_pairs_of_rank(L3Phase& ph, std::int32_t i, double& bound_i, PairRankScratch& s) {
    const L3Context& cx = ph.cx;
    TopKHeap& heap = ph.heap();
    SharedFloor* const floor = ph.team_floor();
    const L3UL& li = cx.lists[static_cast<std::size_t>(i)];
    const double th = gate_threshold(heap, floor);
    if (cx.G >= li.ig || th > li.iu + li.ru || li.iu <= 0.0) return;
    if (!s.scratch) s.scratch = std::make_unique<ThreadScratch>(cx.td.transactions.size(), cx.max_list);
    const std::int64_t total = build_pair_list(cx, i, th, s.pl, *s.scratch);
    for (std::size_t k = s.pl.size(); k-- > 0;) {
        const L3PairUL& p = s.pl.pairs[k];
        if (p.iu >= gate_threshold(heap, floor) && p.iu > 0.0 && p.ig > cx.G) {
            s.two[0] = p.first;
            s.two[1] = p.second;
            if (heap.offer(p.iu, s.two, p.ig) && floor != nullptr) floor->add(p.iu);
        }
    }
    // A triple extends a first pair with a later pair of the list. The first pair passes the triple
    // phase's own test here, so a NaN-gain pair counts.
    double b = kNegInf;
    for (std::size_t k = 0; k + 1 < s.pl.size(); ++k) {
        const L3PairUL& p = s.pl.pairs[k];
        if (!(cx.G >= p.ig) && p.iu > 0.0) b = std::max(b, p.iu + p.rmax_sum);
    }
    bound_i = b;
    if (ph.cache.on() && b >= gate_threshold(heap, floor)) ph.cache.offer(static_cast<std::size_t>(i), s.pl, total);
}

// Per-thread scratch of the triple phase.
struct TripleRankScratch {
    L3PairList pl;
    std::unique_ptr<ThreadScratch> scratch;
    std::vector<KeptTriple> kept;
    TripleJoinTable table;
};

// Outer rank i in the triple phase: its pair list from the cache or rebuilt, then its triples into
// the thread's heap. In a team, the joins of a long rank are computed ahead as tasks, which threads
// that have run out of ranks pick up; a join the threshold outgrows meanwhile is wasted, which costs
// less than leaving the threads idle. A short or light list, or one too long for the table, is
// worked alone.
void l3_triples_of_rank(L3Phase& ph, std::int32_t i, double bound_i,
                        std::vector<std::unique_ptr<ThreadScratch>>& task_scratch, TripleRankScratch& s) {
    const L3Context& cx = ph.cx;
    TopKHeap& heap = ph.heap();
    SharedFloor* const floor = ph.team_floor();
    const double th = gate_threshold(heap, floor);
    const L3UL& li = cx.lists[static_cast<std::size_t>(i)];
    if (cx.G >= li.ig || th > li.iu + li.ru || li.iu <= 0.0 || th > bound_i) return;
    if (!s.scratch) s.scratch = std::make_unique<ThreadScratch>(cx.td.transactions.size(), cx.max_list);
    CachedPairList cached;
    PairListView use;
    if (ph.cache.take(static_cast<std::size_t>(i), cached)) {
        use = cached.view();
    } else {
        build_pair_list(cx, i, th, s.pl, *s.scratch);
        use = view_of(s.pl);
    }
    if (use.size() < 2) return;
    ThreadScratch& sc = *s.scratch;
    sc.class_at.resize(li.tids.size());
    for (std::size_t k = 0; k < li.tids.size(); ++k) {
        sc.class_at[k] = cx.row_class[static_cast<std::size_t>(li.tids[k])];
    }
    pair_utilities(cx, li, use, sc.u_pair);
    const FirstItem fi{li, sc.class_at, cx.repeats, sc.u_pair};
    s.table.joins.clear();
    if (omp_get_num_threads() > 1 && worth_tasks(use)) precompute_triple_joins(cx, fi, use, th, task_scratch, s.table);
    triples_of_item(cx, fi, use, s.table, heap, floor, sc, s.kept);
}

// One parallel phase over the outer ranks from the top, in chunks of two, on the team when there
// are enough items: rank_fn(phase, i, state) per rank, after a clock read per rank and thread that
// stops the phase once the deadline has passed. False when it stopped (what the threads found is
// then dropped); otherwise the thread heaps are merged into main_heap.
template <class State, class RankFn>
bool l3_run_phase(L3Phase& ph, const MiningDeadline& deadline, TopKHeap& main_heap, RankFn&& rank_fn) {
    const std::int64_t outer = static_cast<std::int64_t>(ph.cx.n) - 1;  // outer ranks n-2 .. 0
    OmpRegion region;
    parallel_for_each(region, outer, ph.parallel, Schedule::NonmonotonicDynamic, 2, [] { return State{}; },
                      [&](State& state, std::int64_t k) {
                          if (deadline.reached_now()) {
                              region.halt();
                              return;
                          }
                          rank_fn(static_cast<std::int32_t>(outer - 1 - k), state);
                      });
    return finish_phase(region, ph.heaps, ph.ties, main_heap);
}

// The pair phase: pairs into the thread heaps, merged into main_heap; each outer rank's triple
// bound; pair lists into the cache. False when its deadline passed (single items only then).
bool l3_pair_phase(const L3Context& cx, const MiningDeadline& deadline, L3PairCache& cache, std::vector<double>& bound,
                   TopKHeap& main_heap, std::int64_t max_candidates) {
    L3Phase ph(cx, cache, main_heap, max_candidates);
    return l3_run_phase<PairRankScratch>(ph, deadline, main_heap, [&](std::int32_t i, PairRankScratch& s) {
        l3_pairs_of_rank(ph, i, bound[static_cast<std::size_t>(i)], s);
    });
}

// A full heap whose threshold is above every triple bound takes no triple.
bool no_triple_can_enter(const TopKHeap& main_heap, std::int32_t K, const std::vector<double>& bound) {
    double max_bound = kNegInf;
    for (const double b : bound) max_bound = std::max(max_bound, b);
    return main_heap.size() == static_cast<std::size_t>(K) && main_heap.threshold() > max_bound;
}

// The triple phase: triples into the thread heaps, merged into main_heap. False when its deadline
// passed (single items and pairs only then).
bool l3_triple_phase(const L3Context& cx, const MiningDeadline& deadline, L3PairCache& cache,
                     const std::vector<double>& bound, TopKHeap& main_heap, std::int64_t max_candidates) {
    L3Phase ph(cx, cache, main_heap, max_candidates);
    std::vector<std::unique_ptr<ThreadScratch>> task_scratch(ph.heaps.size());
    return l3_run_phase<TripleRankScratch>(ph, deadline, main_heap, [&](std::int32_t i, TripleRankScratch& s) {
        l3_triples_of_rank(ph, i, bound[static_cast<std::size_t>(i)], task_scratch, s);
    });
}

}  // namespace

namespace l3_detail {

std::vector<PatternEntry> mine_patterns_l3_with_stats(const TransactionDataCpp& td,
                                                      std::span<const std::int32_t> labels, std::int32_t n_cls,
                                                      std::int32_t K, double G, double timeout_s,
                                                      const MiningClock& clock, L3RunStats* stats) {
    if (K < 1 || n_cls < 1) return {};
    const MiningDeadline deadline(timeout_s, clock);
    const double start_thr = starting_threshold(td, K);
    const PromisingItems promising = promising_items(td.item_twu, start_thr);
    if (promising.items.empty()) return {};
    n_cls = class_table_width(labels, n_cls);
    ensure_class_tables(l3_class_tables(promising.size()), n_cls, sizeof(std::int32_t));
    L3Context cx = l3_context(td, labels, n_cls, K, G, promising);
    if (!l3_scan(td, deadline, cx)) return {};

    const std::int64_t max_candidates = l3_max_candidates(cx.n, K);
    TopKHeap main_heap(HeapKey::Utility, K, max_candidates);
    main_heap.set_threshold(start_thr);
    l3_save_singles(cx, main_heap);

    L3PairCache cache(cx.n);
    std::vector<double> bound(static_cast<std::size_t>(cx.n), kNegInf);
    if (!l3_pair_phase(cx, deadline, cache, bound, main_heap, max_candidates)) return std::move(main_heap).take();
    if (no_triple_can_enter(main_heap, K, bound)) {
        cache.record(stats, false);
        return std::move(main_heap).take();
    }
    if (!l3_triple_phase(cx, deadline, cache, bound, main_heap, max_candidates)) return std::move(main_heap).take();
    cache.record(stats, true);
    return std::move(main_heap).take();
}

}  // namespace l3_detail

std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s,
                                               const MiningClock& clock) {
    return l3_detail::mine_patterns_l3_with_stats(td, labels, n_cls, K, G, timeout_s, clock, nullptr);
}

}  // namespace tarsel
