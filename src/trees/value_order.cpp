#include "trees/value_order.hpp"

#include <algorithm>
#include <array>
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
constexpr std::size_t kRadixMin = 256;

}  // namespace

void sort_by_value(std::vector<ValueRow>& items, std::vector<ValueRow>& scratch) {
    const std::size_t n = items.size();
    if (n < kRadixMin) {
        std::stable_sort(items.begin(), items.end(),
                         [](const ValueRow& a, const ValueRow& b) { return a.value < b.value; });
        return;
    }
    scratch.resize(n);
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (const ValueRow& it : items) {
        const std::uint64_t k = order_key(it.value);
        for (int d = 0; d < 8; ++d) ++counts[static_cast<std::size_t>(d)][(k >> (8 * d)) & 0xFF];
    }
    ValueRow* src = items.data();
    ValueRow* dst = scratch.data();
    for (int d = 0; d < 8; ++d) {
        auto& c = counts[static_cast<std::size_t>(d)];
        const std::uint64_t first = (order_key(src[0].value) >> (8 * d)) & 0xFF;
        if (c[first] == n) continue;  // every key shares this digit
        std::size_t at = 0;
        for (auto& x : c) {
            const std::size_t k = x;
            x = at;
            at += k;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t digit = (order_key(src[i].value) >> (8 * d)) & 0xFF;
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
