// Rules every miner applies the same way: how rows and labels are read, the starting threshold,
// which items are promising and in which order they are visited, entropy and information gain in
// nats, the deadline and its step counter, the bounded top-K heap, the duplicate row-list filter and
// the EUCS environment switches with the EUCS decision helpers.
//
// Everything here is stateless between calls and free of pybind11. Miners build on these pieces and
// keep their own copies only where a hot loop needs a specialised form of the same rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_set>
#include <vector>

#include "mining/pattern.hpp"
#include "transactions/transaction.hpp"

namespace tarsel {

// ---------------------------------------------------------------------------------------------
// Rows and labels
// ---------------------------------------------------------------------------------------------

// A row with no ids, or exactly the single id -1, holds no usable item and is skipped by every scan.
inline bool is_empty_row(const std::vector<std::int32_t>& row) {
    return row.empty() || (row.size() == 1 && row[0] == -1);
}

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

// ---------------------------------------------------------------------------------------------
// Starting threshold, promising items and their order
// ---------------------------------------------------------------------------------------------

// The K-th largest RIU value (the smallest when K exceeds the item count); 0 when K < 1 or no item.
double starting_threshold(const TransactionDataCpp& td, std::int32_t K);

// Item order: item_twu ascending, ties by id ascending. A twu that is not a number ranks after every
// number (so the order stays a strict weak order); ids index item_twu as id - 1 and must be in range.
bool item_order_before(std::span<const double> item_twu, std::int32_t a, std::int32_t b);

// Sorts 1-based ids into the item order (for miners that add items beyond the promising ones).
void sort_in_item_order(std::vector<std::int32_t>& ids, std::span<const double> item_twu);

struct PromisingItems {
    std::vector<std::int32_t> items;  // promising ids in item order; items[rank] is the id of that rank
    std::vector<std::int32_t> rank;   // n_items + 1 entries indexed by id: the rank, -1 when not promising
    std::int32_t size() const { return static_cast<std::int32_t>(items.size()); }
};

// Items i in 1 .. item_twu.size() with item_twu[i - 1] >= threshold (NaN never passes), in item order,
// with their rank table. rank has item_twu.size() + 1 entries even when nothing is promising.
PromisingItems promising_items(std::span<const double> item_twu, double threshold);

// ---------------------------------------------------------------------------------------------
// Entropy and information gain (nats)
// ---------------------------------------------------------------------------------------------

// -sum p ln p over the counts above 0, p = c * (1 / n) with the reciprocal computed once; 0 when
// n <= 0; a negative sum is returned as 0.
double entropy_from_counts(std::span<const std::int64_t> counts, std::int64_t n);
double entropy_from_counts(std::span<const std::int32_t> counts, std::int64_t n);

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
// Deadline and steps
// ---------------------------------------------------------------------------------------------

// The time limit of one mining call. timeout_s > 0 sets a deadline at construction: the monotonic
// clock's reading plus timeout_s x 1e9 ns, truncated. A product beyond the signed 64-bit nanosecond
// range (+inf included), or a sum that would overflow, gives a deadline that is never reached.
// timeout_s = 0, negative or NaN: no deadline, no clock read, no step counted.
//
// Serial loops call step() once per step: with a deadline set it counts the step and reads the clock
// when the new count is a multiple of 256 (the first reading at the 256th step). Once a reading is at
// or after the deadline, step() and passed() stay true.
// Parallel loops share one const MiningDeadline and read it through reached_now() (thread-safe) or
// step(counter) with a counter of their own.
class MiningDeadline {
public:
    explicit MiningDeadline(double timeout_s);

    // True when timeout_s asked for a limit (also when that limit can never be reached).
    bool enabled() const { return enabled_; }
    // True when the limit is finite and can actually be reached.
    bool reachable() const { return reachable_; }
    // The deadline as a steady_clock time point (meaningful when reachable()).
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    // One serial step; true once the deadline has been seen passed.
    bool step() {
        if (!enabled_) return false;
        if (passed_) return true;
        if ((++steps_ & 0xFFu) == 0 && reached_now()) passed_ = true;
        return passed_;
    }
    // One step on a caller-owned counter (for threads): counts, reads the clock at multiples of 256.
    bool step(std::uint64_t& counter) const {
        if (!enabled_) return false;
        return (++counter & 0xFFu) == 0 && reached_now();
    }
    // Reads the clock now (when a reachable deadline is set); thread-safe.
    bool reached_now() const { return reachable_ && std::chrono::steady_clock::now() >= deadline_; }
    // Whether step() has seen the deadline passed.
    bool passed() const { return passed_; }
    std::uint64_t steps() const { return steps_; }

private:
    bool enabled_ = false;
    bool reachable_ = false;
    bool passed_ = false;
    std::uint64_t steps_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
};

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

// A binary min-heap of PatternEntry on one key, of capacity cap, with the exact moves of the standard
// library's push_heap/pop_heap under the comparator "a before b when key(a) ranks above key(b)":
//  - not full: append, sift up (while the parent ranks above); when it becomes full the threshold
//    becomes the key on top;
//  - full: a candidate is taken only when its key ranks strictly above the threshold; then the top is
//    removed (when more than one entry is held: the hole moves down to the lower-ranked child, the
//    right one on equal keys, and the former last entry is sifted up from there), the candidate is
//    written into the last place and sifted up, and the threshold becomes the key on top.
// No tie-break: equal keys keep the positions these moves give them. Offers apply no gate of their
// own; miners gate before offering. In a Gain heap a NaN may fill a free slot, is the first to be
// replaced and never freezes the threshold; in a Utility heap a NaN never replaces the top.
class TopKHeap {
public:
    // Reserves min(cap, max_candidates) + 1 entries, computed in 64-bit (cap < 0 counts as 0); pass
    // the number of candidates the miner can offer at most (e.g. its promising item count).
    TopKHeap(HeapKey key, std::int64_t cap, std::int64_t max_candidates);

    // Offers a gated candidate; returns true when it was taken.
    bool offer(PatternEntry&& candidate);
    bool offer(double utility, std::vector<std::int32_t> items, double ig);
    // Whether an offer with this key would be taken now (free slot, or ranks above the threshold).
    bool would_take(double key) const;

    HeapKey key_kind() const { return key_; }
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
    void sift_up(std::size_t hole, PatternEntry value);
    void remove_top();

    HeapKey key_;
    std::int64_t cap_;
    double threshold_;
    std::vector<PatternEntry> heap_;
};

// ---------------------------------------------------------------------------------------------
// Duplicate row lists
// ---------------------------------------------------------------------------------------------

// 64-bit FNV-1a over the row indexes' bytes (4 per index, least significant first).
std::uint64_t fnv1a_row_list(std::span<const std::int32_t> rows);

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
// 1.0 when no row counts (or n < 1).
double eucs_density(const TransactionDataCpp& td, const PromisingItems& promising);

// The whole decision: eucs_size_allows and density <= max_density. A NaN max_density turns EUCS
// off here; a miner that treats it otherwise decides the density part itself.
bool eucs_should_use(const EucsSettings& s, std::int64_t n, double density);

// Stable insertion sort of a row's entries by their `rank` member: rows are short, so this beats a
// general sort and keeps equal ranks (repeated ids) in row order.
template <class Entry>
void sort_row_by_rank(std::span<Entry> entries) {
    for (std::size_t k = 1; k < entries.size(); ++k) {
        const Entry v = entries[k];
        std::size_t h = k;
        while (h > 0 && entries[h - 1].rank > v.rank) {
            entries[h] = entries[h - 1];
            --h;
        }
        entries[h] = v;
    }
}

}  // namespace tarsel
