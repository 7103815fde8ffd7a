/*
 * Checks the shared mining helpers one at a time. TopKHeap's offer rule and the layout it leaves
 * are compared with a reference built on the standard heap algorithms, including NaN keys and
 * ties, and its reserve is shown to be bounded by candidates. Deadlines are stepped against a
 * scripted clock that counts its reads. Entropy and gain edge cases, promising-item ranks, EUCS
 * environment parsing and the EUCS on/off decision are each checked against hand-worked numbers.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "scripted_clock.hpp"
#include "mining/mining_common.hpp"

using namespace tarsel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference: the standard library's heap operations with the miners' comparator, driven by the
// offer rule (append + push_heap while not full; pop_heap, overwrite the last, push_heap when a key
// ranks strictly above the top).
std::vector<PatternEntry> reference_heap(HeapKey kind, std::size_t cap, const std::vector<double>& keys) {
    // Utility heaps order by the utility field and Gain heaps by ig, so this picks the key the
    // offer rule compares.
    auto key = [kind](const PatternEntry& e) { return kind == HeapKey::Utility ? e.utility : e.ig; };
    // With heap_key_above as the comparison, the std heap's front is an entry that ranks above no
    // other, i.e. the lowest kept entry, which a top-K heap evicts first.
    auto cmp = [&](const PatternEntry& a, const PatternEntry& b) { return heap_key_above(kind, key(a), key(b)); };
    std::vector<PatternEntry> h;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Utility and ig both hold the key, and the single item id is the offer index, so ids_of
        // names each entry by when it was offered.
        PatternEntry e{keys[i], {static_cast<std::int32_t>(i)}, keys[i]};
        if (h.size() < cap) {
            h.push_back(e);
            std::push_heap(h.begin(), h.end(), cmp);
        } else if (heap_key_above(kind, keys[i], key(h.front()))) {
            // pop_heap moves the front to the back and sinks a hole; overwriting that back slot
            // and pushing it gives the exact slot layout TopKHeap is compared with.
            std::pop_heap(h.begin(), h.end(), cmp);
            h.back() = e;
            std::push_heap(h.begin(), h.end(), cmp);
        }
    }
    return h;
}

// Every entry in these tests holds exactly one item; at(0) throws rather than reading an empty
// list.
std::vector<std::int32_t> ids_of(const std::vector<PatternEntry>& h) {
    std::vector<std::int32_t> out;
    for (const auto& e : h) out.push_back(e.items.at(0));
    return out;
}

// Same ids and keys as reference_heap, so the two vectors compare slot by slot, not just as sets.
std::vector<std::int32_t> ids_offered(HeapKey kind, std::int64_t cap, const std::vector<double>& keys) {
    TopKHeap heap(kind, cap, static_cast<std::int64_t>(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) heap.offer(keys[i], {static_cast<std::int32_t>(i)}, keys[i]);
    return ids_of(heap.entries());
}

}  // namespace

TEST(heap_hand_worked_order_and_ties) {
    // cap 3: 5, 3, 4 -> [3, 5, 4]; an equal key (3) is refused; 6 replaces the top:
    // pop moves the hole to the smaller child (4, index 2), then 6 goes to the last place -> [4, 5, 6].
    TopKHeap heap(HeapKey::Utility, 3, 10);
    heap.offer(5, {0}, 0);
    heap.offer(3, {1}, 0);
    CHECK(!heap.full());
    heap.offer(4, {2}, 0);
    CHECK(heap.full() && heap.threshold() == 3);
    CHECK(ids_of(heap.entries()) == (std::vector<std::int32_t>{1, 0, 2}));
    CHECK(!heap.offer(3, {3}, 0));
    CHECK(heap.offer(6, {4}, 0));
    CHECK(ids_of(heap.entries()) == (std::vector<std::int32_t>{2, 0, 4}));
    CHECK(heap.threshold() == 4);

    // Equal keys everywhere: all K are kept, a further equal key is not; on equal children the hole
    // moves to the right child.
    TopKHeap ties(HeapKey::Utility, 4, 10);
    for (int i = 0; i < 4; ++i) CHECK(ties.offer(1.0, {i}, 0));
    CHECK(!ties.offer(1.0, {9}, 0));
    CHECK(ties.offer(2.0, {5}, 0));
    CHECK(ids_of(ties.entries()) == ids_of(reference_heap(HeapKey::Utility, 4, {1, 1, 1, 1, 1, 2})));
    // Trace: popping id 0 sends the hole right, so id 2 becomes the root and id 3 fills index 2;
    // id 5 (key 2) overwrites index 3 and stays under id 1, giving {2, 1, 3, 5}.
    CHECK(ids_of(ties.entries()) == (std::vector<std::int32_t>{2, 1, 3, 5}));
}

TEST(heap_matches_standard_heap_operations) {
    std::mt19937 gen(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t cap = 1 + gen() % 9;
        const std::size_t m = gen() % 40;
        std::vector<double> keys(m);
        for (auto& k : keys) k = static_cast<double>(gen() % 6);  // many ties
        CHECK(ids_offered(HeapKey::Utility, static_cast<std::int64_t>(cap), keys) ==
              ids_of(reference_heap(HeapKey::Utility, cap, keys)));
        // About one key in five becomes NaN, and only the Gain heap is checked with them.
        for (auto& k : keys) {
            if (gen() % 5 == 0) k = kNaN;
        }
        CHECK(ids_offered(HeapKey::Gain, static_cast<std::int64_t>(cap), keys) ==
              ids_of(reference_heap(HeapKey::Gain, cap, keys)));
    }
}

TEST(heap_nan_rules) {
    // Gain heap: NaN fills a free slot, is replaced first, never freezes the threshold.
    TopKHeap gain(HeapKey::Gain, 2, 5);
    gain.offer(1.0, {0}, kNaN);
    gain.offer(1.0, {1}, 0.5);
    // NaN ranks below every number, so it sits at the front and the threshold reads NaN.
    CHECK(std::isnan(gain.threshold()));
    // NaN does not rank above the NaN at the front, so it is refused.
    CHECK(!gain.offer(1.0, {2}, kNaN));
    CHECK(gain.offer(1.0, {3}, -7.0));  // any number ranks above NaN
    CHECK(ids_of(gain.entries()) == (std::vector<std::int32_t>{3, 1}));
    CHECK(gain.threshold() == -7.0);
    // Once the NaN is gone the front is -7.0, and a NaN still ranks below it.
    CHECK(!gain.offer(1.0, {4}, kNaN));

    // Utility heap: NaN is appended while there is room and never replaces the top.
    TopKHeap util(HeapKey::Utility, 2, 5);
    util.offer(2.0, {0}, 0);
    // While there is room an offer is appended whatever its key.
    CHECK(util.offer(kNaN, {1}, 0));
    // The appended NaN does not rise above 2.0, so 2.0 stays at the front as the threshold.
    CHECK(util.full() && util.threshold() == 2.0);
    CHECK(!util.offer(kNaN, {2}, 0));
    CHECK(util.offer(3.0, {3}, 0));
}

TEST(heap_reserves_by_candidates_not_K) {
    // K is the int32 maximum, yet only three candidates are expected, so the reserve stays small.
    TopKHeap heap(HeapKey::Utility, 2147483647, 3);
    CHECK(heap.entries().capacity() >= 4 && heap.entries().capacity() < 64);
    for (int i = 0; i < 3; ++i) heap.offer(1.0 + i, {i}, 0);
    CHECK(heap.size() == 3 && !heap.full());
    // With K = 0 the heap has no room and never accepts.
    TopKHeap none(HeapKey::Gain, 0, 3);
    CHECK(!none.offer(1, {1}, 1));
}

TEST(gain_sort_puts_nan_last) {
    std::vector<PatternEntry> v{{0, {0}, 0.1}, {0, {1}, kNaN}, {0, {2}, 0.3}, {0, {3}, 0.2}, {0, {4}, kNaN}, {0, {5}, 0.3}};
    sort_by_gain_and_keep(v, 5);
    // Highest gain first, the two NaNs after every number; keeping 5 drops the sixth, the NaN of
    // id 4.
    CHECK(ids_of(v) == (std::vector<std::int32_t>{2, 5, 3, 0, 1}));
}

TEST(fnv1a_known_values) {
    // An empty list hashes to the FNV-1a 64-bit offset basis.
    CHECK(fnv1a_row_list({}) == 14695981039346656037ull);
    const std::vector<std::int32_t> a{0}, b{1, 256, -1}, c{7, 3};
    CHECK(fnv1a_row_list(a) == 5558979605539197941ull);
    CHECK(fnv1a_row_list(b) == 5814830950856766491ull);
    CHECK(fnv1a_row_list(c) == 12384044717834673873ull);
}

TEST(duplicate_filter_per_parent) {
    const std::vector<std::int32_t> x{1, 2, 5}, y{1, 2, 5}, z{1, 2}, e{};
    DuplicateRowListFilter f;
    CHECK(f.keep(x));
    // The filter compares row lists only, so an equal list is refused however it was reached.
    CHECK(!f.keep(y));  // same rows, whatever the items
    CHECK(f.keep(z));
    // An empty row list is remembered like any other: kept once, refused after.
    CHECK(f.keep(e));
    CHECK(!f.keep(e));
    // reset forgets every list seen, so the same rows are kept again.
    f.reset();
    CHECK(f.keep(y));
}

TEST(deadline_rules) {
    // A zero, negative or NaN limit disables the deadline: step never fires and counts nothing.
    for (double t : {0.0, -1.0, kNaN}) {
        MiningDeadline d(t);
        CHECK(!d.enabled());
        for (int i = 0; i < 1000; ++i) CHECK(!d.step());
        CHECK(d.steps() == 0);
    }
    // Limits too far off to be reached leave it enabled but unreachable, so steps never fire.
    for (double t : {std::numeric_limits<double>::infinity(), 1e300, 9.3e9}) {
        MiningDeadline d(t);
        CHECK(d.enabled() && !d.reachable());
        for (int i = 0; i < 600; ++i) CHECK(!d.step());
        CHECK(!d.reached_now());
    }
    // A deadline long past by the time of the first reading: steps 1 .. 255 never read the clock.
    MiningDeadline tiny(1e-9);
    CHECK(tiny.reachable());
    for (int i = 1; i < 256; ++i) CHECK(!tiny.step());
    // Step 256 is the first clock reading and finds the tiny limit already passed.
    CHECK(tiny.step());
    CHECK(tiny.passed() && tiny.step());
    std::uint64_t counter = 0;
    // With an outside counter the spacing follows that counter: even after passing, its steps 1 ..
    // 255 return false.
    for (int i = 1; i < 256; ++i) CHECK(!tiny.step(counter));
    CHECK(tiny.step(counter));
    MiningDeadline hour(3600.0);
    for (int i = 0; i < 1024; ++i) CHECK(!hour.step());
}

// The clock is read once when a reachable limit is set and then only at steps 256, 512, ...
TEST(deadline_reads_its_clock_only_when_asked) {
    for (const double t : {0.0, -1.0, kNaN, 1e300, std::numeric_limits<double>::infinity()}) {
        ScriptedClock c;
        MiningDeadline d(t, c.clock());
        for (int i = 0; i < 1000; ++i) CHECK(!d.step());
        CHECK(!d.reached_now() && !d.at_step(256) && c.reads == 0);
    }
    ScriptedClock c(3);
    MiningDeadline d(1.0, c.clock());
    // Setting a reachable limit reads the clock once.
    CHECK(c.reads == 1);
    for (int i = 1; i < 512; ++i) CHECK(!d.step());  // step 256 reads (2), the limit not reached
    CHECK(c.reads == 2);
    CHECK(!d.step() && c.reads == 3);  // step 512
    for (int i = 513; i < 768; ++i) CHECK(!d.step());
    CHECK(d.step() && d.passed() && c.reads == 4);  // step 768 finds it passed
    CHECK(d.step() && c.reads == 4);                // and stays so without reading
    // 255 is no multiple of 256, so at_step neither fires nor reads.
    CHECK(!d.at_step(255) && c.reads == 4);
    CHECK(d.at_step(1024) && c.reads == 5);
}

TEST(same_source_column_rule) {
    const std::vector<std::int32_t> cols{0, 0, 1, -1, -1};
    // Ids are 1-based: id i looks up cols[i - 1], so ids 1 and 2 share column 0.
    CHECK(same_source_column(cols, 1, 2) && !same_source_column(cols, 2, 3));
    CHECK(same_source_column(cols, 4, 5));                                   // equal entries, even -1
    CHECK(!same_source_column(cols, 1, 6) && !same_source_column(cols, 6, 6));  // beyond item_col
    // Id 0 and negative ids have no entry and never match.
    CHECK(!same_source_column(cols, 0, 1) && !same_source_column(cols, -1, 1));
    CHECK(!same_source_column({}, 1, 1));
}

TEST(entropy_and_gain_edges) {
    const std::vector<std::int64_t> parent{2, 2}, child{2, 0}, none{0, 0};
    // Counts {2, 2} over 4 rows give p = 1/2 twice, so the entropy is ln 2; zero rows gives 0.
    CHECK(std::abs(entropy_nats_reciprocal(std::span<const std::int64_t>(parent), 4) - std::log(2.0)) < 1e-15);
    CHECK(entropy_nats_reciprocal(std::span<const std::int64_t>(parent), 0) == 0.0);
    // The child {2, 0} and the rest {0, 2} are both pure, so the gain is the whole parent entropy
    // ln 2.
    CHECK(std::abs(information_gain_from_child_parent_counts(child, 2, parent, 4) - std::log(2.0)) < 1e-15);
    CHECK(information_gain_from_child_parent_counts(none, 0, parent, 4) == 0.0);
    // A child holding every parent row yields NaN rather than 0.
    CHECK(std::isnan(information_gain_from_child_parent_counts(parent, 4, parent, 4)));
    // A child larger than its parent gives 0.
    CHECK(information_gain_from_child_parent_counts(child, 5, parent, 4) == 0.0);
    // The gate passes only gains strictly above the minimum; NaN never passes.
    CHECK(!passes_gain_gate(kNaN, -1.0) && !passes_gain_gate(0.0, 0.0) && passes_gain_gate(1e-12, 0.0));
    // A child shorter than the parent counts its missing classes as 0; unlabelled rows count in sizes.
    const std::vector<std::int32_t> p3{1, 1, 2}, c1{1};
    // Parent {1, 1, 2} over 7 rows: p = 1/7, 1/7, 2/7, the 3 unlabelled rows counting only in the
    // size.
    const double hp = -(2 * (1.0 / 7) * std::log(1.0 / 7) + (2.0 / 7) * std::log(2.0 / 7));
    const double hc = -(0.5 * std::log(0.5));
    const double hr = -(0.2 * std::log(0.2) + 0.4 * std::log(0.4));  // rest counts {0, 1, 2} over 5 rows
    // The child weighs 2/7 and the rest 5/7 of the parent's rows.
    const double expect = hp - ((2.0 / 7) * hc + (5.0 / 7) * hr);
    CHECK(std::abs(information_gain_from_child_parent_counts(c1, 2, p3, 7) - expect) < 1e-12);
}

TEST(promising_items_order_and_ranks) {
    const std::vector<double> twu{5.0, 1.0, 3.0, 3.0, kNaN, 0.5};
    // Id i reads twu[i - 1]; ids with twu at least 1.0 are kept, id 5 (NaN) and id 6 (0.5) are
    // not, ordered by rising twu: id 2 (1.0), then ids 3 and 4 (3.0), then id 1 (5.0).
    const PromisingItems p = promising_items(twu, 1.0);
    CHECK(p.items == (std::vector<std::int32_t>{2, 3, 4, 1}));
    // The rank table is indexed by id and sized one past the last id; ids outside the list hold
    // -1.
    CHECK(p.rank == (std::vector<std::int32_t>{-1, 3, 0, 1, 2, -1, -1}));
    const PromisingItems none = promising_items(twu, 100.0);
    CHECK(none.items.empty() && none.rank.size() == 7);
    std::vector<std::int32_t> ids{5, 6, 1, 2};
    sort_in_item_order(ids, twu);
    // Rising twu, unpromising ids included: id 6 (0.5), id 2 (1.0), id 1 (5.0), then id 5 with NaN
    // last.
    CHECK(ids == (std::vector<std::int32_t>{6, 2, 1, 5}));
}

namespace {

// Unsets all five EUCS variables when the test ends, so later tests read the defaults.
struct EnvGuard {
    ~EnvGuard() {
        for (const char* n : {"TARSEL_EUCS_ENABLE", "TARSEL_EUCS_ENABLED", "TARSEL_EUCS_MIN_ITEMS",
                              "TARSEL_EUCS_MAX_CELLS", "TARSEL_EUCS_MAX_DENSITY"}) {
            unsetenv(n);
        }
    }
};

}  // namespace

TEST(eucs_env_switches) {
    EnvGuard guard;
    unsetenv("TARSEL_EUCS_ENABLE");
    unsetenv("TARSEL_EUCS_ENABLED");
    // With neither variable set, EUCS is on.
    CHECK(eucs_env_enabled());
    setenv("TARSEL_EUCS_ENABLED", "off", 1);
    CHECK(!eucs_env_enabled());
    setenv("TARSEL_EUCS_ENABLE", "", 1);  // set and empty: on, the second variable is not read
    CHECK(eucs_env_enabled());
    // Off words match without regard to case.
    for (const char* off : {"0", "false", "NO", "OFF", "Disable", "DisAbled"}) {
        setenv("TARSEL_EUCS_ENABLE", off, 1);
        CHECK(!eucs_env_enabled());
    }
    // Any other value turns it on; " off" is not trimmed, so it counts as on.
    for (const char* on : {"1", "yes", "maybe", "2", " off"}) {
        setenv("TARSEL_EUCS_ENABLE", on, 1);
        CHECK(eucs_env_enabled());
    }

    CHECK(eucs_env_min_items() == 32);
    const std::vector<std::pair<const char*, std::int64_t>> min_items{
        {"10 ", 32}, {"-1", 32}, {"3000000000", 32}, {"abc", 32}, {"", 32}, {" 10", 10},
        {"+7", 7}, {"0", 0}, {"2147483647", 2147483647}, {"99999999999999999999", 32}};
    for (const auto& [v, want] : min_items) {
        setenv("TARSEL_EUCS_MIN_ITEMS", v, 1);
        CHECK(eucs_env_min_items() == want);
    }

    CHECK(eucs_env_max_cells() == 6000000);
    const std::vector<std::pair<const char*, std::uint64_t>> cells{
        {"100", 100}, {" 100", 100}, {"100x", 6000000}, {"", 6000000}, {"x", 6000000}, {"-5", 6000000},
        {" -1", 6000000}, {"99999999999999999999999", 6000000}, {"18446744073709551615", 18446744073709551615ull}};
    for (const auto& [v, want] : cells) {
        setenv("TARSEL_EUCS_MAX_CELLS", v, 1);
        CHECK(eucs_env_max_cells() == want);
    }

    const char* kd = "TARSEL_EUCS_MAX_DENSITY";
    CHECK(eucs_env_double(kd, 0.2) == 0.2);
    const std::vector<std::pair<const char*, double>> dens{
        {"-0.5", 0.2}, {"0.3x", 0.2}, {"1e-1", 0.1}, {"", 0.2}, {"1e999", 0.2}, {"inf", HUGE_VAL}, {"0", 0.0}};
    for (const auto& [v, want] : dens) {
        setenv(kd, v, 1);
        CHECK(eucs_env_double(kd, 0.2) == want);
    }
    // A NaN setting is passed through by both readers, not replaced.
    setenv(kd, "nan", 1);
    CHECK(std::isnan(eucs_env_double(kd, 0.1)));
    CHECK(std::isnan(read_eucs_settings(0.1).max_density));
    unsetenv(kd);
    CHECK(read_eucs_settings(0.1).max_density == 0.1);
}

TEST(eucs_decision_and_layout) {
    // Cell indexes of a < b enumerate 0 .. n(n-1)/2 - 1 row by row.
    for (std::int64_t n : {2, 3, 7}) {
        std::uint64_t next = 0;
        for (std::int64_t a = 0; a < n; ++a) {
            for (std::int64_t b = a + 1; b < n; ++b) CHECK(eucs_cell_index(a, b, n) == next++);
        }
        CHECK(next == eucs_cell_count(n));
    }
    // Worked number: 3000000000 x 2999999999 / 2 = 4499999998500000000 cells, still inside 64
    // bits.
    CHECK(eucs_cell_count(3000000000LL) == 4499999998500000000ull);
    CHECK(eucs_cell_index(2999999998LL, 2999999999LL, 3000000000LL) == 4499999998500000000ull - 1);

    EucsSettings s;  // on, 32, 6000000, 0.2
    // 32 items do not exceed the minimum 32, so EUCS is refused.
    CHECK(!eucs_should_use(s, 32, 0.1));  // n must exceed the minimum
    CHECK(eucs_should_use(s, 33, 0.1));
    // The density limit is inclusive: 0.2 passes, anything above fails.
    CHECK(eucs_should_use(s, 33, 0.2) && !eucs_should_use(s, 33, 0.2000001));
    s.min_items = 0;
    // With no minimum, one item is still refused and two are taken.
    CHECK(!eucs_should_use(s, 1, 0.0));
    CHECK(eucs_should_use(s, 2, 0.0));
    s.max_cells = 1;
    // Three items need 3 cells, more than the limit of 1.
    CHECK(!eucs_should_use(s, 3, 0.0));
    s.max_cells = 3;
    CHECK(eucs_should_use(s, 3, 0.0));
    s.max_density = kNaN;
    // eucs_should_use refuses when the maximum density is NaN.
    CHECK(!eucs_should_use(s, 3, 0.0));
    // The hot paths' form: a NaN maximum never turns EUCS off; the density is asked only when the
    // size allows.
    int asked = 0;
    const auto density = [&asked] {
        ++asked;
        return 0.5;
    };
    // NeverTurnsOff ignores the NaN maximum; the density callback is still called once.
    CHECK(eucs_decide(s, 3, density, NanDensityLimit::NeverTurnsOff) && asked == 1);
    CHECK(!eucs_decide(s, 3, density, NanDensityLimit::KeepsOff) && asked == 2);
    CHECK(!eucs_decide(s, 4, density, NanDensityLimit::NeverTurnsOff) && asked == 2);  // 6 cells > 3
    s.max_density = 0.4;
    // A density of 0.5 above a 0.4 limit turns EUCS off.
    CHECK(!eucs_decide(s, 3, density, NanDensityLimit::NeverTurnsOff));
    s.max_density = 1.0;
    s.enabled = false;
    // Disabled settings refuse whatever the size and density.
    CHECK(!eucs_should_use(s, 3, 0.0));
}

TEST(eucs_density_over_counted_rows) {
    TransactionDataCpp td;
    td.item_twu = {1, 1, 1, 1};
    td.transactions = {{1, 2, 3}, {-1}, {}, {4, 0, 9}, {2}, {4}};
    const PromisingItems p = promising_items(std::vector<double>{1, 1, 1, 0}, 1.0);  // items 1 .. 3
    // Counted rows: {1,2,3} -> 3, {2} -> 1; the others hold no promising id.
    CHECK(eucs_density(td, p) == (4.0 / 2.0) / 3.0);
    // No row holds a promising id, and the density reads 1.0.
    td.transactions = {{-1}, {4}};
    CHECK(eucs_density(td, p) == 1.0);
}
