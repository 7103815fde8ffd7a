// The order key of a double and the stable radix sort over keys (module/order_key.hpp), checked
// against comparisons of the values and std::stable_sort.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "module/order_key.hpp"

using namespace tarsel;

namespace {

// Each item keeps its input index beside the key, so a sorted result shows whether equal keys kept
// their input order.
struct Item {
    std::uint64_t key;
    int position;
};

// std::equal with both ranges returns false on a length mismatch, so a sort that lost or added
// items fails as well as one that reordered them.
bool same_order(const std::vector<Item>& a, const std::vector<Item>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Item& x, const Item& y) { return x.key == y.key && x.position == y.position; });
}

// Items with keys from few distinct values, so equal keys are common and stability shows.
std::vector<Item> random_items(std::size_t n, std::uint64_t distinct, unsigned seed) {
    std::mt19937_64 g(seed);
    // Items draw their keys from this small pool: with 40 keys and 3000 items, each key repeats
    // about 75 times. `distinct` must not be 0, since it is the divisor below.
    std::vector<std::uint64_t> pool(distinct);
    for (auto& k : pool) k = g();
    std::vector<Item> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {pool[g() % distinct], static_cast<int>(i)};
    return items;
}

}  // namespace

TEST(order_key_orders_as_the_values_and_reads_back) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<double> ascending{-inf, -1e300, -2.5, -1.0, -tiny, 0.0, tiny, 1e-300, 1.0, 2.5, 1e300, inf};
    // Strict inequality between neighbours, so denorm_min and its negative must get keys on either
    // side of zero's key.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) CHECK(order_key(ascending[i]) < order_key(ascending[i + 1]));
    for (const double v : ascending) CHECK(from_order_key(order_key(v)) == v);
    // order_key gives -0.0 and 0.0 one key, while order_key_bits keeps them apart with -0 directly
    // below +0.
    CHECK(order_key(-0.0) == order_key(0.0));
    CHECK(order_key_bits(-0.0) + 1 == order_key_bits(0.0));
    // This includes 0.0, so the two functions differ only on -0.0.
    for (const double v : ascending) CHECK(order_key_bits(v) == order_key(v));
    // This is consistent with order_key_bits: one below +0's key decodes to a zero with the sign
    // bit set.
    CHECK(std::signbit(from_order_key(order_key(0.0) - 1)));  // the key just below +0 is -0
}

// Three digit layouts, read as digit width and digit count: 16×4 covers 64 bits, 11×6 covers 66
// and 5×13 covers 65. Each must match std::stable_sort, including the order of equal keys.
TEST(radix_sort_is_stable_for_every_digit_layout) {
    const auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
    const auto key = [](const Item& x) { return x.key; };
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{3000}}) {
        std::vector<Item> items = random_items(n, 40, static_cast<unsigned>(n));
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(), by_key);
        for (int layout = 0; layout < 3; ++layout) {
            std::vector<Item> got = items;
            RadixScratch<Item> scratch;
            // The result may lie in the input span or in the scratch buffer, so the test compares
            // the returned span, not `got`.
            std::span<Item> sorted;
            if (layout == 0) sorted = radix_sort_stable<RadixDigits<16, 4>>(std::span<Item>(got), scratch, key);
            if (layout == 1) sorted = radix_sort_stable<RadixDigits<11, 6>>(std::span<Item>(got), scratch, key);
            if (layout == 2) sorted = radix_sort_stable<RadixDigits<5, 13>>(std::span<Item>(got), scratch, key);
            CHECK(same_order(std::vector<Item>(sorted.begin(), sorted.end()), expected));
        }
    }
}

// The digits cover 3×8 bits from bit 40, the same bits the comparator reads as key >> 40. Keys
// that agree on those 24 bits must stay in input order.
TEST(radix_sort_by_top_bits_leaves_lower_bits_in_input_order) {
    std::vector<Item> items = random_items(500, 500, 3);
    const auto top = [](const Item& a, const Item& b) { return (a.key >> 40) < (b.key >> 40); };
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(), top);
    RadixScratch<Item> scratch;
    const auto sorted =
        radix_sort_stable<RadixDigits<8, 3, 40>>(std::span<Item>(items), scratch, [](const Item& x) { return x.key; });
    CHECK(same_order(std::vector<Item>(sorted.begin(), sorted.end()), expected));
}

TEST(radix_sort_skips_a_digit_every_key_shares) {
    // Only the lowest of two 8-bit digits differs: one pass moves the items, and the order lies in
    // the buffer; with no differing digit nothing moves.
    std::vector<Item> items{{0xAB03, 0}, {0xAB01, 1}, {0xAB02, 2}};
    RadixScratch<Item> scratch;
    const auto key = [](const Item& x) { return x.key; };
    auto sorted = radix_sort_stable<RadixDigits<8, 2>>(std::span<Item>(items), scratch, key);
    // An odd number of passes leaves the result in scratch.buffer rather than in `items`. Sorted,
    // the keys 0xAB01, 0xAB02 and 0xAB03 come from positions 1, 2 and 0.
    CHECK(sorted.data() == scratch.buffer.data());
    CHECK(sorted[0].position == 1 && sorted[1].position == 2 && sorted[2].position == 0);
    std::vector<Item> same{{5, 0}, {5, 1}};
    sorted = radix_sort_stable<RadixDigits<8, 2>>(std::span<Item>(same), scratch, key);
    // Identical keys share every digit, so no pass runs and the input span itself comes back
    // unchanged.
    CHECK(sorted.data() == same.data() && sorted[0].position == 0);
    std::vector<Item> none;
    const auto empty = radix_sort_stable<RadixDigits<8, 2>>(std::span<Item>(none), scratch, key);
    CHECK(empty.empty());
}
