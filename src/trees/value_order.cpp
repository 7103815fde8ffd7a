#include "trees/value_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "module/order_key.hpp"

namespace tarsel::drex_core {

namespace {

// Short lists are sorted by comparison; the radix passes pay off above this.
constexpr std::size_t kRadixMin = 1024;

// Below this a list of values is sorted by comparison, below kRadixMin by bytes.
constexpr std::size_t kByteRadixMin = 64;

// The shared stable radix sort of items by the kPasses kBits-bit digits of key_of(item) from bit
// kShift up, with 32-bit counters, scratch lending its buffer; the order ends in items.
template <int kBits, int kPasses, int kShift = 0, class T, class KeyOf>
void radix_sort(std::vector<T>& items, std::vector<T>& scratch, KeyOf key_of) {
    RadixScratch<T, std::uint32_t> rs;
    rs.buffer.swap(scratch);
    const std::span<T> sorted =
        radix_sort_stable<RadixDigits<kBits, kPasses, kShift>>(std::span<T>(items), rs, key_of);
    if (sorted.data() != items.data()) std::copy(sorted.begin(), sorted.end(), items.begin());
    scratch.swap(rs.buffer);
}

// Keys sorted by their high 32 bits (kPasses passes of kBits-bit digits from bit 64 -
// kBits x kPasses up), then each run of equal high bits by the whole key: values of a column
// rarely share their high 32 bits, so the runs are short and the low bits cost no passes.
template <int kBits, int kPasses>
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
    constexpr int kShift = 64 - kBits * kPasses;
    static_assert(kShift >= 0 && kShift <= 32);
    radix_sort<kBits, kPasses, kShift>(keys, scratch, [](std::uint64_t k) { return k; });
    const std::size_t n = keys.size();
    for (std::size_t lo = 0; lo < n;) {
        std::size_t hi = lo + 1;
        while (hi < n && (keys[hi] >> kShift) == (keys[lo] >> kShift)) ++hi;
        if (hi - lo > 1) {
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(lo), keys.begin() + static_cast<std::ptrdiff_t>(hi));
        }
        lo = hi;
    }
}

}  // namespace

void sort_by_value(std::vector<ValueRow>& items, std::vector<ValueRow>& scratch) {
    if (items.size() < kRadixMin) {
        std::stable_sort(items.begin(), items.end(),
                         [](const ValueRow& a, const ValueRow& b) { return a.value < b.value; });
        return;
    }
    radix_sort<11, 6>(items, scratch, [](const ValueRow& it) { return order_key_bits(it.value); });
}

void sort_values(std::vector<double>& values, SortScratch& scratch) {
    const std::size_t n = values.size();
    // Sorted as sort_by_value sorts: the one pair of equal values that can be told apart, -0.0 and
    // 0.0, keeps its order from the input below kRadixMin (which of them comes first decides which
    // one a list of distinct values keeps) and comes in key order, -0.0 first, from kRadixMin up.
    std::vector<double>& zeros = scratch.zeros;
    zeros.clear();
    if (n < kRadixMin) {
        for (const double v : values) {
            if (v == 0.0) zeros.push_back(v);
        }
    }
    if (n < kByteRadixMin) {
        std::sort(values.begin(), values.end());
    } else {
        // On the keys themselves, so that a pass reads no double.
        std::vector<std::uint64_t>& keys = scratch.keys;
        std::vector<std::uint64_t>& key_scratch = scratch.keys_scratch;
        keys.resize(n);
        for (std::size_t i = 0; i < n; ++i) keys[i] = order_key_bits(values[i]);
        if (n < kRadixMin) {
            sort_keys<8, 4>(keys, key_scratch);
        } else {
            sort_keys<11, 3>(keys, key_scratch);
        }
        for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
    }
    if (zeros.empty()) return;
    const auto zero = std::lower_bound(values.begin(), values.end(), 0.0);
    std::copy(zeros.begin(), zeros.end(), zero);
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

void distinct_finite_values(const double* values, std::int64_t n, SortScratch& scratch, std::vector<double>& out) {
    std::vector<double>& work = scratch.work;
    work.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) work.push_back(values[i]);
    }
    sort_values(work, scratch);
    distinct_sorted_values(work, out);
}

}  // namespace tarsel::drex_core
