// The order-preserving integer key of a double, and a stable LSD radix sort over such keys (or any
// 64-bit key) with the digit width, the number of passes and the lowest digit bit as parameters.
// The folders that sort or bucket values by their bits use these; no pybind11 here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace tarsel {

// The key of a double's bits as they are: keys ascend as the values do over doubles that are not
// NaN, -0.0 just below +0.0. For values already free of negative zero it is order_key without the
// addition, which the radix passes over such values would pay on every read of every row.
inline std::uint64_t order_key_bits(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : (bits | (std::uint64_t{1} << 63));
}

// Keys ascend as the values do over doubles that are not NaN, -0.0 taking the key of +0.0 so that
// equal values have equal keys.
inline std::uint64_t order_key(double v) {
    return order_key_bits(v + 0.0);  // -0.0 becomes +0.0
}

// The double of a key: order_key's inverse (the key just below that of +0.0 gives -0.0).
inline double from_order_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) != 0 ? (key & ~(std::uint64_t{1} << 63)) : ~key;
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The digits of a radix sort: Passes digits of DigitBits bits each, the lowest starting at bit
// LowBit of the key (the top digit may run past bit 63 and is then narrower). Bits below LowBit do
// not take part; a caller that sorts by the top bits only finishes the runs that share them itself.
template <unsigned DigitBits, unsigned Passes, unsigned LowBit = 0>
struct RadixDigits {
    static_assert(DigitBits >= 1 && Passes >= 1 && LowBit + DigitBits * (Passes - 1) < 64);
    static constexpr unsigned kPasses = Passes;
    static constexpr std::size_t kBuckets = std::size_t{1} << DigitBits;
    static std::size_t digit(std::uint64_t key, unsigned d) {
        return static_cast<std::size_t>(key >> (LowBit + DigitBits * d)) & (kBuckets - 1);
    }
};

// Adds every item's digits into counts[d x kBuckets + digit] (kPasses x kBuckets entries): one
// read of the items for all passes.
template <class Digits, class T, class Key, class Count>
void radix_count(std::span<const T> items, Key&& key, Count* counts) {
    for (const T& x : items) {
        const std::uint64_t k = key(x);
        for (unsigned d = 0; d < Digits::kPasses; ++d) ++counts[d * Digits::kBuckets + Digits::digit(k, d)];
    }
}

// One stable pass over digit d from its counts (turned into bucket starts on the way), src to dst;
// false, with nothing moved, when every item shares the digit.
template <class Digits, class T, class Key, class Count>
bool radix_pass(const T* src, T* dst, std::size_t n, Key&& key, unsigned d, Count* count) {
    if (count[Digits::digit(key(src[0]), d)] == n) return false;
    Count offset = 0;
    for (std::size_t b = 0; b < Digits::kBuckets; ++b) {
        const Count k = count[b];
        count[b] = offset;
        offset += k;
    }
    for (std::size_t i = 0; i < n; ++i) dst[count[Digits::digit(key(src[i]), d)]++] = src[i];
    return true;
}

// The stable passes from the counts of radix_count, lowest digit first: the items move between
// `items` and `buffer` (at least as long), and a pass whose digit every item shares moves nothing.
// Returns the span that holds the order (items or the front of buffer); the counts are used up.
template <class Digits, class T, class Key, class Count>
std::span<T> radix_scatter(std::span<T> items, std::span<T> buffer, Key&& key, Count* counts) {
    const std::size_t n = items.size();
    T* src = items.data();
    T* dst = buffer.data();
    for (unsigned d = 0; n > 0 && d < Digits::kPasses; ++d) {
        if (radix_pass<Digits>(src, dst, n, key, d, counts + d * Digits::kBuckets)) std::swap(src, dst);
    }
    return {src, n};
}

// Reused between sorts. Count is the type of the bucket counters: one that holds the number of items
// (std::uint32_t below 2^32 of them) halves the count tables a pass reads and writes.
template <class T, class Count = std::size_t>
struct RadixScratch {
    std::vector<T> buffer;
    std::vector<Count> counts;
};

// The counts of every pass are taken in one read of the items while their tables fit in a core's
// share of the second-level cache; wider digits count one pass at a time, reading the items again
// per pass rather than scattering increments over tables that do not fit.
inline constexpr std::size_t kRadixCountAllBytes = std::size_t{256} << 10;

// A stable sort of the items by the digits of key(item). Returns the span holding the order (items
// or scratch.buffer), valid until the scratch is used again.
template <class Digits, class T, class Count, class Key>
std::span<T> radix_sort_stable(std::span<T> items, RadixScratch<T, Count>& scratch, Key&& key) {
    constexpr std::size_t kTable = Digits::kBuckets;
    scratch.buffer.resize(items.size());
    const std::span<T> buffer(scratch.buffer);
    if constexpr (Digits::kPasses * kTable * sizeof(Count) <= kRadixCountAllBytes) {
        scratch.counts.assign(Digits::kPasses * kTable, 0);
        radix_count<Digits>(std::span<const T>(items), key, scratch.counts.data());
        return radix_scatter<Digits>(items, buffer, key, scratch.counts.data());
    } else {
        const std::size_t n = items.size();
        T* src = items.data();
        T* dst = buffer.data();
        scratch.counts.resize(kTable);
        Count* count = scratch.counts.data();
        for (unsigned d = 0; n > 0 && d < Digits::kPasses; ++d) {
            std::fill(count, count + kTable, Count{0});
            for (std::size_t i = 0; i < n; ++i) ++count[Digits::digit(key(src[i]), d)];
            if (radix_pass<Digits>(src, dst, n, key, d, count)) std::swap(src, dst);
        }
        return {src, n};
    }
}

}  // namespace tarsel
