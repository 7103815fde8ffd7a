#include "trees/value_order.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace tarsel::drex_core {

namespace {

// Unsigned keys in the order of the doubles: negative values have every bit flipped, the others
// only their sign bit.
inline std::uint64_t order_key(double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return (b >> 63) != 0 ? ~b : (b | (std::uint64_t{1} << 63));
}

// Short lists are sorted by comparison; the radix passes pay off above this.
constexpr std::size_t kRadixMin = 1024;

}  // namespace

void sort_by_value(std::vector<ValueRow>& items, std::vector<ValueRow>& scratch) {
    const std::size_t n = items.size();
    if (n < kRadixMin) {
        std::stable_sort(items.begin(), items.end(),
                         [](const ValueRow& a, const ValueRow& b) { return a.value < b.value; });
        return;
    }
    scratch.resize(n);
    // Six passes of 11-bit digits cover the 64-bit keys.
    constexpr int kBits = 11, kPasses = 6;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << kBits) - 1;
    std::vector<std::size_t> counts(static_cast<std::size_t>(kPasses) << kBits, 0);
    for (const ValueRow& it : items) {
        const std::uint64_t k = order_key(it.value);
        for (int d = 0; d < kPasses; ++d) ++counts[(static_cast<std::size_t>(d) << kBits) + ((k >> (kBits * d)) & kMask)];
    }
    ValueRow* src = items.data();
    ValueRow* dst = scratch.data();
    for (int d = 0; d < kPasses; ++d) {
        std::size_t* c = counts.data() + (static_cast<std::size_t>(d) << kBits);
        const std::uint64_t first = (order_key(src[0].value) >> (kBits * d)) & kMask;
        if (c[first] == n) continue;  // every key shares this digit
        std::size_t at = 0;
        for (std::size_t b = 0; b <= kMask; ++b) {
            const std::size_t k = c[b];
            c[b] = at;
            at += k;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t digit = (order_key(src[i].value) >> (kBits * d)) & kMask;
            dst[c[digit]++] = src[i];
        }
        std::swap(src, dst);
    }
    if (src != items.data()) std::copy(src, src + n, items.data());
}

void distinct_sorted_values(const std::vector<ValueRow>& items, std::vector<double>& out) {
    out.clear();
    for (const ValueRow& it : items) {
        if (out.empty() || !(out.back() == it.value)) out.push_back(it.value);
    }
}

}  // namespace tarsel::drex_core
