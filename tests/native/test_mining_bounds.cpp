#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "mining/mining_common.hpp"
#include "module/guards.hpp"

using namespace tarsel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A rank table by item id for ids 0 .. 100 that follows neither the ids nor their reverse.
std::vector<std::int32_t> scrambled_ranks() {
    std::vector<std::int32_t> rank(101);
    for (std::int32_t id = 0; id <= 100; ++id) rank[static_cast<std::size_t>(id)] = (id * 37) % 101;
    return rank;
}
const std::vector<std::int32_t> kRank = scrambled_ranks();
const HeapTies kOneThreadTies = HeapTies::as_one_thread(kRank);

// The best `cap` entries by utility (largest first); among equal utilities the shorter item list
// first, then the list one thread offers first, which is the one whose ranks read from its first
// item are the larger: what a team heap keeps, whatever the order of the offers.
std::vector<PatternEntry> best_by_rank(std::vector<PatternEntry> all, std::size_t cap) {
    const auto order_key = [](const PatternEntry& e) {
        std::vector<std::int32_t> key{static_cast<std::int32_t>(e.items.size())};
        for (const std::int32_t id : e.items) key.push_back(-kRank[static_cast<std::size_t>(id)]);
        return key;
    };
    std::sort(all.begin(), all.end(), [&](const PatternEntry& a, const PatternEntry& b) {
        return a.utility > b.utility || (a.utility == b.utility && order_key(a) < order_key(b));
    });
    all.resize(std::min(cap, all.size()));
    return all;
}

std::vector<std::vector<std::int32_t>> items_of(const std::vector<PatternEntry>& v) {
    std::vector<std::vector<std::int32_t>> out;
    for (const PatternEntry& e : v) out.push_back(e.items);
    return out;
}

// Entries with utilities from a few values (many ties) and distinct item lists of one to three ids.
std::vector<PatternEntry> tied_entries(std::mt19937& gen, std::size_t m) {
    std::vector<PatternEntry> out;
    for (std::size_t i = 0; i < m; ++i) {
        const auto id = static_cast<std::int32_t>(i);
        std::vector<std::int32_t> items{id % 7 + 1};
        if (i >= 7) items.push_back(id / 7 + 10);
        if (i % 3 == 0) items.push_back(99);
        out.push_back(PatternEntry{static_cast<double>(gen() % 4), items, 0.0});
    }
    return out;
}

bool is_min_heap_by_utility(const std::vector<PatternEntry>& h) {
    for (std::size_t c = 1; c < h.size(); ++c) {
        if (h[(c - 1) / 2].utility > h[c].utility) return false;
    }
    return true;
}

}  // namespace

TEST(class_table_width_follows_the_counted_labels) {
    struct Case {
        std::vector<std::int32_t> labels;
        std::int32_t n_cls;
        std::int32_t width;
    };
    const Case cases[] = {
        {{0, 1, 1}, 10000000, 2},            // a huge n_cls with two classes in use
        {{0, 1, 7}, 10000000, 8},            // up to the largest label that counts
        {{-1, 12, 3}, 10, 4},                // -1 and 12 count in no class
        {{}, 10, 2},                         // no label: still the two classes every call has
        {{0, 0}, 2147483647, 2},
        {{4, 9}, 5, 5},                      // 9 is outside, 4 is the last class
        {{2147483646}, 2147483647, 2147483647},
        {{0, 5}, 2, 2},                      // below three classes: n_cls itself
        {{3}, 1, 1},
        {{3}, -4, -4},
    };
    for (const Case& c : cases) CHECK(class_table_width(c.labels, c.n_cls) == c.width);
}

TEST(class_tables_ask_the_memory_guard) {
    setenv("TARSEL_MAX_NATIVE_BYTES", std::to_string(std::uint64_t{1} << 36).c_str(), 1);  // 64 GiB
    ensure_class_tables(1000, 1000, 8);  // 8 MB passes
    ensure_class_tables(0, 2147483647, 8);
    bool refused = false;
    try {
        ensure_class_tables(1000, 10000000, 8);  // 80 GB
    } catch (const NativeMemoryError& e) {
        const std::string head = "TARSEL native OOM guard: refusing allocation/request of 76293 MiB for pattern "
                                 "mining class tables because current RSS is ";
        refused = std::string(e.what()).rfind(head, 0) == 0;
    }
    CHECK(refused);
    // A product beyond 64 bits saturates, so any budget refuses it ...
    refused = false;
    try {
        ensure_class_tables(std::int64_t{1} << 40, 2147483647, 8);
    } catch (const NativeMemoryError& e) {
        refused = std::string(e.what()).find(" of 17592186044415 MiB for pattern mining class tables ") !=
                  std::string::npos;
    }
    CHECK(refused);
    // ... and without a budget it is an allocation failure, never a length error.
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
    if (native_memory_budget_bytes() == 0) {
        CHECK_THROWS(std::bad_alloc, "std::bad_alloc", ensure_class_tables(std::int64_t{1} << 40, 2147483647, 8));
    }
}

TEST(heap_reserves_a_bounded_amount_and_grows) {
    TopKHeap heap(HeapKey::Utility, 2147483647, std::int64_t{1} << 40);
    CHECK(heap.entries().capacity() >= 65537 && heap.entries().capacity() < 2 * 65537);
    TopKHeap threads(HeapKey::Utility, 2147483647, std::int64_t{1} << 40, kOneThreadTies);
    CHECK(threads.entries().capacity() < 2 * 65537);
    // Past the reserve the heap grows and keeps the heap rule: every one of 70000 offers is taken.
    std::mt19937 gen(5);
    for (std::int32_t i = 0; i < 70000; ++i) heap.offer(static_cast<double>(gen() % 1000), {i}, 0.0);
    CHECK(heap.size() == 70000 && !heap.full());
    CHECK(is_min_heap_by_utility(heap.entries()));
}

TEST(heap_ties_as_one_thread_keep_the_same_entries_in_any_order) {
    std::mt19937 gen(11);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t m = 1 + gen() % 40;
        const std::int64_t cap = 1 + static_cast<std::int64_t>(gen() % 12);
        std::vector<PatternEntry> all = tied_entries(gen, m);
        const auto want = items_of(best_by_rank(all, static_cast<std::size_t>(cap)));
        for (int order = 0; order < 3; ++order) {
            std::shuffle(all.begin(), all.end(), gen);
            TopKHeap heap(HeapKey::Utility, cap, static_cast<std::int64_t>(m), kOneThreadTies);
            for (const PatternEntry& e : all) heap.offer(PatternEntry(e));
            CHECK(is_min_heap_by_utility(heap.entries()));
            auto kept = items_of(heap.entries());
            std::sort(kept.begin(), kept.end());
            auto sorted_want = want;
            std::sort(sorted_want.begin(), sorted_want.end());
            CHECK(kept == sorted_want);
            if (heap.full()) CHECK(heap.threshold() == heap.entries().front().utility);
        }
    }
    // An equal key is refused with a longer item list, and with a list of one length that one thread
    // offers later (lower ranks: rank 5 = 84, rank 6 = 20, rank 3 = 10, rank 8 = 94); one it offers
    // earlier replaces the top, and a single displaces a tied pair. A NaN ties with nothing, so it
    // never replaces the top.
    TopKHeap h(HeapKey::Utility, 2, 5, kOneThreadTies);
    h.offer(1.0, {5}, 0.0);
    h.offer(2.0, {1}, 0.0);
    CHECK(!h.offer(1.0, {6}, 0.0));
    CHECK(!h.offer(1.0, {8, 9}, 0.0));
    CHECK(h.offer(1.0, {8}, 0.0) && h.entries().front().items == (std::vector<std::int32_t>{8}));
    CHECK(!h.offer(kNaN, {0}, 0.0));
    TopKHeap pairs(HeapKey::Utility, 1, 5, kOneThreadTies);
    pairs.offer(1.0, {5, 6}, 0.0);
    CHECK(!pairs.offer(1.0, {5, 3}, 0.0) && !pairs.offer(1.0, {6, 8}, 0.0));
    CHECK(pairs.offer(1.0, {5, 8}, 0.0) && pairs.offer(1.0, {3}, 0.0));
    CHECK(pairs.entries().front().items == (std::vector<std::int32_t>{3}));
}

TEST(team_merge_lays_out_one_array_for_every_schedule) {
    std::mt19937 gen(23);
    for (int trial = 0; trial < 100; ++trial) {
        const std::size_t m = 1 + gen() % 60;
        const std::int32_t K = 1 + static_cast<std::int32_t>(gen() % 20);
        const std::vector<PatternEntry> all = tied_entries(gen, m);
        const std::size_t in_main = gen() % (m + 1);  // singles the main heap took before the phase
        const auto want = best_by_rank(all, static_cast<std::size_t>(K));
        std::vector<std::vector<std::int32_t>> first;
        for (int schedule = 0; schedule < 3; ++schedule) {
            TopKHeap main(HeapKey::Utility, K, static_cast<std::int64_t>(m));
            main.set_threshold(-5.0);
            std::vector<PatternEntry> rest;
            for (std::size_t i = 0; i < m; ++i) {
                if (i < in_main) {
                    main.offer(PatternEntry(all[i]));
                } else {
                    rest.push_back(all[i]);
                }
            }
            // The main heap's own choice among tied entries stands; the rest go to random threads.
            std::vector<PatternEntry> pool = main.entries();
            pool.insert(pool.end(), rest.begin(), rest.end());
            const auto expect = best_by_rank(pool, static_cast<std::size_t>(K));
            std::vector<TopKHeap> heaps = make_thread_heaps(K, main.threshold(), static_cast<std::int64_t>(m),
                                                            kOneThreadTies);
            std::shuffle(rest.begin(), rest.end(), gen);
            for (PatternEntry& e : rest) heaps[gen() % heaps.size()].offer(std::move(e));
            merge_thread_heaps(heaps, main, kOneThreadTies);
            // From the lowest rank to the best: the reverse of the rank order.
            auto got = items_of(main.entries());
            std::reverse(got.begin(), got.end());
            CHECK(got == items_of(expect));
            CHECK(is_min_heap_by_utility(main.entries()));
            CHECK(main.threshold() == (main.full() ? main.entries().front().utility : -5.0));
            for (const TopKHeap& h : heaps) CHECK(h.empty());
            if (in_main == 0) CHECK(got == items_of(want));
            if (schedule == 0) first = items_of(main.entries());
            CHECK(items_of(main.entries()) == first);
        }
    }
}
