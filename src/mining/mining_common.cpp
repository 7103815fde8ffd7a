/*
 * Implements the helpers that every miner shares: label counting and class-table sizing, the item
 * order, information gain from class counts, the bounded top-K heap with its per-thread heaps and
 * their merge, the duplicate row-list filter and the EUCS environment readers. TopKHeap::offer is
 * the only way entries enter a heap; it drives sift_up and remove_top and moves the threshold once
 * the heap is full. Heaps from make_thread_heaps are folded into one heap by merge_thread_heaps,
 * which takes one of two paths depending on whether the tie rule breaks ties. The EUCS readers
 * consult the environment on every call, so read_eucs_settings sees the variables as they are at
 * that moment.
 */
#include "mining/mining_common.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>

#include "module/env.hpp"
#include "module/guards.hpp"
#include "module/sizes.hpp"

namespace tarsel {

std::vector<std::int64_t> root_class_counts(std::span<const std::int32_t> labels, std::int32_t n_cls) {
    // A negative n_cls sizes the vector to zero, so every label is then skipped by the range test
    // below.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0)), 0);
    for (const std::int32_t y : labels) {
        if (y >= 0 && y < n_cls) ++counts[static_cast<std::size_t>(y)];
    }
    return counts;
}

std::int32_t class_table_width(std::span<const std::int32_t> labels, std::int32_t n_cls) {
    // With fewer than three classes there is nothing to trim, so the labels are not scanned.
    if (n_cls < 3) return n_cls;
    std::int32_t top = -1;
    // Labels at or above n_cls are ignored, and negative labels never beat the starting -1; e.g.
    // n_cls = 5 with labels {0, 2, 1} gives top 2 and width 3, while labels that all fall outside
    // the range give max(0, 2) = 2.
    for (const std::int32_t y : labels) {
        if (y < n_cls && y > top) top = y;
    }
    return std::max<std::int32_t>(top + 1, 2);
}

void ensure_class_tables(std::int64_t tables, std::int32_t width, std::size_t count_bytes) {
    // A zero or negative factor means nothing will be allocated, so the guard is not asked.
    if (tables <= 0 || width <= 0 || count_bytes == 0) return;
    // Saturation pins an overflowing product at the 64-bit maximum instead of wrapping to a small
    // size, so it reaches the bad_alloc test below.
    const std::uint64_t bytes = saturating_mul(
        saturating_mul(static_cast<std::uint64_t>(tables), static_cast<std::uint64_t>(width)), count_bytes);
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "pattern mining class tables", 0.9);
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) throw std::bad_alloc();
}

double starting_threshold(const TransactionDataCpp& td, std::int32_t K) { return td.riu_thresh(K); }

bool item_order_before(double twu_a, std::int32_t a, double twu_b, std::int32_t b) {
    const bool na = std::isnan(twu_a), nb = std::isnan(twu_b);
    // Exactly one twu is NaN: a comes first only when b is the NaN; e.g. (NaN, id 1) against (3.0,
    // id 7) returns false, so id 7 precedes id 1.
    if (na != nb) return nb;  // the number comes first
    // Both NaN, or equal numbers, fall through to the id comparison, which keeps the order strict.
    if (!na && twu_a != twu_b) return twu_a < twu_b;
    return a < b;
}

bool item_order_before(std::span<const double> item_twu, std::int32_t a, std::int32_t b) {
    // Ids are 1-based; the twu of id is read at index id - 1.
    return item_order_before(item_twu[static_cast<std::size_t>(a - 1)], a, item_twu[static_cast<std::size_t>(b - 1)], b);
}

void sort_in_item_order(std::vector<std::int32_t>& ids, std::span<const double> item_twu) {
    // The keys sit next to the ids, so the sort reads no table at random. Ids are distinct, so the
    // order is total and any sort gives the same sequence.
    struct Keyed {
        double twu;
        std::int32_t id;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(ids.size());
    for (const std::int32_t id : ids) keyed.push_back(Keyed{item_twu[static_cast<std::size_t>(id - 1)], id});
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return item_order_before(a.twu, a.id, b.twu, b.id); });
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = keyed[k].id;
}

namespace {

template <class Int>
double gain_impl(std::span<const Int> child, std::int64_t n_child, std::span<const Int> parent, std::int64_t n_parent) {
    // Degenerate sizes give 0 rather than an entropy of empty or impossible splits.
    if (n_child < 1 || n_child > n_parent || n_parent < 1) return 0.0;
    // A child covering every parent row is no split; its NaN never passes passes_gain_gate.
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    const double h_parent = entropy_nats_reciprocal(parent, n_parent);
    const double h_child = entropy_nats_reciprocal(child, n_child);
    const double h_rest = rest_entropy(child, parent, n_parent - n_child);
    return split_gain(h_parent, h_child, h_rest, n_child, n_parent);
}

}  // namespace

double information_gain_from_child_parent_counts(std::span<const std::int64_t> child_counts, std::int64_t n_child,
                                                 std::span<const std::int64_t> parent_counts, std::int64_t n_parent) {
    return gain_impl(child_counts, n_child, parent_counts, n_parent);
}
double information_gain_from_child_parent_counts(std::span<const std::int32_t> child_counts, std::int64_t n_child,
                                                 std::span<const std::int32_t> parent_counts, std::int64_t n_parent) {
    return gain_impl(child_counts, n_child, parent_counts, n_parent);
}

// ---------------------------------------------------------------------------------------------

void sort_by_gain_and_keep(std::vector<PatternEntry>& patterns, std::int64_t K) {
    // Stable, so patterns of equal gain, and all NaN gains, keep their incoming order before the
    // cut.
    std::stable_sort(patterns.begin(), patterns.end(), gain_rank_before);
    // The min is taken in 64-bit unsigned so a K above the pattern count keeps them all; K <= 0
    // keeps none.
    const std::size_t keep = K <= 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(K), patterns.size()));
    patterns.resize(keep);
}

TopKHeap::TopKHeap(HeapKey key, std::int64_t cap, std::int64_t max_candidates, HeapTies ties)
    : key_(key),
      ties_(ties),
      cap_(std::max<std::int64_t>(cap, 0)),
      threshold_(key == HeapKey::Utility ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::quiet_NaN()) {
    // A negative max_candidates counts as 0, and kHeapReserveMax caps the up-front reservation.
    const std::int64_t bound = std::min({cap_, std::max<std::int64_t>(max_candidates, 0), kHeapReserveMax});
    heap_.reserve(static_cast<std::size_t>(bound) + 1);
}

bool TopKHeap::above(const PatternEntry& a, const PatternEntry& b) const {
    const double ka = key_of(a);
    const double kb = key_of(b);
    if (heap_key_above(key_, ka, kb)) return true;
    // Equal keys defer to the tie rule, which is always false under Refuse; a NaN key fails ka ==
    // kb and ties with nothing.
    return ka == kb && ties_.before(a, b);
}

bool TopKHeap::would_take(double key) const {
    // A free slot takes any key; a full heap needs a key strictly above the threshold, with no
    // tie-break.
    if (!full()) return cap_ > 0;
    return heap_key_above(key_, key, threshold_);
}

void TopKHeap::sift_up(std::size_t hole, PatternEntry value) {
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        // The lowest-ranked entry sits on top, so the hole rises only while its parent ranks above
        // the value being placed.
        if (!above(heap_[parent], value)) break;
        heap_[hole] = std::move(heap_[parent]);
        hole = parent;
    }
    heap_[hole] = std::move(value);
}

// Moves the top into the last place and drops it; the rest is re-heaped like pop_heap does.
void TopKHeap::remove_top() {
    const std::size_t len = heap_.size() - 1;  // entries that stay
    // The former last entry is held aside; the top goes into the last slot, which pop_back drops
    // at the end.
    PatternEntry value = std::move(heap_[len]);
    heap_[len] = std::move(heap_[0]);
    std::size_t hole = 0;
    if (len > 0) {
        // Hole descends to the lower-ranked child; the right child when neither ranks above the other.
        std::size_t child = hole;
        // While the hole has two children it moves to the right child, or to the left one when the
        // right ranks above it.
        while (child < (len - 1) / 2) {
            child = 2 * (child + 1);
            if (above(heap_[child], heap_[child - 1])) --child;
            heap_[hole] = std::move(heap_[child]);
            hole = child;
        }
        // With an even count of kept entries, the last internal node has only a left child; e.g.
        // four kept entries with the hole at 1 move entry 3 up.
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            heap_[hole] = std::move(heap_[child - 1]);
            hole = child - 1;
        }
        // The held entry is then sifted up from the hole the descent left.
        sift_up(hole, std::move(value));
    }
    heap_.pop_back();
}

bool TopKHeap::offer(PatternEntry&& candidate) {
    // A zero capacity refuses every offer.
    if (cap_ <= 0) return false;
    if (!full()) {
        heap_.emplace_back();
        sift_up(heap_.size() - 1, std::move(candidate));
        // Until the heap fills, the threshold keeps its initial or set_threshold value.
        if (full()) threshold_ = key_of(heap_.front());
        return true;
    }
    const double k = key_of(candidate);
    const bool ranks_above =
        heap_key_above(key_, k, threshold_) || (k == threshold_ && ties_.before(candidate, heap_.front()));
    if (!ranks_above) return false;
    // With capacity 1 there is nothing to re-heap: sift_up writes the candidate straight into slot
    // 0.
    if (heap_.size() > 1) {
        remove_top();
        heap_.emplace_back();
    }
    sift_up(heap_.size() - 1, std::move(candidate));
    threshold_ = key_of(heap_.front());
    return true;
}

bool TopKHeap::offer(double utility, std::vector<std::int32_t> items, double ig) {
    return offer(PatternEntry{utility, std::move(items), ig});
}

bool HeapTies::before(const PatternEntry& a, const PatternEntry& b) const {
    // Under Refuse no entry ranks above another of equal key.
    if (rule != Rule::AsOneThread) return false;
    if (a.items.size() != b.items.size()) return a.items.size() < b.items.size();
    const auto rank_of = [this](std::int32_t id) {
        // Ids outside the table rank -1, below every promising rank, which starts at 0.
        return id >= 0 && static_cast<std::size_t>(id) < rank.size() ? rank[static_cast<std::size_t>(id)] : -1;
    };
    for (std::size_t k = 0; k < a.items.size(); ++k) {
        const std::int32_t ra = rank_of(a.items[k]);
        const std::int32_t rb = rank_of(b.items[k]);
        // At the first differing position the larger rank wins; e.g. {5} at rank 3 beats {2} at
        // rank 1 when their keys are equal.
        if (ra != rb) return ra > rb;
    }
    return false;
}

bool team_rank_before(const PatternEntry& a, const PatternEntry& b, const HeapTies& ties) {
    // NaN ranks below every number, as in a gain heap.
    if (heap_key_above(HeapKey::Gain, a.utility, b.utility)) return true;
    if (heap_key_above(HeapKey::Gain, b.utility, a.utility)) return false;
    return ties.before(a, b);
}

HeapTies team_ties(bool parallel, std::span<const std::int32_t> rank_by_id) {
    // A team of one thread, or a serial phase, keeps the miners' Refuse rule.
    return parallel && omp_get_max_threads() > 1 ? HeapTies::as_one_thread(rank_by_id) : HeapTies::refuse();
}

std::vector<TopKHeap> make_thread_heaps(std::int32_t K, double threshold, std::int64_t max_candidates,
                                        const HeapTies& ties) {
    // At least one heap, even when OpenMP reports no threads.
    const int T = std::max(1, omp_get_max_threads());
    std::vector<TopKHeap> heaps;
    heaps.reserve(static_cast<std::size_t>(T));
    for (int t = 0; t < T; ++t) {
        heaps.emplace_back(HeapKey::Utility, K, max_candidates, ties);
        // Every heap starts from the shared threshold, so would_take rejects weaker keys before
        // the heap has filled.
        heaps.back().set_threshold(threshold);
    }
    return heaps;
}

void merge_thread_heaps(std::vector<TopKHeap>& heaps, TopKHeap& main, const HeapTies& ties) {
    if (!ties.breaks_ties()) {
        for (TopKHeap& h : heaps) {
            // Refuse: main's own offer rule decides, heap by heap in stored order.
            for (PatternEntry& e : std::move(h).take()) main.offer(std::move(e));
        }
        return;
    }
    // Every thread heap holds the best of what its thread met by team_rank_before, so the best of
    // them all does not depend on which thread met which candidate.
    const double threshold = main.threshold();
    std::vector<PatternEntry> all = std::move(main).take();
    for (TopKHeap& h : heaps) {
        for (PatternEntry& e : std::move(h).take()) all.push_back(std::move(e));
    }
    const std::size_t keep = std::min<std::uint64_t>(all.size(), static_cast<std::uint64_t>(main.capacity()));
    std::sort(all.begin(), all.end(),
              [&ties](const PatternEntry& a, const PatternEntry& b) { return team_rank_before(a, b, ties); });
    all.resize(keep);
    TopKHeap out(main.key_kind(), main.capacity(), static_cast<std::int64_t>(keep), main.ties());
    out.set_threshold(threshold);
    // Offered lowest rank first, each new entry ranks above every entry already held, so sift_up
    // leaves it at the end and the array comes out ascending.
    for (std::size_t k = keep; k-- > 0;) out.offer(std::move(all[k]));
    main = std::move(out);
}

// ---------------------------------------------------------------------------------------------

std::uint64_t fnv1a_row_list(std::span<const std::int32_t> rows) {
    std::uint64_t h = 14695981039346656037ull;
    for (const std::int32_t r : rows) {
        // The cast makes a negative index hash its two's-complement bytes.
        auto u = static_cast<std::uint32_t>(r);
        for (int b = 0; b < 4; ++b) {
            h ^= static_cast<std::uint64_t>(u & 0xFFu);
            h *= 1099511628211ull;
            u >>= 8;
        }
    }
    return h;
}

bool DuplicateRowListFilter::keep(std::span<const std::int32_t> rows) {
    const std::uint64_t key = fnv1a_row_list(rows);
    // A key not seen before cannot match any kept list, so the list is kept without comparison.
    if (keys_.insert(key).second) {
        kept_keys_.push_back(key);
        kept_.push_back(rows);
        return true;
    }
    // Equal lists have equal keys, so only kept lists under this key can match.
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_keys_[i] == key && std::ranges::equal(kept_[i], rows)) return false;
    }
    // A key collision with different contents keeps the child as well.
    kept_keys_.push_back(key);
    kept_.push_back(rows);
    return true;
}

void DuplicateRowListFilter::reset() {
    // After this the kept spans are forgotten, so the lists they pointed into may change or be
    // freed.
    keys_.clear();
    kept_keys_.clear();
    kept_.clear();
}

// ---------------------------------------------------------------------------------------------

namespace {

// The count variables are taken only when the whole value is the number. A leading minus gives the
// cell limit's default (a wrapped count would lift the limit); out of 64 bits gives the default.
constexpr env::UnsignedRule kMaxCellsRule{env::Trailing::Refuse, env::Minus::NoNumber, env::Overflow::NoNumber};

}  // namespace

bool eucs_env_enabled() {
    // When env::value finds TARSEL_EUCS_ENABLE it decides alone, and TARSEL_EUCS_ENABLED is not
    // read.
    const char* name = env::value("TARSEL_EUCS_ENABLE") != nullptr ? "TARSEL_EUCS_ENABLE" : "TARSEL_EUCS_ENABLED";
    return env::switch_on(name);
}

std::int64_t eucs_env_min_items() {
    return env::signed_in_or("TARSEL_EUCS_MIN_ITEMS", 0, 2147483647, kEucsDefaultMinItems);
}

std::uint64_t eucs_env_max_cells() {
    return env::unsigned_or("TARSEL_EUCS_MAX_CELLS", kEucsDefaultMaxCells, kMaxCellsRule);
}

double eucs_env_double(const char* name, double default_value) {
    return env::nonnegative_double_or(name, default_value);
}

EucsSettings read_eucs_settings(double default_max_density) {
    EucsSettings s;
    s.enabled = eucs_env_enabled();
    s.min_items = eucs_env_min_items();
    s.max_cells = eucs_env_max_cells();
    s.max_density = eucs_env_double("TARSEL_EUCS_MAX_DENSITY", default_max_density);
    return s;
}

bool eucs_size_allows(const EucsSettings& s, std::int64_t n) {
    // The size test is strict: with the default of 32, EUCS needs 33 promising items, that is 528
    // cells.
    return s.enabled && n >= 2 && n > s.min_items && eucs_cell_count(n) <= s.max_cells;
}

}  // namespace tarsel
