// Rules every miner applies the same way: how labels are read, the starting threshold, which items
// are promising and in which order they are visited, the same-column test, entropy and information
// gain in nats, the bounded top-K heap, the duplicate row-list filter, and the EUCS environment
// switches with the EUCS decision. Rows are read through row_scan.hpp, the time limit through
// module/deadline.hpp.
//
// Everything here is stateless between calls and free of pybind11.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "module/deadline.hpp"
#include "module/info_measures.hpp"
#include "mining/pattern.hpp"
#include "mining/row_scan.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// ---------------------------------------------------------------------------------------------
// Labels and columns
// ---------------------------------------------------------------------------------------------

// The class that row `row` counts in, or -1 when it counts in none: rows at or beyond the end of
// the labels have no label, and labels outside 0 .. n_cls - 1 count nowhere. Such rows still count
// in the size of every row set that holds them.
inline std::int32_t counted_label(std::span<const std::int32_t> labels, std::size_t row, std::int32_t n_cls) {
    if (row >= labels.size()) return -1;
    const std::int32_t y = labels[row];
    return (y >= 0 && y < n_cls) ? y : -1;
}

// Class counts over the whole label vector (the root counts); n_cls entries (none when n_cls < 1).
// The root size N is labels.size().
std::vector<std::int64_t> root_class_counts(std::span<const std::int32_t> labels, std::int32_t n_cls);

// How many classes a call's class tables need: classes above the largest label that counts
// (anywhere in the label vector, so the root counts lose nothing) stay empty, and an empty class
// adds nothing to any count or entropy, so counting over this many classes gives the same figures,
// bit for bit, as counting over n_cls. At least min(n_cls, 2) and at most n_cls; n_cls itself when
// it is below 3. A miner takes it in place of n_cls before it sizes anything by the class count.
std::int32_t class_table_width(std::span<const std::int32_t> labels, std::int32_t n_cls);

// Asks the memory guard for `tables` class tables of `width` counts of `count_bytes` bytes each
// (sizes in 64-bit, saturating) before a miner allocates them; a refusal is the guard's
// NativeMemoryError. A request no vector could hold is an allocation failure (std::bad_alloc).
void ensure_class_tables(std::int64_t tables, std::int32_t width, std::size_t count_bytes);

// Whether items a and b come from one source column: false when item_col is empty, when an id is
// below 1 or when either lies beyond item_col; otherwise whether their item_col entries are equal.
inline bool same_source_column(std::span<const std::int32_t> item_col, std::int32_t a, std::int32_t b) {
    if (item_col.empty() || a <= 0 || b <= 0) return false;
    if (static_cast<std::size_t>(std::max(a, b)) > item_col.size()) return false;
    return item_col[static_cast<std::size_t>(a - 1)] == item_col[static_cast<std::size_t>(b - 1)];
}

// ---------------------------------------------------------------------------------------------
// Starting threshold, promising items and their order
// ---------------------------------------------------------------------------------------------

// The K-th largest RIU value (the smallest when K exceeds the item count); 0 when K < 1 or no item.
double starting_threshold(const TransactionDataCpp& td, std::int32_t K);

// Item order: item_twu ascending, ties by id ascending. A twu that is not a number ranks after every
// number (so the order stays a strict weak order); ids index item_twu as id - 1 and must be in range.
bool item_order_before(std::span<const double> item_twu, std::int32_t a, std::int32_t b);
// The same order of two ids given with their twu.
bool item_order_before(double twu_a, std::int32_t a, double twu_b, std::int32_t b);

// Sorts 1-based ids into the item order (for miners that add items beyond the promising ones).
void sort_in_item_order(std::vector<std::int32_t>& ids, std::span<const double> item_twu);

struct PromisingItems {
    std::vector<std::int32_t> items;  // promising ids in item order; items[rank] is the id of that rank
    std::vector<std::int32_t> rank;   // n_items + 1 entries indexed by id: the rank, -1 when not promising
    std::int32_t size() const { return static_cast<std::int32_t>(items.size()); }
};

// Items i in 1 .. item_twu.size() with item_twu[i - 1] >= threshold (NaN never passes) or with
// also(i) true, in item order, with their rank table. rank has item_twu.size() + 1 entries even when
// nothing is promising.
template <class Also>
PromisingItems promising_items_or(std::span<const double> item_twu, double threshold, Also&& also) {
    PromisingItems out;
    const std::size_t n_items = item_twu.size();
    out.rank.assign(n_items + 1, -1);
    for (std::size_t i = 0; i < n_items; ++i) {
        const auto id = static_cast<std::int32_t>(i + 1);
        if (item_twu[i] >= threshold || also(id)) out.items.push_back(id);
    }
    sort_in_item_order(out.items, item_twu);
    for (std::size_t r = 0; r < out.items.size(); ++r) {
        out.rank[static_cast<std::size_t>(out.items[r])] = static_cast<std::int32_t>(r);
    }
    return out;
}
// The items that reach the threshold alone.
inline PromisingItems promising_items(std::span<const double> item_twu, double threshold) {
    return promising_items_or(item_twu, threshold, [](std::int32_t) { return false; });
}

// ---------------------------------------------------------------------------------------------
// Per-rank loops under a deadline
// ---------------------------------------------------------------------------------------------

// The stop rule of a pass over the rows under a deadline (count_by_block, fill_by_block or a serial
// loop): row t is step t + 1, so the clock is read before the rows 255, 511, ... (the 256th, 512th,
// ... step), whichever thread works them.
struct RowStepStop {
    const MiningDeadline& deadline;
    bool operator()(std::int64_t t) const { return deadline.at_step(static_cast<std::uint64_t>(t) + 1); }
    bool operator()(std::int64_t t, std::uint64_t&) const { return (*this)(t); }
};

// The steps of a pass over the lists (sizing, sealing or summing them), which cost what their
// occurrences cost: list r counts the steps from begin[r] / w to begin[r + 1] / w, begin[r] being
// the occurrences of the lists before it and w the occurrences per row of the store rounded up. So
// a pass over the lists reads the clock about as often as a pass over the rows, never more often (a
// store of fewer than 256 rows reads it nowhere), and at the same lists on any schedule.
class ListSteps {
public:
    ListSteps(std::span<const std::int64_t> lengths, std::int64_t n_rows) : begin_(lengths.size() + 1, 0) {
        for (std::size_t r = 0; r < lengths.size(); ++r) begin_[r + 1] = begin_[r] + lengths[r];
        const std::int64_t total = begin_.back();
        if (n_rows > 0 && total > 0) per_step_ = std::max<std::int64_t>(1, (total + n_rows - 1) / n_rows);
    }
    // Whether the steps of list r pass a multiple of 256 and the clock then finds the deadline passed.
    bool reached(const MiningDeadline& deadline, std::size_t r) const {
        return deadline.crossed(step_at(r), step_at(r + 1));
    }

private:
    std::uint64_t step_at(std::size_t r) const { return static_cast<std::uint64_t>(begin_[r] / per_step_); }

    std::vector<std::int64_t> begin_;
    std::int64_t per_step_ = 1;
};

// fn(r) for r in 0 .. n - 1, on the team when `parallel` (dynamic chunks of `chunk`), list r taking
// the steps of `steps`. Once the deadline has passed, the remaining lists are skipped and the
// result is false.
template <class Fn>
bool for_each_list_stepped(std::int64_t n, bool parallel, std::int64_t chunk, const ListSteps& steps,
                           const MiningDeadline& deadline, Fn&& fn) {
    OmpRegion region;
    parallel_for_each(region, n, parallel, Schedule::Dynamic, chunk, [] { return 0; }, [&](int, std::int64_t r) {
        if (steps.reached(deadline, static_cast<std::size_t>(r))) {
            region.halt();
            return;
        }
        fn(r);
    });
    region.rethrow_if_failed();
    return !region.stopped();
}

// ---------------------------------------------------------------------------------------------
// Entropy and information gain (nats)
// ---------------------------------------------------------------------------------------------

// The miners' entropy of class counts is entropy_nats_reciprocal (module/info_measures.hpp): r = 1 / n
// taken once, a negative sum returned as 0, 0 when n <= 0.

// The entropy of parent - child per class over n rows, without materialising the rest counts; a
// child shorter than the parent counts its missing classes as 0. 0 when n <= 0.
template <class Int>
inline double rest_entropy(std::span<const Int> child, std::span<const Int> parent, std::int64_t n) {
    if (n <= 0) return 0.0;
    return entropy_nats_reciprocal_at(
        parent.size(),
        [child, parent](std::size_t k) {
            return static_cast<std::int64_t>(parent[k]) - (k < child.size() ? static_cast<std::int64_t>(child[k]) : 0);
        },
        1.0 / static_cast<double>(n));
}

// Gain of splitting the parent rows into the child rows and the rest, over as many classes as
// parent_counts holds (a child entry missing counts 0):
//   n_child < 1, n_child > n_parent or n_parent < 1 -> 0;  n_child == n_parent -> NaN;
//   otherwise H(parent) - ((n_child / n_parent) H(child) + ((n_parent - n_child) / n_parent) H(rest)).
// Not clamped. Allocates nothing.
double information_gain_from_child_parent_counts(std::span<const std::int64_t> child_counts, std::int64_t n_child,
                                                 std::span<const std::int64_t> parent_counts, std::int64_t n_parent);
double information_gain_from_child_parent_counts(std::span<const std::int32_t> child_counts, std::int64_t n_child,
                                                 std::span<const std::int32_t> parent_counts, std::int64_t n_parent);

// The gain gate: strictly above G. A NaN gain (or a NaN G) never passes.
inline bool passes_gain_gate(double ig, double G) { return ig > G; }

// ---------------------------------------------------------------------------------------------
// Bounded top-K heap
// ---------------------------------------------------------------------------------------------

enum class HeapKey {
    Utility,  // PatternEntry::utility, compared as plain doubles (a NaN utility never replaces the top)
    Gain,     // PatternEntry::ig, with NaN ranking below every number
};

// Key order of a heap: true when key a ranks strictly above key b. For Utility this is a > b; for
// Gain a NaN ranks below every number and two NaNs are equal.
inline bool heap_key_above(HeapKey kind, double a, double b) {
    if (kind == HeapKey::Gain) {
        if (a != a) return false;  // NaN ranks nowhere above
        if (b != b) return true;   // every number ranks above NaN
    }
    return a > b;
}

// Sort order for gain-ranked merges: ig largest first, NaN last (a strict weak order).
inline bool gain_rank_before(const PatternEntry& a, const PatternEntry& b) {
    return heap_key_above(HeapKey::Gain, a.ig, b.ig);
}
// Stable sort by gain_rank_before, then truncation to at most K entries (K <= 0 keeps none).
void sort_by_gain_and_keep(std::vector<PatternEntry>& patterns, std::int64_t K);

// Heaps reserve at most this many entries up front and grow as they fill, so a K meaning "all"
// (up to 2^31 - 1) costs nothing before patterns arrive.
inline constexpr std::int64_t kHeapReserveMax = 65536;

// How a heap orders entries whose keys are equal.
//  - Refuse, the miners' rule: no tie-break. A full heap refuses a candidate whose key equals the
//    key on top, so a tied candidate never displaces one offered before it.
//  - AsOneThread, for the heaps of a team phase, whose schedule decides which thread meets which
//    candidate: among equal keys the shorter item list ranks above (one thread offers every single
//    before any pair, every pair before any triple), and of two lists of one length the one a single
//    thread offers first. The phases offer from the top rank down, item by item, so that is the list
//    whose ranks, compared from its first item on, are the larger. `rank` is the call's rank table
//    by item id (an id beyond it ranks below every promising item). With distinct patterns this is a
//    total order, so which tied patterns a heap keeps does not depend on the order of the offers. A
//    key that is not a number ties with nothing.
struct HeapTies {
    enum class Rule { Refuse, AsOneThread };
    Rule rule = Rule::Refuse;
    std::span<const std::int32_t> rank;

    static HeapTies refuse() { return {}; }
    static HeapTies as_one_thread(std::span<const std::int32_t> rank_by_id) { return {Rule::AsOneThread, rank_by_id}; }
    bool breaks_ties() const { return rule == Rule::AsOneThread; }
    // Whether a ranks above b when their keys are equal (always false under Refuse).
    bool before(const PatternEntry& a, const PatternEntry& b) const;
};

// A binary min-heap of PatternEntry on one key, of capacity cap, with the exact moves of the standard
// library's push_heap/pop_heap under the comparator "a before b when a ranks above b" (by key, and
// with AsOneThread by the tie rule among equal keys):
//  - not full: append, sift up (while the parent ranks above); when it becomes full the threshold
//    becomes the key on top;
//  - full: a candidate is taken only when it ranks strictly above the top; then the top is
//    removed (when more than one entry is held: the hole moves down to the lower-ranked child, the
//    right one when neither ranks above the other, and the former last entry is sifted up from
//    there), the candidate is written into the last place and sifted up, and the threshold becomes
//    the key on top.
// With Refuse equal keys keep the positions these moves give them. Offers apply no gate of their
// own; miners gate before offering. In a Gain heap a NaN may fill a free slot, is the first to be
// replaced and never freezes the threshold; in a Utility heap a NaN never replaces the top.
class TopKHeap {
public:
    // Reserves min(cap, max_candidates, kHeapReserveMax) + 1 entries, computed in 64-bit (cap < 0
    // counts as 0); pass the number of candidates the miner can offer at most (e.g. its promising
    // item count).
    TopKHeap(HeapKey key, std::int64_t cap, std::int64_t max_candidates, HeapTies ties = HeapTies::refuse());

    // Offers a gated candidate; returns true when it was taken.
    bool offer(PatternEntry&& candidate);
    bool offer(double utility, std::vector<std::int32_t> items, double ig);
    // Whether an offer with this key would be taken now (free slot, or ranks above the threshold).
    bool would_take(double key) const;

    HeapKey key_kind() const { return key_; }
    const HeapTies& ties() const { return ties_; }
    std::int64_t capacity() const { return cap_; }
    std::size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }
    bool full() const { return static_cast<std::int64_t>(heap_.size()) >= cap_; }
    // The key on top once the heap has been full; until then `initial` as given to set_threshold
    // (default: -infinity for Utility, NaN for Gain, i.e. nothing set).
    double threshold() const { return threshold_; }
    void set_threshold(double t) { threshold_ = t; }
    double key_of(const PatternEntry& e) const { return key_ == HeapKey::Utility ? e.utility : e.ig; }

    // The heap array in heap order.
    const std::vector<PatternEntry>& entries() const { return heap_; }
    std::vector<PatternEntry> take() && { return std::move(heap_); }

private:
    // Whether a ranks strictly above b in this heap's order.
    bool above(const PatternEntry& a, const PatternEntry& b) const;
    void sift_up(std::size_t hole, PatternEntry value);
    void remove_top();

    HeapKey key_;
    HeapTies ties_;
    std::int64_t cap_;
    double threshold_;
    std::vector<PatternEntry> heap_;
};

// The rank of a team's entries by utility: larger utility first (NaN last), then by the tie rule. A
// strict weak order; a total one under AsOneThread, since no two patterns of one call share items.
bool team_rank_before(const PatternEntry& a, const PatternEntry& b, const HeapTies& ties);

// The tie rule of a phase's thread heaps: AsOneThread by the call's rank table when the phase runs
// on a team of more than one thread, Refuse on one thread, whose heap array the miners' rule fixes.
HeapTies team_ties(bool parallel, std::span<const std::int32_t> rank_by_id);

// One utility heap of capacity K per thread of the default team, each starting at `threshold`.
std::vector<TopKHeap> make_thread_heaps(std::int32_t K, double threshold, std::int64_t max_candidates,
                                        const HeapTies& ties);
// Merges the thread heaps into `main`; the thread heaps are emptied.
//  - Refuse (one thread): every entry offered to `main`, thread 0 first, each heap in its stored
//    order.
//  - AsOneThread (a team): `main` keeps the best of its own and the threads' entries by
//    team_rank_before, as many as it holds, laid out in one order for every schedule: they are
//    re-offered from the lowest rank up, which the heap rule leaves as an array of ascending
//    utility. Its threshold follows the heap rule (the key on top once full).
void merge_thread_heaps(std::vector<TopKHeap>& heaps, TopKHeap& main, const HeapTies& ties);

// ---------------------------------------------------------------------------------------------
// Duplicate row lists
// ---------------------------------------------------------------------------------------------

// 64-bit FNV-1a over the row indexes' bytes (4 per index, least significant first).
std::uint64_t fnv1a_row_list(std::span<const std::int32_t> rows);

// Key of a row list for the duplicate filters of the pair and triple phases, from its length and
// the sums of its rows and of their squares: a few independent adds per row, where a bytewise hash
// would chain four multiplications per row. Equal lists give equal keys, and lists whose keys match
// are compared in full, so the key decides how often that happens, never which child is kept.
inline std::uint64_t row_list_key(std::uint64_t sum, std::uint64_t sum_sq, std::uint64_t length) {
    return (sum * 0x9E3779B97F4A7C15ull) ^ sum_sq ^ (length * 0xC2B2AE3D27D4EB4Full);
}

// Per parent: keeps a child unless an identical row list was kept before for the same parent (two
// lists whose keys collide but differ are both kept). The filter remembers the kept lists by span:
// they must stay alive and unchanged until reset(). Call reset() before the children of each parent.
class DuplicateRowListFilter {
public:
    // True when the child is kept (and remembered), false when it duplicates a kept child.
    bool keep(std::span<const std::int32_t> rows);
    void reset();

private:
    std::unordered_set<std::uint64_t> keys_;
    std::vector<std::uint64_t> kept_keys_;
    std::vector<std::span<const std::int32_t>> kept_;
};

// ---------------------------------------------------------------------------------------------
// EUCS switches and decision helpers
// ---------------------------------------------------------------------------------------------

inline constexpr std::int64_t kEucsDefaultMinItems = 32;
inline constexpr std::uint64_t kEucsDefaultMaxCells = 6000000;
inline constexpr double kEucsDefaultMaxDensity = 0.2;     // generic and L=2 miners
inline constexpr double kEucsDefaultMaxDensityL3 = 0.1;   // L=3 path

// TARSEL_EUCS_ENABLE, or TARSEL_EUCS_ENABLED when the first is unset. Unset or empty: on.
// "0", "false", "no", "off", "disable", "disabled" (any letter case): off; anything else: on.
bool eucs_env_enabled();
// TARSEL_EUCS_MIN_ITEMS: a whole signed base-10 value in 0 .. 2147483647, else 32.
std::int64_t eucs_env_min_items();
// TARSEL_EUCS_MAX_CELLS: a whole unsigned base-10 value, else 6000000; a negative value gives 6000000.
std::uint64_t eucs_env_max_cells();
// A whole decimal floating-point value of `name` that is not below 0 (NaN taken, inf taken),
// else `default_value` (unset, empty, trailing text, overflow, negative).
double eucs_env_double(const char* name, double default_value);

struct EucsSettings {
    bool enabled = true;
    std::int64_t min_items = kEucsDefaultMinItems;
    std::uint64_t max_cells = kEucsDefaultMaxCells;
    double max_density = kEucsDefaultMaxDensity;
};

// Reads the four switches now (nothing is cached); TARSEL_EUCS_MAX_DENSITY falls back to the
// miner's default_max_density.
EucsSettings read_eucs_settings(double default_max_density);

// Number of cells of the triangle over n ranks: n(n - 1)/2 in unsigned 64-bit (0 for n < 2).
inline std::uint64_t eucs_cell_count(std::int64_t n) {
    if (n < 2) return 0;
    const auto u = static_cast<std::uint64_t>(n);
    return u * (u - 1) / 2;
}

// Cell of ranks a < b in a triangle over n ranks: a n + (b - a - 1) - a(a + 1)/2.
inline std::uint64_t eucs_cell_index(std::int64_t a, std::int64_t b, std::int64_t n) {
    const auto ua = static_cast<std::uint64_t>(a);
    return ua * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(b - a - 1) - ua * (ua + 1) / 2;
}

// The switch, n >= 2, n > min_items and cells <= max_cells; everything but the density.
bool eucs_size_allows(const EucsSettings& s, std::int64_t n);

// Mean number of promising ids per counted row, divided by n: over the rows that are not empty,
// the ids with 0 < id <= item_twu.size() and rank >= 0; rows with at least one such id count.
// 1.0 when no row counts (or n < 1). stop() is asked before each row; once it answers true the
// pass ends without a density.
template <class Stop>
std::optional<double> eucs_density_until(const TransactionDataCpp& td, const PromisingItems& promising, Stop&& stop) {
    const std::int64_t n = promising.size();
    if (n < 1) return 1.0;
    std::int64_t sum = 0, rows = 0;
    for (const auto& row : td.transactions) {
        if (stop()) return std::nullopt;
        std::int64_t c = 0;
        for_each_promising(row, promising.rank, [&c](std::size_t, std::int32_t, std::int32_t) { ++c; });
        if (c > 0) {
            ++rows;
            sum += c;
        }
    }
    if (rows == 0) return 1.0;
    return (static_cast<double>(sum) / static_cast<double>(rows)) / static_cast<double>(n);
}
inline double eucs_density(const TransactionDataCpp& td, const PromisingItems& promising) {
    return *eucs_density_until(td, promising, [] { return false; });
}

// How a maximum density that is not a number acts: the generic miner's EUCS stays off, the hot
// paths' never turns off by the density.
enum class NanDensityLimit { KeepsOff, NeverTurnsOff };

// Whether a miner uses EUCS for n promising items: eucs_size_allows, then the density (asked only
// then, since it may cost a pass over the rows) against max_density by the miner's NaN rule.
template <class Density>
bool eucs_decide(const EucsSettings& s, std::int64_t n, Density&& density, NanDensityLimit nan_rule) {
    if (!eucs_size_allows(s, n)) return false;
    const double d = density();
    return nan_rule == NanDensityLimit::KeepsOff ? d <= s.max_density : !(d > s.max_density);
}

// The generic miner's form of eucs_decide with a density already known.
inline bool eucs_should_use(const EucsSettings& s, std::int64_t n, double density) {
    return eucs_decide(s, n, [density] { return density; }, NanDensityLimit::KeepsOff);
}

}  // namespace tarsel
