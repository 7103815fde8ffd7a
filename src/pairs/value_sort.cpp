#include "pairs/value_sort.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>

namespace tarsel::augmented_pair {

namespace {

// Three stable passes of 11 bits order the rows by the top 33 bits of their keys (sign, exponent
// and 21 mantissa bits); rows that share those bits are then put in full order run by run. Such
// runs are almost always single rows or equal values, so the sort costs three passes instead of
// six. After an odd number of passes the rows lie in the scratch buffer.
constexpr std::size_t kPasses = 3;
constexpr std::size_t kDigitBits = 11;
constexpr std::size_t kLowBits = 64 - kPasses * kDigitBits;
// Below this many rows clearing the histograms costs more than a comparison sort.
constexpr std::size_t kRadixMinRows = 256;
// Runs up to this long are finished by insertion, longer ones by a comparison sort.
constexpr std::size_t kInsertionMaxRun = 16;

bool key_less(const KeyedValue& a, const KeyedValue& b) { return a.key < b.key; }

// The rows ordered by their high bits, in rows or in the scratch buffer.
std::span<KeyedValue> radix_by_high_bits(std::span<KeyedValue> rows, SortScratch& scratch) {
    return radix_sort_stable<RadixDigits<kDigitBits, kPasses, kLowBits>>(rows, scratch,
                                                                         [](const KeyedValue& r) { return r.key; });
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

bool PackedSortedKeys::pack(std::span<const std::uint64_t> keys, std::span<const std::uint8_t> codes,
                            std::span<const std::uint8_t> present, std::uint32_t max_code) {
    rank_.assign(kPatterns, 0);
    unrank_.clear();
    for (std::size_t p = 0; p < kPatterns; ++p) {
        if (present[p] == 0) continue;
        rank_[p] = static_cast<std::uint16_t>(unrank_.size());
        unrank_.push_back(static_cast<std::uint16_t>(p));
    }
    const auto rank_bits = static_cast<unsigned>(std::bit_width(unrank_.empty() ? 0 : unrank_.size() - 1));
    const auto code_bits = static_cast<unsigned>(std::bit_width(max_code));
    if (max_code > 3 || rank_bits + code_bits > 64 - kLowBits) return false;
    if (keys.size() > std::numeric_limits<std::uint32_t>::max()) return false;  // counts are 32-bit
    value_shift_ = 64 - kLowBits - rank_bits;
    code_shift_ = value_shift_ - code_bits;
    code_mask_ = (std::uint64_t{1} << code_bits) - 1;
    words_.resize(keys.size());
    counts_.assign(kDigits * kBuckets, 0);
    code_counts_.fill(0);
    // 16-bit fields of one register word count the codes, emptied before any can overflow.
    constexpr std::size_t kRound = 65535;
    for (std::size_t start = 0; start < keys.size(); start += kRound) {
        const std::size_t end = std::min(keys.size(), start + kRound);
        std::uint64_t fields = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::uint64_t k = keys[i];
            const std::uint64_t value = (std::uint64_t{rank_[k >> kLowBits]} << kLowBits) | (k & kLowMask);
            const std::uint64_t w = (value << value_shift_) | (std::uint64_t{codes[i]} << code_shift_);
            words_[i] = w;
            for (unsigned d = 0; d < kDigits; ++d) ++counts_[d * kBuckets + Digits::digit(w, d)];
            fields += std::uint64_t{1} << (16 * codes[i]);
        }
        for (std::size_t c = 0; c < code_counts_.size(); ++c) {
            code_counts_[c] += static_cast<std::int64_t>((fields >> (16 * c)) & 0xffff);
        }
    }
    return true;
}

void PackedSortedKeys::sort() {
    if (words_.size() < kRadixMinRows) {
        const unsigned s = value_shift_;
        std::sort(words_.begin(), words_.end(), [s](std::uint64_t a, std::uint64_t b) { return (a >> s) < (b >> s); });
        return;
    }
    scatter();
    finish();
}

// The radix passes over the top 22 bits, from the counts taken while packing.
void PackedSortedKeys::scatter() {
    buffer_.resize(words_.size());
    const auto sorted = radix_scatter<Digits>(std::span<std::uint64_t>(words_), std::span<std::uint64_t>(buffer_),
                                              [](std::uint64_t w) { return w; }, counts_.data());
    if (sorted.data() != words_.data()) words_.swap(buffer_);
}

// Words that share their top 22 bits may still be out of order by value: each is moved back past
// the larger values before it. The radix passes leave few such words, each a short way from its
// place; one that would have to go further lies in a long run of values alike in those bits (the
// last bits of sums of rounded values, say), and that whole run is sorted instead. The codes below
// the value bits do not take part.
void PackedSortedKeys::finish() {
    constexpr std::size_t kNear = 16;
    const std::size_t n = words_.size();
    const unsigned s = value_shift_;
    const auto value_less = [s](std::uint64_t a, std::uint64_t b) { return (a >> s) < (b >> s); };
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t w = words_[i];
        if (!value_less(w, words_[i - 1])) continue;
        std::size_t j = i;
        do {
            words_[j] = words_[j - 1];
            --j;
        } while (j > 0 && i - j < kNear && value_less(w, words_[j - 1]));
        words_[j] = w;
        if (j == 0 || !value_less(w, words_[j - 1])) continue;
        // Every word moved shares w's top bits, as the radix passes ordered those.
        const std::uint64_t top = w >> kDigitShift;
        std::size_t from = j, to = i + 1;
        while (from > 0 && (words_[from - 1] >> kDigitShift) == top) --from;
        while (to < n && (words_[to] >> kDigitShift) == top) ++to;
        std::sort(words_.begin() + static_cast<std::ptrdiff_t>(from), words_.begin() + static_cast<std::ptrdiff_t>(to),
                  value_less);
        i = to - 1;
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
