// The three-item hot path. A scan over the rows builds a utility list per promising item; the
// pair phase joins lists into pair lists, saves pairs and records per first item an upper bound
// for its triples; the triple phase joins two pairs of one first item into triples. Pair lists
// whose bound reaches the thread's threshold may be kept in a budgeted cache for the triple phase.
// In a team, a thread gates by the higher of its own heap's threshold and the team's floor (the
// K-th best utility any heap has taken), so a team prunes about as much as one thread would.
#include "mining/mining_l3.hpp"

#include "mining/mining_common.hpp"
#include "mining/page_arena.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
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

// ---- clock and deadline ------------------------------------------------------------------

std::int64_t steady_now_ns(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct L3Deadline {
    bool set = false;
    std::int64_t at_ns = 0;
    l3_detail::ClockFn clock = nullptr;
    void* ctx = nullptr;

    bool passed() const { return set && clock(ctx) >= at_ns; }
};

L3Deadline make_deadline(double timeout_s, l3_detail::ClockFn clock, void* ctx) {
    L3Deadline d;
    d.clock = clock;
    d.ctx = ctx;
    if (!(timeout_s > 0.0)) return d;
    const std::int64_t now = clock(ctx);
    const double span = timeout_s * 1e9;
    // A span past the nanosecond range (inf included) is a deadline that never comes.
    if (!(span < 9223372036854775807.0)) return d;
    const auto span_ns = static_cast<std::int64_t>(span);
    if (now > std::numeric_limits<std::int64_t>::max() - span_ns) return d;
    d.set = true;
    d.at_ns = now + span_ns;
    return d;
}

// ---- gain --------------------------------------------------------------------------------

// Parent first, as the L=3 phases call it; the rule is the shared one (NaN when the child holds
// every parent row).
double l3_ig_from_counts(std::span<const std::int32_t> parent_counts, std::int64_t n_parent,
                         std::span<const std::int32_t> child_counts, std::int64_t n_child) {
    return information_gain_from_child_parent_counts(child_counts, n_child, parent_counts, n_parent);
}

// ---- items and environment ---------------------------------------------------------------

bool same_feature_l3(const std::vector<std::int32_t>& item_col, std::int32_t a, std::int32_t b) {
    if (item_col.empty() || a <= 0 || b <= 0) return false;
    if (static_cast<std::size_t>(std::max(a, b)) > item_col.size()) return false;
    return item_col[static_cast<std::size_t>(a - 1)] == item_col[static_cast<std::size_t>(b - 1)];
}

std::string l3_eucs_env_lower(const char* text) {
    std::string out = text != nullptr ? std::string(text) : std::string();
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool is_off_word(const std::string& lower) {
    return lower == "0" || lower == "false" || lower == "no" || lower == "off" || lower == "disable" ||
           lower == "disabled";
}

std::uint64_t l3_eucs_env_size(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    errno = 0;
    char* end = nullptr;
    const unsigned long long r = std::strtoull(v, &end, 10);
    if (end == v || *end != '\0' || errno == ERANGE) return fallback;
    return static_cast<std::uint64_t>(r);
}

bool l3_pair_cache_on() {
    const char* v = std::getenv("TARSEL_L3_PAIR_CACHE_ENABLE");
    if (v == nullptr || *v == '\0') return true;
    return !is_off_word(l3_eucs_env_lower(v));
}

// ---- bounded heap ------------------------------------------------------------------------

// A utility heap whose threshold starts at the caller's threshold; the threshold is the heap's own
// from then on (it moves to the key on top once the heap is full).
TopKHeap make_l3_heap(std::int32_t K, double threshold, std::int64_t max_candidates) {
    TopKHeap h(HeapKey::Utility, K, max_candidates);
    h.set_threshold(threshold);
    return h;
}

// Offers a gated candidate; the heap applies no admission test beyond its own full-heap rule.
bool l3_save(TopKHeap& heap, const std::vector<std::int32_t>& items, double utility, double ig) {
    return heap.offer(utility, items, ig);
}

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

// Duplicate removal drops a candidate exactly when a kept sibling has the same rows; the key only
// picks which kept siblings are compared in full, so any key that equal row lists share gives the
// same result. This one (length, sum and sum of squares of the rows) costs a few independent adds
// per row, where a bytewise hash would chain four multiplications per row.
std::uint64_t row_list_key(std::uint64_t sum, std::uint64_t sum_sq, std::size_t length) {
    return (sum * 0x9E3779B97F4A7C15ull) ^ sum_sq ^ (static_cast<std::uint64_t>(length) * 0xC2B2AE3D27D4EB4Full);
}

std::uint64_t row_list_key(std::span<const std::int32_t> tids, std::span<const std::int32_t> positions) {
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
        if (same_feature_l3(item_col, li.item, lj.item)) continue;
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
        const std::uint64_t h = row_list_key(li.tids, pos);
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

// The stop flag of a parallel region, set by its deadline or by an exception; the first exception
// is kept and raised again once the region has ended (none may leave the region itself).
struct RegionGuard {
    std::exception_ptr first_error;
    std::atomic<bool> stop{false};

    bool stopped() const { return stop.load(std::memory_order_relaxed); }
    void halt() { stop.store(true, std::memory_order_relaxed); }
    // Called from a catch block inside the region.
    void record_current_exception() {
#pragma omp critical(tarsel_l3_region_error)
        {
            if (!first_error) first_error = std::current_exception();
        }
        halt();
    }
    void rethrow_if_failed() const {
        if (first_error) std::rethrow_exception(first_error);
    }
};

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
    if (same_feature_l3(item_col, li.item, N) || same_feature_l3(item_col, A.second, N)) return false;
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
    std::exception_ptr error;
    for (std::size_t a = P - 1; a-- > 0;) {
        if (!first_pair_passes(pl.pairs[a], thr_start, cx.G)) continue;
#pragma omp task default(none) firstprivate(a) shared(cx, fi, pl, thr_start, task_scratch, table, error, P)
        {
            try {
                auto& own = task_scratch[static_cast<std::size_t>(omp_get_thread_num())];
                if (!own) own = std::make_unique<ThreadScratch>(0, cx.max_list);
                const L3PairUL& A = pl.pairs[a];
                prepare_first_pair(cx, fi.list, pl, A, *own);
                for (std::size_t b = a + 1; b < P; ++b) {
                    const L3PairUL& B = pl.pairs[b];
                    if (second_pair_passes(cx, fi.list, A, B, thr_start)) table.joins[a * P + b] = join_triple(cx, fi, pl, B, *own, thr_start);
                }
                release_first_pair(pl, A, *own);
            } catch (...) {
#pragma omp critical(tarsel_l3_task_error)
                {
                    if (!error) error = std::current_exception();
                }
            }
        }
    }
#pragma omp taskwait
    if (error) std::rethrow_exception(error);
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
                if (l3_save(heap, s.items, t.utility, t.ig) && floor != nullptr) floor->add(t.utility);
            }
        }
    }
}

// One heap per OpenMP thread, each starting at the main heap's threshold.
std::vector<TopKHeap> make_thread_heaps(int T, std::int32_t K, double threshold, std::int64_t max_candidates) {
    std::vector<TopKHeap> heaps;
    heaps.reserve(static_cast<std::size_t>(T));
    for (int t = 0; t < T; ++t) heaps.push_back(make_l3_heap(K, threshold, max_candidates));
    return heaps;
}

// After a parallel phase: raises its first exception again; false when its deadline passed, so
// what its threads found is dropped; otherwise offers every thread heap to the main heap, thread 0
// first, each heap in its stored order.
bool finish_phase(const RegionGuard& guard, const std::vector<TopKHeap>& heaps, TopKHeap& main_heap) {
    guard.rethrow_if_failed();
    if (guard.stop.load()) return false;
    for (const TopKHeap& h : heaps) {
        for (const PatternEntry& e : h.entries()) l3_save(main_heap, e.items, e.utility, e.ig);
    }
    return true;
}

}  // namespace

namespace l3_detail {

std::vector<PatternEntry> mine_patterns_l3_with_clock(const TransactionDataCpp& td,
                                                      std::span<const std::int32_t> labels, std::int32_t n_cls,
                                                      std::int32_t K, double G, double timeout_s, ClockFn clock,
                                                      void* clock_ctx, L3RunStats* stats) {
    if (K < 1 || n_cls < 1) return {};
    const L3Deadline deadline = make_deadline(timeout_s, clock, clock_ctx);
    const double start_thr = starting_threshold(td, K);
    const PromisingItems promising = promising_items(td.item_twu, start_thr);
    if (promising.items.empty()) return {};
    const std::size_t n_items = td.item_twu.size();
    const std::int32_t n = promising.size();

    const std::size_t n_rows = td.transactions.size();
    L3Context cx{td, n_cls, K, G, n, promising.rank, {}, row_classes(n_rows, labels, n_cls), {}, 0, false, {}};
    const auto promising_rank = [&](std::int32_t id) -> std::int32_t {
        if (id <= 0 || static_cast<std::size_t>(id) > n_items) return -1;
        return cx.rank_of[static_cast<std::size_t>(id)];
    };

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

    // The row scan. A first pass over blocks of rows counts each block's items (and the promising
    // ids per row for the EUCS density) and reads the clock at every 256th row; the blocks then
    // fill their own stretches of the lists, so every list comes out in row order whatever the
    // thread count. Items of a row are walked from the highest rank down, so each item sees the
    // utility sum and the largest utility of the items above it.
    const auto nz = static_cast<std::size_t>(n);
    const std::size_t block_rows = scan_block_rows(nz);
    const std::size_t n_blocks = (n_rows + block_rows - 1) / block_rows;
    std::vector<std::int64_t> block_start(n_blocks * nz, 0);
    std::vector<std::int64_t> block_density(2 * n_blocks, 0);   // promising ids, rows holding one
    {
        std::atomic<bool> passed{false};
#pragma omp parallel for schedule(dynamic, 1) if (n_blocks > 1)
        for (std::size_t blk = 0; blk < n_blocks; ++blk) {
            if (passed.load(std::memory_order_relaxed)) continue;
            std::int64_t* counts = &block_start[blk * nz];
            std::int64_t ids = 0;
            std::int64_t rows_with = 0;
            const std::size_t t_end = std::min(n_rows, (blk + 1) * block_rows);
            for (std::size_t t = blk * block_rows; t < t_end; ++t) {
                // Every row is a step; the 256th, 512th, ... step reads the clock.
                if (deadline.set && ((t + 1) & 255U) == 0 && deadline.passed()) {
                    passed.store(true, std::memory_order_relaxed);
                    break;
                }
                const auto& row = td.transactions[t];
                if (is_empty_row(row)) continue;
                std::int64_t c = 0;
                for (const std::int32_t id : row) {
                    const std::int32_t rk = promising_rank(id);
                    if (rk >= 0) {
                        ++counts[rk];
                        ++c;
                    }
                }
                ids += c;
                rows_with += c > 0 ? 1 : 0;
            }
            block_density[2 * blk] = ids;
            block_density[2 * blk + 1] = rows_with;
        }
        if (passed.load()) return {};
    }
    // EUCS: one triangle of co-occurrence utilities, only for a sparse store of many items.
    if (n >= 2 && eucs_env_enabled() && static_cast<std::int64_t>(n) > eucs_env_min_items()) {
        const std::uint64_t cells = eucs_cell_count(n);
        if (cells <= eucs_env_max_cells()) {
            const double max_density = eucs_env_double("TARSEL_EUCS_MAX_DENSITY", kEucsDefaultMaxDensityL3);
            // A maximum density that is not a number never turns EUCS off.
            std::int64_t ids = 0;
            std::int64_t rows_with = 0;
            for (std::size_t blk = 0; blk < n_blocks; ++blk) {
                ids += block_density[2 * blk];
                rows_with += block_density[2 * blk + 1];
            }
            const double density = rows_with > 0 ? (static_cast<double>(ids) / static_cast<double>(rows_with)) /
                                                       static_cast<double>(n)
                                                 : 1.0;
            if (!(density > max_density)) {
                cx.eucs = true;
                cx.tri.assign(static_cast<std::size_t>(cells), 0.0);
            }
        }
    }

    {
        std::vector<std::size_t> sizes(nz, 0);
        for (std::size_t r = 0; r < nz; ++r) {
            std::int64_t run = 0;
            for (std::size_t blk = 0; blk < n_blocks; ++blk) {
                const std::int64_t c = block_start[blk * nz + r];
                block_start[blk * nz + r] = run;
                run += c;
            }
            sizes[r] = static_cast<std::size_t>(run);
        }
        // Sized in parallel: the first touch of the list memory is spread over the team.
        RegionGuard guard;
#pragma omp parallel for schedule(dynamic, 4) if (n >= kL3MinParallelItems)
        for (std::size_t r = 0; r < nz; ++r) {
            if (guard.stopped()) continue;
            try {
                L3UL& l = cx.lists[r];
                l.tids.resize(sizes[r]);
                l.ius.resize(sizes[r]);
                l.rus.resize(sizes[r]);
                l.rmax.resize(sizes[r]);
            } catch (...) {
                guard.record_current_exception();
            }
        }
        guard.rethrow_if_failed();
    }
    const auto& item_col = td.item_col;
    if (cx.eucs) {
        // Serial, in row order, so the triangle's sums do not depend on the thread count.
        std::vector<std::pair<std::int32_t, std::int32_t>> row_ranks;   // (rank, item)
        for (std::size_t t = 0; t < n_rows; ++t) {
            const auto& row = td.transactions[t];
            if (is_empty_row(row)) continue;
            row_ranks.clear();
            double S = 0.0;
            for (std::size_t p = 0; p < row.size(); ++p) {
                const std::int32_t rk = promising_rank(row[p]);
                if (rk < 0) continue;
                row_ranks.emplace_back(rk, row[p]);
                S += td.utility_at(t, p, row[p]);
            }
            for (std::size_t a = 0; a < row_ranks.size(); ++a) {
                for (std::size_t b = a + 1; b < row_ranks.size(); ++b) {
                    const auto [ra, ia] = row_ranks[a];
                    const auto [rb, ib] = row_ranks[b];
                    if (ia == ib || ra == rb || same_feature_l3(item_col, ia, ib)) continue;
                    cx.tri[eucs_cell_index(std::min(ra, rb), std::max(ra, rb), n)] += S;
                }
            }
        }
    }
    {
        const int T = std::max(1, omp_get_max_threads());
        std::vector<std::int32_t> thread_counts(static_cast<std::size_t>(T) * nz * static_cast<std::size_t>(n_cls), 0);
        std::vector<unsigned char> block_repeats(n_blocks, 0);   // a row of the block holds an item twice
        RegionGuard guard;
#pragma omp parallel if (n_blocks > 1)
        {
            struct RowItem {
                std::int32_t rank;
                double u;
            };
            std::vector<RowItem> row_items;
            std::vector<std::int64_t> cursor;
#pragma omp for schedule(dynamic, 1)
            for (std::size_t blk = 0; blk < n_blocks; ++blk) {
                if (guard.stopped()) continue;
                try {
                    std::int32_t* counts = &thread_counts[static_cast<std::size_t>(omp_get_thread_num()) * nz *
                                                          static_cast<std::size_t>(n_cls)];
                    cursor.assign(block_start.begin() + static_cast<std::ptrdiff_t>(blk * nz),
                                  block_start.begin() + static_cast<std::ptrdiff_t>((blk + 1) * nz));
                    const std::size_t t_end = std::min(n_rows, (blk + 1) * block_rows);
                    for (std::size_t t = blk * block_rows; t < t_end; ++t) {
                        const auto& row = td.transactions[t];
                        if (is_empty_row(row)) continue;
                        row_items.clear();
                        for (std::size_t p = 0; p < row.size(); ++p) {
                            const std::int32_t rk = promising_rank(row[p]);
                            if (rk >= 0) row_items.push_back(RowItem{rk, td.utility_at(t, p, row[p])});
                        }
                        sort_row_by_rank(std::span<RowItem>(row_items));
                        for (std::size_t a = 1; a < row_items.size(); ++a) {
                            if (row_items[a].rank == row_items[a - 1].rank) block_repeats[blk] = 1;
                        }
                        const std::int32_t y = cx.row_class[t];
                        double R = 0.0;
                        double Mx = 0.0;
                        for (std::size_t k = row_items.size(); k-- > 0;) {
                            const RowItem& e = row_items[k];
                            const auto r = static_cast<std::size_t>(e.rank);
                            L3UL& l = cx.lists[r];
                            const auto at = static_cast<std::size_t>(cursor[r]++);
                            l.tids[at] = static_cast<std::int32_t>(t);
                            l.ius[at] = e.u;
                            l.rus[at] = R;
                            l.rmax[at] = Mx;
                            if (y >= 0) ++counts[r * static_cast<std::size_t>(n_cls) + static_cast<std::size_t>(y)];
                            R += e.u;
                            if (e.u > Mx) Mx = e.u;
                        }
                    }
                } catch (...) {
                    guard.record_current_exception();
                }
            }
        }
        guard.rethrow_if_failed();
        cx.repeats = std::ranges::any_of(block_repeats, [](unsigned char f) { return f != 0; });
        for (int th = 0; th < T; ++th) {
            const std::int32_t* counts = &thread_counts[static_cast<std::size_t>(th) * nz * static_cast<std::size_t>(n_cls)];
            for (std::size_t r = 0; r < nz; ++r) {
                for (std::int32_t c = 0; c < n_cls; ++c) {
                    cx.lists[r].class_counts[static_cast<std::size_t>(c)] +=
                        counts[r * static_cast<std::size_t>(n_cls) + static_cast<std::size_t>(c)];
                }
            }
        }
    }
    // The fill is part of the scan: a deadline passed meanwhile still gives no patterns.
    if (deadline.passed()) return {};
    // Utility sums in row order, as a single pass would add them.
#pragma omp parallel for schedule(dynamic, 8) if (n >= kL3MinParallelItems)
    for (std::int32_t r = 0; r < n; ++r) {
        L3UL& l = cx.lists[static_cast<std::size_t>(r)];
        double iu = 0.0;
        double ru = 0.0;
        for (std::size_t k = 0; k < l.ius.size(); ++k) {
            iu += l.ius[k];
            ru += l.rus[k];
        }
        l.iu = iu;
        l.ru = ru;
    }
    for (L3UL& l : cx.lists) {
        cx.max_list = std::max(cx.max_list, l.tids.size());
        l.ig = l3_ig_from_counts(cx.root_counts, cx.n_root, l.class_counts, static_cast<std::int64_t>(l.tids.size()));
    }

    // The heaps never hold more than the number of patterns of up to three promising items.
    const std::int64_t nn = n;
    const std::int64_t max_candidates =
        nn > 100000 ? static_cast<std::int64_t>(K) : nn + nn * (nn - 1) / 2 + nn * (nn - 1) * (nn - 2) / 6;
    TopKHeap main_heap = make_l3_heap(K, start_thr, max_candidates);
    {
        std::vector<std::int32_t> one(1, 0);
        for (std::int32_t r = n - 1; r >= 0; --r) {
            const L3UL& l = cx.lists[static_cast<std::size_t>(r)];
            if (l.iu >= main_heap.threshold() && l.iu > 0.0 && l.ig > G) {
                one[0] = l.item;
                l3_save(main_heap, one, l.iu, l.ig);
            }
        }
    }

    const bool cache_on = l3_pair_cache_on();
    // Compared as a signed count: a budget of 2^63 or more admits nothing.
    const auto budget = static_cast<std::int64_t>(
        l3_eucs_env_size("TARSEL_L3_PAIR_CACHE_MAX_TIDS", kL3PairCacheDefaultMaxTids));
    const int T = std::max(1, omp_get_max_threads());
    const bool parallel = n >= kL3MinParallelItems;
    const std::int64_t outer = nn - 1;  // outer ranks n-2 .. 0

    // Pair phase.
    std::vector<double> bound(static_cast<std::size_t>(n), kNegInf);
    std::vector<CachedPairList> cache_slot(cache_on ? static_cast<std::size_t>(n) : 0);
    CacheArena cache_arena;
    std::vector<unsigned char> cache_flag(static_cast<std::size_t>(n), 0);
    std::atomic<std::int64_t> cache_used{0};
    std::atomic<std::int64_t> cache_hits{0};
    const auto record_stats = [&](bool triples) {
        if (stats == nullptr) return;
        stats->cached_row_ids = cache_used.load();
        stats->cached_lists = 0;
        for (const unsigned char f : cache_flag) stats->cached_lists += f;
        stats->cache_hits = cache_hits.load();
        stats->cached_lists += stats->cache_hits;
        stats->triple_phase_ran = triples;
    };
    {
        std::vector<TopKHeap> heaps = make_thread_heaps(T, K, main_heap.threshold(), max_candidates);
        SharedFloor team_floor(static_cast<std::size_t>(K), main_heap.entries());
        SharedFloor* const floor = parallel ? &team_floor : nullptr;
        RegionGuard guard;
#pragma omp parallel if (parallel)
        {
            L3PairList pl;
            std::unique_ptr<ThreadScratch> scratch;
            std::vector<std::int32_t> two;
#pragma omp for schedule(nonmonotonic : dynamic, 2)
            for (std::int64_t s = 0; s < outer; ++s) {
                if (guard.stopped()) continue;
                try {
                    if (deadline.passed()) {
                        guard.halt();
                        continue;
                    }
                    const auto i = static_cast<std::int32_t>(outer - 1 - s);
                    const auto iz = static_cast<std::size_t>(i);
                    TopKHeap& heap = heaps[static_cast<std::size_t>(omp_get_thread_num())];
                    const L3UL& li = cx.lists[iz];
                    const double th = gate_threshold(heap, floor);
                    if (G >= li.ig || th > li.iu + li.ru || li.iu <= 0.0) continue;
                    if (!scratch) scratch = std::make_unique<ThreadScratch>(n_rows, cx.max_list);
                    two.assign(2, 0);
                    const std::int64_t total = build_pair_list(cx, i, th, pl, *scratch);
                    for (std::size_t k = pl.size(); k-- > 0;) {
                        const L3PairUL& p = pl.pairs[k];
                        if (p.iu >= gate_threshold(heap, floor) && p.iu > 0.0 && p.ig > G) {
                            two[0] = p.first;
                            two[1] = p.second;
                            if (l3_save(heap, two, p.iu, p.ig) && floor != nullptr) floor->add(p.iu);
                        }
                    }
                    // A triple extends a first pair with a later pair of the list. The first pair
                    // passes the triple phase's own test here, so a NaN-gain pair counts.
                    double b = kNegInf;
                    for (std::size_t k = 0; k + 1 < pl.size(); ++k) {
                        const L3PairUL& p = pl.pairs[k];
                        if (!(G >= p.ig) && p.iu > 0.0) b = std::max(b, p.iu + p.rmax_sum);
                    }
                    bound[iz] = b;
                    if (cache_on && b >= gate_threshold(heap, floor)) {
                        // Reserve first, give back when over budget: concurrent admissions never
                        // exceed the budget together.
                        const std::int64_t prev = cache_used.fetch_add(total);
                        if (budget >= prev + total) {
                            admit_to_cache(pl, cache_arena, cache_slot[iz]);
                            cache_flag[iz] = 1;
                        } else {
                            cache_used.fetch_sub(total);
                        }
                    }
                } catch (...) {
                    guard.record_current_exception();
                }
            }
        }
        if (!finish_phase(guard, heaps, main_heap)) return std::move(main_heap).take();
    }

    double maxb = kNegInf;
    for (const double b : bound) maxb = std::max(maxb, b);
    if (main_heap.size() == static_cast<std::size_t>(K) && main_heap.threshold() > maxb) {
        record_stats(false);
        return std::move(main_heap).take();
    }

    // Triple phase.
    {
        std::vector<TopKHeap> heaps = make_thread_heaps(T, K, main_heap.threshold(), max_candidates);
        std::vector<std::unique_ptr<ThreadScratch>> task_scratch(static_cast<std::size_t>(T));
        SharedFloor team_floor(static_cast<std::size_t>(K), main_heap.entries());
        SharedFloor* const floor = parallel ? &team_floor : nullptr;
        RegionGuard guard;
#pragma omp parallel if (parallel)
        {
            L3PairList pl;
            std::unique_ptr<ThreadScratch> scratch;
            std::vector<KeptTriple> kept;
            TripleJoinTable table;
#pragma omp for schedule(nonmonotonic : dynamic, 2)
            for (std::int64_t s = 0; s < outer; ++s) {
                if (guard.stopped()) continue;
                try {
                    if (deadline.passed()) {
                        guard.halt();
                        continue;
                    }
                    const auto i = static_cast<std::int32_t>(outer - 1 - s);
                    const auto iz = static_cast<std::size_t>(i);
                    TopKHeap& heap = heaps[static_cast<std::size_t>(omp_get_thread_num())];
                    const double th = gate_threshold(heap, floor);
                    const L3UL& li = cx.lists[iz];
                    if (G >= li.ig || th > li.iu + li.ru || li.iu <= 0.0 || th > bound[iz]) continue;
                    if (!scratch) scratch = std::make_unique<ThreadScratch>(n_rows, cx.max_list);
                    CachedPairList cached;
                    PairListView use;
                    if (cache_on && cache_flag[iz] != 0) {
                        cached = std::move(cache_slot[iz]);
                        cache_slot[iz] = CachedPairList();
                        cache_flag[iz] = 0;
                        cache_hits.fetch_add(1, std::memory_order_relaxed);
                        use = cached.view();
                    } else {
                        build_pair_list(cx, i, th, pl, *scratch);
                        use = view_of(pl);
                    }
                    if (use.size() < 2) continue;
                    ThreadScratch& sc = *scratch;
                    sc.class_at.resize(li.tids.size());
                    for (std::size_t k = 0; k < li.tids.size(); ++k) {
                        sc.class_at[k] = cx.row_class[static_cast<std::size_t>(li.tids[k])];
                    }
                    pair_utilities(cx, li, use, sc.u_pair);
                    const FirstItem fi{li, sc.class_at, cx.repeats, sc.u_pair};
                    table.joins.clear();
                    // In a team, the joins of this rank are computed ahead as tasks, which
                    // threads that have run out of ranks pick up. A join the threshold outgrows
                    // meanwhile is wasted, which costs less than leaving the threads idle. A short
                    // or light list, or one too long for the table, is worked alone.
                    if (omp_get_num_threads() > 1 && worth_tasks(use)) {
                        precompute_triple_joins(cx, fi, use, th, task_scratch, table);
                    }
                    triples_of_item(cx, fi, use, table, heap, floor, sc, kept);
                } catch (...) {
                    guard.record_current_exception();
                }
            }
        }
        if (!finish_phase(guard, heaps, main_heap)) return std::move(main_heap).take();
    }
    record_stats(true);
    return std::move(main_heap).take();
}

}  // namespace l3_detail

std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    return l3_detail::mine_patterns_l3_with_clock(td, labels, n_cls, K, G, timeout_s, &steady_now_ns, nullptr);
}

}  // namespace tarsel
