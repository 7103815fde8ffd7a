#include "trees/value_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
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

// An LSD radix sort of items by order_key(value_of(item)): six passes of 11-bit digits, a pass
// skipped when every key shares its digit. Stable.
template <class T, class ValueOf>
void radix_sort(std::vector<T>& items, std::vector<T>& scratch, ValueOf value_of) {
    const std::size_t n = items.size();
    scratch.resize(n);
    constexpr int kBits = 11, kPasses = 6;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << kBits) - 1;
    std::vector<std::size_t> counts(static_cast<std::size_t>(kPasses) << kBits, 0);
    for (const T& it : items) {
        const std::uint64_t k = order_key(value_of(it));
        for (int d = 0; d < kPasses; ++d) ++counts[(static_cast<std::size_t>(d) << kBits) + ((k >> (kBits * d)) & kMask)];
    }
    T* src = items.data();
    T* dst = scratch.data();
    for (int d = 0; d < kPasses; ++d) {
        std::size_t* c = counts.data() + (static_cast<std::size_t>(d) << kBits);
        const std::uint64_t first = (order_key(value_of(src[0])) >> (kBits * d)) & kMask;
        if (c[first] == n) continue;  // every key shares this digit
        std::size_t at = 0;
        for (std::size_t b = 0; b <= kMask; ++b) {
            const std::size_t k = c[b];
            c[b] = at;
            at += k;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t digit = (order_key(value_of(src[i])) >> (kBits * d)) & kMask;
            dst[c[digit]++] = src[i];
        }
        std::swap(src, dst);
    }
    if (src != items.data()) std::copy(src, src + n, items.data());
}

}  // namespace

void sort_by_value(std::vector<ValueRow>& items, std::vector<ValueRow>& scratch) {
    if (items.size() < kRadixMin) {
        std::stable_sort(items.begin(), items.end(),
                         [](const ValueRow& a, const ValueRow& b) { return a.value < b.value; });
        return;
    }
    radix_sort(items, scratch, [](const ValueRow& it) { return it.value; });
}

void sort_values(std::vector<double>& values, std::vector<double>& scratch) {
    if (values.size() >= kRadixMin) {
        radix_sort(values, scratch, [](double v) { return v; });
        return;
    }
    // Sorted as sort_by_value sorts: the one pair of equal values that can be told apart, -0.0 and
    // 0.0, keeps its order from the input (which of them comes first decides which one a list of
    // distinct values keeps).
    scratch.clear();
    for (const double v : values) {
        if (v == 0.0) scratch.push_back(v);
    }
    std::sort(values.begin(), values.end());
    if (scratch.empty()) return;
    const auto zero = std::lower_bound(values.begin(), values.end(), 0.0);
    std::copy(scratch.begin(), scratch.end(), zero);
}

void distinct_sorted_values(const std::vector<ValueRow>& items, std::vector<double>& out) {
    out.clear();
    for (const ValueRow& it : items) {
        if (out.empty() || !(out.back() == it.value)) out.push_back(it.value);
    }
}

void distinct_sorted_values(const std::vector<double>& sorted, std::vector<double>& out) {
    out.clear();
    for (const double v : sorted) {
        if (out.empty() || !(out.back() == v)) out.push_back(v);
    }
}

void distinct_finite_values(const double* values, std::int64_t n, std::vector<double>& work,
                            std::vector<double>& scratch, std::vector<double>& out) {
    work.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) work.push_back(values[i]);
    }
    sort_values(work, scratch);
    distinct_sorted_values(work, out);
}

}  // namespace tarsel::drex_core
