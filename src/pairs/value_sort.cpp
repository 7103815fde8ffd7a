#include "pairs/value_sort.hpp"

#include <algorithm>
#include <cstddef>

namespace tarsel::augmented_pair {

namespace {

// Three stable passes of 11 bits order the rows by the top 33 bits of their keys (sign, exponent
// and 21 mantissa bits); rows that share those bits are then put in full order run by run. Such
// runs are almost always single rows or equal values, so the sort costs three passes instead of
// six. After an odd number of passes the rows lie in the scratch buffer.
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

// The rows ordered by their high bits, in rows or in the scratch buffer.
std::span<KeyedValue> radix_by_high_bits(std::span<KeyedValue> rows, SortScratch& scratch) {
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
    return {src, n};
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

void PackedSortedKeys::sort_words() {
    // Two passes of 11 bits over the top 22 bits, then runs that share them put in order by value;
    // codes below the value bits do not matter.
    constexpr unsigned kWordDigits = 2, kShift = 64 - kWordDigits * kDigitBits;
    const std::size_t n = words_.size();
    if (n < kRadixMinRows) {
        std::sort(words_.begin(), words_.end(), [s = value_shift_](std::uint64_t a, std::uint64_t b) { return (a >> s) < (b >> s); });
        return;
    }
    counts_.assign(kWordDigits * kBuckets, 0);
    const auto word_digit = [](std::uint64_t w, unsigned d) {
        return static_cast<std::size_t>(w >> (kShift + kDigitBits * d)) & (kBuckets - 1);
    };
    for (const auto w : words_) {
        for (unsigned d = 0; d < kWordDigits; ++d) ++counts_[d * kBuckets + word_digit(w, d)];
    }
    buffer_.resize(n);
    std::uint64_t* src = words_.data();
    std::uint64_t* dst = buffer_.data();
    for (unsigned d = 0; d < kWordDigits; ++d) {
        std::size_t* count = counts_.data() + d * kBuckets;
        if (count[word_digit(src[0], d)] == n) continue;
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t k = count[b];
            count[b] = offset;
            offset += k;
        }
        for (std::size_t i = 0; i < n; ++i) dst[count[word_digit(src[i], d)]++] = src[i];
        std::swap(src, dst);
    }
    if (src != words_.data()) words_.swap(buffer_);
    const unsigned s = value_shift_;
    const auto value_less = [s](std::uint64_t a, std::uint64_t b) { return (a >> s) < (b >> s); };
    std::size_t start = 0;
    while (start < n) {
        const std::uint64_t high = words_[start] >> kShift;
        std::size_t end = start + 1;
        bool ordered = true;
        while (end < n && (words_[end] >> kShift) == high) {
            ordered = ordered && !value_less(words_[end], words_[end - 1]);
            ++end;
        }
        if (!ordered) std::sort(words_.begin() + static_cast<std::ptrdiff_t>(start),
                                words_.begin() + static_cast<std::ptrdiff_t>(end), value_less);
        start = end;
    }
}

std::span<const KeyedValue> sorted_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch) {
    if (rows.size() < kRadixMinRows) {
        std::stable_sort(rows.begin(), rows.end(), key_less);
        return rows;
    }
    const std::span<KeyedValue> sorted = radix_by_high_bits(rows, scratch);
    finish_runs(sorted);
    return sorted;
}

void sort_keyed_values(std::span<KeyedValue> rows, SortScratch& scratch) {
    const std::span<const KeyedValue> sorted = sorted_keyed_values(rows, scratch);
    if (sorted.data() != rows.data()) std::copy(sorted.begin(), sorted.end(), rows.begin());
}

}  // namespace tarsel::augmented_pair
