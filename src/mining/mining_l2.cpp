#include "mining/mining_l2.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mining/mining_common.hpp"
#include "mining/page_arena.hpp"

namespace tarsel {
namespace {

// One utility list per promising item, in rank order. Its remaining utility is summed by the cell
// pass (L2Cells::ru), which reads the rows in rank order anyway.
struct L2UL {
    std::int32_t item = 0;
    double iu = 0.0;  // the item's utility summed over its rows
    double ig = 0.0;  // gain of the single item against all rows
    std::span<std::int32_t> tids;  // ascending row indexes
    std::span<double> ius;         // the item's utility in each of those rows
};

// A pair kept while its outer item is joined, saved once every partner has been seen.
struct L2Child {
    double utility = 0.0;
    double ig = 0.0;
    std::int32_t first = 0;   // item of the lower rank
    std::int32_t second = 0;  // item of the higher rank
};

// Every row's promising occurrences sorted by rank (stably): row t holds rank[begin[t]] ..
// rank[begin[t + 1] - 1] with their utilities in u, and total[t] is its promising utility summed in
// rank order.
struct L2Rows {
    std::span<std::int64_t> begin;
    std::span<std::int32_t> rank;
    std::span<double> u;
    std::span<double> total;
};

// Everything the row scan produces; read-only once the pair phase starts.
// The lists and rows live in its arena: written once by the scan's threads, they need no zeroing
// and their pages are first touched by the threads that fill them. Ordinary pages: waiting for free
// huge pages costs this scan more than it saves.
struct L2State {
    PageArena arena{false};
    PromisingItems promising;
    std::vector<L2UL> lists;
    std::vector<std::int64_t> root;          // class counts over all labels
    std::vector<std::int64_t> support;       // per rank: rows holding the item
    std::vector<std::int64_t> class_counts;  // per rank, n_cls counts
    std::span<std::int32_t> row_class;       // per row: the class it counts in, or -1
    L2Rows rows;
    std::int64_t n_labels = 0;
    // per rank: the occurrences of higher ranks in its rows, which its cells gain one by one
    std::vector<std::int64_t> cell_adds;
    // The ranks whose lists hold a row, ascending, and per rank r (and n) how many of them lie below
    // r: a rank without a row forms no pair, so no loop needs to visit it.
    std::vector<std::int32_t> occupied;
    std::vector<std::int32_t> occupied_below;
    std::int32_t n_cls = 0;
    double h_root = 0.0;
    bool eucs = false;
    bool repeats = false;   // some list holds a row twice (a row holding an id twice)
    bool negative = false;  // some promising occurrence has a utility below 0
};

inline std::int32_t n_of(const L2State& st) { return st.promising.size(); }

template <class T>
std::span<T> arena_span(PageArena& arena, std::size_t n) {
    return {arena.take<T>(n), n};
}

// Rows per block of the parallel scan, and a cap on its block x rank offset table.
constexpr std::int64_t kL2ScanBlockRows = 1024;
constexpr std::int64_t kL2ScanMaxOffsets = std::int64_t{1} << 22;
// Largest cell block a thread keeps for its range of outer ranks, in bytes.
constexpr std::int64_t kL2CellBlockBytes = std::int64_t{8} << 20;

// Gain of a row set against its parent (always all rows here), with the parent's entropy given.
// Unlike the shared gain rule this form has no guard for an empty child or a child larger than the
// parent; the child entropy is 0 for an empty child.
double l2_ig_global(double parent_entropy, std::span<const std::int64_t> parent_counts,
                    std::span<const std::int64_t> child_counts, std::int64_t n_child, std::int64_t n_parent,
                    std::int32_t n_cls) {
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    double h_rest = 0.0;
    double h_child = 0.0;
    if (n_cls > 0) {
        const auto m = static_cast<std::size_t>(n_cls);
        h_rest = entropy_nats_reciprocal_at(
            m, [&](std::size_t c) { return parent_counts[c] - child_counts[c]; },
            1.0 / static_cast<double>(n_parent - n_child));
        if (n_child > 0) {
            h_child = entropy_nats_reciprocal_at(m, [&](std::size_t c) { return child_counts[c]; },
                                                 1.0 / static_cast<double>(n_child));
        }
    }
    return split_gain(parent_entropy, h_child, h_rest, n_child, n_parent);
}

// ---------------------------------------------------------------------------------------------
// Row scan
// ---------------------------------------------------------------------------------------------

// Sizes the per-rank tables and the root counts before a scan.
void l2_init_scan(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                  L2State& st) {
    const std::int32_t n = n_of(st);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    st.lists.resize(static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < n; ++r) {
        st.lists[static_cast<std::size_t>(r)].item = st.promising.items[static_cast<std::size_t>(r)];
    }
    st.n_cls = n_cls;
    st.root = root_class_counts(labels, n_cls);
    st.n_labels = static_cast<std::int64_t>(labels.size());
    st.h_root = entropy_nats_reciprocal(st.root, st.n_labels);
    st.support.assign(static_cast<std::size_t>(n), 0);
    st.class_counts.assign(static_cast<std::size_t>(n) * nc, 0);
    st.row_class = arena_span<std::int32_t>(st.arena, td.transactions.size());
}

// Row blocks of the scan: every block lays its rows out at their final places in the lists. One
// block when the scan stays on the calling thread.
RowBlocks l2_blocks(std::int64_t n_rows, std::int64_t n, bool spread) {
    if (!spread) return RowBlocks{1, std::max<std::int64_t>(n_rows, 1), n_rows};
    std::int64_t b = std::max<std::int64_t>(1, (n_rows + kL2ScanBlockRows - 1) / kL2ScanBlockRows);
    b = std::min(b, std::max<std::int64_t>(1, kL2ScanMaxOffsets / std::max<std::int64_t>(n, 1)));
    return RowBlocks{b, std::max<std::int64_t>(1, (n_rows + b - 1) / b), n_rows};
}

// The writer of one block of the fill: the rows sorted by rank with their totals and classes, and
// the lists' rows and utilities.
struct L2BlockWriter {
    L2State& st;
    std::span<const std::int32_t> labels;
    std::int32_t n_cls;
    char& negative;
    std::int64_t* cell_adds;  // the block's cell additions per rank

    void row(std::int64_t t, std::span<const RankedUtility> occ, std::int64_t entry) {
        const auto ut = static_cast<std::size_t>(t);
        st.rows.begin[ut] = entry;
        st.row_class[ut] = counted_label(labels, ut, n_cls);
        double S = 0.0;
        bool below = false;
        for (std::size_t k = 0; k < occ.size(); ++k) {
            st.rows.rank[static_cast<std::size_t>(entry) + k] = occ[k].rank;
            st.rows.u[static_cast<std::size_t>(entry) + k] = occ[k].u;
            S += occ[k].u;
            below |= occ[k].u < 0.0;
            cell_adds[static_cast<std::size_t>(occ[k].rank)] += static_cast<std::int64_t>(occ.size() - 1 - k);
        }
        st.rows.total[ut] = S;
        if (below) negative = 1;
    }
    void put(std::int32_t rank, std::size_t at, std::int64_t t, double u, double, double) {
        L2UL& l = st.lists[static_cast<std::size_t>(rank)];
        l.tids[at] = static_cast<std::int32_t>(t);
        l.ius[at] = u;
    }
};

void l2_single_gain(L2State& st, std::size_t r) {
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0));
    st.lists[r].ig = l2_ig_global(st.h_root, st.root, std::span<const std::int64_t>(st.class_counts).subspan(r * nc, nc),
                                  st.support[r], st.n_labels, st.n_cls);
}

// Per item after the fill: its utility summed in row order, support, class counts and single gain;
// whether some list holds a row twice. Steps as `steps` counts them; false when the deadline
// passed.
bool l2_item_sums(L2State& st, bool spread, const ListSteps& steps, const MiningDeadline& deadline) {
    const std::int32_t n = n_of(st);
    const auto nc = static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0));
    std::vector<char> repeated(static_cast<std::size_t>(n), 0);
    const bool summed = for_each_list_stepped(n, spread, 4, steps, deadline, [&](std::int64_t r) {
        const auto ur = static_cast<std::size_t>(r);
        L2UL& L = st.lists[ur];
        double iu = 0.0;
        for (const double u : L.ius) iu += u;
        L.iu = iu;
        st.support[ur] = static_cast<std::int64_t>(L.tids.size());
        std::int64_t* cls = st.class_counts.data() + ur * nc;
        std::int32_t prev = -1;
        bool twice = false;
        for (const std::int32_t t : L.tids) {
            const std::int32_t y = st.row_class[static_cast<std::size_t>(t)];
            if (y >= 0) ++cls[y];
            twice |= t == prev;
            prev = t;
        }
        repeated[ur] = twice ? 1 : 0;
        l2_single_gain(st, ur);
    });
    if (!summed) return false;
    st.repeats = std::find(repeated.begin(), repeated.end(), char{1}) != repeated.end();
    st.occupied.clear();
    st.occupied_below.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t r = 0; r < n; ++r) {
        st.occupied_below[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(st.occupied.size());
        if (st.support[static_cast<std::size_t>(r)] > 0) st.occupied.push_back(r);
    }
    st.occupied_below[static_cast<std::size_t>(n)] = static_cast<std::int32_t>(st.occupied.size());
    return true;
}

// Decides EUCS for the call from the density of the counted rows. A maximum density that is not a
// number never turns EUCS off.
void l2_decide_eucs(const BlockCounts& counts, L2State& st) {
    st.eucs = eucs_decide(read_eucs_settings(kEucsDefaultMaxDensity), st.promising.size(),
                          [&] { return counts.density(); }, NanDensityLimit::NeverTurnsOff);
}

// Lists, rows sorted by rank, supports, class counts and single gains in two passes over the rows
// (count, then fill), spread over the threads by row blocks when `spread`, with the same results
// either way: every list is laid out in row order at its final place and summed in row order. Each
// pass steps once per row: on one thread the count pass on the call's counter (so a serial miner's
// steps go on from the rows into its pair loop); otherwise the clock is read before the rows 256,
// 512, ... of a pass, whoever works them. The sums step by the lists' occurrences (ListSteps).
// False when the deadline passed.
bool l2_scan(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls, bool spread,
             MiningDeadline& deadline, L2State& st) {
    l2_init_scan(td, labels, n_cls, st);
    const std::int64_t n = n_of(st);
    const auto n_rows = static_cast<std::int64_t>(td.transactions.size());
    const RowBlocks blocks = l2_blocks(n_rows, n, spread);
    const RowStepStop row_step{deadline};
    const auto serial_step = [&deadline](std::int64_t, std::uint64_t&) { return deadline.step(); };

    BlockCounts counts;
    const bool counted = spread ? count_by_block(td, st.promising.rank, n, blocks, row_step, counts)
                                : count_by_block(td, st.promising.rank, n, blocks, serial_step, counts);
    if (!counted) return false;
    l2_decide_eucs(counts, st);
    std::vector<std::int64_t> lengths(static_cast<std::size_t>(n));
    // On the calling thread: it only adds up the blocks' counts, the fill first touches the lists.
    place_lists(counts, false, [&](std::int64_t r, std::int64_t len) { lengths[static_cast<std::size_t>(r)] = len; });
    const auto n_entries = static_cast<std::size_t>(counts.total_entries());
    const std::span<std::int32_t> tids = arena_span<std::int32_t>(st.arena, n_entries);
    const std::span<double> ius = arena_span<double>(st.arena, n_entries);
    std::size_t at = 0;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        const auto len = static_cast<std::size_t>(lengths[r]);
        st.lists[r].tids = tids.subspan(at, len);
        st.lists[r].ius = ius.subspan(at, len);
        at += len;
    }
    st.rows.begin = arena_span<std::int64_t>(st.arena, static_cast<std::size_t>(n_rows) + 1);
    st.rows.begin[static_cast<std::size_t>(n_rows)] = static_cast<std::int64_t>(n_entries);
    st.rows.rank = arena_span<std::int32_t>(st.arena, n_entries);
    st.rows.u = arena_span<double>(st.arena, n_entries);
    st.rows.total = arena_span<double>(st.arena, static_cast<std::size_t>(n_rows));
    std::vector<std::int64_t> adds(static_cast<std::size_t>(blocks.count * n), 0);

    std::vector<char> negative(static_cast<std::size_t>(blocks.count), 0);
    const auto writer_for = [&](std::int64_t b) {
        return L2BlockWriter{st, labels, n_cls, negative[static_cast<std::size_t>(b)], adds.data() + b * n};
    };
    if (!fill_by_block(td, st.promising.rank, blocks, counts, row_step, writer_for)) return false;
    st.negative = std::find(negative.begin(), negative.end(), char{1}) != negative.end();
    st.cell_adds.assign(static_cast<std::size_t>(n), 0);
    for (std::size_t e = 0; e < adds.size(); ++e) st.cell_adds[e % static_cast<std::size_t>(n)] += adds[e];
    return l2_item_sums(st, spread, ListSteps(lengths, n_rows), deadline);
}

// ---------------------------------------------------------------------------------------------
// Cells: what every pair of an outer item with a higher rank adds up over their common rows
// ---------------------------------------------------------------------------------------------

// What the cell pass sums per cell (outer rank a, higher rank b), over the rows holding both items
// in row order:
//  - pairs: the two items' utilities (the pair triangle of EUCS; without repeated ids also the
//    pair's exact utility, summed like the merge of the two lists sums it);
//  - totals: the rows' promising utilities (the row triangle). With no utility below 0 a row's total
//    is at least the pair's share of it, so the row triangle can prune only what the pair triangle
//    prunes: it is summed only when a negative utility makes it matter;
//  - counts: per cell one 64-bit slot per class and one for the rows without a counted class, each
//    adding 1 in its low half and a hash of the row index in its high half, so that the cell gives
//    the pair's rows, class counts and a fingerprint of its row set without a merge;
//  - ordered: a row holding an id twice adds to a cell once per pair of positions, in the order of
//    the positions (the EUCS rule, which the merge of two lists does not follow): such rows are added
//    in that exact order, and the pair figures then come from merges.
struct L2CellPlan {
    bool pairs = false;
    bool totals = false;
    bool counts = false;
    bool ordered = false;
    std::int32_t slots = 0;   // count slots per cell
    std::int32_t width = 1;   // largest range of outer ranks one block holds

    std::int64_t cell_bytes() const {
        return (pairs ? 8 : 0) + (totals ? 8 : 0) + (counts ? 8 * static_cast<std::int64_t>(slots) : 0);
    }
};

L2CellPlan l2_cell_plan(const L2State& st) {
    L2CellPlan p;
    const std::int64_t n = n_of(st);
    p.slots = std::max<std::int32_t>(st.n_cls, 0) + 1;
    p.ordered = st.repeats;
    p.pairs = st.eucs || !st.repeats;
    p.totals = st.eucs && st.negative;
    p.counts = !st.repeats;
    // The counts make a block too large for one outer rank: the pair figures come from merges.
    if (p.counts && n * p.cell_bytes() > kL2CellBlockBytes) p.counts = false;
    if (!st.eucs && !p.counts) p.pairs = false;
    const std::int64_t row_bytes = std::max<std::int64_t>(1, n * p.cell_bytes());
    p.width = static_cast<std::int32_t>(std::clamp<std::int64_t>(kL2CellBlockBytes / row_bytes, 1, std::max<std::int64_t>(n, 1)));
    return p;
}

// One thread's cells for a range [lo, hi) of outer ranks: per outer rank a row of n cells (indexed
// by the higher rank), and the remaining utility of each outer rank. The cells are zeroed once, when
// first opened, and each outer rank gives back the cells it used (release), so a range costs what
// its rows add, not its width times n.
class L2Cells {
public:
    L2Cells(const L2CellPlan& plan, std::int32_t n) : plan_(plan), n_(n) {}

    bool any() const { return plan_.pairs || plan_.totals || plan_.counts; }

    void open(std::int32_t lo, std::int32_t hi) {
        lo_ = lo;
        if (cells_ == 0 && any()) {
            cells_ = static_cast<std::size_t>(plan_.width) * static_cast<std::size_t>(n_);
            if (plan_.pairs) pairs_.assign(cells_, 0.0);
            if (plan_.totals) totals_.assign(cells_, 0.0);
            if (plan_.counts) counts_.assign(cells_ * static_cast<std::size_t>(plan_.slots), 0);
        }
        ru_.assign(static_cast<std::size_t>(hi - lo), 0.0);
    }

    // Zeroes the cells of outer rank a with the ranks `used` (ascending; every rank a row of a
    // shares with it): one sweep when they lie close together, else cell by cell.
    void release(std::int32_t a, std::span<const std::int32_t> used) {
        if (!any() || used.empty()) return;
        const auto first = static_cast<std::size_t>(used.front());
        const std::size_t span = static_cast<std::size_t>(used.back()) + 1 - first;
        const bool sweep = span <= 4 * used.size();
        const auto zero = [&](auto* row) {
            using T = std::remove_pointer_t<decltype(row)>;
            if (sweep) {
                std::fill(row + first, row + first + span, T{0});
            } else {
                for (const std::int32_t b : used) row[b] = T{0};
            }
        };
        if (plan_.pairs) zero(pairs(a));
        if (plan_.totals) zero(totals(a));
        if (plan_.counts) {
            for (std::size_t k = 0; k < static_cast<std::size_t>(plan_.slots); ++k) zero(counts(a, k));
        }
        zeroed_ += static_cast<std::int64_t>(sweep ? span : used.size());
    }

    const L2CellPlan& plan() const { return plan_; }
    std::int32_t lo() const { return lo_; }
    std::int64_t zeroed() const { return zeroed_; }
    // Rows the passes of this thread walked.
    void walked(std::int64_t rows) { walked_ += rows; }
    std::int64_t walked() const { return walked_; }
    double* pairs(std::int32_t a) { return pairs_.data() + offset(a); }
    double* totals(std::int32_t a) { return totals_.data() + offset(a); }
    // The count slots are laid out slot by slot, so that one row's additions to one slot are as close
    // together as its pair utilities.
    std::uint64_t* counts(std::int32_t a, std::size_t slot) { return counts_.data() + slot * cells_ + offset(a); }
    double& ru(std::int32_t a) { return ru_[static_cast<std::size_t>(a - lo_)]; }
    double pair(std::int32_t a, std::int32_t b) const { return pairs_[offset(a) + static_cast<std::size_t>(b)]; }
    double total(std::int32_t a, std::int32_t b) const { return totals_[offset(a) + static_cast<std::size_t>(b)]; }
    std::uint64_t count(std::int32_t a, std::int32_t b, std::size_t slot) const {
        return counts_[slot * cells_ + offset(a) + static_cast<std::size_t>(b)];
    }

private:
    std::size_t offset(std::int32_t a) const { return static_cast<std::size_t>(a - lo_) * static_cast<std::size_t>(n_); }

    L2CellPlan plan_;
    std::int32_t n_ = 0;
    std::int32_t lo_ = 0;
    std::size_t cells_ = 0;  // per count slot: plan.width rows of n cells
    std::int64_t zeroed_ = 0;
    std::int64_t walked_ = 0;
    std::vector<double> pairs_;
    std::vector<double> totals_;
    std::vector<std::uint64_t> counts_;
    std::vector<double> ru_;
};

// The increment of a count slot for row t: 1 in the low half, a hash of t in the high half.
inline std::uint64_t l2_row_tag(std::int64_t t) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(t) * 0x9E3779B1u) << 32) | 1u;
}

// Row t's part in the outer ranks [lo, hi): the remaining utility of each of its items there (summed
// from the row's top rank down, as a walk over the row from its highest rank down sums it) and the
// cells of those items with every item of higher rank.
template <bool Pairs, bool Totals, bool Counts, bool Ordered>
void l2_row_cells(const L2State& st, std::int64_t t, std::int32_t lo, std::int32_t hi, L2Cells& cells) {
    constexpr bool kCells = Pairs || Totals || Counts;
    const std::int32_t* rank = st.rows.rank.data();
    const double* u = st.rows.u.data();
    const std::int64_t b0 = st.rows.begin[static_cast<std::size_t>(t)];
    const std::int64_t e = st.rows.begin[static_cast<std::size_t>(t) + 1];
    if (b0 == e || rank[e - 1] < lo) return;
    const std::int64_t p = rank[b0] >= lo ? b0 : std::lower_bound(rank + b0, rank + e, lo) - rank;
    const std::int64_t pe = rank[e - 1] < hi ? e : std::lower_bound(rank + p, rank + e, hi) - rank;
    if (p == pe) return;
    const std::int32_t y = st.row_class[static_cast<std::size_t>(t)];
    const auto slots = static_cast<std::size_t>(cells.plan().slots);
    const std::size_t slot = y < 0 ? slots - 1 : static_cast<std::size_t>(y);
    const std::uint64_t tag = Counts ? l2_row_tag(t) : 0;
    const double S = Totals ? st.rows.total[static_cast<std::size_t>(t)] : 0.0;
    // The cells of outer rank a with the item at position q.
    struct Rows {
        double* pairs;
        double* totals;
        std::uint64_t* counts;
    };
    const auto rows_of = [&](std::int32_t a) {
        return Rows{Pairs ? cells.pairs(a) : nullptr, Totals ? cells.totals(a) : nullptr,
                    Counts ? cells.counts(a, slot) : nullptr};
    };
    const auto add = [&](const Rows& r, double ua, std::int64_t q) {
        const auto b = static_cast<std::size_t>(rank[q]);
        if (Pairs) r.pairs[b] += ua + u[q];
        if (Totals) r.totals[b] += S;
        if (Counts) r.counts[b] += tag;
    };
    double R = 0.0;
    if (Ordered || !kCells) {
        for (std::int64_t q = e - 1; q >= pe; --q) R += u[q];
        for (std::int64_t k = pe - 1; k >= p; --k) {
            cells.ru(rank[k]) += R;
            R += u[k];
        }
        if (!kCells) return;
        // A row holding an id twice: every pair of positions in position order, the same id never
        // paired with itself.
        for (std::int64_t k = p; k < pe; ++k) {
            const std::int32_t a = rank[k];
            const Rows r = rows_of(a);
            for (std::int64_t q = k + 1; q < e; ++q) {
                if (rank[q] != a) add(r, u[k], q);
            }
        }
        return;
    }
    // Without repeated ids the cells of one row are distinct, so one walk from the top serves both:
    // the top item of the range sums R over everything above it while it adds its cells.
    std::int64_t k = pe - 1;
    {
        const std::int32_t a = rank[k];
        const double ua = u[k];
        const Rows r = rows_of(a);
        for (std::int64_t q = e - 1; q > k; --q) {
            R += u[q];
            add(r, ua, q);
        }
        cells.ru(a) += R;
        R += ua;
    }
    for (--k; k >= p; --k) {
        const std::int32_t a = rank[k];
        const double ua = u[k];
        const Rows r = rows_of(a);
        for (std::int64_t q = k + 1; q < e; ++q) add(r, ua, q);
        cells.ru(a) += R;
        R += ua;
    }
}

// How a cell pass counts its rows against the deadline: one step per row on a counter its thread
// keeps across its passes, or none without a deadline.
struct L2CellSteps {
    const MiningDeadline* deadline = nullptr;
    std::uint64_t* counter = nullptr;
    bool step() const { return deadline != nullptr && deadline->step(*counter); }
};

// The rows holding a rank of [lo, hi), ascending, into `rows`, when they are few next to all rows
// (a row holding none of them adds nothing to the range); false when the range is better served by
// a walk over every row.
bool l2_range_rows(const L2State& st, std::int32_t lo, std::int32_t hi, std::vector<std::int32_t>& rows) {
    std::int64_t held = 0;
    for (std::int32_t a = lo; a < hi; ++a) held += st.support[static_cast<std::size_t>(a)];
    if (held * 8 >= static_cast<std::int64_t>(st.row_class.size())) return false;
    rows.clear();
    for (std::int32_t a = lo; a < hi; ++a) {
        const auto& tids = st.lists[static_cast<std::size_t>(a)].tids;
        rows.insert(rows.end(), tids.begin(), tids.end());
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return true;
}

template <bool Pairs, bool Totals, bool Counts, bool Ordered>
bool l2_cells_pass(const L2State& st, std::int32_t lo, std::int32_t hi, const std::vector<std::int32_t>* rows,
                   const L2CellSteps& steps, L2Cells& cells) {
    if (rows != nullptr) {
        for (const std::int32_t t : *rows) {
            if (steps.step()) return false;
            l2_row_cells<Pairs, Totals, Counts, Ordered>(st, t, lo, hi, cells);
        }
        return true;
    }
    const auto n_rows = static_cast<std::int64_t>(st.row_class.size());
    for (std::int64_t t = 0; t < n_rows; ++t) {
        if (steps.step()) return false;
        l2_row_cells<Pairs, Totals, Counts, Ordered>(st, t, lo, hi, cells);
    }
    return true;
}

// The cells and remaining utilities of the outer ranks [lo, hi), every cell gaining its rows in row
// order, from the rows that hold those ranks (`scratch` keeps them). One step per row walked; false
// when the deadline passed.
bool l2_fill_cells(const L2State& st, std::int32_t lo, std::int32_t hi, const L2CellSteps& steps,
                   std::vector<std::int32_t>& scratch, L2Cells& cells) {
    cells.open(lo, hi);
    const std::vector<std::int32_t>* rows = l2_range_rows(st, lo, hi, scratch) ? &scratch : nullptr;
    cells.walked(rows != nullptr ? static_cast<std::int64_t>(rows->size()) : static_cast<std::int64_t>(st.row_class.size()));
    const L2CellPlan& p = cells.plan();
    if (p.ordered) {
        if (!p.pairs) return l2_cells_pass<false, false, false, true>(st, lo, hi, rows, steps, cells);
        if (p.totals) return l2_cells_pass<true, true, false, true>(st, lo, hi, rows, steps, cells);
        return l2_cells_pass<true, false, false, true>(st, lo, hi, rows, steps, cells);
    }
    if (!p.pairs) return l2_cells_pass<false, false, false, false>(st, lo, hi, rows, steps, cells);
    if (p.counts) {
        if (p.totals) return l2_cells_pass<true, true, true, false>(st, lo, hi, rows, steps, cells);
        return l2_cells_pass<true, false, true, false>(st, lo, hi, rows, steps, cells);
    }
    if (p.totals) return l2_cells_pass<true, true, false, false>(st, lo, hi, rows, steps, cells);
    return l2_cells_pass<true, false, false, false>(st, lo, hi, rows, steps, cells);
}

// Whether the partners of outer rank a are listed from its rows, which costs its cell additions,
// rather than by a walk over every rank above it that holds a row.
bool l2_partners_from_rows(const L2State& st, std::int32_t a) {
    const auto ua = static_cast<std::size_t>(a);
    const auto above = static_cast<std::int64_t>(st.occupied.size()) - st.occupied_below[ua + 1];
    return 2 * st.cell_adds[ua] < above;
}

// The ranks above outer rank a that share a row with it, ascending: no other rank can form a pair
// with it, whatever the gates. Either every rank above it that holds a row, or, when that is
// cheaper, those found in its own rows.
class L2Partners {
public:
    std::span<const std::int32_t> of(const L2State& st, std::int32_t a) {
        const auto ua = static_cast<std::size_t>(a);
        if (!l2_partners_from_rows(st, a)) {
            return std::span<const std::int32_t>(st.occupied).subspan(static_cast<std::size_t>(st.occupied_below[ua + 1]));
        }
        found_.clear();
        const std::int32_t* rank = st.rows.rank.data();
        for (const std::int32_t t : st.lists[ua].tids) {
            const std::int32_t* b = rank + st.rows.begin[static_cast<std::size_t>(t)];
            const std::int32_t* e = rank + st.rows.begin[static_cast<std::size_t>(t) + 1];
            found_.insert(found_.end(), std::upper_bound(b, e, a), e);
        }
        std::sort(found_.begin(), found_.end());
        found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
        return found_;
    }

private:
    std::vector<std::int32_t> found_;
};

// Ranges of outer ranks, of about equal work and at most plan.width ranks each, listed from the top
// rank down: range k is [begin[k + 1], begin[k]). The work of rank a: a fixed cost per row holding
// it, one per cell addition and one per partner in the join (or two per cell addition when its
// partners are listed from its rows).
std::vector<std::int32_t> l2_outer_ranges(const L2State& st, const L2CellPlan& plan, std::int32_t n_parts) {
    const std::int32_t n = n_of(st);
    std::vector<double> work(static_cast<std::size_t>(n), 0.0);
    double total = 0.0;
    for (std::int32_t a = n - 1; a >= 0; --a) {
        const auto ua = static_cast<std::size_t>(a);
        const auto above = static_cast<std::int64_t>(st.occupied.size()) - st.occupied_below[ua + 1];
        const double join = l2_partners_from_rows(st, a) ? 2.0 * static_cast<double>(st.cell_adds[ua])
                                                         : static_cast<double>(above + 1);
        work[ua] = 4.0 * static_cast<double>(st.support[ua]) + static_cast<double>(st.cell_adds[ua]) + join;
        total += work[ua];
    }
    std::vector<std::int32_t> begin{n};
    double run = 0.0;
    std::int32_t done = 1;
    for (std::int32_t a = n - 1; a >= 0; --a) {
        run += work[static_cast<std::size_t>(a)];
        const bool share = run >= total * static_cast<double>(done) / static_cast<double>(n_parts);
        if ((share || begin.back() - a >= plan.width) && a > 0) {
            begin.push_back(a);
            if (share) ++done;
        }
    }
    begin.push_back(0);
    return begin;
}

// ---------------------------------------------------------------------------------------------
// Pair figures
// ---------------------------------------------------------------------------------------------

struct L2PairStats {
    std::int64_t common = 0;
    double utility = 0.0;
    std::uint64_t key = 0;
};

// The first position at or after `from` whose row is not below x, in the ascending rows[0, n):
// steps doubling from `from`, then a binary search within the last step.
inline std::size_t l2_gallop(const std::int32_t* rows, std::size_t from, std::size_t n, std::int32_t x) {
    std::size_t lo = from;
    std::size_t hi = from;
    std::size_t step = 1;
    while (hi < n && rows[hi] < x) {
        lo = hi + 1;
        hi += step;
        step *= 2;
    }
    return static_cast<std::size_t>(std::lower_bound(rows + lo, rows + std::min(hi, n), x) - rows);
}

// fn(i, j) for the common rows of two ascending row lists (a's position i, b's position j), in row
// order, the k-th occurrence of a row in one list meeting its k-th occurrence in the other: the
// walk of a merge. A list far shorter than the other is walked alone and its rows sought in the
// other by galloping, so that the pair costs about its shorter list.
template <class Fn>
void l2_for_common_rows(std::span<const std::int32_t> a, std::span<const std::int32_t> b, Fn&& fn) {
    const std::size_t na = a.size();
    const std::size_t nb = b.size();
    constexpr std::size_t kSkew = 16;
    if (na * kSkew < nb) {
        std::size_t j = 0;
        for (std::size_t i = 0; i < na && j < nb; ++i) {
            j = l2_gallop(b.data(), j, nb, a[i]);
            if (j < nb && b[j] == a[i]) fn(i, j++);
        }
        return;
    }
    if (nb * kSkew < na) {
        std::size_t i = 0;
        for (std::size_t j = 0; j < nb && i < na; ++j) {
            i = l2_gallop(a.data(), i, na, b[j]);
            if (i < na && a[i] == b[j]) fn(i++, j);
        }
        return;
    }
    std::size_t i = 0, j = 0;
    while (i < na && j < nb) {
        const std::int32_t x = a[i];
        const std::int32_t z = b[j];
        if (x < z) {
            ++i;
        } else if (z < x) {
            ++j;
        } else {
            fn(i++, j++);
        }
    }
}

// Merge-join of two row lists: common rows, the pair's utility (summed in row order), its class
// counts (into `counts`) and the key of the common rows.
L2PairStats l2_merge_pair(const L2UL& a, const L2UL& b, std::span<const std::int32_t> row_class,
                          std::span<std::int64_t> counts) {
    std::fill(counts.begin(), counts.end(), 0);
    L2PairStats s;
    std::uint64_t sum = 0, sum_sq = 0;
    l2_for_common_rows(a.tids, b.tids, [&](std::size_t i, std::size_t j) {
        const std::int32_t x = a.tids[i];
        s.utility += a.ius[i] + b.ius[j];
        const std::int32_t y = row_class[static_cast<std::size_t>(x)];
        if (y >= 0) ++counts[static_cast<std::size_t>(y)];
        const auto ux = static_cast<std::uint64_t>(x);
        sum += ux;
        sum_sq += ux * ux;
        ++s.common;
    });
    s.key = row_list_key(sum, sum_sq, static_cast<std::uint64_t>(s.common));
    return s;
}

// The same figures read from the cell of outer rank a and rank b: rows, class counts, the utility
// (summed in row order as the merge sums it) and a key made of the counts and the row fingerprints,
// which two pairs with one row set share.
L2PairStats l2_cell_pair(const L2Cells& cells, std::int32_t a, std::int32_t b, std::span<std::int64_t> counts) {
    const auto slots = static_cast<std::size_t>(cells.plan().slots);
    L2PairStats s;
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    std::uint32_t print = 0;
    for (std::size_t k = 0; k < slots; ++k) {
        const std::uint64_t c = cells.count(a, b, k);
        const std::uint64_t rows = c & 0xFFFFFFFFu;
        if (k < counts.size()) counts[k] = static_cast<std::int64_t>(rows);
        s.common += static_cast<std::int64_t>(rows);
        print += static_cast<std::uint32_t>(c >> 32);
        h = (h ^ rows) * 0x100000001B3ull;
    }
    s.utility = cells.pair(a, b);
    s.key = h ^ (static_cast<std::uint64_t>(print) * 0xC2B2AE3D27D4EB4Full);
    return s;
}

void l2_common_rows(const L2UL& a, const L2UL& b, std::vector<std::int32_t>& out) {
    out.clear();
    l2_for_common_rows(a.tids, b.tids, [&](std::size_t i, std::size_t) { out.push_back(a.tids[i]); });
}

// The pairs kept for one outer item, with the duplicate-row-list filter among them. Row lists are
// rebuilt only when a key repeats, and only those of the kept pairs with that key, so nothing but
// the keys is stored per pair. Kept pairs of one key are chained; the latest of each key is found by
// a short walk back, or through a map once an outer item keeps many pairs.
class L2KeptPairs {
public:
    void clear() {
        children_.clear();
        keys_.clear();
        second_rank_.clear();
        same_key_.clear();
        latest_.clear();
    }

    // Whether the common rows of (outer, partner) equal those of a pair already kept.
    bool duplicates(const std::vector<L2UL>& lists, std::int32_t outer, std::int32_t partner, std::uint64_t key) {
        std::int32_t m = latest(key);
        if (m < 0) return false;
        const L2UL& a = lists[static_cast<std::size_t>(outer)];
        l2_common_rows(a, lists[static_cast<std::size_t>(partner)], rows_);
        for (; m >= 0; m = same_key_[static_cast<std::size_t>(m)]) {
            l2_common_rows(a, lists[static_cast<std::size_t>(second_rank_[static_cast<std::size_t>(m)])], other_);
            if (other_ == rows_) return true;
        }
        return false;
    }

    void keep(const L2Child& c, std::uint64_t key, std::int32_t partner) {
        const auto m = static_cast<std::int32_t>(keys_.size());
        same_key_.push_back(latest(key));
        children_.push_back(c);
        keys_.push_back(key);
        second_rank_.push_back(partner);
        if (!latest_.empty()) {
            latest_[key] = m;
        } else if (keys_.size() == kMapFrom) {
            for (std::size_t k = 0; k < keys_.size(); ++k) latest_[keys_[k]] = static_cast<std::int32_t>(k);
        }
    }

    const std::vector<L2Child>& children() const { return children_; }

private:
    static constexpr std::size_t kMapFrom = 64;

    // The last kept pair with this key, or -1.
    std::int32_t latest(std::uint64_t key) const {
        if (!latest_.empty()) {
            const auto it = latest_.find(key);
            return it == latest_.end() ? -1 : it->second;
        }
        for (std::size_t k = keys_.size(); k-- > 0;) {
            if (keys_[k] == key) return static_cast<std::int32_t>(k);
        }
        return -1;
    }

    std::vector<L2Child> children_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> second_rank_;
    std::vector<std::int32_t> same_key_;  // per kept pair: the one kept before it with its key, or -1
    std::unordered_map<std::uint64_t, std::int32_t> latest_;
    std::vector<std::int32_t> rows_;
    std::vector<std::int32_t> other_;
};

// What the pair loop of one thread cost: rows its cell passes walked, partners it listed for its
// outer ranks, cells it zeroed again.
struct L2Work {
    std::int64_t rows = 0;
    std::int64_t partners = 0;
    std::int64_t zeroed = 0;
};

// Per-thread working memory of the pair loop: the cells of the thread's current range of outer
// ranks, the partners of the current outer rank, class counts and the kept pairs of the current
// outer item.
class L2Joiner {
public:
    L2Joiner(const L2State& st, const L2CellPlan& plan)
        : cells(plan, n_of(st)), counts(static_cast<std::size_t>(std::max<std::int32_t>(st.n_cls, 0))), st_(st) {}

    // The figures of ranks i < j: from the cells when they count, else by merging the lists.
    L2PairStats pair(std::int32_t i, std::int32_t j) {
        if (cells.plan().counts) return l2_cell_pair(cells, i, j, counts);
        return l2_merge_pair(st_.lists[static_cast<std::size_t>(i)], st_.lists[static_cast<std::size_t>(j)],
                             st_.row_class, counts);
    }
    // Whether EUCS prunes the pair of ranks i < j below the threshold thr.
    bool pruned(std::int32_t i, std::int32_t j, double thr) const {
        if (!st_.eucs) return false;
        if (cells.plan().totals && thr > cells.total(i, j)) return true;
        return thr > cells.pair(i, j);
    }
    // The ranks outer rank a can pair with (listed once per outer rank).
    std::span<const std::int32_t> partners(std::int32_t a) {
        if (partners_of_ != a) {
            partners_ = partner_list_.of(st_, a);
            partners_of_ = a;
            listed_ += static_cast<std::int64_t>(partners_.size());
        }
        return partners_;
    }
    // Outer rank a is done: its cells are zeroed for the next range.
    void release(std::int32_t a) {
        if (cells.any() && st_.support[static_cast<std::size_t>(a)] > 0) cells.release(a, partners(a));
        partners_of_ = -1;
    }
    L2Work work() const { return L2Work{cells.walked(), listed_, cells.zeroed()}; }

    L2Cells cells;
    std::vector<std::int64_t> counts;
    L2KeptPairs kept;
    std::vector<std::int32_t> rows;  // the rows of the current range's cell pass
    std::uint64_t cell_steps = 0;    // deadline steps of the cell passes

private:
    const L2State& st_;
    L2Partners partner_list_;
    std::span<const std::int32_t> partners_;
    std::int32_t partners_of_ = -1;
    std::int64_t listed_ = 0;
};

// Promising items (by the threshold, plus relaxed ones when given), their ranks, EUCS, the scan.
// Returns false when nothing is promising or the deadline passed during the scan.
bool l2_prepare(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                double min_util, const std::vector<char>* relaxed, bool parallel, MiningDeadline& deadline,
                L2State& st) {
    st.promising = promising_items_or(td.item_twu, min_util, [relaxed](std::int32_t id) {
        return relaxed != nullptr && (*relaxed)[static_cast<std::size_t>(id)] != 0;
    });
    if (st.promising.items.empty()) return false;
    // Class counts per rank, per pair-loop thread and at the root.
    n_cls = class_table_width(labels, n_cls);
    ensure_class_tables(static_cast<std::int64_t>(st.promising.size()) + omp_get_max_threads() + 1, n_cls,
                        sizeof(std::int64_t));
    const bool spread = parallel && omp_get_max_threads() > 1 &&
                        static_cast<std::int64_t>(td.transactions.size()) >= kL2MinRowsParallelScan;
    return l2_scan(td, labels, n_cls, spread, deadline, st);
}

std::int64_t l2_max_candidates(std::int64_t n) { return n + n * (n - 1) / 2; }

// Joins outer rank i with every higher rank into the thread's heap (the parallel hot path's gates),
// pruning with the thread's own threshold; the joiner's cells hold rank i. Only the ranks sharing a
// row with i are visited: any other one fails a gate or has no common row.
void l2_join_outer(const L2State& st, std::int32_t i, double G, std::span<const std::int32_t> item_col,
                   TopKHeap& heap, L2Joiner& s) {
    const L2UL& a = st.lists[static_cast<std::size_t>(i)];
    if (G >= a.ig) return;  // a NaN gain does not stop the item from starting pairs
    const double thr = heap.threshold();  // fixed while this item is joined
    if (thr > a.iu + s.cells.ru(i)) return;
    if (a.iu <= 0.0) return;
    s.kept.clear();
    for (const std::int32_t j : s.partners(i)) {
        const L2UL& b = st.lists[static_cast<std::size_t>(j)];
        if (same_source_column(item_col, a.item, b.item)) continue;
        if (G >= b.ig) continue;
        if (s.pruned(i, j, thr)) continue;
        if (a.tids.empty() || b.tids.empty()) continue;
        const L2PairStats ps = s.pair(i, j);
        if (ps.common == 0) continue;
        const double gain = l2_ig_global(st.h_root, st.root, s.counts, ps.common, st.n_labels, st.n_cls);
        if (!(gain > G)) continue;
        if (s.kept.duplicates(st.lists, i, j, ps.key)) continue;
        s.kept.keep(L2Child{ps.utility, gain, a.item, b.item}, ps.key, j);
    }
    const auto& kids = s.kept.children();
    for (std::size_t m = kids.size(); m-- > 0;) {
        const L2Child& c = kids[m];
        if (c.utility >= heap.threshold() && c.utility > 0.0 && c.ig > G) {
            heap.offer(c.utility, {c.first, c.second}, c.ig);
        }
    }
}

// Sums what the threads' pair loops cost into *stats (when given).
void l2_record(l2_detail::L2RunStats* stats, std::span<const L2Work> work) {
    if (stats == nullptr) return;
    *stats = l2_detail::L2RunStats{};
    for (const L2Work& w : work) {
        stats->cell_rows += w.rows;
        stats->partners += w.partners;
        stats->cells_zeroed += w.zeroed;
    }
}

// The relaxed miners' two pools as they stand when the run ends.
struct L2Pools {
    std::vector<PatternEntry> ordinary;
    std::vector<PatternEntry> relaxed;
};

// Relaxed flags by item id: the items whose column is one of relaxed_cols.
std::vector<char> l2_relaxed_flags(const TransactionDataCpp& td, const std::vector<std::int32_t>& relaxed_cols) {
    const std::size_t n_items = td.item_twu.size();
    std::vector<char> relaxed(n_items + 1, 0);
    if (relaxed_cols.empty() || td.item_col.empty()) return relaxed;
    const std::unordered_set<std::int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
    for (std::size_t id = 1; id <= n_items; ++id) {
        if (id - 1 < td.item_col.size() && cols.count(td.item_col[id - 1]) != 0) relaxed[id] = 1;
    }
    return relaxed;
}

// The ordinary pool (by utility, capacity O) and the relaxed pool (by gain, capacity R), and the
// rule that routes a single or pair: one holding a relaxed item goes to the relaxed pool when its
// utility is above 0; any other to the ordinary pool by the hot path's gates.
class L2RelaxedPools {
public:
    L2RelaxedPools(const std::vector<char>& relaxed, std::int64_t O, std::int64_t R, double min_util,
                   std::int64_t max_candidates, double G)
        : relaxed_(relaxed), O_(O), R_(R), G_(G), ordinary_(HeapKey::Utility, O, max_candidates),
          pool_(HeapKey::Gain, R, max_candidates) {
        ordinary_.set_threshold(min_util);
        pool_.set_threshold(-std::numeric_limits<double>::infinity());
    }
    bool is_relaxed(std::int32_t item) const { return relaxed_[static_cast<std::size_t>(item)] != 0; }
    double threshold() const { return ordinary_.threshold(); }

    void offer(std::vector<std::int32_t> items, bool holds_relaxed, double utility, double ig) {
        if (holds_relaxed) {
            if (utility > 0.0 && R_ > 0) pool_.offer(utility, std::move(items), ig);
        } else if (utility >= ordinary_.threshold() && utility > 0.0 && O_ > 0 && ig > G_) {
            ordinary_.offer(utility, std::move(items), ig);
        }
    }
    L2Pools take() && { return L2Pools{std::move(ordinary_).take(), std::move(pool_).take()}; }

private:
    const std::vector<char>& relaxed_;
    std::int64_t O_;
    std::int64_t R_;
    double G_;
    TopKHeap ordinary_;
    TopKHeap pool_;
};

// Joins outer rank i with every higher rank under the relaxed gates, one deadline step per outer
// rank and per higher rank, then routes the kept pairs from the last kept to the first. False when
// the deadline passed (the pairs kept for i are then lost). Only the ranks sharing a row with i are
// visited; the steps of the ranks between them are counted in one go.
bool l2_relaxed_outer(const L2State& st, std::int32_t i, double G, std::span<const std::int32_t> item_col,
                      MiningDeadline& deadline, L2RelaxedPools& pools, L2Joiner& joiner) {
    if (deadline.step()) return false;
    const std::int32_t n = n_of(st);
    const L2UL& a = st.lists[static_cast<std::size_t>(i)];
    const bool ra = pools.is_relaxed(a.item);
    if (ra) {
        if (!(a.iu > 0.0)) return true;
    } else {
        if (!(a.ig > G)) return true;  // here a NaN gain keeps an ordinary item from starting pairs
        if (pools.threshold() > a.iu + joiner.cells.ru(i) || a.iu <= 0.0) return true;
    }
    L2KeptPairs& kept = joiner.kept;
    kept.clear();
    std::int32_t stepped = i;  // the higher ranks up to here have had their step
    for (const std::int32_t j : joiner.partners(i)) {
        if (deadline.steps(static_cast<std::uint64_t>(j - stepped))) return false;
        stepped = j;
        const L2UL& b = st.lists[static_cast<std::size_t>(j)];
        if (same_source_column(item_col, a.item, b.item)) continue;
        const bool rb = pools.is_relaxed(b.item);
        if (!(b.ig > G) && !rb) continue;
        const bool pair_relaxed = ra || rb;
        if (!pair_relaxed && joiner.pruned(i, j, pools.threshold())) continue;
        if (a.tids.empty() || b.tids.empty()) continue;
        const L2PairStats ps = joiner.pair(i, j);
        if (ps.common == 0) continue;
        const double gain = l2_ig_global(st.h_root, st.root, joiner.counts, ps.common, st.n_labels, st.n_cls);
        if (!(gain > G) && !pair_relaxed) continue;
        if (kept.duplicates(st.lists, i, j, ps.key)) continue;
        kept.keep(L2Child{ps.utility, gain, a.item, b.item}, ps.key, j);
    }
    if (deadline.steps(static_cast<std::uint64_t>(n - 1 - stepped))) return false;
    const auto& kids = kept.children();
    for (std::size_t m = kids.size(); m-- > 0;) {
        const L2Child& c = kids[m];
        pools.offer({c.first, c.second}, pools.is_relaxed(c.first) || pools.is_relaxed(c.second), c.utility, c.ig);
    }
    return true;
}

// Shared body of both relaxed miners: ordinary capacity O, relaxed capacity R; serial, one step
// counter for the scan's rows and the pair loop. The cell passes step on a counter of their own; a
// deadline they meet ends the call as one in the scan when EUCS is on (the triangles are the scan's
// work), else with the pools as they stand.
L2Pools l2_mine_relaxed(const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls,
                        std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, std::int64_t O,
                        std::int64_t R, double timeout_s, const MiningClock& clock, l2_detail::L2RunStats* stats) {
    MiningDeadline deadline(timeout_s, clock);
    const std::vector<char> relaxed = l2_relaxed_flags(td, relaxed_cols);
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, &relaxed, false, deadline, st)) return {};
    const std::int32_t n = n_of(st);
    L2RelaxedPools pools(relaxed, O, R, min_util, l2_max_candidates(n), G);
    for (std::int32_t r = n - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        if (L.tids.empty()) continue;  // a utility of 0 enters neither pool
        pools.offer({L.item}, pools.is_relaxed(L.item), L.iu, L.ig);
    }
    const L2CellPlan plan = l2_cell_plan(st);
    const std::vector<std::int32_t> ranges = l2_outer_ranges(st, plan, 1);
    L2Joiner joiner(st, plan);
    const L2CellSteps cell_steps{deadline.reachable() ? &deadline : nullptr, &joiner.cell_steps};
    const auto done = [&] {
        const L2Work w = joiner.work();
        l2_record(stats, std::span<const L2Work>(&w, 1));
        return std::move(pools).take();
    };
    for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
        const std::int32_t lo = ranges[k + 1];
        const std::int32_t hi = ranges[k];
        if (!l2_fill_cells(st, lo, hi, cell_steps, joiner.rows, joiner.cells)) {
            if (st.eucs) return {};
            return done();
        }
        for (std::int32_t i = std::min(hi, n - 1) - 1; i >= lo; --i) {
            if (!l2_relaxed_outer(st, i, G, td.item_col, deadline, pools, joiner)) return done();
            joiner.release(i);
        }
    }
    return done();
}

// Singles from the top rank down: utility at least the heap's threshold, above 0, gain above G.
void l2_save_singles(const L2State& st, double G, TopKHeap& heap) {
    for (std::int32_t r = n_of(st) - 1; r >= 0; --r) {
        const L2UL& L = st.lists[static_cast<std::size_t>(r)];
        if (L.iu >= heap.threshold() && L.iu > 0.0 && L.ig > G) heap.offer(L.iu, {L.item}, L.ig);
    }
}

// How a pair phase ended.
enum class L2PhaseEnd {
    Done,
    InPairs,  // a deadline passed in the pair loop: single items only
    InScan,   // one passed while the cells summed the EUCS triangles, the scan's work: nothing
};

// Every outer rank joined with its partners: the ranks are cut into ranges from the top, and each
// range is one task (on the team when there are enough items) that first sums the cells of its
// outer ranks over the rows holding them, then joins them from the top down into its thread's heap.
// The heaps are merged into `main_heap` afterwards: in thread order on one thread, in the team's
// canonical order on a team, so that a team returns one list whatever its schedule. A deadline
// passed meanwhile (read every 256 rows of a range's cell pass and before every outer rank) drops
// every pair the threads found, or everything when the cells sum the EUCS triangles.
L2PhaseEnd l2_pair_phase(const L2State& st, std::int32_t K, double G, std::span<const std::int32_t> item_col,
                         const MiningDeadline& deadline, TopKHeap& main_heap, l2_detail::L2RunStats* stats) {
    const std::int32_t n = n_of(st);
    const bool parallel = n >= kL2MinItemsParallel;
    const HeapTies ties = team_ties(parallel, st.promising.rank);
    std::vector<TopKHeap> heaps = make_thread_heaps(K, main_heap.threshold(), l2_max_candidates(n), ties);
    const L2CellPlan plan = l2_cell_plan(st);
    const std::int32_t n_parts = parallel ? std::max(1, omp_get_max_threads()) : 1;
    const std::vector<std::int32_t> ranges = l2_outer_ranges(st, plan, n_parts);
    const MiningDeadline* clock = deadline.reachable() ? &deadline : nullptr;
    std::vector<L2Work> work(heaps.size());
    std::atomic<bool> in_scan{false};
    OmpRegion region;
    parallel_for_each(region, static_cast<std::int64_t>(ranges.size()) - 1, parallel, Schedule::Dynamic, 1,
                      [&] { return L2Joiner(st, plan); }, [&](L2Joiner& joiner, std::int64_t k) {
                          const std::int32_t lo = ranges[static_cast<std::size_t>(k) + 1];
                          const std::int32_t hi = ranges[static_cast<std::size_t>(k)];
                          const auto t = static_cast<std::size_t>(omp_get_thread_num());
                          // Each range counts its own rows (every outer rank reads the clock anyway),
                          // so the reads do not follow which thread took which range.
                          joiner.cell_steps = 0;
                          if (!l2_fill_cells(st, lo, hi, L2CellSteps{clock, &joiner.cell_steps}, joiner.rows,
                                             joiner.cells)) {
                              if (st.eucs) in_scan.store(true, std::memory_order_relaxed);
                              region.halt();
                              return;
                          }
                          TopKHeap& heap = heaps[t];
                          for (std::int32_t i = std::min(hi, n - 1) - 1; i >= lo; --i) {
                              if (deadline.reached_now()) {
                                  region.halt();
                                  return;
                              }
                              if (region.stopped()) return;
                              l2_join_outer(st, i, G, item_col, heap, joiner);
                              joiner.release(i);
                          }
                          work[t] = joiner.work();
                      });
    region.rethrow_if_failed();
    l2_record(stats, work);
    if (region.stopped()) return in_scan.load() ? L2PhaseEnd::InScan : L2PhaseEnd::InPairs;
    merge_thread_heaps(heaps, main_heap, ties);
    return L2PhaseEnd::Done;
}

}  // namespace

namespace l2_detail {

std::vector<PatternEntry> mine_patterns_l2_with_stats(const TransactionDataCpp& td,
                                                      std::span<const std::int32_t> labels, std::int32_t n_cls,
                                                      std::int32_t K, double G, double timeout_s,
                                                      const MiningClock& clock, L2RunStats* stats) {
    MiningDeadline deadline(timeout_s, clock);
    const double min_util = td.riu_thresh(K);
    L2State st;
    if (!l2_prepare(td, labels, n_cls, min_util, nullptr, true, deadline, st)) return {};
    const std::int32_t n = n_of(st);
    TopKHeap main_heap(HeapKey::Utility, K, l2_max_candidates(n));
    main_heap.set_threshold(min_util);
    l2_save_singles(st, G, main_heap);
    if (n < 2) return std::move(main_heap).take();
    if (l2_pair_phase(st, K, G, td.item_col, deadline, main_heap, stats) == L2PhaseEnd::InScan) return {};
    return std::move(main_heap).take();
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_with_stats(
    const TransactionDataCpp& td, std::span<const std::int32_t> labels, std::int32_t n_cls, std::int32_t K, double G,
    const std::vector<std::int32_t>& relaxed_cols, double timeout_s, const MiningClock& clock, L2RunStats* stats) {
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, K, K, timeout_s, clock, stats);
    std::vector<PatternEntry> merged = std::move(pools.ordinary);
    merged.reserve(merged.size() + pools.relaxed.size());
    for (PatternEntry& e : pools.relaxed) merged.push_back(std::move(e));
    sort_by_gain_and_keep(merged, K);
    return merged;
}

}  // namespace l2_detail

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, std::span<const std::int32_t> labels,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s,
                                               const MiningClock& clock) {
    return l2_detail::mine_patterns_l2_with_stats(td, labels, n_cls, K, G, timeout_s, clock, nullptr);
}

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp& td,
                                                                std::span<const std::int32_t> labels,
                                                                std::int32_t n_cls, std::int32_t K, double G,
                                                                const std::vector<std::int32_t>& relaxed_cols,
                                                                std::int32_t relaxed_quota, double timeout_s,
                                                                const MiningClock& clock) {
    std::int64_t q = std::max<std::int32_t>(relaxed_quota, 0);
    if (K >= 2 && q > K - 1) q = K - 1;
    const std::int64_t R = std::min<std::int64_t>(q, K);
    const std::int64_t O = static_cast<std::int64_t>(K) - R;
    L2Pools pools = l2_mine_relaxed(td, labels, n_cls, K, G, relaxed_cols, O, R, timeout_s, clock, nullptr);
    return AugmentedPatternsResult{std::move(pools.ordinary), std::move(pools.relaxed)};
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp& td,
                                                                     std::span<const std::int32_t> labels,
                                                                     std::int32_t n_cls, std::int32_t K, double G,
                                                                     const std::vector<std::int32_t>& relaxed_cols,
                                                                     double timeout_s, const MiningClock& clock) {
    return l2_detail::mine_patterns_l2_augmented_patterns_v2_with_stats(td, labels, n_cls, K, G, relaxed_cols,
                                                                         timeout_s, clock, nullptr);
}

}  // namespace tarsel
