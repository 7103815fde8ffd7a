#include "pairs/value_sort.hpp"

#include <algorithm>
#include <cstddef>

namespace tarsel::augmented_pair {

namespace {

// Four stable passes of 8 bits order the rows by the top 32 bits of their keys (sign, exponent and
// 20 mantissa bits); rows that share those bits are then put in full order run by run. Such runs
// are almost always single rows or equal values, so the sort costs four passes instead of eight;
// 256 buckets keep the scatter within the first-level cache, and an even pass count leaves the
// rows in place.
constexpr std::size_t kPasses = 3;
constexpr std::size_t kDigitBits = 11;
constexpr std::size_t kLowBits = 64 - kPasses * kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
// Below this many rows clearing the histograms costs more than a comparison sort.
constexpr std::size_t kRadixMinRows = 256;
// Runs up to this long are finished by insertion, longer ones by a comparison sort.
constexpr std::size_t kInsertionMaxRun = 16;

std::size_t digit(std::uint64_t key, std::size_t d) {
    return static_cast<std::size_t>(key >> (kLowBits + kDigitBits * d)) & (kBuckets - 1);
}

bool key_less(const KeyedValue& a, const KeyedValue& b) { return a.key < b.key; }

void radix_by_high_bits(std::span<KeyedValue> rows, SortScratch& scratch) {
    const std::size_t n = rows.size();
    scratch.buffer.resize(n);
    scratch.counts.assign(kPasses * kBuckets, 0);
    std::size_t* counts = scratch.counts.data();
    for (const auto& r : rows) {
        for (std::size_t d = 0; d < kPasses; ++d) ++counts[d * kBuckets + digit(r.key, d)];
    }
    KeyedValue* src = rows.data();
    KeyedValue* dst = scratch.buffer.data();
    for (std::size_t d = 0; d < kPasses; ++d) {
        std::size_t* count = counts + d * kBuckets;
        // A digit that every key shares moves nothing.
        if (count[digit(src[0].key, d)] == n) continue;
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t k = count[b];
            count[b] = offset;
            offset += k;
        }
        for (std::size_t i = 0; i < n; ++i) dst[count[digit(src[i].key, d)]++] = src[i];
        std::swap(src, dst);
    }
    if (src != rows.data()) std::copy(src, src + n, rows.data());
}

// Orders each run of rows with equal high bits by the full key, keeping equal keys in order.
void finish_runs(std::span<KeyedValue> rows) {
    const std::size_t n = rows.size();
    std::size_t start = 0;
    while (start < n) {
        const std::uint64_t high = rows[start].key >> kLowBits;
        std::size_t end = start + 1;
        bool ordered = true;
        while (end < n && (rows[end].key >> kLowBits) == high) {
            ordered = ordered && rows[end - 1].key <= rows[end].key;
            ++end;
        }
        if (!ordered) {
            auto* first = rows.data() + start;
            auto* last = rows.data() + end;
            if (end - start <= kInsertionMaxRun) {
                for (auto* it = first + 1; it != last; ++it) {
                    const KeyedValue v = *it;
                    auto* hole = it;
                    for (; hole != first && v.key < (hole - 1)->key; --hole) *hole = *(hole - 1);
                    *hole = v;
                }
            } else {
                std::stable_sort(first, last, key_less);
            }
        }
        start = end;
    }
}

}  // namespace

void sort_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch) {
    if (rows.size() < kRadixMinRows) {
        std::stable_sort(rows.begin(), rows.end(), key_less);
        return;
    }
    radix_by_high_bits(rows, scratch);
    finish_runs(rows);
}

}  // namespace tarsel::augmented_pair
